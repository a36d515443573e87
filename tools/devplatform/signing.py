"""Job signing of the platform: canonical JSON and the v1/v2 HMAC signatures.

The agent verifies every polled job against these signatures, so the encoding here is
byte-exact with the agent's canonical encoder:

- compact, no white space;
- a `Record` keeps its keys in the order given (declared field order); every other mapping
  is written with its keys sorted by their UTF-8 bytes;
- None is null, so a missing list or object is `null` while an empty one is `[]` / `{}`;
- strings: '"' and '\\' backslash-escaped; \\b \\f \\n \\r \\t; other control characters,
  '<', '>', '&', U+2028 and U+2029 as \\u plus four lower-case hex digits; every byte that
  does not start a valid UTF-8 character (in bytes values, or carried by surrogate escapes
  or lone surrogates in a str) becomes the six-character escape \\ufffd on its own;
- integers in decimal; floats in the shortest form that reads back to the same value, with
  an exponent only below 1e-6 or from 1e21 on ("1e-7", "1e+21", "100000000000000000000").

The v2 message is seven length-prefixed fields (8-byte big-endian length, then the bytes):
"orvane.agent.job.signature", "2", job id, action, nonce, expiry in decimal, payload JSON.
The v1 message is "id|action|nonce|expiry" plus "|" and the canonical v1 payload when that
payload has any key.
"""

from __future__ import annotations

import decimal
import hashlib
import hmac
import math
import struct
from collections.abc import Mapping
from typing import Any

V2_DOMAIN = "orvane.agent.job.signature"

# Keys of the v2 payload record, in their signed order.
V2_PAYLOAD_KEYS = (
    "image",
    "command",
    "env",
    "cpus",
    "memory_bytes",
    "use_gpu",
    "exposed_ports",
    "max_runtime_sec",
    "checkpoint_uri",
    "checkpoint_direct",
    "workspace_host_path",
    "network_mode",
    "job_lease",
    "deploy_job_id",
    "node_id",
    "post_start_cmds",
    "artifact_id",
    "target_path",
    "pull_id",
    "connection_info",
)

_STRING_KEYS = {
    "image", "checkpoint_uri", "workspace_host_path", "network_mode", "job_lease",
    "deploy_job_id", "node_id", "artifact_id", "target_path", "pull_id",
}
_INT_KEYS = {"memory_bytes", "max_runtime_sec"}
_BOOL_KEYS = {"use_gpu", "checkpoint_direct"}
_LIST_KEYS = {"command", "post_start_cmds"}
_MAP_KEYS = {"env", "exposed_ports", "connection_info"}


class Record(dict):
    """A mapping whose keys are written in insertion order (a record with declared fields)."""


class CanonicalError(ValueError):
    pass


def format_float(x: float) -> str:
    """Shortest round-trip decimal; exponent form only when |x| < 1e-6 or |x| >= 1e21."""
    if math.isnan(x) or math.isinf(x):
        raise CanonicalError(f"unsupported float value {x!r}")
    if x == 0:
        return "-0" if math.copysign(1.0, x) < 0 else "0"
    sign = "-" if x < 0 else ""
    a = abs(x)
    # repr() gives the shortest digits that read back to the same double.
    _, digit_tuple, exp = decimal.Decimal(repr(a)).as_tuple()
    digits = "".join(str(d) for d in digit_tuple)
    stripped = digits.rstrip("0")
    exp += len(digits) - len(stripped)
    digits = stripped or "0"
    point = len(digits) + exp  # value = 0.<digits> * 10**point
    if a < 1e-6 or a >= 1e21:
        e = point - 1
        mant = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        return f"{sign}{mant}e{'+' if e >= 0 else '-'}{abs(e)}"
    if point <= 0:
        return f"{sign}0.{'0' * -point}{digits}"
    if point >= len(digits):
        return sign + digits + "0" * (point - len(digits))
    return f"{sign}{digits[:point]}.{digits[point:]}"


