#!/usr/bin/python3
"""Writes signed job vectors for the differential check of the agent's job signatures.

Each output line is one JSON object: {"seed": ..., "secret": ..., "job": {...}, "payload":
"<canonical v2 payload>", "v2": "<hex signature>"}. The jobs are generated at random (strings
over the whole of Unicode with the characters the canonical encoder escapes, floats from random
bit patterns and from the hard cases of shortest-form printing, integers up to and past 64
bits inside connection_info, nested free-form objects) and signed by the platform's signer in
tools/devplatform/signing.py. The job text is what Python's json module writes, as a platform
would send it. fuzz/sign_vectors_check.cpp reads the lines back through the agent's decoder
and signer and compares.

Usage: sign_vectors.py [--count N] [--seed S] > vectors.jsonl
"""

from __future__ import annotations

import argparse
import json
import math
import os
import random
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools",
                                "devplatform"))
import signing  # noqa: E402

ACTIONS = ["run", "stop", "exec_cmds", "run_batch", "pull_model", "migrate_export",
           "checkpoint_snapshot"]

# Characters the canonical encoder treats specially, and a few from every plane.
SPECIAL = ['"', "\\", "\b", "\f", "\n", "\r", "\t", "\x00", "\x01", "\x1f", "\x7f", "<", ">",
           "&", "\u2028", "\u2029", "\u00e9", "\u4e2d", "\ufffd", "\ufeff", "\U0001f600",
           "\U0010ffff", "/", " "]

HARD_FLOATS = [0.0, -0.0, 0.1, 0.2, 0.30000000000000004, 1e-6, 9.99999e-7, 1e-7, 1e21,
               9.999999999999999e20, 1e20, 5e-324, 2.2250738585072014e-308,
               1.7976931348623157e308, 123456789012345680000.0, 0.000001234, 1 / 3, 2 / 3,
               4.35, 0.3, 1.005, 8.41e21, 5e-7, 123e-20, 9007199254740993.0,
               18446744073709551616.0, 3.14, 100.0, 1.5]


def rand_char(rng: random.Random) -> str:
    r = rng.random()
    if r < 0.5:
        return chr(rng.randrange(0x20, 0x7f))
    if r < 0.7:
        return rng.choice(SPECIAL)
    while True:
        cp = rng.choice([rng.randrange(0x80, 0x800), rng.randrange(0x800, 0x10000),
                         rng.randrange(0x10000, 0x110000)])
        if not 0xD800 <= cp <= 0xDFFF:  # lone surrogates cannot travel in JSON text
            return chr(cp)


def rand_text(rng: random.Random, max_len: int = 12) -> str:
    return "".join(rand_char(rng) for _ in range(rng.randrange(0, max_len + 1)))


def rand_float(rng: random.Random) -> float:
    r = rng.random()
    if r < 0.3:
        return rng.choice(HARD_FLOATS) * rng.choice([1, -1])
    if r < 0.6:
        while True:
            x = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
            if math.isfinite(x):
                return x
    if r < 0.8:
        # Seventeen significant digits around the plain/exponent borders.
        return float(f"{rng.random():.17f}") * 10.0 ** rng.randrange(-9, 23)
    return rng.uniform(-1e6, 1e6)


def rand_int(rng: random.Random, bits: int = 64) -> int:
    return rng.choice([0, 1, -1, 2**53, 2**53 + 1, 2**63 - 1, -2**63,
                       rng.randrange(-2**(bits - 1), 2**(bits - 1))])


def rand_free(rng: random.Random, depth: int = 0):
    """A value of a free-form object (connection_info)."""
    r = rng.random()
    if depth < 3 and r < 0.15:
        return {rand_text(rng, 6): rand_free(rng, depth + 1) for _ in range(rng.randrange(0, 4))}
    if depth < 3 and r < 0.25:
        return [rand_free(rng, depth + 1) for _ in range(rng.randrange(0, 4))]
    if r < 0.45:
        return rand_float(rng)
    if r < 0.6:
        # Integers past int64 and uint64 become doubles on both sides.
        return rng.choice([rand_int(rng), 2**64 - 1, 2**64 + rng.randrange(0, 2**20),
                           -2**63 - 1, 10**30 + rng.randrange(0, 10**6)])
    if r < 0.8:
        return rand_text(rng)
    return rng.choice([True, False, None])


def rand_job(rng: random.Random) -> dict:
    job: dict = {
        "id": "job-" + rand_text(rng, 8),
        "action": rng.choice(ACTIONS),
        "job_nonce": rand_text(rng, 16) or "n",
        "job_expires": rng.randrange(1, 2**40),
        "signature_version": 2,
    }

    def maybe(key, make):
        if rng.random() < 0.7:
            job[key] = make()

    maybe("image", lambda: rand_text(rng, 20))
    maybe("command", lambda: None if rng.random() < 0.1 else
          [rand_text(rng) for _ in range(rng.randrange(0, 4))])
    maybe("env", lambda: None if rng.random() < 0.1 else
          {rand_text(rng, 8): rand_text(rng) for _ in range(rng.randrange(0, 4))})
    maybe("cpus", lambda: rng.choice([rand_float(rng), rng.randrange(0, 64)]))
    maybe("memory_bytes", lambda: rand_int(rng))
    maybe("use_gpu", lambda: rng.choice([True, False]))
    maybe("exposed_ports", lambda: None if rng.random() < 0.1 else
          {str(rng.randrange(1, 65536)): rand_text(rng, 6) for _ in range(rng.randrange(0, 3))})
    maybe("max_runtime_sec", lambda: rand_int(rng))
    for key in ("checkpoint_uri", "workspace_host_path", "network_mode", "job_lease",
                "deploy_job_id", "node_id", "artifact_id", "target_path", "pull_id"):
        maybe(key, lambda: rand_text(rng))
    maybe("checkpoint_direct", lambda: rng.choice([True, False]))
    maybe("post_start_cmds", lambda: None if rng.random() < 0.1 else
          [rand_text(rng) for _ in range(rng.randrange(0, 3))])
    maybe("connection_info", lambda: None if rng.random() < 0.1 else
          {rand_text(rng, 8): rand_free(rng) for _ in range(rng.randrange(0, 6))})
    return job


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
    rng = random.Random(seed)
    out = sys.stdout
    for _ in range(args.count):
        job_text = json.dumps(rand_job(rng), ensure_ascii=rng.random() < 0.5)
        job = json.loads(job_text)  # signed as the platform's decoder reads the text
        secret = rand_text(rng, 24) or "k"
        payload = signing.canonical_json(signing.sign_payload_v2(job))
        signature = signing.sign_job(dict(job), secret, "v2")["job_signature_v2"]
        # The job goes out exactly as Python wrote it, last on the line.
        out.write('{"seed":%d,"secret":%s,"payload":%s,"v2":"%s","job":%s}\n' %
                  (seed, json.dumps(secret), json.dumps(payload), signature, job_text))
    return 0


if __name__ == "__main__":
    sys.exit(main())
