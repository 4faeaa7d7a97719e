// The function objects the module makes for the methods of its classes.
#ifndef OSTREL_MODULE_METHOD_H
#define OSTREL_MODULE_METHOD_H

#include "module/handle.h"
#include "module/names.h"

namespace ostrel {

constexpr int max_params = 4;

// A method body receives the `__class__` cell (borrowed; null for methods
// without one) and its arguments bound in parameter order. It returns a new
// reference, or null with an exception set.
using method_body = PyObject *(*)(PyObject *cell, PyObject *const *args);

struct method_spec {
    name_id name;
    name_id params[max_params];
    int param_count;
    method_body body;  // null: returns None and does nothing else
};

// Readies the type once; -1 with an exception on failure.
int ready_method_type();

// A new method object "<class_name>.<spec.name>" whose closure is `cell`
// (may be null) and whose __globals__ is `globals`.
ref make_method(const method_spec &spec, PyObject *class_name, PyObject *cell, PyObject *globals);

}  // namespace ostrel

#endif
