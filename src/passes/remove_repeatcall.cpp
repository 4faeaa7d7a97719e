// remove_repeatcall.transform_function: a fresh RemoveRepeat over the function.
#include "module/globals.h"
#include "passes/bodies.h"

namespace ostrel {

PyObject *remove_repeatcall_transform_function(PyObject *, PyObject *const *args) {
    PyObject *func = args[1];  // self, mod and ctx are not read
    ref mutator_class = load_global(name_id::RemoveRepeat);
    if (!mutator_class)
        return nullptr;
    ref mutator = ref::steal(PyObject_CallNoArgs(mutator_class.get()));
    if (!mutator)
        return nullptr;
    ref visit = ref::steal(PyObject_GetAttr(mutator.get(), name(name_id::visit)));
    if (!visit)
        return nullptr;
    return PyObject_CallOneArg(visit.get(), func);
}

}  // namespace ostrel
