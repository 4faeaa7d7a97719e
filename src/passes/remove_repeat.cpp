// RemoveRepeat.visit_call: a "clip" whose first argument is a "clip" with the
// same bounds is replaced by what the base mutator makes of the inner call.
#include "passes/base_lookup.h"
#include "passes/bodies.h"
#include "passes/pattern.h"

namespace ostrel {
namespace {

using N = name_id;
constexpr path op_name = {2, {N::op, N::name}};
constexpr path first_arg = {2, {N::args, item0}};
constexpr path first_arg_op_name = {4, {N::args, item0, N::op, N::name}};

const pattern_test repeated_clip[] = {
    {op_name, test_kind::equals_text, N::clip, {}},
    {first_arg, test_kind::instance_of, N::Call, {}},
    {first_arg_op_name, test_kind::equals_text, N::clip, {}},
    {{2, {N::attrs, N::a_min}}, test_kind::equals_path, N::count_,
     {4, {N::args, item0, N::attrs, N::a_min}}},
    {{2, {N::attrs, N::a_max}}, test_kind::equals_path, N::count_,
     {4, {N::args, item0, N::attrs, N::a_max}}},
};

}  // namespace

PyObject *remove_repeat_visit_call(PyObject *cell, PyObject *const *args) {
    PyObject *self = args[0], *call = args[1];
    int matched = match_pattern(call, repeated_clip);
    if (matched < 0)
        return nullptr;
    base_method visit_call = lookup_base_method(cell, self, N::visit_call);
    if (!visit_call)
        return nullptr;
    if (!matched)
        return visit_call.call(call).release();
    ref inner = read_path(call, first_arg);
    if (!inner)
        return nullptr;
    return visit_call.call(inner.get()).release();
}

}  // namespace ostrel
