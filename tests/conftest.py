"""Shared fixtures: the installed module, its shared object, and a way to run
code in a fresh interpreter for cases that poison the process."""

import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

MODULE = "tvm.relay.ostrel._ostrel"

# OSTREL_EXTENSION_DIR names a directory with another build of the shared
# object (scripts/sanitize sets it): that build is found before the installed
# one, here and in the interpreters that the tests start.
EXTENSION_DIR = os.environ.get("OSTREL_EXTENSION_DIR")
if EXTENSION_DIR:
    import tvm.relay.ostrel as _package

    _package.__path__.insert(0, EXTENSION_DIR)


def _so_path():
    spec = importlib.util.find_spec(MODULE)
    assert spec is not None and spec.origin, "the package is not installed"
    return spec.origin


SO_PATH = _so_path()

# Loads the shared object under any name, with a spec of our own, so that
# the entry point runs again for a name it has not seen in this process.
LOADER_SOURCE = f"""
import importlib.machinery, importlib.util, sys
SO_PATH = {SO_PATH!r}

def load_as(name, path=SO_PATH):
    # Runs the entry point under `name`; on failure sys.modules stays as
    # the module itself left it.
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)  # calls PyInit__ostrel
    loader.exec_module(module)
    return module
"""

if EXTENSION_DIR:
    # A child resolves the module's own name to the same build, through a
    # finder ahead of the others that imports nothing before the script does.
    LOADER_SOURCE += f"""
class _ExtensionDirFinder:
    @staticmethod
    def find_spec(fullname, path=None, target=None):
        if fullname != {MODULE!r}:
            return None
        loader = importlib.machinery.ExtensionFileLoader(fullname, SO_PATH)
        return importlib.util.spec_from_file_location(fullname, SO_PATH, loader=loader)

sys.meta_path.insert(0, _ExtensionDirFinder)
"""


@pytest.fixture(scope="session")
def ostrel():
    return importlib.import_module(MODULE)


@pytest.fixture(scope="session")
def so_path():
    return SO_PATH


@pytest.fixture
def run_python():
    """Runs `code` in a fresh interpreter (with `load_as` predefined) and
    returns the CompletedProcess; `flags` go before `-c`."""

    def run(code, *flags, check=True, timeout=300):
        source = LOADER_SOURCE + "\n" + textwrap.dedent(code)
        proc = subprocess.run(
            [sys.executable, *flags, "-c", source],
            capture_output=True,
            text=True,
            timeout=timeout,
            env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"},
        )
        if check and proc.returncode != 0:
            raise AssertionError(
                f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
            )
        return proc

    return run


@pytest.fixture
def rec(monkeypatch):
    """ExprMutator.visit_call replaced by a recorder returning a sentinel."""
    from tvm.relay.expr_functor import ExprMutator

    from standins import Recorder

    recorder = Recorder()

    def visit_call(self, call):
        recorder.log.append(("base", call))
        return recorder.result

    monkeypatch.setattr(ExprMutator, "visit_call", visit_call)
    return recorder


@pytest.fixture
def fake_relay(monkeypatch, ostrel, rec):
    """The module global `relay` bound to a recording namespace whose
    expr.Call and expr.Var are the stand-in classes."""
    from standins import FakeCall, FakeVar, Node

    expr = Node(rec.log, "relay.expr", Call=FakeCall, Var=FakeVar)
    monkeypatch.setitem(ostrel.__dict__, "relay", Node(rec.log, "relay", expr=expr))
    return rec
