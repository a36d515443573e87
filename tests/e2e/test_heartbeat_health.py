"""The heartbeat loop and the local health endpoint of a real agent process against the
development platform: the resources it measures on this machine, the platform's policy taken
from the heartbeat answer, the back-off while the platform fails, the health and metrics
documents, and the shutdown control request."""

from __future__ import annotations

import json
import os
import signal
import socket
import time
import urllib.error
import urllib.request

import pytest

from conftest import START_LINE_MSG, AgentFactory, AgentProcess, DevPlatform, wait_for

HEARTBEAT_PATH = "/api/v1/agent/heartbeat"
SHUTDOWN_PATH = "/control/shutdown"

METRICS_LINES = [
    "# HELP orvane_jobs_running Active tenant jobs",
    "# TYPE orvane_jobs_running gauge",
    "orvane_jobs_running {jobs}",
    "# HELP orvane_relay_pending Relay jobs pending",
    "# TYPE orvane_relay_pending gauge",
    "orvane_relay_pending 0",
]


def http(method: str, url: str, headers: dict[str, str] | None = None,
         timeout: float = 10.0) -> tuple[int, dict[str, str], bytes]:
    """One request straight to a loopback URL (no proxy): status, headers, body."""
    data = b"" if method in ("POST", "PUT") else None
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(req, timeout=timeout) as resp:
            return resp.status, dict(resp.headers.items()), resp.read()
    except urllib.error.HTTPError as exc:
        return exc.code, dict(exc.headers.items()), exc.read()


def health_url(agents: AgentFactory, path: str) -> str:
    return f"http://127.0.0.1:{agents.health_port}{path}"


def get_health(agents: AgentFactory) -> dict | None:
    """The health document, or None while the endpoint does not answer yet."""
    try:
        status, _, body = http("GET", health_url(agents, "/health"), timeout=3)
    except OSError:
        return None
    assert status == 200, body
    return json.loads(body)


def mem_total_mb() -> int:
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) // 1024
    raise AssertionError("no MemTotal in /proc/meminfo")


