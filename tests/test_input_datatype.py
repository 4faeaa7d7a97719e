"""RemoveInputQuantize (the input-quantisation mutator) and the
change_input_datatype module pass."""

import json
from collections.abc import Mapping

import pytest
import tvm
from tvm import relay
from tvm.relay.expr_functor import ExprFunctor

from standins import BadTruth, Boom, FakeArgs, FakeCall, FakeVar, Node, fake_call

# ---------------------------------------------------------------------------
# Relay fixtures

SHAPE = (1, 3, 4, 4)
DATA = relay.var("data", shape=SHAPE, dtype="float32")
X = relay.var("x", shape=SHAPE, dtype="float32")


def scale():
    return relay.const(255.0, dtype="float32")


def chain(v, lo=0.0, hi=255.0):
    """The input quantisation: clip(round(multiply(v, 255)))."""
    return relay.clip(relay.round(relay.multiply(v, scale())), lo, hi)


def function(body, params=(DATA,)):
    return relay.Function(list(params), body)


def module(body, params=(DATA,)):
    return tvm.IRModule.from_expr(function(body, params))


def retyped(func):
    """What the pass makes of an already rewritten "main": its first
    parameter bound to a "data" var of the same shape and dtype uint8."""
    old = func.params[0]
    new = relay.var("data", relay.TensorType(old.type_annotation.shape, "uint8"))
    return relay.expr.bind(func, {old: new})


def typed(mod):
    return relay.transform.InferType()(mod)


# ---------------------------------------------------------------------------
# Recording stand-ins (see standins.py) and scenarios built from them.


def fake_chain(log, names=("clip", "round", "multiply"), leaf=None, hint="data"):
    """clip(round(multiply(leaf, k))) as stand-ins; `leaf` defaults to a var."""
    if leaf is None:
        leaf = FakeVar(log, "data", name_hint=hint)
    k = FakeVar(log, "k", name_hint="k")
    multiply = fake_call(log, "multiply", names[2], [leaf, k])
    rnd = fake_call(log, "round", names[1], [multiply])
    return fake_call(log, "clip", names[0], [rnd]), leaf


@pytest.fixture
def visited(monkeypatch):
    """Every expression that any TVM visitor's visit() is handed."""
    seen = []
    original = ExprFunctor.visit

    def visit(self, expr):
        seen.append(expr)
        return original(self, expr)

    monkeypatch.setattr(ExprFunctor, "visit", visit)
    return seen


def op_names(exprs):
    return [e.op.name for e in exprs if isinstance(e, relay.Call)]


# ---------------------------------------------------------------------------
# RemoveInputQuantize on real Relay expressions

LET_DATA = relay.var("data", shape=SHAPE, dtype="float32")

REWRITES = [
    # id, input, expected (None: the input object itself comes back)
    ("full_chain", lambda: chain(DATA), lambda: DATA),
    ("any_bounds", lambda: chain(DATA, -7.5, 3.0), lambda: DATA),
    ("deeper_inside", lambda: relay.add(relay.exp(chain(DATA)), X), lambda: relay.add(relay.exp(DATA), X)),
    ("clip_of_clip_of_chain", lambda: relay.clip(chain(DATA), 1.0, 2.0), lambda: relay.clip(DATA, 1.0, 2.0)),
    ("other_name", lambda: chain(X), None),
    ("upper_case_name", lambda: chain(relay.var("Data", shape=SHAPE)), None),
    ("longer_name", lambda: chain(relay.var("data1", shape=SHAPE)), None),
    (
        "multiply_constant_first",
        lambda: relay.clip(relay.round(relay.multiply(scale(), DATA)), 0.0, 255.0),
        None,
    ),
    ("round_over_var", lambda: relay.clip(relay.round(DATA), 0.0, 255.0), None),
    ("clip_over_var", lambda: relay.clip(DATA, 0.0, 255.0), None),
    ("round_over_add", lambda: relay.clip(relay.round(relay.add(DATA, scale())), 0.0, 255.0), None),
    ("no_clip_on_top", lambda: relay.round(relay.multiply(DATA, scale())), None),
    (
        "let_bound_data",
        lambda: relay.Let(LET_DATA, relay.exp(X), chain(LET_DATA)),
        lambda: relay.Let(LET_DATA, relay.exp(X), LET_DATA),
    ),
    ("in_a_function", lambda: function(relay.exp(chain(DATA))), lambda: function(relay.exp(DATA))),
]


