"""The table of calls in bad_calls.json, shared by the harness's test and the
end-to-end test of the real page, and what a reply to each should be."""

import json
import os

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bad_calls.json")


def calls():
    with open(TABLE, encoding="utf-8") as table:
        return json.load(table)["calls"]


def _encode(value, out):
    if isinstance(value, dict) and len(value) == 1:
        (marker, size), = value.items()
        if marker == "$string":
            out += b'"' + b"x" * size + b'"'
            return
        if marker == "$nested":
            out += b"[" * size + b"]" * size
            return
        if marker == "$ill_formed":
            out += b'"a\xffb"'
            return
    if isinstance(value, dict):
        out += b"{"
        for i, (key, member) in enumerate(value.items()):
            out += (b"," if i else b"") + json.dumps(key).encode() + b":"
            _encode(member, out)
        out += b"}"
        return
    if isinstance(value, list):
        out += b"["
        for i, member in enumerate(value):
            out += b"," if i else b""
            _encode(member, out)
        out += b"]"
        return
    out += json.dumps(value).encode()


def argument_bytes(args):
    """The arguments as the JSON text a caller outside the page sends."""
    out = bytearray()
    _encode(args, out)
    return bytes(out)


def mismatch(call, ok, value):
    """None when the reply is what the table says, else what is wrong."""
    if "error" in call or "error_starts" in call:
        if ok:
            return f"accepted with {str(value)[:200]}"
        if not isinstance(value, str):
            return f"rejected with a non-text {str(value)[:200]}"
        if "error" in call and value != call["error"]:
            return f"rejected with {value[:300]!r}"
        if "error_starts" in call and not value.startswith(call["error_starts"]):
            return f"rejected with {value[:300]!r}"
        return None
    if not ok:
        return f"rejected with {str(value)[:300]!r}"
    if call["ok"] is not True and value != call["ok"]:
        return f"answered {str(value)[:200]}"
    return None
