"""What the two rewrites cost: the compiled mutators and passes of
tvm.relay.ostrel beside the bare ExprMutator walk (the floor), the same
rewrites in plain Python (plain_python.py), and, for the repeated clip,
TVM's dataflow-pattern rewrite; all on the same graphs, in one process,
repetitions interleaved.

    .venv/bin/python bench/bench_passes.py              # full run (~55 min)
    .venv/bin/python bench/bench_passes.py --quick      # small sizes, 2 reps
    .venv/bin/python bench/bench_passes.py --callgrind  # instruction counts

Graphs are branches of at most 100 calls over one input "data", joined by
a tuple, so every contender runs under CPython's default
recursion limit, which the script restores after importing TVM.
Timings are never checked; a rewrite that gives a different graph than its
plain-Python twin stops the run with exit status 1.
"""

import argparse
import ctypes
import gc
import itertools
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc

import numpy as np
import tvm
from tvm import relay
from tvm.relay.dataflow_pattern import DFPatternCallback, is_op, rewrite, wildcard
from tvm.relay.expr_functor import ExprMutator

from tvm.relay.ostrel import _ostrel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plain_python  # noqa: E402

# Importing tvm.relay raises the limit to 10,000; the graphs must not need it.
DEFAULT_RECURSION_LIMIT = 1000
sys.setrecursionlimit(DEFAULT_RECURSION_LIMIT)

# TVM and PyTorch leave a few hundred thousand objects behind at import; a
# full collection walking them takes ~0.4 s, inside or between timed runs.
gc.collect()
gc.freeze()

FULL_SIZES = (1_000, 10_000, 50_000)
QUICK_SIZES = (100, 300)
CALLGRIND_SIZES = (1_000,)
FLOOR_TARGET = 1.10
PYTHON_TARGET = 1.00
GROWTH_TARGET = 1.05
PARTS = ("times", "blocks", "memory")


# ---------------------------------------------------------------------------
# Graphs

C_ONE = relay.const(1.0)
C_HALF = relay.const(0.5)
C_255 = relay.const(255.0)


def no_match_step(x, branch, j):
    """add, relu, multiply in turn: nothing for either rewrite."""
    if j % 3 == 0:
        return relay.add(x, relay.const(float(branch)))
    if j % 3 == 1:
        return relay.nn.relu(x)
    return relay.multiply(x, C_HALF)


def dense_clip_step(x, branch, j):
    """add, then clip pairs whose bounds alternate between (0, 6) and (0, 7):
    every second call is the outer clip of an equal-bound pair."""
    if j == 0:
        return relay.add(x, relay.const(float(branch)))
    pair = (j - 1) // 2
    return relay.clip(x, 0.0, 6.0 if pair % 2 == 0 else 7.0)


def quant_chain_step(x, branch, j):
    """The fake input quantisation and what follows it in a real model:
    divide(cast(cast(clip(round(multiply(data, 255)), 0, 255), uint8), float32), 255)."""
    del branch
    if j == 0:
        return relay.multiply(x, C_255)
    if j == 1:
        return relay.round(x)
    if j == 2:
        return relay.clip(x, 0.0, 255.0)
    if j == 3:
        return relay.cast(x, "uint8")
    if j == 4:
        return relay.cast(x, "float32")
    return relay.divide(x, C_255)


# shape key: (title, step, calls per branch)
SHAPES = {
    "no_match": ("no match (add, relu, multiply)", no_match_step, 100),
    "dense_clips": ("dense repeated clips", dense_clip_step, 100),
    "quant_chains": ("input-quantisation chains over \"data\"", quant_chain_step, 6),
}


def make_graph(shape, calls):
    """A function of `data` holding exactly `calls` call nodes: branches of
    the shape's depth (the last one may be shorter) joined by a tuple."""
    _, step, depth = SHAPES[shape]
    data = relay.var("data", shape=(1, 8), dtype="float32")
    fields = []
    made = 0
    while made < calls:
        x = data
        length = min(depth, calls - made)
        for j in range(length):
            x = step(x, len(fields), j)
        fields.append(x)
        made += length
    return relay.Function([data], relay.Tuple(fields))


def count_calls(expr):
    found = []
    relay.analysis.post_order_visit(expr, lambda e: isinstance(e, relay.Call) and found.append(1))
    return len(found)


