"""Reconciliation after agent restarts, end to end: tenants' containers outlive the agent
process, and a new process takes them over again from what the engine and the platform's
job list say, without restarting them and without reporting an end that did not happen.

Every agent here reaches the shared engine through a ScopedDockerEngine, so its start-up
reconciliation sees only this test's containers, never those of runs going on beside it.
"""

from __future__ import annotations

import base64
import json

import pytest

from conftest import AgentFactory, AgentProcess, DevPlatform, ScopedDockerEngine, wait_for
from test_jobs import (FAST, docker, job_containers, job_ids, job_image,  # noqa: F401
                       job_networks, new_job_id, run_job, status_names, statuses, wait_status)

# SIGKILL-and-start rounds of the kill loop.
KILL_ROUNDS = 10

# The phase detail of a re-attached job while its services are probed again.
REATTACH_WARMING = "主机恢复后重新探测服务就绪，此阶段按准备费率计费"
FINAL = {"completed", "failed"}


def served_job(job_id: str, image: str, then: str = "exec sleep 3600") -> dict:
    """busybox httpd on 8000 (an empty model list, which the readiness probe accepts at once,
    and the job's own ID at /whoami), then `then` as the container's main process."""
    script = ("mkdir -p /tmp/www/v1 && echo '{\"data\":[]}' > /tmp/www/v1/models"
              f" && echo {job_id} > /tmp/www/whoami && httpd -p 8000 -h /tmp/www && {then}")
    return run_job(job_id, image, script, exposed_ports={"8000/tcp": ""})


def exits_on_marker(code: int) -> str:
    """Runs until the test creates /tmp/finish in the container, then exits with `code`."""
    return f"while [ ! -e /tmp/finish ]; do sleep 0.1; done; exit {code}"


def container_state(job_id: str) -> dict:
    """The job's only container: ID, status, start time and restart count."""
    ids = job_containers(job_id)
    assert len(ids) == 1, f"containers of {job_id}: {ids}"
    info = json.loads(docker("inspect", ids[0]))[0]
    return {"id": info["Id"], "status": info["State"]["Status"],
            "started_at": info["State"]["StartedAt"], "restarts": info["RestartCount"]}


def statuses_from(platform: DevPlatform, job_id: str, start: int) -> list[dict]:
    return statuses(platform, job_id)[start:]


def names_from(platform: DevPlatform, job_id: str, start: int) -> list[str]:
    return [b["status"] for b in statuses_from(platform, job_id, start)]


def wait_status_from(platform: DevPlatform, job_id: str, start: int, status: str,
                     timeout: float = 60, agent: AgentProcess | None = None) -> dict:
    """The first report `status` of the job after its first `start` reports."""
    def find():
        return next((b for b in statuses_from(platform, job_id, start) if b["status"] == status),
                    None)
    return wait_for(find, timeout, 0.1, message=lambda: (
        f"status {status!r} of {job_id} after report {start}: {names_from(platform, job_id, start)}"
        + ("\n" + agent.output() if agent else "")))


def assert_no_end(platform: DevPlatform, *job_ids: str) -> None:
    for job_id in job_ids:
        names = status_names(platform, job_id)
        assert not FINAL & set(names), f"{job_id} reported an end: {names}"


@pytest.fixture
def calm_policy(devplatform: DevPlatform) -> None:
    """The platform's default policy without its host-load triggers: the machine is shared
    with other test runs, and a busy moment must not drain or pause the jobs under test."""
    policy = devplatform.admin("GET", "state")["policy"]
    policy.update(trigger_host_cpu_above_pct=0, trigger_host_ram_above_pct=0,
                  trigger_host_gpu_above=0, reserved_ram_mb=0, reserved_vram_mb=0)
    devplatform.set_policy(policy)


