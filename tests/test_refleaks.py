"""Reference counts and memory stay flat when the module's code runs over
and over: every method on its main paths and on the failure paths the other
tests reach, the method objects' attributes, and failed loads of the module.

Each in-process case runs its action ROUNDS times after a warm-up, with the
collector run before both measurements. A leak of one object per call shows
as at least ROUNDS blocks in every attempt; caches and free lists filling up
show once at most, so a case passes when one attempt of a few stays within
SLACK blocks and leaves the watched reference counts as they were.
"""

import builtins
import gc
import json
import subprocess
import sys
import types

import pytest
import tvm
from tvm import relay

from conftest import LOADER_SOURCE
from standins import BadTruth, Boom

ROUNDS = 1000
WARMUP = 100
SLACK = 100  # blocks over ROUNDS calls: well under one per call
ATTEMPTS = 3


def assert_steady(action, watched):
    for _ in range(WARMUP):
        action()
    seen = []
    for _ in range(ATTEMPTS):
        gc.collect()
        refs = [sys.getrefcount(obj) for obj in watched]
        blocks = sys.getallocatedblocks()
        for _ in range(ROUNDS):
            action()
        gc.collect()
        grown = sys.getallocatedblocks() - blocks
        after = [sys.getrefcount(obj) for obj in watched]
        moved = [b - a for a, b in zip(refs, after)]
        if grown <= SLACK and not any(moved):
            return
        seen.append({"blocks": grown, "refcounts": moved})
    pytest.fail(f"growth over {ROUNDS} calls in each attempt: {seen}")


def raising(error, match, call):
    """An action that expects `call()` to raise `error`; the first call
    checks the message, so the loop runs the intended failure path."""
    with pytest.raises(error, match=match):
        call()

    def action():
        try:
            call()
        except error:
            return
        raise AssertionError("no exception")

    return action


# ---------------------------------------------------------------------------
# Relay fixtures

SHAPE = (2, 3)
DATA = relay.var("data", shape=SHAPE, dtype="float32")
X = relay.var("x", shape=SHAPE, dtype="float32")


def clip(e, lo=0.0, hi=6.0):
    return relay.clip(e, lo, hi)


def chain(v):
    return relay.clip(relay.round(relay.multiply(v, relay.const(255.0))), 0.0, 255.0)


REPEATED_BODY = clip(clip(DATA))
REPEATED = relay.Function([DATA], REPEATED_BODY)
NOT_REPEATED = relay.Function([DATA], clip(clip(DATA), 0.0, 5.0))
QUANTISED = relay.Function([DATA], relay.add(chain(DATA), DATA))
NOT_QUANTISED = relay.Function([DATA], relay.add(chain(X), DATA))
# A call whose callee is a function, which has no attribute `name`.
NAMELESS_CALLEE = relay.Call(relay.Function([X], X), [DATA])


class Context:
    """Stands in for the pass context, which the methods never read."""


class ReadOnly:
    """Item read through to an IRModule, no item assignment."""

    def __init__(self, mod):
        self.mod = mod

    def __getitem__(self, key):
        return self.mod[key]


class Hint:
    """A name hint whose `==` with "data" gives an object whose truth raises."""

    def __eq__(self, other):
        return BadTruth()

    __hash__ = None


class FakeCall(types.SimpleNamespace):
    pass


# A "clip" of a "clip" as stand-ins, with a lower bound whose `==` raises.
class RaisingBound:
    def __eq__(self, other):
        raise Boom("eq")

    __hash__ = None


def standin_clip_pair():
    inner = FakeCall(op=types.SimpleNamespace(name="clip"), args=[X],
                     attrs=types.SimpleNamespace(a_min=0.0, a_max=6.0))
    return FakeCall(op=types.SimpleNamespace(name="clip"), args=[inner],
                    attrs=types.SimpleNamespace(a_min=RaisingBound(), a_max=6.0))


