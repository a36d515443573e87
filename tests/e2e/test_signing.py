"""Canonical JSON and job signatures of the development platform, against hand-written
vectors (tools/devplatform/signing_vectors.json is shared with the agent's verifier tests)."""

from __future__ import annotations

import hashlib
import hmac
import json
import math
import random
import struct

import pytest

from conftest import DEVPLATFORM_DIR

import signing
from signing import Record, canonical_json, format_float

VECTORS = json.loads((DEVPLATFORM_DIR / "signing_vectors.json").read_text(encoding="utf-8"))


@pytest.mark.parametrize("value, expected", [
    # object keys sorted by their bytes, at every depth; a record keeps its own order
    ({"b": 1, "a": 2, "B": 3}, '{"B":3,"a":2,"b":1}'),
    (Record([("z", 1), ("a", {"y": 2, "x": 1})]), '{"z":1,"a":{"x":1,"y":2}}'),
    ({"é": 1, "z": 2, "Z": 3}, '{"Z":3,"z":2,"é":1}'),
    # HTML-special characters and the two line separators are escaped, DEL and é are not
    ("a&b", '"a\\u0026b"'),
    ("<script>", '"\\u003cscript\\u003e"'),
    ("\u2028\u2029", '"\\u2028\\u2029"'),
    ("\x00\x1f\x7f é", '"\\u0000\\u001f\x7f é"'),
    ('q"b\\s/', '"q\\"b\\\\s/"'),
    ("\b\f\n\r\t", '"\\b\\f\\n\\r\\t"'),
    # a missing list is null, an empty one []
    ({"command": None, "env": {}, "post_start_cmds": []}, '{"command":null,"env":{},"post_start_cmds":[]}'),
    # floats: shortest form; exponent only below 1e-6 or from 1e21 on
    (1e-7, "1e-7"),
    (1e21, "1e+21"),
    (0.1, "0.1"),
    (100000000000000000000.0, "100000000000000000000"),
    (1e-6, "0.000001"),
    (2.0, "2"),
    (-1.5e-7, "-1.5e-7"),
    (123456789.125, "123456789.125"),
    # integers and bools
    (9007199254740993, "9007199254740993"),
    ([True, False, None], "[true,false,null]"),
    # every byte that does not start a valid UTF-8 character becomes the escape \ufffd
    (b"a\xe2\x82A\xffb", '"a\\ufffd\\ufffdA\\ufffdb"'),
    ("x\udcff", '"x\\ufffd"'),                          # surrogate-escaped raw byte 0xff
    ("\ud800y", '"\\ufffd\\ufffd\\ufffdy"'),            # lone surrogate: its three bytes
    ("\ufffd", '"\ufffd"'),                              # a real U+FFFD is kept as it is
    ({b"\xff": 1, "\u00e9": 2, "z": 3}, '{"z":3,"\u00e9":2,"\\ufffd":1}'),  # raw key bytes order
])
def test_canonical_json_hand_vectors(value, expected):
    assert canonical_json(value) == expected


@pytest.mark.parametrize("vector", VECTORS["canonical"], ids=lambda v: v["name"])
def test_canonical_json_shared_vectors(vector):
    assert canonical_json(json.loads(vector["input"])) == vector["expected"]


@pytest.mark.parametrize("vector", VECTORS["canonical_string_bytes"], ids=lambda v: v["name"])
def test_canonical_string_of_invalid_utf8(vector):
    assert canonical_json(bytes.fromhex(vector["input_hex"])) == vector["expected"]


def test_format_float_round_trips_and_chooses_notation():
    rng = random.Random(20240601)
    samples = [rng.uniform(-1e3, 1e3) for _ in range(2000)]
    samples += [math.ldexp(rng.random(), rng.randint(-1074, 1023)) for _ in range(2000)]
    samples += [10.0 ** e for e in range(-30, 30)] + [9.999999999999999e20, 9.99999e-7]
    for x in samples:
        text = format_float(x)
        assert float(text) == x, (x, text)
        exponent_form = "e" in text
        assert exponent_form == (x != 0 and (abs(x) < 1e-6 or abs(x) >= 1e21)), (x, text)
        if exponent_form:
            mantissa, exp = text.split("e")
            assert exp[0] in "+-" and (exp[1:] == "0" or not exp[1:].startswith("0")), text
        assert not text.endswith(".0") and "E" not in text
        # never longer than Python's own shortest digits
        assert len(text.lstrip("-").replace(".", "").split("e")[0].strip("0")) <= len(repr(abs(x)).replace(".", "").split("e")[0].strip("0")), (x, text)


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_canonical_json_refuses_non_finite_numbers(bad):
    with pytest.raises(signing.CanonicalError):
        canonical_json({"x": bad})


