"""RemoveRepeat (the repeated-clip mutator) and the remove_repeatcall pass."""

import math

import pytest
import tvm
from tvm import relay

from standins import BadTruth, Boom, FakeCall, FakeVar, Node, fake_call

# ---------------------------------------------------------------------------
# Relay fixtures

SHAPE = (2, 3)
X = relay.var("x", shape=SHAPE, dtype="float32")
Y = relay.var("y", shape=SHAPE, dtype="float32")
NAN = float("nan")


def clip(e, lo=0.0, hi=6.0):
    return relay.clip(e, lo, hi)


def const():
    return relay.const([[1.0, 2.0, 3.0]] * 2, dtype="float32")


def function(body, params=(X,)):
    return relay.Function(list(params), body)


def module(body, params=(X,)):
    return tvm.IRModule.from_expr(function(body, params))


def typed(mod):
    return relay.transform.InferType()(mod)


# ---------------------------------------------------------------------------
# Recording stand-ins (see standins.py) and scenarios built from them.


def fake_clip_pair(log, outer=(0.0, 6.0), inner=(0.0, 6.0), inner_op="clip", outer_op="clip"):
    var = FakeVar(log, "var", name_hint="x")
    inner_call = fake_call(log, "inner", inner_op, [var], a_min=inner[0], a_max=inner[1])
    outer_call = fake_call(log, "outer", outer_op, [inner_call], a_min=outer[0], a_max=outer[1])
    return outer_call, inner_call


# ---------------------------------------------------------------------------
# RemoveRepeat on real Relay expressions

REWRITES = [
    # id, input, expected (None: the input object itself comes back), runs
    ("equal_bounds", lambda: clip(clip(X)), lambda: clip(X), 1),
    ("equal_bounds_int_and_float", lambda: clip(clip(X, 0, 6), 0.0, 6.0), lambda: clip(X, 0, 6), 1),
    ("negative_bounds", lambda: clip(clip(X, -1.5, 2.5), -1.5, 2.5), lambda: clip(X, -1.5, 2.5), 1),
    ("different_a_min", lambda: clip(clip(X, 0.0, 6.0), 1.0, 6.0), None, 1),
    ("different_a_max", lambda: clip(clip(X, 0.0, 6.0), 0.0, 5.0), None, 1),
    ("nan_bounds", lambda: clip(clip(X, NAN, NAN), NAN, NAN), None, 1),
    ("nan_a_max_only", lambda: clip(clip(X, 0.0, NAN), 0.0, NAN), None, 1),
    ("first_arg_var", lambda: clip(X), None, 1),
    ("first_arg_constant", lambda: clip(const()), None, 1),
    ("first_arg_multiply", lambda: clip(relay.multiply(X, Y)), None, 1),
    ("clip_of_multiply_of_clip", lambda: clip(relay.multiply(clip(X), Y)), None, 1),
    ("not_a_clip", lambda: relay.nn.relu(clip(X)), None, 1),
    ("three_nested_one_run", lambda: clip(clip(clip(X))), lambda: clip(clip(X)), 1),
    ("three_nested_two_runs", lambda: clip(clip(clip(X))), lambda: clip(X), 2),
    (
        "deeper_inside",
        lambda: relay.add(relay.nn.relu(clip(clip(X))), Y),
        lambda: relay.add(relay.nn.relu(clip(X)), Y),
        1,
    ),
    (
        "inside_the_inner_argument",
        lambda: clip(clip(relay.exp(clip(clip(X, 0, 1), 0, 1)), 2, 3), 2, 3),
        lambda: clip(relay.exp(clip(X, 0, 1)), 2, 3),
        1,
    ),
    (
        "second_argument_not_examined",
        lambda: relay.add(X, clip(clip(Y))),
        lambda: relay.add(X, clip(Y)),
        1,
    ),
]