@pytest.fixture
def ns(ostrel, monkeypatch):
    """The module's namespace, patched through monkeypatch (undone after)."""

    class Namespace:
        def delete(self, name):
            monkeypatch.delitem(ostrel.__dict__, name)

        def set(self, name, value):
            monkeypatch.setitem(ostrel.__dict__, name, value)

    return Namespace()


def pass_instances(ostrel):
    # TVM's decorators wrap each class in a pass class whose objects keep the
    # instance of the original class as `_inst`.
    return ostrel.remove_repeatcall()._inst, ostrel.change_input_datatype()._inst


# ---------------------------------------------------------------------------
# Main paths


def _module(func=QUANTISED):
    return tvm.IRModule.from_expr(func)


MAIN_PATHS = {
    "print_visitor_visit": lambda o: (lambda: o.PrintVisitor().visit(REPEATED_BODY), [REPEATED_BODY]),
    "print_visitor_visit_by_keyword": lambda o: (
        lambda: o.PrintVisitor().visit(expr=REPEATED_BODY), [REPEATED_BODY]),
    "print_visitor_visit_through_class": lambda o: (
        lambda: o.PrintVisitor.visit(o.PrintVisitor(), REPEATED), [REPEATED]),
    "remove_repeat_match": lambda o: (lambda: o.RemoveRepeat().visit(REPEATED), [REPEATED]),
    "remove_repeat_no_match": lambda o: (lambda: o.RemoveRepeat().visit(NOT_REPEATED), [NOT_REPEATED]),
    "remove_input_quantize_match": lambda o: (
        lambda: o.RemoveInputQuantize().visit(QUANTISED), [QUANTISED]),
    "remove_input_quantize_no_match": lambda o: (
        lambda: o.RemoveInputQuantize().visit(NOT_QUANTISED), [NOT_QUANTISED]),
}


@pytest.mark.parametrize("case", MAIN_PATHS.values(), ids=MAIN_PATHS.keys())
def test_main_path(ostrel, case):
    action, watched = case(ostrel)
    assert_steady(action, watched)


def test_transform_function_direct(ostrel):
    inst, _ = pass_instances(ostrel)
    mod, ctx = _module(REPEATED), Context()
    result = inst.transform_function(REPEATED, mod, ctx)
    assert tvm.ir.structural_equal(result.body, clip(DATA))
    assert_steady(lambda: inst.transform_function(REPEATED, mod, ctx), [inst, REPEATED, mod, ctx])


def test_transform_module_direct(ostrel):
    _, inst = pass_instances(ostrel)
    # The same module each time: every call replaces its "main" again.
    mod, ctx = _module(), Context()
    assert inst.transform_module(mod, ctx) is mod
    assert mod["main"].params[0].type_annotation.dtype == "uint8"
    assert_steady(lambda: inst.transform_module(mod, ctx), [inst, mod, ctx, QUANTISED])


@pytest.mark.parametrize("pass_name", ["remove_repeatcall", "change_input_datatype"])
def test_pass_run_through_tvm(ostrel, pass_name):
    pass_object = getattr(ostrel, pass_name)()
    mod = _module(REPEATED)
    assert_steady(lambda: pass_object(mod), [pass_object, mod])


# ---------------------------------------------------------------------------
# Arguments that do not bind


VISIT = "PrintVisitor.visit"
BINDING = [
    ("missing", lambda o: o.PrintVisitor().visit, (), {},
     rf"^{VISIT}\(\) missing 1 required positional argument: 'expr'$"),
    ("too_many", lambda o: o.PrintVisitor().visit, (DATA, DATA), {},
     rf"^{VISIT}\(\) takes 2 positional arguments but 3 were given$"),
    ("unexpected_keyword", lambda o: o.PrintVisitor().visit, (DATA,), {"node": DATA},
     rf"^{VISIT}\(\) got an unexpected keyword argument 'node'$"),
    ("multiple_values", lambda o: o.PrintVisitor().visit, (DATA,), {"expr": DATA},
     rf"^{VISIT}\(\) got multiple values for argument 'expr'$"),
    ("two_missing", lambda o: pass_instances(o)[1].transform_module, (), {},
     r"^change_input_datatype\.transform_module\(\) missing 2 required positional "
     r"arguments: 'mod' and 'ctx'$"),
    ("three_missing", lambda o: pass_instances(o)[0].transform_function, (), {},
     r"^remove_repeatcall\.transform_function\(\) missing 3 required positional "
     r"arguments: 'func', 'mod', and 'ctx'$"),
    ("constructor_without_body", lambda o: type(pass_instances(o)[0]).__init__, (None, DATA), {},
     r"^remove_repeatcall\.__init__\(\) takes 1 positional argument but 2 were given$"),
    ("mutator_constructor", lambda o: o.RemoveRepeat, (DATA,), {},
     r"^RemoveRepeat\.__init__\(\) takes 1 positional argument but 2 were given$"),
]  # fmt: skip


