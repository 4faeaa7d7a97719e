"""Deeply nested graphs: TVM's Python ExprMutator recurses once per nesting
level, and the mutators' visit_call sits in that recursion, so a deep
enough chain must end in RecursionError (not a crash of the interpreter),
whether the recursion limit or the C stack runs out first, and with the
recursion limit raised on a thread with a large stack a long chain must go
through both passes."""

import json
import sys
import threading

import tvm
from tvm import relay

SHAPE = (2, 3)


def clip_chain(leaf, depth, lo=0.0, hi=6.0):
    expr = leaf
    for _ in range(depth):
        expr = relay.clip(expr, lo, hi)
    return expr


def quantised(data):
    """round(multiply(data, 255)): the quantisation chain without its clip."""
    return relay.round(relay.multiply(data, relay.const(255.0)))


def typed(func):
    return relay.transform.InferType()(tvm.IRModule.from_expr(func))


def test_chain_deeper_than_the_recursion_limit_raises_recursion_error(run_python):
    # In a fresh interpreter, so that a crash shows as a signal. TVM's relay
    # package raises the limit to 10000 when imported: the chain is deeper
    # than that allows (about four frames per level) on the main thread;
    # then, with the interpreter's usual limit of 1000, on a thread with the
    # default stack size. Afterwards the interpreter must still work.
    proc = run_python(
        """
        import json, sys, threading
        import tvm
        from tvm import relay
        from tvm.relay.ostrel import _ostrel as o

        data = relay.var("data", shape=(2, 3))
        expr = relay.round(relay.multiply(data, relay.const(255.0)))
        for i in range(6000):
            # alternate bounds: no outer clip is dropped
            expr = relay.clip(expr, 0.0, 6.0 + i % 2)
        func = relay.Function([data], expr)
        module = lambda: tvm.IRModule.from_expr(func)
        runs = {
            "RemoveRepeat.visit": lambda: o.RemoveRepeat().visit(func),
            "RemoveInputQuantize.visit": lambda: o.RemoveInputQuantize().visit(func),
            "PrintVisitor.visit": lambda: o.PrintVisitor().visit(func),
            "transform_function": lambda: o.remove_repeatcall()._inst.transform_function(
                func, None, None),
            "transform_module": lambda: o.change_input_datatype()._inst.transform_module(
                module(), None),
            "remove_repeatcall": lambda: o.remove_repeatcall()(module()),
            "change_input_datatype": lambda: o.change_input_datatype()(module()),
        }

        def run_all(results, tag):
            for name, run in runs.items():
                try:
                    run()
                    results[f"{tag} {name}"] = "returned"
                except BaseException as exc:
                    results[f"{tag} {name}"] = type(exc).__name__

        results = {}
        sys.setrecursionlimit(10000)  # as importing tvm.relay leaves it
        run_all(results, "main")
        sys.setrecursionlimit(1000)
        thread = threading.Thread(target=run_all, args=(results, "thread"))
        thread.start()
        thread.join()

        # still usable: a small graph through both passes
        small = relay.Function([data], relay.clip(relay.clip(
            relay.clip(relay.round(relay.multiply(data, relay.const(2.0))), 0.0, 1.0),
            0.0, 1.0), 0.0, 1.0))
        mod = o.change_input_datatype()(o.remove_repeatcall()(tvm.IRModule.from_expr(small)))
        results["after"] = mod["main"].astext()
        print(json.dumps(results))
        """
    )
    results = json.loads(proc.stdout.strip().splitlines()[-1])
    after = results.pop("after")
    assert len(results) == 14
    assert set(results.values()) == {"RecursionError"}, results
    assert "uint8" in after and after.count("clip(") == 1 and "round" not in after


C_STACK_MESSAGE = "C stack nearly exhausted while calling a Python object"


