// Every attribute name and string constant the module uses, interned once
// when the module is first loaded and kept for the life of the process.
#ifndef OSTREL_MODULE_NAMES_H
#define OSTREL_MODULE_NAMES_H

#include "module/handle.h"

// One list expanded in two places: the enum below takes the first column, the text table in
// names.cpp takes the second. An entry's position therefore fixes its name_id, its text and its
// slot in interned_names together; dunder_name is 0, dunder_package is 1, and slot 1 holds
// "__package__". A new name needs just one X line, with a trailing backslash on all but the last.
// The first column must be a valid, unique C++ identifier, which is why torch_nn stands for
// "torch.nn".
#define OSTREL_NAMES(X)                      \
    X(dunder_name, "__name__")               \
    X(dunder_package, "__package__")         \
    X(dunder_builtins, "__builtins__")       \
    X(dunder_doc, "__doc__")                 \
    X(dunder_spec, "__spec__")               \
    X(dunder_path, "__path__")               \
    X(dunder_file, "__file__")               \
    X(dunder_import, "__import__")           \
    X(dunder_module, "__module__")           \
    X(dunder_qualname, "__qualname__")       \
    X(dunder_init, "__init__")               \
    X(dunder_orig_bases, "__orig_bases__")   \
    X(dunder_mro_entries, "__mro_entries__") \
    X(dunder_prepare, "__prepare__")         \
    X(dunder_getitem, "__getitem__")         \
    X(parent, "parent")                      \
    X(super, "super")                        \
    X(np, "np")                              \
    X(numpy, "numpy")                        \
    X(torch, "torch")                        \
    X(torch_nn, "torch.nn")                  \
    X(nn, "nn")                              \
    X(tvm, "tvm")                            \
    X(rpc, "rpc")                            \
    X(relay, "relay")                        \
    X(tvm_contrib, "tvm.contrib")            \
    X(graph_executor, "graph_executor")      \
    X(expr_functor, "expr_functor")          \
    X(ExprFunctor, "ExprFunctor")            \
    X(ExprMutator, "ExprMutator")            \
    X(ExprVisitor, "ExprVisitor")            \
    X(transform, "transform")                \
    X(function_pass, "function_pass")        \
    X(module_pass, "module_pass")            \
    X(opt_level, "opt_level")                \
    X(self, "self")                          \
    X(expr, "expr")                          \
    X(call, "call")                          \
    X(func, "func")                          \
    X(mod, "mod")                            \
    X(ctx, "ctx")                            \
    X(visit, "visit")                        \
    X(visit_call, "visit_call")              \
    X(transform_function, "transform_function") \
    X(transform_module, "transform_module")  \
    X(PrintVisitor, "PrintVisitor")          \
    X(RemoveRepeat, "RemoveRepeat")          \
    X(remove_repeatcall, "remove_repeatcall") \
    X(RemoveInputQuantize, "RemoveInputQuantize") \
    X(change_input_datatype, "change_input_datatype") \
    X(op, "op")                              \
    X(name, "name")                          \
    X(args, "args")                          \
    X(attrs, "attrs")                        \
    X(a_min, "a_min")                        \
    X(a_max, "a_max")                        \
    X(Call, "Call")                          \
    X(Var, "Var")                            \
    X(name_hint, "name_hint")                \
    X(type_annotation, "type_annotation")    \
    X(shape, "shape")                        \
    X(TensorType, "TensorType")              \
    X(bind, "bind")                          \
    X(params, "params")                      \
    X(clip, "clip")                          \
    X(round, "round")                        \
    X(multiply, "multiply")                  \
    X(data, "data")                          \
    X(main, "main")                          \
    X(uint8, "uint8")

namespace ostrel {

// Values run from 0 without gaps in list order, since no enumerator is given an explicit value;
// that lets a name_id serve directly as an array index. count_ must stay last so that it equals
// the number of names and sizes the table. It is not a name itself: pattern.h reuses it as the
// item0 marker, and passing it to name() would read one past the end.
enum class name_id : int {
#define OSTREL_NAME_ENUM(ident, text) ident,
    OSTREL_NAMES(OSTREL_NAME_ENUM)
#undef OSTREL_NAME_ENUM
        count_
};

// Slots are null until intern_names() fills them, and name() does not check, so intern_names()
// must have succeeded before name() is used. Each filled slot owns one reference that is not given
// back.
extern PyObject *interned_names[static_cast<int>(name_id::count_)];

// Borrowed: the interned string lives as long as the process.
inline PyObject *name(name_id id) { return interned_names[static_cast<int>(id)]; }

// Interns the table once; later calls do nothing. -1 with an exception on failure.
int intern_names();

}  // namespace ostrel

#endif
