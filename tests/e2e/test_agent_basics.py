"""The agent binary against the development platform: command line, the first heartbeat,
start-up order, an unreachable heartbeat route, and shutdown with the offline heartbeat."""

from __future__ import annotations

import json
import os
import re
import signal
import socket

import pytest

from conftest import START_LINE_MSG, AgentFactory, DevPlatform, wait_for

HEARTBEAT_PATH = "/api/v1/agent/heartbeat"
JOBS_PATH = "/api/v1/agent/jobs"

# Keys of a heartbeat in their order; the optional ones are left out when empty.
HEARTBEAT_KEYS = [
    "hostname", "os_type", "cpu_cores", "ram_gb", "status", "max_jobs", "accepting_jobs",
    "preemption_reason", "agent_alert", "inflight_requests", "region", "kv_cache_hit_rate",
    "lmcache_blocks_cached", "checkpoint_capable", "resources", "gpus",
]
HEARTBEAT_OMITTED_WHEN_EMPTY = {"preemption_reason", "agent_alert", "region", "kv_cache_hit_rate",
                                "lmcache_blocks_cached"}
OFFLINE_HEARTBEAT_KEYS = ["hostname", "os_type", "cpu_cores", "ram_gb", "status", "max_jobs",
                          "accepting_jobs", "inflight_requests", "checkpoint_capable", "resources", "gpus"]

SNAPSHOT_KEYS = [
    "timestamp", "host_gpu_util_pct", "host_gpu_mem_used_mb", "host_gpu_mem_total_mb",
    "tenant_gpu_util_pct", "tenant_gpu_mem_used_mb", "host_cpu_util_pct", "host_ram_used_mb",
    "host_ram_total_mb", "tenant_ram_used_mb", "disk_read_mbps", "disk_write_mbps", "disk_total_bytes",
    "disk_free_bytes", "disk_used_pct", "disk_free_pct", "net_rx_mbps", "net_tx_mbps",
    "shareable_gpu_util_pct", "shareable_ram_mb", "shareable_cpu_cores",
]
SNAPSHOT_INT_KEYS = {"host_gpu_mem_used_mb", "host_gpu_mem_total_mb", "tenant_gpu_mem_used_mb",
                     "host_ram_used_mb", "host_ram_total_mb", "tenant_ram_used_mb", "disk_total_bytes",
                     "disk_free_bytes", "shareable_ram_mb"}
GPU_REPORT_KEYS = ["gpu_model", "vram_gb", "driver_version", "cuda_version", "gpu_index",
                   "utilization_pct", "memory_used_mb", "temperature_c"]

RFC3339_FRACTIONAL = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{1,9}(Z|[+-]\d\d:\d\d)")


def ordered_pairs(raw: str) -> list[tuple[str, object]]:
    """Top-level key/value pairs of a JSON object in the order they were sent."""
    pairs = json.loads(raw, object_pairs_hook=lambda p: p)
    assert isinstance(pairs, list), raw
    return pairs


def is_int(v: object) -> bool:
    return isinstance(v, int) and not isinstance(v, bool)


def is_number(v: object) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def host_ram_gb() -> int:
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) * 1024 // 2**30
    raise AssertionError("no MemTotal in /proc/meminfo")


def check_auth_headers(record: dict, platform: DevPlatform) -> None:
    headers = record["headers"]
    assert headers.get("x-host-key") == platform.host_key
    assert headers.get("authorization") == "Bearer " + platform.host_key
    assert headers.get("content-type", "").split(";")[0].strip() == "application/json"


def check_heartbeat_identity(body: dict, max_jobs: int) -> None:
    assert body["hostname"] == socket.gethostname()
    assert body["os_type"] == "linux"
    assert is_int(body["cpu_cores"])
    assert body["cpu_cores"] in {os.cpu_count(), len(os.sched_getaffinity(0))}
    assert is_int(body["ram_gb"]) and body["ram_gb"] == host_ram_gb()
    assert body["max_jobs"] == max_jobs and is_int(body["max_jobs"])
    assert isinstance(body["checkpoint_capable"], bool)


def check_gpus(gpus: object) -> None:
    assert gpus is None or isinstance(gpus, list), gpus
    for gpu in gpus or []:
        assert list(gpu) == GPU_REPORT_KEYS, gpu


# ---------------------------------------------------------------------------------------
# Command line
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("flag", ["-version", "--version"])
def test_version_flag_prints_only_the_version(agents: AgentFactory, flag: str):
    # From AGENT_VERSION, trimmed.
    run = agents.run([flag], env={"AGENT_VERSION": "  9.8.7-e2e  "})
    assert run.proc.returncode == 0, run.output()
    assert run.lines() == ["9.8.7-e2e"]
    assert run.errors() == []

    # The built-in version: one line, no log fields, nothing on standard error.
    run = agents.run([flag])
    assert run.proc.returncode == 0, run.output()
    lines = run.lines()
    assert len(lines) == 1 and re.fullmatch(r"\S+", lines[0]), lines
    assert "level=" not in lines[0] and "msg=" not in lines[0]
    assert run.errors() == []


