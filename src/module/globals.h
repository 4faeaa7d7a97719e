// The module namespace the methods and the body read their globals from, and
// the lookup rule for those globals.
#ifndef OSTREL_MODULE_GLOBALS_H
#define OSTREL_MODULE_GLOBALS_H

#include "module/handle.h"
#include "module/names.h"

namespace ostrel {

// Set at the start of every run of the module body: the module created by
// the latest run and its namespace. A reference of its own to the module is
// kept until a later run replaces it, so the namespace the methods read
// stays alive whatever the outcome of the run; a run that is replaced while
// its body still runs (a load nested in it) holds its module itself.
void set_current_module(PyObject *module);
PyObject *module_namespace();

// The namespace dictionary of the interpreter's builtins module (borrowed),
// fetched once by load_builtins_namespace (-1 with an exception on failure).
int load_builtins_namespace();
PyObject *builtins_namespace();

// A global read at the moment of use: the module namespace, then the
// builtins namespace; NameError "name '%s' is not defined" if in neither.
ref load_global(name_id id);

}  // namespace ostrel

#endif