@pytest.mark.parametrize("method, args, kwargs, message", [c[1:] for c in BINDING], ids=[c[0] for c in BINDING])
def test_arguments_that_do_not_bind(ostrel, method, args, kwargs, message):
    target = method(ostrel)
    action = raising(TypeError, message, lambda: target(*args, **kwargs))
    assert_steady(action, [target, DATA])


# ---------------------------------------------------------------------------
# Failures inside the methods


def _missing_global_cases():
    def visit(cls, func):
        return lambda o: lambda: getattr(o, cls)().visit(func)

    def transform_function(o):
        inst = pass_instances(o)[0]
        return lambda: inst.transform_function(REPEATED, None, None)

    def transform_module(func):
        def build(o):
            inst, mod = pass_instances(o)[1], _module(func)
            return lambda: inst.transform_module(mod, None)
        return build

    return [
        ("relay_in_remove_repeat", "relay", visit("RemoveRepeat", REPEATED)),
        ("relay_in_remove_input_quantize", "relay", visit("RemoveInputQuantize", QUANTISED)),
        # no clip in "main": the walk passes, the retyping needs `relay`
        ("relay_in_transform_module", "relay", transform_module(relay.Function([DATA], relay.exp(DATA)))),
        ("RemoveRepeat", "RemoveRepeat", transform_function),
        ("RemoveInputQuantize", "RemoveInputQuantize", transform_module(QUANTISED)),
    ]


MISSING_GLOBALS = _missing_global_cases()


@pytest.mark.parametrize("name, build", [c[1:] for c in MISSING_GLOBALS], ids=[c[0] for c in MISSING_GLOBALS])
def test_missing_global(ostrel, ns, name, build):
    call = build(ostrel)
    ns.delete(name)
    action = raising(NameError, f"^name '{name}' is not defined$", call)
    assert_steady(action, [REPEATED, QUANTISED])


def test_missing_super(ostrel):
    # Only while the module runs: pytest itself needs the builtin.
    saved = builtins.super

    def construct():
        del builtins.super
        try:
            ostrel.PrintVisitor()
        finally:
            builtins.super = saved

    action = raising(NameError, "^name 'super' is not defined$", construct)
    assert_steady(action, [ostrel.PrintVisitor])


