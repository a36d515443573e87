"""A real agent against a failing platform and a full disk.

devplatform's fault injection breaks the platform's answers: 5xx streaks on every route the
agent uses, answers that never come (time-outs), answers that trickle in one byte at a time
(a slow-loris server), connections cut in the middle of a body, malformed and oversized
answers. The data directory is a small tmpfs filled to the last byte. In every case the agent
keeps running, logs the fault in proportion to its own retry pacing (never once per second),
and recovers on its own once the fault is gone: heartbeats are answered, jobs run, both relay
paths serve again.
"""

from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path

import pytest

from conftest import find_logs, wait_for
from test_jobs import (docker, job_containers, job_ids, job_image,  # noqa: F401
                       new_job_id, run_job, status_names, wait_status)
from test_soak import SERVICE

HB = "/api/v1/agent/heartbeat"
JOBS = "/api/v1/agent/jobs"
STATUS = "/api/v1/agent/jobs/status"
PENDING = "/api/v1/agent/relay/pending"
DIAL = "/api/v1/agent/relay/dial"

# Short loop intervals, so that a failure streak of a few seconds walks through several steps
# of the heartbeat's and the poller's doubling back-off.
FAULT_CONFIG = {"heartbeat_interval": "250ms", "poll_interval": "250ms"}
# The platform client gives up on one request after this long (connect to last body byte).
CLIENT_TIMEOUT_S = 30

# A container that runs until the test touches /tmp/finish.
UNTIL_FINISHED = "while [ ! -e /tmp/finish ]; do sleep 0.1; done"
# The oversized answers are just above the platform client's 64 MiB body limit.
OVERSIZED = 64 * 1024 * 1024 + 4096


def streak_logs(agent, mark: int, msg: str, **attrs: str) -> list[dict]:
    return find_logs(agent.lines()[mark:], msg=msg, **attrs)


def failed_requests(platform, path: str, since: int) -> list[dict]:
    return [r for r in platform.requests(path, since=since) if r["status"] != 200]


def dial_state(platform) -> dict:
    return platform.admin("GET", "dial/state")


def fault_hits(platform) -> list[int]:
    return [f["hits"] for f in platform.admin("GET", "faults")]


def start_agent(agents, platform):
    agent = agents.start(platform, config=FAULT_CONFIG)
    agent.wait_started()
    wait_for(lambda: dial_state(platform)["connected"], 30,
             message=lambda: "the dial connection\n" + agent.output())
    return agent


def assert_recovers(platform, agent, image: str, ids: list[str], since: int) -> None:
    """After the faults are gone: heartbeats are answered again, a job runs to its end, and
    both relay paths carry a request (to a refused port: the answer proves the path works
    without a service behind it)."""
    wait_for(lambda: [b for b in platform.heartbeats() if b["seq"] > since], 90, 0.2,
             message=lambda: "an answered heartbeat after the faults\n" + agent.output())
    job_id = new_job_id(ids)
    platform.enqueue_job(run_job(job_id, image, "echo recovered"), resign=True)
    wait_status(platform, job_id, "completed", timeout=90)

    wait_for(lambda: dial_state(platform)["connected"], 60,
             message=lambda: "the dial connection again\n" + agent.output())
    refused = platform.admin("POST", "dial/request", {
        "path": "/", "headers": {"X-Orvane-Target": "http://127.0.0.1:22"}})
    assert refused["terminal"] == "err", refused
    item = platform.admin("POST", "relay/enqueue", {"job": {"local_port": "22", "path": "/"}})

    def completion():
        done = platform.admin("GET", "relay/completions?job_id=" + item["job"]["id"])
        return done[0]["body"] if done else None
    done = wait_for(completion, 60, 0.2,
                    message=lambda: "a long-poll relay completion\n" + agent.output())
    assert done["status_code"] == 403, done
    assert agent.running(), agent.output()


def start_waiting_job(platform, image: str, ids: list[str]) -> str:
    job_id = new_job_id(ids)
    platform.enqueue_job(run_job(job_id, image, UNTIL_FINISHED), resign=True)
    wait_status(platform, job_id, "running", timeout=90)
    return job_id


def finish(job_id: str) -> None:
    docker("exec", job_containers(job_id)[0], "touch", "/tmp/finish")


# ---------------------------------------------------------------------------------------
# 5xx streaks
# ---------------------------------------------------------------------------------------

STREAK_S = 12.0


