// Pattern tests over Relay call nodes, written as tables of paths.
//
// Each test reads its operands afresh from the call node, left operand first,
// and stops the pattern at the first test that is false. An exception ends
// the pattern; it never counts as a false test.
#ifndef OSTREL_PASSES_PATTERN_H
#define OSTREL_PASSES_PATTERN_H

#include "module/handle.h"
#include "module/names.h"

namespace ostrel {

// A step of a path that is the item 0 read (x[0]) rather than an attribute.
constexpr name_id item0 = name_id::count_;

struct path {
    int length;
    name_id steps[7];
};

enum class test_kind {
    equals_text,  // subject == text
    equals_path,  // subject == other (both read from the call node)
    instance_of,  // isinstance(subject, relay.expr.<relay_class>)
};

struct pattern_test {
    path subject;
    test_kind kind;
    name_id operand;  // the text, or the relay.expr class name
    path other;       // for equals_path
};

// Reads root.<step>.<step>... ; every step a fresh attribute or item read.
ref read_path(PyObject *root, const path &steps);

// 1 when every test holds, 0 at the first false one, -1 with an exception.
int match_pattern(PyObject *call, const pattern_test *tests, int count);

template <int N>
int match_pattern(PyObject *call, const pattern_test (&tests)[N]) {
    return match_pattern(call, tests, N);
}

}  // namespace ostrel

#endif
