"""Taking names from the modules `_ostrel` imports: the from-import rule.

Each case loads the extension in one shared fresh interpreter (started with
`-W error::ImportWarning`) under a name of its own, after arranging what the
import of "tvm.contrib" (or of expr_functor) hands back. The script prints one
JSON report; each test checks one case of it.
"""

import importlib.util

import pytest

from test_module_load import SCRIPT_HELPERS, run_script

EXPR_FUNCTOR_FILE = importlib.util.find_spec("tvm.relay.expr_functor").origin

FROM_IMPORT_SCRIPT = SCRIPT_HELPERS + r'''
import types, warnings
import numpy, torch, torch.nn, tvm, tvm.rpc, tvm.relay, tvm.contrib
import tvm.contrib.graph_executor
import tvm.relay.expr_functor as ef

GRAPH_EXECUTOR = sys.modules["tvm.contrib.graph_executor"]
SENTINEL = object()
TABLE = {("numpy", None, 0), ("torch", None, 0), ("torch.nn", None, 0),
         ("tvm", None, 0), ("tvm", ("rpc", "relay"), 0),
         ("tvm.contrib", ("graph_executor",), 0),
         ("expr_functor", ("ExprFunctor", "ExprMutator", "ExprVisitor"), 2)}
original_import = builtins.__import__
current = {}

def case_import(*args, **kwargs):
    c = current.get("case")
    g = args[1] if len(args) > 1 else None
    if c is None or not isinstance(g, dict) or g.get("__name__") != c["load_name"]:
        return original_import(*args, **kwargs)
    c["ns"] = g
    key = (args[0], args[3] if len(args) > 3 else None, args[4] if len(args) > 4 else None)
    if key in TABLE and len(args) > 2 and args[2] is None:
        if key[0] == "tvm.contrib" and "contrib" in c:
            return c["contrib"]
        return original_import(*args, **kwargs)
    c["other_calls"].append(describe_call(args, kwargs, g))
    if args[0] in c.get("on_import", {}):
        return c["on_import"][args[0]]()
    return original_import(*args, **kwargs)

builtins.__import__ = case_import


class Plain:
    """Not a module; counts the reads of graph_executor it cannot serve."""
    def __init__(self, **attrs):
        self.__dict__.update(attrs)
        self.__dict__["misses"] = 0
    def __getattr__(self, name):
        if name == "graph_executor":
            self.__dict__["misses"] += 1
        raise AttributeError(name)


def counted_module(name, **attrs):
    """A module whose failed reads of graph_executor are counted."""
    m = types.ModuleType(name)
    vars(m).update(attrs)
    def __getattr__(attr):
        if attr == "graph_executor":
            vars(m)["misses"] = vars(m).get("misses", 0) + 1
        raise AttributeError(attr)
    m.__getattr__ = __getattr__
    return m


cases = {}

def case(fn):
    cases[fn.__name__] = fn
    return fn

@case
def missing_expr_visitor(c):
    saved = ef.ExprVisitor
    del ef.ExprVisitor
    c["teardown"] = lambda: setattr(ef, "ExprVisitor", saved)

@case
def submodule_only_in_sys_modules(c):
    del tvm.contrib.graph_executor
    c["teardown"] = lambda: setattr(tvm.contrib, "graph_executor", GRAPH_EXECUTOR)

@case
def non_module_named(c):
    c["contrib"] = Plain(__name__="fake.contrib", __file__="/nowhere/contrib.py",
                         __package__="tvm.contrib")

@case
def non_module_unnamed(c):
    c["contrib"] = Plain()

RUNTIME = RuntimeError("graph_executor is broken")

@case
def module_getattr_raises(c):
    m = types.ModuleType("tvm.contrib")
    m.__package__ = "tvm.contrib"
    def __getattr__(attr):
        raise RUNTIME
    m.__getattr__ = __getattr__
    c["contrib"] = m
    c["expected_exception"] = RUNTIME

@case
def module_subclass_raises(c):
    class Contrib(types.ModuleType):
        def __getattr__(self, attr):
            raise RUNTIME
    m = Contrib("tvm.contrib")
    m.__package__ = "tvm.contrib"
    c["contrib"] = m
    c["expected_exception"] = RUNTIME

@case
def no_package_no_spec_with_path(c):
    c["contrib"] = counted_module("tvm.contrib", __path__=[])
    c["record_warnings"] = True

@case
def no_package_no_spec_with_path_as_error(c):
    c["contrib"] = counted_module("tvm.contrib", __path__=[])

@case
def no_package_no_spec_no_dot(c):
    c["contrib"] = counted_module("fakemod")
    c["record_warnings"] = True

@case
def package_differs_from_spec_parent(c):
    c["contrib"] = counted_module("tvm.contrib", __package__="tvm.contrib",
                                  __spec__=types.SimpleNamespace(parent="tvm.elsewhere"))
    c["record_warnings"] = True

@case
def package_differs_from_spec_parent_as_error(c):
    c["contrib"] = counted_module("tvm.contrib", __package__="tvm.contrib",
                                  __spec__=types.SimpleNamespace(parent="tvm.elsewhere"))

@case
def spec_parent_when_no_package(c):
    c["contrib"] = counted_module("fakemod", __spec__=types.SimpleNamespace(parent="tvm.contrib"))
    c["record_warnings"] = True

@case
def package_not_a_string(c):
    c["contrib"] = counted_module("tvm.contrib", __package__=5)

@case
def spec_parent_not_a_string(c):
    c["contrib"] = counted_module("tvm.contrib", __spec__=types.SimpleNamespace(parent=3))

@case
def name_missing(c):
    m = counted_module("tvm.contrib")
    del vars(m)["__name__"]
    c["contrib"] = m
    c["record_warnings"] = True

@case
def name_not_a_string(c):
    m = counted_module("tvm.contrib")
    vars(m)["__name__"] = 7
    c["contrib"] = m
    c["record_warnings"] = True

@case
def empty_package_file_not_a_string(c):
    c["contrib"] = counted_module("fakemod", __package__="", __file__=42)

@case
def fallback_failure_is_dropped(c):
    c["contrib"] = counted_module("fakepkg", __package__="fakepkg", __file__="/nowhere/fakepkg.py")
    def fail():
        raise RuntimeError("fallback failed")
    c["on_import"] = {"fakepkg.graph_executor": fail}

@case
def fallback_without_entry_reads_again(c):
    m = counted_module("fakepkg2", __package__="fakepkg2")
    def provide():
        # The import "succeeds" and sets the attribute, but registers nothing.
        vars(m)["graph_executor"] = SENTINEL
        return m
    c["contrib"] = m
    c["on_import"] = {"fakepkg2.graph_executor": provide}


def run_case(case_name):
    load_name = "tvm.relay.%s._ostrel" % case_name
    c = {"load_name": load_name, "other_calls": []}
    cases[case_name](c)
    current["case"] = c
    result = {}
    with warnings.catch_warnings(record=True) as caught:
        if c.get("record_warnings"):
            warnings.simplefilter("always", ImportWarning)
        try:
            m = load_as(load_name)
            result["outcome"] = "loaded"
            result["graph_executor"] = whence(m.graph_executor, {
                "tvm.contrib.graph_executor": GRAPH_EXECUTOR, "sentinel": SENTINEL})
        except BaseException as e:
            result["outcome"] = "raised"
            result["type"] = type(e).__name__
            result["message"] = e.args[0] if len(e.args) == 1 else repr(e.args)
            if isinstance(e, ImportError):
                result["name_path"] = [e.name, e.path]
            if "expected_exception" in c:
                result["same_object"] = e is c["expected_exception"]
    current.clear()
    if "teardown" in c:
        c["teardown"]()
    result["registered"] = load_name in sys.modules
    result["warnings"] = [[w.category.__name__, str(w.message)] for w in caught
                          if issubclass(w.category, ImportWarning)]
    result["other_calls"] = c["other_calls"]
    contrib = c.get("contrib")
    if contrib is not None:
        result["misses"] = vars(contrib).get("misses", 0)
    ns = c.get("ns", {})
    result["bound"] = public(ns)
    result["functor_bases"] = [ns.get(n) is getattr(ef, n, None)
                               for n in ("ExprFunctor", "ExprMutator") if n in ns]
    return result

report({name: run_case(name) for name in cases})
'''