class Host:
    """The agent of one test, started again and again on the same data directory and the
    same scoped engine."""

    def __init__(self, agents: AgentFactory, platform: DevPlatform, engine: ScopedDockerEngine):
        self.agents = agents
        self.platform = platform
        self.engine = engine
        self.agent: AgentProcess | None = None

    def start(self) -> AgentProcess:
        self.agent = self.agents.start(self.platform, config=FAST,
                                       env={"DOCKER_HOST": self.engine.host})
        self.agent.wait_started()
        return self.agent

    def kill(self) -> None:
        self.agent.kill()
        assert self.agent.proc.returncode == -9

    def dial_connections(self) -> int:
        return self.platform.admin("GET", "dial/state")["connections"]

    def wait_dialled(self, more_than: int) -> None:
        def dialled():
            state = self.platform.admin("GET", "dial/state")
            return state["connected"] and state["connections"] > more_than
        wait_for(dialled, 30, 0.1, message=lambda: "a new dial connection\n" + self.agent.output())

    def relay_get(self, port: str, path: str) -> dict:
        return self.platform.admin("POST", "dial/request", {
            "path": path, "headers": {"X-Orvane-Target": f"http://127.0.0.1:{port}/"}})

    def assert_serves(self, port: str, job_id: str) -> None:
        """The job's service answers through the platform dialer."""
        answer = self.relay_get(port, "whoami")
        assert answer["terminal"] == "resp_end" and answer["status"] == 200, answer
        assert base64.b64decode(answer["body_b64"]) == f"{job_id}\n".encode()


@pytest.fixture
def host(agents: AgentFactory, devplatform: DevPlatform, scoped_docker: ScopedDockerEngine,
         calm_policy, job_image: str) -> Host:
    return Host(agents, devplatform, scoped_docker)


def wait_polls(platform: DevPlatform, count: int, since: int) -> None:
    wait_for(lambda: len(platform.requests("/api/v1/agent/jobs", since=since)) >= count, 20,
             message=f"{count} job polls")


def test_kill_loop_reattaches_both_jobs_without_restarting_them(host: Host, devplatform, job_image,
                                                                job_ids):
    web, batch = new_job_id(job_ids), new_job_id(job_ids)
    host.start()
    # Signed anew for every listing, as a platform does: every new agent process accepts the
    # listing, so only the re-attached job's claim keeps it from running the job a second time.
    devplatform.enqueue_job(served_job(web, job_image), resign=True)
    devplatform.enqueue_job(run_job(batch, job_image, "exec sleep 3600"), resign=True)
    port = wait_status(devplatform, web, "running")["connection_info"]["port_8000/tcp"]
    wait_status(devplatform, batch, "running")
    before = {job_id: container_state(job_id) for job_id in (web, batch)}
    assert all(s["status"] == "running" for s in before.values()), before
    host.wait_dialled(0)
    host.assert_serves(port, web)

    for round_no in range(1, KILL_ROUNDS + 1):
        seen = {job_id: len(statuses(devplatform, job_id)) for job_id in (web, batch)}
        dials = host.dial_connections()
        host.kill()
        agent = host.start()

        for job_id in (web, batch):
            logged = agent.wait_for_log("reconciled container", job_id=job_id)
            assert logged["paused"] == "false", logged
            assert logged["container_id"] == before[job_id]["id"], logged
            warming = wait_status_from(devplatform, job_id, seen[job_id], "warming", agent=agent)
            assert warming["phase_detail"] == REATTACH_WARMING, warming
        # The web job's model list answers the probe at once: running again, same port.
        running = wait_status_from(devplatform, web, seen[web], "running", agent=agent)
        assert running["connection_info"]["port_8000/tcp"] == port, running
        names = names_from(devplatform, web, seen[web])
        assert names[0] == "warming" and names[-1] == "running", (round_no, names)
        assert set(names[1:-1]) <= {"warming"}, (round_no, names)

        after = {job_id: container_state(job_id) for job_id in (web, batch)}
        assert after == before, f"round {round_no}: a container changed: {before} -> {after}"
        host.wait_dialled(dials)
        host.assert_serves(port, web)
        assert_no_end(devplatform, web, batch)
        for job_id in (web, batch):
            assert len(agent.logs("reconciled container", job_id=job_id)) == 1

    # The batch job has nothing to probe: the last agent declares it running after the
    # grace of such jobs, as it did on the first run.
    wait_status_from(devplatform, batch, seen[batch], "running", timeout=40, agent=agent)
    assert_no_end(devplatform, web, batch)
    for job_id in (web, batch):
        assert status_names(devplatform, job_id).count("pulling") == 1
    assert {job_id: container_state(job_id) for job_id in (web, batch)} == before