@pytest.mark.parametrize("args, action, error", [
    (["-service", "foo"], "foo",
     'unknown service action "foo" (only stop/uninstall remain available for migration cleanup)'),
    (["--service", "foo"], "foo",
     'unknown service action "foo" (only stop/uninstall remain available for migration cleanup)'),
    (["-service", "install"], "install", "Windows 安全系统服务安装尚不可用；请使用当前用户托盘进程"),
])
def test_unusable_service_action_exits_1_with_its_error(agents: AgentFactory, devplatform: DevPlatform,
                                                         args, action, error):
    run = agents.run(args, platform=devplatform)
    assert run.proc.returncode == 1, run.output()
    logged = run.logs(msg="service", level="ERROR")
    assert len(logged) == 1, run.output()
    assert logged[0]["action"] == action
    assert logged[0]["error"] == error
    assert devplatform.requests() == []


@pytest.mark.parametrize("host_key_env", [None, ""], ids=["unset", "empty"])
def test_missing_host_key_exits_1_before_contacting_the_platform(agents: AgentFactory, devplatform: DevPlatform,
                                                                 host_key_env):
    # The file has another name: the message still names agent.yaml.
    cfg = agents.write_config({"server_url": devplatform.url}, name="custom.yaml")
    env = agents.environment(devplatform)
    if host_key_env is None:
        env.pop("HOST_KEY")
    else:
        env["HOST_KEY"] = host_key_env
    agent = agents.spawn(["-config", str(cfg)], env)
    assert agent.wait(30) == 1, agent.output()
    stopped = agent.logs(msg="agent stopped", level="ERROR")
    assert len(stopped) == 1, agent.output()
    assert stopped[0]["error"] == "load config: host_key is required (set in agent.yaml or HOST_KEY env)"
    assert agent.logs(msg=START_LINE_MSG) == []
    assert devplatform.requests() == []


def test_unreachable_docker_engine_ends_startup_without_a_heartbeat(agents: AgentFactory,
                                                                    devplatform: DevPlatform,
                                                                    tmp_path):
    cfg = agents.write_config({"server_url": devplatform.url})
    env = agents.environment(devplatform)
    env["DOCKER_HOST"] = f"unix://{tmp_path}/no-engine.sock"
    agent = agents.spawn(["-config", str(cfg)], env)
    assert agent.wait(60) == 1, agent.output()
    stopped = agent.logs(msg="agent stopped", level="ERROR")
    assert len(stopped) == 1, agent.output()
    assert stopped[0]["error"].startswith("docker: "), stopped[0]["error"]
    assert devplatform.requests(path="/api/v1/agent/heartbeat") == []


# ---------------------------------------------------------------------------------------
# Start-up and heartbeats
# ---------------------------------------------------------------------------------------

def test_first_heartbeat_has_the_payload_keys_in_order(agents: AgentFactory, devplatform: DevPlatform):
    agent = agents.start(devplatform, config={"max_concurrent_jobs": 3})
    first = wait_for(lambda: devplatform.heartbeats(), timeout=60,
                     message=lambda: "the first heartbeat\n" + agent.output())[0]
    check_auth_headers(first, devplatform)

    pairs = ordered_pairs(first["raw"])
    keys = [k for k, _ in pairs]
    assert len(keys) == len(set(keys)), keys
    assert set(keys) <= set(HEARTBEAT_KEYS), keys
    assert keys == [k for k in HEARTBEAT_KEYS if k in keys], keys
    assert set(HEARTBEAT_KEYS) - HEARTBEAT_OMITTED_WHEN_EMPTY <= set(keys), keys

    body = first["body"]
    for key in HEARTBEAT_OMITTED_WHEN_EMPTY & set(keys):
        assert body[key] not in ("", 0, None), (key, body[key])
    check_heartbeat_identity(body, max_jobs=3)
    assert body["status"] in ("online", "busy")
    assert isinstance(body["accepting_jobs"], bool)
    assert (body["status"] == "online") == body["accepting_jobs"]
    assert body["inflight_requests"] == 0 and is_int(body["inflight_requests"])
    assert body["region"] == "cn-default"
    if "preemption_reason" in body:
        assert isinstance(body["preemption_reason"], str)

    resources = dict(pairs)["resources"]  # still a list of pairs: the sent order
    assert isinstance(resources, list), resources
    snap_keys = [k for k, _ in resources]
    assert snap_keys in (SNAPSHOT_KEYS, SNAPSHOT_KEYS + ["preemption_reason"]), snap_keys
    snap = dict(resources)
    assert RFC3339_FRACTIONAL.fullmatch(snap["timestamp"]), snap["timestamp"]
    for key in SNAPSHOT_KEYS[1:]:
        assert (is_int if key in SNAPSHOT_INT_KEYS else is_number)(snap[key]), (key, snap[key])
    assert snap["host_ram_total_mb"] > 0 and snap["disk_total_bytes"] > 0
    if "preemption_reason" in snap:
        assert snap["preemption_reason"] != ""
    check_gpus(body["gpus"])
    assert agent.running()


