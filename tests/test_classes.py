"""The five classes of the module, their method objects, and the way the
visitor and mutator methods reach their base class through `__class__` and
`super`.

Cases that have to swap TVM attributes before the module body reads them,
or that leave the process in a state nobody else should see, run in a fresh
interpreter through `load_as`; everything else runs against the installed
module and restores what it patches."""

import functools
import inspect
import json
import types

import pytest
import tvm
from tvm import relay
from tvm.relay.expr_functor import ExprMutator, ExprVisitor

VISITOR_CLASSES = ("PrintVisitor", "RemoveRepeat", "RemoveInputQuantize")
PASS_CLASSES = ("remove_repeatcall", "change_input_datatype")
CLASS_NAMES = ("PrintVisitor", "RemoveRepeat", "remove_repeatcall",
               "RemoveInputQuantize", "change_input_datatype")

# (class, method, parameters, holds the class's __class__ cell)
METHODS = [
    ("PrintVisitor", "__init__", ("self",), True),
    ("PrintVisitor", "visit", ("self", "expr"), True),
    ("RemoveRepeat", "__init__", ("self",), True),
    ("RemoveRepeat", "visit_call", ("self", "call"), True),
    ("remove_repeatcall", "__init__", ("self",), False),
    ("remove_repeatcall", "transform_function", ("self", "func", "mod", "ctx"), False),
    ("RemoveInputQuantize", "__init__", ("self",), True),
    ("RemoveInputQuantize", "visit_call", ("self", "call"), True),
    ("change_input_datatype", "__init__", ("self",), False),
    ("change_input_datatype", "transform_module", ("self", "mod", "ctx"), False),
]
METHOD_IDS = [f"{c}.{m}" for c, m, _, _ in METHODS]

BASE_OF = {"PrintVisitor": ExprVisitor, "RemoveRepeat": ExprMutator,
           "RemoveInputQuantize": ExprMutator}

EMPTY_CELL = "free variable '__class__' referenced before assignment in enclosing scope"


def undecorated(decorated):
    """The class the module's statement made, before TVM's pass decorator
    wrapped it: the wrapper's __init__ closes over it as `pass_cls`."""
    init = decorated.__init__
    cells = dict(zip(init.__code__.co_freevars, init.__closure__))
    return cells["pass_cls"].cell_contents


@pytest.fixture(scope="module")
def classes(ostrel):
    found = {name: getattr(ostrel, name) for name in VISITOR_CLASSES}
    for name in PASS_CLASSES:
        found[name] = undecorated(getattr(ostrel, name))
    return found


@pytest.fixture
def data():
    return relay.var("data", shape=(1, 3), dtype="float32")


@pytest.fixture
def plain_call(data):
    # Matches neither mutator's pattern, so both hand it to their base.
    return relay.exp(data)


def plain_function(qualname, params):
    """A `def` with the same parameters and qualified name, to hold the
    method's argument errors against."""
    scope = {}
    exec(f"def f({', '.join(params)}):\n    pass", scope)
    f = scope["f"]
    f.__qualname__ = qualname
    return f


def type_error(call):
    with pytest.raises(TypeError) as excinfo:
        call()
    return str(excinfo.value)