def test_sigterm_pauses_both_jobs_and_the_next_start_resumes_them(host: Host, devplatform,
                                                                  job_image, job_ids):
    jobs = [new_job_id(job_ids), new_job_id(job_ids)]
    agent = host.start()
    for job_id in jobs:
        devplatform.enqueue_job(served_job(job_id, job_image), resign=True)
    ports = {job_id: wait_status(devplatform, job_id, "running")["connection_info"]["port_8000/tcp"]
             for job_id in jobs}
    before = {job_id: container_state(job_id) for job_id in jobs}

    seen = {job_id: len(statuses(devplatform, job_id)) for job_id in jobs}
    assert agent.stop() == 0, agent.output()
    for job_id in jobs:
        paused = statuses_from(devplatform, job_id, seen[job_id])
        assert [b["status"] for b in paused] == ["paused"], paused
        assert paused[0]["reason"] == "agent_shutdown", paused
        assert "connection_info" not in paused[0], paused
        state = container_state(job_id)
        assert state["status"] == "paused", state
        assert state["id"] == before[job_id]["id"]
    assert devplatform.heartbeats()[-1]["body"]["status"] == "offline"

    seen = {job_id: len(statuses(devplatform, job_id)) for job_id in jobs}
    dials = host.dial_connections()
    agent = host.start()
    for job_id in jobs:
        logged = agent.wait_for_log("reconciled container", job_id=job_id)
        assert logged["paused"] == "true", logged
        # Re-attached paused: reported "paused" with its connection info, then unpaused and
        # reported "resumed" by the next heartbeat (a job registered this recently is never
        # held paused for the host owner, and the owner is away here anyway).
        resumed = wait_status_from(devplatform, job_id, seen[job_id], "resumed", agent=agent)
        reports = statuses_from(devplatform, job_id, seen[job_id])
        assert [b["status"] for b in reports] == ["paused", "resumed"], reports
        assert reports[0]["connection_info"]["port_8000/tcp"] == ports[job_id], reports[0]
        assert resumed.get("error_message", "") == ""
    for job_id in jobs:  # running again, neither restarted nor replaced
        assert container_state(job_id) == before[job_id]
    host.wait_dialled(dials)
    for job_id in jobs:
        host.assert_serves(ports[job_id], job_id)

    # Nothing more once resumed: the next heartbeat decides nothing for them.
    beats = len(devplatform.heartbeats())
    wait_for(lambda: len(devplatform.heartbeats()) >= beats + 1, 20, message="one more heartbeat")
    for job_id in jobs:
        assert names_from(devplatform, job_id, seen[job_id]) == ["paused", "resumed"]
    assert_no_end(devplatform, *jobs)


