"""Self-update of a real agent process against the development platform: the platform offers
a newer build (a second agent executable built with another version, agent_next_version), the
agent downloads it, verifies it, swaps it in and starts it; the new process reports the new
version and removes the old executable at its start. A wrong checksum or a foreign artifact
host leaves the executable alone and no download behind.

The agent under test is always a copy in the test's directory, never the build output."""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import signal
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from conftest import START_LINE_MSG, AgentFactory, AgentProcess, DevPlatform, missing, wait_for

RELEASE_CHECK_PATH = "/api/v1/releases/check"
ARTIFACTS = "/releases/artifacts/"


def next_agent_bin(agent_bin: str) -> str:
    """The second agent build: AGENT_NEXT_BIN, else agent_next_version in the build tree next
    to AGENT_BIN (<build>/src/main/agent -> <build>/src/update/agent_next_version)."""
    path = os.environ.get("AGENT_NEXT_BIN", "").strip()
    if not path:
        path = str(Path(agent_bin).resolve().parent.parent / "update" / "agent_next_version")
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        missing(f"no second agent build at {path!r}: build the agent_next_version target "
                "or set AGENT_NEXT_BIN")
    return path


def version_of(exe: str) -> str:
    out = subprocess.run([exe, "-version"], capture_output=True, text=True, timeout=30, check=True)
    return out.stdout.strip()