def test_5xx_streak_on_every_route_is_logged_at_the_retry_pace_and_heals(
        agents, devplatform, docker_engine, job_image, job_ids):  # noqa: F811
    agent = start_agent(agents, devplatform)
    job_id = start_waiting_job(devplatform, job_image, job_ids)

    since = devplatform.last_seq()
    mark = len(agent.lines())
    for path in (HB, JOBS, STATUS, PENDING, DIAL):
        devplatform.set_fault(path, status=503, body={"error": "maintenance"})
    # The long poll held at the platform and the open dial connection were past the faults:
    # an item ends the hold, and the dial connection is dropped, so both meet the streak.
    devplatform.admin("POST", "relay/enqueue", {"job": {"local_port": "22", "path": "/"}})
    devplatform.admin("POST", "dial/drop")
    finish(job_id)  # its "completed" meets the outage
    started = time.monotonic()
    time.sleep(STREAK_S)
    lines_at_end = len(agent.lines())
    devplatform.clear_faults()
    elapsed = time.monotonic() - started
    assert agent.running(), agent.output()

    def logged(msg: str, **attrs: str) -> list[dict]:
        return find_logs(agent.lines()[mark:lines_at_end], msg=msg, **attrs)

    counts = {}
    # Heartbeat and poller: one warning per failed attempt, the attempts paced by a doubling
    # back-off, so a streak of 12 s gives a handful, not one per second.
    for path, msg in ((HB, "heartbeat failed"), (JOBS, "poll jobs")):
        attempts = failed_requests(devplatform, path, since)
        lines = logged(msg)
        counts[msg] = (len(lines), len(attempts))
        assert len(lines) >= 3, (msg, lines)
        assert all("503" in line["error"] for line in lines), lines
        assert len(lines) <= len(attempts) <= len(lines) + 1, (msg, len(lines), len(attempts))
        assert len(lines) <= 8, (msg, len(lines), elapsed)
    # Relay long poll and dialer retry every 1-2 s by design; their streak is logged once.
    for path, msg in ((PENDING, "relay pending failed"),
                      (DIAL, "platform relay dialer disconnected")):
        attempts = failed_requests(devplatform, path, since)
        lines = logged(msg)
        counts[msg] = (len(lines), len(attempts))
        assert len(attempts) >= 3, (msg, attempts)
        assert len(lines) == 1, (msg, lines)
    # The final report: one line for the outage, however many resends it took.
    lines = logged("report job status", job_id=job_id)
    counts["report job status"] = (len(lines), len(failed_requests(devplatform, STATUS, since)))
    assert len(lines) == 1, lines
    print(f"5xx streak of {elapsed:.1f} s: log lines / failed requests per route: {counts}")

    assert_recovers(devplatform, agent, job_image, job_ids, since)
    wait_status(devplatform, job_id, "completed", timeout=60)
    agent.wait_for_log("job status delivered after retry", job_id=job_id, status="completed",
                       timeout=60)
    agent.wait_for_log("relay pending recovered", timeout=30)
    assert agent.stop() == 0, agent.output()


# ---------------------------------------------------------------------------------------
# Answers that never come, or come one byte at a time
# ---------------------------------------------------------------------------------------

def test_time_outs_and_a_slow_loris_platform_end_after_the_client_limit(
        agents, devplatform, docker_engine, job_image, job_ids):  # noqa: F811
    agent = start_agent(agents, devplatform)
    since = devplatform.last_seq()
    mark = len(agent.lines())
    # The heartbeat's answer never comes; the job list and the long poll answer one byte
    # every 400 ms (their ~150-byte answers would take a minute). Each once.
    devplatform.set_fault(HB, delay_ms=(CLIENT_TIMEOUT_S + 20) * 1000, count=1)
    devplatform.set_fault(JOBS, trickle_ms=400, count=1)
    devplatform.set_fault(PENDING, status=200, body={}, trickle_ms=400, count=1)
    devplatform.admin("POST", "relay/enqueue", {"job": {"local_port": "22", "path": "/"}})
    started = time.monotonic()

    # Meanwhile the dial connection, a loop of its own, still serves.
    wait_for(lambda: fault_hits(devplatform) == [1, 1, 1], 30,
             message=lambda: f"every fault hit once: {devplatform.admin('GET', 'faults')}")
    answer = devplatform.admin("POST", "dial/request", {
        "path": "/", "headers": {"X-Orvane-Target": "http://127.0.0.1:22"}})
    assert answer["terminal"] == "err", answer

    # Each hung request ends once, on the client's own deadline, and is logged once.
    for msg in ("heartbeat failed", "poll jobs", "relay pending failed"):
        agent.wait_for_log(msg, timeout=CLIENT_TIMEOUT_S + 30)
    waited = time.monotonic() - started
    assert waited >= CLIENT_TIMEOUT_S - 5, waited
    time.sleep(2)
    for msg in ("heartbeat failed", "poll jobs", "relay pending failed"):
        lines = streak_logs(agent, mark, msg)
        assert len(lines) == 1, (msg, lines)
        assert "timeout" in lines[0]["error"].lower(), lines[0]
    assert agent.running(), agent.output()
    print(f"hung requests ended after {waited:.1f} s")
    assert_recovers(devplatform, agent, job_image, job_ids, since)
    assert agent.stop() == 0, agent.output()