def test_stops_and_exits_while_away_are_settled_once_at_start(host: Host, devplatform, job_image,
                                                              job_ids):
    stop_running, stop_paused, ok, bad, rerun, keep = (new_job_id(job_ids) for _ in range(6))
    # Ended while the agent was away: the exit code, and whether the platform still lists it.
    exits = {ok: (0, False), bad: (3, False), rerun: (3, True)}
    every = (stop_running, stop_paused, ok, bad, rerun, keep)
    host.start()
    for job_id in (stop_running, stop_paused, keep):
        devplatform.enqueue_job(served_job(job_id, job_image), resign=True)
    # Jobs with egress run without a restart policy: once ended, their containers stay ended.
    for job_id, (code, _) in exits.items():
        job = served_job(job_id, job_image, exits_on_marker(code))
        job["env"] = {"ORVANE_NEED_EGRESS": "1"}
        devplatform.enqueue_job(job, resign=True)
    for job_id in every:
        wait_status(devplatform, job_id, "running")
    containers = {job_id: container_state(job_id)["id"] for job_id in every}
    host.kill()

    # While the agent is away: the platform stops two jobs (one of them paused, as a graceful
    # shutdown leaves it) and forgets two others; three containers end by themselves.
    for job_id in (stop_running, stop_paused):
        devplatform.enqueue_job({"id": job_id, "action": "stop"})
    docker("pause", containers[stop_paused])
    for job_id, (code, listed) in exits.items():
        if not listed:
            devplatform.admin("DELETE", f"jobs/{job_id}")
        docker("exec", containers[job_id], "touch", "/tmp/finish")
    for job_id, (code, _) in exits.items():
        wait_for(lambda: container_state(job_id)["status"] == "exited", 20,
                 message=f"{job_id} to exit")
        assert docker("inspect", "-f", "{{.State.ExitCode}}", containers[job_id]) == str(code)
    seen = {job_id: len(statuses(devplatform, job_id)) for job_id in every}

    agent = host.start()
    for job_id in (stop_running, stop_paused):
        wait_status_from(devplatform, job_id, seen[job_id], "stopped", agent=agent)
        agent.wait_for_log("reconcile removing job stopped on server", job_id=job_id,
                           container_id=containers[job_id])
    completed = wait_status_from(devplatform, ok, seen[ok], "completed", agent=agent)
    assert "error_message" not in completed, completed
    failed = wait_status_from(devplatform, bad, seen[bad], "failed", agent=agent)
    assert failed["error_message"] == "container exited with code 3 before agent reconcile", failed
    wait_for(lambda: not any(job_containers(j) or job_networks(j)
                             for j in (stop_running, stop_paused, ok, bad)), 20,
             message="the stopped and ended jobs' containers and networks to be removed")
    # The ended job the platform still lists is removed without a report, and run again.
    agent.wait_for_log("reconcile removing exited container still wanted by server", job_id=rerun,
                       container_id=containers[rerun], exit_code="3")
    wait_status_from(devplatform, rerun, seen[rerun], "running", agent=agent)
    assert names_from(devplatform, rerun, seen[rerun])[0] == "pulling"
    assert container_state(rerun)["id"] != containers[rerun]
    # The job the platform still wants is re-attached, untouched.
    agent.wait_for_log("reconciled container", job_id=keep, container_id=containers[keep])
    wait_status_from(devplatform, keep, seen[keep], "running", agent=agent)

    # Each ending is reported once and stays the last word, through more polls and another
    # agent start that finds nothing left of those jobs.
    expected = {stop_running: ["stopped"], stop_paused: ["stopped"], ok: ["completed"],
                bad: ["failed"]}

    def settled_reports() -> dict[str, list[str]]:
        return {job_id: names_from(devplatform, job_id, seen[job_id]) for job_id in expected}

    wait_polls(devplatform, 3, devplatform.last_seq())
    assert settled_reports() == expected
    host.kill()
    agent = host.start()
    for job_id in (rerun, keep):
        agent.wait_for_log("reconciled container", job_id=job_id,
                           container_id=container_state(job_id)["id"])
    wait_polls(devplatform, 3, devplatform.last_seq())
    assert settled_reports() == expected
    for job_id in expected:
        assert agent.logs(job_id=job_id) == [], agent.logs(job_id=job_id)
    assert_no_end(devplatform, rerun, keep)
