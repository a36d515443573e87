#!/usr/bin/python3
"""Batch prompt jobs and workspace sync on the development platform.

Server side (registered by devplatform.make_app):
- POST /admin/batch: queues a signed "run_batch" job for a running instance, listed once.
- /admin/jobs/{job_id}/workspace/...: the job's workspace sync routes, reached the way the
  platform reaches them: through the agent's relay dial connection, to the loopback port and
  with the token the job reported as workspace_sync_port / workspace_sync_token.

Client side: SyncClient speaks the sync routes (health, list, file, chunk) over a transport:
directly to http://127.0.0.1:PORT (tests on the agent's machine), through the relay dial hub
(inside devplatform), or through devplatform's admin routes (the demo and the command line).

Command line (against a running devplatform):
    workspace_sync.py http://127.0.0.1:PORT JOB_ID list
    workspace_sync.py http://127.0.0.1:PORT JOB_ID get PATH [--out FILE]
    workspace_sync.py http://127.0.0.1:PORT JOB_ID put PATH FILE [--chunk-size N] [--shuffle]
It prints the answer (list: the JSON; get: the bytes to stdout or --out) and exits 0 on a 2xx
answer, 1 otherwise.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import json
import random
import secrets
import sys
import urllib.parse
from typing import Any, Awaitable, Callable

import aiohttp
from aiohttp import web

# Largest chunk the agent takes, and largest file.
MAX_CHUNK = 8 * 1024 * 1024
MAX_FILE = 256 * 1024 * 1024
SYNC_PORT_KEY = "workspace_sync_port"
SYNC_TOKEN_KEY = "workspace_sync_token"
DEFAULT_RELAY_TIMEOUT_S = 120.0

# (method, path with query, body) -> (status, body)
Send = Callable[[str, str, bytes], Awaitable[tuple[int, bytes]]]


class SyncError(Exception):
    def __init__(self, status: int, body: bytes, what: str):
        super().__init__(f"{what}: HTTP {status}: {body[:200].decode('utf-8', 'replace').strip()}")
        self.status = status
        self.body = body


def _q(value: Any) -> str:
    return urllib.parse.quote(str(value), safe="")


class SyncClient:
    """The sync routes of one job. `send` carries (method, "/workspace/JOB/route?query",
    body) to the server and returns (status, body)."""

    def __init__(self, send: Send, job_id: str, token: str):
        self._send = send
        self.base = "/workspace/" + urllib.parse.quote(job_id, safe="")
        self.token = token

    def target(self, route: str, **query: Any) -> str:
        q = "token=" + _q(self.token)
        for key, value in query.items():
            q += f"&{key}={_q(value)}"
        return f"{self.base}/{route}?{q}"

    async def call(self, method: str, route: str, body: bytes = b"", **query: Any) -> tuple[int, bytes]:
        return await self._send(method, self.target(route, **query), body)

    async def _ok(self, what: str, method: str, route: str, body: bytes = b"", **query: Any) -> bytes:
        status, answer = await self.call(method, route, body, **query)
        if not 200 <= status < 300:
            raise SyncError(status, answer, what)
        return answer

    async def health(self) -> dict:
        return json.loads(await self._ok("health", "GET", "health"))

    async def list(self) -> list[dict]:
        """The workspace's files: [{"path", "mtime", "size"}] (an empty workspace: [])."""
        return json.loads(await self._ok("list", "GET", "list")).get("files") or []

    async def get(self, path: str) -> bytes:
        return await self._ok(f"get {path}", "GET", "file", path=path)

    async def put(self, path: str, data: bytes) -> None:
        await self._ok(f"put {path}", "PUT", "file", data, path=path)

    async def chunk_status(self, path: str, total: int) -> dict:
        return json.loads(await self._ok("chunk status", "GET", "chunk", path=path, total=total))

    async def put_chunk(self, path: str, offset: int, total: int, data: bytes) -> None:
        await self._ok(f"chunk {offset} of {path}", "PUT", "chunk", data, path=path,
                       offset=offset, total=total)

    async def upload_chunked(self, path: str, data: bytes, chunk_size: int = MAX_CHUNK,
                             order: list[int] | None = None, parallel: int = 1) -> None:
        """Uploads data in chunks of chunk_size, in the given order of chunk indexes (default:
        in order), `parallel` at a time. The agent writes the file once every byte arrived."""
        if not 0 < chunk_size <= MAX_CHUNK:
            raise ValueError(f"chunk_size must be 1..{MAX_CHUNK}")
        count = max(1, (len(data) + chunk_size - 1) // chunk_size)
        indexes = list(range(count)) if order is None else list(order)
        if sorted(indexes) != list(range(count)):
            raise ValueError("order must name every chunk once")
        sem = asyncio.Semaphore(max(1, parallel))

        async def one(i: int) -> None:
            async with sem:
                await self.put_chunk(path, i * chunk_size, len(data),
                                     data[i * chunk_size:(i + 1) * chunk_size])

        await asyncio.gather(*(one(i) for i in indexes))


# ---------------------------------------------------------------------------------------
# Transports
# ---------------------------------------------------------------------------------------

def direct_send(session: aiohttp.ClientSession, base_url: str) -> Send:
    """Plain HTTP to the sync server itself (base_url "http://127.0.0.1:PORT")."""
    base = base_url.rstrip("/")

    async def send(method: str, target: str, body: bytes) -> tuple[int, bytes]:
        async with session.request(method, base + target, data=body if method == "PUT" else None,
                                   skip_auto_headers=("Content-Type",)) as resp:
            return resp.status, await resp.read()

    return send


def relay_send(hub: Any, port: int, timeout: float = DEFAULT_RELAY_TIMEOUT_S) -> Send:
    """Through the agent's relay dial connection (dialer.DialHub), to 127.0.0.1:port."""
    import dialer  # devplatform's own module

    async def send(method: str, target: str, body: bytes) -> tuple[int, bytes]:
        stream_id = "ws-" + secrets.token_hex(6)
        frame: dict = {"stream_id": stream_id, "type": "req", "method": method, "path": target,
                       "headers": {"X-Orvane-Target": f"http://127.0.0.1:{port}"}}
        if body:
            frame["body_b64"] = base64.b64encode(body).decode("ascii")
        stream = dialer.Stream(stream_id, frame)
        hub.streams[stream_id] = stream
        try:
            await hub.send(frame)
            await asyncio.wait_for(stream.done.wait(), timeout)
        finally:
            hub.streams.pop(stream_id, None)
        if stream.terminal != "resp_end" or stream.status is None:
            raise SyncError(502, (stream.error or "relay stream failed").encode(), "relay")
        return int(stream.status), bytes(stream.body)

    return send


# ---------------------------------------------------------------------------------------
# devplatform routes
# ---------------------------------------------------------------------------------------

def _json(value: Any, status: int = 200) -> web.Response:
    return web.Response(status=status, text=json.dumps(value, ensure_ascii=False),
                        content_type="application/json")


def sync_endpoint(state: Any, job_id: str) -> tuple[int, str]:
    """The job's sync port and token from its latest report that carries them; LookupError
    when it reported none."""
    for record in reversed(state.statuses):
        body = record.get("body")
        if not isinstance(body, dict) or body.get("job_id") != job_id:
            continue
        conn = body.get("connection_info")
        if not isinstance(conn, dict):
            continue
        port, token = conn.get(SYNC_PORT_KEY), conn.get(SYNC_TOKEN_KEY)
        if isinstance(port, int) and not isinstance(port, bool) and isinstance(token, str) and token:
            return port, token
    raise LookupError(f"job {job_id} has reported no workspace sync server")


def batch_job_request(body: dict) -> tuple[dict, int | None]:
    """The signing request of POST /admin/batch and its list_times; ValueError for a bad
    body. Body: {"instance_id", "prompts": [...], "batch_job_id"?, "output_prefix"?,
    "list_times"? (default 1), "sign"?, "expires_in"?}."""
    instance = body.get("instance_id")
    if not isinstance(instance, str) or not instance:
        raise ValueError('"instance_id" must name the running instance job')
    prompts = body.get("prompts")
    if not isinstance(prompts, list):
        raise ValueError('"prompts" must be a list')
    batch_id = body.get("batch_job_id") or "batch-" + secrets.token_hex(6)
    info: dict = {"batch_job_id": batch_id, "manifest": {"prompts": prompts}}
    if "output_prefix" in body:
        info["output_prefix"] = body["output_prefix"]
    job = {"id": instance, "action": "run_batch", "connection_info": info}
    spec = {k: body[k] for k in ("sign", "expires_in", "sign_key") if k in body}
    spec["job"] = job
    list_times = body.get("list_times", 1)
    if list_times is not None and (not isinstance(list_times, int) or list_times < 1):
        raise ValueError("list_times must be a positive integer or null")
    return spec, list_times


async def admin_batch(request: web.Request) -> web.Response:
    raw = await request.read()
    try:
        body = json.loads(raw) if raw.strip() else {}
    except ValueError:
        return _json({"error": "invalid json"}, status=400)
    if not isinstance(body, dict):
        return _json({"error": "body must be an object"}, status=400)
    try:
        spec, list_times = batch_job_request(body)
        job, canonical = request.app["build_job"](request.app["state"], spec)
    except (ValueError, TypeError) as exc:
        return _json({"error": str(exc)}, status=400)
    state = request.app["state"]
    # Queued under a key of its own: the batch carries the instance's job ID, and the
    # instance's own entry must stay.
    key = "batch:" + job["connection_info"]["batch_job_id"]
    state.jobs.pop(key, None)
    state.jobs[key] = request.app["job_entry"](job, list_times)
    return _json({"job": job, "canonical_payload": canonical, "queue_key": key})


def _client_for(request: web.Request) -> SyncClient:
    job_id = request.match_info["job_id"]
    try:
        port, token = sync_endpoint(request.app["state"], job_id)
    except LookupError as exc:
        raise web.HTTPConflict(text=json.dumps({"error": str(exc)}), content_type="application/json")
    try:
        timeout = float(request.query.get("timeout", DEFAULT_RELAY_TIMEOUT_S))
    except ValueError:
        raise web.HTTPBadRequest(text='{"error": "timeout must be a number"}',
                                 content_type="application/json")
    return SyncClient(relay_send(request.app["dial_hub"], port, timeout), job_id, token)


def _passthrough(status: int, body: bytes, content_type: str) -> web.Response:
    return web.Response(status=status, body=body, content_type=content_type)


async def admin_workspace(request: web.Request) -> web.StreamResponse:
    """GET|PUT /admin/jobs/{job_id}/workspace/{route}: the sync route through the relay, the
    agent's answer passed back as it came. PUT file with ?chunk_size=N uploads in chunks
    (?shuffle=1: in a random order; ?parallel=K: K at a time) and answers 204 at the end."""
    client = _client_for(request)
    route = request.match_info["route"]
    query = {k: v for k, v in request.query.items() if k not in ("timeout", "token")}
    body = await request.read() if request.method == "PUT" else b""
    try:
        if route == "file" and request.method == "PUT" and "chunk_size" in query:
            size = int(query.pop("chunk_size"))
            count = max(1, (len(body) + size - 1) // size)
            order = list(range(count))
            if query.pop("shuffle", "") in ("1", "true"):
                random.shuffle(order)
            await client.upload_chunked(query["path"], body, size, order,
                                        int(query.pop("parallel", "1")))
            return web.Response(status=204)
        status, answer = await client.call(request.method, route, body, **query)
    except SyncError as exc:
        return _json({"error": str(exc)}, status=exc.status if exc.status >= 400 else 502)
    except (KeyError, ValueError) as exc:
        return _json({"error": f"bad request: {exc}"}, status=400)
    content_type = "application/octet-stream" if route == "file" else "application/json"
    if status >= 400:
        content_type = "text/plain"
    return _passthrough(status, answer, content_type)


def register(app: web.Application, build_job: Callable, job_entry: type) -> None:
    """Adds the batch and workspace routes (before any catch-all route)."""
    app["build_job"] = build_job
    app["job_entry"] = job_entry
    r = app.router
    r.add_post("/admin/batch", admin_batch)
    r.add_route("GET", "/admin/jobs/{job_id}/workspace/{route}", admin_workspace)
    r.add_route("PUT", "/admin/jobs/{job_id}/workspace/{route}", admin_workspace)


# ---------------------------------------------------------------------------------------
# Command line
# ---------------------------------------------------------------------------------------

def admin_send(session: aiohttp.ClientSession, devplatform_url: str, job_id: str) -> Send:
    """Through devplatform's admin routes (which relay to the agent)."""
    base = devplatform_url.rstrip("/") + "/admin/jobs/" + urllib.parse.quote(job_id, safe="")

    async def send(method: str, target: str, body: bytes) -> tuple[int, bytes]:
        route_and_query = target.split("/", 3)[3]  # drop "/workspace/JOB/"
        async with session.request(method, f"{base}/workspace/{route_and_query}",
                                   data=body if method == "PUT" else None) as resp:
            return resp.status, await resp.read()

    return send


async def _main(args: argparse.Namespace) -> int:
    async with aiohttp.ClientSession(trust_env=False,
                                     timeout=aiohttp.ClientTimeout(total=600)) as session:
        # The admin routes add the token themselves.
        client = SyncClient(admin_send(session, args.url, args.job_id), args.job_id, "-")
        try:
            if args.command == "list":
                print(json.dumps(await client.list(), indent=2, ensure_ascii=False))
            elif args.command == "get":
                data = await client.get(args.path)
                if args.out:
                    with open(args.out, "wb") as f:
                        f.write(data)
                else:
                    sys.stdout.buffer.write(data)
            else:
                with open(args.file, "rb") as f:
                    data = f.read()
                if args.chunk_size:
                    count = max(1, (len(data) + args.chunk_size - 1) // args.chunk_size)
                    order = list(range(count))
                    if args.shuffle:
                        random.shuffle(order)
                    await client.upload_chunked(args.path, data, args.chunk_size, order)
                else:
                    await client.put(args.path, data)
                print(f"uploaded {len(data)} bytes to {args.path}")
        except SyncError as exc:
            print(exc, file=sys.stderr)
            return 1
    return 0


def main() -> int:
    p = argparse.ArgumentParser(description="workspace sync through the development platform")
    p.add_argument("url", help="devplatform base URL")
    p.add_argument("job_id")
    sub = p.add_subparsers(dest="command", required=True)
    sub.add_parser("list")
    g = sub.add_parser("get")
    g.add_argument("path")
    g.add_argument("--out")
    u = sub.add_parser("put")
    u.add_argument("path")
    u.add_argument("file")
    u.add_argument("--chunk-size", type=int, default=0)
    u.add_argument("--shuffle", action="store_true")
    return asyncio.run(_main(p.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
