"""The two rewrites written the way a TVM user would write them without this
package: plain Python ExprMutator subclasses and the two passes around them.
The benchmark times them beside the compiled ones and checks that both give
the same graphs."""

import tvm
from tvm import relay
from tvm.relay.expr_functor import ExprMutator


class RemoveRepeat(ExprMutator):
    """clip(clip(x)) with equal bounds: keep the inner clip only."""

    def visit_call(self, call):
        if (
            call.op.name == "clip"
            and isinstance(call.args[0], relay.expr.Call)
            and call.args[0].op.name == "clip"
            and call.attrs.a_min == call.args[0].attrs.a_min
            and call.attrs.a_max == call.args[0].attrs.a_max
        ):
            return super().visit_call(call.args[0])
        return super().visit_call(call)


class RemoveInputQuantize(ExprMutator):
    """clip(round(multiply(data, ...))) over the var "data": the var itself."""

    def visit_call(self, call):
        if (
            call.op.name == "clip"
            and isinstance(call.args[0], relay.expr.Call)
            and call.args[0].op.name == "round"
            and isinstance(call.args[0].args[0], relay.expr.Call)
            and call.args[0].args[0].op.name == "multiply"
            and isinstance(call.args[0].args[0].args[0], relay.expr.Var)
            and call.args[0].args[0].args[0].name_hint == "data"
        ):
            return call.args[0].args[0].args[0]
        return super().visit_call(call)


@relay.transform.function_pass(opt_level=1)
class remove_repeatcall:
    def transform_function(self, func, mod, ctx):
        return RemoveRepeat().visit(func)


@tvm.transform.module_pass(opt_level=1)
class change_input_datatype:
    def transform_module(self, mod, ctx):
        func = RemoveInputQuantize().visit(mod["main"])
        data = func.params[0]
        assert data.name_hint == "data"
        shape = data.type_annotation.shape
        new_data = relay.var(data.name_hint, relay.TensorType(shape, "uint8"))
        mod["main"] = relay.expr.bind(func, {data: new_data})
        return mod
