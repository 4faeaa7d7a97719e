#include "module/globals.h"

namespace ostrel {

static PyObject *latest_module;     // owned
static PyObject *latest_namespace;  // borrowed from latest_module

void set_current_module(PyObject *module) {
    PyObject *previous = latest_module;
    latest_module = Py_NewRef(module);
    latest_namespace = PyModule_GetDict(module);
    // Only now, with the new namespace in place: releasing a dropped module
    // can run code that reads globals.
    Py_XDECREF(previous);
}

PyObject *module_namespace() { return latest_namespace; }

static PyObject *builtins_dict;

int load_builtins_namespace() {
    if (builtins_dict)
        return 0;
    // Not through an import: builtins.__import__ may be missing or replaced.
    ref key = ref::steal(PyUnicode_FromString("builtins"));
    if (!key)
        return -1;
    ref builtins = ref::steal(PyImport_GetModule(key.get()));
    if (!builtins && PyErr_Occurred())
        return -1;
    // The builtins module's dict keeps its identity for the interpreter's
    // life; one reference is held for the process.
    builtins_dict = builtins && PyModule_Check(builtins.get())
                        ? PyModule_GetDict(builtins.get())
                        : PyEval_GetBuiltins();
    Py_INCREF(builtins_dict);
    return 0;
}

PyObject *builtins_namespace() { return builtins_dict; }

ref load_global(name_id id) {
    PyObject *key = name(id);
    PyObject *found = PyDict_GetItemWithError(latest_namespace, key);
    if (found)
        return ref::borrow(found);
    if (PyErr_Occurred())
        return ref();
    found = PyDict_GetItemWithError(builtins_namespace(), key);
    if (found)
        return ref::borrow(found);
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    return ref();
}

}  // namespace ostrel
