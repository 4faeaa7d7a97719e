/*
 * Loads a mutator class by its global name, instantiates it without arguments and returns the
 * result of its visit, or an empty ref once a step fails.
 */
#include "passes/run_mutator.h"

#include "module/globals.h"

namespace ostrel {

ref visit_with_new(name_id mutator_class, PyObject *expr) {
    ref cls = load_global(mutator_class);
    if (!cls)
        return ref();
    ref mutator = ref::steal(PyObject_CallNoArgs(cls.get()));
    if (!mutator)
        return ref();
    ref visit = ref::steal(PyObject_GetAttr(mutator.get(), name(name_id::visit)));
    if (!visit)
        return ref();
    return ref::steal(PyObject_CallOneArg(visit.get(), expr));
}

}  // namespace ostrel
