"""Differential tests: random Relay graphs through the compiled mutators and
passes and through plain-Python reference mutators written here from their
behaviour alone; both must give structurally equal results, or raise the
same exception.

The graphs come from `random.Random` seeded by example number, so a run is
deterministic and a failure names the seed that reproduces it
(`build_case(seed)`). The default run covers DEFAULT_EXAMPLES graphs; the
environment variable OSTREL_FUZZ_EXAMPLES sets another count, e.g.

    OSTREL_FUZZ_EXAMPLES=5000 .venv/bin/python -m pytest -q tests/test_differential.py
"""

import contextlib
import math
import os
import random

import numpy as np
import pytest
import tvm
from tvm import relay
from tvm.relay.expr_functor import ExprMutator

DEFAULT_EXAMPLES = 300
EXAMPLES = int(os.environ.get("OSTREL_FUZZ_EXAMPLES", DEFAULT_EXAMPLES))
CHUNK = 25
NAN = float("nan")


# ---------------------------------------------------------------------------
# Reference mutators and passes


def _op_name(call):
    return call.op.name


class RefRemoveRepeat(ExprMutator):
    """clip(clip(x)) with equal a_min and equal a_max: the outer clip goes,
    and the inner call is rebuilt by the base class (not tested again)."""

    def visit_call(self, call):
        if _op_name(call) == "clip":
            inner = call.args[0]
            if (
                isinstance(inner, relay.Call)
                and _op_name(inner) == "clip"
                and call.attrs.a_min == inner.attrs.a_min
                and call.attrs.a_max == inner.attrs.a_max
            ):
                return super().visit_call(inner)
        return super().visit_call(call)


class RefRemoveInputQuantize(ExprMutator):
    """clip(round(multiply(data, ...))) over a var named "data": that var."""

    def visit_call(self, call):
        if _op_name(call) == "clip":
            rnd = call.args[0]
            if isinstance(rnd, relay.Call) and _op_name(rnd) == "round":
                mul = rnd.args[0]
                if isinstance(mul, relay.Call) and _op_name(mul) == "multiply":
                    var = mul.args[0]
                    if isinstance(var, relay.Var) and var.name_hint == "data":
                        return var
        return super().visit_call(call)


class RefRemoveRepeatCall:
    def transform_function(self, func, mod, ctx):
        return RefRemoveRepeat().visit(func)


class RefChangeInputDatatype:
    def transform_module(self, mod, ctx):
        func = RefRemoveInputQuantize().visit(mod["main"])
        data = func.params[0]
        if not data.name_hint == "data":
            raise AssertionError
        new_data = relay.var(data.name_hint, relay.TensorType(data.type_annotation.shape, "uint8"))
        mod["main"] = relay.expr.bind(func, {data: new_data})
        return mod


ref_remove_repeatcall = relay.transform.function_pass(opt_level=1)(RefRemoveRepeatCall)
ref_change_input_datatype = tvm.transform.module_pass(opt_level=1)(RefChangeInputDatatype)


# ---------------------------------------------------------------------------
# Random graphs
#
# Every graph is well typed (all tensors share one shape; dtypes are tracked),
# so that the type inference that TVM's pass infrastructure runs accepts it.
# A small share of graphs holds a call whose callee is not an operator (a
# local function), which both sides must reject alike.

SHAPES = [(2, 3), (4,), (1, 2, 2), ()]
FLOATS = ["float32", "float16"]
DTYPES = FLOATS + ["int32"]
BOUNDS = [0.0, 6.0, -1.5, 255.0, 1e-3, NAN, 0, 1]
NAMES = ["data", "x", "y", "data", "inp", "Data", "data_"]


