// remove_repeatcall.transform_function: a fresh RemoveRepeat over the function.
#include "passes/bodies.h"
#include "passes/run_mutator.h"

namespace ostrel {

PyObject *remove_repeatcall_transform_function(PyObject *, PyObject *const *args) {
    PyObject *func = args[1];  // self, mod and ctx are not read
    return visit_with_new(name_id::RemoveRepeat, func).release();
}

}  // namespace ostrel