class SuperRecorder:
    """Stands in for `super` as a module global: records its arguments and
    returns an object whose base methods record theirs."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        self.calls.append(("super", args))
        proxy = types.SimpleNamespace()
        for attr in ("__init__", "visit", "visit_call"):
            setattr(proxy, attr, functools.partial(self._base, attr))
        return proxy

    def _base(self, attr, *args, **kwargs):
        self.calls.append((attr, args, kwargs))
        return ("from base", attr)


# --- method objects ---------------------------------------------------------


@pytest.mark.parametrize("cls_name, method, params, has_cell", METHODS, ids=METHOD_IDS)
def test_method_object_attributes(ostrel, classes, monkeypatch, cls_name, method, params,
                                  has_cell):
    cls = classes[cls_name]
    f = cls.__dict__[method]
    assert f.__name__ == method
    assert f.__qualname__ == f"{cls_name}.{method}"
    assert f.__module__ == ostrel.__name__
    assert f.__doc__ is None
    assert f.__defaults__ is None
    assert f.__kwdefaults__ is None
    assert f.__annotations__ == {}
    assert f.__annotations__ is f.__annotations__
    assert f.__globals__ is ostrel.__dict__

    if has_cell:
        assert type(f.__closure__) is tuple and len(f.__closure__) == 1
        assert isinstance(f.__closure__[0], types.CellType)
        assert f.__closure__[0].cell_contents is cls
    else:
        assert f.__closure__ is None

    assert f.__dict__ == {}
    monkeypatch.setattr(f, "tag", "set by a test", raising=False)
    assert f.tag == "set by a test"
    assert f.__dict__ == {"tag": "set by a test"}

    # __module__ follows the module's __name__ until it is set on the function.
    monkeypatch.setitem(ostrel.__dict__, "__name__", "renamed.elsewhere")
    assert f.__module__ == "renamed.elsewhere"


@pytest.mark.parametrize("cls_name, method, params, has_cell", METHODS, ids=METHOD_IDS)
def test_method_binding(classes, cls_name, method, params, has_cell):
    cls = classes[cls_name]
    f = cls.__dict__[method]
    instance = cls()

    assert getattr(cls, method) is f
    assert f.__get__(None, cls) is f
    for bound in (getattr(instance, method), f.__get__(instance, cls), f.__get__(instance)):
        assert isinstance(bound, types.MethodType)
        assert bound.__self__ is instance
        assert bound.__func__ is f


@pytest.mark.parametrize("cls_name", VISITOR_CLASSES)
def test_methods_of_a_class_share_one_cell(classes, cls_name):
    cls = classes[cls_name]
    init = cls.__dict__["__init__"]
    second = cls.__dict__["visit" if cls_name == "PrintVisitor" else "visit_call"]
    assert init.__closure__[0] is second.__closure__[0]
    assert init.__closure__[0].cell_contents is cls


@pytest.mark.parametrize("cls_name, method, params, has_cell", METHODS, ids=METHOD_IDS)
def test_update_wrapper_takes_a_method_object(classes, cls_name, method, params, has_cell):
    f = classes[cls_name].__dict__[method]

    def wrapper(*args, **kwargs):
        return f(*args, **kwargs)

    assert functools.update_wrapper(wrapper, f) is wrapper
    assert wrapper.__wrapped__ is f
    assert inspect.unwrap(wrapper) is f
    assert wrapper.__name__ == method
    assert wrapper.__qualname__ == f"{cls_name}.{method}"
    assert wrapper.__module__ == f.__module__
    assert wrapper.__doc__ is None
    assert wrapper.__annotations__ == {}
    assert wrapper.__dict__ == {"__wrapped__": f}


# --- argument binding -------------------------------------------------------


def binding_failures(params):
    """(label, positional, keywords) calls that cannot bind to `params`."""
    n = len(params)
    a = object()
    yield "nothing", (), {}
    if n > 1:
        yield "all but the last", (a,) * (n - 1), {}
        yield "last by keyword, others missing", (), {params[-1]: a}
    yield "one too many", (a,) * (n + 1), {}
    yield "unknown keyword", (a,) * n, {"x": a}
    yield "unknown keyword before missing", (), {"x": a}
    yield "twice", (a,) * n, {params[0]: a}
    yield "twice and one too many", (a,) * (n + 1), {params[-1]: a}


BINDING_CASES = [
    pytest.param(cls_name, method, params, args, kwargs, id=f"{cls_name}.{method}-{label}")
    for cls_name, method, params, _ in METHODS
    for label, args, kwargs in binding_failures(params)
]


@pytest.mark.parametrize("cls_name, method, params, args, kwargs", BINDING_CASES)
def test_binding_errors_are_those_of_a_plain_function(ostrel, classes, monkeypatch, cls_name,
                                                      method, params, args, kwargs):
    f = classes[cls_name].__dict__[method]
    reference = plain_function(f"{cls_name}.{method}", params)
    expected = type_error(lambda: reference(*args, **kwargs))

    recorder = SuperRecorder()
    monkeypatch.setitem(ostrel.__dict__, "super", recorder)
    assert type_error(lambda: f(*args, **kwargs)) == expected
    assert recorder.calls == []


EXPLICIT_BINDING_CASES = [
    ("unbound, no expr", lambda c: c.PrintVisitor.visit(c.pv),
     "PrintVisitor.visit() missing 1 required positional argument: 'expr'"),
    ("bound, no expr", lambda c: c.pv.visit(),
     "PrintVisitor.visit() missing 1 required positional argument: 'expr'"),
    ("unbound, nothing", lambda c: c.PrintVisitor.visit(),
     "PrintVisitor.visit() missing 2 required positional arguments: 'self' and 'expr'"),
    ("bound, two exprs", lambda c: c.pv.visit(c.e, c.e),
     "PrintVisitor.visit() takes 2 positional arguments but 3 were given"),
    ("bound, unknown keyword", lambda c: c.pv.visit(c.e, x=1),
     "PrintVisitor.visit() got an unexpected keyword argument 'x'"),
    ("bound, expr twice", lambda c: c.pv.visit(c.e, expr=c.e),
     "PrintVisitor.visit() got multiple values for argument 'expr'"),
    ("unbound, self twice", lambda c: c.PrintVisitor.visit(c.pv, c.e, self=c.pv),
     "PrintVisitor.visit() got multiple values for argument 'self'"),
    ("transform_function, nothing", lambda c: c.remove_repeatcall.transform_function(),
     "remove_repeatcall.transform_function() missing 4 required positional arguments: "
     "'self', 'func', 'mod', and 'ctx'"),
    ("transform_module, only self", lambda c: c.change_input_datatype.transform_module(c.cid),
     "change_input_datatype.transform_module() missing 2 required positional arguments: "
     "'mod' and 'ctx'"),
    ("pass constructor, one more", lambda c: c.remove_repeatcall.__init__(c.rrc, 1),
     "remove_repeatcall.__init__() takes 1 positional argument but 2 were given"),
    ("mutator constructor, one more", lambda c: c.RemoveRepeat(1),
     "RemoveRepeat.__init__() takes 1 positional argument but 2 were given"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in EXPLICIT_BINDING_CASES],
                         ids=[c[0] for c in EXPLICIT_BINDING_CASES])
def test_binding_error_messages(ostrel, classes, monkeypatch, data, call, message):
    c = types.SimpleNamespace(**classes, e=data)
    c.pv = classes["PrintVisitor"]()
    c.cid = classes["change_input_datatype"]()
    c.rrc = classes["remove_repeatcall"]()

    base_visits = []
    monkeypatch.setattr(ExprVisitor, "visit", lambda self, expr: base_visits.append(expr))
    monkeypatch.setattr(ExprMutator, "__init__", lambda self: base_visits.append(self))
    recorder = SuperRecorder()
    monkeypatch.setitem(ostrel.__dict__, "super", recorder)

    assert type_error(lambda: call(c)) == message
    assert base_visits == []
    assert recorder.calls == []


# --- the classes ------------------------------------------------------------


@pytest.mark.parametrize("cls_name", CLASS_NAMES)
def test_class_statement_results(ostrel, classes, cls_name):
    cls = classes[cls_name]
    second = {"PrintVisitor": "visit", "RemoveRepeat": "visit_call",
              "RemoveInputQuantize": "visit_call", "remove_repeatcall": "transform_function",
              "change_input_datatype": "transform_module"}[cls_name]
    expected_bases = (BASE_OF[cls_name],) if cls_name in BASE_OF else (object,)

    assert type(cls) is type
    assert cls.__name__ == cls_name
    assert cls.__qualname__ == cls_name
    assert cls.__module__ == ostrel.__name__
    assert cls.__doc__ is None
    assert cls.__bases__ == expected_bases
    # The namespace got __module__, __qualname__ (which type() takes out)
    # and the two methods, in particular no __orig_bases__.
    assert set(cls.__dict__) - {"__dict__", "__weakref__"} == {
        "__module__", "__doc__", "__init__", second}


def test_pass_globals_are_what_the_decorators_returned(ostrel, classes):
    for name, base in (("remove_repeatcall", relay.transform.FunctionPass),
                       ("change_input_datatype", tvm.transform.ModulePass)):
        decorated = getattr(ostrel, name)
        assert decorated is not classes[name]
        assert issubclass(decorated, base)
        assert decorated.__name__ == name
        assert decorated.__init__.__wrapped__ is classes[name].__dict__["__init__"]


@pytest.mark.parametrize("cls_name", PASS_CLASSES)
def test_pass_class_constructor_does_nothing(classes, cls_name):
    cls = classes[cls_name]
    instance = object.__new__(cls)
    assert cls.__init__(instance) is None
    assert instance.__dict__ == {}
    assert cls().__dict__ == {}
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        cls.__init__(instance, None)
    assert instance.__dict__ == {}


# --- zero-argument base lookup ---------------------------------------------


def test_visit_hands_back_the_base_result(classes, monkeypatch, capfd, data):
    PrintVisitor = classes["PrintVisitor"]
    visitor = PrintVisitor()
    result = object()
    seen = []

    def base_visit(self, expr):
        seen.append((self, expr))
        return result

    monkeypatch.setattr(ExprVisitor, "visit", base_visit)
    assert visitor.visit(data) is result
    assert visitor.visit(expr=data) is result
    assert PrintVisitor.visit(self=visitor, expr=data) is result
    assert PrintVisitor.visit(visitor, data) is result
    # a keyword that is equal to the parameter name but not the same object
    assert visitor.visit(**{"".join(["ex", "pr"]): data}) is result
    assert seen == [(visitor, data)] * 5
    assert capfd.readouterr() == ("", "")


def test_visit_walks_a_real_function(classes, capfd, data):
    func = relay.Function([data], relay.clip(relay.exp(data), 0.0, 1.0))
    visitor = classes["PrintVisitor"]()
    assert visitor.visit(func) is None
    # TVM's visitor memoises every node it has been through.
    assert func in visitor.memo_map and data in visitor.memo_map
    assert capfd.readouterr() == ("", "")


def test_lookup_starts_after_the_class_in_the_cell(classes, monkeypatch, data):
    PrintVisitor = classes["PrintVisitor"]
    monkeypatch.setattr(ExprVisitor, "visit", lambda self, expr: ("ExprVisitor", expr))

    class Plain(PrintVisitor):
        pass

    class Overriding(PrintVisitor):
        def visit(self, expr):
            return ("Overriding", super().visit(expr))

    class Mixin(ExprVisitor):
        def visit(self, expr):
            return ("Mixin", super().visit(expr))

    class Diamond(PrintVisitor, Mixin):
        pass

    # A lookup that started after type(self) would recurse without end here.
    assert Plain().visit(data) == ("ExprVisitor", data)
    assert Overriding().visit(data) == ("Overriding", ("ExprVisitor", data))
    # The next class in the instance's MRO, not PrintVisitor's own base.
    assert Diamond().visit(data) == ("Mixin", ("ExprVisitor", data))


@pytest.mark.parametrize("cls_name", VISITOR_CLASSES)
def test_constructor_drops_the_base_result(classes, monkeypatch, cls_name):
    cls = classes[cls_name]
    calls = []

    def base_init(self):
        calls.append(self)
        return 5

    monkeypatch.setattr(BASE_OF[cls_name], "__init__", base_init)
    instance = object.__new__(cls)
    assert cls.__init__(instance) is None
    assert calls == [instance]


@pytest.mark.parametrize("cls_name", VISITOR_CLASSES)
def test_base_constructor_error_reaches_the_creator(classes, monkeypatch, cls_name):
    class ConstructorError(Exception):
        pass

    error = ConstructorError("base refused")

    def base_init(self):
        raise error

    monkeypatch.setattr(BASE_OF[cls_name], "__init__", base_init)
    with pytest.raises(ConstructorError) as excinfo:
        classes[cls_name]()
    assert excinfo.value is error


# (class, method, extra arguments after self, what the base call gives back)
DELEGATING = [
    ("PrintVisitor", "__init__", ()),
    ("PrintVisitor", "visit", ("expr",)),
    ("RemoveRepeat", "__init__", ()),
    ("RemoveRepeat", "visit_call", ("call",)),
    ("RemoveInputQuantize", "__init__", ()),
    ("RemoveInputQuantize", "visit_call", ("call",)),
]


def delegating_call(classes, data, plain_call, cls_name, method, extra, with_instance=True):
    """The class, the method object, an instance (or None) and the arguments
    after self for one row of DELEGATING."""
    cls = classes[cls_name]
    instance = cls() if with_instance else None
    args = [{"expr": data, "call": plain_call}[name] for name in extra]
    return cls, cls.__dict__[method], instance, args


@pytest.mark.parametrize("with_instance", [True, False], ids=["instance", "None"])
@pytest.mark.parametrize("cls_name, method, extra", DELEGATING,
                         ids=[f"{c}.{m}" for c, m, _ in DELEGATING])
def test_module_global_super_replaces_the_builtin(ostrel, classes, monkeypatch, data,
                                                  plain_call, with_instance, cls_name,
                                                  method, extra):
    cls, f, instance, args = delegating_call(classes, data, plain_call, cls_name, method, extra,
                                             with_instance)

    recorder = SuperRecorder()
    monkeypatch.setitem(ostrel.__dict__, "super", recorder)
    result = f(instance, *args)

    expected_super_args = (cls, instance) if with_instance else (cls,)
    assert recorder.calls == [("super", expected_super_args), (method, tuple(args), {})]
    assert result == (None if method == "__init__" else ("from base", method))

    # Without the global, the builtin is back at the next call.
    monkeypatch.delitem(ostrel.__dict__, "super")
    if with_instance:
        f(instance, *args)
    else:
        # The builtin's super(cls) is unbound: `visit`/`visit_call` are not
        # found on it, and its own __init__ wants a __class__ cell in the
        # calling frame. Either way the builtin's own error comes through.
        with pytest.raises(Exception) as expected:
            getattr(super(cls), method)(*args)
        with pytest.raises(type(expected.value)) as excinfo:
            f(instance, *args)
        assert str(excinfo.value) == str(expected.value)
    assert len(recorder.calls) == 2


class Finalised:
    """Logs its own release."""

    def __init__(self, log, label):
        self.log, self.label = log, label

    def __del__(self):
        self.log.append(self.label)


@pytest.mark.parametrize("cls_name, method, extra", DELEGATING,
                         ids=[f"{c}.{m}" for c, m, _ in DELEGATING])
def test_super_object_is_released_before_the_base_result(ostrel, classes, monkeypatch, data,
                                                         plain_call, cls_name, method, extra):
    _, f, instance, args = delegating_call(classes, data, plain_call, cls_name, method, extra)
    log = []

    def fake_super(*super_args):
        proxy = Finalised(log, "super")
        setattr(proxy, method, lambda *a: Finalised(log, "result"))
        return proxy

    monkeypatch.setitem(ostrel.__dict__, "super", fake_super)
    result = f(instance, *args)
    if method == "__init__":
        assert result is None and log == ["super", "result"]
    else:
        assert isinstance(result, Finalised) and log == ["super"]


@pytest.mark.parametrize("cls_name, method, extra", DELEGATING,
                         ids=[f"{c}.{m}" for c, m, _ in DELEGATING])
def test_failing_namespace_lookup_of_super_passes_its_error(ostrel, classes, monkeypatch, data,
                                                            plain_call, cls_name, method, extra):
    _, f, instance, args = delegating_call(classes, data, plain_call, cls_name, method, extra)
    error = LookupError("no comparing today")

    class Collides:
        """Shares the hash of "super", so looking that name up compares with it."""

        def __hash__(self):
            return hash("super")

        def __eq__(self, other):
            raise error

    monkeypatch.setitem(ostrel.__dict__, Collides(), None)
    # Not the builtin found after a dropped error, nor a SystemError.
    with pytest.raises(LookupError) as excinfo:
        f(instance, *args)
    assert excinfo.value is error


def test_super_refusing_the_instance_passes_its_error(classes, data):
    PrintVisitor = classes["PrintVisitor"]
    stranger = object()
    with pytest.raises(TypeError) as expected:
        super(PrintVisitor, stranger)
    with pytest.raises(TypeError) as excinfo:
        PrintVisitor.visit(stranger, data)
    assert str(excinfo.value) == str(expected.value)


# --- fresh interpreters -----------------------------------------------------

RESULT_MARK = "RESULT:"

SUBPROCESS_PRELUDE = """
import json, sys
import tvm
from tvm import relay
import tvm.relay.expr_functor as ef