class GraphGen:
    def __init__(self, rng):
        self.rng = rng
        self.shape = rng.choice(SHAPES)
        self.scope = []  # vars in scope: (var, dtype)
        self.made = {d: [] for d in DTYPES}  # expressions for sharing
        self.binders = 0  # lets and functions made so far

    # leaves -----------------------------------------------------------------

    def var(self, name, dtype):
        return relay.var(name, shape=self.shape, dtype=dtype)

    def const(self, dtype, scalar_ok=False):
        """A constant of the graph's shape (or a scalar, if `scalar_ok`)."""
        rng = self.rng
        if scalar_ok and rng.random() < 0.7:
            value = rng.choice([255.0, 0.5, 2.0, -1.0, 3.0])
            return relay.const(int(value) if dtype == "int32" else value, dtype=dtype)
        size = math.prod(self.shape)
        values = [rng.randint(-4, 4) for _ in range(size)]
        return relay.const(np.array(values, dtype=dtype).reshape(self.shape))

    def leaf(self, dtype):
        rng = self.rng
        vars_ = [v for v, d in self.scope if d == dtype]
        r = rng.random()
        if vars_ and r < 0.6:
            return rng.choice(vars_)
        if r < 0.85:
            return self.const(dtype)
        other = [v for v, d in self.scope if d != dtype]
        if other:
            return relay.cast(rng.choice(other), dtype)
        return self.const(dtype)

    def data_var(self, dtype):
        """A var named "data" (preferred) or another name, for the chains."""
        rng = self.rng
        named = [v for v, d in self.scope if d == dtype and v.name_hint == "data"]
        if named and rng.random() < 0.8:
            return rng.choice(named)
        return self.leaf(dtype)

    @contextlib.contextmanager
    def bound(self, var, dtype):
        """`var` in scope; what is made meanwhile is not shared outside."""
        self.binders += 1
        saved = {d: list(made) for d, made in self.made.items()}
        self.scope.append((var, dtype))
        try:
            yield
        finally:
            self.scope.pop()
            self.made = saved

    # composite expressions ----------------------------------------------------

    def bounds(self):
        rng = self.rng
        lo, hi = rng.choice(BOUNDS), rng.choice(BOUNDS)
        return lo, hi

    def other_bounds(self, lo, hi):
        """Bounds equal to (lo, hi) most of the time, else one of them changed."""
        rng = self.rng
        r = rng.random()
        if r < 0.6:
            return lo, hi
        if r < 0.8:
            return lo, rng.choice(BOUNDS)
        return rng.choice(BOUNDS), hi

    def quant_chain(self, dtype, depth):
        rng = self.rng
        lo, hi = self.bounds()
        base = self.data_var(dtype) if rng.random() < 0.8 else self.expr(dtype, depth - 1)
        k = self.const(dtype, scalar_ok=True)
        mul = relay.multiply(base, k) if rng.random() < 0.85 else relay.multiply(k, base)
        shape = rng.random()
        if shape < 0.75:
            return relay.clip(relay.round(mul), lo, hi)
        if shape < 0.85:  # no round
            return relay.clip(mul, lo, hi)
        if shape < 0.95:  # round over the var directly
            return relay.clip(relay.round(base), lo, hi)
        return relay.clip(relay.round(relay.add(base, k)), lo, hi)

    def expr(self, dtype, depth):
        rng = self.rng
        if depth <= 0 or rng.random() < 0.12:
            return self.leaf(dtype)
        if self.made[dtype] and rng.random() < 0.1:
            return rng.choice(self.made[dtype])  # shared subexpression
        is_float = dtype in FLOATS
        kinds = ["clip", "clip2", "chain", "binary", "binary", "tuple", "let", "cast", "if"]
        if is_float:
            kinds += ["quant", "quant", "quant", "round"]
        if rng.random() < 0.02:
            kinds = ["local_fn"]
        kind = rng.choice(kinds)
        binders = self.binders
        sub = lambda d=dtype: self.expr(d, depth - 1)
        if kind == "clip":
            result = relay.clip(sub(), *self.bounds())
        elif kind == "clip2":
            lo, hi = self.bounds()
            result = relay.clip(relay.clip(sub(), lo, hi), *self.other_bounds(lo, hi))
        elif kind == "chain":  # several nested clips
            lo, hi = self.bounds()
            result = sub()
            for _ in range(rng.randint(2, 5)):
                result = relay.clip(result, lo, hi)
                lo, hi = self.other_bounds(lo, hi)
        elif kind == "quant":
            result = self.quant_chain(dtype, depth)
            if rng.random() < 0.3:  # clip over the chain, equal or other bounds
                inner = result.attrs
                result = relay.clip(result, *self.other_bounds(inner.a_min, inner.a_max))
        elif kind == "round":
            result = relay.round(sub())
        elif kind == "binary":
            op = rng.choice([relay.add, relay.multiply])
            result = op(sub(), sub())
        elif kind == "cast":
            result = relay.cast(self.expr(rng.choice(DTYPES), depth - 1), dtype)
        elif kind == "tuple":
            fields = [self.expr(rng.choice(DTYPES), depth - 1) for _ in range(rng.randint(0, 2))]
            index = rng.randint(0, len(fields))
            fields.insert(index, sub())
            result = relay.TupleGetItem(relay.Tuple(fields), index)
        elif kind == "let":
            vdtype = rng.choice(DTYPES if rng.random() < 0.3 else [dtype])
            var = self.var(rng.choice(NAMES), vdtype)
            value = self.expr(vdtype, depth - 1)
            with self.bound(var, vdtype):
                body = sub()
            result = relay.Let(var, value, body)
        elif kind == "if":
            result = relay.If(relay.const(rng.random() < 0.5), sub(), sub())
        else:  # local_fn: a call whose callee is a function, not an operator
            p = self.var("p", dtype)
            with self.bound(p, dtype):
                fn = relay.Function([p], sub())
            result = relay.Call(fn, [self.leaf(dtype)])
        if self.binders == binders:  # a var may be bound only once
            self.made[dtype].append(result)
        return result

    def function(self, first_is_data):
        rng = self.rng
        names = ["data" if first_is_data else rng.choice(["x", "y", "inp", "Data"])]
        names += [rng.choice(NAMES) for _ in range(rng.randint(0, 2))]
        params = [self.var(n, rng.choice(FLOATS) if i else "float32") for i, n in enumerate(names)]
        self.scope = [(p, p.type_annotation.dtype) for p in params]
        self.made = {d: [] for d in DTYPES}
        depth = rng.randint(2, 5)
        if rng.random() < 0.2:
            body = relay.Tuple([self.expr(rng.choice(DTYPES), depth) for _ in range(rng.randint(1, 3))])
        else:
            body = self.expr(rng.choice(FLOATS + FLOATS + ["int32"]), depth)
        return relay.Function(params, body)


