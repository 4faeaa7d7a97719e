// Class creation: the table of the five class statements and the routine
// that runs one, as the interpreter's class statement would.
#include "module/classes.h"

#include "module/globals.h"
#include "module/method.h"
#include "passes/bodies.h"

namespace ostrel {
namespace {

// Turns each row of class_table into a class and binds it in the module's globals. For one row,
// run_class_statement resolves the bases, picks a metaclass, gets a namespace from it, evaluates
// the decorator, fills the namespace with methods, calls the metaclass and then either decorates
// the result or stores it in the row's cell. Bases and decorators are looked up with load_global
// as each statement runs, so the imports must already have bound them. Each step reports failure
// as a null ref or -1 with a Python exception set, and the first failure ends the run.
constexpr name_id no_name = name_id::count_;
constexpr int no_cell = -1;

// `global.first.second(opt_level=1)`, evaluated inside the class statement.
struct decorator_spec {
    name_id global;
    name_id first;
    name_id second;
};

struct class_row {
    name_id name;
    name_id base;  // module global read when the statement begins, or no_name
    // Stored in the namespace in this order. A null body still gives a callable method, which
    // checks its arguments and returns None.
    method_spec methods[2];
    int cell;  // index into class_cells, or no_cell
    decorator_spec decorator;  // global == no_name: not decorated
};

using N = name_id;
constexpr decorator_spec undecorated = {no_name, no_name, no_name};

// A cell number must stay below class_cells::count, because class_cells::get does not check it.
// Rows run from top to bottom. The decorated rows have no cell, and run_class_statement relies on
// that: it fills a cell only when there is no decorator.
const class_row class_table[] = {
    {N::PrintVisitor,
     N::ExprVisitor,
     {{N::dunder_init, {N::self}, 1, delegate_init},
      {N::visit, {N::self, N::expr}, 2, print_visitor_visit}},
     0,
     undecorated},
    {N::RemoveRepeat,
     N::ExprMutator,
     {{N::dunder_init, {N::self}, 1, delegate_init},
      {N::visit_call, {N::self, N::call}, 2, remove_repeat_visit_call}},
     1,
     undecorated},
    {N::remove_repeatcall,
     no_name,
     {{N::dunder_init, {N::self}, 1, nullptr},
      {N::transform_function, {N::self, N::func, N::mod, N::ctx}, 4,
       remove_repeatcall_transform_function}},
     no_cell,
     {N::relay, N::transform, N::function_pass}},
    {N::RemoveInputQuantize,
     N::ExprMutator,
     {{N::dunder_init, {N::self}, 1, delegate_init},
      {N::visit_call, {N::self, N::call}, 2, remove_input_quantize_visit_call}},
     2,
     undecorated},
    {N::change_input_datatype,
     no_name,
     {{N::dunder_init, {N::self}, 1, nullptr},
      {N::transform_module, {N::self, N::mod, N::ctx}, 3,
       change_input_datatype_transform_module}},
     no_cell,
     {N::tvm, N::transform, N::module_pass}},
};

// Lets the interpreter run pending calls (signal handlers among them) and
// hand its lock to other threads, as between two steps of bytecode.
int give_way() {
    // A pending call, such as a signal handler, can raise; its exception then ends the class
    // statement.
    if (Py_MakePendingCalls() < 0)
        return -1;
    Py_BEGIN_ALLOW_THREADS
    Py_END_ALLOW_THREADS
    return 0;
}

// Classes pass through; other objects may stand for bases via __mro_entries__.
ref resolve_bases(PyObject *declared) {
    // A list, because one declared base may be replaced by no entries, one or several.
    ref resolved = ref::steal(PyList_New(0));
    if (!resolved)
        return ref();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(declared); ++i) {
        PyObject *base = PyTuple_GET_ITEM(declared, i);
        ref entries_of;
        if (!PyType_Check(base)) {
            entries_of =
                ref::steal(PyObject_GetAttr(base, name(name_id::dunder_mro_entries)));
            if (!entries_of) {
                // A missing attribute means the object is kept as a base unchanged. Another kind
                // of error is passed on.
                if (!PyErr_ExceptionMatches(PyExc_AttributeError))
                    return ref();
                PyErr_Clear();
            }
        }
        if (!entries_of) {
            if (PyList_Append(resolved.get(), base) < 0)
                return ref();
        } else {
            // The hook receives the whole declared tuple, not just the base it belongs to.
            ref entries = ref::steal(PyObject_CallOneArg(entries_of.get(), declared));
            if (!entries)
                return ref();
            ref iterator = ref::steal(PyObject_GetIter(entries.get()));
            if (!iterator)
                return ref();
            // PyIter_Next returns null both at the end and on an error, so the check after the
            // loop tells the two apart.
            while (ref entry = ref::steal(PyIter_Next(iterator.get())))
                if (PyList_Append(resolved.get(), entry.get()) < 0)
                    return ref();
            if (PyErr_Occurred())
                return ref();
        }
        if (give_way() < 0)
            return ref();
    }
    return ref::steal(PyList_AsTuple(resolved.get()));
}

// The most derived metaclass of the bases, starting from the first one's type.
ref choose_metaclass(PyObject *bases) {
    Py_ssize_t count = PyTuple_GET_SIZE(bases);
    PyTypeObject *winner = count ? Py_TYPE(PyTuple_GET_ITEM(bases, 0)) : &PyType_Type;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyTypeObject *candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        // With metaclasses type and then ABCMeta, the winner starts as type and moves to ABCMeta
        // at the second base. In the reverse order ABCMeta stays. Two metaclasses where neither
        // derives from the other end in the TypeError below.
        if (PyType_IsSubtype(winner, candidate))
            continue;
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a "
                        "(non-strict) subclass of the metaclasses of all its bases");
        return ref();
    }
    return ref::borrow(reinterpret_cast<PyObject *>(winner));
}