REAL_VISITOR, REAL_MUTATOR = ef.ExprVisitor, ef.ExprMutator
REAL_FUNCTION_PASS = relay.transform.function_pass
REAL_MODULE_PASS = tvm.transform.module_pass
GLOBALS = ("PrintVisitor", "RemoveRepeat", "remove_repeatcall",
           "RemoveInputQuantize", "change_input_datatype")
out = {}

def restore():
    ef.ExprVisitor, ef.ExprMutator = REAL_VISITOR, REAL_MUTATOR
    relay.transform.function_pass = REAL_FUNCTION_PASS
    tvm.transform.module_pass = REAL_MODULE_PASS

def describe(exc):
    return None if exc is None else [type(exc).__name__, str(exc)]

def load(name):
    # (module, None) or (None, exception); TVM attributes restored either way.
    try:
        return load_as(name), None
    except BaseException as exc:
        return None, exc
    finally:
        restore()

def bound(ns):
    return [g for g in GLOBALS if g in ns]

def report():
    print(%r + json.dumps(out))
""" % RESULT_MARK


def run_and_report(run_python, code):
    proc = run_python(SUBPROCESS_PRELUDE + code)
    lines = [line for line in proc.stdout.splitlines() if line.startswith(RESULT_MARK)]
    assert lines, proc.stdout + proc.stderr
    return json.loads(lines[-1][len(RESULT_MARK):])


CLASS_HOOKS_CODE = """
writes, prepared, made = {}, [], []

