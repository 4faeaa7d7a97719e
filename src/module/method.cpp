// The method object: binds like a plain function stored in a class, checks
// its arguments as the interpreter's functions do, and carries the function
// attributes that functools.update_wrapper and introspection read.
#include "module/method.h"

#include <cstddef>

#include "module/stack_guard.h"

namespace ostrel {
namespace {

// Provides the Python callable behind each method in the class table, a function-like object whose
// work is done by a C++ body. make_method fills one in from a method_spec; a call then enters
// method_vectorcall, where bind_arguments sorts the arguments into parameter order before the body
// receives them with the class cell. Attribute access goes through the getters and setters in
// method_getset, which work on the object's owned fields. The type must be readied with
// ready_method_type before any object is made.
struct method_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Not owned: the spec passed to make_method must outlive the object.
    const method_spec *spec;
    PyObject *name;         // __name__
    PyObject *qualname;     // __qualname__
    PyObject *module;       // __module__ once assigned; until then read from globals
    PyObject *doc;          // __doc__
    PyObject *globals;      // __globals__
    // The tuple holds the same cell object that the class statement fills later, so the methods
    // see the class once it is stored there.
    PyObject *closure;      // (cell,) or null
    PyObject *annotations;  // made at the first read
    PyObject *dict;         // __dict__
    // Head of the weak reference list, which the interpreter manages. It owns nothing, so traverse
    // and clear leave it out.
    PyObject *weakrefs;
};

method_object *as_method(PyObject *obj) { return reinterpret_cast<method_object *>(obj); }

// Borrowed from the closure; null for a method made without a cell.
PyObject *cell_of(method_object *m) {
    return m->closure ? PyTuple_GET_ITEM(m->closure, 0) : nullptr;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists them.
ref missing_names_text(const method_spec &spec, PyObject *const *bound) {
    ref names = ref::steal(PyList_New(0));
    if (!names)
        return ref();
    // Goes in parameter order, so the message lists the names as they are declared.
    for (int i = 0; i < spec.param_count; ++i) {
        if (bound[i])
            continue;
        ref quoted = ref::steal(PyObject_Repr(name(spec.params[i])));
        if (!quoted || PyList_Append(names.get(), quoted.get()) < 0)
            return ref();
    }
    // At least one name must be missing. With none, the code below would index the list at -2.
    Py_ssize_t count = PyList_GET_SIZE(names.get());
    if (count == 1)
        return ref::borrow(PyList_GET_ITEM(names.get(), 0));
    if (count == 2)
        return ref::steal(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names.get(), 0),
                                               PyList_GET_ITEM(names.get(), 1)));
    // For 'a', 'b' and 'c' the tail is ", 'b', and 'c'". The last two entries are then deleted,
    // the rest joins to "'a'", and the two parts make "'a', 'b', and 'c'".
    ref tail = ref::steal(PyUnicode_FromFormat(", %U, and %U",
                                               PyList_GET_ITEM(names.get(), count - 2),
                                               PyList_GET_ITEM(names.get(), count - 1)));
    if (!tail || PyList_SetSlice(names.get(), count - 2, count, nullptr) < 0)
        return ref();
    ref comma = ref::steal(PyUnicode_FromString(", "));
    if (!comma)
        return ref();
    ref head = ref::steal(PyUnicode_Join(comma.get(), names.get()));
    if (!head)
        return ref();
    return ref::steal(PyUnicode_Concat(head.get(), tail.get()));
}

