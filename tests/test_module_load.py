"""Loading `_ostrel`: the entry point, the module namespace it sets up, the
imported globals, and what happens to `sys.modules` when a load fails.

Cases that need a fresh interpreter are batched: one script runs several
loads under distinct dotted names and prints a JSON report, and the tests
below read their part of it.
"""

import builtins
import json
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

from conftest import LOADER_SOURCE, MODULE

PUBLIC = [
    "PrintVisitor", "RemoveRepeat", "remove_repeatcall", "RemoveInputQuantize",
    "change_input_datatype", "np", "torch", "nn", "tvm", "rpc", "relay",
    "graph_executor", "ExprFunctor", "ExprMutator", "ExprVisitor",
]

# Where each imported global comes from.
IMPORTED = {
    "np": "numpy",
    "torch": "torch",
    "nn": "torch.nn",
    "tvm": "tvm",
    "rpc": "tvm.rpc",
    "relay": "tvm.relay",
    "graph_executor": "tvm.contrib.graph_executor",
    "ExprFunctor": "tvm.relay.expr_functor.ExprFunctor",
    "ExprMutator": "tvm.relay.expr_functor.ExprMutator",
    "ExprVisitor": "tvm.relay.expr_functor.ExprVisitor",
}

# The seven __import__ calls the body makes with its namespace as globals:
# (name, fromlist, level).
IMPORT_CALLS = [
    ("numpy", None, 0),
    ("torch", None, 0),
    ("torch.nn", None, 0),
    ("tvm", None, 0),
    ("tvm", ("rpc", "relay"), 0),
    ("tvm.contrib", ("graph_executor",), 0),
    ("expr_functor", ("ExprFunctor", "ExprMutator", "ExprVisitor"), 2),
]


def run_script(code, *flags):
    """Runs `code` (with `load_as`) in a fresh interpreter and returns the
    JSON object it printed on its `REPORT:` line."""
    proc = subprocess.run(
        [sys.executable, *flags, "-c", LOADER_SOURCE + "\n" + code],
        capture_output=True, text=True, timeout=600,
    )
    assert proc.returncode == 0, f"script failed:\n{proc.stdout}\n{proc.stderr}"
    lines = [line for line in proc.stdout.splitlines() if line.startswith("REPORT:")]
    assert len(lines) == 1, proc.stdout + proc.stderr
    return json.loads(lines[0][len("REPORT:"):])


# Helpers shared by the scripts: describing an __import__ call and naming
# the object a global is bound to.
SCRIPT_HELPERS = r'''
import builtins, json, sys

def public(ns):
    return sorted(k for k in ns if not k.startswith("__"))

def describe_call(args, kwargs, ns):
    def show(value):
        if value is ns:
            return "G"
        if isinstance(value, tuple):
            return ["tuple", list(value)]
        return [type(value).__name__, value if value is None or isinstance(value, (int, str)) else repr(value)]
    return {
        "name": args[0] if args else None,
        "nargs": len(args),
        "kwargs": sorted(kwargs),
        "args": [show(a) for a in args[1:]],
    }

def whence(obj, candidates):
    for key, value in candidates.items():
        if value is obj:
            return key
    return "unknown: " + repr(obj)

def report(obj):
    print("REPORT:" + json.dumps(obj))
'''


def expected_call(name, fromlist, level):
    return {
        "name": name,
        "nargs": 5,
        "kwargs": [],
        "args": [
            "G",
            ["NoneType", None],
            ["NoneType", None] if fromlist is None else ["tuple", list(fromlist)],
            ["int", level],
        ],
    }


# ---------------------------------------------------------------------------
# The installed module, loaded in this process.


def test_module_attributes(ostrel, so_path):
    ns = vars(ostrel)
    assert ostrel.__name__ == MODULE
    assert sys.modules[MODULE] is ostrel
    assert ns["__package__"] == "tvm.relay.ostrel"
    assert ns["__builtins__"] is builtins.__dict__
    assert "__doc__" in ns and ns["__doc__"] is None
    assert ostrel.__file__ == so_path
    assert [name for name in PUBLIC if name not in ns] == []


def _resolve(dotted):
    """`dotted` as a module in sys.modules, else as an attribute of one."""
    if dotted in sys.modules:
        return sys.modules[dotted]
    owner, _, attr = dotted.rpartition(".")
    return getattr(sys.modules[owner], attr)


@pytest.mark.parametrize("global_name", list(IMPORTED))
def test_imported_global_is_the_library_object(ostrel, global_name):
    assert getattr(ostrel, global_name) is _resolve(IMPORTED[global_name])


