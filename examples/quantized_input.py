"""Deploy a PyTorch model that takes uint8 input.

The model below quantises its float input itself (x -> clamp(round(x * s),
0, 255) -> uint8 -> float / s) and, further on, clips twice to the same
bounds (relu6 then clamp(0, 6)). This script traces it, imports it into
Relay, runs

    remove_repeatcall      drops the outer one of the two equal clips
    change_input_datatype  drops the quantisation of "data" and retypes
                           "data" as uint8

compiles the original and the rewritten module for the CPU (the rewritten
"main" takes "data" as its last parameter: inputs go by name), feeds the
original the float input and the rewritten one the uint8 tensor that the
quantisation makes of it, and checks that both agree with PyTorch.

    python examples/quantized_input.py [--size H] [--target TARGET]

It prints a before/after summary and ends with an "ok: ..." line, or exits
with status 1 and a one-line reason on stderr when a check fails.
"""

import argparse
import re
import sys
from dataclasses import dataclass, field

import numpy as np
import torch
import tvm
from tvm import relay
from tvm.contrib import graph_executor
from tvm.relay.ostrel._ostrel import change_input_datatype, remove_repeatcall

# Plain "llvm" means riscv in this TVM build.
DEFAULT_TARGET = "llvm -mtriple=x86_64-linux-gnu"
DEFAULT_SIZE = 32
SCALE = 255.0
# Measured on this model: both builds differ from PyTorch by 2e-8 at the
# default size and 3e-7 at size 512 (float32 summation order), and from
# each other by 0. One input value one level off moves the output by
# ~1e-5 at size 8, so a looser tolerance would hide that.
ATOL = 1e-5
RTOL = 1e-5
HEAD_LINES = 6


class QuantizedInputNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.scale = SCALE
        # Only its dtype is used: see forward.
        self.register_buffer("uint8_like", torch.empty(0, dtype=torch.uint8), persistent=False)
        self.conv = torch.nn.Conv2d(3, 8, kernel_size=3, padding=1)
        self.fc = torch.nn.Linear(8, 10)

    def forward(self, x):
        q = torch.clamp(torch.round(x * self.scale), 0, 255)
        # The pinned TVM's importer drops `.to(torch.uint8)` (its aten::to
        # knows no uint8), which would leave no cast between the uint8
        # input and the float ops after the rewrite. type_as imports as a
        # real cast to uint8.
        x = q.type_as(self.uint8_like).to(torch.float32) / self.scale
        x = torch.nn.functional.relu6(self.conv(x))
        x = torch.clamp(x, 0, 6)  # repeats relu6's clip
        x = torch.nn.functional.adaptive_avg_pool2d(x, 1).flatten(1)
        return self.fc(x)


def make_model():
    torch.manual_seed(0)
    return QuantizedInputNet().eval()


def make_input(size):
    """A float image of shape (1, 3, size, size), partly outside [0, 1].

    Each value sits within 0.45 / SCALE of a quantisation level, never on a
    rounding tie: PyTorch rounds ties to even, TVM's round away from zero.
    """
    gen = torch.Generator().manual_seed(1)
    shape = (1, 3, size, size)
    levels = torch.randint(-16, 272, shape, generator=gen).float()
    jitter = torch.rand(shape, generator=gen) * 0.9 - 0.45
    return (levels + jitter) / SCALE


def quantize(x):
    """The uint8 tensor that the model's first lines make of `x`."""
    return torch.clamp(torch.round(x * SCALE), 0, 255).to(torch.uint8)


def build_passes():
    return tvm.transform.Sequential(
        [remove_repeatcall(), change_input_datatype(), relay.transform.InferType()]
    )


def count_calls(expr, op_name):
    found = []

    def visit(node):
        if isinstance(node, relay.Call) and getattr(node.op, "name", None) == op_name:
            found.append(node)

    relay.analysis.post_order_visit(expr, visit)
    return len(found)


def find_param(func, name):
    for index, param in enumerate(func.params):
        if param.name_hint == name:
            return index, param
    raise LookupError(f'"main" has no parameter "{name}"')


def head(func, lines=HEAD_LINES):
    """The first `lines` lines of the text of `func` (its signature first),
    without the /* span, type */ comments."""
    text = re.sub(r"\s*/\*.*?\*/", "", func.astext(show_meta_data=False))
    kept = [line.strip() for line in text.splitlines() if not line.startswith("#[")]
    return kept[:lines]