def sha256_of(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def pids_running(exe: Path) -> list[int]:
    """Processes whose executable is exactly this file."""
    found = []
    want = str(exe)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") == want:
                found.append(int(entry))
        except OSError:
            continue
    return found


@pytest.fixture
def agent_copy(agent_bin: str, tmp_path: Path):
    """A private copy of the agent in <tmp>/bin/agent; every process still running from that
    directory at the end (the copy, or the build it swapped in) is stopped."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    exe = bindir / "agent"
    shutil.copyfile(agent_bin, exe)
    exe.chmod(0o755)
    yield exe
    for pid in pids_running(exe) + pids_running(bindir / "agent.old"):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            continue
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and (pids_running(exe) or pids_running(bindir / "agent.old")):
        time.sleep(0.1)
    for pid in pids_running(exe) + pids_running(bindir / "agent.old"):
        os.kill(pid, signal.SIGKILL)


def start_copy(agents: AgentFactory, platform: DevPlatform, exe: Path) -> AgentProcess:
    """The copy with self-update on: first check 5 s after start, then every 60 s."""
    cfg = agents.write_config({"auto_update_enabled": True, "auto_update_interval": "60s",
                               "auto_update_channel": "stable"})
    env = agents.environment(platform, extra={"ORVANE_AGENT_AUTO_UPDATE": None})
    agent = AgentProcess([str(exe), "-config", str(cfg)], env, agents.tmp)
    agents.started.append(agent)
    return agent


def health_version(port: int) -> str | None:
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(f"http://127.0.0.1:{port}/health", timeout=3) as resp:
            return json.loads(resp.read()).get("version")
    except (OSError, urllib.error.URLError, ValueError):
        return None


def test_update_is_downloaded_verified_swapped_and_started(
        agents: AgentFactory, devplatform: DevPlatform, docker_engine: str, agent_bin: str,
        agent_copy: Path):
    next_bin = next_agent_bin(agent_bin)
    old_version, new_version = version_of(str(agent_copy)), version_of(next_bin)
    assert old_version != new_version
    artifact = devplatform.admin("POST", "release/artifact", {
        "path": next_bin, "name": "agent-next", "version": new_version, "build_number": "2"})

    agent = start_copy(agents, devplatform, agent_copy)
    agent.wait_started()

    # The download is the sign that the update went ahead; the platform then stops offering
    # it, so the new agent finds itself up to date.
    wait_for(lambda: devplatform.requests(ARTIFACTS + "*"), timeout=60,
             message=lambda: "the artifact download:\n" + agent.output())
    devplatform.admin("POST", "release", {"update_available": False, "decision": "up_to_date",
                                          "latest": None})

    try:
        code = agent.proc.wait(180)
    except subprocess.TimeoutExpired:
        raise AssertionError("the old agent did not exit after the update:\n" + agent.output())
    assert code == 0, agent.output()
    checks = devplatform.requests(RELEASE_CHECK_PATH)
    assert checks[0]["query"]["platform"] == "linux"
    assert checks[0]["query"]["current_version"] == old_version
    restarting = agent.wait_for_log("agent auto-update restarting", level="INFO", timeout=5)
    assert restarting["version"] == new_version
    applying = agent.logs(msg="agent auto-update applying")[0]
    assert applying["path"] == "agent"

    # The new build now runs under the executable's own name, with the same arguments and
    # environment (same config, same health address).
    assert sha256_of(agent_copy) == artifact["sha256"]
    new_pids = wait_for(lambda: pids_running(agent_copy), timeout=30,
                        message=lambda: "the new agent process:\n" + agent.output())
    assert agent.pid not in new_pids
    started = wait_for(lambda: [r for r in agent.logs(msg=START_LINE_MSG, level="INFO")
                                if r.get("version") == new_version],
                       timeout=60, message=lambda: "the new agent's start line:\n" + agent.output())
    assert started[0]["server"] == devplatform.url
    assert wait_for(lambda: health_version(agents.health_port) == new_version, timeout=30,
                    message="the new version on the health endpoint")
    new_check = wait_for(lambda: [r for r in devplatform.requests(RELEASE_CHECK_PATH)
                                  if r["query"].get("current_version") == new_version],
                         timeout=30, message="a release check of the new agent")
    assert new_check[0]["query"]["platform"] == "linux"
    # No newer build any more: the new agent stays.
    wait_for(lambda: agent.logs(msg="agent auto-update up_to_date"), timeout=30,
             message=lambda: "the new agent's up-to-date check:\n" + agent.output())

    # The old executable was removed by the new agent at its start; nothing else is left.
    removed = agent.logs(msg="update cleanup: removed stale binary")
    assert [r["path"] for r in removed] == [str(agent_copy) + ".old"], agent.output()
    assert sorted(os.listdir(agent_copy.parent)) == ["agent"]
    assert len(devplatform.requests(ARTIFACTS + "*")) == 1

    for pid in new_pids:
        os.kill(pid, signal.SIGTERM)
    wait_for(lambda: not pids_running(agent_copy), timeout=30,
             message=lambda: "the new agent to stop:\n" + agent.output())
    wait_for(lambda: agent.logs(msg="offline heartbeat sent"), timeout=10,
             message="the new agent's offline heartbeat")


FAILURES = [
    pytest.param({"checksum_sha256": "ab" * 32}, "checksum mismatch: got ", True, id="checksum"),
    pytest.param({"artifact_url": "http://localhost:{port}/releases/artifacts/agent-next"},
                 'refusing artifact host "localhost" (Velunor only allows *.127.0.0.1)', False,
                 id="foreign-host"),
    pytest.param({"artifact_url": "/releases/redirect?to=http://localhost:{port}/releases/artifacts/agent-next"},
                 'refusing artifact host "localhost" (Velunor only allows *.127.0.0.1)', False,
                 id="foreign-redirect"),
]


@pytest.mark.parametrize("release, error, downloads", FAILURES)
def test_a_refused_update_leaves_the_executable_and_no_download(
        agents: AgentFactory, devplatform: DevPlatform, docker_engine: str, agent_bin: str,
        agent_copy: Path, release: dict, error: str, downloads: bool):
    next_bin = next_agent_bin(agent_bin)
    port = devplatform.url.rsplit(":", 1)[1]
    fields = {k: v.format(port=port) for k, v in release.items()}
    devplatform.admin("POST", "release/artifact", {
        "path": next_bin, "name": "agent-next", "version": version_of(next_bin), **fields})
    before = sha256_of(agent_copy)

    agent = start_copy(agents, devplatform, agent_copy)
    agent.wait_started()
    failed = agent.wait_for_log("agent auto-update check failed", level="WARN", timeout=120)
    assert error in failed["error"], failed
    assert agent.running()
    assert sha256_of(agent_copy) == before
    assert sorted(os.listdir(agent_copy.parent)) == ["agent"]  # no .new, .part or .old
    assert bool(devplatform.requests(ARTIFACTS + "*")) == downloads
    assert agent.stop() == 0