def test_nn_is_the_submodule_and_torch_the_package(ostrel):
    assert ostrel.torch.__name__ == "torch"
    assert ostrel.nn.__name__ == "torch.nn"
    assert ostrel.torch.nn is ostrel.nn


# ---------------------------------------------------------------------------
# Good loads in a fresh interpreter, under several dotted names, with a
# recording builtins.__import__ installed before anything is imported.

# name -> (expected __package__, module the relative import must reach)
LOAD_NAMES = {
    MODULE: ("tvm.relay.ostrel", "tvm.relay.expr_functor"),
    "tvm.relay.other._ostrel": ("tvm.relay.other", "tvm.relay.expr_functor"),
    # Two package levels up from tvm.relay.a.b is tvm.relay.a; a stand-in
    # expr_functor is registered there with classes of its own.
    "tvm.relay.a.b._ostrel": ("tvm.relay.a.b", "tvm.relay.a.expr_functor"),
}

GOOD_LOADS_SCRIPT = SCRIPT_HELPERS + r'''
import types
NAMES = %(names)r
recorded = {name: [] for name in NAMES}
original_import = builtins.__import__

def recording_import(*args, **kwargs):
    g = args[1] if len(args) > 1 else kwargs.get("globals")
    if isinstance(g, dict) and g.get("__name__") in recorded:
        recorded[g["__name__"]].append((args, kwargs))
    return original_import(*args, **kwargs)

builtins.__import__ = recording_import

# The package alone does not load the extension.
import tvm.relay.ostrel
out = {"package_only": {
    "extension_loaded": "tvm.relay.ostrel._ostrel" in sys.modules,
    "calls": sum(len(v) for v in recorded.values()),
}}

import tvm.relay.expr_functor as ef
alias = types.ModuleType("tvm.relay.a.expr_functor")
for cls in ("ExprFunctor", "ExprMutator", "ExprVisitor"):
    setattr(alias, cls, type(cls, (getattr(ef, cls),), {}))
sys.modules["tvm.relay.a.expr_functor"] = alias

for name in NAMES:
    m = load_as(name)
    ns = vars(m)
    candidates = {key: sys.modules[key] for key in (
        "numpy", "torch", "torch.nn", "tvm", "tvm.rpc", "tvm.relay",
        "tvm.contrib.graph_executor")}
    for owner in ("tvm.relay.expr_functor", "tvm.relay.a.expr_functor"):
        for cls in ("ExprFunctor", "ExprMutator", "ExprVisitor"):
            candidates[owner + "." + cls] = getattr(sys.modules[owner], cls)
    out[name] = {
        "__name__": ns.get("__name__"),
        "registered": sys.modules.get(name) is m,
        "__package__": ns.get("__package__"),
        "builtins_dict": ns.get("__builtins__") is builtins.__dict__,
        "doc_none": "__doc__" in ns and ns["__doc__"] is None,
        "globals": {g: whence(ns.get(g), candidates) for g in %(imported)r},
        "calls": [describe_call(a, k, ns) for a, k in recorded[name]],
    }
report(out)
'''


@pytest.fixture(scope="module")
def good_loads():
    return run_script(GOOD_LOADS_SCRIPT % {"names": list(LOAD_NAMES), "imported": list(IMPORTED)})


def test_importing_the_package_does_not_load_the_extension(good_loads):
    assert good_loads["package_only"] == {"extension_loaded": False, "calls": 0}


@pytest.mark.parametrize("name", list(LOAD_NAMES))
def test_load_under_dotted_name(good_loads, name):
    package, functor_module = LOAD_NAMES[name]
    got = good_loads[name]
    assert got["__name__"] == name
    assert got["registered"] is True
    assert got["__package__"] == package
    assert got["builtins_dict"] is True
    assert got["doc_none"] is True
    expected = {
        g: where.replace("tvm.relay.expr_functor", functor_module) for g, where in IMPORTED.items()
    }
    assert got["globals"] == expected


@pytest.mark.parametrize("name", list(LOAD_NAMES))
def test_import_calls_made_with_module_namespace(good_loads, name):
    assert good_loads[name]["calls"] == [expected_call(*row) for row in IMPORT_CALLS]


# ---------------------------------------------------------------------------
# Failed loads, retries and re-imports, through the ordinary import system
# where that is what a user does.