@pytest.mark.parametrize("build, expected, runs", [c[1:] for c in REWRITES], ids=[c[0] for c in REWRITES])
def test_rewrite(ostrel, build, expected, runs):
    expr = build()
    result = expr
    for _ in range(runs):
        result = ostrel.RemoveRepeat().visit(result)
    if expected is None:
        # Nothing matched: TVM's mutator hands back the very node it was given.
        assert result is expr
    else:
        assert tvm.ir.structural_equal(result, expected()), result


def test_nan_bounds_read_as_fresh_floats():
    # ClipAttrs hold the bounds as doubles: every read gives a new Python
    # float, so a NaN bound is never == itself, not even read twice from one
    # node (and structural_equal is false for such a node against itself).
    attrs = clip(X, NAN, NAN).attrs
    assert type(attrs.a_min) is float and math.isnan(attrs.a_min)
    assert attrs.a_min is not attrs.a_min
    assert (attrs.a_min == attrs.a_min) is False


def test_match_hands_the_inner_call_to_the_base(ostrel, rec):
    inner = clip(X)
    outer = clip(inner)
    assert ostrel.RemoveRepeat().visit_call(outer) is rec.result
    (received,) = rec.base_calls()
    assert received.same_as(inner)


# ---------------------------------------------------------------------------
# What visit_call reads, on stand-ins

FULL_MATCH_READS = [
    "outer.op", "outer.op.name",
    "outer.args", "outer.args[0]", "relay.expr", "relay.expr.Call",
    "outer.args", "outer.args[0]", "inner.op", "inner.op.name",
    "outer.attrs", "outer.attrs.a_min", "outer.args", "outer.args[0]",
    "inner.attrs", "inner.attrs.a_min",
    "outer.attrs", "outer.attrs.a_max", "outer.args", "outer.args[0]",
    "inner.attrs", "inner.attrs.a_max",
    "outer.args", "outer.args[0]",
]  # fmt: skip


def test_full_match_reads(ostrel, fake_relay):
    rec = fake_relay
    outer, inner = fake_clip_pair(rec.log)
    assert ostrel.RemoveRepeat().visit_call(outer) is rec.result
    assert rec.log[:-1] == FULL_MATCH_READS
    assert rec.log[-1][0] == "base" and rec.log[-1][1] is inner
    counts = {key: rec.log.count(key) for key in set(FULL_MATCH_READS)}
    assert counts["outer.args"] == counts["outer.args[0]"] == 5
    assert counts["outer.attrs"] == counts["inner.attrs"] == 2
    assert counts["relay.expr"] == counts["relay.expr.Call"] == 1


def _non_call_first(log):
    var = FakeVar(log, "var", name_hint="x")
    return fake_call(log, "outer", "clip", [var], a_min=0.0, a_max=6.0)


def _same_nan_object(log):
    # The very same NaN object on both sides: no identity shortcut.
    return fake_clip_pair(log, outer=(NAN, 6.0), inner=(NAN, 6.0))[0]


STANDIN_MISMATCHES = [
    ("not_a_clip", lambda log: fake_call(log, "outer", "relu", []), ["outer.op", "outer.op.name"]),
    (
        "first_arg_not_a_call",
        _non_call_first,
        ["outer.op", "outer.op.name", "outer.args", "outer.args[0]", "relay.expr", "relay.expr.Call"],
    ),
    (
        "first_arg_other_op",
        lambda log: fake_clip_pair(log, inner_op="multiply")[0],
        FULL_MATCH_READS[:10],
    ),
    (
        "different_a_min",
        lambda log: fake_clip_pair(log, inner=(1.0, 6.0))[0],
        FULL_MATCH_READS[:16],
    ),
    ("nan_a_min", _same_nan_object, FULL_MATCH_READS[:16]),
    (
        "different_a_max",
        lambda log: fake_clip_pair(log, inner=(0.0, 5.0))[0],
        FULL_MATCH_READS[:22],
    ),
]


