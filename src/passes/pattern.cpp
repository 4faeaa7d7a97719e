/*
 * Evaluates pattern tables against a call node. match_pattern runs the tests in order, run_test
 * reads each operand through read_path and compares it, and the three-way result (1, 0, -1) passes
 * up unchanged so that an exception is not mistaken for a mismatch.
 */
#include "passes/pattern.h"

#include "module/globals.h"

namespace ostrel {
namespace {

// Returns a borrowed reference. If creation fails the pointer stays null, and the next call tries
// again.
PyObject *zero_index() {
    static PyObject *zero;  // one reference held for the process
    if (!zero)
        zero = PyLong_FromLong(0);
    return zero;
}

// `==` followed by the truth value of its result, with no identity shortcut.
int equals(PyObject *left, PyObject *right) {
    ref result = ref::steal(PyObject_RichCompare(left, right, Py_EQ));
    if (!result)
        return -1;
    // The comparison may return any object, so its truth test can also fail with -1.
    return PyObject_IsTrue(result.get());
}

// isinstance(value, relay.expr.<cls>), the global `relay` read now.
int is_relay_expr(PyObject *value, name_id cls) {
    ref relay = load_global(name_id::relay);
    if (!relay)
        return -1;
    ref expr = ref::steal(PyObject_GetAttr(relay.get(), name(name_id::expr)));
    if (!expr)
        return -1;
    ref type = ref::steal(PyObject_GetAttr(expr.get(), name(cls)));
    if (!type)
        return -1;
    return PyObject_IsInstance(value, type.get());
}

int run_test(PyObject *call, const pattern_test &test) {
    ref subject = read_path(call, test.subject);
    if (!subject)
        return -1;
    switch (test.kind) {
    case test_kind::equals_text:
        return equals(subject.get(), name(test.operand));
    case test_kind::equals_path: {
        ref other = read_path(call, test.other);
        if (!other)
            return -1;
        return equals(subject.get(), other.get());
    }
    case test_kind::instance_of:
        return is_relay_expr(subject.get(), test.operand);
    }
    return 0;
}

}  // namespace

// Follows the steps from root, so {4, {args, item0, op, name}} reads root.args[0].op.name. A
// length of 0 returns a new reference to root itself.
ref read_path(PyObject *root, const path &steps) {
    ref current = ref::borrow(root);
    for (int i = 0; i < steps.length; ++i) {
        name_id step = steps.steps[i];
        // Tested before name() is used, because item0 equals count_ and has no slot in the name
        // table.
        if (step == item0) {
            PyObject *zero = zero_index();
            if (!zero)
                return ref();
            current = ref::steal(PyObject_GetItem(current.get(), zero));
        } else {
            current = ref::steal(PyObject_GetAttr(current.get(), name(step)));
        }
        if (!current)
            return ref();
    }
    return current;
}

// Stopping early lets a test guard the ones after it: their deeper reads are not made once it
// fails. An empty table matches.
int match_pattern(PyObject *call, const pattern_test *tests, int count) {
    for (int i = 0; i < count; ++i) {
        int holds = run_test(call, tests[i]);
        if (holds <= 0)
            return holds;
    }
    return 1;
}

}  // namespace ostrel
