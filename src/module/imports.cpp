// The module's imports: one table, one routine, and the from-import rule.
#include "module/imports.h"

#include "module/globals.h"

namespace ostrel {
namespace {

// Carries out the module's import statements by walking import_table in order. For each row,
// run_imports calls __import__ through call_import, then binds either the returned object itself
// or the names that import_from takes out of it. When an attribute is missing from a module,
// import_from tries a submodule, with package_of supplying the package name, and
// raise_cannot_import words the final error. load_builtins_namespace must have succeeded
// beforehand, since __import__ is read from that dict at each call.
constexpr int max_names = 3;
constexpr name_id no_name = name_id::count_;

struct import_row {
    name_id module;                 // first argument of __import__
    name_id fromlist[max_names];    // passed as a tuple; all no_name: None
    // 0 is an absolute import. 2 starts from the parent of the current package: inside package a.b
    // it resolves against a.
    long level;
    name_id take[max_names];        // names taken by the from-import rule
    // When set, run_imports binds the result under this name and does not look at take.
    name_id bind_as;                // for a row that takes nothing
};

using N = name_id;
// For a dotted module name without a fromlist, __import__ returns the top-level package, and take
// then reads from that object. The last row binds the base classes that the class statements look
// up later.
const import_row import_table[] = {
    {N::numpy, {no_name, no_name, no_name}, 0, {no_name, no_name, no_name}, N::np},
    {N::torch, {no_name, no_name, no_name}, 0, {no_name, no_name, no_name}, N::torch},
    {N::torch_nn, {no_name, no_name, no_name}, 0, {N::nn, no_name, no_name}, no_name},
    {N::tvm, {no_name, no_name, no_name}, 0, {no_name, no_name, no_name}, N::tvm},
    {N::tvm, {N::rpc, N::relay, no_name}, 0, {N::rpc, N::relay, no_name}, no_name},
    {N::tvm_contrib, {N::graph_executor, no_name, no_name}, 0,
     {N::graph_executor, no_name, no_name}, no_name},
    {N::expr_functor, {N::ExprFunctor, N::ExprMutator, N::ExprVisitor}, 2,
     {N::ExprFunctor, N::ExprMutator, N::ExprVisitor}, no_name},
};

// Counting stops at the first no_name, so {rpc, relay, no_name} gives a tuple of two, and a name
// placed after a gap would be ignored.
ref make_fromlist(const name_id (&names)[max_names]) {
    Py_ssize_t count = 0;
    while (count < max_names && names[count] != no_name)
        ++count;
    if (count == 0)
        return ref::borrow(Py_None);
    ref tuple = ref::steal(PyTuple_New(count));
    if (!tuple)
        return ref();
    // PyTuple_SET_ITEM steals a reference, and name() lends one, hence the Py_NewRef.
    for (Py_ssize_t i = 0; i < count; ++i)
        PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(name(names[i])));
    return tuple;
}

// The full dotted name P + "." + N of a missing name, or null without an
// exception when M's namespace gives no package (or an empty one). Follows
// the interpreter's own way of finding the package of a module namespace.
ref package_of(PyObject *ns) {
    PyObject *package = PyDict_GetItemWithError(ns, name(name_id::dunder_package));
    if (!package && PyErr_Occurred())
        return ref();
    // None counts as absent, both here and for __spec__.
    if (package == Py_None)
        package = nullptr;
    PyObject *spec = PyDict_GetItemWithError(ns, name(name_id::dunder_spec));
    if (!spec && PyErr_Occurred())
        return ref();
    if (spec == Py_None)
        spec = nullptr;

    if (package) {
        ref held = ref::borrow(package);  // the namespace may change under us
        if (!PyUnicode_Check(package)) {
            PyErr_SetString(PyExc_TypeError, "package must be a string");
            return ref();
        }
        if (spec) {
            ref held_spec = ref::borrow(spec);
            ref parent = ref::steal(PyObject_GetAttr(spec, name(name_id::parent)));
            if (!parent)
                return ref();
            int equal = PyObject_RichCompareBool(package, parent.get(), Py_EQ);
            if (equal < 0)
                return ref();
            // A mismatch only warns and __package__ still wins, unless the warning filters turn
            // the warning into an exception.
            if (equal == 0 &&
                PyErr_WarnEx(PyExc_ImportWarning, "__package__ != __spec__.parent", 1) < 0)
                return ref();
        }
        return held;
    }
    if (spec) {
        // Reading the attribute can run code that removes the spec from the namespace, so a
        // reference is held meanwhile.
        ref held_spec = ref::borrow(spec);
        ref parent = ref::steal(PyObject_GetAttr(spec, name(name_id::parent)));
        if (!parent)
            return ref();
        if (!PyUnicode_Check(parent.get())) {
            PyErr_SetString(PyExc_TypeError, "__spec__.parent must be a string");
            return ref();
        }
        return parent;
    }
    if (PyErr_WarnEx(PyExc_ImportWarning,
                     "can't resolve package from __spec__ or __package__, "
                     "falling back on __name__ and __path__",
                     1) < 0)
        return ref();
    PyObject *module_name = PyDict_GetItemWithError(ns, name(name_id::dunder_name));
    if (!module_name) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_KeyError, "'__name__' not in globals");
        return ref();
    }
    ref held_name = ref::borrow(module_name);
    if (!PyUnicode_Check(module_name)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be a string");
        return ref();
    }
    // A module with __path__ is itself a package, so its whole name is the answer. Otherwise the
    // last part is cut off: "a.b.c" gives "a.b", and a plain "a" gives null without an exception.
    int has_path = PyDict_Contains(ns, name(name_id::dunder_path));
    if (has_path < 0)
        return ref();
    if (has_path)
        return held_name;
    Py_ssize_t dot = PyUnicode_FindChar(module_name, '.', 0,
                                        PyUnicode_GET_LENGTH(module_name), -1);
    // -2 reports an error, -1 that no dot was found.
    if (dot == -2)
        return ref();
    if (dot == -1)
        return ref();  // no package, no exception
    return ref::steal(PyUnicode_Substring(module_name, 0, dot));
}

