"""Model pieces between hosts: three agents, each in a network namespace of its own on a
private /24 joined by a bridge (in a fourth namespace), each with its own platform view
(devplatform inside its namespace, its own host key and host ID, so manifests and piece tokens
are scoped to that host). Every agent announces its namespace address as `public_host` and
serves pieces there; B binds the wildcard address (ORVANE_P2P_BIND_ALL).

- B pulls after A and asks its origin only for what A lacks; no token reaches any log.
- C asks B first, B's copy of one piece is corrupt on disk: C passes over it, takes that piece
  from A, and ends with the right artifact without touching its origin.
- B's piece server refuses expired and foreign tokens (401) sent from C's namespace.

All traffic of the test runs inside the namespaces: the test talks to the platforms and piece
servers from threads that entered a namespace (setns), never from the root namespace, which
has no route to the test subnet. Everything is created under one random tag and removed even
when the test fails.
"""

from __future__ import annotations

import ctypes
import hashlib
import os
import secrets
import shutil
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path
from typing import Any, Callable

import pytest

from conftest import (DEVPLATFORM, DEVPLATFORM_DIR, PYTHON, _SCRUBBED_NAMES, AgentProcess,
                      DevPlatform)
from test_jobs import FAST, wait_status

sys.path.insert(0, str(DEVPLATFORM_DIR))
import models  # noqa: E402

SUBNET = "10.213.77"
PIECE_PORT = 9876
PIECE = 64 * 1024
PIECES = 8
ARTIFACT = "m-hosts"
PRIVATE_ORIGIN = {"ORVANE_ISOLATED_DEMO": "1", "ORVANE_ALLOW_PRIVATE_MODEL_ORIGIN": "1"}
HOSTS = {"a": 1, "b": 2, "c": 3}  # host name -> last octet

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def in_netns(ns: str, fn: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
    """Runs fn on a fresh thread that first enters network namespace ns (setns affects only
    the calling thread), and returns its result or raises its exception."""
    out: dict[str, Any] = {}

    def run() -> None:
        try:
            fd = os.open(f"/run/netns/{ns}", os.O_RDONLY | os.O_CLOEXEC)
            try:
                if _libc.setns(fd, _CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, f"setns {ns}: {os.strerror(err)}")
            finally:
                os.close(fd)
            out["value"] = fn(*args, **kwargs)
        except BaseException as exc:  # handed to the caller
            out["error"] = exc

    t = threading.Thread(target=run, name=f"netns-{ns}")
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


def ip(*args: str) -> None:
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=20)


def iptables(ns: str, *args: str) -> str:
    return subprocess.run(["ip", "netns", "exec", ns, "iptables", "-w", *args], check=True,
                          capture_output=True, text=True, timeout=20).stdout


class NsPlatform(DevPlatform):
    """A devplatform inside a namespace, on that namespace's loopback; its admin API is
    reached from a thread in the same namespace. Starts at once; ready() waits for it."""

    # DevPlatform's own start-up is not run: the process starts inside the namespace here.
    def __init__(self, ns: str, host_key: str, host_id: str, tmp: Path):
        self.ns = ns
        self.host_key = host_key
        self.host_id = host_id
        env = {k: v for k, v in os.environ.items() if k.upper() not in _SCRUBBED_NAMES}
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        self._stderr_path = tmp / f"devplatform-{host_id}.stderr"
        self._stderr = open(self._stderr_path, "wb")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, PYTHON, str(DEVPLATFORM), "--host", "127.0.0.1",
             "--port", "0", "--host-key", host_key, "--host-id", host_id],
            stdout=subprocess.PIPE, stderr=self._stderr, env=env, text=True)
        self.url = ""

    def ready(self) -> None:
        self.url = self._read_url()

    def request(self, *args: Any, **kwargs: Any):
        return in_netns(self.ns, super().request, *args, **kwargs)


