"""Failures that both mutators share: the first reads of a call node raise,
and the exception passes on with no fall-back to the base visit_call."""

import pytest
from tvm import relay

from standins import FakeArgs, FakeCall, Node

MUTATORS = ["RemoveRepeat", "RemoveInputQuantize"]


@pytest.mark.parametrize("mutator", MUTATORS)
def test_op_without_name_fails(ostrel, fake_relay, mutator):
    rec = fake_relay
    call = FakeCall(rec.log, "clip", op=Node(rec.log, "clip.op"), args=FakeArgs(rec.log, "clip.args", []))
    with pytest.raises(AttributeError, match="name"):
        getattr(ostrel, mutator)().visit_call(call)
    assert rec.log == ["clip.op", "clip.op.name"]


@pytest.mark.parametrize("mutator", MUTATORS)
def test_empty_args_fails_with_the_item_error(ostrel, rec, mutator):
    call = relay.Call(relay.op.get("clip"), [])
    with pytest.raises(IndexError) as real:
        call.args[0]
    with pytest.raises(IndexError) as raised:
        getattr(ostrel, mutator)().visit_call(call)
    assert str(raised.value) == str(real.value)
    assert rec.log == []
