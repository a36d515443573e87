#!/usr/bin/python3
"""Local development platform: the platform's agent API in memory, plus an admin API that
tests and the demo use to queue signed jobs, script faults and read what the agent sent.

Run: /usr/bin/python3 tools/devplatform/devplatform.py --host 127.0.0.1 --port 0 --host-key KEY
It prints "devplatform listening on http://HOST:PORT" once it accepts connections.

Agent API (both X-Host-Key and "Authorization: Bearer KEY" required, else 401):
  POST /api/v1/agent/heartbeat            -> {"host_id", "policy", "relay_policy"}
  GET  /api/v1/agent/jobs                 -> {"jobs": [...]}
  POST /api/v1/agent/jobs/status          -> {"ok": true}
  GET  /api/v1/agent/relay/pending?timeout=N  (holds up to N s, then {})
  POST /api/v1/agent/relay/complete
  GET  /api/v1/agent/model-artifacts/{id}/manifest
  GET  /api/v1/agent/model-peers/{id}
  POST /api/v1/agent/model-cache/report
  POST /api/v1/agent/batch-jobs/progress
  GET  /api/v1/releases/check
  POST /api/agent/host/inventory
Downloads (no host key): GET /downloads/ttyd/1.7.7/ttyd.x86_64 (--ttyd-file), release artifacts.
Admin API: see README.md beside this file.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import collections
import hmac
import json
import os
import secrets
import signal
import socket
import sys
import tempfile
import time
from typing import Any

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import signing  # noqa: E402
import dialer  # noqa: E402
import models  # noqa: E402
import releases  # noqa: E402
import terminal  # noqa: E402
import workspace_sync  # noqa: E402

AGENT_API = "/api/v1/agent"
INVENTORY_PATH = "/api/agent/host/inventory"
RELEASE_CHECK_PATH = "/api/v1/releases/check"

# Statuses after which the platform stops listing a job.
FINAL_STATUSES = frozenset({
    "completed", "failed", "stopped", "error", "migrate_exported", "checkpoint_snapshotted",
    "checkpoint_snapshot_failed", "deploy_exec_done", "deploy_exec_failed",
})

MAX_RELAY_WAIT_S = 60

DEFAULT_POLICY = {
    "reserved_gpu_util_pct": 30,
    "reserved_vram_mb": 4096,
    "reserved_cpu_cores": 2.0,
    "reserved_ram_mb": 8192,
    "max_tenant_gpu_util_pct": 60,
    "max_tenant_cpu_cores": 4.0,
    "max_tenant_ram_mb": 16384,
    "preemption_mode": "graceful",
    "grace_period_sec": 120,
    "trigger_host_gpu_above": 40,
    "trigger_host_ram_above_pct": 85,
    "trigger_host_cpu_above_pct": 90,
    "trigger_disk_io_above_mbps": 0,
    "trigger_disk_free_below_pct": 10,
    "reserved_disk_mbps": 0,
    "max_tenant_disk_mbps": 0,
    "billing_pause_on_preempt": False,
    "work_hours_enabled": True,
    "work_hours_from": "",
    "work_hours_to": "",
    "work_hours_extra_reserve_pct": 20,
    "protected_processes": [],
}

DEFAULT_RELAY_POLICY = {"blocked": False, "reason": "", "until": 0}

# Marker for "leave this key out of the heartbeat answer".
OMIT = object()


def _json_response(value: Any, status: int = 200) -> web.Response:
    return web.Response(status=status, text=json.dumps(value, ensure_ascii=False),
                        content_type="application/json")


def _error(status: int, message: str) -> web.Response:
    return _json_response({"error": message}, status=status)


class Fault:
    """A scripted answer for the next `count` requests to one path (None = until cleared)."""

    def __init__(self, spec: dict):
        self.path = spec["path"]
        self.method = (spec.get("method") or "").upper() or None
        self.status = spec.get("status")
        self.count = spec.get("count")
        self.delay_ms = int(spec.get("delay_ms") or 0)
        self.drop = bool(spec.get("drop", False))
        self.body = spec.get("body")
        # Shapes of a broken answer (the fault's own, or the real one when no status is set):
        # cut the connection after that many body bytes, send every byte after a pause of
        # that many ms (a slow-loris server), pad the body with spaces to that many bytes.
        self.cut_after = spec.get("cut_after")
        self.trickle_ms = int(spec.get("trickle_ms") or 0)
        self.size = int(spec.get("size") or 0)
        self.hits = 0

    def shapes_answer(self) -> bool:
        return self.cut_after is not None or self.trickle_ms > 0 or self.size > 0

    def matches(self, method: str, path: str) -> bool:
        if self.count is not None and self.hits >= self.count:
            return False
        if self.method and self.method != method:
            return False
        if self.path.endswith("*"):
            return path.startswith(self.path[:-1])
        return path == self.path

    def to_json(self) -> dict:
        return {"path": self.path, "method": self.method, "status": self.status,
                "count": self.count, "delay_ms": self.delay_ms, "drop": self.drop,
                "body": self.body, "cut_after": self.cut_after, "trickle_ms": self.trickle_ms,
                "size": self.size, "hits": self.hits}


class JobEntry:
    def __init__(self, job: dict, list_times: int | None, resign: dict | None = None):
        self.job = job
        self.list_times = list_times
        # The signing request to repeat for every listing (fresh nonce and expiry), or None
        # to list the job exactly as it was signed at enqueue.
        self.resign = resign
        self.listed = 0
        self.active = True
        self.delisted_reason = ""
        self.enqueued_at = time.time()

    def to_json(self) -> dict:
        return {"job": self.job, "list_times": self.list_times, "listed": self.listed,
                "active": self.active, "delisted_reason": self.delisted_reason,
                "enqueued_at": self.enqueued_at, "resign": self.resign}

    @classmethod
    def from_json(cls, d: dict) -> "JobEntry":
        e = cls(d["job"], d.get("list_times"), d.get("resign"))
        e.listed = d.get("listed", 0)
        e.active = d.get("active", True)
        e.delisted_reason = d.get("delisted_reason", "")
        e.enqueued_at = d.get("enqueued_at", time.time())
        return e


class State:
    def __init__(self, host_key: str, host_id: str, state_file: str | None):
        self.host_key = host_key
        self.host_id = host_id
        self.state_file = state_file
        self.seq = 0
        # Pending relay answers; long polls wait on the condition. Both live as long as the
        # server so that a reset never strands a waiting poll.
        self.relay_queue: collections.deque = collections.deque()
        self.relay_cond = asyncio.Condition()
        self.reset_records()
        self.reset_settings()
        if state_file and os.path.exists(state_file):
            self.load()

    # -- records and settings ----------------------------------------------------------
    def reset_records(self) -> None:
        self.requests: list[dict] = []
        self.heartbeats: list[dict] = []
        self.statuses: list[dict] = []
        self.relay_completions: list[dict] = []
        self.model_cache_reports: list[dict] = []
        self.batch_progress: list[dict] = []
        self.inventory: list[dict] = []
        self.faults: list[Fault] = []
        self.jobs: "collections.OrderedDict[str, JobEntry]" = collections.OrderedDict()
        self.relay_queue.clear()

    def reset_settings(self) -> None:
        self.policy: Any = json.loads(json.dumps(DEFAULT_POLICY))
        self.relay_policy: Any = dict(DEFAULT_RELAY_POLICY)
        self.release: dict = {}
        self.manifests: dict[str, Any] = {}
        self.peers: dict[str, Any] = {}

    def next_seq(self) -> int:
        self.seq += 1
        return self.seq

    # -- persistence ----------------------------------------------------------------------
    def save(self) -> None:
        if not self.state_file:
            return
        doc = {
            "host_id": self.host_id,
            "policy": None if self.policy is OMIT else {"value": self.policy},
            "relay_policy": None if self.relay_policy is OMIT else {"value": self.relay_policy},
            "release": self.release,
            "manifests": self.manifests,
            "peers": self.peers,
            "jobs": [e.to_json() for e in self.jobs.values()],
        }
        directory = os.path.dirname(os.path.abspath(self.state_file))
        fd, tmp = tempfile.mkstemp(prefix=".devplatform-state-", suffix=".tmp", dir=directory)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(doc, f, ensure_ascii=False, indent=1)
            os.replace(tmp, self.state_file)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise

    def load(self) -> None:
        with open(self.state_file, encoding="utf-8") as f:
            doc = json.load(f)
        self.host_id = doc.get("host_id") or self.host_id
        self.policy = OMIT if doc.get("policy") is None else doc["policy"]["value"]
        self.relay_policy = OMIT if doc.get("relay_policy") is None else doc["relay_policy"]["value"]
        self.release = doc.get("release") or {}
        self.manifests = doc.get("manifests") or {}
        self.peers = doc.get("peers") or {}
        for d in doc.get("jobs") or []:
            e = JobEntry.from_json(d)
            self.jobs[e.job.get("id", "")] = e

    # -- helpers --------------------------------------------------------------------------
    def authorized(self, request: web.Request) -> bool:
        keys = request.headers.getall("X-Host-Key", [])
        auths = request.headers.getall("Authorization", [])
        if len(keys) != 1 or len(auths) != 1:
            return False
        want = self.host_key.encode("utf-8")
        ok_key = hmac.compare_digest(keys[0].encode("utf-8", "surrogateescape"), want)
        ok_auth = hmac.compare_digest(auths[0].encode("utf-8", "surrogateescape"), b"Bearer " + want)
        return ok_key and ok_auth

    def find_fault(self, method: str, path: str) -> Fault | None:
        for f in self.faults:
            if f.matches(method, path):
                f.hits += 1
                return f
        return None


def _decode_body(raw: bytes) -> str:
    return raw.decode("utf-8", errors="replace")


def _record_body(entry: dict, request_record: dict) -> dict:
    """A recorded JSON body: parsed value plus the raw text (key order is visible there)."""
    return {"seq": request_record["seq"], "time": request_record["time"],
            "headers": request_record["headers"], **entry}


def _filter(records: list[dict], request: web.Request, key: str) -> list[dict]:
    want = request.query.get(key)
    if want is None:
        return records
    return [r for r in records if isinstance(r.get("body"), dict) and r["body"].get(key) == want]


# ---------------------------------------------------------------------------------------
# Middleware: record every non-admin request, apply faults, check the host headers.
# ---------------------------------------------------------------------------------------

@web.middleware
async def platform_middleware(request: web.Request, handler):
    state: State = request.app["state"]
    if request.path.startswith("/admin/") or request.path == "/admin":
        return await handler(request)

    raw = await request.read()
    headers: dict[str, str] = {}
    for k, v in request.headers.items():
        lk = k.lower()
        headers[lk] = f"{headers[lk]}, {v}" if lk in headers else v
    record = {
        "seq": state.next_seq(),
        "time": time.time(),
        "method": request.method,
        "path": request.path,
        "raw_path": request.raw_path,
        "query_string": request.query_string,
        "query": {k: request.query.getone(k) for k in request.query.keys()},
        "headers": headers,
        "header_list": [[k, v] for k, v in request.headers.items()],
        "body": _decode_body(raw),
        "body_b64": base64.b64encode(raw).decode("ascii"),
        "status": None,
    }
    state.requests.append(record)
    request["record"] = record

    fault = state.find_fault(request.method, request.path)
    if fault is not None:
        if fault.delay_ms > 0:
            await asyncio.sleep(fault.delay_ms / 1000.0)
        if fault.drop:
            record["status"] = "dropped"
            # Close the socket without a byte of answer; the response returned below is
            # never written.
            if request.transport is not None:
                request.transport.abort()
            if request.protocol is not None:
                request.protocol.force_close()
            return web.Response(status=599)
        if fault.status:
            body = fault.body if fault.body is not None else {"error": "injected fault"}
            resp = (web.Response(status=int(fault.status), text=body, content_type="text/plain")
                    if isinstance(body, str) else _json_response(body, status=int(fault.status)))
            if not fault.shapes_answer():
                record["status"] = resp.status
                return resp
        else:
            resp = None
        if fault.shapes_answer():
            if resp is None:
                try:
                    resp = await _answer(request, handler, state, record)
                except web.HTTPException as exc:
                    resp = exc
            return await _send_shaped(request, record, fault, resp)

    return await _answer(request, handler, state, record)


async def _answer(request: web.Request, handler, state: "State", record: dict) -> web.StreamResponse:
    """The platform's own answer: the host-header check, then the route."""
    if request.path.startswith("/api/") and not state.authorized(request):
        record["status"] = 401
        return _error(401, "unauthorized")

    try:
        resp = await handler(request)
    except web.HTTPException as exc:
        record["status"] = exc.status
        raise
    record["status"] = resp.status
    return resp