LIFECYCLE_SCRIPT = SCRIPT_HELPERS + r'''
import importlib
FULL = "tvm.relay.ostrel._ostrel"
SELF = "tvm.relay.selfref._ostrel"
WATCH = {FULL, SELF, "_ostrel", "tvm._ostrel"}
calls = {name: [] for name in WATCH}   # (module name, globals) per load name
raise_on = {}                          # (load name, module name) -> exception
hooks = {}                             # (load name, module name) -> callable(G)
original_import = builtins.__import__

def recording_import(*args, **kwargs):
    g = args[1] if len(args) > 1 else kwargs.get("globals")
    target = g.get("__name__") if isinstance(g, dict) else None
    if target in WATCH:
        calls[target].append((args[0], g))
        if (target, args[0]) in raise_on:
            raise raise_on[(target, args[0])]
        if (target, args[0]) in hooks:
            hooks[(target, args[0])](g)
    return original_import(*args, **kwargs)

builtins.__import__ = recording_import
out = {}

# A failing import: the importer gets the very exception raised.
class TorchUnavailable(Exception):
    pass
failure = TorchUnavailable("no torch here")
raise_on[(FULL, "torch")] = failure
try:
    importlib.import_module(FULL)
    first = "loaded"
except BaseException as e:
    first = {"same_object": e is failure, "type": type(e).__name__}
first_ns = calls[FULL][0][1]
out["failed"] = {
    "error": first,
    "absent": FULL not in sys.modules,
    "calls": [n for n, _ in calls[FULL]],
    "bound": public(first_ns),
    "np_is_numpy": first_ns.get("np") is sys.modules["numpy"],
}

# Importing again after the failure runs the body again in a new module.
del raise_on[(FULL, "torch")]
before = len(calls[FULL])
second = importlib.import_module(FULL)
out["retry"] = {
    "calls": [n for n, _ in calls[FULL][before:]],
    "same_ns": all(g is vars(second) for _, g in calls[FULL][before:]),
    "new_namespace": vars(second) is not first_ns,
    "registered": sys.modules.get(FULL) is second,
    "complete": [n for n in %(public)r if n not in vars(second)],
}

# After a good load, a re-import of the same name is served without the body.
before = len(calls[FULL])
del sys.modules[FULL]
third = importlib.import_module(FULL)
out["reimport"] = {
    "new_calls": len(calls[FULL]) - before,
    "new_module": third is not second and vars(third) is not vars(second),
    "registered": sys.modules.get(FULL) is third,
    "differing": [n for n in %(public)r if getattr(third, n, None) is not getattr(second, n)],
}
# The methods keep reading the namespace the body ran in, not the copy's.
import tvm
from tvm import relay
x = relay.var("x", shape=(4,), dtype="float32")
inner = relay.clip(x, 0.0, 6.0)
third.relay = None
try:
    rewritten = third.RemoveRepeat().visit(relay.clip(inner, 0.0, 6.0))
    out["reimport"]["rewrite"] = bool(tvm.ir.structural_equal(rewritten, inner))
except BaseException as e:
    out["reimport"]["rewrite"] = repr(e)

# An import of the module's own name while its body runs.
seen = {}
def reenter(g):
    if seen:
        return  # only at the first import of "tvm" (import 4)
    mod = importlib.import_module(SELF)
    seen.update(same_ns=vars(mod) is g, registered=sys.modules.get(SELF) is mod,
                bound=public(g))
hooks[(SELF, "tvm")] = reenter
loaded = load_as(SELF)
seen["result_same"] = vars(loaded) is calls[SELF][0][1]
seen["numpy_calls"] = [n for n, _ in calls[SELF]].count("numpy")
out["self_import"] = seen

# No parent package to resolve the relative import against.
for name in ("_ostrel", "tvm._ostrel"):
    try:
        load_as(name)
        error = "loaded"
    except BaseException as e:
        error = [type(e).__name__, str(e)]
    ns = calls[name][0][1]
    out[name] = {
        "error": error,
        "absent": name not in sys.modules,
        "__package__": ns.get("__package__"),
        "bound": public(ns),
        "np_is_numpy": ns.get("np") is sys.modules["numpy"],
    }
report(out)
'''


@pytest.fixture(scope="module")
def lifecycle():
    return run_script(LIFECYCLE_SCRIPT % {"public": PUBLIC})


def test_failed_import_passes_exception_and_drops_module(lifecycle):
    assert lifecycle["failed"] == {
        "error": {"same_object": True, "type": "TorchUnavailable"},
        "absent": True,
        "calls": ["numpy", "torch"],
        "bound": ["np"],
        "np_is_numpy": True,
    }


