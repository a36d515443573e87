"""An engine restart under running jobs, end to end: the test's Docker engine is stopped and
started again with the same command line (scripts/test-services.sh restart) while two jobs run,
one started by the agent process that sees the restart and one it re-attached after a kill -9.
A dropped engine connection is not the end of a container: the agent keeps both jobs, reports
no end, and once the engine has started the containers again under their restart policy it
watches them again: their services answer through the relay, a stop removes one and reports
"stopped", and the other's later exit is reported once.

The restart takes the shared test engine away from everything else for a few seconds, so the
test runs only under the tests' engine lock (ctest's RESOURCE_LOCK docker-engine, or
`flock /tmp/agent-engine.lock` by hand), and only when the engine was started by the
test-services script: a developer's own engine is never restarted (the test skips).
"""

from __future__ import annotations

import subprocess
from collections import Counter

import pytest

from conftest import REPO_ROOT, AgentProcess, _docker_engine_answers, find_logs, wait_for
from test_jobs import (docker, job_containers, job_ids, job_image, job_networks,  # noqa: F401
                       new_job_id, status_names, statuses, wait_status)
from test_reconcile import (FINAL, Host, calm_policy, container_state, exits_on_marker,  # noqa: F401
                            host, names_from, served_job, wait_status_from)

SERVICES = REPO_ROOT / "scripts" / "test-services.sh"

OUTAGE_LOGGED = "docker engine not answering; waiting for it before judging the container"
ENGINE_BACK = "docker engine answers again"

def quick_job(job_id: str, image: str) -> dict:
    """A served job whose main process ends at once on the engine's stop signal (a shell as
    PID 1 would ignore SIGTERM and hold the engine's shutdown for its 10 s stop time-out), and
    exits with 0 once the test creates /tmp/finish."""
    then = "trap 'exit 143' TERM; " + exits_on_marker(0)
    return served_job(job_id, image, then)


def services(verb: str, timeout: float = 120) -> subprocess.CompletedProcess:
    return subprocess.run(["bash", str(SERVICES), verb], capture_output=True, text=True,
                          timeout=timeout)


class RestartableEngine:
    def restart(self) -> None:
        done = services("restart")
        assert done.returncode == 0, f"engine restart failed:\n{done.stdout}\n{done.stderr}"


@pytest.fixture
def restartable_engine(host: Host, job_ids):  # noqa: F811
    """The test engine, when the test-services script started it. Set up after the scoped
    engine and the job IDs, so it is torn down first: whatever happened, the engine answers
    again before their clean-up and the rest of the suite run."""
    owned = services("owned", timeout=30)
    if owned.returncode != 0:
        pytest.skip("the engine restart test restarts only an engine started by "
                    f"scripts/test-services.sh: {owned.stderr.strip() or owned.stdout.strip()}")
    try:
        yield RestartableEngine()
    finally:
        if not _docker_engine_answers()[0]:
            started = services("start")
            assert started.returncode == 0, f"engine did not come back:\n{started.stderr}"


def log_lines_between(agent: AgentProcess, start: int, end: int) -> list[dict]:
    return find_logs(agent.lines()[start:end])


