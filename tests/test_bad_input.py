"""Every entry point of the module called with inputs of every kind: Python
values that are no Relay node, Relay modules where an expression is
expected, and expressions of each Relay kind. Each call either gives the
expected result or raises a plain Python exception of the expected type;
none may bring the interpreter down (the table runs in this process)."""

import pytest
import tvm
from tvm import relay
from tvm.ir import adt as ir_adt
from tvm.relay import adt

SHAPE = (2,)
X = relay.var("x", shape=SHAPE, dtype="float32")
DATA = relay.var("data", shape=SHAPE, dtype="float32")
K = relay.const([1.0, 2.0], dtype="float32")
G = relay.GlobalVar("g")
CLIP = relay.op.get("clip")
T = relay.var("t", shape=SHAPE, dtype="float32")

# A one-constructor data type, for Match and Constructor.
BOX = relay.GlobalTypeVar("Box")
A = relay.TypeVar("a")
MK_BOX = ir_adt.Constructor("MkBox", [A], BOX)
BOX_DATA = ir_adt.TypeData(BOX, [A], [MK_BOX])
BOXED = relay.var("boxed", relay.TypeCall(BOX, [relay.TensorType(SHAPE, "float32")]))
P = relay.var("p", shape=SHAPE, dtype="float32")
PATTERN = adt.PatternConstructor(MK_BOX, [adt.PatternVar(P)])


def clip(e, lo=0.0, hi=1.0):
    return relay.clip(e, lo, hi)


def twice(e):
    """clip(clip(e)) with equal bounds: the repeated-clip mutator drops the outer one."""
    return clip(clip(e))


def quant(v):
    """clip(round(multiply(v, K))): the input-quantisation chain."""
    return clip(relay.round(relay.multiply(v, K)))


def module(**funcs):
    return tvm.IRModule({relay.GlobalVar(name): f for name, f in funcs.items()})


def uint8_data():
    return relay.var("data", shape=SHAPE, dtype="uint8")


# ---------------------------------------------------------------------------
# Expected outcomes


class Raises:
    def __init__(self, exc_type, match=None):
        self.exc_type, self.match = exc_type, match

    def __repr__(self):
        return f"Raises({self.exc_type.__name__}, {self.match!r})"


class Same:
    """The input object itself comes back."""


class Is:
    """This very object (for a Relay node: the same node) comes back."""

    def __init__(self, obj):
        self.obj = obj

    def holds(self, result):
        if isinstance(self.obj, tvm.runtime.Object):
            return isinstance(result, tvm.runtime.Object) and result.same_as(self.obj)
        return result is self.obj


class Equal:
    """A result structurally equal to the expression that `make` builds."""

    def __init__(self, make):
        self.make = make


class Check:
    """The result is the input and check(result) holds."""

    def __init__(self, check):
        self.check = check


UNHANDLED = Raises(Exception, "warning unhandled case")  # TVM's visit, exactly Exception
UNHASHABLE = Raises(TypeError, "unhashable type")  # the visit's memo lookup
NO_OP = Raises(AttributeError, "attribute '?op'?")  # a visit_call given a non-call
NO_NAME = Raises(AttributeError, "has no attribute name")  # a callee other than an operator
NOT_SUBSCRIPTABLE = Raises(TypeError, "object is not subscriptable")
NOT_A_CALL = dict(rr_call=NO_OP, riq_call=NO_OP, module=NOT_SUBSCRIPTABLE)
NOT_RELAY = dict(rr=UNHANDLED, riq=UNHANDLED, pv=UNHANDLED, rr_call=NO_OP, riq_call=NO_OP)
UNCHANGED = dict(rr=Same, riq=Same, pv=Is(None), **NOT_A_CALL)


def retyped_main(body_of):
    """The result is the very module given, its "main" now a function of a
    uint8 "data" (body_of(new_data) its body)."""

    def check(mod):
        new = mod["main"]
        (param,) = new.params
        assert param.name_hint == "data" and param.type_annotation.dtype == "uint8"
        tvm.ir.assert_structural_equal(new, relay.Function([param], body_of(param)))

    return Check(check)


def row(name, make, **expected):
    return pytest.param(make, expected, id=name)