def test_import_after_failure_runs_body_again(lifecycle):
    assert lifecycle["retry"] == {
        "calls": [row[0] for row in IMPORT_CALLS],
        "same_ns": True,
        "new_namespace": True,
        "registered": True,
        "complete": [],
    }


def test_reimport_after_success_copies_namespace_without_body(lifecycle):
    assert lifecycle["reimport"] == {
        "new_calls": 0,
        "new_module": True,
        "registered": True,
        "differing": [],
        "rewrite": True,
    }


def test_own_name_imported_during_body_gives_partial_module(lifecycle):
    assert lifecycle["self_import"] == {
        "same_ns": True,
        "registered": True,
        "bound": ["nn", "np", "torch"],
        "result_same": True,
        "numpy_calls": 1,
    }


@pytest.mark.parametrize(
    "name, package, message",
    [
        ("_ostrel", None, "attempted relative import with no known parent package"),
        ("tvm._ostrel", "tvm", "attempted relative import beyond top-level package"),
    ],
)
def test_relative_import_without_parent_package(lifecycle, name, package, message):
    assert lifecycle[name] == {
        "error": ["ImportError", message],
        "absent": True,
        "__package__": package,
        "bound": ["graph_executor", "nn", "np", "relay", "rpc", "torch", "tvm"],
        "np_is_numpy": True,
    }


# ---------------------------------------------------------------------------
# A load nested in a load: while the first body runs, an import hook drops
# its entry and loads the same file under a second name, which replaces the
# latest module. The first run holds its own module to the end.

NESTED_LOAD_SCRIPT = SCRIPT_HELPERS + r'''
import gc
import tvm
from tvm import relay
FIRST, SECOND = "tvm.relay.nested_first._ostrel", "tvm.relay.nested_second._ostrel"
original_import = builtins.__import__
seen = {}

def nesting_import(*args, **kwargs):
    g = args[1] if len(args) > 1 else None
    if not seen and isinstance(g, dict) and g.get("__name__") == FIRST and args[0] == "numpy":
        seen["first_ns"] = g
        del sys.modules[FIRST]
        seen["second"] = load_as(SECOND)
    return original_import(*args, **kwargs)

builtins.__import__ = nesting_import
try:
    first, error = load_as(FIRST), None
except BaseException as e:
    first, error = None, [type(e).__name__, str(e)]
finally:
    builtins.__import__ = original_import
second = seen["second"]
gc.collect()

x = relay.var("x", shape=(4,), dtype="float32")
inner = relay.clip(x, 0.0, 6.0)
def rewrites(module):
    out = module.RemoveRepeat().visit(relay.clip(inner, 0.0, 6.0))
    return bool(tvm.ir.structural_equal(out, inner))

report({
    "error": error,
    "first_ns": first is not None and vars(first) is seen["first_ns"],
    "first_bound": public(vars(first)) if first else None,
    "second_bound": public(vars(second)),
    "first_rewrites": rewrites(first) if first else None,
    "second_rewrites": rewrites(second),
})
'''


def test_load_nested_in_a_load_keeps_the_first_module():
    got = run_script(NESTED_LOAD_SCRIPT)  # a crash fails here
    assert got == {
        "error": None,
        "first_ns": True,
        "first_bound": sorted(PUBLIC),
        "second_bound": sorted(PUBLIC),
        "first_rewrites": True,
        "second_rewrites": True,
    }


# ---------------------------------------------------------------------------
# builtins.__import__ missing: the load fails with ImportError and the
# interpreter carries on.