// "cannot import name %R from %R (%S)", with name and path left None.
void raise_cannot_import(PyObject *from, PyObject *missing) {
    // If building the message fails, the exception from that failure stays set in place of the
    // ImportError.
    ref module_name = ref::steal(PyObject_GetAttr(from, name(name_id::dunder_name)));
    if (!module_name) {
        PyErr_Clear();
        module_name = ref::steal(PyUnicode_FromString("<unknown module name>"));
        if (!module_name)
            return;
    }
    ref location;
    if (PyModule_Check(from)) {
        PyObject *file = PyDict_GetItemWithError(PyModule_GetDict(from),
                                                 name(name_id::dunder_file));
        if (!file && PyErr_Occurred())
            return;
        // A __file__ that is not a string is treated like a missing one and reads "unknown
        // location".
        if (file && PyUnicode_Check(file))
            location = ref::borrow(file);
    }
    if (!location) {
        location = ref::steal(PyUnicode_FromString("unknown location"));
        if (!location)
            return;
    }
    ref message = ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", missing,
                                                  module_name.get(), location.get()));
    if (message)
        PyErr_SetObject(PyExc_ImportError, message.get());
}

}  // namespace

ref find_import() {
    PyObject *import = PyDict_GetItemWithError(builtins_namespace(), name(name_id::dunder_import));
    if (!import && !PyErr_Occurred())
        PyErr_SetString(PyExc_ImportError, "__import__ not found");
    return ref::borrow(import);
}

ref call_import(PyObject *import, PyObject *module_name, PyObject *globals, PyObject *locals,
                PyObject *fromlist, PyObject *level) {
    PyObject *args[] = {module_name, globals, locals, fromlist, level};
    return ref::steal(PyObject_Vectorcall(import, args, 5, nullptr));
}

ref import_from(PyObject *from, PyObject *missing, PyObject *globals) {
    if (PyModule_Check(from)) {
        ref value = ref::steal(PyObject_GetAttr(from, missing));
        if (value || !PyErr_ExceptionMatches(PyExc_AttributeError))
            return value;
        PyErr_Clear();

        ref package = package_of(PyModule_GetDict(from));
        if (!package && PyErr_Occurred())
            return ref();
        if (package && PyUnicode_GET_LENGTH(package.get()) > 0) {
            ref full = ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), missing));
            if (!full)
                return ref();
            ref empty = ref::steal(PyTuple_New(0));
            ref zero = ref::steal(PyLong_FromLong(0));
            if (!empty || !zero)
                return ref();
            // Without an __import__ no import can be made: that ends the
            // load, it is not a failed fall-back.
            ref import = find_import();
            if (!import)
                return ref();
            ref imported =
                call_import(import.get(), full.get(), globals, globals, empty.get(), zero.get());
            if (!imported) {
                PyErr_Clear();
            } else {
                imported.reset();
                ref entry = ref::steal(PyImport_GetModule(full.get()));
                if (entry || PyErr_Occurred())
                    return entry;
            }
        }
    }
    ref value = ref::steal(PyObject_GetAttr(from, missing));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        raise_cannot_import(from, missing);
    }
    return value;
}

int run_imports(PyObject *globals) {
    for (const import_row &row : import_table) {
        ref fromlist = make_fromlist(row.fromlist);
        ref level = ref::steal(PyLong_FromLong(row.level));
        if (!fromlist || !level)
            return -1;
        ref import = find_import();
        if (!import)
            return -1;
        ref result = call_import(import.get(), name(row.module), globals, Py_None,
                                 fromlist.get(), level.get());
        if (!result)
            return -1;
        if (row.bind_as != no_name) {
            if (PyDict_SetItem(globals, name(row.bind_as), result.get()) < 0)
                return -1;
            continue;
        }
        for (name_id wanted : row.take) {
            if (wanted == no_name)
                break;
            ref value = import_from(result.get(), name(wanted), globals);
            if (!value || PyDict_SetItem(globals, name(wanted), value.get()) < 0)
                return -1;
        }
    }
    return 0;
}

}  // namespace ostrel