# ---------------------------------------------------------------------------------------
# Cut, malformed and oversized answers
# ---------------------------------------------------------------------------------------

# (route, fault, what the agent's error text says). Each fault answers once; the faults of one
# route come one after the other, as one failure streak of that route.
BROKEN_ANSWERS = [
    (HB, {"cut_after": 8}, ""),
    (HB, {"status": 200, "body": "<html>maintenance</html>"}, "heartbeat response"),
    (HB, {"status": 200, "body": {"host_id": 5, "policy": "x"}}, "heartbeat response"),
    (HB, {"size": OVERSIZED}, "larger than"),
    (JOBS, {"cut_after": 5}, ""),
    (JOBS, {"status": 200, "body": '{"jobs": [{"id": "job-1", "act'}, "jobs"),
    (JOBS, {"status": 200, "body": {"jobs": "none"}}, "jobs"),
    (JOBS, {"size": OVERSIZED}, "larger than"),
    (PENDING, {"status": 200, "body": {"job": "x"}, "cut_after": 3}, ""),
    (PENDING, {"status": 200, "body": "]["}, "relay pending"),
    (PENDING, {"status": 200, "body": {"job": {"id": 7, "headers": [1]}}}, "relay pending"),
]
# A list with junk entries fails as a whole; a well-formed entry with an unsafe ID is refused
# on its own, before its ID reaches a name or path.
JUNK_JOBS = {"jobs": [None, 7, "run", {"id": 5, "action": ["run"]}]}
UNSAFE_JOB = {"jobs": [{"id": "../../etc", "action": "run", "image": "x"}]}


def test_cut_malformed_and_oversized_answers_are_failures_not_crashes(
        agents, devplatform, docker_engine, job_image, job_ids):  # noqa: F811
    agent = start_agent(agents, devplatform)
    since = devplatform.last_seq()
    mark = len(agent.lines())
    cases = BROKEN_ANSWERS + [(JOBS, {"status": 200, "body": JUNK_JOBS}, "jobs")]
    for path, fault, _ in cases:
        devplatform.set_fault(path, count=1, **fault)
    devplatform.set_fault(JOBS, status=200, body=UNSAFE_JOB, count=1)
    devplatform.admin("POST", "relay/enqueue", {"job": {"local_port": "22", "path": "/"}})
    wait_for(lambda: all(h == 1 for h in fault_hits(devplatform)), 120, 0.5,
             message=lambda: f"every broken answer sent: {devplatform.admin('GET', 'faults')}"
                             f"\n{agent.output()}")
    agent.wait_for_log("rejecting job with an unsafe id", timeout=30)
    time.sleep(2)
    assert agent.running(), agent.output()

    for path, msg in ((HB, "heartbeat failed"), (JOBS, "poll jobs"),
                      (PENDING, "relay pending failed")):
        expected = [(fault, text) for p, fault, text in cases if p == path]
        lines = streak_logs(agent, mark, msg)
        if path == PENDING:
            # One streak of the long poll: logged once, with its first failure.
            assert len(lines) == 1, (msg, lines)
            continue
        # The heartbeat and the poller log every failed attempt, in order.
        assert len(lines) == len(expected), (msg, [line["error"] for line in lines])
        for line, (fault, text) in zip(lines, expected):
            assert text.lower() in line["error"].lower(), (fault, line["error"])
            print(f"{msg}: {line['error'][:160]}")
    assert devplatform.statuses("../../etc") == []
    assert_recovers(devplatform, agent, job_image, job_ids, since)
    assert agent.stop() == 0, agent.output()