def test_startup_sends_heartbeat_then_polls_jobs_before_the_start_line(agents: AgentFactory,
                                                                       devplatform: DevPlatform):
    # The platform holds its answer to the start-up job poll for a while: an agent that wrote
    # the start line without waiting for that answer would write it while the poll is held.
    devplatform.set_fault(JOBS_PATH, delay_ms=2000, count=1)
    agent = agents.start(devplatform)
    started = agent.wait_started()
    assert started["server"] == devplatform.url
    assert started["version"]
    # Seen at once (within the wait's 50 ms polling): the poll had been answered already.
    first_poll = devplatform.requests(JOBS_PATH)
    assert first_poll and first_poll[0]["status"] == 200, (first_poll[:1], agent.output())

    # The heartbeat is the first request; the start-up job poll is answered before the
    # start line, and before the heartbeat loop's own first heartbeat.
    recorded = devplatform.requests()
    assert recorded and (recorded[0]["method"], recorded[0]["path"]) == ("POST", HEARTBEAT_PATH), \
        [(r["method"], r["path"]) for r in recorded]
    polls = [r for r in recorded if r["path"] == JOBS_PATH]
    assert polls and polls[0]["method"] == "GET"
    assert polls[0]["headers"].get("x-host-key") == devplatform.host_key
    assert polls[0]["headers"].get("authorization") == "Bearer " + devplatform.host_key
    assert polls[0]["status"] == 200
    loop_beat = wait_for(lambda: devplatform.requests(HEARTBEAT_PATH)[1:], timeout=30,
                         message="the heartbeat loop's first heartbeat")[0]
    assert polls[0]["seq"] < loop_beat["seq"]


def test_failing_heartbeats_do_not_stop_startup_and_recover(agents: AgentFactory, devplatform: DevPlatform):
    devplatform.set_fault(HEARTBEAT_PATH, status=503)  # until cleared
    agent = agents.start(devplatform, config={"heartbeat_interval": "1s"})
    agent.wait_started()

    failed = agent.logs(msg="heartbeat failed", level="WARN")
    assert failed, agent.output()
    assert failed[0]["error"].startswith("POST /api/v1/agent/heartbeat: 503"), failed[0]
    assert devplatform.requests(JOBS_PATH), "the start-up job poll still ran"

    # The loop keeps trying (backing off) while the platform fails.
    wait_for(lambda: len([r for r in devplatform.requests(HEARTBEAT_PATH) if r["status"] == 503]) >= 3,
             timeout=30, message=lambda: "three refused heartbeats\n" + agent.output())
    assert devplatform.heartbeats() == []
    assert agent.running()

    devplatform.clear_faults()
    beat = wait_for(lambda: devplatform.heartbeats(), timeout=60,
                    message=lambda: "a heartbeat after the fault was cleared\n" + agent.output())[0]
    assert beat["body"]["status"] in ("online", "busy")
    assert agent.running()
    assert agent.stop() == 0, agent.output()


def test_sigterm_sends_exactly_one_offline_heartbeat_then_exits_0(agents: AgentFactory, devplatform: DevPlatform):
    agent = agents.start(devplatform, config={"max_concurrent_jobs": 2})
    agent.wait_started()
    wait_for(lambda: len(devplatform.heartbeats()) >= 2, timeout=30,
             message="the start-up and the loop's first heartbeat")
    mark = devplatform.last_seq()

    agent.signal(signal.SIGTERM)
    assert agent.wait(30) == 0, agent.output()

    beats = devplatform.heartbeats()
    offline = [b for b in beats if b["body"].get("status") == "offline"]
    assert len(offline) == 1, [b["body"].get("status") for b in beats]
    last = beats[-1]
    assert last["body"].get("status") == "offline"
    assert last["seq"] > mark
    check_auth_headers(last, devplatform)

    keys = [k for k, _ in ordered_pairs(last["raw"])]
    assert keys == OFFLINE_HEARTBEAT_KEYS, keys
    body = last["body"]
    assert body["accepting_jobs"] is False
    assert body["resources"] is None and '"resources":null' in last["raw"].replace(" ", "")
    assert body["inflight_requests"] == 0
    check_heartbeat_identity(body, max_jobs=2)
    check_gpus(body["gpus"])
    assert agent.logs(msg="offline heartbeat sent", level="INFO"), agent.output()