@pytest.mark.parametrize(
    "build, reads", [c[1:] for c in STANDIN_MISMATCHES], ids=[c[0] for c in STANDIN_MISMATCHES]
)
def test_mismatch_reads_then_outer_to_base(ostrel, fake_relay, build, reads):
    rec = fake_relay
    outer = build(rec.log)
    assert ostrel.RemoveRepeat().visit_call(outer) is rec.result
    assert rec.log == reads + [("base", outer)]


def test_str_subclass_name_matches(ostrel, fake_relay):
    class Name(str):
        pass

    rec = fake_relay
    outer, inner = fake_clip_pair(rec.log, outer_op=Name("clip"), inner_op=Name("clip"))
    ostrel.RemoveRepeat().visit_call(outer)
    assert rec.base_calls() == [inner]


def test_bounds_compared_outer_on_the_left(ostrel, fake_relay):
    order = []

    class Bound:
        def __init__(self, label, answer):
            self.label, self.answer = label, answer

        def __eq__(self, other):
            order.append((self.label, other.label))
            return self.answer

        __hash__ = None

    rec = fake_relay
    # The outer bound declines, so the reflected comparison of the inner one
    # decides; the order shows which one stood on the left.
    outer, inner = fake_clip_pair(
        rec.log,
        outer=(Bound("outer_min", NotImplemented), Bound("outer_max", NotImplemented)),
        inner=(Bound("inner_min", True), Bound("inner_max", True)),
    )
    ostrel.RemoveRepeat().visit_call(outer)
    assert order == [
        ("outer_min", "inner_min"),
        ("inner_min", "outer_min"),
        ("outer_max", "inner_max"),
        ("inner_max", "outer_max"),
    ]
    assert rec.base_calls() == [inner]


class EqReturnsBadTruth:
    def __eq__(self, other):
        return BadTruth()

    __hash__ = None


class EqRaises:
    def __eq__(self, other):
        raise Boom("eq")

    __hash__ = None


@pytest.mark.parametrize("bound", [EqReturnsBadTruth(), EqRaises()], ids=["truth_raises", "eq_raises"])
def test_a_min_comparison_error_passes(ostrel, fake_relay, bound):
    rec = fake_relay
    outer, _ = fake_clip_pair(rec.log, outer=(bound, 6.0))
    with pytest.raises(Boom):
        ostrel.RemoveRepeat().visit_call(outer)
    # Ends in the lower-bound test: no a_max read, no fall-back to the base.
    assert rec.log == FULL_MATCH_READS[:16]


def test_inner_op_without_name_fails(ostrel, fake_relay):
    rec = fake_relay
    inner = FakeCall(rec.log, "inner", op=Node(rec.log, "inner.op"))
    outer = fake_call(rec.log, "outer", "clip", [inner], a_min=0.0, a_max=6.0)
    with pytest.raises(AttributeError, match="name"):
        ostrel.RemoveRepeat().visit_call(outer)
    assert rec.log == FULL_MATCH_READS[:10]


def test_relay_deleted(ostrel, rec, monkeypatch):
    monkeypatch.delitem(ostrel.__dict__, "relay")
    mutator = ostrel.RemoveRepeat()
    with pytest.raises(NameError, match="^name 'relay' is not defined$"):
        mutator.visit_call(clip(clip(X)))
    with pytest.raises(NameError, match="^name 'relay' is not defined$"):
        mutator.visit_call(clip(X))
    other = relay.multiply(X, Y)
    assert mutator.visit_call(other) is rec.result
    assert rec.base_calls() == [other]


def test_relay_rebound_is_used_at_next_call(ostrel, rec, monkeypatch):
    mutator = ostrel.RemoveRepeat()
    inner = clip(X)
    outer = clip(inner)
    mutator.visit_call(outer)
    monkeypatch.setitem(ostrel.__dict__, "relay", Node([], "relay", expr=Node([], "expr", Call=FakeCall)))
    mutator.visit_call(outer)
    monkeypatch.setitem(ostrel.__dict__, "relay", Node([], "relay", expr=Node([], "expr", Call=relay.Call)))
    mutator.visit_call(outer)
    first, second, third = rec.base_calls()
    assert first.same_as(inner)
    assert second is outer
    assert third.same_as(inner)


