// The bodies of the module's methods, as the class table refers to them.
// Each takes the method's `__class__` cell (borrowed, null when it has none)
// and its bound arguments, and returns a new reference or null.
#ifndef OSTREL_PASSES_BODIES_H
#define OSTREL_PASSES_BODIES_H

#include "module/handle.h"

namespace ostrel {

// PrintVisitor.__init__, RemoveRepeat.__init__, RemoveInputQuantize.__init__
PyObject *delegate_init(PyObject *cell, PyObject *const *args);
PyObject *print_visitor_visit(PyObject *cell, PyObject *const *args);
PyObject *remove_repeat_visit_call(PyObject *cell, PyObject *const *args);
PyObject *remove_repeatcall_transform_function(PyObject *cell, PyObject *const *args);
PyObject *remove_input_quantize_visit_call(PyObject *cell, PyObject *const *args);
PyObject *change_input_datatype_transform_module(PyObject *cell, PyObject *const *args);

}  // namespace ostrel

#endif
