"""Development boxes (devboxes) on the development platform: the web terminal download the
agent provisions into terminal containers, devbox jobs, and opening a devbox's terminal the
way the platform does it.

- GET /downloads/ttyd/1.7.7/ttyd.x86_64: the platform's mirror of the terminal server
  executable, served from the file given by --ttyd-file (404 without one). No host key, as
  from a download server; recorded and subject to faults like every non-admin request.
- POST /admin/devbox: queues a signed "run" job with env ORVANE_DEVBOX=true and a
  digest-pinned image.
- GET /admin/jobs/{job_id}/terminal (WebSocket): takes the terminal port from the job's latest
  connection info, offers the agent a WebSocket tunnel to that loopback port (path /ws) in the
  answer to its relay long poll, waits for the agent's tunnel connection and then copies
  messages between the admin client and the tunnel, each with its type (text or binary).
"""

from __future__ import annotations

import asyncio
import json
import os
import secrets
from typing import Any, Callable

from aiohttp import WSMsgType, web

TTYD_DOWNLOAD_PATH = "/downloads/ttyd/1.7.7/ttyd.x86_64"
DEVBOX_ENV = "ORVANE_DEVBOX"
TERMINAL_PATH = "/ws"
# Connection-info keys that carry the terminal's loopback port, the most specific first: the
# port the agent persisted after a remap, then the terminal relay's own keys.
TERMINAL_PORT_KEYS = ("_local_port", "port_7681", "port_7681/tcp")
DEFAULT_TUNNEL_WAIT_S = 30.0
MAX_MESSAGE = 64 * 1024 * 1024


def _json(value: Any, status: int = 200) -> web.Response:
    return web.Response(status=status, text=json.dumps(value, ensure_ascii=False),
                        content_type="application/json")


# ---------------------------------------------------------------------------------------
# The terminal server download
# ---------------------------------------------------------------------------------------

async def ttyd_download(request: web.Request) -> web.StreamResponse:
    path = request.app["ttyd_file"]
    if not path or not os.path.isfile(path):
        return _json({"error": "not found"}, status=404)
    return web.FileResponse(path, headers={"Content-Type": "application/octet-stream"})


# ---------------------------------------------------------------------------------------
# Devbox jobs
# ---------------------------------------------------------------------------------------

def devbox_job_request(body: dict) -> dict:
    """The /admin/jobs request for a devbox: {"image": pinned reference, "id"?, "env"?,
    "job"? (more job fields), and the signing options of /admin/jobs}. Signed anew for every
    listing unless "resign" is false. ValueError for a bad body."""
    image = body.get("image")
    if not isinstance(image, str) or "@sha256:" not in image.lower() or image.startswith("@"):
        raise ValueError('"image" must be a reference pinned by @sha256 digest')
    env = body.get("env") or {}
    extra = body.get("job") or {}
    if not isinstance(env, dict) or not isinstance(extra, dict):
        raise ValueError('"env" and "job" must be objects')
    job = {"action": "run", **extra, "image": image,
           "env": {**{str(k): str(v) for k, v in env.items()}, DEVBOX_ENV: "true"}}
    if body.get("id"):
        job["id"] = str(body["id"])
    spec = {k: body[k] for k in ("sign", "expires_in", "list_times", "sign_key") if k in body}
    spec["resign"] = bool(body.get("resign", True))
    spec["job"] = job
    return spec


async def admin_devbox(request: web.Request) -> web.Response:
    raw = await request.read()
    try:
        body = json.loads(raw) if raw.strip() else {}
    except ValueError:
        return _json({"error": "invalid json"}, status=400)
    if not isinstance(body, dict):
        return _json({"error": "body must be an object"}, status=400)
    enqueue: Callable[[Any, dict], tuple[dict, str]] = request.app["enqueue_job"]
    try:
        job, canonical = enqueue(request.app["state"], devbox_job_request(body))
    except ValueError as exc:
        return _json({"error": str(exc)}, status=400)
    return _json({"job": job, "canonical_payload": canonical})


# ---------------------------------------------------------------------------------------
# Opening a terminal
# ---------------------------------------------------------------------------------------

class TerminalUnavailable(Exception):
    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status


def _port_text(value: Any) -> str:
    if isinstance(value, bool) or value is None:
        return ""
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    text = str(value).strip()
    return text if text.isdigit() and 0 < int(text) < 65536 else ""


def terminal_port(state: Any, job_id: str, final_statuses: frozenset) -> str:
    """The job's terminal port from its latest reports; TerminalUnavailable when the job is
    unknown, has ended, or has reported no terminal port."""
    reports = [r["body"] for r in state.statuses
               if isinstance(r.get("body"), dict) and r["body"].get("job_id") == job_id]
    if not reports and job_id not in state.jobs:
        raise TerminalUnavailable(404, f"unknown job {job_id}")
    if reports and reports[-1].get("status") in final_statuses:
        raise TerminalUnavailable(409, f"job {job_id} has ended (status {reports[-1]['status']})")
    for body in reversed(reports):
        conn = body.get("connection_info")
        if not isinstance(conn, dict):
            continue
        for key in TERMINAL_PORT_KEYS:
            port = _port_text(conn.get(key))
            if port:
                return port
    raise TerminalUnavailable(409, f"job {job_id} has reported no terminal port")