ROWS = [
    # Python values that are no Relay node
    row("None", lambda: None, **NOT_RELAY, module=NOT_SUBSCRIPTABLE),
    row("int", lambda: 3, **NOT_RELAY, module=NOT_SUBSCRIPTABLE),
    row("str", lambda: "main", **NOT_RELAY, module=Raises(TypeError, "string indices")),
    row("list", lambda: [X, twice(X)], **{**NOT_RELAY, "rr": UNHASHABLE, "riq": UNHASHABLE,
        "pv": UNHASHABLE}, module=Raises(TypeError, "list indices")),
    row("empty_list", lambda: [], **{**NOT_RELAY, "rr": UNHASHABLE, "riq": UNHASHABLE,
        "pv": UNHASHABLE}, module=Raises(TypeError, "list indices")),
    # A mapping with a "main" is all that the module pass needs.
    row("dict_with_main", lambda: {"main": relay.Function([DATA], quant(DATA))},
        **{**NOT_RELAY, "rr": UNHASHABLE, "riq": UNHASHABLE, "pv": UNHASHABLE},
        module=retyped_main(lambda d: d)),
    # Relay modules where an expression is expected
    row("IRModule", lambda: module(main=relay.Function([DATA], twice(quant(DATA)))),
        **NOT_RELAY, module=retyped_main(twice)),
    row("IRModule_without_main", lambda: module(other=relay.Function([DATA], DATA)),
        **NOT_RELAY, module=Raises(ValueError, "main")),
    row("IRModule_main_first_param_x", lambda: module(main=relay.Function([X, DATA], DATA)),
        **NOT_RELAY, module=Raises(AssertionError)),
    row("IRModule_main_without_params", lambda: module(main=relay.Function([], K)),
        **NOT_RELAY, module=Raises(IndexError)),
    row("IRModule_main_untyped_data",
        lambda: module(main=relay.Function([relay.var("data")], K)),
        **NOT_RELAY, module=Raises(AttributeError, "shape")),
    row("IRModule_main_tuple_typed_data",
        lambda: module(main=relay.Function([relay.var("data", relay.TupleType([]))], K)),
        **NOT_RELAY, module=Raises(AttributeError, "shape")),
    # Relay expressions of every kind
    row("Var", lambda: X, **UNCHANGED),
    row("Constant", lambda: K, **UNCHANGED),
    row("Op", lambda: CLIP, **UNCHANGED),
    row("GlobalVar", lambda: G, **UNCHANGED),
    row("Constructor", lambda: MK_BOX, **UNCHANGED),
    row("Call_repeated_clip", lambda: twice(X), rr=Equal(lambda: clip(X)), riq=Same, pv=Is(None),
        rr_call=Equal(lambda: clip(X)), riq_call=Same, module=NOT_SUBSCRIPTABLE),
    row("Call_quantisation", lambda: quant(DATA), rr=Same, riq=Is(DATA), pv=Is(None),
        rr_call=Same, riq_call=Is(DATA), module=NOT_SUBSCRIPTABLE),
    row("Call_clip_without_args", lambda: relay.Call(CLIP, []),
        rr=Raises(IndexError), riq=Raises(IndexError), pv=Is(None),
        rr_call=Raises(IndexError), riq_call=Raises(IndexError), module=NOT_SUBSCRIPTABLE),
    # A clip call without attrs over a clip: the bounds are read only by the
    # repeated-clip mutator.
    row("Call_clip_without_attrs", lambda: relay.Call(CLIP, [clip(X)]),
        rr=Raises(AttributeError, "a_min"), riq=Same, pv=Is(None),
        rr_call=Raises(AttributeError, "a_min"), riq_call=Same, module=NOT_SUBSCRIPTABLE),
    row("Call_of_global", lambda: relay.Call(G, [X]), rr=NO_NAME, riq=NO_NAME, pv=Is(None),
        rr_call=NO_NAME, riq_call=NO_NAME, module=NOT_SUBSCRIPTABLE),
    row("Call_of_function", lambda: relay.Call(relay.Function([T], T), [X]), rr=NO_NAME,
        riq=NO_NAME, pv=Is(None), rr_call=NO_NAME, riq_call=NO_NAME, module=NOT_SUBSCRIPTABLE),
    row("Call_of_constructor", lambda: relay.Call(MK_BOX, [X]), rr=NO_NAME, riq=NO_NAME,
        pv=Is(None), rr_call=NO_NAME, riq_call=NO_NAME, module=NOT_SUBSCRIPTABLE),
    row("Tuple", lambda: relay.Tuple([X, twice(X), quant(DATA)]),
        rr=Equal(lambda: relay.Tuple([X, clip(X), quant(DATA)])),
        riq=Equal(lambda: relay.Tuple([X, twice(X), DATA])), pv=Is(None), **{
            **NOT_A_CALL, "module": Raises(TypeError)}),  # Tuple's own item read refuses a str
    row("Tuple_empty", lambda: relay.Tuple([]), **{**UNCHANGED, "module": Raises(TypeError)}),
    # Three equal clips, the innermost the quantisation chain's: one run of
    # the repeated-clip mutator leaves two.
    row("TupleGetItem", lambda: relay.TupleGetItem(relay.Tuple([twice(quant(DATA))]), 0),
        rr=Equal(lambda: relay.TupleGetItem(relay.Tuple([clip(quant(DATA))]), 0)),
        riq=Equal(lambda: relay.TupleGetItem(relay.Tuple([twice(DATA)]), 0)), pv=Is(None),
        **NOT_A_CALL),
    row("Let", lambda: relay.Let(T, twice(X), relay.add(T, quant(DATA))),
        rr=Equal(lambda: relay.Let(T, clip(X), relay.add(T, quant(DATA)))),
        riq=Equal(lambda: relay.Let(T, twice(X), relay.add(T, DATA))), pv=Is(None), **NOT_A_CALL),
    row("If", lambda: relay.If(relay.const(True), twice(X), quant(DATA)),
        rr=Equal(lambda: relay.If(relay.const(True), clip(X), quant(DATA))),
        riq=Equal(lambda: relay.If(relay.const(True), twice(X), DATA)), pv=Is(None), **NOT_A_CALL),
    # Five equal clips: the first and the third go.
    row("Function", lambda: relay.Function([DATA], twice(twice(quant(DATA)))),
        rr=Equal(lambda: relay.Function([DATA], twice(quant(DATA)))),
        riq=Equal(lambda: relay.Function([DATA], twice(twice(DATA)))), pv=Is(None), **NOT_A_CALL),
    row("Function_without_params", lambda: relay.Function([], K), **UNCHANGED),
    row("RefCreate", lambda: relay.RefCreate(twice(X)),
        rr=Equal(lambda: relay.RefCreate(clip(X))), riq=Same, pv=Is(None), **NOT_A_CALL),
    row("RefRead", lambda: relay.RefRead(relay.RefCreate(quant(DATA))), rr=Same,
        riq=Equal(lambda: relay.RefRead(relay.RefCreate(DATA))), pv=Is(None), **NOT_A_CALL),
    row("RefWrite", lambda: relay.RefWrite(relay.RefCreate(X), twice(X)),
        rr=Equal(lambda: relay.RefWrite(relay.RefCreate(X), clip(X))), riq=Same, pv=Is(None),
        **NOT_A_CALL),
    row("Match", lambda: adt.Match(BOXED, [adt.Clause(PATTERN, twice(P))]),
        rr=Equal(lambda: adt.Match(BOXED, [adt.Clause(PATTERN, clip(P))])), riq=Same,
        pv=Is(None), **NOT_A_CALL),
    # The data of a Match is a constructor call: its callee has no name.
    row("Match_over_constructor_call",
        lambda: adt.Match(relay.Call(MK_BOX, [X]), [adt.Clause(PATTERN, P)]),
        rr=NO_NAME, riq=NO_NAME, pv=Is(None), **NOT_A_CALL),
]

