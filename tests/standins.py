"""Recording stand-ins for Relay nodes.

Every read of a public field is appended to a shared log as "<label>.<field>"
and every item read of an argument list as "<label>[<index>]", so a test can
see exactly what a visit_call looked at and in which order.
"""


class Node:
    def __init__(self, log, label, **fields):
        object.__setattr__(self, "_rec", (log, label, fields))

    def __getattribute__(self, name):
        if name.startswith("_"):
            return object.__getattribute__(self, name)
        log, label, fields = object.__getattribute__(self, "_rec")
        log.append(f"{label}.{name}")
        if name in fields:
            return fields[name]
        return object.__getattribute__(self, name)

    def __repr__(self):
        return f"<{type(self).__name__} {object.__getattribute__(self, '_rec')[1]}>"


class FakeCall(Node):
    pass


class FakeVar(Node):
    pass


class FakeArgs:
    def __init__(self, log, label, items):
        self._log, self._label, self._items = log, label, list(items)

    def __getitem__(self, index):
        self._log.append(f"{self._label}[{index!r}]")
        return self._items[index]


def fake_call(log, label, op_name, args, **attrs):
    """A call node "<label>" of operator `op_name`; `attrs` become its attrs."""
    fields = {
        "op": Node(log, f"{label}.op", name=op_name),
        "args": FakeArgs(log, f"{label}.args", args),
    }
    if attrs:
        fields["attrs"] = Node(log, f"{label}.attrs", **attrs)
    return FakeCall(log, label, **fields)


class Boom(Exception):
    pass


class BadTruth:
    """An object whose truth test raises."""

    def __bool__(self):
        raise Boom("truth")


class Recorder:
    """A log plus the sentinel returned by the recording base visit_call."""

    def __init__(self):
        self.log = []
        self.result = object()

    def base_calls(self):
        return [entry[1] for entry in self.log if isinstance(entry, tuple)]
