// Reaching the base class's implementation, as zero-argument super() does.
#ifndef OSTREL_PASSES_BASE_LOOKUP_H
#define OSTREL_PASSES_BASE_LOOKUP_H

#include "module/handle.h"
#include "module/names.h"

namespace ostrel {

// super(<class in cell>, self), or super(<class>) when self is None, with
// `super` read as a module global at each call.
ref base_of(PyObject *cell, PyObject *self);

// An attribute read on the super object; the super object is held until the
// base call has ended.
struct base_method {
    ref super;
    ref method;
    explicit operator bool() const { return static_cast<bool>(method); }
    // method(arg), or method() when arg is null.
    ref call(PyObject *arg) const;
    // Lets go of the method, then of the super object.
    void reset() {
        method.reset();
        super.reset();
    }
};

base_method lookup_base_method(PyObject *cell, PyObject *self, name_id method);

}  // namespace ostrel

#endif