// Returns what the metaclass's __prepare__(name, bases) gives, or a new dict if it has none. The
// result need not be a dict, only have __getitem__, which is why the caller fills it with
// PyObject_SetItem.
ref prepare_namespace(PyObject *meta, PyObject *class_name, PyObject *bases) {
    if (!PyObject_HasAttr(meta, name(name_id::dunder_prepare)))
        return ref::steal(PyDict_New());
    ref prepare = ref::steal(PyObject_GetAttr(meta, name(name_id::dunder_prepare)));
    if (!prepare)
        return ref();
    PyObject *args[] = {class_name, bases};
    ref ns = ref::steal(PyObject_Vectorcall(prepare.get(), args, 2, nullptr));
    // Covers two outcomes: a failed call, returned as null with its exception, and a usable
    // namespace.
    if (!ns || PyObject_HasAttr(ns.get(), name(name_id::dunder_getitem)))
        return ns;

    // From here on the names are gathered only for the TypeError; a metaclass without __name__ is
    // shown as "<metaclass>".
    ref meta_name = ref::steal(PyObject_GetAttr(meta, name(name_id::dunder_name)));
    if (!meta_name) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return ref();
        PyErr_Clear();
        meta_name = ref::steal(PyUnicode_FromString("<metaclass>"));
        if (!meta_name)
            return ref();
    }
    ref ns_type_name = ref::steal(
        PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(ns.get())), name(name_id::dunder_name)));
    if (!ns_type_name)
        return ref();
    PyErr_Format(PyExc_TypeError, "%S.__prepare__() must return a mapping, not %S",
                 meta_name.get(), ns_type_name.get());
    return ref();
}

// Returns the decorator that the factory call produces. It is made before the class exists, so a
// failure here leaves no class behind.
ref make_decorator(const decorator_spec &spec) {
    ref root = load_global(spec.global);
    if (!root)
        return ref();
    ref first = ref::steal(PyObject_GetAttr(root.get(), name(spec.first)));
    if (!first)
        return ref();
    ref factory = ref::steal(PyObject_GetAttr(first.get(), name(spec.second)));
    if (!factory)
        return ref();
    ref kwnames = ref::steal(PyTuple_Pack(1, name(name_id::opt_level)));
    ref one = ref::steal(PyLong_FromLong(1));
    if (!kwnames || !one)
        return ref();
    // The positional count passed below is 0, so this single value pairs with the one entry of
    // kwnames and arrives as a keyword argument.
    PyObject *args[] = {one.get()};
    return ref::steal(PyObject_Vectorcall(factory.get(), args, 0, kwnames.get()));
}