class Host:
    def __init__(self, name: str, ns: str, platform: NsPlatform, data: Path):
        self.name = name
        self.ns = ns
        self.addr = f"{SUBNET}.{HOSTS[name]}"
        self.platform = platform
        self.data = data
        self.agent: AgentProcess | None = None

    @property
    def pieces_dir(self) -> Path:
        return self.data / "model-cache" / ARTIFACT / f".pieces-{ARTIFACT}"

    def piece(self, index: int) -> Path:
        return self.pieces_dir / f"piece-{index:06d}.bin"

    def logs(self) -> list[str]:
        return self.agent.lines() + self.agent.errors() if self.agent else []

    def relay_url(self) -> str:
        reports = [r["body"] for r in self.platform.admin("GET", "model-cache-reports")
                   if r["body"].get("artifact_id") == ARTIFACT]
        assert reports, f"host {self.name} sent no model-cache report"
        return reports[-1]["relay_url"]

    def origin_ranges(self) -> list[tuple[int, int]]:
        log = self.platform.admin("GET", "models/origin-log")
        return sorted((e["start"], e["end"]) for e in log if e["artifact_id"] == ARTIFACT)

    def pull(self) -> dict:
        job_id = f"pull-{self.name}-" + secrets.token_hex(4)
        self.platform.enqueue_job({"id": job_id, "action": "pull_model", "artifact_id": ARTIFACT,
                                   "pull_id": "p-" + secrets.token_hex(4)})
        done = wait_status(self.platform, job_id, "deploy_exec_done", timeout=60)
        assert done.get("error_message") in ("", None), done
        return done


def _netns_usable() -> str:
    if os.geteuid() != 0:
        return "network namespaces need root"
    if shutil.which("ip") is None or shutil.which("iptables") is None:
        return "iproute2 and iptables are needed for the namespace hosts"
    probe = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"`ip netns` is unavailable: {probe.stderr.strip()}"
    return ""


@pytest.fixture
def hosts(agents, scoped_docker, tmp_path):
    """Three hosts a, b, c on SUBNET.0/24, each running devplatform and an agent."""
    reason = _netns_usable()
    if reason:
        pytest.skip(reason)
    tag = secrets.token_hex(3)
    sw = f"orvmh-{tag}-sw"
    names = {h: f"orvmh-{tag}-{h}" for h in HOSTS}
    made: list[str] = []
    platforms: list[NsPlatform] = []
    started: list[AgentProcess] = []
    try:
        for ns in [sw, *names.values()]:
            ip("netns", "add", ns)
            made.append(ns)
        ip("-n", sw, "link", "add", "br0", "type", "bridge")
        ip("-n", sw, "link", "set", "br0", "up")
        for h, ns in names.items():
            # Both ends are created inside namespaces: nothing ever appears in the root one.
            ip("-n", sw, "link", "add", f"p-{h}", "type", "veth", "peer", "name", "eth0",
               "netns", ns)
            ip("-n", sw, "link", "set", f"p-{h}", "master", "br0")
            ip("-n", sw, "link", "set", f"p-{h}", "up")
            ip("-n", ns, "link", "set", "lo", "up")
            ip("-n", ns, "addr", "add", f"{SUBNET}.{HOSTS[h]}/24", "dev", "eth0")
            ip("-n", ns, "link", "set", "eth0", "up")

        out: dict[str, Host] = {}
        for h, ns in names.items():
            platform = NsPlatform(ns, "hk-" + secrets.token_hex(16), f"host-{h}", tmp_path)
            platforms.append(platform)
            out[h] = Host(h, ns, platform, tmp_path / f"data-{h}")
        for platform in platforms:
            platform.ready()
        for h, host in out.items():
            bind_all = h == "b"
            extra = {**PRIVATE_ORIGIN, "DOCKER_HOST": scoped_docker.host,
                     "ORVANE_MODEL_P2P_ADDR": (f"0.0.0.0:{PIECE_PORT}" if bind_all
                                               else f"{host.addr}:{PIECE_PORT}")}
            if bind_all:
                extra["ORVANE_P2P_BIND_ALL"] = "1"
            cfg = agents.write_config({**FAST, "data_dir": str(host.data),
                                       "public_host": host.addr}, f"agent-{h}.yaml")
            env = agents.environment(host.platform, extra=extra)
            host.agent = AgentProcess(["ip", "netns", "exec", host.ns, agents.agent_bin,
                                       "-config", str(cfg)], env, tmp_path)
            agents.started.append(host.agent)
            started.append(host.agent)
        for host in out.values():
            host.agent.wait_started()
        yield out
    finally:
        for agent in started:  # before the namespaces go
            agent.kill()
        for platform in platforms:
            platform.stop()
        for ns in reversed(made):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=20)


def _piece_get(url: str) -> tuple[int, bytes]:
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(url, timeout=10) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as exc:
        return exc.code, exc.read()


def _syn_count(ns: str, source: str) -> int:
    """Packets counted by the rule that matches new connections from source to the piece
    port (see _count_syns)."""
    for line in iptables(ns, "-L", "INPUT", "-n", "-v", "-x").splitlines():
        fields = line.split()
        if source in fields and f"dpt:{PIECE_PORT}" in line:
            return int(fields[0])
    raise AssertionError(f"no counting rule for {source} in {ns}")


def _count_syns(ns: str, source: str) -> None:
    iptables(ns, "-I", "INPUT", "-p", "tcp", "-s", source, "--dport", str(PIECE_PORT), "--syn",
             "-j", "ACCEPT")