def _raw_bytes(s: str | bytes | bytearray) -> bytes:
    """The bytes a text stands for. In a Python string, surrogate escapes (U+DC80..U+DCFF,
    as left by errors="surrogateescape") are the raw bytes they carry and other lone
    surrogates their three-byte encoding; both are invalid UTF-8 afterwards."""
    if isinstance(s, (bytes, bytearray)):
        return bytes(s)
    try:
        return s.encode("utf-8")
    except UnicodeEncodeError:
        pass
    out = bytearray()
    for ch in s:
        cp = ord(ch)
        if 0xDC80 <= cp <= 0xDCFF:
            out.append(cp - 0xDC00)
        else:
            out += ch.encode("utf-8", "surrogatepass")
    return bytes(out)


def _utf8_length(lead: int) -> int:
    if 0xC2 <= lead <= 0xDF:
        return 2
    if 0xE0 <= lead <= 0xEF:
        return 3
    if 0xF0 <= lead <= 0xF4:
        return 4
    return 0


_SIMPLE_ESCAPES = {0x22: '\\"', 0x5C: "\\\\", 0x08: "\\b", 0x0C: "\\f", 0x0A: "\\n", 0x0D: "\\r",
                   0x09: "\\t"}


def _encode_string(value: str | bytes) -> str:
    """A JSON string literal with the canonical escapes. Every byte that does not start a
    valid UTF-8 character (overlong forms, surrogates, above U+10FFFF, truncated or stray
    bytes) becomes the six-character escape \\ufffd on its own."""
    data = _raw_bytes(value)
    out = ['"']
    i, n = 0, len(data)
    while i < n:
        b = data[i]
        if b < 0x80:
            if b in _SIMPLE_ESCAPES:
                out.append(_SIMPLE_ESCAPES[b])
            elif b < 0x20 or b in (0x3C, 0x3E, 0x26):  # control characters, < > &
                out.append(f"\\u{b:04x}")
            else:
                out.append(chr(b))
            i += 1
            continue
        need = _utf8_length(b)
        ch = None
        if need and i + need <= n:
            try:
                ch = data[i:i + need].decode("utf-8")  # strict: no overlongs or surrogates
            except UnicodeDecodeError:
                ch = None
        if ch is None:
            out.append("\\ufffd")
            i += 1
            continue
        out.append(f"\\u{ord(ch):04x}" if ord(ch) in (0x2028, 0x2029) else ch)
        i += need
    out.append('"')
    return "".join(out)


def _encode(value: Any, out: list[str]) -> None:
    if value is None:
        out.append("null")
    elif value is True:
        out.append("true")
    elif value is False:
        out.append("false")
    elif isinstance(value, int):
        out.append(str(value))
    elif isinstance(value, float):
        out.append(format_float(value))
    elif isinstance(value, (str, bytes, bytearray)):
        out.append(_encode_string(value))
    elif isinstance(value, Mapping):
        items = list(value.items())
        for k, _ in items:
            if not isinstance(k, (str, bytes, bytearray)):
                raise CanonicalError(f"object key {k!r} is not text")
        if not isinstance(value, Record):
            items.sort(key=lambda kv: _raw_bytes(kv[0]))  # byte order of the raw keys
        out.append("{")
        for i, (k, v) in enumerate(items):
            if i:
                out.append(",")
            out.append(_encode_string(k))
            out.append(":")
            _encode(v, out)
        out.append("}")
    elif isinstance(value, (list, tuple)):
        out.append("[")
        for i, v in enumerate(value):
            if i:
                out.append(",")
            _encode(v, out)
        out.append("]")
    else:
        raise CanonicalError(f"cannot encode {type(value).__name__}")


def canonical_json(value: Any) -> str:
    """Canonical JSON text of value (see the module comment for the rules)."""
    out: list[str] = []
    _encode(value, out)
    return "".join(out)


