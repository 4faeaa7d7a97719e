"""The deepest chain of clips each entry point handles, for the compiled
module and for the same rewrites in plain Python (plain_python.py), at a
recursion limit of 10**6, on the main thread or on a thread with a given
stack size. Each try runs in a child interpreter, since a walk that runs
off the C stack kills its process; the depth is found by bisection.

    .venv/bin/python bench/deepest_chain.py                      # main thread
    .venv/bin/python bench/deepest_chain.py --stack 1048576 --high 10000 --step 50

The chain is `clip(...clip(round(multiply(data, 255)), 0, 6)..., 0, 6)`:
equal bounds, so RemoveRepeat drops every other clip (two clips a level).
"""

import argparse
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

ENTRY_POINTS = {
    "RemoveRepeat().visit": lambda o, f, mod: o.RemoveRepeat().visit(f),
    "RemoveInputQuantize().visit": lambda o, f, mod: o.RemoveInputQuantize().visit(f),
    "PrintVisitor().visit": lambda o, f, mod: o.PrintVisitor().visit(f),
    "transform_function": lambda o, f, mod: o.remove_repeatcall()._inst.transform_function(
        f, None, None),
    "transform_module": lambda o, f, mod: o.change_input_datatype()._inst.transform_module(
        mod(), None),
    "remove_repeatcall()(mod)": lambda o, f, mod: o.remove_repeatcall()(mod()),
    "change_input_datatype()(mod)": lambda o, f, mod: o.change_input_datatype()(mod()),
}


def try_once(impl, entry, depth, stack):
    """In the child: one run; prints ok or the exception's type."""
    import threading

    import tvm
    from tvm import relay
    from tvm.relay.expr_functor import ExprVisitor

    if impl == "compiled":
        from tvm.relay.ostrel import _ostrel as o
    else:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import plain_python as o

        class PrintVisitor(ExprVisitor):
            def visit(self, expr):
                return super().visit(expr)

        o.PrintVisitor = PrintVisitor

    data = relay.var("data", shape=(2, 3))
    expr = relay.round(relay.multiply(data, relay.const(255.0)))
    for _ in range(depth):
        expr = relay.clip(expr, 0.0, 6.0)
    func = relay.Function([data], expr)
    run = ENTRY_POINTS[entry]
    outcome = []

    def go():
        try:
            run(o, func, lambda: tvm.IRModule.from_expr(func))
            outcome.append("ok")
        except BaseException as exc:  # noqa: BLE001 - reported, not handled
            outcome.append(type(exc).__name__)

    sys.setrecursionlimit(10**6)
    if stack:
        threading.stack_size(stack)
        thread = threading.Thread(target=go)
        thread.start()
        thread.join()
    else:
        go()
    print("OUTCOME", outcome[0])


def probe(impl, entry, depth, stack):
    proc = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--try", impl, entry, str(depth), str(stack)],
        capture_output=True, text=True,
    )
    for line in proc.stdout.splitlines():
        if line.startswith("OUTCOME "):
            return line.split()[1]
    return f"crash (exit status {proc.returncode})"


def deepest(impl, entry, stack, low, high, step):
    """The largest depth, to `step`, that passes: ("> high" when high does)."""
    tries = [(high, probe(impl, entry, high, stack))]
    if tries[-1][1] == "ok":
        return f"> {high:,}", tries
    tries.append((low, probe(impl, entry, low, stack)))
    if tries[-1][1] != "ok":
        return f"< {low:,}", tries
    while high - low > step:
        mid = (low + high) // 2 // step * step
        if mid in (low, high):
            break
        tries.append((mid, probe(impl, entry, mid, stack)))
        if tries[-1][1] == "ok":
            low = mid
        else:
            high = mid
    return f"{low:,}", tries


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--stack", type=int, default=0,
                        help="thread stack size in bytes (default: the main thread)")
    parser.add_argument("--low", type=int, default=100)
    parser.add_argument("--high", type=int, default=100_000)
    parser.add_argument("--step", type=int, default=100)
    parser.add_argument("--impl", default="compiled,plain")
    parser.add_argument("--entry", action="append", choices=list(ENTRY_POINTS),
                        help="only this entry point (may be repeated)")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--try", nargs=4, dest="one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        impl, entry, depth, stack = args.one
        try_once(impl, entry, int(depth), int(stack))
        return

    where = f"a thread of {args.stack:,} bytes" if args.stack else "the main thread"
    print(f"deepest chain at recursion limit 10**6 on {where}, to {args.step}")
    jobs = [(impl, entry) for entry in args.entry or ENTRY_POINTS
            for impl in args.impl.split(",")]
    with ThreadPoolExecutor(args.jobs) as pool:
        results = pool.map(
            lambda job: deepest(*job, args.stack, args.low, args.high, args.step), jobs)
        for (impl, entry), (depth, tries) in zip(jobs, results):
            crashed = [d for d, outcome in tries if outcome.startswith("crash")]
            note = f"  (crashed at {', '.join(f'{d:,}' for d in crashed)})" if crashed else ""
            print(f"{entry:30} {impl:9} {depth:>10}{note}")


if __name__ == "__main__":
    main()
