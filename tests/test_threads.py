"""Both passes run from several threads at once: every run gives exactly
the result of a serial run over the same module."""

import threading

import tvm
from tvm import relay

THREADS = 8
ITERATIONS = 100
SHAPE = (2, 3)


def graph(i):
    """A small "main" for thread i: a repeated clip over an input
    quantisation chain, the bounds varying with i."""
    data = relay.var("data", shape=SHAPE, dtype="float32")
    quant = relay.clip(relay.round(relay.multiply(data, relay.const(255.0))), 0.0, 255.0 + i)
    lo, hi = float(i), 6.0 + i
    return relay.Function([data], relay.clip(relay.clip(relay.exp(quant), lo, hi), lo, hi))


def run_passes(ostrel, func):
    """remove_repeatcall, then change_input_datatype on its result: the
    "main" after the first (taken before the module pass rewrites the module
    in place) and the module after both."""
    repeat = ostrel.remove_repeatcall()(tvm.IRModule.from_expr(func))
    return repeat["main"], ostrel.change_input_datatype()(repeat)


def test_concurrent_runs_give_the_serial_results(ostrel):
    funcs = [graph(i) for i in range(THREADS)]
    serial = [run_passes(ostrel, f) for f in funcs]
    # The graphs are rewritten and differ from each other, so that a result
    # handed to the wrong thread would show.
    for i, (repeat, both) in enumerate(serial):
        assert repeat.astext().count("clip(") == 2 and "round" in repeat.astext()
        assert both["main"].astext().count("clip(") == 1
        assert both["main"].params[0].type_annotation.dtype == "uint8"
    for i in range(THREADS):
        for j in range(i):
            assert not tvm.ir.structural_equal(serial[i][1], serial[j][1])

    barrier = threading.Barrier(THREADS)
    mismatches, errors = [], []

    def work(i):
        try:
            barrier.wait()
            for n in range(ITERATIONS):
                repeat, both = run_passes(ostrel, funcs[i])
                if not tvm.ir.structural_equal(repeat, serial[i][0]):
                    mismatches.append((i, n, "remove_repeatcall"))
                if not tvm.ir.structural_equal(both, serial[i][1]):
                    mismatches.append((i, n, "change_input_datatype"))
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append((i, exc))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    assert not mismatches, mismatches[:10]