def fallback(full_name):
    """The fall-back import of a missing submodule: absolute, G as globals
    and locals, an empty fromlist."""
    return {
        "name": full_name,
        "nargs": 5,
        "kwargs": [],
        "args": ["G", "G", ["tuple", []], ["int", 0]],
    }


CANT_RESOLVE = (
    "can't resolve package from __spec__ or __package__, falling back on __name__ and __path__"
)
LOADED = {"outcome": "loaded", "graph_executor": "tvm.contrib.graph_executor", "registered": True}
UP_TO_CONTRIB = ["np", "nn", "relay", "rpc", "torch", "tvm"]


def cannot_import(name, module, location):
    return {
        "outcome": "raised",
        "type": "ImportError",
        "message": f"cannot import name {name!r} from {module!r} ({location})",
        "name_path": [None, None],
        "registered": False,
    }


def raised(type_name, message):
    return {"outcome": "raised", "type": type_name, "message": message, "registered": False}


CASES = {
    # A name missing from expr_functor: the fall-back tries the submodule
    # tvm.relay.ExprVisitor, its failure is dropped, and the names taken
    # before stay bound in the dropped namespace.
    "missing_expr_visitor": {
        **cannot_import("ExprVisitor", "tvm.relay.expr_functor", EXPR_FUNCTOR_FILE),
        "other_calls": [fallback("tvm.relay.ExprVisitor")],
        "bound": sorted(UP_TO_CONTRIB + ["graph_executor", "ExprFunctor", "ExprMutator"]),
        "functor_bases": [True, True],
    },
    "submodule_only_in_sys_modules": {
        **LOADED,
        "other_calls": [fallback("tvm.contrib.graph_executor")],
    },
    # Not a module: read once, no fall-back, never a file name.
    "non_module_named": {
        **cannot_import("graph_executor", "fake.contrib", "unknown location"),
        "other_calls": [],
        "misses": 1,
        "bound": sorted(UP_TO_CONTRIB),
    },
    "non_module_unnamed": {
        **cannot_import("graph_executor", "<unknown module name>", "unknown location"),
        "other_calls": [],
        "misses": 1,
    },
    # A read failing otherwise than with AttributeError passes unchanged.
    "module_getattr_raises": {
        "outcome": "raised", "type": "RuntimeError", "same_object": True,
        "registered": False, "other_calls": [],
    },
    "module_subclass_raises": {
        "outcome": "raised", "type": "RuntimeError", "same_object": True,
        "registered": False, "other_calls": [],
    },
    # Package from __name__ (a package, since it has __path__).
    "no_package_no_spec_with_path": {
        **LOADED,
        "warnings": [["ImportWarning", CANT_RESOLVE]],
        "other_calls": [fallback("tvm.contrib.graph_executor")],
        "misses": 1,
    },
    "no_package_no_spec_with_path_as_error": {
        **raised("ImportWarning", CANT_RESOLVE),
        "other_calls": [],
        "misses": 1,
    },
    # No "." and no __path__: no package, so no fall-back; a second read.
    "no_package_no_spec_no_dot": {
        **cannot_import("graph_executor", "fakemod", "unknown location"),
        "warnings": [["ImportWarning", CANT_RESOLVE]],
        "other_calls": [],
        "misses": 2,
    },
    # __package__ wins over a differing __spec__.parent, with a warning.
    "package_differs_from_spec_parent": {
        **LOADED,
        "warnings": [["ImportWarning", "__package__ != __spec__.parent"]],
        "other_calls": [fallback("tvm.contrib.graph_executor")],
    },
    "package_differs_from_spec_parent_as_error": {
        **raised("ImportWarning", "__package__ != __spec__.parent"),
        "other_calls": [],
    },
    "spec_parent_when_no_package": {
        **LOADED,
        "warnings": [],
        "other_calls": [fallback("tvm.contrib.graph_executor")],
    },
    "package_not_a_string": {
        **raised("TypeError", "package must be a string"),
        "other_calls": [],
        "misses": 1,
    },
    "spec_parent_not_a_string": {
        **raised("TypeError", "__spec__.parent must be a string"),
        "other_calls": [],
    },
    "name_missing": {
        **raised("KeyError", "'__name__' not in globals"),
        "warnings": [["ImportWarning", CANT_RESOLVE]],
        "other_calls": [],
    },
    "name_not_a_string": {
        **raised("TypeError", "__name__ must be a string"),
        "warnings": [["ImportWarning", CANT_RESOLVE]],
        "other_calls": [],
    },
    # An empty package gives no fall-back; a non-string __file__ no location.
    "empty_package_file_not_a_string": {
        **cannot_import("graph_executor", "fakemod", "unknown location"),
        "warnings": [],
        "other_calls": [],
        "misses": 2,
    },
    "fallback_failure_is_dropped": {
        **cannot_import("graph_executor", "fakepkg", "/nowhere/fakepkg.py"),
        "other_calls": [fallback("fakepkg.graph_executor")],
        "misses": 2,
    },
    # The fall-back succeeded but left no sys.modules entry: read again.
    "fallback_without_entry_reads_again": {
        "outcome": "loaded",
        "graph_executor": "sentinel",
        "registered": True,
        "other_calls": [fallback("fakepkg2.graph_executor")],
        "misses": 1,
    },
}


@pytest.fixture(scope="module")
def from_import_report():
    return run_script(FROM_IMPORT_SCRIPT, "-W", "error::ImportWarning")


def test_every_case_ran(from_import_report):
    assert sorted(from_import_report) == sorted(CASES)


@pytest.mark.parametrize("case", list(CASES))
def test_from_import_rule(from_import_report, case):
    got = from_import_report[case]
    expected = CASES[case]
    assert {key: got.get(key) for key in expected} == expected