async def _send_shaped(request: web.Request, record: dict, fault: Fault,
                       resp: web.StreamResponse) -> web.StreamResponse:
    """Sends `resp` as the fault shapes it: padded to `size`, and written by hand when it is
    cut or trickled (then the connection is closed after it)."""
    body = getattr(resp, "body", None) or b""
    if isinstance(body, str):
        body = body.encode("utf-8")
    elif not isinstance(body, (bytes, bytearray)):
        body = getattr(body, "_value", b"")  # a payload object: its bytes
    body = bytes(body)
    if fault.size > len(body):
        body += b" " * (fault.size - len(body))  # trailing white space keeps JSON valid
    content_type = resp.headers.get("Content-Type", "application/json")
    if fault.cut_after is None and fault.trickle_ms <= 0:
        record["status"] = resp.status
        return web.Response(status=resp.status, body=body, headers={"Content-Type": content_type})
    head = (f"HTTP/1.1 {resp.status} {resp.reason}\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode("latin-1")
    cut = fault.cut_after is not None and int(fault.cut_after) < len(body)
    raw = head + (body[:int(fault.cut_after)] if cut else body)
    record["status"] = "cut" if cut else resp.status
    transport = request.transport
    if transport is not None:
        if fault.trickle_ms > 0:
            for i in range(len(raw)):
                if transport.is_closing():
                    break
                transport.write(raw[i:i + 1])
                await asyncio.sleep(fault.trickle_ms / 1000.0)
        else:
            transport.write(raw)
        transport.close()  # sends what was written, then ends the connection
    if request.protocol is not None:
        request.protocol.force_close()
    return web.Response(status=599)  # never written: the connection is closed


async def _json_body(request: web.Request) -> tuple[Any, str]:
    raw = await request.read()
    text = _decode_body(raw)
    return json.loads(text), text


# ---------------------------------------------------------------------------------------
# Agent API
# ---------------------------------------------------------------------------------------

async def heartbeat(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    try:
        body, raw = await _json_body(request)
    except ValueError:
        return _error(400, "invalid json")
    if not isinstance(body, dict):
        return _error(400, "heartbeat must be an object")
    state.heartbeats.append(_record_body({"body": body, "raw": raw}, request["record"]))
    answer: dict[str, Any] = {"host_id": state.host_id}
    if state.policy is not OMIT:
        answer["policy"] = state.policy
    if state.relay_policy is not OMIT:
        answer["relay_policy"] = state.relay_policy
    return _json_response(answer)


async def poll_jobs(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    jobs = []
    changed = False
    for entry in state.jobs.values():
        if not entry.active:
            continue
        if entry.resign is not None:
            entry.job, _ = build_job(state, entry.resign)
        jobs.append(entry.job)
        entry.listed += 1
        if entry.list_times is not None and entry.listed >= entry.list_times:
            entry.active = False
            entry.delisted_reason = "list_times reached"
            changed = True
    if changed:
        state.save()
    return _json_response({"jobs": jobs})


async def job_status(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    try:
        body, raw = await _json_body(request)
    except ValueError:
        return _error(400, "invalid json")
    if not isinstance(body, dict):
        return _error(400, "status must be an object")
    state.statuses.append(_record_body({"body": body, "raw": raw}, request["record"]))
    job_id = body.get("job_id")
    entry = state.jobs.get(job_id) if isinstance(job_id, str) else None
    status = body.get("status")
    if entry is not None and entry.active and isinstance(status, str) and status in FINAL_STATUSES:
        entry.active = False
        entry.delisted_reason = f"final status {status}"
        state.save()
    return _json_response({"ok": True})


async def relay_pending(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    raw_timeout = request.query.get("timeout", "25")
    try:
        timeout = int(raw_timeout)
    except ValueError:
        return _error(400, "timeout must be an integer")
    timeout = max(0, min(timeout, MAX_RELAY_WAIT_S))
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    cond, queue = state.relay_cond, state.relay_queue
    async with cond:
        while not queue:
            remaining = deadline - loop.time()
            if remaining <= 0:
                return _json_response({})
            try:
                await asyncio.wait_for(cond.wait(), remaining)
            except asyncio.TimeoutError:
                pass
        item = queue.popleft()
    return _json_response(item)


async def relay_complete(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    try:
        body, raw = await _json_body(request)
    except ValueError:
        return _error(400, "invalid json")
    state.relay_completions.append(_record_body({"body": body, "raw": raw}, request["record"]))
    return _json_response({"ok": True})


async def model_manifest(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    artifact_id = request.match_info["artifact_id"]
    if artifact_id not in state.manifests:
        return _error(404, "artifact not found")
    return _json_response(state.manifests[artifact_id])


async def model_peers(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    return _json_response({"peers": state.peers.get(request.match_info["artifact_id"], [])})


async def model_cache_report(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    try:
        body, raw = await _json_body(request)
    except ValueError:
        return _error(400, "invalid json")
    state.model_cache_reports.append(_record_body({"body": body, "raw": raw}, request["record"]))
    return _json_response({"ok": True})


async def batch_progress(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    try:
        body, raw = await _json_body(request)
    except ValueError:
        return _error(400, "invalid json")
    state.batch_progress.append(_record_body({"body": body, "raw": raw}, request["record"]))
    return _json_response({"ok": True})


async def inventory(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    try:
        body, raw = await _json_body(request)
    except ValueError:
        return _error(400, "invalid json")
    state.inventory.append(_record_body({"body": body, "raw": raw}, request["record"]))
    return _json_response({"ok": True})


async def release_check(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    q = request.query
    answer = {
        "component": q.get("component", "host_agent"),
        "channel": q.get("channel", ""),
        "platform": q.get("platform", ""),
        "current_version": q.get("current_version", ""),
        "update_available": False,
        "must_upgrade": False,
        "decision": "up_to_date",
        "latest": None,
    }
    answer.update(state.release)
    return _json_response(answer)


async def not_found(request: web.Request) -> web.Response:
    return _error(404, "not found")


# ---------------------------------------------------------------------------------------
# Admin API
# ---------------------------------------------------------------------------------------

async def _admin_json(request: web.Request) -> Any:
    raw = await request.read()
    if not raw.strip():
        return {}
    try:
        return json.loads(raw)
    except ValueError as exc:
        raise web.HTTPBadRequest(text=json.dumps({"error": f"invalid json: {exc}"}),
                                 content_type="application/json")


def build_job(state: State, spec: dict) -> tuple[dict, str]:
    """Fills nonce, expiry, version and signature of a job; returns (job, canonical payload)."""
    job = dict(spec.get("job") or {})
    sign = spec.get("sign", "v2")
    if sign not in ("v2", "v1", "none"):
        raise ValueError('sign must be "v2", "v1" or "none"')
    if not job.get("id"):
        job["id"] = "job-" + secrets.token_hex(6)
    canonical = ""
    if sign != "none":
        expires_in = spec.get("expires_in")
        expires_in = 300 if expires_in is None else int(expires_in)
        job.setdefault("job_nonce", secrets.token_hex(16))
        job.setdefault("job_expires", int(time.time()) + expires_in)
        job.setdefault("signature_version", 2 if sign == "v2" else 1)
        secret = spec.get("sign_key") or state.host_key
        signing.sign_job(job, secret, sign)
        sig_key = "job_signature_v2" if sign == "v2" else "job_signature"
        if sign == "v2":
            canonical = signing.canonical_json(signing.sign_payload_v2(job))
        else:
            canonical = signing.canonical_json(signing.sign_payload_v1(job))
        if spec.get("tamper"):
            sig = job[sig_key]
            job[sig_key] = sig[:-1] + ("0" if sig[-1] != "0" else "1")
    return job, canonical


def enqueue_job(state: State, spec: dict) -> tuple[dict, str]:
    """Signs the job of an admin job request and queues it; ValueError for a bad request."""
    list_times = spec.get("list_times")
    if list_times is not None and (not isinstance(list_times, int) or list_times < 1):
        raise ValueError("list_times must be a positive integer or null")
    try:
        job, canonical = build_job(state, spec)
    except (TypeError, signing.CanonicalError) as exc:
        raise ValueError(str(exc)) from exc
    resign = None
    if spec.get("resign") and spec.get("sign", "v2") != "none":
        # Every listing is signed anew from the job as given (nonce, expiry and signature
        # left out), the way a platform signs each answer it sends.
        base = {k: v for k, v in (spec.get("job") or {}).items()
                if k not in ("job_nonce", "job_expires", "job_signature", "job_signature_v2")}
        base["id"] = job["id"]
        resign = {**spec, "job": base}
    state.jobs.pop(job["id"], None)  # a job enqueued again replaces the earlier entry
    state.jobs[job["id"]] = JobEntry(job, list_times, resign)
    state.save()
    return job, canonical


async def admin_jobs_post(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    spec = await _admin_json(request)
    if not isinstance(spec, dict) or not isinstance(spec.get("job", {}), dict):
        return _error(400, 'body must be {"job": {...}, ...}')
    try:
        job, canonical = enqueue_job(state, spec)
    except ValueError as exc:
        return _error(400, str(exc))
    return _json_response({"job": job, "canonical_payload": canonical})


async def admin_sign(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    spec = await _admin_json(request)
    if not isinstance(spec, dict) or not isinstance(spec.get("job", {}), dict):
        return _error(400, 'body must be {"job": {...}, ...}')
    try:
        job, canonical = build_job(state, spec)
    except (ValueError, TypeError, signing.CanonicalError) as exc:
        return _error(400, str(exc))
    return _json_response({"job": job, "canonical_payload": canonical})


async def admin_jobs_get(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    return _json_response([e.to_json() for e in state.jobs.values()])


async def admin_jobs_delete(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    entry = state.jobs.pop(request.match_info["job_id"], None)
    if entry is None:
        return _error(404, "no such job")
    state.save()
    return _json_response({"removed": entry.job.get("id")})


async def admin_requests(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    out = state.requests
    if "path" in request.query:
        want = request.query["path"]
        if want.endswith("*"):
            out = [r for r in out if r["path"].startswith(want[:-1])]
        else:
            out = [r for r in out if r["path"] == want]
    if "method" in request.query:
        out = [r for r in out if r["method"] == request.query["method"].upper()]
    if "since" in request.query:
        since = int(request.query["since"])
        out = [r for r in out if r["seq"] > since]
    return _json_response(out)


async def admin_reset(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    state.reset_records()
    state.reset_settings()
    state.save()
    return _json_response({"ok": True})


async def admin_statuses(request: web.Request) -> web.Response:
    return _json_response(_filter(request.app["state"].statuses, request, "job_id"))


async def admin_heartbeats(request: web.Request) -> web.Response:
    return _json_response(request.app["state"].heartbeats)


async def admin_relay_completions(request: web.Request) -> web.Response:
    return _json_response(_filter(request.app["state"].relay_completions, request, "job_id"))


async def admin_model_cache_reports(request: web.Request) -> web.Response:
    return _json_response(_filter(request.app["state"].model_cache_reports, request, "artifact_id"))


async def admin_batch_progress(request: web.Request) -> web.Response:
    return _json_response(_filter(request.app["state"].batch_progress, request, "batch_job_id"))


async def admin_inventory(request: web.Request) -> web.Response:
    return _json_response(request.app["state"].inventory)


def _setting_handler(attr: str):
    async def handler(request: web.Request) -> web.Response:
        state: State = request.app["state"]
        body = await _admin_json(request)
        if not isinstance(body, dict):
            return _error(400, f'body must be {{"{attr}": ...}}')
        if body.get("reset"):
            setattr(state, attr, json.loads(json.dumps(
                DEFAULT_POLICY if attr == "policy" else DEFAULT_RELAY_POLICY)))
        else:
            setattr(state, attr, body[attr] if attr in body else OMIT)
        state.save()
        value = getattr(state, attr)
        return _json_response({attr: None if value is OMIT else value, "omitted": value is OMIT})
    return handler


async def admin_faults_post(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    body = await _admin_json(request)
    specs = body if isinstance(body, list) else [body]
    added = []
    for spec in specs:
        if not isinstance(spec, dict) or not isinstance(spec.get("path"), str):
            return _error(400, 'each fault needs "path"')
        if spec.get("clear") or spec.get("count") == 0:
            state.faults = [f for f in state.faults if f.path != spec["path"]]
            continue
        count = spec.get("count")
        if count is not None and (not isinstance(count, int) or count < 0):
            return _error(400, "count must be a non-negative integer or null")
        shaping = ("cut_after", "trickle_ms", "size")
        if not any(spec.get(k) for k in ("status", "drop", "delay_ms") + shaping) \
                and spec.get("cut_after") != 0:
            return _error(400, "a fault needs status, drop, delay_ms, cut_after, trickle_ms or size")
        for key in shaping:
            value = spec.get(key)
            if value is not None and (not isinstance(value, int) or isinstance(value, bool)
                                      or value < 0):
                return _error(400, f"{key} must be a non-negative integer")
        fault = Fault(spec)
        state.faults.append(fault)
        added.append(fault.to_json())
    return _json_response({"faults": [f.to_json() for f in state.faults], "added": added})


async def admin_faults_get(request: web.Request) -> web.Response:
    return _json_response([f.to_json() for f in request.app["state"].faults])


async def admin_faults_delete(request: web.Request) -> web.Response:
    request.app["state"].faults = []
    return _json_response({"ok": True})


async def admin_host(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    body = await _admin_json(request)
    if not isinstance(body, dict):
        return _error(400, "body must be an object")
    if "host_id" in body:
        state.host_id = str(body["host_id"])
    if "host_key" in body:
        state.host_key = str(body["host_key"])
    state.save()
    return _json_response({"host_id": state.host_id})


async def admin_relay_enqueue(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    body = await _admin_json(request)
    if not isinstance(body, dict) or not ({"job", "ws_tunnel"} & body.keys()):
        return _error(400, 'body must be a pending answer: {"job": {...}} or {"ws_tunnel": {...}}')
    for key in ("job", "ws_tunnel"):
        if isinstance(body.get(key), dict) and not body[key].get("id"):
            body[key]["id"] = "relay-" + secrets.token_hex(6)
    async with state.relay_cond:
        state.relay_queue.append(body)
        state.relay_cond.notify_all()
    return _json_response(body)


async def admin_relay_queue(request: web.Request) -> web.Response:
    return _json_response(list(request.app["state"].relay_queue))


async def admin_manifest(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    body = await _admin_json(request)
    state.manifests[request.match_info["artifact_id"]] = body
    state.save()
    return _json_response({"ok": True})


async def admin_peers(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    body = await _admin_json(request)
    peers = body.get("peers") if isinstance(body, dict) else body
    if not isinstance(peers, list):
        return _error(400, 'body must be {"peers": [...]}')
    state.peers[request.match_info["artifact_id"]] = peers
    state.save()
    return _json_response({"ok": True})


async def admin_release(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    body = await _admin_json(request)
    if not isinstance(body, dict):
        return _error(400, "body must be an object of release-check answer fields")
    state.release = body
    state.save()
    return _json_response({"ok": True})


async def admin_state(request: web.Request) -> web.Response:
    state: State = request.app["state"]
    return _json_response({
        "host_id": state.host_id,
        "policy": None if state.policy is OMIT else state.policy,
        "policy_omitted": state.policy is OMIT,
        "relay_policy": None if state.relay_policy is OMIT else state.relay_policy,
        "relay_policy_omitted": state.relay_policy is OMIT,
        "release": state.release,
        "requests": len(state.requests),
        "heartbeats": len(state.heartbeats),
        "statuses": len(state.statuses),
        "relay_queue": len(state.relay_queue),
        "faults": [f.to_json() for f in state.faults],
    })


def make_app(state: State, ttyd_file: str | None = None) -> web.Application:
    app = web.Application(middlewares=[platform_middleware], client_max_size=256 * 1024 * 1024)
    app["state"] = state
    r = app.router
    r.add_post(f"{AGENT_API}/heartbeat", heartbeat)
    r.add_get(f"{AGENT_API}/jobs", poll_jobs)
    r.add_post(f"{AGENT_API}/jobs/status", job_status)
    r.add_get(f"{AGENT_API}/relay/pending", relay_pending)
    r.add_post(f"{AGENT_API}/relay/complete", relay_complete)
    r.add_get(f"{AGENT_API}/model-artifacts/{{artifact_id}}/manifest", model_manifest)
    r.add_get(f"{AGENT_API}/model-peers/{{artifact_id}}", model_peers)
    r.add_post(f"{AGENT_API}/model-cache/report", model_cache_report)
    r.add_post(f"{AGENT_API}/batch-jobs/progress", batch_progress)
    r.add_get(RELEASE_CHECK_PATH, release_check)
    r.add_post(INVENTORY_PATH, inventory)

    r.add_get("/admin/state", admin_state)
    r.add_get("/admin/requests", admin_requests)
    r.add_post("/admin/reset", admin_reset)
    r.add_post("/admin/jobs", admin_jobs_post)
    r.add_get("/admin/jobs", admin_jobs_get)
    r.add_delete("/admin/jobs/{job_id}", admin_jobs_delete)
    r.add_post("/admin/sign", admin_sign)
    r.add_get("/admin/statuses", admin_statuses)
    r.add_get("/admin/heartbeats", admin_heartbeats)
    r.add_post("/admin/policy", _setting_handler("policy"))
    r.add_post("/admin/relay_policy", _setting_handler("relay_policy"))
    r.add_post("/admin/faults", admin_faults_post)
    r.add_get("/admin/faults", admin_faults_get)
    r.add_delete("/admin/faults", admin_faults_delete)
    r.add_post("/admin/host", admin_host)
    r.add_post("/admin/relay/enqueue", admin_relay_enqueue)
    r.add_get("/admin/relay/queue", admin_relay_queue)
    r.add_get("/admin/relay/completions", admin_relay_completions)
    r.add_post("/admin/model-artifacts/{artifact_id}/manifest", admin_manifest)
    r.add_post("/admin/model-peers/{artifact_id}", admin_peers)
    r.add_get("/admin/model-cache-reports", admin_model_cache_reports)
    r.add_get("/admin/batch-progress", admin_batch_progress)
    r.add_get("/admin/inventory", admin_inventory)
    r.add_post("/admin/release", admin_release)

    releases.add_routes(app)
    models.register(app)

    dialer.register(app)
    terminal.register(app, ttyd_file, enqueue_job, FINAL_STATUSES)
    workspace_sync.register(app, build_job, JobEntry)

    r.add_route("*", "/{tail:.*}", not_found)
    return app


async def serve(args: argparse.Namespace) -> None:
    host_id = args.host_id or "host-" + secrets.token_hex(6)
    state = State(args.host_key, host_id, args.state_file)
    app = make_app(state, os.path.abspath(args.ttyd_file) if args.ttyd_file else None)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    sock = socket.create_server((args.host, args.port),
                                family=socket.AF_INET6 if ":" in args.host else socket.AF_INET)
    site = web.SockSite(runner, sock, shutdown_timeout=1.0)
    await site.start()
    port = sock.getsockname()[1]
    shown_host = f"[{args.host}]" if ":" in args.host else args.host
    print(f"devplatform listening on http://{shown_host}:{port}", flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    await runner.cleanup()


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description="Local development platform for the host agent.")
    p.add_argument("--host", default="127.0.0.1", help="listen address (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=8080, help="listen port; 0 picks a free one")
    p.add_argument("--host-key", default=os.environ.get("HOST_KEY", ""),
                   help="the host key the agent must present (default: $HOST_KEY)")
    p.add_argument("--host-id", default="", help="host ID given in heartbeat answers")
    p.add_argument("--state-file", default=None,
                   help="JSON file keeping host ID, settings and queued jobs across restarts")
    p.add_argument("--ttyd-file", default=None,
                   help="file served as the terminal server download "
                        f"({terminal.TTYD_DOWNLOAD_PATH}); 404 without it")
    args = p.parse_args(argv)
    if not args.host_key:
        p.error("--host-key (or HOST_KEY) is required")
    try:
        asyncio.run(serve(args))
    except (OSError, ValueError, KeyError) as exc:  # listen errors, unreadable state file
        print(f"devplatform: {exc}", file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
