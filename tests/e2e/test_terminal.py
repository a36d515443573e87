"""The web terminal of a development box, end to end.

The platform side first (no agent): devplatform serves the terminal server download, queues
devbox jobs, and opens a job's terminal by offering the agent a WebSocket tunnel in its relay
long poll and bridging the admin client to it. Here the test itself plays the agent's leg.

Then the whole chain with a real agent and engine: a devbox job in the tb-term:1 image gets the
stand-in terminal server from devplatform's download (checked against its SHA-256), reaches
"running" with its terminal relay port in the connection info, and a command typed through
devplatform's terminal endpoint runs in the container's shell:
    admin client -> devplatform -> tunnel -> agent -> relay port -> exec -> termpipe -> terminal
After the job's stop the open terminal closes and the endpoint refuses new ones.
"""

from __future__ import annotations

import asyncio
import hashlib
import json
import os
import re
import socket
import subprocess
import urllib.error
import urllib.request
from pathlib import Path
from typing import Any

import aiohttp
import pytest

from conftest import AgentFactory, DevPlatform, ScopedDockerEngine, missing, wait_for
from test_jobs import (FAST, docker, job_containers, job_ids, job_image,  # noqa: F401
                       new_job_id, status_names, wait_status)

import signing
import terminal

TERM_IMAGE = "tb-term:1"
DOWNLOAD = terminal.TTYD_DOWNLOAD_PATH
TUNNEL_PATH = "/api/agent/relay/ws"


def run(coro):
    return asyncio.run(coro)


def agent_headers(platform: DevPlatform) -> dict[str, str]:
    return platform.agent_headers()


def ws_url(platform: DevPlatform, path: str) -> str:
    return "ws://" + platform.url[len("http://"):] + path


def report(platform: DevPlatform, job_id: str, status: str, conn: dict | None = None) -> None:
    body: dict[str, Any] = {"job_id": job_id, "status": status}
    if conn is not None:
        body["connection_info"] = conn
    code, _, raw = platform.request("POST", "/api/v1/agent/jobs/status", body,
                                    headers=agent_headers(platform))
    assert code == 200, raw


def session() -> aiohttp.ClientSession:
    # Loopback only: never through a proxy of the environment.
    return aiohttp.ClientSession(trust_env=False)


async def open_terminal(http: aiohttp.ClientSession, platform: DevPlatform, job_id: str,
                        timeout: float = 30, protocols: tuple = ()) -> aiohttp.ClientWebSocketResponse:
    return await http.ws_connect(
        ws_url(platform, f"/admin/jobs/{job_id}/terminal?timeout={timeout:g}"),
        protocols=protocols, autoclose=False, max_msg_size=64 << 20,
        timeout=timeout + 15)


