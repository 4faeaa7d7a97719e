"""The end-to-end example: PyTorch model -> Relay -> both passes -> CPU build,
checked against PyTorch."""

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import torch
import tvm
from tvm import relay

SCRIPT = Path(__file__).resolve().parents[1] / "examples" / "quantized_input.py"
SMALL = 4


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("quantized_input_example", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def result(example):
    return example.run_pipeline(SMALL)


@pytest.fixture
def imported(example):
    """A fresh import of the example model: a pass may write into it."""
    model = example.make_model()
    x = example.make_input(SMALL)
    traced = torch.jit.trace(model, x)
    mod, _ = relay.frontend.from_pytorch(traced, [("data", (tuple(x.shape), "float32"))])
    return mod


def test_pipeline_outputs_agree(example, result):
    assert result.failures == []
    assert set(result.outputs) == {"torch", "original", "rewritten"}
    for out in result.outputs.values():
        assert out.shape == (1, 10)
        assert np.all(np.isfinite(out))
    # The two TVM builds see the very same values after the input cast.
    np.testing.assert_array_equal(result.outputs["rewritten"], result.outputs["original"])
    np.testing.assert_allclose(
        result.outputs["rewritten"], result.outputs["torch"], atol=example.ATOL, rtol=example.RTOL
    )


def test_pipeline_rewrites_main(result):
    before, after = result.before, result.after
    assert (before.clips, after.clips) == (3, 1)
    assert (before.data_dtype, before.data_index) == ("float32", 0)
    assert after.data_dtype == "uint8"
    assert after.data_shape == before.data_shape == (1, 3, SMALL, SMALL)
    body = after.head[1:]
    assert body[0] == '%0 = cast(%data, dtype="uint8");'
    assert not any("multiply" in line or "round" in line for line in body)


@pytest.mark.parametrize(
    "names, clips, dtype, caller_changed",
    [
        (["remove_repeatcall"], 2, "float32", False),
        (["change_input_datatype"], 2, "uint8", True),
        (["remove_repeatcall", "change_input_datatype"], 1, "uint8", False),
    ],
)
def test_each_pass_on_the_imported_model(
    ostrel, example, imported, names, clips, dtype, caller_changed
):
    # Of the import's three clips, one repeats relu6's and one quantises "data".
    assert example.count_calls(imported["main"], "clip") == 3
    seq = tvm.transform.Sequential([getattr(ostrel, n)() for n in names] + [relay.transform.InferType()])
    with tvm.transform.PassContext(opt_level=3):
        out = seq(imported)
    summary = example.Summary.of(out)
    assert (summary.clips, summary.data_dtype) == (clips, dtype)
    # change_input_datatype returns the module it is handed with "main"
    # replaced; that is the caller's own module when it runs first, which
    # is why the example builds the original before running the passes.
    assert (example.Summary.of(imported).data_dtype == "uint8") is caller_changed


def test_pipeline_agrees_with_change_input_first(ostrel, example, monkeypatch):
    # Here the pass rewrites the imported module itself; the original build
    # must still see the float model.
    monkeypatch.setattr(
        example,
        "build_passes",
        lambda: tvm.transform.Sequential(
            [ostrel.change_input_datatype(), ostrel.remove_repeatcall(), relay.transform.InferType()]
        ),
    )
    result = example.run_pipeline(SMALL)
    assert result.failures == []
    assert result.before.data_dtype == "float32"
    assert (result.after.clips, result.after.data_dtype) == (1, "uint8")


def _no_rewrite(example, monkeypatch):
    monkeypatch.setattr(
        example, "build_passes", lambda: tvm.transform.Sequential([relay.transform.InferType()])
    )


def _input_one_level_off(example, monkeypatch):
    quantize = example.quantize
    monkeypatch.setattr(
        example, "quantize", lambda x: torch.clamp(quantize(x).int() + 1, 0, 255).to(torch.uint8)
    )


@pytest.mark.parametrize(
    "breaks, reasons",
    [
        (_no_rewrite, ["expected 2 fewer clip calls, got 3 -> 3", '"data" is float32']),
        (_input_one_level_off, ["rewritten and torch outputs differ"]),
    ],
    ids=["passes-do-nothing", "input-off-by-one"],
)
def test_failed_check_exits_nonzero_with_one_line(example, monkeypatch, capsys, breaks, reasons):
    breaks(example, monkeypatch)
    assert example.main(["--size", str(SMALL)]) == 1
    out, err = capsys.readouterr()
    assert "ok:" not in out
    lines = err.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("error: ")
    for reason in reasons:
        assert reason in lines[0]


def test_script_runs_as_a_program():
    proc = subprocess.run(
        [sys.executable, str(SCRIPT), "--size", str(SMALL)],
        capture_output=True,
        text=True,
        timeout=300,
        env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"},
    )
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[-1].startswith("ok: outputs agree (max abs diff ")
    assert "  clip calls: 3" in lines and "  clip calls: 1" in lines
    assert f'  "data": uint8 (1, 3, {SMALL}, {SMALL}), parameter 5 of 5' in lines
    assert proc.stderr == ""
