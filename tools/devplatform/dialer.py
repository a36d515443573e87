"""The platform side of the agent's relay WebSockets, for the development platform.

- GET /api/v1/agent/relay/dial: the agent's one dial connection. The platform sends "req",
  "cancel" and "hb" frames; the agent answers with "resp_head", "resp_chunk"..., then
  "resp_end" or "err" per stream, and "hb".
- GET /api/agent/relay/ws?tunnel_id=ID: the platform leg of a WebSocket tunnel offered through
  the long poll; messages from the agent are recorded, messages can be sent to it.

Admin routes (see README.md): /admin/dial/* and /admin/tunnels/*.
Both agent routes pass the platform middleware first (recording, faults, host headers).
"""

from __future__ import annotations

import asyncio
import base64
import json
import secrets
import time
from typing import Any

from aiohttp import WSMsgType, web

DIAL_PATH = "/api/v1/agent/relay/dial"
TUNNEL_PATH = "/api/agent/relay/ws"
TERMINAL_TYPES = ("resp_end", "err")


def _json(value: Any, status: int = 200) -> web.Response:
    return web.Response(status=status, text=json.dumps(value, ensure_ascii=False),
                        content_type="application/json")


class Stream:
    """One relayed request and what the agent answered for it."""

    def __init__(self, stream_id: str, request: dict):
        self.stream_id = stream_id
        self.request = request
        self.status: int | None = None
        self.headers: dict = {}
        self.body = bytearray()
        self.seqs: list[int] = []
        self.terminal: str | None = None  # "resp_end" or "err"
        self.error = ""
        self.frames = 0
        self.extra_terminal_frames = 0
        self.started = time.time()
        self.done = asyncio.Event()

    def add(self, frame: dict) -> None:
        self.frames += 1
        kind = frame.get("type")
        if self.terminal is not None:
            self.extra_terminal_frames += 1
            return
        if kind == "resp_head":
            self.status = frame.get("status")
            self.headers = frame.get("headers") or {}
        elif kind == "resp_chunk":
            self.seqs.append(frame.get("seq", 0))
            self.body.extend(base64.b64decode(frame.get("data_b64", "")))
        elif kind in TERMINAL_TYPES:
            self.terminal = kind
            self.error = frame.get("msg", "")
            self.done.set()

    def to_json(self) -> dict:
        return {
            "stream_id": self.stream_id, "status": self.status, "headers": self.headers,
            "body_b64": base64.b64encode(bytes(self.body)).decode("ascii"),
            "body_len": len(self.body), "seqs": self.seqs, "terminal": self.terminal,
            "error": self.error, "frames": self.frames,
            "extra_terminal_frames": self.extra_terminal_frames,
        }


class Tunnel:
    def __init__(self, tunnel_id: str, ws: web.WebSocketResponse, headers: dict):
        self.tunnel_id = tunnel_id
        self.ws = ws
        self.headers = headers
        self.messages: list[dict] = []
        self.ended: str | None = None
        # Bridged tunnels (a terminal opened through /admin/jobs/{id}/terminal): their
        # messages are copied to the admin client instead of recorded, and counted here.
        self.bridged = False
        self.counts = {"to_agent": 0, "to_agent_messages": 0,
                       "from_agent": 0, "from_agent_messages": 0}
        self.released = asyncio.Event()

    def to_json(self) -> dict:
        out = {"tunnel_id": self.tunnel_id, "connected": self.ended is None,
               "messages": self.messages, "ended": self.ended}
        if self.bridged:
            out.update(bridged=True, **self.counts)
        return out