def _message_v2(job: dict, payload: str) -> bytes:
    """The v2 message built by hand from its definition."""
    parts = [b"orvane.agent.job.signature", b"2", job["id"].encode(), job["action"].encode(),
             job["job_nonce"].encode(), str(job["job_expires"]).encode(), payload.encode()]
    return b"".join(struct.pack(">Q", len(p)) + p for p in parts)


@pytest.mark.parametrize("vector", VECTORS["v2"], ids=lambda v: v["name"])
def test_v2_signature_vectors(vector):
    job, secret = vector["job"], vector["secret"]
    payload = canonical_json(signing.sign_payload_v2(job))
    assert payload == vector["payload"]
    message = signing.job_sign_message_v2(job["id"], job["action"], job["job_nonce"], job["job_expires"],
                                          signing.sign_payload_v2(job))
    assert message == _message_v2(job, vector["payload"]) == bytes.fromhex(vector["message_hex"])
    expected = hmac.new(secret.encode(), message, hashlib.sha256).hexdigest()
    assert vector["signature"] == expected
    assert signing.sign_v2(secret, job["id"], job["action"], job["job_nonce"], job["job_expires"],
                           signing.sign_payload_v2(job)) == expected
    signed = signing.sign_job(dict(job), secret, "v2")
    assert signed["job_signature_v2"] == expected
    assert len(expected) == 64 and expected == expected.lower()


@pytest.mark.parametrize("vector", VECTORS["v1"], ids=lambda v: v["name"])
def test_v1_signature_vectors(vector):
    job, secret = vector["job"], vector["secret"]
    message = signing.job_sign_message_v1(job["id"], job["action"], job["job_nonce"], job["job_expires"],
                                          signing.sign_payload_v1(job))
    assert message == vector["message"].encode()
    expected = hmac.new(secret.encode(), vector["message"].encode(), hashlib.sha256).hexdigest()
    assert vector["signature"] == expected
    assert signing.sign_job(dict(job), secret, "v1")["job_signature"] == expected


def test_v2_payload_keeps_declared_order_and_fills_absent_fields():
    payload = signing.sign_payload_v2({"connection_info": {"b": 1, "a": 2}, "image": "i", "cpus": 4})
    assert list(payload) == list(signing.V2_PAYLOAD_KEYS)
    text = canonical_json(payload)
    assert text.startswith('{"image":"i","command":null,"env":null,"cpus":4,"memory_bytes":0,')
    assert text.endswith('"pull_id":"","connection_info":{"a":2,"b":1}}')


def test_signature_changes_with_every_signed_field():
    base = {"id": "j", "action": "run", "job_nonce": "n", "job_expires": 1700000000, "image": "img"}
    reference = signing.sign_job(dict(base), "k", "v2")["job_signature_v2"]
    variants = [
        {"command": []}, {"env": {}}, {"image": "img2"}, {"id": "j2"}, {"action": "stop"},
        {"job_nonce": "m"}, {"job_expires": 1700000001}, {"job_lease": "l"}, {"network_mode": "host"},
        {"connection_info": {}}, {"cpus": 0.5}, {"use_gpu": True},
    ]
    for change in variants:
        sig = signing.sign_job({**base, **change}, "k", "v2")["job_signature_v2"]
        assert sig != reference, change
    assert signing.sign_job(dict(base), "other-key", "v2")["job_signature_v2"] != reference
    # fields outside the payload do not change it
    assert signing.sign_job({**base, "checkpoint_uri": ""}, "k", "v2")["job_signature_v2"] == reference


def test_v1_payload_takes_artifact_from_connection_info_only_as_fallback():
    assert signing.sign_payload_v1({"connection_info": {"artifact_id": "a1"}}) == {"artifact_id": "a1"}
    assert signing.sign_payload_v1({"artifact_id": "top", "connection_info": {"artifact_id": "a1"}}) == {"artifact_id": "top"}
    assert signing.sign_payload_v1({"connection_info": {"artifact_id": 5}, "image": ""}) == {}
