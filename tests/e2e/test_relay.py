"""The platform relay of a real agent process against the development platform: a request
sent over the dial WebSocket and one sent through the long poll both reach an HTTP service
in a real container on the host's loopback interface, and targets outside the relay policy
are refused."""

from __future__ import annotations

import base64
import hashlib
import secrets
import shutil
import socket
import subprocess
import urllib.request

import pytest

from conftest import AgentFactory, DevPlatform, missing, wait_for

IMAGE = "tb-busybox:1"
LABEL = "orvane.e2e.relay"
# The fixed tenant service ports the relay always allows.
ALLOWED_PORTS = [8000, 6006, 7681, 7860, 8888, 8889, 11434, 5000]
SERVICE_SCRIPT = (
    "mkdir -p /www && echo hello-relay > /www/index.html && "
    "dd if=/dev/urandom of=/www/blob bs=1024 count=300 2>/dev/null && "
    "exec httpd -f -p 80 -h /www"
)


def _docker(*args: str, check: bool = True) -> subprocess.CompletedProcess:
    return subprocess.run(["docker", *args], capture_output=True, text=True, timeout=60, check=check)


def _free_allowed_port() -> int:
    for port in ALLOWED_PORTS:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    missing("every fixed relay port is taken on this host")


def _direct_get(url: str) -> bytes:
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(url, timeout=5) as resp:
        return resp.read()


@pytest.fixture
def http_container(docker_engine: str):
    """A busybox httpd container published on 127.0.0.1 at a fixed relay port:
    (port, the bytes of /blob)."""
    if shutil.which("docker") is None:
        missing("the docker client is missing")
    if _docker("image", "inspect", IMAGE, check=False).returncode != 0:
        missing(f"test image {IMAGE} is missing (run scripts/test-images.sh)")
    port = _free_allowed_port()
    run_label = f"{LABEL}={secrets.token_hex(6)}"
    created = _docker("run", "-d", "--label", run_label, "-p", f"127.0.0.1:{port}:80",
                      IMAGE, "sh", "-c", SERVICE_SCRIPT)
    container = created.stdout.strip()
    try:
        def blob():
            try:
                return _direct_get(f"http://127.0.0.1:{port}/blob")
            except OSError:
                return None
        data = wait_for(blob, timeout=20, message="the container's httpd")
        yield port, data
    finally:
        _docker("rm", "-f", container, check=False)


def _dial_state(platform: DevPlatform) -> dict:
    return platform.admin("GET", "dial/state")


def test_dialer_relays_to_a_container_service(agents: AgentFactory, devplatform: DevPlatform,
                                              http_container):
    port, blob = http_container
    agent = agents.start(devplatform)
    agent.wait_started()
    wait_for(lambda: _dial_state(devplatform)["connected"], timeout=20,
             message=lambda: "the dial connection\n" + agent.output())
    dial = [r for r in devplatform.requests(path="/api/v1/agent/relay/dial")][0]
    assert dial["headers"]["x-host-key"] == devplatform.host_key
    assert dial["headers"]["authorization"] == "Bearer " + devplatform.host_key

    target = {"X-Orvane-Target": f"http://127.0.0.1:{port}/"}
    answer = devplatform.admin("POST", "dial/request", {"path": "blob", "headers": target})
    assert answer["terminal"] == "resp_end", answer["error"]
    assert answer["status"] == 200
    body = base64.b64decode(answer["body_b64"])
    assert hashlib.sha256(body).hexdigest() == hashlib.sha256(blob).hexdigest()
    assert answer["seqs"] == list(range(1, len(answer["seqs"]) + 1))
    assert len(answer["seqs"]) >= len(blob) // (32 * 1024)
    assert answer["extra_terminal_frames"] == 0

    # The platform's own port is no relay target: refused, never dialled.
    platform_port = int(devplatform.url.rsplit(":", 1)[1])
    before = len(devplatform.requests())
    refused = devplatform.admin("POST", "dial/request", {
        "path": "/admin/state", "headers": {"X-Orvane-Target": f"http://127.0.0.1:{platform_port}"}})
    assert refused["terminal"] == "err"
    assert refused["error"] == "forbidden target: only approved loopback service ports are allowed"
    assert all(r["path"] != "/admin/state" for r in devplatform.requests()[before:])
    agent.wait_for_log("reject non-loopback relay target", level="WARN")

    # Heartbeats are answered; a dropped connection is dialled again.
    devplatform.admin("POST", "dial/hb")
    wait_for(lambda: _dial_state(devplatform)["hb_answers"] >= 1, timeout=10)
    devplatform.admin("POST", "dial/drop")
    wait_for(lambda: _dial_state(devplatform)["connections"] >= 2 and _dial_state(devplatform)["connected"],
             timeout=20, message=lambda: "a new dial connection\n" + agent.output())
    again = devplatform.admin("POST", "dial/request", {"path": "/index.html", "headers": target})
    assert base64.b64decode(again["body_b64"]) == b"hello-relay\n"


def test_long_poll_relays_to_a_container_service(agents: AgentFactory, devplatform: DevPlatform,
                                                 http_container):
    port, _ = http_container
    agent = agents.start(devplatform)
    agent.wait_started()
    served = devplatform.admin("POST", "relay/enqueue", {"job": {
        "local_port": str(port), "method": "GET", "path": "/index.html",
        "headers": {"X-Trace": "e2e"}, "body_b64": ""}})
    refused = devplatform.admin("POST", "relay/enqueue", {"job": {
        "local_port": "22", "method": "GET", "path": "/"}})

    def completion(job_id: str):
        done = devplatform.admin("GET", "relay/completions?job_id=" + job_id)
        return done[0]["body"] if done else None

    ok = wait_for(lambda: completion(served["job"]["id"]), timeout=30,
                  message=lambda: "the relay completion\n" + agent.output())
    assert ok["status_code"] == 200
    assert ok["error"] == ""
    assert base64.b64decode(ok["body_b64"]) == b"hello-relay\n"
    assert ok["headers"]["Content-Type"].startswith("text/html")

    no = wait_for(lambda: completion(refused["job"]["id"]), timeout=30)
    assert no["status_code"] == 403
    assert no["error"] == 'local_port "22" not allowed'
    assert no["body_b64"] == ""