class DialHub:
    """The dial connections the agent made (the latest one is used) and their streams."""

    def __init__(self) -> None:
        self.ws: web.WebSocketResponse | None = None
        self.transport: Any = None  # the latest dial connection's socket transport
        self.connections = 0
        self.hb_answers = 0
        self.bad_frames = 0
        self.streams: dict[str, Stream] = {}
        self.tunnels: dict[str, Tunnel] = {}
        # Tunnels an admin client waits for (terminal.py), by tunnel id.
        self.bridges: dict[str, asyncio.Future] = {}
        self.sockets: set[web.WebSocketResponse] = set()

    def reset(self) -> None:
        self.streams.clear()
        self.tunnels.clear()
        self.hb_answers = 0
        self.bad_frames = 0

    async def send(self, frame: dict) -> None:
        if self.ws is None or self.ws.closed:
            raise web.HTTPConflict(text=json.dumps({"error": "no dial connection"}),
                                   content_type="application/json")
        await self.ws.send_str(json.dumps(frame))


def _hub(request: web.Request) -> DialHub:
    return request.app["dial_hub"]


# ---------------------------------------------------------------------------------------
# Agent side
# ---------------------------------------------------------------------------------------

async def dial(request: web.Request) -> web.StreamResponse:
    hub = _hub(request)
    ws = web.WebSocketResponse(heartbeat=None, max_msg_size=64 * 1024 * 1024)
    await ws.prepare(request)
    hub.ws = ws
    hub.transport = request.transport
    hub.connections += 1
    hub.sockets.add(ws)
    try:
        async for msg in ws:
            if msg.type != WSMsgType.TEXT:
                continue
            try:
                frame = json.loads(msg.data)
            except ValueError:
                hub.bad_frames += 1
                continue
            if frame.get("type") == "hb":
                hub.hb_answers += 1
                continue
            stream = hub.streams.get(frame.get("stream_id", ""))
            if stream is not None:
                stream.add(frame)
    finally:
        hub.sockets.discard(ws)
        if hub.ws is ws:
            hub.ws = None
    return ws


async def tunnel(request: web.Request) -> web.StreamResponse:
    hub = _hub(request)
    tunnel_id = request.query.get("tunnel_id", "")
    ws = web.WebSocketResponse(heartbeat=None, max_msg_size=64 * 1024 * 1024)
    await ws.prepare(request)
    t = Tunnel(tunnel_id, ws, {k.lower(): v for k, v in request.headers.items()})
    hub.tunnels[tunnel_id] = t
    waiter = hub.bridges.pop(tunnel_id, None)
    if waiter is not None:
        t.bridged = True
        if waiter.done():  # its admin client has left: nobody reads this tunnel
            t.ended = "abandoned"
            await ws.close()
            return ws
        hub.sockets.add(ws)
        waiter.set_result(t)
        try:
            await t.released.wait()  # the bridge reads and closes the connection
        finally:
            hub.sockets.discard(ws)
            if t.ended is None:
                t.ended = "dropped"
        return ws
    hub.sockets.add(ws)
    try:
        async for msg in ws:
            if msg.type == WSMsgType.TEXT:
                t.messages.append({"type": "text", "data": msg.data})
            elif msg.type == WSMsgType.BINARY:
                t.messages.append({"type": "binary",
                                   "data_b64": base64.b64encode(msg.data).decode("ascii")})
        t.ended = "close frame" if ws.close_code is not None and ws.close_code != 1006 else "dropped"
    finally:
        if t.ended is None:
            t.ended = "dropped"
        hub.sockets.discard(ws)
    return ws


# ---------------------------------------------------------------------------------------
# Admin side
# ---------------------------------------------------------------------------------------

async def _body(request: web.Request) -> dict:
    raw = await request.read()
    if not raw:
        return {}
    try:
        value = json.loads(raw)
    except ValueError:
        raise web.HTTPBadRequest(text='{"error": "invalid json"}', content_type="application/json")
    if not isinstance(value, dict):
        raise web.HTTPBadRequest(text='{"error": "body must be an object"}',
                                 content_type="application/json")
    return value