def test_engine_restart_keeps_running_jobs_and_watches_them_again(host: Host, devplatform,
                                                                 job_image, job_ids,  # noqa: F811
                                                                 restartable_engine):
    reattached, started = new_job_id(job_ids), new_job_id(job_ids)
    jobs = (reattached, started)

    # One job re-attached by the agent that sees the restart, one started by it.
    host.start()
    devplatform.enqueue_job(quick_job(reattached, job_image), resign=True)
    wait_status(devplatform, reattached, "running")
    seen = len(statuses(devplatform, reattached))
    host.kill()
    agent = host.start()
    agent.wait_for_log("reconciled container", job_id=reattached)
    wait_status_from(devplatform, reattached, seen, "running", agent=agent)
    devplatform.enqueue_job(quick_job(started, job_image), resign=True)
    wait_status(devplatform, started, "running")
    ports = {job_id: statuses(devplatform, job_id)[-1]["connection_info"]["port_8000/tcp"]
             for job_id in jobs}
    host.wait_dialled(0)
    for job_id in jobs:
        host.assert_serves(ports[job_id], job_id)
    before = {job_id: container_state(job_id) for job_id in jobs}
    assert all(s["status"] == "running" for s in before.values()), before
    seen = {job_id: len(statuses(devplatform, job_id)) for job_id in jobs}
    first_line = len(agent.lines())

    restartable_engine.restart()

    # The engine started both containers again (restart policy "unless-stopped"): the same
    # containers, a new start.
    after = {job_id: container_state(job_id) for job_id in jobs}
    for job_id in jobs:
        assert after[job_id]["id"] == before[job_id]["id"], (before, after)
        assert after[job_id]["status"] == "running", after
        assert after[job_id]["started_at"] != before[job_id]["started_at"], (before, after)
    # Each watcher noticed the outage, waited for the engine, and found its container running.
    for job_id in jobs:
        agent.wait_for_log(ENGINE_BACK, job_id=job_id, timeout=60)
    last_line = len(agent.lines())

    def current_port(job_id: str) -> str:
        return statuses(devplatform, job_id)[-1]["connection_info"]["port_8000/tcp"]

    def serves(job_id: str) -> bool:
        answer = host.relay_get(current_port(job_id), "whoami")
        return answer["terminal"] == "resp_end" and answer["status"] == 200
    for job_id in jobs:
        wait_for(lambda: serves(job_id), 30, 0.2,
                 message=lambda: f"{job_id} to answer through the relay\n{agent.output()}")
        host.assert_serves(current_port(job_id), job_id)
        # Nothing but a new "running" (with the connection info of the restarted container)
        # may follow the restart; never an end.
        names = names_from(devplatform, job_id, seen[job_id])
        assert set(names) <= {"running"}, (job_id, names)
        assert not FINAL & set(status_names(devplatform, job_id)), status_names(devplatform, job_id)
        assert [before[job_id]["id"][:12]] == job_containers(job_id)
        assert len(agent.logs(OUTAGE_LOGGED, job_id=job_id)) == 1, agent.output(200)
        assert len(agent.logs(ENGINE_BACK, job_id=job_id)) == 1, agent.output(200)

    # The outage is logged once per watcher, not once per try: no message repeats over the
    # seconds the engine was away (periodic work of the agent may log a failure once or twice).
    during = Counter(rec["msg"] for rec in log_lines_between(agent, first_line, last_line)
                     if rec["level"] in ("WARN", "ERROR"))
    assert all(count <= 2 * len(jobs) for count in during.values()), during

    # Watched again: a stop of the re-attached job removes it, "stopped" is the last word.
    devplatform.enqueue_job({"id": reattached, "action": "stop"})
    wait_status_from(devplatform, reattached, seen[reattached], "stopped", agent=agent)
    wait_for(lambda: not job_containers(reattached) and not job_networks(reattached), 30,
             message="the stopped job's container and network to be removed")
    # ...and the other job's own exit after the restart is reported once, as "completed".
    docker("exec", before[started]["id"], "touch", "/tmp/finish")
    wait_status_from(devplatform, started, seen[started], "completed", agent=agent)
    wait_for(lambda: not job_containers(started), 30, message="the ended job's container removed")

    # Nothing follows the last words, through another heartbeat.
    beats = len(devplatform.heartbeats())
    wait_for(lambda: len(devplatform.heartbeats()) >= beats + 1, 20, message="one more heartbeat")
    assert names_from(devplatform, reattached, seen[reattached])[-1] == "stopped"
    ended = names_from(devplatform, started, seen[started])
    assert ended.count("completed") == 1 and ended[-1] == "completed", ended
    assert "failed" not in status_names(devplatform, started) + status_names(devplatform,
                                                                             reattached)
