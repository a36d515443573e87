"""Soak: many short jobs through one agent process, and nothing it holds grows.

Jobs go through the whole road in batches that run side by side: a signed "run" job until
"running", one request to its service through the dial WebSocket and one through the long
poll, an "exec_cmds" job; then half of them get a "stop" job and the other half end on their
own (their command ends the container: "completed"), so both ways of ending clean up. After
that the job's container and network must be gone.
Before and after, the test counts the agent's containers and networks on the engine and the
agent process's open descriptors, threads and resident memory, and prints the figures.

SOAK_JOBS (default 200) and SOAK_BATCH (default 20, jobs side by side) change the size of the
run. The engine's own work per job (a network, a container, an exec, their removal: about a
second, serialised inside the engine) sets the pace: 200 jobs take about 7 minutes with the
Debug+ASan agent on two shared cores, most of it in the stops and command runs, which the
agent carries out one after the other in its poll task.
"""

from __future__ import annotations

import base64
import os
import time

from conftest import wait_for
from test_jobs import (FAST, SERVE, docker, job_containers, job_ids, job_image,  # noqa: F401
                       job_networks, new_job_id, run_job, statuses)

SOAK_JOBS = int(os.environ.get("SOAK_JOBS", "200"))
SOAK_BATCH = int(os.environ.get("SOAK_BATCH", "20"))
WARMUP_JOBS = 4

# Serves an empty model list on 8000 until /tmp/finish appears, and ends on the stop's SIGTERM
# within a pause (a shell that is PID 1 ignores the signal unless it traps it, and the stop
# would wait out its grace time).
SERVICE = SERVE + "; trap 'exit 0' TERM; while [ ! -e /tmp/finish ]; do sleep 0.2; done"
MODELS_BODY = b'{"data":[]}\n'

# Resident memory may grow this much over the whole run: the sanitizer's quarantine of freed
# blocks (capped below) and the allocator's caches fill up before they level off. The second
# half of the run, after the caches are warm, gets a tighter bound: a per-job leak shows there
# as well, and a warm-up effect does not.
ASAN_OPTIONS = "quarantine_size_mb=16:detect_leaks=1"
RSS_SLACK_KIB = 32 * 1024
RSS_SECOND_HALF_SLACK_KIB = 8 * 1024
# Descriptors and threads are compared at rest (the smallest of several samples): a heartbeat
# or poll in flight holds a socket for a moment.
FD_SLACK = 2
THREAD_SLACK = 0


def proc_status(pid: int) -> dict[str, str]:
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    return out


def agent_figures(pid: int, samples: int = 12, interval: float = 0.25) -> dict[str, int]:
    """The agent at rest: the smallest descriptor and thread counts and resident memory of
    several samples."""
    fds, threads, rss = [], [], []
    for _ in range(samples):
        fds.append(len(os.listdir(f"/proc/{pid}/fd")))
        st = proc_status(pid)
        threads.append(int(st["Threads"]))
        rss.append(int(st["VmRSS"].split()[0]))
        time.sleep(interval)
    return {"fds": min(fds), "threads": min(threads), "rss_kib": min(rss)}


def engine_figures(scope_label: str) -> dict[str, int]:
    """Containers and networks of this test's agent (everything it creates carries the scope
    label of its engine pass-through), and of the whole engine for the record."""
    def count(*args: str) -> int:
        return len(docker(*args).split())
    return {
        "agent_containers": count("ps", "-aq", "--filter", "label=" + scope_label),
        "agent_networks": count("network", "ls", "-q", "--filter", "label=" + scope_label),
        "all_containers": count("ps", "-aq"),
        "all_networks": count("network", "ls", "-q"),
    }


def latest(platform, job_id: str, status: str) -> dict | None:
    for body in reversed(statuses(platform, job_id)):
        if body["status"] == status:
            return body
    return None


def wait_all(platform, ids: list[str], status: str, timeout: float) -> dict[str, dict]:
    found: dict[str, dict] = {}

    def check():
        by_job: dict[str, list[dict]] = {}
        for rec in platform.statuses():
            body = rec["body"]
            if body.get("job_id") in ids:
                by_job.setdefault(body["job_id"], []).append(body)
        for job_id in ids:
            for body in by_job.get(job_id, []):
                assert body["status"] != "failed", body
                if body["status"] == status:
                    found[job_id] = body
        return len(found) == len(ids)

    wait_for(check, timeout, 0.2,
             message=lambda: f"{status!r} for {sorted(set(ids) - set(found))}")
    return found


PHASES = ("run until running", "relay requests", "exec_cmds", "finishing on their own",
          "stop", "containers and networks gone")