async def admin_dial_request(request: web.Request) -> web.Response:
    """Sends a req frame; with "wait" (default true) answers the stream once it ended."""
    hub = _hub(request)
    body = await _body(request)
    stream_id = str(body.get("stream_id") or "st-" + secrets.token_hex(6))
    frame: dict = {"stream_id": stream_id, "type": "req"}
    for key in ("method", "path", "headers", "body_b64"):
        if body.get(key):
            frame[key] = body[key]
    if "body" in body and "body_b64" not in body:
        frame["body_b64"] = base64.b64encode(str(body["body"]).encode()).decode("ascii")
    stream = Stream(stream_id, frame)
    hub.streams[stream_id] = stream
    await hub.send(frame)
    if not body.get("wait", True):
        return _json({"stream_id": stream_id})
    try:
        await asyncio.wait_for(stream.done.wait(), float(body.get("timeout", 30)))
    except asyncio.TimeoutError:
        return _json({**stream.to_json(), "timeout": True}, status=504)
    return _json(stream.to_json())


async def admin_dial_stream(request: web.Request) -> web.Response:
    stream = _hub(request).streams.get(request.match_info["stream_id"])
    if stream is None:
        return _json({"error": "unknown stream"}, status=404)
    return _json(stream.to_json())


async def admin_dial_cancel(request: web.Request) -> web.Response:
    body = await _body(request)
    await _hub(request).send({"type": "cancel", "stream_id": str(body.get("stream_id", ""))})
    return _json({"ok": True})


async def admin_dial_hb(request: web.Request) -> web.Response:
    await _hub(request).send({"type": "hb"})
    return _json({"ok": True})


async def admin_dial_drop(request: web.Request) -> web.Response:
    """Drops the dial connection without a close message (the agent must reconnect)."""
    hub = _hub(request)
    transport, hub.transport = hub.transport, None
    hub.ws = None
    if transport is not None:
        transport.abort()
    return _json({"ok": True})


async def admin_dial_state(request: web.Request) -> web.Response:
    hub = _hub(request)
    return _json({"connected": hub.ws is not None and not hub.ws.closed,
                  "connections": hub.connections, "hb_answers": hub.hb_answers,
                  "bad_frames": hub.bad_frames, "streams": len(hub.streams)})


async def admin_tunnel_get(request: web.Request) -> web.Response:
    t = _hub(request).tunnels.get(request.match_info["tunnel_id"])
    if t is None:
        return _json({"error": "unknown tunnel"}, status=404)
    return _json(t.to_json())


async def admin_tunnel_send(request: web.Request) -> web.Response:
    t = _hub(request).tunnels.get(request.match_info["tunnel_id"])
    if t is None or t.ended is not None:
        return _json({"error": "no such open tunnel"}, status=404)
    body = await _body(request)
    if "binary_b64" in body:
        await t.ws.send_bytes(base64.b64decode(body["binary_b64"]))
    else:
        await t.ws.send_str(str(body.get("text", "")))
    return _json({"ok": True})


async def _close_all(app: web.Application) -> None:
    for ws in list(app["dial_hub"].sockets):
        await ws.close()


def register(app: web.Application) -> None:
    """Adds the relay WebSocket routes and their admin routes (before any catch-all route)."""
    app["dial_hub"] = DialHub()
    app.on_shutdown.append(_close_all)
    r = app.router
    r.add_get(DIAL_PATH, dial)
    r.add_get(TUNNEL_PATH, tunnel)
    r.add_post("/admin/dial/request", admin_dial_request)
    r.add_get("/admin/dial/streams/{stream_id}", admin_dial_stream)
    r.add_post("/admin/dial/cancel", admin_dial_cancel)
    r.add_post("/admin/dial/hb", admin_dial_hb)
    r.add_post("/admin/dial/drop", admin_dial_drop)
    r.add_get("/admin/dial/state", admin_dial_state)
    r.add_get("/admin/tunnels/{tunnel_id}", admin_tunnel_get)
    r.add_post("/admin/tunnels/{tunnel_id}/send", admin_tunnel_send)
