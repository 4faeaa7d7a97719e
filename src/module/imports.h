// The seven imports of the module body and the from-import rule.
#ifndef OSTREL_MODULE_IMPORTS_H
#define OSTREL_MODULE_IMPORTS_H

#include "module/handle.h"

namespace ostrel {

// The builtins module's __import__ as it is now; ImportError "__import__
// not found" when the builtins hold none.
ref find_import();

// import(module_name, globals, locals, fromlist, level): five positional
// arguments, no keywords.
ref call_import(PyObject *import, PyObject *module_name, PyObject *globals, PyObject *locals,
                PyObject *fromlist, PyObject *level);

// Takes the name `missing` from the object an __import__ call returned,
// importing a submodule of that name before giving up.
ref import_from(PyObject *from, PyObject *missing, PyObject *globals);

// Runs the import table in the namespace `globals`; -1 with an exception
// at the first failure, the names bound so far left in place.
int run_imports(PyObject *globals);

}  // namespace ostrel

#endif