def test_a_broken_answer_to_a_final_report_is_sent_again(agents, devplatform, docker_engine,
                                                         job_image, job_ids):  # noqa: F811
    agent = start_agent(agents, devplatform)
    job_id = start_waiting_job(devplatform, job_image, job_ids)
    mark = len(agent.lines())
    # The report's answer is cut, then oversized; the platform recorded both, but the agent
    # cannot know that and sends the final word again until an answer comes through whole.
    devplatform.set_fault(STATUS, cut_after=2, count=1)
    devplatform.set_fault(STATUS, size=OVERSIZED, count=1)
    finish(job_id)
    agent.wait_for_log("job status delivered after retry", job_id=job_id, status="completed",
                       timeout=90)
    assert len(streak_logs(agent, mark, "report job status", job_id=job_id)) == 1
    assert status_names(devplatform, job_id)[-3:] == ["completed"] * 3
    assert agent.stop() == 0, agent.output()


# ---------------------------------------------------------------------------------------
# A full data directory
# ---------------------------------------------------------------------------------------

@pytest.fixture
def tiny_data_dir(tmp_path: Path, agents):
    """A 4 MiB tmpfs as the agent's data directory; unmounted after the test's agents end."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    where = tmp_path / "data"
    where.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0700", "tmpfs",
                              str(where)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield where
    finally:
        for agent in agents.started:
            agent.kill()
        if subprocess.run(["umount", str(where)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(where)], capture_output=True)


def fill(directory: Path) -> Path:
    """Writes a file until the file system is full; returns it."""
    filler = directory / "filler"
    with open(filler, "wb") as f:
        chunk = b"\0" * 65536
        try:
            while True:
                f.write(chunk)
                f.flush()
        except OSError:
            pass
    return filler


def files_under(directory: Path) -> dict[str, int]:
    return {str(p.relative_to(directory)): p.stat().st_size
            for p in directory.rglob("*") if p.is_file()}


def test_full_data_directory(agents, devplatform, docker_engine, job_image, job_ids,  # noqa: F811
                             tiny_data_dir):
    agent = agents.start(devplatform, config={**FAULT_CONFIG, "data_dir": str(tiny_data_dir)})
    agent.wait_started()
    job_id = new_job_id(job_ids)
    devplatform.enqueue_job(run_job(job_id, job_image, SERVICE, exposed_ports={"8000/tcp": ""}),
                            resign=True)
    running = wait_status(devplatform, job_id, "running", timeout=90)
    assert "workspace_sync_port" in running["connection_info"], running
    base = f"/admin/jobs/{job_id}/workspace"

    filler = fill(tiny_data_dir)
    before = files_under(tiny_data_dir)
    mark = len(agent.lines())
    since = devplatform.last_seq()
    data = os.urandom(512 * 1024)
    status, _, body = devplatform.request("PUT", base + "/file?path=big.bin", raw=data,
                                          headers={"Content-Type": "application/octet-stream"},
                                          timeout=120)
    assert status >= 500, (status, body)
    refused = (status, body)
    # Nothing of the failed upload is left in the data directory.
    assert files_under(tiny_data_dir) == before
    # The rest of the agent goes on: heartbeats, a new job to "running", its sync server.
    wait_for(lambda: [b for b in devplatform.heartbeats() if b["seq"] > since], 30,
             message="an answered heartbeat with the disk full")
    other = new_job_id(job_ids)
    devplatform.enqueue_job(run_job(other, job_image, SERVICE, exposed_ports={"8000/tcp": ""}),
                            resign=True)
    wait_status(devplatform, other, "running", timeout=90)
    status, _, _ = devplatform.request("GET", f"/admin/jobs/{other}/workspace/health")
    assert status == 200
    assert agent.running(), agent.output()
    # The refused upload is logged once.
    assert len(streak_logs(agent, mark, "workspace file write failed")) == 1
    print("full data directory: upload answered", refused[0], refused[1][:200],
          "; log lines since:", [r["msg"] for r in find_logs(agent.lines()[mark:], level="WARN")])

    filler.unlink()
    status, _, body = devplatform.request("PUT", base + "/file?path=big.bin", raw=data,
                                          headers={"Content-Type": "application/octet-stream"},
                                          timeout=120)
    assert status == 204, (status, body)
    status, _, got = devplatform.request("GET", base + "/file?path=big.bin", timeout=120)
    assert status == 200 and got == data
    for j in (job_id, other):
        devplatform.enqueue_job({"id": j, "action": "stop"})
        wait_status(devplatform, j, "stopped", timeout=60)
    assert agent.stop() == 0, agent.output()