def _floats(value: Any) -> Any:
    """Numbers of a free-form object as the agent reads them: every number a float."""
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, (int, float)):
        return float(value)
    if isinstance(value, Mapping):
        return {k: _floats(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_floats(v) for v in value]
    return value


def _as_int(value: Any) -> Any:
    if isinstance(value, float) and value.is_integer():
        return int(value)
    return value


def sign_payload_v2(job: Mapping[str, Any]) -> Record:
    """The v2 payload record of a job as the agent decodes it: absent texts are "", absent
    numbers 0, absent bools false, absent lists and objects null."""
    rec = Record()
    for key in V2_PAYLOAD_KEYS:
        v = job.get(key)
        if key in _STRING_KEYS:
            rec[key] = "" if v is None else v
        elif key == "cpus":
            if v is None:
                v = 0.0
            elif isinstance(v, int) and not isinstance(v, bool):
                v = float(v)
            rec[key] = v
        elif key in _INT_KEYS:
            rec[key] = 0 if v is None else _as_int(v)
        elif key in _BOOL_KEYS:
            rec[key] = False if v is None else v
        elif key == "connection_info":
            rec[key] = _floats(v)
        else:  # lists and string maps: None stays null
            rec[key] = v
    return rec


def model_artifact_id(job: Mapping[str, Any]) -> str:
    """`artifact_id`, else `connection_info.artifact_id` when that is text."""
    if job.get("artifact_id"):
        return job["artifact_id"]
    ci = job.get("connection_info")
    if isinstance(ci, Mapping) and isinstance(ci.get("artifact_id"), str):
        return ci["artifact_id"]
    return ""


def sign_payload_v1(job: Mapping[str, Any]) -> dict:
    """The v1 payload: image, artifact id, deploy job id, node id, each only when non-empty."""
    payload = {}
    for key, value in (
        ("image", job.get("image") or ""),
        ("artifact_id", model_artifact_id(job)),
        ("deploy_job_id", job.get("deploy_job_id") or ""),
        ("node_id", job.get("node_id") or ""),
    ):
        if value:
            payload[key] = value
    return payload


def _field(value: str | bytes) -> bytes:
    raw = value if isinstance(value, (bytes, bytearray)) else _raw_bytes(value)
    return struct.pack(">Q", len(raw)) + bytes(raw)


def job_sign_message_v2(job_id: str, action: str, nonce: str, expires: int, payload: Any) -> bytes:
    """The length-prefixed v2 message; payload is a record (or already canonical text)."""
    payload_json = payload if isinstance(payload, str) else canonical_json(payload)
    fields = (V2_DOMAIN, "2", job_id, action, nonce, str(int(expires)), payload_json)
    return b"".join(_field(f) for f in fields)


def job_sign_message_v1(job_id: str, action: str, nonce: str, expires: int, payload: Mapping) -> bytes:
    msg = f"{job_id}|{action}|{nonce}|{int(expires)}"
    if payload:
        msg += "|" + canonical_json(dict(payload))
    return _raw_bytes(msg)


def _hmac_hex(secret: str, message: bytes) -> str:
    return hmac.new(_raw_bytes(secret), message, hashlib.sha256).hexdigest()


def sign_v2(secret: str, job_id: str, action: str, nonce: str, expires: int, payload: Any) -> str:
    """64 lower-case hex digits of HMAC-SHA256(secret, v2 message)."""
    return _hmac_hex(secret, job_sign_message_v2(job_id, action, nonce, expires, payload))


def sign_v1(secret: str, job_id: str, action: str, nonce: str, expires: int, payload: Mapping) -> str:
    """64 lower-case hex digits of HMAC-SHA256(secret, v1 message)."""
    return _hmac_hex(secret, job_sign_message_v1(job_id, action, nonce, expires, payload))


def sign_job(job: dict, secret: str, version: str = "v2") -> dict:
    """Adds the signature of `version` ("v2" or "v1") to a job that already carries `id`,
    `action`, `job_nonce` and `job_expires`; returns the same dict."""
    args = (job.get("id", ""), job.get("action", ""), job.get("job_nonce", ""), int(job.get("job_expires", 0)))
    if version == "v2":
        job["job_signature_v2"] = sign_v2(secret, *args, sign_payload_v2(job))
    elif version == "v1":
        job["job_signature"] = sign_v1(secret, *args, sign_payload_v1(job))
    else:
        raise ValueError(f"unknown signature version {version!r}")
    return job
