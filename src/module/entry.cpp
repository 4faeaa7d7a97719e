// The init entry point, the module definition and the outline of the module
// body: attributes, imports, class statements, and the failure exit.
#include <cstring>

#include "module/classes.h"
#include "module/globals.h"
#include "module/imports.h"
#include "module/names.h"

namespace ostrel {
namespace {

// Single-phase definition: no functions, no slots, no per-module state, no doc.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_ostrel",  // m_name, rewritten before every creation
    nullptr,    // m_doc
    -1,         // m_size
    nullptr,    // m_methods
    nullptr,    // m_slots
    nullptr,    // m_traverse
    nullptr,    // m_clear
    nullptr,    // m_free
};

constexpr int module_api_version = 1013;

// The name the module was last loaded under. A package context replaces it;
// a load without one reuses it. Superseded texts are not freed, since the
// interpreter may still hold the definition's earlier name.
const char *stored_name = "_ostrel";

const char *package_context() {
#if PY_VERSION_HEX < 0x030C0000
    return _Py_PackageContext;
#else
    return nullptr;  // not reachable from extensions after 3.11
#endif
}

const char *module_name() {
    const char *context = package_context();
    if (context && std::strcmp(context, stored_name) != 0) {
        size_t size = std::strlen(context) + 1;
        char *copy = static_cast<char *>(PyMem_RawMalloc(size));
        if (!copy) {
            PyErr_NoMemory();
            return nullptr;
        }
        std::memcpy(copy, context, size);
        stored_name = copy;
    }
    return stored_name;
}

// __package__ is __name__ up to its last ".", when it has one.
int set_package(PyObject *ns) {
    PyObject *module_name = PyDict_GetItemWithError(ns, name(name_id::dunder_name));
    if (!module_name)
        return PyErr_Occurred() ? -1 : 0;
    if (!PyUnicode_Check(module_name))
        return 0;
    Py_ssize_t length = PyUnicode_GET_LENGTH(module_name);
    Py_ssize_t dot = PyUnicode_FindChar(module_name, '.', 0, length, -1);
    if (dot == -2)
        return -1;
    if (dot < 0)
        return 0;
    ref package = ref::steal(PyUnicode_Substring(module_name, 0, dot));
    if (!package)
        return -1;
    return PyDict_SetItem(ns, name(name_id::dunder_package), package.get());
}

int set_builtins(PyObject *ns) {
    int present = PyDict_Contains(ns, name(name_id::dunder_builtins));
    if (present != 0)
        return present < 0 ? -1 : 0;
    return PyDict_SetItem(ns, name(name_id::dunder_builtins), builtins_namespace());
}

// Returns a new reference to `module`, or null with the exception set. The
// caller holds the module until the run has ended.
PyObject *run_body(PyObject *module) {
    set_current_module(module);
    PyObject *ns = module_namespace();
    if (set_package(ns) < 0 || set_builtins(ns) < 0 ||
        PyDict_SetItem(ns, name(name_id::dunder_doc), Py_None) < 0)
        return nullptr;
    class_cells cells;
    if (cells.make() < 0)
        return nullptr;
    if (run_imports(ns) < 0)
        return nullptr;
    if (run_class_statements(ns, cells) < 0)
        return nullptr;
    return Py_NewRef(module);
}

// Drops the module's sys.modules entry and leaves the exception as it was.
void failure_exit(PyObject *module) {
    saved_error pending;
    PyObject *ns = PyModule_GetDict(module);
    ref key = ref::borrow(PyDict_GetItemWithError(ns, name(name_id::dunder_name)));
    if (!key || PyObject_DelItem(PyImport_GetModuleDict(), key.get()) < 0)
        PyErr_Clear();  // no entry to drop: nothing to report
}

}  // namespace
}  // namespace ostrel

PyMODINIT_FUNC PyInit__ostrel(void) {
    using namespace ostrel;
    if (intern_names() < 0 || load_builtins_namespace() < 0)
        return nullptr;
    const char *text = module_name();
    if (!text)
        return nullptr;
    module_def.m_name = text;

    ref created = ref::steal(PyModule_Create2(&module_def, module_api_version));
    if (!created)
        return nullptr;
    PyObject *module = created.get();
    {
        ref key = ref::steal(PyUnicode_FromString(text));
        if (!key || PyObject_SetItem(PyImport_GetModuleDict(), key.get(), module) < 0)
            return nullptr;
    }
    // Held to the end of the run: a load nested in the body may replace the
    // latest module, and this one must outlive its body and failure exit.
    PyObject *result = run_body(module);
    if (!result)
        failure_exit(module);
    return result;
}