// 1 when the resolved bases are not the declared ones element for element.
int bases_differ(PyObject *resolved, PyObject *declared) {
    Py_ssize_t count = PyTuple_GET_SIZE(resolved);
    if (count != PyTuple_GET_SIZE(declared))
        return 1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Identical objects count as equal without a call to __eq__. Otherwise the comparison can
        // run Python code and fail, which gives -1.
        int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(resolved, i),
                                            PyTuple_GET_ITEM(declared, i), Py_EQ);
        if (same <= 0)
            return same < 0 ? -1 : 1;
    }
    return 0;
}

int run_class_statement(const class_row &row, PyObject *globals, const class_cells &cells) {
    PyObject *class_name = name(row.name);
    // Borrowed from cells; each method made below keeps the cell alive through its own closure
    // tuple.
    PyObject *cell = row.cell == no_cell ? nullptr : cells.get(row.cell);

    // declared stays null for a row without a base, which later skips the __orig_bases__ step.
    ref declared, bases;
    if (row.base != no_name) {
        ref base = load_global(row.base);
        if (!base)
            return -1;
        declared = ref::steal(PyTuple_Pack(1, base.get()));
        if (!declared)
            return -1;
        bases = resolve_bases(declared.get());
    } else {
        bases = ref::steal(PyTuple_New(0));
    }
    if (!bases)
        return -1;
    ref meta = choose_metaclass(bases.get());
    if (!meta)
        return -1;
    ref ns = prepare_namespace(meta.get(), class_name, bases.get());
    if (!ns)
        return -1;
    ref decorator;
    if (row.decorator.global != no_name) {
        decorator = make_decorator(row.decorator);
        if (!decorator)
            return -1;
    }

    ref module_name = load_global(name_id::dunder_name);
    if (!module_name ||
        PyObject_SetItem(ns.get(), name(name_id::dunder_module), module_name.get()) < 0 ||
        PyObject_SetItem(ns.get(), name(name_id::dunder_qualname), class_name) < 0)
        return -1;
    // The methods keep a pointer to spec, which works because class_table has static storage.
    for (const method_spec &spec : row.methods) {
        ref method = make_method(spec, class_name, cell, globals);
        if (!method || PyObject_SetItem(ns.get(), name(spec.name), method.get()) < 0)
            return -1;
    }
    // The original bases are recorded only if __mro_entries__ changed them; an ordinary class gets
    // no __orig_bases__.
    if (declared) {
        int differ = bases_differ(bases.get(), declared.get());
        if (differ < 0)
            return -1;
        if (differ &&
            PyObject_SetItem(ns.get(), name(name_id::dunder_orig_bases), declared.get()) < 0)
            return -1;
    }

    PyObject *args[] = {class_name, bases.get(), ns.get()};
    ref made = ref::steal(PyObject_Vectorcall(meta.get(), args, 3, nullptr));
    if (!made)
        return -1;
    // The decorator's result replaces the class in made, so that result is what gets bound.
    // Without a decorator the class goes into its cell. Until then the cell is empty, so code run
    // by the metaclass call cannot yet read the class from it.
    if (decorator) {
        made = ref::steal(PyObject_CallOneArg(decorator.get(), made.get()));
        if (!made)
            return -1;
    } else if (cell && PyCell_Set(cell, made.get()) < 0) {
        return -1;
    }
    return PyDict_SetItem(globals, class_name, made.get());
}

}  // namespace

// Each cell starts with no content. Calling this again swaps in new cells, while methods made
// earlier keep the old ones through their closures.
int class_cells::make() {
    for (ref &cell : cells_) {
        cell = ref::steal(PyCell_New(nullptr));
        if (!cell)
            return -1;
    }
    return 0;
}

int run_class_statements(PyObject *globals, const class_cells &cells) {
    // Must come before the first make_method, which allocates objects of this type.
    if (ready_method_type() < 0)
        return -1;
    for (const class_row &row : class_table)
        if (run_class_statement(row, globals, cells) < 0)
            return -1;
    return 0;
}

}  // namespace ostrel
