// RemoveInputQuantize.visit_call: clip(round(multiply(data, ...))) over a
// variable named "data" becomes that variable, unvisited.
#include "passes/base_lookup.h"
#include "passes/bodies.h"
#include "passes/pattern.h"

namespace ostrel {
namespace {

using N = name_id;
// The first argument one, two and three calls down: for clip(round(multiply(data, s))) these are
// the round call, the multiply call and data.
constexpr path depth1 = {2, {N::args, item0}};
constexpr path depth2 = {4, {N::args, item0, N::args, item0}};
constexpr path depth3 = {6, {N::args, item0, N::args, item0, N::args, item0}};

// Order matters: each instance_of test comes before the reads that go through that node. If the
// clip's argument were a variable, reading its op first could raise and end the visit instead of
// simply not matching.
const pattern_test input_quantize[] = {
    {{2, {N::op, N::name}}, test_kind::equals_text, N::clip, {}},
    {depth1, test_kind::instance_of, N::Call, {}},
    {{4, {N::args, item0, N::op, N::name}}, test_kind::equals_text, N::round, {}},
    {depth2, test_kind::instance_of, N::Call, {}},
    {{6, {N::args, item0, N::args, item0, N::op, N::name}}, test_kind::equals_text, N::multiply,
     {}},
    {depth3, test_kind::instance_of, N::Var, {}},
    {{7, {N::args, item0, N::args, item0, N::args, item0, N::name_hint}},
     test_kind::equals_text, N::data, {}},
};

}  // namespace

PyObject *remove_input_quantize_visit_call(PyObject *cell, PyObject *const *args) {
    PyObject *self = args[0], *call = args[1];
    int matched = match_pattern(call, input_quantize);
    if (matched < 0)
        return nullptr;
    // The variable replaces all three calls, so their remaining arguments are dropped too.
    if (matched)
        return read_path(call, depth3).release();
    base_method visit_call = lookup_base_method(cell, self, N::visit_call);
    if (!visit_call)
        return nullptr;
    return visit_call.call(call).release();
}

}  // namespace ostrel