# ---------------------------------------------------------------------------
# The remove_repeatcall pass

BEFORE = lambda: relay.add(clip(clip(X)), clip(clip(relay.exp(Y), -1.0, 1.0), -1.0, 1.0))
AFTER = lambda: relay.add(clip(X), clip(relay.exp(Y), -1.0, 1.0))


def expected_module():
    return typed(module(AFTER(), (X, Y)))


def test_pass_alone(ostrel):
    result = ostrel.remove_repeatcall()(module(BEFORE(), (X, Y)))
    tvm.ir.assert_structural_equal(typed(result), expected_module())


def test_pass_in_sequential(ostrel):
    seq = tvm.transform.Sequential([ostrel.remove_repeatcall(), relay.transform.InferType()])
    with tvm.transform.PassContext(opt_level=3):
        result = seq(module(BEFORE(), (X, Y)))
    tvm.ir.assert_structural_equal(result, expected_module())
    assert result["main"].checked_type == expected_module()["main"].checked_type


def test_pass_info(ostrel):
    p = ostrel.remove_repeatcall()
    assert isinstance(p, tvm.relay.transform.FunctionPass)
    assert p.info.opt_level == 1
    assert p.info.name == "remove_repeatcall"


@pytest.fixture
def instance(ostrel):
    # TVM's decorator wraps the class; the wrapper keeps the original
    # instance as `_inst`.
    inst = ostrel.remove_repeatcall()._inst
    assert type(inst).__qualname__ == "remove_repeatcall"
    return inst


def test_transform_function_direct(instance):
    func = function(BEFORE(), (X, Y))
    result = instance.transform_function(func, None, None)
    tvm.ir.assert_structural_equal(result, function(AFTER(), (X, Y)))
    # func, mod and ctx given by keyword, mod and ctx of any kind
    again = instance.transform_function(ctx=object(), mod=42, func=func)
    tvm.ir.assert_structural_equal(again, result)


@pytest.fixture
def built(ostrel, monkeypatch):
    """Module global RemoveRepeat rebound to a subclass recording its instances."""
    made = []

    class Recording(ostrel.RemoveRepeat):
        def __init__(self):
            super().__init__()
            made.append(self)

    monkeypatch.setitem(ostrel.__dict__, "RemoveRepeat", Recording)
    return made


def test_without_ctx_builds_nothing(instance, built):
    with pytest.raises(TypeError, match=r"transform_function\(\) missing 1 required positional argument: 'ctx'"):
        instance.transform_function(function(BEFORE(), (X, Y)), None)
    assert built == []


def test_two_calls_build_two_mutators(instance, built):
    func = function(BEFORE(), (X, Y))
    first = instance.transform_function(func, None, None)
    second = instance.transform_function(func, None, None)
    assert len(built) == 2 and built[0] is not built[1]
    tvm.ir.assert_structural_equal(first, second)


def test_rebound_class_is_used(ostrel, instance, monkeypatch):
    seen = []
    result = object()

    class Other:
        def visit(self, func):
            seen.append(func)
            return result

    monkeypatch.setitem(ostrel.__dict__, "RemoveRepeat", Other)
    func = function(BEFORE(), (X, Y))
    assert instance.transform_function(func, None, None) is result
    assert seen == [func] and seen[0] is func


def test_deleted_class(ostrel, instance, monkeypatch):
    monkeypatch.delitem(ostrel.__dict__, "RemoveRepeat")
    with pytest.raises(NameError, match="^name 'RemoveRepeat' is not defined$"):
        instance.transform_function(function(BEFORE(), (X, Y)), None, None)