async def terminal_refusal(platform: DevPlatform, job_id: str, timeout: float = 30) -> tuple[int, dict]:
    """Opens the job's terminal expecting a refusal: (HTTP status, JSON answer)."""
    async with session() as http:
        async with http.get(platform.url + f"/admin/jobs/{job_id}/terminal?timeout={timeout:g}",
                            headers={"Connection": "Upgrade", "Upgrade": "websocket",
                                     "Sec-WebSocket-Version": "13",
                                     "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}) as resp:
            return resp.status, await resp.json()


async def take_offer(http: aiohttp.ClientSession, platform: DevPlatform, wait: int = 10) -> dict:
    """The agent's long poll: the next pending relay item."""
    async with http.get(platform.url + f"/api/v1/agent/relay/pending?timeout={wait}",
                        headers=agent_headers(platform)) as resp:
        assert resp.status == 200
        return await resp.json()


# ---------------------------------------------------------------------------------------
# The platform side alone
# ---------------------------------------------------------------------------------------

def test_terminal_download_is_served_from_the_given_file(tmp_path: Path, devplatform: DevPlatform):
    blob = os.urandom(700_000)
    path = tmp_path / "ttyd-standin"
    path.write_bytes(blob)
    served = DevPlatform("hk-download", tmp_path, ["--ttyd-file", str(path)])
    try:
        status, _, body = served.request("GET", DOWNLOAD)  # a download: no host key
        assert status == 200 and hashlib.sha256(body).digest() == hashlib.sha256(blob).digest()
        assert served.requests(path=DOWNLOAD)[0]["status"] == 200
        # Faults apply as to every platform route: a broken mirror for the agent's fallback.
        served.set_fault(DOWNLOAD, status=503, count=1)
        assert served.request("GET", DOWNLOAD)[0] == 503
        assert served.request("GET", DOWNLOAD)[0] == 200
        assert served.request("GET", "/downloads/ttyd/1.7.6/ttyd.x86_64")[0] == 404
    finally:
        served.stop()
    # Without --ttyd-file there is nothing to download.
    status, answer, _ = devplatform.request("GET", DOWNLOAD)
    assert (status, answer) == (404, {"error": "not found"})


def test_devbox_job_is_a_signed_run_job_with_the_devbox_switch(devplatform: DevPlatform):
    image = "127.0.0.1:5000/tb/term@sha256:" + "ab" * 32
    queued = devplatform.admin("POST", "devbox", {
        "image": image, "id": "devbox-1", "env": {"LANG": "C.UTF-8", "ORVANE_DEVBOX": "0"},
        "job": {"memory_bytes": 256 << 20, "cpus": 1.0}})["job"]
    assert queued["id"] == "devbox-1" and queued["action"] == "run" and queued["image"] == image
    assert queued["env"] == {"LANG": "C.UTF-8", "ORVANE_DEVBOX": "true"}
    assert queued["memory_bytes"] == 256 << 20

    listings = []
    for _ in range(2):
        _, answer, _ = devplatform.request("GET", "/api/v1/agent/jobs",
                                           headers=devplatform.agent_headers())
        listings.append(answer["jobs"][0])
    for job in listings:
        signed = dict(job)
        assert signed["signature_version"] == 2
        check = dict(signed)
        signing.sign_job(check, devplatform.host_key, "v2")
        assert check["job_signature_v2"] == signed["job_signature_v2"]
    # Signed anew for every listing, as the platform does for a job that stays listed.
    assert listings[0]["job_nonce"] != listings[1]["job_nonce"]

    for body, fragment in (({"image": "tb-term:1"}, "pinned"),
                           ({"image": "@sha256:" + "ab" * 32}, "pinned"),
                           ({}, "pinned"),
                           ({"image": image, "env": ["A=1"]}, "objects")):
        code, answer, _ = devplatform.request("POST", "/admin/devbox", body)
        assert code == 400 and fragment in answer["error"], (body, answer)


def test_terminal_endpoint_bridges_the_admin_client_to_the_agent_tunnel(devplatform: DevPlatform):
    job = "devbox-bridge"
    report(devplatform, job, "warming", {"port_7681/tcp": "7681", "port_7681": "7681"})
    # The latest report wins, and a remapped port (persisted by the agent) comes first.
    report(devplatform, job, "running", {"port_7681/tcp": 41001, "port_7681": "41001",
                                         "_local_port": "41002"})

    async def scenario():
        async with session() as http:
            opening = asyncio.ensure_future(open_terminal(http, devplatform, job,
                                                          protocols=("tty",)))
            offer = (await take_offer(http, devplatform))["ws_tunnel"]
            assert offer["local_port"] == "41002" and offer["path"] == "/ws"
            assert offer["subprotocol"] == "tty"
            assert offer["host_id"] == devplatform.admin("GET", "state")["host_id"]
            assert not opening.done()  # the admin handshake waits for the tunnel

            agent = await http.ws_connect(
                ws_url(devplatform, TUNNEL_PATH + "?tunnel_id=" + offer["id"]),
                headers=agent_headers(devplatform), autoclose=False)
            client = await opening
            assert client.protocol == "tty"

            # Byte for byte, each message with its own type, both ways.
            await client.send_bytes(b"0echo \x00\xff\r")
            await client.send_str('1{"columns":80,"rows":24}')
            got = [await agent.receive(timeout=5) for _ in range(2)]
            assert [(m.type, m.data) for m in got] == [
                (aiohttp.WSMsgType.BINARY, b"0echo \x00\xff\r"),
                (aiohttp.WSMsgType.TEXT, '1{"columns":80,"rows":24}')]
            big = os.urandom(3 << 20)
            await agent.send_bytes(b"0" + big)
            await agent.send_str("0text output")
            m1, m2 = await client.receive(timeout=10), await client.receive(timeout=5)
            assert (m1.type, m1.data) == (aiohttp.WSMsgType.BINARY, b"0" + big)
            assert (m2.type, m2.data) == (aiohttp.WSMsgType.TEXT, "0text output")

            state = devplatform.admin("GET", "tunnels/" + offer["id"])
            assert state["bridged"] and state["connected"] and state["messages"] == []
            assert state["from_agent"] == len(big) + 1 + len("0text output")

            # The agent drops its leg (as it does when the terminal ends): the client is closed.
            await agent.close()
            end = await client.receive(timeout=10)
            assert end.type == aiohttp.WSMsgType.CLOSE, end
            await client.close()
            wait_for(lambda: devplatform.admin("GET", "tunnels/" + offer["id"])["ended"], 5)

            # A client that leaves closes the agent's leg.
            opening = asyncio.ensure_future(open_terminal(http, devplatform, job))
            offer = (await take_offer(http, devplatform))["ws_tunnel"]
            assert "subprotocol" not in offer
            agent = await http.ws_connect(
                ws_url(devplatform, TUNNEL_PATH + "?tunnel_id=" + offer["id"]),
                headers=agent_headers(devplatform), autoclose=False)
            client = await opening
            await client.close()
            end = await agent.receive(timeout=10)
            assert end.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED), end
            await agent.close()

    run(scenario())


def test_terminal_endpoint_refusals(devplatform: DevPlatform):
    report(devplatform, "no-port", "warming", {"job_id": "no-port", "access_mode": "platform_proxy"})
    report(devplatform, "ended", "running", {"port_7681": "41003"})
    report(devplatform, "ended", "stopped")
    report(devplatform, "silent", "running", {"port_7681": "41004"})
    cases = [
        ("never-seen", 404, "unknown job never-seen"),
        ("no-port", 409, "has reported no terminal port"),
        ("ended", 409, "has ended (status stopped)"),
        ("silent", 504, "did not arrive within 0.5s"),  # offered, but no agent takes it
    ]
    for job, code, text in cases:
        status, answer = run(terminal_refusal(devplatform, job, timeout=0.5))
        assert status == code and text in answer["error"], (job, status, answer)
    # The offer that nobody took was withdrawn: a later poll does not open a stale tunnel.
    assert devplatform.admin("GET", "relay/queue") == []
    # A plain GET (no WebSocket handshake) only tells whether the terminal could be opened.
    assert devplatform.request("GET", "/admin/jobs/ended/terminal")[0] == 409
    status, answer, _ = devplatform.request("GET", "/admin/jobs/silent/terminal")
    assert (status, answer) == (400, {"error": "not a WebSocket request", "local_port": "41004"})
    assert devplatform.admin("GET", "relay/queue") == []


# ---------------------------------------------------------------------------------------
# The whole chain with the agent
# ---------------------------------------------------------------------------------------

@pytest.fixture(scope="session")
def standin_ttyd() -> Path:
    """The stand-in terminal server of the build (CMake target test_ttyd)."""
    given = os.environ.get("TTYD_STANDIN", "").strip()
    agent = os.environ.get("AGENT_BIN", "").strip()
    path = Path(given) if given else (Path(agent).resolve().parents[2] / "tests" / "support"
                                      / "ttyd.x86_64" if agent else None)
    if path is None or not path.is_file():
        missing(f"the stand-in terminal server is missing ({path}); build the test_ttyd target")
    return path


@pytest.fixture(scope="session")
def term_image(job_image: str) -> str:  # noqa: F811
    """tb-term:1 in the session's local registry, by digest."""
    if subprocess.run(["docker", "image", "inspect", TERM_IMAGE], capture_output=True).returncode:
        missing(f"{TERM_IMAGE} is missing (scripts/test-images.sh builds it)")
    registry = job_image.split("/", 1)[0]
    tag = f"{registry}/tb/term:1"
    docker("tag", TERM_IMAGE, tag)
    try:
        docker("push", tag)
        digests = json.loads(docker("image", "inspect", "-f", "{{json .RepoDigests}}", TERM_IMAGE))
        yield next(d for d in digests if d.startswith(registry + "/"))
    finally:
        docker("rmi", tag, check=False)


class Terminal:
    """The client end of a terminal: input frames start with '0', resize frames with '1';
    output frames start with '0'."""

    def __init__(self, ws: aiohttp.ClientWebSocketResponse):
        self.ws = ws
        self.output = bytearray()

    async def type(self, text: str) -> None:
        await self.ws.send_bytes(b"0" + text.encode())

    async def resize(self, columns: int = 120, rows: int = 40) -> None:
        await self.ws.send_bytes(b"1" + json.dumps({"columns": columns, "rows": rows}).encode())

    async def read_until(self, pattern: bytes, timeout: float = 20) -> None:
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while not re.search(pattern, self.output):
            left = deadline - loop.time()
            if left <= 0:
                raise AssertionError(f"no {pattern!r} in the terminal output: {bytes(self.output[-800:])!r}")
            try:
                msg = await self.ws.receive(timeout=left)
            except asyncio.TimeoutError:
                continue
            if msg.type not in (aiohttp.WSMsgType.BINARY, aiohttp.WSMsgType.TEXT):
                raise AssertionError(f"terminal ended ({msg.type}) before {pattern!r}: "
                                     f"{bytes(self.output[-800:])!r}")
            data = msg.data if isinstance(msg.data, bytes) else msg.data.encode()
            if data[:1] == b"0":
                self.output += data[1:]

    async def wait_closed(self, timeout: float) -> aiohttp.WSMessage:
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            msg = await self.ws.receive(timeout=max(0.1, deadline - loop.time()))
            if msg.type not in (aiohttp.WSMsgType.BINARY, aiohttp.WSMsgType.TEXT):
                return msg


def calm(platform: DevPlatform) -> None:
    """The default policy without its host-load triggers: a busy shared machine must not
    pause or drain the devbox under test."""
    policy = platform.admin("GET", "state")["policy"]
    policy.update(trigger_host_cpu_above_pct=0, trigger_host_ram_above_pct=0,
                  trigger_host_gpu_above=0, reserved_ram_mb=0, reserved_vram_mb=0)
    platform.set_policy(policy)


def http_status(port: int) -> int:
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(f"http://127.0.0.1:{port}/", timeout=5) as resp:
            return resp.status
    except urllib.error.HTTPError as exc:
        return exc.code


def test_devbox_terminal_through_tunnel_relay_and_exec(tmp_path: Path, agents: AgentFactory,
                                                        scoped_docker: ScopedDockerEngine,
                                                        standin_ttyd: Path, term_image: str,
                                                        job_ids, request):  # noqa: F811
    digest = hashlib.sha256(standin_ttyd.read_bytes()).hexdigest()
    platform = DevPlatform("hk-term-" + os.urandom(8).hex(), tmp_path,
                           ["--ttyd-file", str(standin_ttyd)])
    request.addfinalizer(platform.stop)
    calm(platform)

    agent = agents.start(platform, env={"DOCKER_HOST": scoped_docker.host}, config={
        **FAST,
        "ttyd_mirror_url": platform.url + DOWNLOAD,
        # The second source answers 404: only the platform's copy can be used.
        "ttyd_upstream_url": platform.url + "/downloads/upstream/ttyd.x86_64",
        "ttyd_sha256": digest,
    })
    agent.wait_started()

    job_id = new_job_id(job_ids)
    platform.admin("POST", "devbox", {"id": job_id, "image": term_image})
    running = wait_status(platform, job_id, "running", timeout=120)
    conn = running["connection_info"]
    port = int(conn["port_7681"])
    assert port > 0 and conn["port_7681/tcp"] == conn["port_7681"], conn
    assert conn["job_id"] == job_id
    agent.wait_for_log("ttyd ready via agent relay", job_id=job_id, timeout=10)
    # The relay port leads to the terminal server in the container.
    assert http_status(port) == 200
    # The agent's host copy came from the platform's mirror (no copy beside the agent).
    beside = Path(agent.argv[0]).resolve().parent
    if not any((d / "ttyd.x86_64").exists() for d in (beside, beside / "bin")):
        downloads = platform.requests(path=DOWNLOAD)
        assert [r["status"] for r in downloads] == [200], downloads

    async def session_in_the_terminal():
        async with session() as http:
            term = Terminal(await open_terminal(http, platform, job_id))
            await term.resize()
            await term.type("echo hi-$((6*7))\r")
            await term.read_until(rb"hi-42")
            # Each terminal is a shell of its own, in the job's container.
            await term.type("cat /proc/1/cmdline | tr '\\0' ' '; echo; echo end-$((2*21))\r")
            await term.read_until(rb"end-42")
            assert b"ttyd" in term.output

            platform.enqueue_job({"id": job_id, "action": "stop"})
            end = await term.wait_closed(60)
            assert end.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED), end
            await term.ws.close()

    run(session_in_the_terminal())
    wait_status(platform, job_id, "stopped", timeout=60)
    assert status_names(platform, job_id)[-1] == "stopped"
    status, answer = run(terminal_refusal(platform, job_id, timeout=5))
    assert status == 409 and answer["error"] == f"job {job_id} has ended (status stopped)", answer
    wait_for(lambda: not job_containers(job_id), 30, message="the devbox container to be removed")
    # The relay port is closed with the job.
    with socket.socket() as s:
        s.settimeout(2)
        assert s.connect_ex(("127.0.0.1", port)) != 0
