"""Release artifacts of the local development platform: files the release check can point
the agent's self-update at.

Admin API (hooked into devplatform.py by add_routes):
  POST /admin/release/artifact   register a file and serve it
      JSON body: {"path": "/abs/file"} (served from there, read when downloaded) or
                 {"data_b64": "..."} (kept in a private temporary folder),
                 optional "name" (default "agent-" + 8 hex), and optional release fields:
                 with "version" the release-check answer is set too (see publish below).
      or the raw bytes with Content-Type application/octet-stream (?name=N&version=V...).
      -> {"name", "url" (path on this server), "absolute_url", "sha256", "size", "release"}
  GET  /admin/release/artifacts  -> the registered artifacts
  GET  /releases/artifacts/{name}   the file (application/octet-stream); no host key needed,
                                    like a download from a CDN. Recorded in /admin/requests.
  GET  /releases/redirect?to=URL    302 to URL (tests of redirect hops)

Publishing: when the registration carries "version", the release-check answer becomes
{"update_available": true, "must_upgrade": <must_upgrade, default false>, "decision":
<decision, default "upgrade">, "latest": {"version", "build_number", "artifact_url",
"checksum_sha256", "platform", "channel", ...}} with artifact_url the served path (or
"artifact_url" from the body when given, e.g. to point at another host) and checksum_sha256
the file's digest (or "checksum_sha256" from the body, e.g. a wrong one).
"""

from __future__ import annotations

import base64
import hashlib
import json
import os
import re
import secrets
import shutil
import tempfile
from typing import Any

from aiohttp import web

ARTIFACT_PREFIX = "/releases/artifacts/"
_NAME_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$")
_APP_KEY = "release_artifacts"


def _json(value: Any, status: int = 200) -> web.Response:
    return web.Response(status=status, text=json.dumps(value, ensure_ascii=False),
                        content_type="application/json")


def _sha256_file(path: str) -> tuple[str, int]:
    h = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                break
            h.update(chunk)
            size += len(chunk)
    return h.hexdigest(), size


class Artifacts:
    """Registered artifacts: name -> {"path", "sha256", "size", "owned"}."""

    def __init__(self) -> None:
        self.items: dict[str, dict] = {}
        self._dir: str | None = None

    def private_dir(self) -> str:
        if self._dir is None:
            self._dir = tempfile.mkdtemp(prefix="devplatform-artifacts-")
        return self._dir

    def cleanup(self) -> None:
        if self._dir is not None:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None


def _publish(state: Any, body: dict, item: dict, artifact_url: str) -> dict:
    latest = {
        "id": body.get("id", "rel-" + item["name"]),
        "component": body.get("component", "host_agent"),
        "channel": body.get("channel", "stable"),
        "version": body["version"],
        "build_number": str(body.get("build_number", "")),
        "platform": body.get("platform", "linux"),
        "artifact_url": body.get("artifact_url", artifact_url),
        "checksum_sha256": body.get("checksum_sha256", item["sha256"]),
        "release_notes": body.get("release_notes", ""),
        "min_supported_version": body.get("min_supported_version", ""),
        "rollout_percent": body.get("rollout_percent", 100),
        "force_upgrade": bool(body.get("must_upgrade", False)),
        "status": "published",
    }
    release = {
        "update_available": True,
        "must_upgrade": bool(body.get("must_upgrade", False)),
        "decision": body.get("decision", "upgrade"),
        "latest": latest,
    }
    state.release = release
    state.save()
    return release


async def admin_register(request: web.Request) -> web.Response:
    artifacts: Artifacts = request.app[_APP_KEY]
    if request.content_type == "application/octet-stream":
        body: dict = {k: request.query.getone(k) for k in request.query.keys()}
        if "must_upgrade" in body:
            body["must_upgrade"] = body["must_upgrade"].lower() in ("1", "true", "yes")
        data: bytes | None = await request.read()
    else:
        raw = await request.read()
        try:
            body = json.loads(raw) if raw.strip() else {}
        except ValueError:
            return _json({"error": "invalid json"}, 400)
        if not isinstance(body, dict):
            return _json({"error": "body must be an object"}, 400)
        data = None
        if "data_b64" in body:
            try:
                data = base64.b64decode(body["data_b64"], validate=True)
            except (ValueError, TypeError):
                return _json({"error": "data_b64 is not base64"}, 400)

    name = str(body.get("name") or "agent-" + secrets.token_hex(4))
    if not _NAME_RE.match(name):
        return _json({"error": "name must be one safe file name component"}, 400)

    if data is not None:
        path = os.path.join(artifacts.private_dir(), name)
        with open(path, "wb") as f:
            f.write(data)
        owned = True
    elif body.get("path"):
        path = os.path.abspath(str(body["path"]))
        if not os.path.isfile(path):
            return _json({"error": f"no such file: {path}"}, 400)
        owned = False
    else:
        return _json({"error": "give path, data_b64 or an octet-stream body"}, 400)

    sha256, size = _sha256_file(path)
    item = {"name": name, "path": path, "sha256": sha256, "size": size, "owned": owned}
    artifacts.items[name] = item
    url = ARTIFACT_PREFIX + name
    answer = {
        "name": name,
        "url": url,
        "absolute_url": str(request.url.origin()) + url,
        "sha256": sha256,
        "size": size,
        "release": None,
    }
    if body.get("version"):
        answer["release"] = _publish(request.app["state"], body, item, url)
    return _json(answer)


async def admin_list(request: web.Request) -> web.Response:
    artifacts: Artifacts = request.app[_APP_KEY]
    return _json([{k: v for k, v in item.items()} for item in artifacts.items.values()])


async def serve_artifact(request: web.Request) -> web.StreamResponse:
    artifacts: Artifacts = request.app[_APP_KEY]
    item = artifacts.items.get(request.match_info["name"])
    if item is None or not os.path.isfile(item["path"]):
        return _json({"error": "artifact not found"}, 404)
    return web.FileResponse(item["path"], headers={"Content-Type": "application/octet-stream"})


async def redirect(request: web.Request) -> web.Response:
    to = request.query.get("to", "")
    if not to:
        return _json({"error": "to is required"}, 400)
    raise web.HTTPFound(location=to)


async def _cleanup(app: web.Application) -> None:
    app[_APP_KEY].cleanup()


def add_routes(app: web.Application) -> None:
    """Adds the artifact routes; call before the catch-all route is added."""
    app[_APP_KEY] = Artifacts()
    app.on_cleanup.append(_cleanup)
    r = app.router
    r.add_post("/admin/release/artifact", admin_register)
    r.add_get("/admin/release/artifacts", admin_list)
    r.add_get(ARTIFACT_PREFIX + "{name}", serve_artifact)
    r.add_get("/releases/redirect", redirect)