def builtin_shareable_ram_mb(res: dict) -> set[int]:
    """The shareable RAM the built-in policy gives for a heartbeat's resources: the total less
    the owner's use less the 8192 MiB reserve (a fifth more during the 09:00-18:00 work hours,
    local time; both are accepted so that a heartbeat near either edge passes), at most
    16384 MiB; none while the owner uses more than 85 % of the RAM or less than 10 % of the
    disk is free."""
    total = res["host_ram_total_mb"]
    owner = max(0, res["host_ram_used_mb"] - res.get("tenant_ram_used_mb", 0))
    disk_free_pct = res["disk_free_bytes"] * 100 / res["disk_total_bytes"]
    if (total > 0 and owner * 100 / total > 85) or disk_free_pct < 10:
        return {0}
    reserve = 8192
    return {min(max(0, total - owner - r), 16384) for r in (reserve, reserve + reserve * 20 // 100)}


def loop_beats(platform: DevPlatform, count: int, agent: AgentProcess, timeout: float) -> list[dict]:
    """Waits for `count` heartbeats answered 200 and returns them."""
    return wait_for(lambda: (lambda b: b if len(b) >= count else None)(platform.heartbeats()),
                    timeout=timeout, message=lambda: f"{count} heartbeats\n" + agent.output())


# ---------------------------------------------------------------------------------------
# What the heartbeat carries
# ---------------------------------------------------------------------------------------

def test_heartbeat_resources_are_this_machines_figures(agents: AgentFactory, devplatform: DevPlatform):
    agent = agents.start(devplatform, config={"heartbeat_interval": "1s"})
    beats = loop_beats(devplatform, 2, agent, timeout=60)
    vfs = os.statvfs("/")
    for beat in beats[:2]:
        body = beat["body"]
        assert body["cpu_cores"] == os.cpu_count()
        res = body["resources"]
        assert abs(res["host_ram_total_mb"] - mem_total_mb()) <= 1, (res["host_ram_total_mb"], mem_total_mb())
        assert 0 < res["host_ram_used_mb"] <= res["host_ram_total_mb"]
        assert res["disk_total_bytes"] == vfs.f_blocks * vfs.f_frsize
        assert 0 < res["disk_free_bytes"] <= res["disk_total_bytes"]
        assert abs(res["disk_used_pct"] + res["disk_free_pct"] - 100) < 0.5, res
        assert 0 <= res["host_cpu_util_pct"] <= 100
        # Without a GPU (as on these machines) the GPU figures are zero.
        if not body["gpus"]:
            assert res["host_gpu_mem_total_mb"] == 0 and res["host_gpu_util_pct"] == 0, res
        assert body["checkpoint_capable"] is False
        assert "kv_cache_hit_rate" not in body and "lmcache_blocks_cached" not in body
    assert agent.stop() == 0, agent.output()


def test_platform_policy_from_the_answer_shapes_later_heartbeats(agents: AgentFactory,
                                                                  devplatform: DevPlatform):
    # The built-in policy offers 60 % of a GPU and up to 16 GiB; the platform's offers 7 %
    # and 1234 MiB and at most a quarter of a core. On a host without GPU the GPU share is the
    # policy's tenant maximum, a figure independent of the machine's load.
    policy = dict(devplatform.admin("GET", "state")["policy"])
    policy.update({
        "max_tenant_gpu_util_pct": 7,
        "max_tenant_ram_mb": 1234,
        "max_tenant_cpu_cores": 0.25,
        "reserved_ram_mb": 0,
        "reserved_cpu_cores": 0,
        "work_hours_enabled": False,
        "trigger_host_ram_above_pct": 0,
        "trigger_disk_free_below_pct": 1,
    })
    devplatform.set_policy(policy)
    agent = agents.start(devplatform, config={"heartbeat_interval": "1s"})
    beats = loop_beats(devplatform, 3, agent, timeout=60)

    # The start-up heartbeat was computed before any answer: the built-in policy, applied to
    # the figures that heartbeat carries.
    first = beats[0]["body"]["resources"]
    assert first["shareable_gpu_util_pct"] == 60, first
    assert first["shareable_ram_mb"] in builtin_shareable_ram_mb(first), \
        (first, builtin_shareable_ram_mb(first))
    # Every later one under the platform's policy.
    for beat in beats[1:]:
        res = beat["body"]["resources"]
        assert res["shareable_gpu_util_pct"] == 7, res
        assert res["shareable_ram_mb"] == 1234, res
        assert 0 <= res["shareable_cpu_cores"] <= 0.25, res

    # A policy without a GPU reserve is replaced by the built-in one as a whole.
    policy["reserved_gpu_util_pct"] = 0
    devplatform.set_policy(policy)
    mark = devplatform.last_seq()
    later = wait_for(lambda: [b for b in devplatform.heartbeats() if b["seq"] > mark][1:],
                     timeout=30, message=lambda: "two heartbeats after the policy change\n" + agent.output())
    assert later[0]["body"]["resources"]["shareable_gpu_util_pct"] == 60, later[0]["body"]["resources"]
    assert agent.stop() == 0, agent.output()


def test_heartbeats_back_off_while_the_platform_fails(agents: AgentFactory, devplatform: DevPlatform):
    # With an interval of I = 3 s the back-off is I, 2I, 4I. The loop's first heartbeat goes out
    # at once (the start-up heartbeat's failure is not carried over), the next after one tick
    # plus the first back-off (2I), then each right after the previous one's back-off: 2I, 4I.
    # A loop that carried the start-up failure over would wait at least I before its first
    # heartbeat; one that waited for the next tick after a back-off would show gaps of 3I and
    # 5I. A busy machine only delays a cycle (the gaps after the first grow, never shrink), so
    # the bounds give it I/2 and every one of those faults still breaks them.
    interval = 3.0
    devplatform.set_fault(HEARTBEAT_PATH, status=503)
    agent = agents.start(devplatform, config={"heartbeat_interval": "3s"})
    attempts = wait_for(lambda: (lambda r: r if len(r) >= 5 else None)(devplatform.requests(HEARTBEAT_PATH)),
                        timeout=90, message=lambda: "five heartbeat attempts\n" + agent.output())
    assert all(r["status"] == 503 for r in attempts[:5]), [r["status"] for r in attempts]
    times = [r["time"] for r in attempts[:5]]
    gaps = [b - a for a, b in zip(times[1:], times[2:])]
    # Between the start-up heartbeat and the loop the agent polls its jobs once; measured from
    # that poll, the rest of the start-up does not count.
    polls = [r["time"] for r in devplatform.requests("/api/v1/agent/jobs") if times[0] < r["time"] < times[1]]
    assert polls, "no start-up job poll between the start-up heartbeat and the loop's first"
    poll_to_loop = times[1] - polls[0]
    assert poll_to_loop < interval - 1.0, (poll_to_loop, gaps)
    # The first gap starts from a tick, so a slow first cycle may shorten it.
    assert 2 * interval - interval / 2 <= gaps[0] <= 2 * interval + interval / 2, gaps
    for gap, expected in zip(gaps[1:], [2 * interval, 4 * interval]):
        assert expected - 0.5 <= gap < expected + interval / 2, (gaps, "expected about", [6.0, 6.0, 12.0])

    failed = agent.logs(msg="heartbeat failed", level="WARN")
    assert len(failed) >= 4 and all(f["error"].startswith("POST /api/v1/agent/heartbeat: 503") for f in failed)
    assert devplatform.heartbeats() == []
    assert agent.running()
    assert agent.stop() == 0, agent.output()


# ---------------------------------------------------------------------------------------
# The health endpoint
# ---------------------------------------------------------------------------------------

def test_health_and_metrics_documents(agents: AgentFactory, devplatform: DevPlatform):
    # Hold the start-up heartbeat at the platform for a while: the endpoint already answers,
    # with the snapshot of that cycle but no successful heartbeat yet.
    devplatform.set_fault(HEARTBEAT_PATH, delay_ms=5000, count=1)
    started_at = int(time.time())
    agent = agents.start(devplatform, env={"AGENT_VERSION": "  7.7.7-e2e  "},
                         config={"heartbeat_interval": "1s"})
    seen: list[dict] = []

    def measured():
        doc = get_health(agents)
        if doc is not None:
            seen.append(doc)
        return doc if doc and doc["resources"] is not None else None

    doc = wait_for(measured, timeout=30, message=lambda: "a health document with resources\n" + agent.output())
    assert doc["stats"]["last_heartbeat_unix"] == 0, doc
    for early in seen:
        if early["resources"] is None:
            assert early["stats"]["last_heartbeat_unix"] == 0, early

    agent.wait_started()
    beats = loop_beats(devplatform, 2, agent, timeout=30)

    status, headers, raw = http("GET", health_url(agents, "/health"))
    assert status == 200
    assert headers.get("Content-Type") == "application/json"
    text = raw.decode("utf-8")
    assert text.endswith("}\n") and text.count("\n") == 1, text
    pairs = json.loads(text, object_pairs_hook=lambda p: p)
    assert [k for k, _ in pairs] == ["resources", "stats", "status", "version"], pairs
    doc = json.loads(text)
    assert doc["status"] == "ok"
    assert doc["version"] == "7.7.7-e2e"
    assert [k for k, _ in dict(pairs)["stats"]] == ["jobs_running", "last_heartbeat_unix", "relay_pending"]
    assert doc["stats"]["jobs_running"] == 0 and doc["stats"]["relay_pending"] == 0
    assert started_at - 1 <= doc["stats"]["last_heartbeat_unix"] <= time.time() + 1, doc
    sent = beats[-1]["body"]["resources"]
    assert doc["resources"]["host_ram_total_mb"] == sent["host_ram_total_mb"]
    assert doc["resources"]["disk_total_bytes"] == sent["disk_total_bytes"]

    status, headers, raw = http("GET", health_url(agents, "/metrics"))
    assert status == 200
    assert headers.get("Content-Type") == "text/plain; version=0.0.4"
    # The six fixed lines come first, byte for byte; the status board's metrics follow.
    assert raw.decode().startswith("".join(line.format(jobs=0) + "\n" for line in METRICS_LINES))

    status, _, _ = http("GET", health_url(agents, "/nothing-here"))
    assert status == 404
    assert agent.stop() == 0, agent.output()


def test_busy_health_address_leaves_the_agent_running(agents: AgentFactory, devplatform: DevPlatform):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        agent = agents.start(devplatform, env={"ORVANE_HEALTH_ADDR": f"127.0.0.1:{port}"})
        stopped = agent.wait_for_log("health server stopped", level="WARN")
        assert stopped.get("error"), stopped
        agent.wait_started()
        assert agent.logs(msg="agent health listening") == []
        loop_beats(devplatform, 2, agent, timeout=60)
        assert agent.running()
        assert agent.stop() == 0, agent.output()


@pytest.mark.parametrize("scheme", ["bearer", "bare"])
def test_authorised_shutdown_sends_the_offline_heartbeat_and_exits_0(agents: AgentFactory,
                                                                     devplatform: DevPlatform, scheme: str):
    agent = agents.start(devplatform)
    agent.wait_started()
    wait_for(lambda: devplatform.heartbeats(), timeout=30, message="the start-up heartbeat")
    mark = devplatform.last_seq()

    token = devplatform.host_key if scheme == "bare" else "Bearer " + devplatform.host_key
    status, _, body = http("POST", health_url(agents, SHUTDOWN_PATH), {"Authorization": token})
    assert (status, body) == (202, b"")
    assert agent.wait(30) == 0, agent.output()

    after = [b for b in devplatform.heartbeats() if b["seq"] > mark]
    assert after and after[-1]["body"]["status"] == "offline", [b["body"]["status"] for b in after]
    assert [b["body"]["status"] for b in after].count("offline") == 1
    assert agent.logs(msg="offline heartbeat sent", level="INFO"), agent.output()


def test_unauthorised_shutdown_is_refused_and_the_agent_keeps_running(agents: AgentFactory,
                                                                      devplatform: DevPlatform):
    agent = agents.start(devplatform, config={"heartbeat_interval": "1s"})
    agent.wait_started()
    key = devplatform.host_key
    refusals = [
        ("POST", {"Authorization": "bearer " + key}, 401, b"unauthorized\n"),
        ("POST", {"Authorization": "Bearer " + key[:-1]}, 401, b"unauthorized\n"),
        ("POST", {}, 401, b"unauthorized\n"),
        ("GET", {"Authorization": "Bearer " + key}, 405, b"method not allowed\n"),
    ]
    for method, headers, want_status, want_body in refusals:
        status, _, body = http(method, health_url(agents, SHUTDOWN_PATH), headers)
        assert (status, body) == (want_status, want_body), (method, headers)

    # Still working: more heartbeats, none of them offline.
    mark = devplatform.last_seq()
    wait_for(lambda: [b for b in devplatform.heartbeats() if b["seq"] > mark][1:], timeout=30,
             message=lambda: "heartbeats after the refused requests\n" + agent.output())
    assert agent.running()
    assert all(b["body"]["status"] != "offline" for b in devplatform.heartbeats())
    assert agent.logs(msg="offline heartbeat sent") == []

    agent.signal(signal.SIGTERM)
    assert agent.wait(30) == 0, agent.output()
