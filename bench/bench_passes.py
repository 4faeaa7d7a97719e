"""Side-by-side cost of the compiled passes and the same rewrites written as
plain Python ExprMutator subclasses, on one generated graph.

    .venv/bin/python bench/bench_passes.py [--depth N] [--repeat R]

Prints, for each rewrite, the best wall time of each form over R runs and
their ratio (compiled / Python; below 1 means the compiled form is faster),
and the peak traced memory of one run of each.
"""

import argparse
import sys
import time
import tracemalloc

import tvm
from tvm import relay
from tvm.relay.expr_functor import ExprMutator

from tvm.relay.ostrel import _ostrel


class PyRemoveRepeat(ExprMutator):
    def visit_call(self, call):
        if (
            call.op.name == "clip"
            and isinstance(call.args[0], relay.expr.Call)
            and call.args[0].op.name == "clip"
            and call.attrs.a_min == call.args[0].attrs.a_min
            and call.attrs.a_max == call.args[0].attrs.a_max
        ):
            return super().visit_call(call.args[0])
        return super().visit_call(call)


class PyRemoveInputQuantize(ExprMutator):
    def visit_call(self, call):
        if (
            call.op.name == "clip"
            and isinstance(call.args[0], relay.expr.Call)
            and call.args[0].op.name == "round"
            and isinstance(call.args[0].args[0], relay.expr.Call)
            and call.args[0].args[0].op.name == "multiply"
            and isinstance(call.args[0].args[0].args[0], relay.expr.Var)
            and call.args[0].args[0].args[0].name_hint == "data"
        ):
            return call.args[0].args[0].args[0]
        return super().visit_call(call)


def make_graph(depth):
    """`depth` blocks of add/clip(clip) over a quantised "data" input."""
    data = relay.var("data", shape=(1, 8), dtype="float32")
    x = relay.clip(relay.round(relay.multiply(data, relay.const(255.0))), 0.0, 255.0)
    for i in range(depth):
        x = relay.add(x, relay.const(float(i)))
        x = relay.clip(relay.clip(x, 0.0, 6.0), 0.0, 6.0)
    return relay.Function([data], x)


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def peak_memory(fn):
    tracemalloc.start()
    fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--depth", type=int, default=300)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args(argv)
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 20 * args.depth + 1000))

    func = make_graph(args.depth)
    pairs = [
        ("RemoveRepeat", _ostrel.RemoveRepeat, PyRemoveRepeat),
        ("RemoveInputQuantize", _ostrel.RemoveInputQuantize, PyRemoveInputQuantize),
    ]
    print(f"graph: {args.depth} blocks, best of {args.repeat}")
    print(f"{'rewrite':<22}{'compiled s':>12}{'python s':>12}{'ratio':>8}{'peak KiB c/py':>18}")
    for label, compiled, python in pairs:
        out_c = compiled().visit(func)
        out_py = python().visit(func)
        assert tvm.ir.structural_equal(out_c, out_py), label
        t_c = best_time(lambda: compiled().visit(func), args.repeat)
        t_py = best_time(lambda: python().visit(func), args.repeat)
        m_c = peak_memory(lambda: compiled().visit(func))
        m_py = peak_memory(lambda: python().visit(func))
        print(
            f"{label:<22}{t_c:>12.4f}{t_py:>12.4f}{t_c / t_py:>8.2f}"
            f"{m_c / 1024:>9.0f}/{m_py / 1024:<8.0f}"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