ENTRY_POINTS = {
    # the transform methods of the instances that TVM's pass wrappers keep
    "transform_function": ("rr", lambda o, v: o.remove_repeatcall()._inst.transform_function(
        v, None, None)),
    "transform_module": ("module", lambda o, v: o.change_input_datatype()._inst.transform_module(
        v, None)),
    "RemoveRepeat.visit_call": ("rr_call", lambda o, v: o.RemoveRepeat().visit_call(v)),
    "RemoveInputQuantize.visit_call": ("riq_call",
                                       lambda o, v: o.RemoveInputQuantize().visit_call(v)),
    "PrintVisitor.visit": ("pv", lambda o, v: o.PrintVisitor().visit(v)),
    "RemoveRepeat.visit": ("rr", lambda o, v: o.RemoveRepeat().visit(v)),
    "RemoveInputQuantize.visit": ("riq", lambda o, v: o.RemoveInputQuantize().visit(v)),
}


@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
@pytest.mark.parametrize("make,expected", ROWS)
def test_entry_point_on_input(ostrel, entry, make, expected):
    key, call = ENTRY_POINTS[entry]
    want = expected[key]
    value = make()
    if isinstance(want, Raises):
        with pytest.raises(BaseException) as info:
            call(ostrel, value)
        assert type(info.value) is want.exc_type, repr(info.value)
        if want.match:
            info.match(want.match)
        return
    result = call(ostrel, value)
    if want is Same:
        assert result is value
    elif isinstance(want, Is):
        assert want.holds(result), result
    elif isinstance(want, Equal):
        tvm.ir.assert_structural_equal(result, want.make())
    else:
        assert result is value
        want.check(result)


def test_every_row_names_every_entry_point():
    keys = {key for key, _ in ENTRY_POINTS.values()}
    for param in ROWS:
        assert set(param.values[1]) == keys, param.id