@pytest.mark.parametrize("build, expected", [c[1:] for c in REWRITES], ids=[c[0] for c in REWRITES])
def test_rewrite(ostrel, build, expected):
    expr = build()
    result = ostrel.RemoveInputQuantize().visit(expr)
    if expected is None:
        # Nothing matched: TVM's mutator hands back the very node it was given.
        assert result is expr
    else:
        assert tvm.ir.structural_equal(result, expected()), result


def test_full_chain_gives_the_var_unvisited(ostrel, visited):
    expr = chain(DATA)
    result = ostrel.RemoveInputQuantize().visit(expr)
    # TVM hands out a new Python wrapper at every read of an argument, so the
    # identity shows through same_as here (and through `is` on stand-ins).
    assert result.same_as(DATA)
    assert len(visited) == 1 and visited[0] is expr


def test_chain_in_function_leaves_round_and_multiply_unvisited(ostrel, visited):
    ostrel.RemoveInputQuantize().visit(function(relay.exp(chain(DATA))))
    assert op_names(visited) == ["exp", "clip"]
    assert not any(isinstance(e, relay.Constant) for e in visited)


# ---------------------------------------------------------------------------
# What visit_call reads, on stand-ins

_C = ["clip.args", "clip.args[0]"]
_R = _C + ["round.args", "round.args[0]"]
_M = _R + ["multiply.args", "multiply.args[0]"]
FULL_MATCH_READS = (
    ["clip.op", "clip.op.name"]
    + _C + ["relay.expr", "relay.expr.Call"]
    + _C + ["round.op", "round.op.name"]
    + _R + ["relay.expr", "relay.expr.Call"]
    + _R + ["multiply.op", "multiply.op.name"]
    + _M + ["relay.expr", "relay.expr.Var"]
    + _M + ["data.name_hint"]
    + _M
)  # fmt: skip


def test_full_match_reads(ostrel, fake_relay):
    rec = fake_relay
    call, leaf = fake_chain(rec.log)
    assert ostrel.RemoveInputQuantize().visit_call(call) is leaf
    assert rec.log == FULL_MATCH_READS
    count = lambda pred: sum(1 for r in rec.log if pred(r))
    assert count(lambda r: r.endswith(".args")) == 15
    assert count(lambda r: r.endswith("[0]")) == 15
    assert count(lambda r: r.endswith(".op")) == count(lambda r: r.endswith(".op.name")) == 3
    assert rec.log.count("relay.expr") == 3
    assert rec.log.count("relay.expr.Call") == 2
    assert rec.log.count("relay.expr.Var") == rec.log.count("data.name_hint") == 1


def _leaf_call(log):
    return fake_call(log, "leaf", "exp", [])


STANDIN_MISMATCHES = [
    # id, build(log) -> outer call, reads before the base gets the call
    ("not_a_clip", lambda log: fake_chain(log, names=("relu", "round", "multiply"))[0], 2),
    ("clip_over_var", lambda log: FakeCall(log, "clip", op=Node(log, "clip.op", name="clip"),
                                           args=FakeArgs(log, "clip.args", [FakeVar(log, "v")])), 6),
    ("clip_over_multiply", lambda log: fake_chain(log, names=("clip", "multiply", "multiply"))[0], 10),
    ("round_over_var", lambda log: fake_call(log, "clip", "clip", [
        fake_call(log, "round", "round", [FakeVar(log, "v")])]), 16),
    ("round_over_round", lambda log: fake_chain(log, names=("clip", "round", "round"))[0], 22),
    ("multiply_over_call", lambda log: fake_chain(log, leaf=_leaf_call(log))[0], 30),
    ("other_name", lambda log: fake_chain(log, hint="x")[0], 37),
    ("upper_case_name", lambda log: fake_chain(log, hint="Data")[0], 37),
]  # fmt: skip


@pytest.mark.parametrize(
    "build, n_reads", [c[1:] for c in STANDIN_MISMATCHES], ids=[c[0] for c in STANDIN_MISMATCHES]
)
def test_mismatch_reads_then_call_to_base(ostrel, fake_relay, build, n_reads):
    rec = fake_relay
    call = build(rec.log)
    assert ostrel.RemoveInputQuantize().visit_call(call) is rec.result
    assert rec.log == FULL_MATCH_READS[:n_reads] + [("base", call)]


def test_str_subclass_names_match(ostrel, fake_relay):
    class S(str):
        pass

    call, leaf = fake_chain(fake_relay.log, names=(S("clip"), S("round"), S("multiply")), hint=S("data"))
    assert ostrel.RemoveInputQuantize().visit_call(call) is leaf