@dataclass
class Summary:
    clips: int
    data_dtype: str
    data_shape: tuple
    data_index: int
    num_params: int
    head: list

    @classmethod
    def of(cls, mod):
        func = mod["main"]
        index, data = find_param(func, "data")
        ty = data.type_annotation
        return cls(
            clips=count_calls(func, "clip"),
            data_dtype=str(ty.dtype),
            data_shape=tuple(int(d) for d in ty.shape),
            data_index=index,
            num_params=len(func.params),
            head=head(func),
        )

    def lines(self, title):
        out = [
            f"{title}:",
            f"  clip calls: {self.clips}",
            f'  "data": {self.data_dtype} {self.data_shape}, '
            f"parameter {self.data_index + 1} of {self.num_params}",
            "  main:",
        ]
        out += [f"    {line}" for line in self.head]
        out.append("    ...")
        return out


@dataclass
class Result:
    size: int
    target: str
    before: Summary
    after: Summary
    outputs: dict  # "torch", "original", "rewritten" -> np.ndarray
    diffs: dict = field(default_factory=dict)  # pair name -> max abs diff
    failures: list = field(default_factory=list)

    @property
    def ok(self):
        return not self.failures

    @property
    def max_diff(self):
        return max(self.diffs.values())


def compile_and_run(mod, params, target, data):
    with tvm.transform.PassContext(opt_level=3):
        lib = relay.build(mod, target=target, params=params)
    dev = tvm.device(tvm.target.Target(target).kind.name, 0)
    module = graph_executor.GraphModule(lib["default"](dev))
    module.set_input("data", data)
    module.run()
    return module.get_output(0).numpy()


def run_pipeline(size=DEFAULT_SIZE, target=DEFAULT_TARGET):
    model = make_model()
    x = make_input(size)
    with torch.no_grad():
        expected = model(x).numpy()
        traced = torch.jit.trace(model, x)
    mod, params = relay.frontend.from_pytorch(traced, [("data", (tuple(x.shape), "float32"))])
    before = Summary.of(mod)
    # Built before the passes run: change_input_datatype stores the new
    # "main" into the module it is handed, which is `mod` itself whenever
    # it comes first in the sequence.
    original_output = compile_and_run(mod, params, target, x.numpy())

    with tvm.transform.PassContext(opt_level=3):
        rewritten = build_passes()(mod)
    after = Summary.of(rewritten)

    failures = []
    # One clip goes with the repeated pair, one with the input quantisation.
    if after.clips != before.clips - 2:
        failures.append(f"expected 2 fewer clip calls, got {before.clips} -> {after.clips}")
    if after.data_dtype != "uint8":
        failures.append(f'"data" is {after.data_dtype} after the rewrite, not uint8')

    # The rewritten module gets whatever its "data" now takes.
    rewritten_input = quantize(x).numpy() if after.data_dtype == "uint8" else x.numpy()
    outputs = {
        "torch": expected,
        "original": original_output,
        "rewritten": compile_and_run(rewritten, params, target, rewritten_input),
    }
    result = Result(size, target, before, after, outputs, failures=failures)
    for a, b in [("original", "torch"), ("rewritten", "torch"), ("rewritten", "original")]:
        got, want = outputs[a], outputs[b]
        diff = float(np.max(np.abs(got - want)))
        result.diffs[f"{a} vs {b}"] = diff
        if not np.allclose(got, want, atol=ATOL, rtol=RTOL):
            failures.append(
                f"{a} and {b} outputs differ (max abs diff {diff:.3g}, atol {ATOL:g}, rtol {RTOL:g})"
            )
    return result


def report(result):
    lines = [
        f"model: {QuantizedInputNet.__name__}, input (1, 3, {result.size}, {result.size}) "
        f"float32, scale {SCALE:g}, target {result.target!r}"
    ]
    lines += result.before.lines("before")
    lines += result.after.lines("after")
    lines += [f"{pair}: max abs diff {diff:.3g}" for pair, diff in result.diffs.items()]
    return "\n".join(lines)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--size", type=int, default=DEFAULT_SIZE, metavar="H",
        help=f"input height and width (default {DEFAULT_SIZE})",
    )
    parser.add_argument(
        "--target", default=DEFAULT_TARGET,
        help=f"TVM target for both builds (default {DEFAULT_TARGET!r})",
    )
    args = parser.parse_args(argv)
    if args.size < 1:
        parser.error("--size must be at least 1")
    return args


def main(argv=None):
    args = parse_args(argv)
    result = run_pipeline(args.size, args.target)
    print(report(result))
    if not result.ok:
        print("error: " + "; ".join(result.failures), file=sys.stderr)
        return 1
    print(f"ok: outputs agree (max abs diff {result.max_diff:.3g})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
