"""Model artifacts of the platform: signed manifests, piece tokens and a byte-range origin.

The agent verifies each manifest with the host-scoped P2P key (hex SHA-256 of the trimmed
host key) over a canonical payload it re-encodes from the decoded fields, and its piece
server accepts a piece request only with a token minted for its own host ID. This module is
the platform's side of both, byte-exact with the agent:

- payload: compact JSON with exactly artifact_id, name, origin_uri, total_size, piece_size,
  pieces (objects of index, offset, size, sha256; null when there are none), pack_format
  (always present), in this order, strings with the canonical escapes of job signing;
- manifest signature: lower-case hex HMAC-SHA256 of the payload, keyed by the P2P key;
- piece token: lower-case hex HMAC-SHA256 of "<artifact>|<host>|<expires>", keyed by the
  serving host's P2P key.

Routes (mounted by devplatform.make_app through register()):
  POST /admin/models/{id}          {"path", "name"?, "piece_size"?, "pack_format"?,
                                    "digests"? (default true), "origin_uri"?}: cut the file
                                    into pieces, sign the manifest for the platform's host and
                                    serve the file as the artifact's origin
  POST /admin/models/{id}/peers    {"peers": [{"host_id", "relay_url", "completed_pieces",
                                    "host_key", "ttl"?}]}: the peer list with minted tokens
  GET  /admin/models/origin-log    which byte ranges the origin served, per artifact
  GET  /models/origin/{id}         the origin: whole file or one "bytes=a-b" range (206)

Run as a program it writes model_vectors.json, the vectors the agent's unit tests read.
"""

from __future__ import annotations

import hashlib
import hmac
import json
import os
import sys
import time
from typing import Any

from aiohttp import web

import signing

ORIGIN_PREFIX = "/models/origin/"
VECTORS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "model_vectors.json")


def host_scoped_key(host_key: str) -> str:
    return hashlib.sha256(host_key.strip().encode("utf-8")).hexdigest()


def manifest_sign_payload(manifest: dict) -> str:
    pieces = manifest.get("pieces") or None
    if pieces is not None:
        pieces = [signing.Record([("index", int(p.get("index", 0))),
                                  ("offset", int(p.get("offset", 0))),
                                  ("size", int(p.get("size", 0))),
                                  ("sha256", str(p.get("sha256", "")))]) for p in pieces]
    record = signing.Record([
        ("artifact_id", str(manifest.get("artifact_id", ""))),
        ("name", str(manifest.get("name", ""))),
        ("origin_uri", str(manifest.get("origin_uri", ""))),
        ("total_size", int(manifest.get("total_size", 0))),
        ("piece_size", int(manifest.get("piece_size", 0))),
        ("pieces", pieces),
        ("pack_format", str(manifest.get("pack_format", "") or "")),
    ])
    return signing.canonical_json(record)


def sign_manifest(manifest: dict, p2p_key: str) -> dict:
    out = dict(manifest)
    out["signature"] = hmac.new(p2p_key.encode("utf-8"),
                                manifest_sign_payload(manifest).encode("utf-8"),
                                hashlib.sha256).hexdigest()
    return out


def piece_token(p2p_key: str, artifact_id: str, host_id: str, expires: int) -> str:
    message = f"{artifact_id}|{host_id}|{int(expires)}".encode("utf-8")
    return hmac.new(p2p_key.encode("utf-8"), message, hashlib.sha256).hexdigest()


# --- routes -----------------------------------------------------------------------------------

def _models(app: web.Application) -> dict:
    return app["models"]


async def admin_model_post(request: web.Request) -> web.Response:
    state = request.app["state"]
    artifact_id = request.match_info["artifact_id"]
    try:
        body = await request.json()
        path = body["path"]
        size = os.path.getsize(path)
    except (ValueError, KeyError, TypeError, OSError) as exc:
        return web.json_response({"error": f"bad model: {exc}"}, status=400)
    piece_size = int(body.get("piece_size") or 4 * 1024 * 1024)
    digests = bool(body.get("digests", True))
    pieces = []
    with open(path, "rb") as f:
        index, offset = 0, 0
        while offset < size:
            chunk = f.read(piece_size)
            if not chunk:
                break
            pieces.append({"index": index, "offset": offset, "size": len(chunk),
                           "sha256": hashlib.sha256(chunk).hexdigest() if digests else ""})
            index += 1
            offset += len(chunk)
    origin = (body.get("origin_uri")
              or f"{request.scheme}://{request.host}{ORIGIN_PREFIX}{artifact_id}")
    manifest = {"artifact_id": artifact_id, "name": str(body.get("name") or artifact_id),
                "origin_uri": origin, "total_size": size, "piece_size": piece_size,
                "pieces": pieces}
    if body.get("pack_format"):
        manifest["pack_format"] = str(body["pack_format"])
    signed = sign_manifest(manifest, host_scoped_key(state.host_key))
    _models(request.app)[artifact_id] = {"path": path, "size": size}
    state.manifests[artifact_id] = signed
    return web.json_response(signed)