def test_relay_deleted(ostrel, rec, monkeypatch):
    monkeypatch.delitem(ostrel.__dict__, "relay")
    mutator = ostrel.RemoveInputQuantize()
    for clip_call in (chain(DATA), relay.clip(DATA, 0.0, 1.0)):
        with pytest.raises(NameError, match="^name 'relay' is not defined$"):
            mutator.visit_call(clip_call)
    other = relay.round(relay.multiply(DATA, scale()))
    assert mutator.visit_call(other) is rec.result
    assert rec.base_calls() == [other]


def test_relay_rebound_is_used_at_next_call(ostrel, rec, monkeypatch):
    mutator = ostrel.RemoveInputQuantize()
    expr = chain(DATA)
    assert mutator.visit_call(expr).same_as(DATA)
    # A namespace whose Var is not Relay's: the chain no longer ends in a var.
    ns = Node([], "relay", expr=Node([], "expr", Call=relay.Call, Var=FakeVar))
    monkeypatch.setitem(ostrel.__dict__, "relay", ns)
    assert mutator.visit_call(expr) is rec.result
    ns = Node([], "relay", expr=Node([], "expr", Call=relay.Call, Var=relay.Var))
    monkeypatch.setitem(ostrel.__dict__, "relay", ns)
    assert mutator.visit_call(expr).same_as(DATA)
    assert rec.base_calls() == [expr]


# ---------------------------------------------------------------------------
# The change_input_datatype pass

BODY_BEFORE = lambda: relay.nn.relu(relay.add(relay.cast(chain(DATA), "float32"), X))
BODY_AFTER = lambda: relay.nn.relu(relay.add(relay.cast(DATA, "float32"), X))


@pytest.fixture
def instance(ostrel):
    # TVM's decorator wraps the class; the wrapper keeps the original
    # instance as `_inst`.
    inst = ostrel.change_input_datatype()._inst
    assert type(inst).__qualname__ == "change_input_datatype"
    return inst


def test_pass_info(ostrel):
    p = ostrel.change_input_datatype()
    assert isinstance(p, tvm.transform.ModulePass)
    assert p.info.opt_level == 1
    assert p.info.name == "change_input_datatype"


def test_pass_retypes_and_strips(ostrel):
    result = ostrel.change_input_datatype()(module(BODY_BEFORE(), (DATA, X)))
    expected = retyped(function(BODY_AFTER(), (DATA, X)))
    tvm.ir.assert_structural_equal(result["main"], expected)
    # relay.expr.bind drops the bound parameter and appends the new var, a
    # free variable of the new body, after the remaining parameters.
    x, data = result["main"].params
    assert (x.name_hint, data.name_hint) == ("x", "data")
    assert data.type_annotation.dtype == "uint8"
    assert [int(d) for d in data.type_annotation.shape] == list(SHAPE)
    assert x.type_annotation.dtype == "float32"
    assert "round" not in op_names(_calls(result["main"]))
    typed(result)  # and it still type-checks


def _calls(expr):
    found = []
    relay.analysis.post_order_visit(expr, found.append)
    return found


def test_transform_module_returns_the_same_object(instance):
    mod = module(BODY_BEFORE(), (DATA, X))
    assert instance.transform_module(mod, None) is mod
    tvm.ir.assert_structural_equal(mod["main"], retyped(function(BODY_AFTER(), (DATA, X))))
    # by keyword, with any ctx
    mod2 = module(BODY_BEFORE(), (DATA, X))
    assert instance.transform_module(ctx=object(), mod=mod2) is mod2
    tvm.ir.assert_structural_equal(mod2["main"], mod["main"])


def test_main_without_chain_is_retyped(instance):
    mod = module(relay.exp(DATA))
    instance.transform_module(mod, None)
    tvm.ir.assert_structural_equal(mod["main"], retyped(function(relay.exp(DATA))))
    assert mod["main"].params[0].type_annotation.dtype == "uint8"


def test_other_function_left_alone(instance):
    other_data = relay.var("data", shape=SHAPE, dtype="float32")
    other = relay.Function([other_data], chain(other_data))
    mod = tvm.IRModule({"main": function(chain(DATA)), "other": other})
    instance.transform_module(mod, None)
    assert mod["other"].same_as(other)
    tvm.ir.assert_structural_equal(mod["main"], retyped(function(DATA)))


@pytest.mark.parametrize(
    "params",
    [(X,), (X, DATA), (relay.var("Data", shape=SHAPE),)],
    ids=["other_name", "data_second", "upper_case"],
)
def test_first_param_not_data(instance, params):
    mod = module(relay.add(params[0], params[-1]), params)
    before = mod["main"]
    with pytest.raises(AssertionError) as raised:
        instance.transform_module(mod, None)
    assert raised.value.args == ()
    assert mod["main"].same_as(before)