def describe(shape, calls):
    title, _, depth = SHAPES[shape]
    branches = -(-calls // depth)
    return f"{title}, {calls:,} calls: {branches:,} branches of up to {depth} calls"


# ---------------------------------------------------------------------------
# Contenders


class RepeatedClip(DFPatternCallback):
    """The repeated-clip rewrite as a dataflow-pattern callback. The pattern
    is a single clip: TVM gives each node to one match only, so a two-clip
    pattern would claim clip pairs with unequal bounds and never try the
    overlapping equal ones."""

    def __init__(self):
        super().__init__(require_type=False)
        self.pattern = is_op("clip")(wildcard())

    def callback(self, pre, post, node_map):
        inner = post.args[0]
        if (
            isinstance(inner, relay.Call)
            and isinstance(inner.op, tvm.ir.Op)
            and inner.op.name == "clip"
            and post.attrs.a_min == inner.attrs.a_min
            and post.attrs.a_max == inner.attrs.a_max
        ):
            return inner
        return post


class Contender:
    """One way of running a rewrite. `kind` is floor, module, python or
    pattern; `twin` names the plain-Python contender doing the same work."""

    def __init__(self, key, label, kind, run, on_module=False, twin=None, pattern=None):
        self.key = key
        self.label = label
        self.kind = kind
        self.run = run
        self.on_module = on_module
        self.twin = twin
        self.pattern = pattern

    def prepare(self, func):
        # A module pass may rewrite the module it is given, so each run gets
        # its own, made outside the timed region.
        return tvm.IRModule.from_expr(func) if self.on_module else func

    def result(self, out):
        return out["main"] if self.on_module else out


def contenders():
    module_repeat = _ostrel.remove_repeatcall()
    module_datatype = _ostrel.change_input_datatype()
    python_repeat = plain_python.remove_repeatcall()
    python_datatype = plain_python.change_input_datatype()
    return [
        Contender("floor", "floor: ExprMutator().visit", "floor", lambda f: ExprMutator().visit(f)),
        Contender("RemoveRepeat", "RemoveRepeat().visit", "module",
                  lambda f: _ostrel.RemoveRepeat().visit(f), twin="py.RemoveRepeat",
                  pattern="pattern"),
        Contender("py.RemoveRepeat", "  Python RemoveRepeat", "python",
                  lambda f: plain_python.RemoveRepeat().visit(f)),
        Contender("RemoveInputQuantize", "RemoveInputQuantize().visit", "module",
                  lambda f: _ostrel.RemoveInputQuantize().visit(f), twin="py.RemoveInputQuantize"),
        Contender("py.RemoveInputQuantize", "  Python RemoveInputQuantize", "python",
                  lambda f: plain_python.RemoveInputQuantize().visit(f)),
        Contender("remove_repeatcall", "remove_repeatcall()(mod)", "module",
                  module_repeat, on_module=True, twin="py.remove_repeatcall", pattern="pattern"),
        Contender("py.remove_repeatcall", "  Python remove_repeatcall", "python",
                  python_repeat, on_module=True),
        Contender("change_input_datatype", "change_input_datatype()(mod)", "module",
                  module_datatype, on_module=True, twin="py.change_input_datatype"),
        Contender("py.change_input_datatype", "  Python change_input_datatype", "python",
                  python_datatype, on_module=True),
        Contender("pattern", "dataflow_pattern.rewrite (clip)", "pattern",
                  lambda f: rewrite(RepeatedClip(), f)),
    ]


def check_agreement(cands, func):
    """Every compiled contender must give its plain-Python twin's graph, and
    the pattern rewrite the repeated-clip one."""
    by_key = {c.key: c for c in cands}
    results = {c.key: c.result(c.run(c.prepare(func))) for c in cands}
    for c in cands:
        # a pass's result has gone through type inference; the pattern
        # rewrite's has not, so only the mutator is held against it
        for other in (c.twin, None if c.on_module else c.pattern):
            if other and not tvm.ir.structural_equal(results[c.key], results[other]):
                raise SystemExit(f"error: {c.label.strip()} and {by_key[other].label.strip()} differ")


def timed_run(c, func):
    arg = c.prepare(func)
    gc.collect()
    start = time.perf_counter()
    out = c.run(arg)
    elapsed = time.perf_counter() - start
    del out, arg
    return elapsed


def measure(cands, func, repeat):
    """Median seconds per contender; each repetition runs every contender
    once, starting at a different one."""
    times = {c.key: [] for c in cands}
    for rep in range(repeat):
        shift = rep % len(cands)
        for c in cands[shift:] + cands[:shift]:
            times[c.key].append(timed_run(c, func))
    return {key: statistics.median(values) for key, values in times.items()}


def repetitions(repeat, calls, quick):
    """Short runs are noisier: below 10,000 calls, more repetitions, so that
    each contender spends about as long as at 10,000."""
    if quick:
        return repeat
    return max(repeat, min(10 * repeat, repeat * 10_000 // calls))


def warm_up(cands, shape):
    small = make_graph(shape, 20)
    for c in cands:
        c.run(c.prepare(small))


# ---------------------------------------------------------------------------
# Report


def ratio(a, b):
    return a / b if b else float("nan")


def print_table(headers, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(headers, *rows)]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    print(line(headers))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print(line(row))
    print()


def timing_table(cands, med):
    rows = []
    for c in cands:
        row = [c.label, f"{med[c.key]:.4f}", f"{ratio(med[c.key], med['floor']):.3f}", "", ""]
        if c.twin:
            row[3] = f"{ratio(med[c.key], med[c.twin]):.3f}"
        if c.pattern:
            row[4] = f"{ratio(med[c.key], med[c.pattern]):.3f}"
        rows.append(row)
    print_table(["contender", "median s", "/ floor", "/ Python", "/ pattern"], rows)


def growth_exponent(sizes, seconds):
    return math.log(seconds[-1] / seconds[0]) / math.log(sizes[-1] / sizes[0])


def growth_table(cands, sizes, medians):
    rows = []
    for c in cands:
        seconds = [medians[n][c.key] for n in sizes]
        rows.append([c.label] + [f"{s:.4f}" for s in seconds] + [f"{growth_exponent(sizes, seconds):.3f}"])
    print_table(["contender"] + [f"{n:,} s" for n in sizes] + ["exponent"], rows)


def small_graph():
    """Both rewrites' patterns once each, and a call neither touches."""
    data = relay.var("data", shape=(1, 8), dtype="float32")
    chain = relay.clip(relay.round(relay.multiply(data, C_255)), 0.0, 255.0)
    x = relay.divide(relay.cast(relay.cast(chain, "uint8"), "float32"), C_255)
    y = relay.clip(relay.clip(relay.nn.relu(x), 0.0, 6.0), 0.0, 6.0)
    return relay.Function([data], relay.Tuple([y, relay.add(x, C_ONE)]))


def block_change(fn):
    """sys.getallocatedblocks() after fn() minus before, collected at both
    ends; the int holding the first reading is counted in the second."""
    gc.collect()
    start = sys.getallocatedblocks()
    fn()
    gc.collect()
    return sys.getallocatedblocks() - start


def block_growth(cands, runs):
    """Blocks gained over `runs` runs of each contender on a small graph,
    after a warm-up, net of what the reading itself costs."""
    func = small_graph()

    def repeated(c, count):
        def go():
            for _ in itertools.repeat(None, count):
                c.run(c.prepare(func))
        return go

    baseline = block_change(lambda: None)
    rows = []
    growth = {}
    for c in cands:
        if c.kind not in ("module", "python"):
            continue
        repeated(c, 50)()
        growth[c.key] = block_change(repeated(c, runs)) - baseline
        rows.append([c.label, f"{growth[c.key]:+,}"])
    print(f"sys.getallocatedblocks() gained over {runs:,} runs on a {count_calls(func)}-call function")
    print()
    print_table(["contender", "growth"], rows)
    return growth


def peak_memory(cands, shape, calls):
    func = make_graph(shape, calls)
    rows = []
    peaks = {}
    for c in cands:
        if c.kind == "pattern":
            continue
        arg = c.prepare(func)
        gc.collect()
        tracemalloc.start()
        out = c.run(arg)
        peaks[c.key] = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        del out, arg
        rows.append([c.label, f"{peaks[c.key] / 2**20:.2f}", f"{ratio(peaks[c.key], peaks['floor']):.3f}"])
    print(f"peak traced memory of one run: {describe(shape, calls)}")
    print()
    print_table(["contender", "peak MiB", "/ floor"], rows)
    return peaks


def verdict(ok):
    return "met" if ok else "MISSED"


def print_targets(cands, sizes, medians, growth):
    modules = [c for c in cands if c.kind == "module"]
    rows = []
    for c in modules if medians else ():
        worst = max(ratio(medians["no_match"][n][c.key], medians["no_match"][n]["floor"]) for n in sizes)
        rows.append([f"{c.label} / floor, no match", f"<= {FLOOR_TARGET:.2f}", f"{worst:.3f}",
                     verdict(worst <= FLOOR_TARGET)])
    for c in modules if medians else ():
        worst = max(ratio(medians[s][n][c.key], medians[s][n][c.twin]) for s in SHAPES for n in sizes)
        rows.append([f"{c.label} / Python, every graph", f"<= {PYTHON_TARGET:.2f}", f"{worst:.3f}",
                     verdict(worst <= PYTHON_TARGET)])
    if medians and len(sizes) > 1:
        for c in modules:
            worst = max(growth_exponent(sizes, [medians[s][n][c.key] for n in sizes]) for s in SHAPES)
            rows.append([f"{c.label} growth exponent", f"<= {GROWTH_TARGET:.2f}", f"{worst:.3f}",
                         verdict(worst <= GROWTH_TARGET)])
    for c in modules if growth is not None else ():
        rows.append([f"{c.label} block growth", "0", f"{growth[c.key]:+,}", verdict(growth[c.key] <= 0)])
    print("targets (worst case over the graphs above)")
    print()
    print_table(["target", "goal", "measured", ""], rows)


def print_versions():
    ffi = "Cython" if "tvm._ffi._cy3.core" in sys.modules else "ctypes"
    print(f"date: {time.strftime('%Y-%m-%d %H:%M %Z')}")
    print(f"machine: {platform.machine()}, {os.cpu_count()} cores, {platform.platform()}")
    print(f"python {sys.version.split()[0]}, tvm {tvm.__version__} ({ffi} FFI), "
          f"numpy {np.__version__}")
    print()


# ---------------------------------------------------------------------------
# Instruction counts under callgrind
#
# Each (shape, size) runs in a child process under callgrind. The child
# zeroes the counters right before a contender's run and dumps them right
# after it (client requests from callgrind_marks.c), so each dump file holds
# exactly one run, labelled with the contender's key.

MARKS_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "callgrind_marks.c")


def callgrind_child(shape, calls):
    marks = ctypes.CDLL(os.environ["OSTREL_BENCH_MARKS"])
    cands = [c for c in contenders() if c.kind != "pattern"]
    warm_up(cands, shape)
    func = make_graph(shape, calls)
    # Two rounds; only the second is reported, so that no contender pays for
    # state the others have already warmed.
    for round_ in (1, 2):
        for c in cands:
            arg = c.prepare(func)
            gc.collect()
            marks.bench_zero()
            c.run(arg)
            marks.bench_dump(f"{c.key} {round_}".encode())
            del arg


CLIENT_REQUEST = "desc: Trigger: Client Request: "


def dump_costs(path):
    """The client-request label of a callgrind dump, its total Ir, and its
    self cost per object file."""
    label = None
    names = {}
    per_object = {}
    current = "?"
    skip_next = False
    total = 0
    with open(path) as fh:
        for line in fh:
            if line.startswith(CLIENT_REQUEST):
                label = line[len(CLIENT_REQUEST):].strip()
            elif line.startswith("totals:"):
                total = int(line.split()[1])
            elif line.startswith(("ob=", "cob=")):
                # "ob=(id) path" names an object file the first time, in a
                # cost or a call context; "ob=" alone sets the current one
                m = re.match(r"c?ob=\((\d+)\)(?: (.*))?", line.strip())
                if m.group(2):
                    names[m.group(1)] = os.path.basename(m.group(2))
                if line.startswith("ob="):
                    current = names.get(m.group(1), "?")
            elif line.startswith("calls="):
                skip_next = True
            elif line[:1].isdigit() or line[:1] in "+-*":
                if skip_next:
                    skip_next = False
                    continue
                parts = line.split()
                if len(parts) > 1:
                    per_object[current] = per_object.get(current, 0) + int(parts[-1])
    return label, total, per_object


def object_group(name):
    if name.startswith("_ostrel"):
        return "_ostrel"
    if name.startswith("libtvm"):
        return "libtvm"
    if name.startswith(("_ctypes", "libffi")):
        return "ctypes/libffi"
    if name.startswith(("libc.so", "libc-", "libm")):
        return "libc/libm"
    if name.startswith(("python", "libpython")):
        return "interpreter"
    return "other"


def run_callgrind(sizes, jobs, keep):
    valgrind = shutil.which("valgrind")
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not valgrind or not compiler:
        raise SystemExit("error: --callgrind needs valgrind (with its headers) and a C compiler")
    out_dir = tempfile.mkdtemp(prefix="ostrel-callgrind-")
    marks = os.path.join(out_dir, "marks.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", marks, MARKS_SOURCE], check=True)
    env = dict(os.environ, PYTHONHASHSEED="0", OSTREL_BENCH_MARKS=marks)
    tasks = [(shape, n) for n in reversed(sizes) for shape in SHAPES]
    running = []
    results = {}

    def start(shape, n):
        prefix = os.path.join(out_dir, f"{shape}-{n}")
        cmd = [valgrind, "--tool=callgrind", f"--callgrind-out-file={prefix}.%p",
               sys.executable, os.path.abspath(__file__), "--callgrind-child", shape, str(n)]
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        return shape, n, prefix, proc

    while tasks or running:
        while tasks and len(running) < jobs:
            running.append(start(*tasks.pop(0)))
        shape, n, prefix, proc = running.pop(0)
        _, stderr = proc.communicate()
        if proc.returncode:
            sys.stderr.write(stderr[-4000:])
            raise SystemExit(f"error: the callgrind run for {shape}, {n} calls failed")
        base = os.path.basename(prefix)
        for dump in os.listdir(out_dir):
            if dump.startswith(f"{base}.{proc.pid}."):
                label, total, per_object = dump_costs(os.path.join(out_dir, dump))
                if label and label.endswith(" 2"):
                    results[(shape, n, label[:-2])] = (total, per_object)
    if keep:
        print(f"callgrind dumps kept in {out_dir}")
        print()
    else:
        shutil.rmtree(out_dir)
    return results


def print_callgrind(sizes, results):
    cands = [c for c in contenders() if c.kind != "pattern"]
    groups = ["_ostrel", "interpreter", "ctypes/libffi", "libtvm", "libc/libm", "other"]
    for shape in SHAPES:
        for n in sizes:
            print(f"instructions (callgrind Ir) of one run: {describe(shape, n)}")
            print()
            rows = []
            for c in cands:
                total, per_object = results[(shape, n, c.key)]
                by_group = dict.fromkeys(groups, 0)
                for name, cost in per_object.items():
                    by_group[object_group(name)] += cost
                floor = results[(shape, n, "floor")][0]
                row = [c.label, f"{total:,}", f"{total / n:,.0f}", f"{ratio(total, floor):.3f}",
                       f"{ratio(total, results[(shape, n, c.twin)][0]):.3f}" if c.twin else ""]
                row += [f"{by_group[g] / n:,.0f}" for g in groups]
                rows.append(row)
            print_table(["contender", "Ir", "Ir/call", "/ floor", "/ Python"] + [f"{g}/call" for g in groups],
                        rows)


# ---------------------------------------------------------------------------


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, two repetitions (CI)")
    parser.add_argument("--sizes", type=lambda s: tuple(int(x) for x in s.split(",")),
                        help="comma-separated call counts")
    parser.add_argument("--repeat", type=int,
                        help="repetitions per contender (default 5; more below 10,000 calls)")
    parser.add_argument("--block-runs", type=int, help="runs for the block count (default 10,000)")
    parser.add_argument("--callgrind", action="store_true", help="instruction counts instead of times")
    parser.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1),
                        help="parallel callgrind processes")
    parser.add_argument("--part", action="append", choices=PARTS,
                        help="run only this part (times, blocks, memory); may be repeated")
    parser.add_argument("--keep-dumps", action="store_true", help="keep the callgrind dump files")
    parser.add_argument("--callgrind-child", nargs=2, metavar=("SHAPE", "CALLS"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.callgrind_child:
        callgrind_child(args.callgrind_child[0], int(args.callgrind_child[1]))
        return 0

    sizes = args.sizes or (QUICK_SIZES if args.quick else FULL_SIZES)
    print_versions()
    if args.callgrind:
        sizes = args.sizes or CALLGRIND_SIZES
        print_callgrind(sizes, run_callgrind(sizes, args.jobs, args.keep_dumps))
        return 0

    repeat = args.repeat or (2 if args.quick else 5)
    block_runs = args.block_runs or (200 if args.quick else 10_000)
    cands = contenders()
    parts = set(args.part or PARTS)
    medians = {}
    for shape in SHAPES if "times" in parts else ():
        warm_up(cands, shape)
        medians[shape] = {}
        for n in sizes:
            func = make_graph(shape, n)
            assert count_calls(func) == n
            check_agreement(cands, func)
            reps = repetitions(repeat, n, args.quick)
            medians[shape][n] = measure(cands, func, reps)
            print(f"{describe(shape, n)}; median of {reps}")
            print()
            timing_table(cands, medians[shape][n])
        if len(sizes) > 1:
            print(f"growth from {sizes[0]:,} to {sizes[-1]:,} calls: {SHAPES[shape][0]}")
            print()
            growth_table(cands, sizes, medians[shape])
        sys.stdout.flush()

    growth = block_growth(cands, block_runs) if "blocks" in parts else None
    for shape in SHAPES if "memory" in parts else ():
        peak_memory(cands, shape, sizes[-1])
    print_targets(cands, sizes, medians, growth)
    return 0


if __name__ == "__main__":
    sys.exit(main())