def test_pieces_move_between_hosts_in_namespaces(hosts, tmp_path):
    a, b, c = hosts["a"], hosts["b"], hosts["c"]
    data = secrets.token_bytes(PIECE * PIECES)
    digest = hashlib.sha256(data).hexdigest()
    src = tmp_path / "artifact.src"
    src.write_bytes(data)
    for host in (a, b, c):
        host.platform.admin("POST", f"models/{ARTIFACT}",
                            {"path": str(src), "piece_size": PIECE})
    # Where each piece server listens: A on its address, B on the wildcard (bind-all).
    a.agent.wait_for_log("model-p2p server listening", addr=f"{a.addr}:{PIECE_PORT}")
    b.agent.wait_for_log("model-p2p server listening", addr=f"0.0.0.0:{PIECE_PORT}")

    # --- A pulls from its origin and announces its namespace address.
    a.pull()
    assert a.relay_url() == f"http://{a.addr}:{PIECE_PORT}"
    assert len(a.origin_ranges()) == PIECES
    # A keeps only its first five pieces, as if its pull had been cut short.
    held_by_a = list(range(5))
    for i in range(5, PIECES):
        a.piece(i).unlink()

    # --- B: peers before origin; the origin is asked only for what A lacks.
    peers_b = b.platform.admin("POST", f"models/{ARTIFACT}/peers", {"peers": [
        {"host_id": a.platform.host_id, "relay_url": a.relay_url(), "host_key": a.platform.host_key,
         "completed_pieces": held_by_a}]})["peers"]
    b.pull()
    assert (b.data / "model-cache" / ARTIFACT / "artifact.bin").read_bytes() == data
    assert b.origin_ranges() == [(i * PIECE, (i + 1) * PIECE - 1) for i in range(5, PIECES)]
    assert b.relay_url() == f"http://{b.addr}:{PIECE_PORT}"

    # --- C asks B first; B's copy of piece 2 is corrupt on disk (same size, other bytes).
    b.piece(2).write_bytes(secrets.token_bytes(PIECE))
    _count_syns(a.ns, c.addr)
    _count_syns(b.ns, c.addr)
    peers_c = c.platform.admin("POST", f"models/{ARTIFACT}/peers", {"peers": [
        {"host_id": b.platform.host_id, "relay_url": b.relay_url(),
         "host_key": b.platform.host_key, "completed_pieces": list(range(PIECES))},
        {"host_id": a.platform.host_id, "relay_url": a.relay_url(),
         "host_key": a.platform.host_key, "completed_pieces": held_by_a}]})["peers"]
    c.pull()
    got = (c.data / "model-cache" / ARTIFACT / "artifact.bin").read_bytes()
    assert hashlib.sha256(got).hexdigest() == digest
    assert c.origin_ranges() == [], "C went to its origin"
    # B, listed first, served C; A was asked only because one of B's pieces failed its digest.
    assert _syn_count(b.ns, c.addr) >= 1
    assert _syn_count(a.ns, c.addr) >= 1
    assert not list(c.pieces_dir.glob("*.part"))

    # --- B's piece server, asked from C's namespace: expired and foreign tokens are refused.
    now = int(time.time())
    b_key = models.host_scoped_key(b.platform.host_key)
    a_key = models.host_scoped_key(a.platform.host_key)
    later = now + 600
    cases = [
        ("expired", now - 60, models.piece_token(b_key, ARTIFACT, b.platform.host_id, now - 60),
         401),
        ("minted for host A", later,
         models.piece_token(a_key, ARTIFACT, a.platform.host_id, later), 401),
        ("A's key, B's host ID", later,
         models.piece_token(a_key, ARTIFACT, b.platform.host_id, later), 401),
        ("B's own token", later, models.piece_token(b_key, ARTIFACT, b.platform.host_id, later),
         200),
    ]
    sent_tokens = []
    for name, expires, token, want in cases:
        sent_tokens.append(token)
        url = (f"http://{b.addr}:{PIECE_PORT}/model-p2p/piece/{ARTIFACT}/0"
               f"?expires={expires}&token={token}")
        status, body = in_netns(c.ns, _piece_get, url)
        assert status == want, f"{name}: HTTP {status} {body[:80]!r}"
        if want == 200:
            assert body == data[:PIECE], name

    # No piece token was written down by any agent.
    tokens = [p["token"] for p in peers_b + peers_c] + sent_tokens
    for host in (a, b, c):
        leaked = [t for t in tokens if any(t in line for line in host.logs())]
        assert not leaked, f"host {host.name} logged a piece token"