def test_assertion_chains_the_handled_exception(instance):
    mod = module(X, (X,))
    handled = KeyError("being handled")
    try:
        raise handled
    except KeyError:
        with pytest.raises(AssertionError) as raised:
            instance.transform_module(mod, None)
    assert raised.value.__context__ is handled
    # and none when nothing is being handled
    with pytest.raises(AssertionError) as raised:
        instance.transform_module(mod, None)
    assert raised.value.__context__ is None


@pytest.fixture
def optimized_pycache(request, tmp_path):
    # Under -O no optimised bytecode of torch and tvm exists yet, and
    # compiling it all takes several seconds; keep it in pytest's cache.
    cache = getattr(request.config, "cache", None)
    return str(cache.mkdir("optimized-pycache") if cache else tmp_path)


def test_assertion_under_optimisation(run_python, optimized_pycache):
    proc = run_python(
        f"""
        import sys
        sys.dont_write_bytecode = False
        sys.pycache_prefix = {optimized_pycache!r}
        import json
        import tvm
        from tvm import relay
        import tvm.relay.ostrel._ostrel as ostrel
        x = relay.var("x", shape=(2,), dtype="float32")
        data = relay.var("data", shape=(2,), dtype="float32")
        mod = tvm.IRModule.from_expr(relay.Function([x, data], relay.add(x, data)))
        before = mod["main"]
        inst = ostrel.change_input_datatype()._inst
        out = {{"optimize": sys.flags.optimize}}
        try:
            inst.transform_module(mod, None)
            out["raised"] = None
        except AssertionError as e:
            out["raised"] = "AssertionError"
            out["args"] = list(e.args)
        out["unchanged"] = bool(mod["main"].same_as(before))
        print(json.dumps(out))
        """,
        "-O",
    )
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out == {"optimize": 1, "raised": "AssertionError", "args": [], "unchanged": True}


def test_main_without_params(instance):
    mod = tvm.IRModule.from_expr(relay.Function([], relay.const(1.0)))
    before = mod["main"]
    with pytest.raises(IndexError) as raised:
        instance.transform_module(mod, None)
    with pytest.raises(IndexError) as real:
        before.params[0]
    assert str(raised.value) == str(real.value)
    assert mod["main"].same_as(before)


def test_not_subscriptable_before_any_global(ostrel, instance, monkeypatch):
    for name in ("RemoveInputQuantize", "relay"):
        monkeypatch.delitem(ostrel.__dict__, name)
    with pytest.raises(TypeError, match=r"^'int' object is not subscriptable$"):
        instance.transform_module(5, None)


class ReadOnly(Mapping):
    """Item read through to an IRModule, no item assignment."""

    def __init__(self, mod):
        self.mod = mod

    def __getitem__(self, key):
        return self.mod[key]

    def __iter__(self):
        return iter(["main"])

    def __len__(self):
        return 1


class RelayProxy:
    """Forwards to relay, logging attribute reads and relay.expr.bind calls."""

    def __init__(self, log, target=relay, label="relay"):
        self._log, self._target, self._label = log, target, label

    def __getattr__(self, name):
        self._log.append(f"{self._label}.{name}")
        value = getattr(self._target, name)
        if name == "expr":
            return RelayProxy(self._log, value, "relay.expr")
        if name == "bind":

            def bind(expr, binds):
                result = value(expr, binds)
                self._log.append(("bind", result))
                return result

            return bind
        return value


def test_read_only_mod(ostrel, instance, monkeypatch):
    log = []
    monkeypatch.setitem(ostrel.__dict__, "relay", RelayProxy(log))
    mod = module(BODY_BEFORE(), (DATA, X))
    before = mod["main"]
    with pytest.raises(TypeError, match=r"^'ReadOnly' object does not support item assignment$"):
        instance.transform_module(ReadOnly(mod), None)
    assert mod["main"].same_as(before)
    # the walk ran (the mutator's instance tests) and so did the retyping
    assert "relay.expr.Call" in log and "relay.expr.Var" in log
    assert log[-5:-1] == ["relay.Var", "relay.TensorType", "relay.expr", "relay.expr.bind"]
    bound = log[-1][1]
    tvm.ir.assert_structural_equal(bound, retyped(function(BODY_AFTER(), (DATA, X))))


# Stand-ins for the retyping checks: a dict as the module, a function whose
# first parameter has a name hint with a chosen `==`, and `relay` replaced by
# constructors that return what they were called with.


