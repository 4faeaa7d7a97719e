// PrintVisitor and the mutators' constructors: each hands the call to its base.
#include "passes/base_lookup.h"
#include "passes/bodies.h"

namespace ostrel {

PyObject *delegate_init(PyObject *cell, PyObject *const *args) {
    base_method init = lookup_base_method(cell, args[0], name_id::dunder_init);
    if (!init)
        return nullptr;
    ref result = init.call(nullptr);
    // The super object goes first; the base's result after it, unexamined.
    init.reset();
    if (!result)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *print_visitor_visit(PyObject *cell, PyObject *const *args) {
    base_method visit = lookup_base_method(cell, args[0], name_id::visit);
    if (!visit)
        return nullptr;
    return visit.call(args[1]).release();
}

}  // namespace ostrel