def _failure_cases():
    def first_param_not_data(o):
        inst, mod = pass_instances(o)[1], _module(relay.Function([X, DATA], relay.add(X, DATA)))
        return raising(AssertionError, "^$", lambda: inst.transform_module(mod, None)), [mod]

    def main_without_params(o):
        inst, mod = pass_instances(o)[1], _module(relay.Function([], relay.const(1.0)))
        return raising(IndexError, None, lambda: inst.transform_module(mod, None)), [mod]

    def not_subscriptable(o):
        inst, mod = pass_instances(o)[1], object()
        return raising(TypeError, "^'object' object is not subscriptable$",
                       lambda: inst.transform_module(mod, None)), [mod]

    def no_item_assignment(o):
        inst, mod = pass_instances(o)[1], ReadOnly(_module())
        return raising(TypeError, "^'ReadOnly' object does not support item assignment$",
                       lambda: inst.transform_module(mod, None)), [mod, mod.mod]

    def nameless_op(cls):
        def build(o):
            mutator, call = getattr(o, cls)(), types.SimpleNamespace(op=types.SimpleNamespace())
            return raising(AttributeError, "name", lambda: mutator.visit_call(call)), [mutator, call]
        return build

    def nameless_inner_op(o):
        func = relay.Function([DATA], clip(NAMELESS_CALLEE))
        return raising(AttributeError, "name", lambda: o.RemoveRepeat().visit(func)), [func]

    def empty_args(cls):
        def build(o):
            mutator, call = getattr(o, cls)(), relay.Call(relay.op.get("clip"), [])
            return raising(IndexError, None, lambda: mutator.visit_call(call)), [mutator, call]
        return build

    return [
        ("first_param_not_data", first_param_not_data),
        ("main_without_params", main_without_params),
        ("mod_not_subscriptable", not_subscriptable),
        ("mod_without_item_assignment", no_item_assignment),
        ("remove_repeat_op_without_name", nameless_op("RemoveRepeat")),
        ("remove_input_quantize_op_without_name", nameless_op("RemoveInputQuantize")),
        ("remove_repeat_inner_op_without_name", nameless_inner_op),
        ("remove_repeat_empty_args", empty_args("RemoveRepeat")),
        ("remove_input_quantize_empty_args", empty_args("RemoveInputQuantize")),
    ]


FAILURES = _failure_cases()