class Recording(dict):
    def __init__(self, name):
        super().__init__()
        self.owner = name
    def __setitem__(self, key, value):
        writes.setdefault(self.owner, []).append(key)
        super().__setitem__(key, value)

class Meta(type):
    @classmethod
    def __prepare__(mcls, name, bases, **kwargs):
        prepared.append([name, [b.__name__ for b in bases], sorted(kwargs)])
        return Recording(name)
    def __new__(mcls, name, bases, ns, **kwargs):
        made.append([name, type(ns).__name__, sorted(kwargs)])
        return super().__new__(mcls, name, bases, dict(ns))

def clear():
    # fresh lists, so that what `out` already holds stays as it was
    global writes, prepared, made
    writes, prepared, made = {}, [], []

# 1. A metaclass with a recording __prepare__ on both bases.
class V(REAL_VISITOR, metaclass=Meta): pass
class M(REAL_MUTATOR, metaclass=Meta): pass
clear()
ef.ExprVisitor, ef.ExprMutator = V, M
m, exc = load("tvm.relay.hook_prepare._ostrel")
out["prepare"] = {
    "error": describe(exc), "writes": writes, "prepared": prepared, "made": made,
    "metaclass": [type(getattr(m, n)) is Meta
                  for n in ("PrintVisitor", "RemoveRepeat", "RemoveInputQuantize")],
    "bases": [m.PrintVisitor.__bases__ == (V,), m.RemoveRepeat.__bases__ == (M,),
              m.RemoveInputQuantize.__bases__ == (M,)],
    "module": m.PrintVisitor.__module__, "qualname": m.RemoveRepeat.__qualname__,
}