def test_the_c_stack_running_out_raises_recursion_error(run_python):
    # Each level of a walk takes C stack, which the interpreter does not
    # guard: with the recursion limit out of the way, a deep chain must end
    # in RecursionError before the stack does, on the main thread (its
    # stack pinned to 8 MiB, the usual default) and on a thread of 1 MiB.
    proc = run_python(
        """
        import json, resource, sys, threading

        soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
        pinned = hard == resource.RLIM_INFINITY or hard >= 8 << 20
        if pinned:
            # before anything has checked the stack: its size is read once
            resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, hard))

        import tvm
        from tvm import relay
        from tvm.relay.ostrel import _ostrel as o

        data = relay.var("data", shape=(2, 3))

        def chain(depth):
            # equal clips over the quantised input: one run drops every other one
            expr = relay.round(relay.multiply(data, relay.const(255.0)))
            for _ in range(depth):
                expr = relay.clip(expr, 0.0, 6.0)
            return relay.Function([data], expr)

        def clips_over(expr):
            count = 0
            while isinstance(expr, relay.Call) and expr.op.name == "clip":
                count, expr = count + 1, expr.args[0]
            return count, expr.op.name if isinstance(expr, relay.Call) else type(expr).__name__

        runs = {
            "RemoveRepeat().visit": lambda f: o.RemoveRepeat().visit(f).body,
            "RemoveInputQuantize().visit": lambda f: o.RemoveInputQuantize().visit(f).body,
            "PrintVisitor().visit": lambda f: o.PrintVisitor().visit(f),
            "transform_function": lambda f: o.remove_repeatcall()._inst.transform_function(
                f, None, None).body,
            "transform_module": lambda f: o.change_input_datatype()._inst.transform_module(
                tvm.IRModule.from_expr(f), None)["main"].body,
        }

        def run_all(results, tag, func):
            for name, run in runs.items():
                try:
                    run(func)
                    results[f"{tag} {name}"] = "returned"
                except BaseException as exc:
                    results[f"{tag} {name}"] = [type(exc).__name__, str(exc)]

        results = {"pinned": pinned}
        sys.setrecursionlimit(10**6)
        run_all(results, "main", chain(30000))
        threading.stack_size(1 << 20)
        thread = threading.Thread(target=run_all, args=(results, "thread", chain(4000)))
        thread.start()
        thread.join()
        threading.stack_size(0)

        # Graphs that fit still go through, and a small one gives the right result.
        results["8000 clips"] = clips_over(runs["RemoveRepeat().visit"](chain(8000)))
        small = chain(3)
        results["small"] = {}
        for name, run in runs.items():
            body = run(small)
            results["small"][name] = None if body is None else clips_over(body)
        print(json.dumps(results))
        """
    )
    results = json.loads(proc.stdout.strip().splitlines()[-1])
    pinned = results.pop("pinned")
    eight_thousand = results.pop("8000 clips")
    small = results.pop("small")

    names = ["RemoveRepeat().visit", "RemoveInputQuantize().visit", "PrintVisitor().visit",
             "transform_function", "transform_module"]
    assert sorted(results) == sorted(f"{tag} {name}" for tag in ("main", "thread")
                                     for name in names)
    # Neither chain fits, so the guard is what ended each walk.
    for key, outcome in results.items():
        assert outcome == ["RecursionError", C_STACK_MESSAGE], (key, outcome)
    if pinned:
        assert eight_thousand == [4000, "round"]
    assert small == {
        "RemoveRepeat().visit": [2, "round"],
        "RemoveInputQuantize().visit": [2, "Var"],
        "PrintVisitor().visit": None,
        "transform_function": [2, "round"],
        "transform_module": [2, "Var"],
    }


def run_on_big_stack(work, limit=200_000, stack=512 * 2**20):
    """Runs work() on a thread with a large stack and a raised recursion
    limit; returns its result or raises its exception."""
    box = {}

    def target():
        try:
            box["result"] = work()
        except BaseException as exc:  # noqa: BLE001 - handed to the caller
            box["error"] = exc

    old_limit, old_stack = sys.getrecursionlimit(), threading.stack_size()
    sys.setrecursionlimit(limit)
    try:
        threading.stack_size(stack)
        try:
            thread = threading.Thread(target=target)
        finally:
            threading.stack_size(old_stack)
        thread.start()
        thread.join()
    finally:
        sys.setrecursionlimit(old_limit)
    if "error" in box:
        raise box["error"]
    return box["result"]


DEPTH = 5000


def test_a_5000_deep_chain_goes_through_both_passes(ostrel):
    data = relay.var("data", shape=SHAPE, dtype="float32")
    func = relay.Function([data], clip_chain(quantised(data), DEPTH))

    def work():
        # (the passes run the two mutators' visits)
        out = {"print": ostrel.PrintVisitor().visit(func)}
        mod = ostrel.remove_repeatcall()(tvm.IRModule.from_expr(func))
        out["repeat"] = mod["main"]
        out["both"] = ostrel.change_input_datatype()(mod)["main"]
        return out

    out = run_on_big_stack(work)

    # Of each pair of equal clips one run drops the outer one: 2500 are left,
    # the innermost over the quantised input.
    halved = relay.Function([data], clip_chain(quantised(data), DEPTH // 2))
    # The innermost of those is the quantisation chain's clip: "data" takes
    # its place, retyped as uint8 (relay.expr.bind keeps the return type).
    new_data = relay.var("data", shape=SHAPE, dtype="uint8")
    stripped = relay.Function([new_data], clip_chain(new_data, DEPTH // 2 - 1),
                              ret_type=relay.TensorType(SHAPE, "float32"))

    def check():
        assert out["print"] is None
        tvm.ir.assert_structural_equal(out["repeat"], typed(halved)["main"])
        tvm.ir.assert_structural_equal(out["both"], stripped)

    # Structural comparison and type inference recurse in C++ too.
    run_on_big_stack(check)
