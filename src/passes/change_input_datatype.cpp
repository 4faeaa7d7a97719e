// change_input_datatype.transform_module: strips the input quantisation of
// "main" and retypes its first parameter "data" as a uint8 tensor.
#include "module/globals.h"
#include "passes/bodies.h"
#include "passes/pattern.h"
#include "passes/run_mutator.h"

namespace ostrel {
namespace {

// Reads func.params[0]; a function without parameters makes the item read raise.
constexpr path first_param = {2, {name_id::params, item0}};

ref attr(PyObject *obj, name_id id) { return ref::steal(PyObject_GetAttr(obj, name(id))); }

ref relay_attr(name_id id) {
    ref relay = load_global(name_id::relay);
    if (!relay)
        return ref();
    return attr(relay.get(), id);
}

ref call2(PyObject *callable, PyObject *first, PyObject *second) {
    PyObject *args[] = {first, second};
    return ref::steal(PyObject_Vectorcall(callable, args, 2, nullptr));
}

// The interpreter's `assert name_hint == "data"`, made whatever -O says.
int assert_named_data(PyObject *var) {
    ref hint = attr(var, name_id::name_hint);
    if (!hint)
        return -1;
    ref equal = ref::steal(PyObject_RichCompare(hint.get(), name(name_id::data), Py_EQ));
    if (!equal)
        return -1;
    int holds = PyObject_IsTrue(equal.get());
    // Nonzero covers two results: 1 means equal and returns 0, while -1 means the truth test
    // raised. Only 0 goes on to raise AssertionError.
    if (holds)
        return holds < 0 ? -1 : 0;
    ref error = ref::steal(PyObject_CallNoArgs(PyExc_AssertionError));
    if (error)
        PyErr_SetObject(PyExc_AssertionError, error.get());
    return -1;
}

}  // namespace

// Edits the module in place and returns the same object. "main" is stored back only in the last
// step, so an earlier failure returns before this code has replaced it.
PyObject *change_input_datatype_transform_module(PyObject *, PyObject *const *args) {
    PyObject *mod = args[1];  // self and ctx are not read
    ref func = ref::steal(PyObject_GetItem(mod, name(name_id::main)));
    if (!func)
        return nullptr;
    // Must come before the parameter is read: the variable used as the key for bind has to be the
    // one in the function that bind receives.
    func = visit_with_new(name_id::RemoveInputQuantize, func.get());
    if (!func)
        return nullptr;
    ref data = read_path(func.get(), first_param);
    if (!data || assert_named_data(data.get()) < 0)
        return nullptr;
    ref type = attr(data.get(), name_id::type_annotation);
    if (!type)
        return nullptr;

    // Follows the evaluation order of relay.Var(data.name_hint, relay.TensorType(type.shape,
    // "uint8")): each callable is looked up before its arguments. Reordering the reads would
    // change which exception surfaces when several would fail. For a "data" of shape (1, 3, 224,
    // 224), the result is a new variable with the same name and shape but element type uint8.
    ref make_var = relay_attr(name_id::Var);
    if (!make_var)
        return nullptr;
    ref hint = attr(data.get(), name_id::name_hint);
    if (!hint)
        return nullptr;
    ref make_tensor_type = relay_attr(name_id::TensorType);
    if (!make_tensor_type)
        return nullptr;
    ref shape = attr(type.get(), name_id::shape);
    if (!shape)
        return nullptr;
    ref tensor_type = call2(make_tensor_type.get(), shape.get(), name(name_id::uint8));
    if (!tensor_type)
        return nullptr;
    ref new_data = call2(make_var.get(), hint.get(), tensor_type.get());
    if (!new_data)
        return nullptr;

    // Maps the old variable object to its replacement; bind substitutes by this key, not by the
    // name, which both variables share.
    ref binds = ref::steal(PyDict_New());
    if (!binds || PyDict_SetItem(binds.get(), data.get(), new_data.get()) < 0)
        return nullptr;
    ref expr = relay_attr(name_id::expr);
    if (!expr)
        return nullptr;
    ref bind = attr(expr.get(), name_id::bind);
    if (!bind)
        return nullptr;
    ref new_func = call2(bind.get(), func.get(), binds.get());
    if (!new_func)
        return nullptr;
    if (PyObject_SetItem(mod, name(name_id::main), new_func.get()) < 0)
        return nullptr;
    // mod is borrowed from the argument array, while the caller expects a new reference.
    return Py_NewRef(mod);
}

}  // namespace ostrel
