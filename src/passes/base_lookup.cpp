/*
 * Builds a super object from a method's class cell and self, then reads one attribute from it so a
 * body can call the base implementation. A failed step yields an empty ref with the exception set.
 */
#include "passes/base_lookup.h"

#include "module/globals.h"

namespace ostrel {

ref base_of(PyObject *cell, PyObject *self) {
    // The cell must not be null; an empty cell is allowed and raises NameError.
    PyObject *cls = PyCell_GET(cell);
    if (!cls) {
        PyErr_Format(PyExc_NameError,
                     "free variable '%s' referenced before assignment in enclosing scope",
                     "__class__");
        return ref();
    }
    // Owned, because loading and calling super may run code that rebinds the cell.
    ref owner = ref::borrow(cls);
    ref super = load_global(name_id::super);
    if (!super)
        return ref();
    PyObject *args[] = {owner.get(), self};
    return ref::steal(PyObject_Vectorcall(super.get(), args, self == Py_None ? 1 : 2, nullptr));
}

base_method lookup_base_method(PyObject *cell, PyObject *self, name_id method) {
    base_method found;
    found.super = base_of(cell, self);
    if (found.super)
        found.method = ref::steal(PyObject_GetAttr(found.super.get(), name(method)));
    return found;
}

ref base_method::call(PyObject *arg) const {
    PyObject *args[] = {arg};
    return ref::steal(PyObject_Vectorcall(method.get(), args, arg ? 1 : 0, nullptr));
}

}  // namespace ostrel