async def _copy(src: web.WebSocketResponse, dst: web.WebSocketResponse,
                counts: dict, key: str) -> str:
    """Copies messages from src to dst until either fails; returns how src ended."""
    while True:
        msg = await src.receive()
        if msg.type == WSMsgType.CLOSE:
            return "close frame"
        if msg.type in (WSMsgType.CLOSING, WSMsgType.CLOSED, WSMsgType.ERROR):
            return "dropped"
        if msg.type not in (WSMsgType.TEXT, WSMsgType.BINARY):
            continue
        try:
            if msg.type == WSMsgType.TEXT:
                await dst.send_str(msg.data)
                counts[key] += len(msg.data.encode("utf-8"))
            else:
                await dst.send_bytes(msg.data)
                counts[key] += len(msg.data)
        except (ConnectionError, RuntimeError):
            return "peer gone"
        counts[key + "_messages"] += 1


async def bridge(client: web.WebSocketResponse, tunnel: Any) -> None:
    """Copies both ways until one side ends, then closes both."""
    counts = tunnel.counts
    up = asyncio.ensure_future(_copy(client, tunnel.ws, counts, "to_agent"))
    down = asyncio.ensure_future(_copy(tunnel.ws, client, counts, "from_agent"))
    try:
        done, _ = await asyncio.wait({up, down}, return_when=asyncio.FIRST_COMPLETED)
    finally:
        for task in (up, down):
            task.cancel()
        results = await asyncio.gather(up, down, return_exceptions=True)
    if down in done and isinstance(results[1], str):
        tunnel.ended = results[1]
    else:
        tunnel.ended = "closed by platform"
    await tunnel.ws.close()
    await client.close(code=1000, message=b"terminal closed")


async def admin_terminal(request: web.Request) -> web.StreamResponse:
    state = request.app["state"]
    hub = request.app["dial_hub"]
    job_id = request.match_info["job_id"]
    try:
        port = terminal_port(state, job_id, request.app["final_statuses"])
    except TerminalUnavailable as exc:
        return _json({"error": str(exc)}, status=exc.status)
    try:
        wait_s = float(request.query.get("timeout", DEFAULT_TUNNEL_WAIT_S))
    except ValueError:
        return _json({"error": "timeout must be a number of seconds"}, status=400)
    if not web.WebSocketResponse().can_prepare(request).ok:
        # A plain GET only tells whether the terminal can be opened; nothing is offered.
        return _json({"error": "not a WebSocket request", "local_port": port}, status=400)

    # The subprotocol the admin client asks for is offered to the terminal server as well.
    asked = [p.strip() for p in request.headers.get("Sec-WebSocket-Protocol", "").split(",")
             if p.strip()]
    tunnel_id = "term-" + secrets.token_hex(6)
    offer = {"id": tunnel_id, "host_id": state.host_id, "local_port": port,
             "path": TERMINAL_PATH}
    if asked:
        offer["subprotocol"] = asked[0]
    item = {"ws_tunnel": offer}
    waiter: asyncio.Future = asyncio.get_running_loop().create_future()
    hub.bridges[tunnel_id] = waiter
    async with state.relay_cond:
        state.relay_queue.append(item)
        state.relay_cond.notify_all()

    tunnel = None
    try:
        try:
            tunnel = await asyncio.wait_for(asyncio.shield(waiter), wait_s)
        except asyncio.TimeoutError:
            return _json({"error": f"terminal tunnel for job {job_id} (port {port}) did not "
                                   f"arrive within {wait_s:g}s"}, status=504)
        ws = web.WebSocketResponse(heartbeat=None, max_msg_size=MAX_MESSAGE,
                                   protocols=asked[:1])
        await ws.prepare(request)
        await bridge(ws, tunnel)
        return ws
    finally:
        # An offer nobody took is withdrawn; a tunnel that arrives after its client left is
        # closed at once (the tunnel handler sees the cancelled waiter).
        try:
            state.relay_queue.remove(item)
            hub.bridges.pop(tunnel_id, None)
        except ValueError:
            pass
        if not waiter.done():
            waiter.cancel()
        if tunnel is not None:
            if tunnel.ended is None:
                tunnel.ended = "closed by platform"
            await tunnel.ws.close()
            tunnel.released.set()


def register(app: web.Application, ttyd_file: str | None, enqueue_job: Callable,
             final_statuses: frozenset) -> None:
    """Adds the download, devbox and terminal routes (before any catch-all route)."""
    app["ttyd_file"] = ttyd_file
    app["enqueue_job"] = enqueue_job
    app["final_statuses"] = final_statuses
    r = app.router
    r.add_get(TTYD_DOWNLOAD_PATH, ttyd_download)
    r.add_post("/admin/devbox", admin_devbox)
    r.add_get("/admin/jobs/{job_id}/terminal", admin_terminal)