// Binds the call's arguments to the parameters as a plain function with no
// defaults would. 0 on success, -1 with the interpreter's TypeError.
int bind_arguments(method_object *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   PyObject **bound) {
    // The caller must pass bound filled with nulls, since null marks a parameter that has no value
    // yet. The pointers stored in it are borrowed from args.
    const method_spec &spec = *m->spec;
    // Surplus positional arguments are not copied, which keeps the writes inside bound. They are
    // reported only after the keywords, so a bad keyword is the error raised first.
    Py_ssize_t positional = nargs < spec.param_count ? nargs : spec.param_count;
    for (Py_ssize_t i = 0; i < positional; ++i)
        bound[i] = args[i];

    Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", m->qualname);
            return -1;
        }
        int index = -1;
        // The first pass compares pointers, which is cheap and enough when the caller's keyword is
        // the same string object. The second compares by value, which can run Python code and
        // fail.
        for (int j = 0; j < spec.param_count && index < 0; ++j)
            if (name(spec.params[j]) == keyword)
                index = j;
        for (int j = 0; j < spec.param_count && index < 0; ++j) {
            int equal = PyObject_RichCompareBool(keyword, name(spec.params[j]), Py_EQ);
            if (equal < 0)
                return -1;
            if (equal)
                index = j;
        }
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                         m->qualname, keyword);
            return -1;
        }
        // With parameters (self, expr), two positional arguments plus expr=x end here, because
        // expr already has its value.
        if (bound[index]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                         m->qualname, keyword);
            return -1;
        }
        // Keyword values follow the positional ones in args: with one positional argument, the
        // first keyword's value is args[1].
        bound[index] = args[nargs + k];
    }

    if (nargs > spec.param_count) {
        // Three arguments to a two-parameter method read "takes 2 positional arguments but 3 were
        // given"; self is included in both numbers.
        PyErr_Format(PyExc_TypeError, "%U() takes %d positional argument%s but %zd%s %s given",
                     m->qualname, spec.param_count, spec.param_count == 1 ? "" : "s", nargs, "",
                     nargs == 1 ? "was" : "were");
        return -1;
    }
    int missing = 0;
    for (int i = 0; i < spec.param_count; ++i)
        missing += bound[i] == nullptr;
    if (missing) {
        ref names = missing_names_text(spec, bound);
        // If the list of names could not be built, that failure's exception stands instead.
        if (names)
            PyErr_Format(PyExc_TypeError, "%U() missing %d required positional argument%s: %U",
                         m->qualname, missing, missing == 1 ? "" : "s", names.get());
        return -1;
    }
    return 0;
}

PyObject *method_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    method_object *m = as_method(callable);
    PyObject *bound[max_params] = {};
    if (bind_arguments(m, args, PyVectorcall_NARGS(nargsf), kwnames, bound) < 0)
        return nullptr;
    if (!m->spec->body)
        Py_RETURN_NONE;
    // The body calls back into Python for the next level of a walk.
    if (check_c_stack() < 0 || Py_EnterRecursiveCall(" while calling a Python object"))
        return nullptr;
    PyObject *result = m->spec->body(cell_of(m), bound);
    Py_LeaveRecursiveCall();
    return result;
}

// Read from the class, the method comes back as itself; read through an instance, it becomes a
// bound method that passes the instance as first argument.
PyObject *method_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *method_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_method(self)->qualname, self);
}

// Has to visit each object reference the struct owns, or the collector cannot recognise cycles
// through it. A new owned field must be added here and in method_clear.
int method_traverse(PyObject *self, visitproc visit, void *arg) {
    method_object *m = as_method(self);
    Py_VISIT(m->name);
    Py_VISIT(m->qualname);
    Py_VISIT(m->module);
    Py_VISIT(m->doc);
    Py_VISIT(m->globals);
    Py_VISIT(m->closure);
    Py_VISIT(m->annotations);
    Py_VISIT(m->dict);
    return 0;
}

// Cycles are normal here: a method holds its closure, the closure holds the cell, the cell holds
// the class, and the class holds the method.
int method_clear(PyObject *self) {
    method_object *m = as_method(self);
    Py_CLEAR(m->name);
    Py_CLEAR(m->qualname);
    Py_CLEAR(m->module);
    Py_CLEAR(m->doc);
    Py_CLEAR(m->globals);
    Py_CLEAR(m->closure);
    Py_CLEAR(m->annotations);
    Py_CLEAR(m->dict);
    return 0;
}

void method_dealloc(PyObject *self) {
    // Untracked first, so that a collection started by the releases below does not meet a
    // half-cleared object. Weak references go next, while the fields are still intact.
    PyObject_GC_UnTrack(self);
    if (as_method(self)->weakrefs)
        PyObject_ClearWeakRefs(self);
    method_clear(self);
    PyObject_GC_Del(self);
}

int set_text(PyObject **slot, PyObject *value, const char *what) {
    // A null value means the attribute is being deleted, which is refused like a value that is not
    // a string.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    // The new value is in place before the old one is released, since the release can run code
    // that reads the slot.
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(as_method(self)->name); }
int set_name(PyObject *self, PyObject *value, void *) {
    return set_text(&as_method(self)->name, value, "__name__");
}

PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(as_method(self)->qualname); }
int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_text(&as_method(self)->qualname, value, "__qualname__");
}