def run_batch(platform, image: str, job_ids_: list[str], size: int,  # noqa: F811
              phase_seconds: dict[str, float]) -> None:
    """One batch of jobs through the whole road, side by side; adds the time of each phase
    to phase_seconds."""
    ids = [new_job_id(job_ids_) for _ in range(size)]
    for job_id in ids:
        platform.enqueue_job(run_job(job_id, image, SERVICE, exposed_ports={"8000/tcp": ""}),
                             resign=True)
    t = [time.monotonic()]
    running = wait_all(platform, ids, "running", timeout=120)
    t.append(time.monotonic())

    # One request to every job's service through each relay path.
    queued = {}
    for job_id in ids:
        port = int(running[job_id]["connection_info"]["port_8000/tcp"])
        item = platform.admin("POST", "relay/enqueue", {"job": {
            "local_port": str(port), "method": "GET", "path": "/v1/models"}})
        queued[item["job"]["id"]] = job_id
        answer = platform.admin("POST", "dial/request", {
            "path": "/v1/models", "headers": {"X-Orvane-Target": f"http://127.0.0.1:{port}"}})
        assert answer["terminal"] == "resp_end" and answer["status"] == 200, answer
        assert base64.b64decode(answer["body_b64"]) == MODELS_BODY

    def completions():
        done = [c["body"] for c in platform.admin("GET", "relay/completions")
                if c["body"].get("job_id") in queued]
        return done if len(done) == len(queued) else None
    for done in wait_for(completions, 60, 0.2, message="the long-poll relay completions"):
        assert done["status_code"] == 200 and done["error"] == "", done
        assert base64.b64decode(done["body_b64"]) == MODELS_BODY

    t.append(time.monotonic())
    stopped, finishing = ids[0::2], ids[1::2]
    for job_id in ids:
        command = "touch /tmp/finish" if job_id in finishing else "echo soak > /tmp/soak"
        platform.enqueue_job({"id": job_id, "action": "exec_cmds", "deploy_job_id": "d-" + job_id,
                              "node_id": "n1", "post_start_cmds": [command]})
    wait_all(platform, ids, "deploy_exec_done", timeout=120)
    t.append(time.monotonic())
    for job_id in stopped:
        platform.enqueue_job({"id": job_id, "action": "stop"})
    wait_all(platform, finishing, "completed", timeout=120)
    t.append(time.monotonic())
    wait_all(platform, stopped, "stopped", timeout=120)
    t.append(time.monotonic())
    wait_for(lambda: not any(job_containers(j) or job_networks(j) for j in ids), 30, 0.2,
             message="the batch's containers and networks to be removed")
    t.append(time.monotonic())
    for name, a, b in zip(PHASES, t, t[1:]):
        phase_seconds[name] = phase_seconds.get(name, 0.0) + (b - a)


def show(label: str, agent: dict, engine: dict) -> None:
    print(f"soak {label}: fds={agent['fds']} threads={agent['threads']} "
          f"rss={agent['rss_kib']} KiB agent_containers={engine['agent_containers']} "
          f"agent_networks={engine['agent_networks']} all_containers={engine['all_containers']} "
          f"all_networks={engine['all_networks']}")


def test_soak_jobs_leave_nothing_behind(agents, devplatform, scoped_docker, job_image,  # noqa: F811
                                        job_ids):  # noqa: F811
    # Through the label-scoped engine pass-through: the counts are of this agent's objects
    # alone, and the agent leaves other runs' containers on the engine alone.
    env = {"ASAN_OPTIONS": ASAN_OPTIONS + ":" + os.environ.get("ASAN_OPTIONS", ""),
           "DOCKER_HOST": scoped_docker.host}
    agent = agents.start(devplatform, config=FAST, env=env)
    agent.wait_started()
    wait_for(lambda: devplatform.admin("GET", "dial/state")["connected"], 30,
             message=lambda: "the dial connection\n" + agent.output())

    # A warm-up batch: lazily built pools, caches and the first connections are not leaks.
    run_batch(devplatform, job_image, job_ids, WARMUP_JOBS, {})
    engine_before = engine_figures(scoped_docker.label)
    agent_before = agent_figures(agent.pid)
    show("before", agent_before, engine_before)

    started = time.monotonic()
    done = 0
    agent_middle = None
    phase_seconds: dict[str, float] = {}
    while done < SOAK_JOBS:
        size = min(SOAK_BATCH, SOAK_JOBS - done)
        run_batch(devplatform, job_image, job_ids, size, phase_seconds)
        done += size
        if agent_middle is None and done >= SOAK_JOBS // 2:
            agent_middle = agent_figures(agent.pid)
            show(f"after {done} jobs", agent_middle, engine_figures(scoped_docker.label))
        assert agent.running(), agent.output()
    elapsed = time.monotonic() - started

    engine_after = engine_figures(scoped_docker.label)
    agent_after = agent_figures(agent.pid)
    show("after", agent_after, engine_after)
    print(f"soak: {done} jobs in {elapsed:.1f} s ({elapsed / done:.2f} s per job, batches of "
          f"{SOAK_BATCH}); rss growth {agent_after['rss_kib'] - agent_before['rss_kib']} KiB "
          f"(second half {agent_after['rss_kib'] - agent_middle['rss_kib']} KiB), "
          f"fds {agent_after['fds'] - agent_before['fds']:+d}, "
          f"threads {agent_after['threads'] - agent_before['threads']:+d}")
    print("soak: seconds per phase, all batches: " +
          ", ".join(f"{name} {phase_seconds.get(name, 0):.1f}" for name in PHASES))

    for key in ("agent_containers", "agent_networks"):
        assert engine_after[key] == engine_before[key], (key, engine_before, engine_after)
    assert all(not job_containers(j) and not job_networks(j) for j in job_ids)
    assert agent_after["fds"] <= agent_before["fds"] + FD_SLACK, (agent_before, agent_after)
    assert agent_after["threads"] <= agent_before["threads"] + THREAD_SLACK, \
        (agent_before, agent_after)
    assert agent_after["rss_kib"] - agent_before["rss_kib"] <= RSS_SLACK_KIB, \
        (agent_before, agent_after)
    assert agent_after["rss_kib"] - agent_middle["rss_kib"] <= RSS_SECOND_HALF_SLACK_KIB, \
        (agent_middle, agent_after)

    # Every job ended the way it was asked to, and nothing came after its final word.
    for job_id in job_ids:
        names = [b["status"] for b in statuses(devplatform, job_id)]
        assert "running" in names and "failed" not in names, (job_id, names)
        assert names[-1] in ("stopped", "completed"), (job_id, names)
    # The agent exits cleanly; under the leak checker a leak at exit fails the exit code.
    assert agent.stop(60) == 0, agent.output()