# 2. A base that is not a class but names one through __mro_entries__.
clear()
class Real(REAL_VISITOR, metaclass=Meta): pass
clear()
entries_calls = []
class StandIn:
    def __mro_entries__(self, bases):
        entries_calls.append(bases)
        return (Real,)
stand_in = StandIn()
ef.ExprVisitor = stand_in
m, exc = load("tvm.relay.hook_entries._ostrel")
orig = m.PrintVisitor.__dict__.get("__orig_bases__") if m else None
out["entries"] = {
    "error": describe(exc),
    "bases_are_real": m.PrintVisitor.__bases__ == (Real,),
    "orig_bases_hold_stand_in": type(orig) is tuple and len(orig) == 1 and orig[0] is stand_in,
    "entries_called_with_declared": [len(b) == 1 and b[0] is stand_in for b in entries_calls],
    "writes": writes.get("PrintVisitor"),
    "mutator_orig_bases": "__orig_bases__" in m.RemoveRepeat.__dict__,
}

# 3. A metaclass that gives back something other than a class.
captured = {}
class Token:
    pass
token = Token()
class Odd(type):
    def __new__(mcls, name, bases, ns, **kwargs):
        if name == "PrintVisitor":
            captured.update(ns)
            return token
        return super().__new__(mcls, name, bases, ns)