def build_case(seed):
    """The functions of one random case: "main" and maybe a helper."""
    rng = random.Random(f"ostrel-differential-{seed}")
    gen = GraphGen(rng)
    funcs = {"main": gen.function(first_is_data=rng.random() < 0.85)}
    if rng.random() < 0.3:
        funcs["helper"] = gen.function(first_is_data=True)
    return funcs


def make_module(funcs):
    return tvm.IRModule({relay.GlobalVar(name): f for name, f in funcs.items()})


# ---------------------------------------------------------------------------
# Running both sides


def outcome(run):
    try:
        return ("ok", run())
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome
        return ("error", exc)


NAN_MARK = -123456.0  # a bound that the generator never uses


class MarkNanBounds(ExprMutator):
    """Rewrites NaN clip bounds to NAN_MARK: structural equality never takes
    a NaN as equal, not even to itself."""

    def visit_call(self, call):
        new = super().visit_call(call)
        if isinstance(new.op, tvm.ir.Op) and new.op.name == "clip":
            lo, hi = new.attrs.a_min, new.attrs.a_max
            if math.isnan(lo) or math.isnan(hi):
                mark = lambda v: NAN_MARK if math.isnan(v) else v
                return relay.clip(new.args[0], mark(lo), mark(hi))
        return new


def comparable(result):
    if isinstance(result, tvm.IRModule):
        return tvm.IRModule({gv: comparable(result[gv]) for gv in result.get_global_vars()})
    return MarkNanBounds().visit(result)