async def admin_model_peers(request: web.Request) -> web.Response:
    state = request.app["state"]
    artifact_id = request.match_info["artifact_id"]
    try:
        body = await request.json()
        given = body["peers"]
        now = int(time.time())
        peers = []
        for p in given:
            expires = now + int(p.get("ttl", 600))
            key = host_scoped_key(p.get("host_key", ""))
            peers.append({"host_id": p["host_id"], "relay_url": p.get("relay_url", ""),
                          "completed_pieces": list(p.get("completed_pieces", [])),
                          "token": piece_token(key, artifact_id, p["host_id"], expires),
                          "token_expires": expires})
    except (ValueError, KeyError, TypeError) as exc:
        return web.json_response({"error": f"bad peers: {exc}"}, status=400)
    state.peers[artifact_id] = peers
    return web.json_response({"peers": peers})


async def admin_origin_log(request: web.Request) -> web.Response:
    return web.json_response(request.app["models_origin_log"])


def _parse_range(header: str, size: int) -> tuple[int, int] | None:
    if not header.startswith("bytes="):
        return None
    first, _, last = header[len("bytes="):].partition("-")
    try:
        start = int(first)
        end = int(last) if last else size - 1
    except ValueError:
        return None
    if start < 0 or start >= size or end < start:
        return None
    return start, min(end, size - 1)


async def origin(request: web.Request) -> web.StreamResponse:
    artifact_id = request.match_info["artifact_id"]
    model = _models(request.app).get(artifact_id)
    if model is None:
        return web.json_response({"error": "artifact not found"}, status=404)
    size = model["size"]
    header = request.headers.get("Range", "")
    span = _parse_range(header, size) if header else (0, size - 1)
    if span is None:
        return web.Response(status=416, headers={"Content-Range": f"bytes */{size}"})
    start, end = span
    request.app["models_origin_log"].append({"artifact_id": artifact_id, "start": start,
                                             "end": end, "range": header})
    resp = web.StreamResponse(status=206 if header else 200)
    resp.content_type = "application/octet-stream"
    resp.content_length = end - start + 1
    if header:
        resp.headers["Content-Range"] = f"bytes {start}-{end}/{size}"
    await resp.prepare(request)
    with open(model["path"], "rb") as f:
        f.seek(start)
        left = end - start + 1
        while left > 0:
            chunk = f.read(min(left, 1024 * 1024))
            if not chunk:
                break
            await resp.write(chunk)
            left -= len(chunk)
    await resp.write_eof()
    return resp


def register(app: web.Application) -> None:
    app["models"] = {}
    app["models_origin_log"] = []
    r = app.router
    r.add_get("/admin/models/origin-log", admin_origin_log)
    r.add_post("/admin/models/{artifact_id}", admin_model_post)
    r.add_post("/admin/models/{artifact_id}/peers", admin_model_peers)
    r.add_get(ORIGIN_PREFIX + "{artifact_id}", origin)


# --- shared vectors ---------------------------------------------------------------------------

def _vectors() -> dict[str, Any]:
    host_key = "  host-key-for-vectors\n"
    key = host_scoped_key(host_key)
    d0 = hashlib.sha256(b"abcd").hexdigest()
    d1 = hashlib.sha256(b"efgh").hexdigest()
    manifests = [
        {"artifact_id": "a1", "name": "m", "origin_uri": "", "total_size": 8, "piece_size": 4,
         "pieces": [{"index": 0, "offset": 0, "size": 4, "sha256": d0},
                    {"index": 1, "offset": 4, "size": 4, "sha256": d1}]},
        {"artifact_id": "empty", "name": "org/empty", "origin_uri": "https://o.example/e",
         "total_size": 0, "piece_size": 0, "pieces": [], "pack_format": "single"},
        {"artifact_id": "esc-1", "name": "a<b>&c \"q\" \\ \n\t\u00e9\u2028",
         "origin_uri": "https://origin.example/m?x=1&y=<2>", "total_size": 5000000000,
         "piece_size": -1, "pieces": [{"index": 7, "offset": 9, "size": 0, "sha256": ""}],
         "pack_format": "tar_gz"},
    ]
    out_manifests = []
    for m in manifests:
        signed = sign_manifest(m, key)
        out_manifests.append({"manifest": signed, "payload": manifest_sign_payload(m)})
    tokens = []
    for artifact, host, expires in [("a1", "host-A", 1700000000), ("model.v2", "h_2", 4102444800)]:
        tokens.append({"artifact_id": artifact, "host_id": host, "expires": expires,
                       "token": piece_token(key, artifact, host, expires)})
    return {"comment": "Model manifest signatures and piece tokens, written by "
                       "tools/devplatform/models.py; the agent's unit tests verify them.",
            "host_key": host_key, "p2p_key": key, "manifests": out_manifests, "tokens": tokens}


def main() -> int:
    with open(VECTORS_FILE, "w", encoding="utf-8") as f:
        json.dump(_vectors(), f, indent=1, ensure_ascii=False)
        f.write("\n")
    print(VECTORS_FILE)
    return 0


if __name__ == "__main__":
    sys.exit(main())