PyObject *get_module(PyObject *self, void *) {
    method_object *m = as_method(self);
    if (m->module)
        return Py_NewRef(m->module);
    // Read at each access, so a change of the module's __name__ shows until __module__ is
    // assigned.
    PyObject *module_name = PyDict_GetItemWithError(m->globals, name(name_id::dunder_name));
    if (module_name)
        return Py_NewRef(module_name);
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}
int set_module(PyObject *self, PyObject *value, void *) {
    // Deleting the attribute stores null, which brings back the lookup in globals.
    Py_XSETREF(as_method(self)->module, Py_XNewRef(value));
    return 0;
}

PyObject *get_doc(PyObject *self, void *) { return Py_NewRef(as_method(self)->doc); }
int set_doc(PyObject *self, PyObject *value, void *) {
    // Deletion stores None rather than null, because get_doc takes a reference without checking.
    Py_SETREF(as_method(self)->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

PyObject *get_annotations(PyObject *self, void *) {
    method_object *m = as_method(self);
    // The new dict is kept, so entries a caller adds to it are there at the next read.
    if (!m->annotations) {
        m->annotations = PyDict_New();
        if (!m->annotations)
            return nullptr;
    }
    return Py_NewRef(m->annotations);
}
int set_annotations(PyObject *self, PyObject *value, void *) {
    // None and deletion both drop the dict; the next read makes a new, empty one.
    if (value == Py_None)
        value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_method(self)->annotations, Py_XNewRef(value));
    return 0;
}

PyObject *get_closure(PyObject *self, void *) {
    PyObject *closure = as_method(self)->closure;
    return Py_NewRef(closure ? closure : Py_None);
}

PyObject *get_globals(PyObject *self, void *) { return Py_NewRef(as_method(self)->globals); }

// An entry without a setter is read-only: assigning to it raises AttributeError.
PyGetSetDef method_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The slots are filled in ready_method_type; the rest stay zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject method_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "ostrel.method",  // tp_name
    sizeof(method_object),
};
#pragma GCC diagnostic pop

}  // namespace

int ready_method_type() {
    // The type is static and outlives a run of the module body, so a later run finds it ready and
    // leaves it alone.
    if (method_type.tp_flags & Py_TPFLAGS_READY)
        return 0;
    // The method descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without making a
    // bound method. That is valid because method_descr_get would pass the same first argument.
    method_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                           Py_TPFLAGS_METHOD_DESCRIPTOR;
    method_type.tp_doc = "Function object of a method defined by the _ostrel module.";
    method_type.tp_dealloc = method_dealloc;
    method_type.tp_vectorcall_offset = offsetof(method_object, vectorcall);
    method_type.tp_repr = method_repr;
    // Calls through tp_call are forwarded to the object's vectorcall pointer, so both ways of
    // calling share one path.
    method_type.tp_call = PyVectorcall_Call;
    method_type.tp_getattro = PyObject_GenericGetAttr;
    method_type.tp_setattro = PyObject_GenericSetAttr;
    method_type.tp_traverse = method_traverse;
    method_type.tp_clear = method_clear;
    method_type.tp_weaklistoffset = offsetof(method_object, weakrefs);
    method_type.tp_getset = method_getset;
    method_type.tp_descr_get = method_descr_get;
    method_type.tp_dictoffset = offsetof(method_object, dict);
    return PyType_Ready(&method_type);
}

ref make_method(const method_spec &spec, PyObject *class_name, PyObject *cell, PyObject *globals) {
    // Class C and method f give "C.f". This and the closure are made before the object, so a
    // failure here leaves no partly filled object to destroy.
    ref qualname = ref::steal(PyUnicode_FromFormat("%U.%U", class_name, name(spec.name)));
    if (!qualname)
        return ref();
    ref closure;
    if (cell) {
        closure = ref::steal(PyTuple_Pack(1, cell));
        if (!closure)
            return ref();
    }
    method_object *m = PyObject_GC_New(method_object, &method_type);
    if (!m)
        return ref();
    // PyObject_GC_New leaves these fields uninitialised. Each one must be set before tracking
    // starts, or the collector could follow a garbage pointer.
    m->vectorcall = method_vectorcall;
    m->spec = &spec;
    m->name = Py_NewRef(name(spec.name));
    m->qualname = qualname.release();
    m->module = nullptr;
    m->doc = Py_NewRef(Py_None);
    m->globals = Py_NewRef(globals);
    m->closure = closure.release();
    m->annotations = nullptr;
    m->dict = nullptr;
    m->weakrefs = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject *>(m));
    return ref::steal(reinterpret_cast<PyObject *>(m));
}

}  // namespace ostrel