NO_IMPORT_SCRIPT = SCRIPT_HELPERS + r'''
import types
out = {}
original_import = builtins.__import__

def attempt(name):
    try:
        load_as(name)
        return "loaded"
    except BaseException as e:
        return [type(e).__name__, str(e)]

del builtins.__import__
out["deleted_before"] = {"error": attempt("tvm.relay.ostrel._ostrel")}
builtins.__import__ = original_import
out["deleted_before"]["absent"] = "tvm.relay.ostrel._ostrel" not in sys.modules

def attempt_deleting_at(load_name, import_name, stand_in):
    """Loads `load_name` with an __import__ that, at its body's import of
    `import_name`, deletes builtins.__import__ and gives back `stand_in`.
    Returns what the load did, and the namespace it ran in."""
    seen = {}
    def deleting_import(*args, **kwargs):
        g = args[1] if len(args) > 1 else None
        if isinstance(g, dict) and g.get("__name__") == load_name and args[0] == import_name:
            seen["ns"] = g
            del builtins.__import__
            return stand_in
        return original_import(*args, **kwargs)
    builtins.__import__ = deleting_import
    try:
        error = attempt(load_name)
    finally:
        builtins.__import__ = original_import
    ns = seen["ns"]
    return {"error": error, "absent": load_name not in sys.modules, "bound": public(ns)}, ns

# Deleted while the imports run: the next import finds none.
stand_in = types.ModuleType("torch")
out["deleted_during"], ns = attempt_deleting_at("tvm.relay.later._ostrel", "torch", stand_in)
out["deleted_during"]["torch_is_stand_in"] = ns.get("torch") is stand_in

# Deleted by the import that gives expr_functor, a module whose ExprVisitor
# is missing at the first read and there at the second: the from-import's
# fall-back needs __import__ as well, and its absence ends the load there.
reads = []
class SecondReadFinds(types.ModuleType):
    def __getattr__(self, name):
        if name != "ExprVisitor":
            raise AttributeError(name)
        reads.append(name)
        if len(reads) == 1:
            raise AttributeError(name)
        return real_functor.ExprVisitor
import tvm.relay.expr_functor as real_functor
stand_in = SecondReadFinds("tvm.relay.expr_functor")
stand_in.__package__ = "tvm.relay"  # so that the fall-back is tried
stand_in.ExprFunctor = real_functor.ExprFunctor
stand_in.ExprMutator = real_functor.ExprMutator
out["deleted_before_fallback"], _ = attempt_deleting_at(
    "tvm.relay.fallback._ostrel", "expr_functor", stand_in)
out["deleted_before_fallback"]["reads"] = len(reads)
report(out)
print("still running")
'''


def test_missing_builtins_import_raises_import_error(run_python):
    proc = run_python(NO_IMPORT_SCRIPT)  # exit status 0 is checked
    assert proc.stdout.rstrip().endswith("still running")
    line = next(l for l in proc.stdout.splitlines() if l.startswith("REPORT:"))
    got = json.loads(line[len("REPORT:"):])
    assert got == {
        "deleted_before": {"error": ["ImportError", "__import__ not found"], "absent": True},
        "deleted_during": {
            "error": ["ImportError", "__import__ not found"],
            "absent": True,
            "bound": ["np", "torch"],
            "torch_is_stand_in": True,
        },
        "deleted_before_fallback": {
            "error": ["ImportError", "__import__ not found"],
            "absent": True,
            "bound": ["ExprFunctor", "ExprMutator", "graph_executor", "nn", "np", "relay",
                      "rpc", "torch", "tvm"],
            "reads": 1,
        },
    }


# ---------------------------------------------------------------------------
# The shared object as built and shipped.


def _dynamic_symbols(path):
    proc = subprocess.run(
        ["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True, check=True
    )
    return [tuple(line.split()[1:]) for line in proc.stdout.splitlines() if line.strip()]


def test_shared_object_exports_only_init(so_path):
    if shutil.which("nm") is None:
        pytest.skip("nm is not available")
    assert _dynamic_symbols(so_path) == [("T", "PyInit__ostrel")]


def test_wheel_holds_only_the_package(tmp_path):
    """Builds a wheel from a copy of the sources (so the project's own build
    directory is left alone) and lists what it ships."""
    root = Path(__file__).resolve().parents[1]
    files = subprocess.run(
        ["git", "-C", str(root), "ls-files", "--cached", "--others", "--exclude-standard", "-z"],
        capture_output=True, text=True, check=True,
    ).stdout.split("\0")
    source = tmp_path / "src"
    for rel in filter(None, files):
        if (root / rel).is_file():
            (source / rel).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(root / rel, source / rel)
    out = tmp_path / "wheels"
    proc = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "-q", "-w", str(out), str(source)],
        capture_output=True, text=True, timeout=900,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    (wheel,) = out.glob("*.whl")
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        shipped = sorted(n for n in names if not n.split("/", 1)[0].endswith(".dist-info"))
        so_name = "tvm/relay/ostrel/_ostrel" + sysconfig.get_config_var("EXT_SUFFIX")
        assert shipped == sorted(["tvm/relay/ostrel/__init__.py", so_name])
        if shutil.which("nm"):
            archive.extract(so_name, tmp_path / "unpacked")
            assert _dynamic_symbols(tmp_path / "unpacked" / so_name) == [("T", "PyInit__ostrel")]