class OddBase(REAL_VISITOR, metaclass=Odd): pass
ef.ExprVisitor = OddBase
m, exc = load("tvm.relay.hook_odd._ostrel")
out["odd"] = {
    "error": describe(exc),
    "bound": m.PrintVisitor is token,
    "cell_holds_it": captured["visit"].__closure__[0].cell_contents is token,
    "one_cell": captured["__init__"].__closure__[0] is captured["visit"].__closure__[0],
    "rest_bound": bound(m.__dict__),
}

# 4. Methods called from inside the metaclass, while their cell is empty.
early = {}
class Early(type):
    def __new__(mcls, name, bases, ns, **kwargs):
        if name in ("PrintVisitor", "RemoveRepeat", "RemoveInputQuantize"):
            module_ns = sys.modules[NAME].__dict__
            supers = []
            module_ns["super"] = lambda *args: supers.append(args)
            calls = [("__init__", (object(),))]
            if name == "PrintVisitor":
                calls.append(("visit", (object(), None)))
            else:
                # a call neither pattern matches, so the base is wanted
                calls.append(("visit_call", (object(), relay.exp(relay.var("x")))))
            for method, args in calls:
                try:
                    ns[method](*args)
                    early[name + "." + method] = None
                except BaseException as exc:
                    early[name + "." + method] = describe(exc)
            del module_ns["super"]
            early[name + " super calls"] = len(supers)
        return super().__new__(mcls, name, bases, dict(ns))
class EV(REAL_VISITOR, metaclass=Early): pass
class EM(REAL_MUTATOR, metaclass=Early): pass
ef.ExprVisitor, ef.ExprMutator = EV, EM
NAME = "tvm.relay.hook_early._ostrel"
m, exc = load(NAME)
out["early"] = {
    "error": describe(exc), "calls": early,
    "filled_after": [getattr(m, n).__init__.__closure__[0].cell_contents is getattr(m, n)
                     for n in ("PrintVisitor", "RemoveRepeat", "RemoveInputQuantize")],
    "usable_after": type(m.PrintVisitor()).__name__,
}

# 5. __prepare__ that returns no mapping.
class IntMeta(type):
    @classmethod
    def __prepare__(mcls, name, bases, **kwargs):
        return 5 if name == "PrintVisitor" else {}
class IntBase(REAL_VISITOR, metaclass=IntMeta): pass
ef.ExprVisitor = IntBase
m, exc = load("tvm.relay.hook_int._ostrel")
out["prepare_int"] = {"error": describe(exc),
                      "registered": "tvm.relay.hook_int._ostrel" in sys.modules}

# 6. Metaclass choice over bases given by __mro_entries__.
class MA(type): pass
class MB(type): pass
class MA2(MA): pass
class A(metaclass=MA): pass
class B(metaclass=MB): pass
class A2(metaclass=MA2): pass
class Entries:
    def __init__(self, *classes):
        self.classes = classes
    def __mro_entries__(self, bases):
        return self.classes
try:
    class Conflict(A, B): pass
    python_message = None
except TypeError as exc:
    python_message = str(exc)
ef.ExprVisitor = Entries(A, B)
m, exc = load("tvm.relay.hook_conflict._ostrel")
out["conflict"] = {"error": describe(exc), "python": python_message}
ef.ExprVisitor = Entries(A, A2)
m, exc = load("tvm.relay.hook_derived._ostrel")
out["derived"] = {"error": describe(exc), "metaclass": type(m.PrintVisitor).__name__,
                  "bases": [b.__name__ for b in m.PrintVisitor.__bases__]}

# 7. A base that is neither a class nor has __mro_entries__, its type defining
# __prepare__: the failed __mro_entries__ read leaves nothing behind.
class Template:
    prepared = []
    @classmethod
    def __prepare__(cls, name, bases):
        cls.prepared.append([name, [b is plain_base for b in bases]])
        return {}
    def __init__(self, *args):
        self.args = args