class Hint:
    def __init__(self, answer):
        self.answer, self.compared = answer, []

    def __eq__(self, other):
        self.compared.append(other)
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer

    __hash__ = None


class Param:
    def __init__(self, name_hint):
        self.name_hint = name_hint
        self.type_annotation = type("Ty", (), {"shape": (7, 8)})()


@pytest.fixture
def standin_main(ostrel, monkeypatch):
    def make(answer):
        hint = Hint(answer)
        param = Param(hint)
        func = type("Func", (), {"params": [param]})()
        visited = []

        class Mutator:
            def visit(self, f):
                visited.append(f)
                return func

        expr = type("Expr", (), {"bind": staticmethod(lambda f, b: ("bind", f, b))})
        fake = type(
            "Relay",
            (),
            {
                "Var": staticmethod(lambda n, t: ("Var", n, t)),
                "TensorType": staticmethod(lambda s, d: ("TensorType", s, d)),
                "expr": expr,
            },
        )
        monkeypatch.setitem(ostrel.__dict__, "RemoveInputQuantize", Mutator)
        monkeypatch.setitem(ostrel.__dict__, "relay", fake)
        original = object()
        return {"main": original}, original, func, param, hint, visited

    return make


@pytest.mark.parametrize("answer", [True, 1, "yes", [0]], ids=["true", "one", "str", "list"])
def test_name_hint_comparison_true_by_truth_value(instance, standin_main, answer):
    mod, original, func, param, hint, visited = standin_main(answer)
    assert instance.transform_module(mod, None) is mod
    assert visited == [original]
    assert hint.compared == ["data"]
    new_var = ("Var", hint, ("TensorType", (7, 8), "uint8"))
    assert mod["main"] == ("bind", func, {param: new_var})


@pytest.mark.parametrize(
    "answer, error",
    [(False, AssertionError), (None, AssertionError), (0, AssertionError), ([], AssertionError),
     (BadTruth(), Boom), (Boom("eq"), Boom)],
    ids=["false", "none", "zero", "empty_list", "truth_raises", "eq_raises"],
)  # fmt: skip
def test_name_hint_comparison_false_or_failing(instance, standin_main, answer, error):
    mod, original, *_ = standin_main(answer)
    with pytest.raises(error) as raised:
        instance.transform_module(mod, None)
    if error is AssertionError:
        assert raised.value.args == ()
    assert mod == {"main": original}


def test_without_ctx(instance):
    reads = []

    class Mod:
        def __getitem__(self, key):
            reads.append(key)
            raise AssertionError("mod was read")

    with pytest.raises(TypeError, match=r"transform_module\(\) missing 1 required positional argument: 'ctx'"):
        instance.transform_module(Mod())
    assert reads == []


def test_rebound_and_deleted_mutator_class(ostrel, instance, monkeypatch):
    made = []

    class Recording(ostrel.RemoveInputQuantize):
        def __init__(self):
            super().__init__()
            made.append(self)

    monkeypatch.setitem(ostrel.__dict__, "RemoveInputQuantize", Recording)
    mod = module(chain(DATA))
    instance.transform_module(mod, None)
    instance.transform_module(module(chain(DATA)), None)
    assert len(made) == 2 and made[0] is not made[1]
    tvm.ir.assert_structural_equal(mod["main"], retyped(function(DATA)))
    monkeypatch.delitem(ostrel.__dict__, "RemoveInputQuantize")
    with pytest.raises(NameError, match="^name 'RemoveInputQuantize' is not defined$"):
        instance.transform_module(module(chain(DATA)), None)


# ---------------------------------------------------------------------------
# Both passes in one sequence


def test_both_passes_in_sequence(ostrel):
    body = relay.clip(relay.clip(relay.cast(relay.cast(chain(DATA), "uint8"), "float32"), 0.0, 6.0), 0.0, 6.0)
    seq = tvm.transform.Sequential(
        [ostrel.remove_repeatcall(), ostrel.change_input_datatype(), relay.transform.InferType()]
    )
    with tvm.transform.PassContext(opt_level=3):
        result = seq(module(body))

    data = relay.var("data", shape=SHAPE, dtype="uint8")
    expected_body = relay.clip(relay.cast(relay.cast(data, "uint8"), "float32"), 0.0, 6.0)
    expected = typed(tvm.IRModule.from_expr(relay.Function([data], expected_body)))
    tvm.ir.assert_structural_equal(result, expected)
    assert result["main"].checked_type == expected["main"].checked_type
    assert result["main"].params[0].checked_type.dtype == "uint8"