def agree(ours, ref, same_message=True):
    """Whether two outcomes agree: equal results, or the same exception type
    (and message, when it does not pass through TVM's pass machinery)."""
    if ours[0] != ref[0]:
        return False
    if ours[0] == "ok":
        return tvm.ir.structural_equal(ours[1], ref[1]) or tvm.ir.structural_equal(
            comparable(ours[1]), comparable(ref[1])
        )
    a, b = ours[1], ref[1]
    return type(a) is type(b) and (not same_message or str(a) == str(b))


def sequential(*passes):
    return tvm.transform.Sequential(list(passes))


def check_case(ostrel, seed, stats):
    funcs = build_case(seed)
    main = funcs["main"]

    def compare(label, ours_run, ref_run, same_message=True):
        ours, ref = outcome(ours_run), outcome(ref_run)
        assert agree(ours, ref, same_message), (
            f"seed {seed}: {label} differs\nours: {ours}\nreference: {ref}\ninput:\n{main}"
        )
        stats[ours[0]] += 1
        return ours

    # The mutators on the function, or on its body alone (free vars and all).
    expr = main if seed % 4 else main.body
    for name, ref_cls in (("RemoveRepeat", RefRemoveRepeat),
                          ("RemoveInputQuantize", RefRemoveInputQuantize)):
        cls = getattr(ostrel, name)
        compare(f"{name}.visit", lambda: cls().visit(expr), lambda: ref_cls().visit(expr))

    # The transform methods called directly, without TVM's pass machinery.
    func_inst = ostrel.remove_repeatcall()._inst
    compare("transform_function", lambda: func_inst.transform_function(main, None, None),
            lambda: RefRemoveRepeatCall().transform_function(main, None, None))
    mod_inst = ostrel.change_input_datatype()._inst
    mod_a, mod_b = make_module(funcs), make_module(funcs)
    got = compare("transform_module", lambda: mod_inst.transform_module(mod_a, None),
                  lambda: RefChangeInputDatatype().transform_module(mod_b, None))
    if got[0] == "ok":
        assert got[1] is mod_a, f"seed {seed}: transform_module returned another module"

    # Both passes, alone and in sequence, through TVM's pass machinery.
    runs = [
        ("remove_repeatcall", lambda: ostrel.remove_repeatcall(), ref_remove_repeatcall),
        ("change_input_datatype", lambda: ostrel.change_input_datatype(), ref_change_input_datatype),
        ("both", lambda: sequential(ostrel.remove_repeatcall(), ostrel.change_input_datatype()),
         lambda: sequential(ref_remove_repeatcall(), ref_change_input_datatype())),
    ]
    for label, ours_pass, ref_pass in runs:
        mod_a, mod_b = make_module(funcs), make_module(funcs)
        compare(label, lambda: ours_pass()(mod_a), lambda: ref_pass()(mod_b), same_message=False)


CHUNKS = [(start, min(start + CHUNK, EXAMPLES)) for start in range(0, EXAMPLES, CHUNK)]


@pytest.mark.parametrize("start,stop", CHUNKS, ids=[f"seeds{a}-{b - 1}" for a, b in CHUNKS])
def test_random_graphs_agree_with_the_reference(ostrel, start, stop):
    stats = {"ok": 0, "error": 0}
    for seed in range(start, stop):
        check_case(ostrel, seed, stats)
    assert stats["ok"] >= 2 * stats["error"], stats


def test_the_graphs_exercise_the_rewrites():
    # The comparison above means something only if the graphs are well
    # typed (else the pass runs compare type errors) and both mutators do
    # rewrite a fair share of them.
    ill_typed, rewritten = [], {RefRemoveRepeat: 0, RefRemoveInputQuantize: 0}
    for seed in range(100):
        funcs = build_case(seed)
        try:
            relay.transform.InferType()(make_module(funcs))
        except tvm.TVMError:
            ill_typed.append(seed)
        for ref_cls in rewritten:
            try:
                rewritten[ref_cls] += not ref_cls().visit(funcs["main"]).same_as(funcs["main"])
            except AttributeError:  # a call of a local function
                pass
    assert len(ill_typed) <= 5, ill_typed
    assert min(rewritten.values()) >= 10, rewritten