plain_base = Template()
ef.ExprVisitor = plain_base
m, exc = load("tvm.relay.hook_plain._ostrel")
made = m.PrintVisitor if m else None
out["plain_base"] = {
    "error": describe(exc), "prepared": Template.prepared,
    "made": [type(made).__name__, made.args[0], made.args[1] == (plain_base,),
             sorted(made.args[2])] if m else None,
}
report()
"""


def test_class_creation_hooks(run_python):
    out = run_and_report(run_python, CLASS_HOOKS_CODE)

    prepare = out["prepare"]
    assert prepare["error"] is None
    assert prepare["writes"] == {
        "PrintVisitor": ["__module__", "__qualname__", "__init__", "visit"],
        "RemoveRepeat": ["__module__", "__qualname__", "__init__", "visit_call"],
        "RemoveInputQuantize": ["__module__", "__qualname__", "__init__", "visit_call"],
    }
    assert prepare["prepared"] == [["PrintVisitor", ["V"], []], ["RemoveRepeat", ["M"], []],
                                   ["RemoveInputQuantize", ["M"], []]]
    # The metaclass gets the prepared mapping itself, and no keywords.
    assert prepare["made"] == [["PrintVisitor", "Recording", []],
                               ["RemoveRepeat", "Recording", []],
                               ["RemoveInputQuantize", "Recording", []]]
    assert prepare["metaclass"] == [True] * 3
    assert prepare["bases"] == [True] * 3
    assert prepare["module"] == "tvm.relay.hook_prepare._ostrel"
    assert prepare["qualname"] == "RemoveRepeat"

    entries = out["entries"]
    assert entries["error"] is None
    assert entries["bases_are_real"]
    assert entries["orig_bases_hold_stand_in"]
    assert entries["entries_called_with_declared"] == [True]
    assert entries["writes"] == ["__module__", "__qualname__", "__init__", "visit",
                                 "__orig_bases__"]
    assert not entries["mutator_orig_bases"]

    odd = out["odd"]
    assert odd["error"] is None
    assert odd["bound"] and odd["cell_holds_it"] and odd["one_cell"]
    assert odd["rest_bound"] == ["PrintVisitor", "RemoveRepeat", "remove_repeatcall",
                                 "RemoveInputQuantize", "change_input_datatype"]

    early = out["early"]
    assert early["error"] is None
    name_error = ["NameError", EMPTY_CELL]
    assert early["calls"] == {
        "PrintVisitor.__init__": name_error, "PrintVisitor.visit": name_error,
        "PrintVisitor super calls": 0,
        "RemoveRepeat.__init__": name_error, "RemoveRepeat.visit_call": name_error,
        "RemoveRepeat super calls": 0,
        "RemoveInputQuantize.__init__": name_error, "RemoveInputQuantize.visit_call": name_error,
        "RemoveInputQuantize super calls": 0,
    }
    assert early["filled_after"] == [True] * 3
    assert early["usable_after"] == "PrintVisitor"

    assert out["prepare_int"] == {
        "error": ["TypeError", "IntMeta.__prepare__() must return a mapping, not int"],
        "registered": False,
    }

    conflict_message = ("metaclass conflict: the metaclass of a derived class must be a "
                        "(non-strict) subclass of the metaclasses of all its bases")
    assert out["conflict"] == {"error": ["TypeError", conflict_message],
                               "python": conflict_message}
    assert out["derived"] == {"error": None, "metaclass": "MA2", "bases": ["A", "A2"]}
    assert out["plain_base"] == {
        "error": None,
        "prepared": [["PrintVisitor", [True]]],
        "made": ["Template", "PrintVisitor", True,
                 ["__init__", "__module__", "__qualname__", "visit"]],
    }


PASS_STATEMENTS_CODE = """
class FactoryError(Exception):
    pass

def snapshot(name):
    return bound(sys.modules[name].__dict__)

# 1. and 2. A decorator factory that raises.
for key, attr_owner, attr in (("function_pass", relay.transform, "function_pass"),
                              ("module_pass", tvm.transform, "module_pass")):
    name = "tvm.relay.fail_%s._ostrel" % key
    error = FactoryError(key + " refused")
    seen = {}
    def failing(*args, **kwargs):
        seen["args"] = [len(args), kwargs]
        seen["ns"] = sys.modules[name].__dict__
        seen["bound_at_call"] = snapshot(name)
        raise error
    setattr(attr_owner, attr, failing)
    m, exc = load(name)
    out[key + " raises"] = {
        "same_exception": exc is error, "error": describe(exc),
        "args": seen.get("args"), "bound_at_call": seen.get("bound_at_call"),
        "bound_after": bound(seen["ns"]) if "ns" in seen else None,
        "registered": name in sys.modules,
    }

# 3. Factories that record and hand back TVM's own decorators.
records = {}
def recording(real, key, name):
    def factory(*args, **kwargs):
        rec = records[key] = {"args": [len(args), kwargs], "bound_at_call": snapshot(name)}
        decorator = real(*args, **kwargs)
        def recording_decorator(*dargs, **dkwargs):
            cls = dargs[0]
            rec["decorator_args"] = [len(dargs), sorted(dkwargs)]
            own = set(cls.__dict__) - {"__dict__", "__weakref__", "__doc__", "__module__"}
            rec["class"] = [type(cls) is type, cls.__name__, cls.__qualname__,
                            cls.__bases__ == (object,), sorted(own)]
            rec["bound_at_decorator"] = snapshot(name)
            rec["result"] = decorator(cls)
            return rec["result"]
        return recording_decorator
    return factory
name = "tvm.relay.record_passes._ostrel"
relay.transform.function_pass = recording(REAL_FUNCTION_PASS, "function_pass", name)
tvm.transform.module_pass = recording(REAL_MODULE_PASS, "module_pass", name)
m, exc = load(name)
out["recorded"] = {
    "error": describe(exc),
    "function_pass": {k: v for k, v in records["function_pass"].items() if k != "result"},
    "module_pass": {k: v for k, v in records["module_pass"].items() if k != "result"},
    "bound_to_results": [m.remove_repeatcall is records["function_pass"]["result"],
                         m.change_input_datatype is records["module_pass"]["result"]],
}

# 4. The statement of RemoveInputQuantize fails: its base, read afresh from
# the module namespace, is swapped by the function-pass factory.
class BaseError(Exception):
    pass