@pytest.mark.parametrize("build", [c[1] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_failure_in_method(ostrel, build):
    action, watched = build(ostrel)
    assert_steady(action, watched)


def test_bound_comparison_raises(ostrel, ns):
    ns.set("relay", types.SimpleNamespace(expr=types.SimpleNamespace(Call=FakeCall)))
    mutator, call = ostrel.RemoveRepeat(), standin_clip_pair()
    action = raising(Boom, "^eq$", lambda: mutator.visit_call(call))
    assert_steady(action, [mutator, call, call.args[0]])


def test_name_hint_truth_raises(ostrel, ns):
    param = types.SimpleNamespace(name_hint=Hint())
    func = types.SimpleNamespace(params=[param])

    class Mutator:
        def visit(self, f):
            return func

    ns.set("RemoveInputQuantize", Mutator)
    _, inst = pass_instances(ostrel)
    mod = {"main": object()}
    action = raising(Boom, "^truth$", lambda: inst.transform_module(mod, None))
    assert_steady(action, [mod, mod["main"], func, param, param.name_hint])


# ---------------------------------------------------------------------------
# Method objects


def _method_objects(ostrel):
    inst_f, inst_m = pass_instances(ostrel)
    return [
        ostrel.PrintVisitor.__dict__["visit"],
        ostrel.RemoveRepeat.__dict__["visit_call"],
        ostrel.RemoveInputQuantize.__dict__["__init__"],
        type(inst_f).__dict__["transform_function"],
        type(inst_m).__dict__["__init__"],
    ]


def test_method_attribute_reads(ostrel):
    methods = _method_objects(ostrel)
    mutator = ostrel.RemoveRepeat()
    owner = ostrel.RemoveRepeat

    def action():
        for m in methods:
            m.__module__, m.__closure__, m.__annotations__, m.__name__, m.__qualname__
            m.__doc__, m.__defaults__, m.__kwdefaults__, m.__globals__, m.__dict__
            repr(m)
            m.__get__(mutator, owner)
            m.__get__(None, owner)
        mutator.visit_call  # bound through the instance

    assert_steady(action, methods + [mutator, owner])


def test_method_attribute_writes_of_the_same_values(ostrel):
    methods = _method_objects(ostrel)

    def action():
        for m in methods:
            m.__name__ = m.__name__
            m.__qualname__ = m.__qualname__
            m.__doc__ = m.__doc__
            m.__annotations__ = m.__annotations__
            m.note = m
            del m.note

    assert_steady(action, methods)


# ---------------------------------------------------------------------------
# Failed loads, in a fresh interpreter
#
# A load that fails leaves its module dropped; the entry point keeps the
# latest module it created (its methods read that namespace) and lets go of
# it when a later load replaces it. So after many failed loads at most one
# dropped module is alive, and a failed load costs nothing in the long run.

LOAD_ROUNDS = 300
LOAD_WARMUP = 30

FAILED_LOADS_SCRIPT = r"""
import builtins, gc, json, sys, types

ROUNDS, WARMUP, ATTEMPTS = %(rounds)d, %(warmup)d, %(attempts)d
original_import = builtins.__import__

def refusing_tvm(name, *rest):
    if name == "tvm":
        raise ImportError("no tvm here")
    return original_import(name, *rest)

def alive(name):
    gc.collect()
    return sum(1 for o in gc.get_objects()
               if isinstance(o, types.ModuleType) and o.__dict__.get("__name__") == name)

def measure(name, error, message):
    def once():
        try:
            load_as(name)
        except error as e:
            if message not in str(e):
                raise
        else:
            raise AssertionError("loaded")
    for _ in range(WARMUP):
        once()
    # The lowest of a few attempts: one-time growth shows in the first only.
    per_load = []
    for _ in range(ATTEMPTS):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(ROUNDS):
            once()
        gc.collect()
        per_load.append((sys.getallocatedblocks() - before) / ROUNDS)
    return {"per_load": min(per_load), "alive": alive(name), "absent": name not in sys.modules}

out = {}
# no parent package for the relative import
out["relative_import"] = measure("_ostrel", ImportError, "no known parent package")

builtins.__import__ = refusing_tvm
out["import_raises"] = measure("tvm.relay.refused._ostrel", ImportError, "no tvm here")
builtins.__import__ = original_import

import tvm.relay.expr_functor as ef
saved = ef.ExprFunctor
del ef.ExprFunctor
try:
    out["missing_name"] = measure("tvm.relay.missing._ostrel", ImportError,
                                  "cannot import name 'ExprFunctor'")
finally:
    ef.ExprFunctor = saved

# a failing class statement: the classes made before it go with the module
import tvm, tvm.relay.transform as rt
saved = rt.function_pass
def refusing_factory(**kwargs):
    raise LookupError("no function passes")
rt.function_pass = refusing_factory
try:
    out["class_statement_fails"] = measure("tvm.relay.classless._ostrel", LookupError,
                                           "no function passes")
    # the same, with tvm.rpc loaded but not an attribute of tvm: every
    # from-import of it goes through the submodule import and sys.modules
    saved_rpc = tvm.rpc
    del tvm.rpc
    try:
        out["submodule_from_sys_modules"] = measure(
            "tvm.relay.rpcless._ostrel", LookupError, "no function passes")
    finally:
        tvm.rpc = saved_rpc
finally:
    rt.function_pass = saved

del builtins.__import__
try:
    out["no_import_function"] = measure("tvm.relay.noimport._ostrel", ImportError,
                                        "__import__ not found")
finally:
    builtins.__import__ = original_import
print("REPORT:" + json.dumps(out))
"""


@pytest.fixture(scope="module")
def failed_loads():
    # One interpreter for all the cases: importing torch and TVM is the slow part.
    code = LOADER_SOURCE + FAILED_LOADS_SCRIPT % {
        "rounds": LOAD_ROUNDS, "warmup": LOAD_WARMUP, "attempts": ATTEMPTS}
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, f"script failed:\n{proc.stdout}\n{proc.stderr}"
    line = next(l for l in proc.stdout.splitlines() if l.startswith("REPORT:"))
    return json.loads(line[len("REPORT:"):])


@pytest.mark.parametrize(
    "case",
    [
        "relative_import",
        "import_raises",
        "missing_name",
        "class_statement_fails",
        "submodule_from_sys_modules",
        "no_import_function",
    ],
)
def test_failed_load_leaves_nothing_but_its_module(failed_loads, case):
    got = failed_loads[case]
    assert got["absent"]
    # Only the latest dropped module is kept (nothing else, such as a
    # traceback or a class, holds the earlier ones) ...
    assert got["alive"] <= 1, got
    # ... so a failed load costs nothing in the long run.
    assert got["per_load"] < 0.2, got
