// The seven imports of the module body and the from-import rule.
#ifndef OSTREL_MODULE_IMPORTS_H
#define OSTREL_MODULE_IMPORTS_H

#include "module/handle.h"

namespace ostrel {

// Calls the builtins module's __import__ with five positional arguments.
// A missing __import__ raises ImportError "__import__ not found".
ref call_import(PyObject *module_name, PyObject *globals, PyObject *locals, PyObject *fromlist,
                PyObject *level);

// Takes the name `missing` from the object an __import__ call returned,
// importing a submodule of that name before giving up.
ref import_from(PyObject *from, PyObject *missing, PyObject *globals);

// Runs the import table in the namespace `globals`; -1 with an exception
// at the first failure, the names bound so far left in place.
int run_imports(PyObject *globals);

}  // namespace ostrel

#endif