def swapping(stand_in, name, state):
    def factory(*args, **kwargs):
        ns = sys.modules[name].__dict__
        state["ns"], state["real"] = ns, ns["ExprMutator"]
        ns["ExprMutator"] = stand_in
        return REAL_FUNCTION_PASS(*args, **kwargs)
    return factory

refusal = BaseError("no bases today")
class RefusingBase:
    def __mro_entries__(self, bases):
        raise refusal
state = {}
name = "tvm.relay.fail_entries._ostrel"
relay.transform.function_pass = swapping(RefusingBase(), name, state)
m, exc = load(name)
ns = state["ns"]
out["entries raise"] = {
    "same_exception": exc is refusal, "error": describe(exc),
    "bound_after": bound(ns), "registered": name in sys.modules,
    "earlier_base_real": ns["RemoveRepeat"].__bases__ == (state["real"],),
}

captured = {}
metaclass_error = BaseError("metaclass refused")
class Refusing(type):
    def __new__(mcls, name, bases, ns, **kwargs):
        if name == "RemoveInputQuantize":
            captured.update(ns)
            raise metaclass_error
        return super().__new__(mcls, name, bases, ns)
class RefusingMutator(REAL_MUTATOR, metaclass=Refusing): pass
state = {}
name = "tvm.relay.fail_metaclass._ostrel"
relay.transform.function_pass = swapping(RefusingMutator, name, state)
m, exc = load(name)
ns = state["ns"]
cell = captured["visit_call"].__closure__[0]
try:
    cell.cell_contents
    cell_state = "filled"
except ValueError:
    cell_state = "empty"
out["metaclass raises"] = {
    "same_exception": exc is metaclass_error, "bound_after": bound(ns),
    "cell": cell_state, "one_cell": captured["__init__"].__closure__[0] is cell,
    "not_remove_repeat_cell": ns["RemoveRepeat"].visit_call.__closure__[0] is not cell,
}

# 5. super missing from both the module namespace and builtins.
import builtins
m, exc = load("tvm.relay.no_super._ostrel")
x = relay.var("x", shape=(2,), dtype="float32")
visitor = m.PrintVisitor()
real_super = builtins.super
results = {"module_global": "super" in m.__dict__}
del builtins.super
try:
    for label, call in (("construct", lambda: m.PrintVisitor()),
                        ("visit", lambda: visitor.visit(x)),
                        ("visit_call", lambda: m.RemoveRepeat.visit_call(visitor, relay.exp(x)))):
        try:
            call()
            results[label] = None
        except BaseException as exc:
            results[label] = describe(exc)
    # A new builtins.super is followed from the next call on.
    supers = []
    def counting_super(*args):
        supers.append(args)
        return real_super(*args)
    builtins.super = counting_super
    results["after_rebinding"] = [visitor.visit(x) is None, len(supers),
                                  len(supers) == 1 and supers[0] == (m.PrintVisitor, visitor)]
finally:
    builtins.super = real_super
results["after_restore"] = type(m.PrintVisitor()).__name__
out["no super"] = results
report()
"""


def test_pass_statements_and_failing_statements(run_python):
    out = run_and_report(run_python, PASS_STATEMENTS_CODE)

    for key, bound_at_call in (
            ("function_pass", ["PrintVisitor", "RemoveRepeat"]),
            ("module_pass", ["PrintVisitor", "RemoveRepeat", "remove_repeatcall",
                             "RemoveInputQuantize"])):
        raised = out[key + " raises"]
        assert raised["same_exception"], raised["error"]
        assert raised["args"] == [0, {"opt_level": 1}]
        assert raised["bound_at_call"] == bound_at_call
        assert raised["bound_after"] == bound_at_call
        assert raised["registered"] is False

    recorded = out["recorded"]
    assert recorded["error"] is None
    assert recorded["bound_to_results"] == [True, True]
    for key, cls_name, second, bound_before in (
            ("function_pass", "remove_repeatcall", "transform_function",
             ["PrintVisitor", "RemoveRepeat"]),
            ("module_pass", "change_input_datatype", "transform_module",
             ["PrintVisitor", "RemoveRepeat", "remove_repeatcall", "RemoveInputQuantize"])):
        assert recorded[key] == {
            "args": [0, {"opt_level": 1}],
            "bound_at_call": bound_before,
            "decorator_args": [1, []],
            "class": [True, cls_name, cls_name, True, ["__init__", second]],
            "bound_at_decorator": bound_before,
        }

    entries = out["entries raise"]
    assert entries["same_exception"], entries["error"]
    assert entries["bound_after"] == ["PrintVisitor", "RemoveRepeat", "remove_repeatcall"]
    assert entries["registered"] is False
    assert entries["earlier_base_real"]

    assert out["metaclass raises"] == {
        "same_exception": True,
        "bound_after": ["PrintVisitor", "RemoveRepeat", "remove_repeatcall"],
        "cell": "empty", "one_cell": True, "not_remove_repeat_cell": True,
    }

    missing_super = ["NameError", "name 'super' is not defined"]
    assert out["no super"] == {
        "module_global": False,
        "construct": missing_super,
        "visit": missing_super,
        "visit_call": missing_super,
        "after_rebinding": [True, 1, True],
        "after_restore": "PrintVisitor",
    }
