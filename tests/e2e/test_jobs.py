"""Signed jobs end to end: devplatform lists jobs, the agent runs them as hardened containers
on the real Docker engine and reports every phase; nothing is left behind.

The job image is the local test image pushed to a registry started here, referenced by digest.
"""

from __future__ import annotations

import json
import secrets
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import free_port, missing, wait_for

REGISTRY_BIN = "/usr/bin/docker-registry"
TEST_IMAGE = "tb-busybox:1"

# Fast poll and heartbeat so a job starts within about a second.
FAST = {"poll_interval": "1s", "heartbeat_interval": "5s"}

# A service that is ready at once: busybox httpd serving an empty model list on 8000.
SERVE = ("mkdir -p /tmp/www/v1 && echo '{\"data\":[]}' > /tmp/www/v1/models"
         " && httpd -p 8000 -h /tmp/www")


def docker(*args: str, check: bool = True) -> str:
    out = subprocess.run(["docker", *args], capture_output=True, text=True, timeout=60)
    if check and out.returncode != 0:
        raise AssertionError(f"docker {' '.join(args)}: {out.stderr.strip()}")
    return out.stdout.strip()


def job_containers(job_id: str) -> list[str]:
    return docker("ps", "-aq", "--filter", f"label=orvane.job_id={job_id}").split()


def job_networks(job_id: str) -> list[str]:
    return docker("network", "ls", "-q", "--filter", f"label=orvane.job_id={job_id}").split()


@pytest.fixture(scope="session")
def job_image(tmp_path_factory) -> str:
    """The test image in a local registry: 127.0.0.1:PORT/tb/busybox@sha256:…"""
    if shutil.which("docker") is None:
        missing("the docker client is missing")
    if not Path(REGISTRY_BIN).exists():
        missing(f"{REGISTRY_BIN} is missing (scripts/bootstrap.sh installs docker-registry)")
    if subprocess.run(["docker", "image", "inspect", TEST_IMAGE], capture_output=True).returncode:
        missing(f"{TEST_IMAGE} is missing (scripts/test-images.sh builds it)")
    work = tmp_path_factory.mktemp("registry")
    proc = None
    for _ in range(5):
        port = free_port()
        config = work / "config.yml"
        config.write_text(
            "version: 0.1\n"
            f"storage: {{filesystem: {{rootdirectory: {work / 'data'}}}}}\n"
            f"http: {{addr: 127.0.0.1:{port}}}\n")
        log = open(work / "registry.log", "ab")
        proc = subprocess.Popen([REGISTRY_BIN, "serve", str(config)], stdout=log, stderr=log)
        log.close()

        def ready() -> bool:
            if proc.poll() is not None:
                return True
            try:
                import urllib.request
                opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
                with opener.open(f"http://127.0.0.1:{port}/v2/", timeout=1) as resp:
                    return resp.status == 200
            except OSError:
                return False

        wait_for(ready, 10, message="the registry to answer")
        if proc.poll() is None:
            break
        proc = None  # the port was taken meanwhile: try another
    if proc is None:
        pytest.fail("could not start a registry: " + (work / "registry.log").read_text())
    tag = f"127.0.0.1:{port}/tb/busybox:1"
    try:
        docker("tag", TEST_IMAGE, tag)
        docker("push", tag)
        digests = json.loads(docker("image", "inspect", "-f", "{{json .RepoDigests}}", TEST_IMAGE))
        ref = next(d for d in digests if d.startswith(f"127.0.0.1:{port}/"))
        yield ref
    finally:
        docker("rmi", tag, check=False)
        proc.terminate()
        proc.wait(10)


@pytest.fixture
def job_ids():
    """Job IDs of one test; their containers and networks are removed afterwards."""
    ids: list[str] = []
    yield ids
    for job_id in ids:
        for c in job_containers(job_id):
            docker("rm", "-f", c, check=False)
        for n in job_networks(job_id):
            docker("network", "rm", n, check=False)


def new_job_id(ids: list[str]) -> str:
    job_id = "job-e2e-" + secrets.token_hex(6)
    ids.append(job_id)
    return job_id


def statuses(platform, job_id: str) -> list[dict]:
    return [r["body"] for r in platform.statuses(job_id)]


def status_names(platform, job_id: str) -> list[str]:
    return [b["status"] for b in statuses(platform, job_id)]


def wait_status(platform, job_id: str, status: str, timeout: float = 60) -> dict:
    def find():
        for body in statuses(platform, job_id):
            if body["status"] == status:
                return body
        return None
    return wait_for(find, timeout, 0.2,
                    message=lambda: f"status {status!r} of {job_id}: {status_names(platform, job_id)}")


def run_job(job_id: str, image: str, script: str, **extra) -> dict:
    job = {"id": job_id, "action": "run", "image": image, "command": ["sh", "-c", script]}
    job.update(extra)
    return job


@pytest.fixture
def job_agent(agents, devplatform, docker_engine, job_image):
    agent = agents.start(devplatform, config=FAST)
    agent.wait_started()
    return agent


def test_run_job_goes_through_every_phase_and_leaves_nothing(devplatform, job_agent, job_image,
                                                             job_ids):
    job_id = new_job_id(job_ids)
    # The container serves until the test has seen "running", then ends on a marker the test
    # writes: however long the readiness wait takes (a missed first probe is retried only
    # after the agent's pause between probes), the service is still there to answer it.
    finish = "while [ ! -e /tmp/finish ]; do sleep 0.1; done"
    devplatform.enqueue_job(run_job(job_id, job_image, SERVE + " && " + finish,
                                    exposed_ports={"8000/tcp": ""}))
    wait_status(devplatform, job_id, "running", timeout=60)
    containers = job_containers(job_id)
    assert len(containers) == 1, containers
    docker("exec", containers[0], "touch", "/tmp/finish")
    done = wait_status(devplatform, job_id, "completed")
    names = status_names(devplatform, job_id)
    assert names == ["pulling", "warming", "warming", "running", "completed"], names

    bodies = statuses(devplatform, job_id)
    assert "phase_detail" in bodies[0] and "Docker" in bodies[0]["phase_detail"]
    conn = bodies[2]["connection_info"]
    assert conn["job_id"] == job_id and conn["access_mode"] == "platform_proxy"
    host_port = conn["port_8000/tcp"]
    assert int(host_port) > 0 and conn["service_port"] == "8000"
    assert bodies[3]["connection_info"]["port_8000/tcp"] == host_port
    assert done.get("error_message", "") == ""
    wait_for(lambda: not job_containers(job_id) and not job_networks(job_id), 15,
             message="the job's container and network to be removed")


def test_exit_137_fails_with_exit_text_and_log_tail(devplatform, job_agent, job_image, job_ids):
    job_id = new_job_id(job_ids)
    script = "echo starting; echo 'ValueError: model weights do not match'; exit 137"
    devplatform.enqueue_job(run_job(job_id, job_image, script))
    failed = wait_status(devplatform, job_id, "failed", timeout=90)
    msg = failed["error_message"]
    assert msg.startswith("container exited with code 137\n--- docker logs (tail) ---\n"), msg
    assert msg.endswith("ValueError: model weights do not match"), msg
    assert "starting" not in msg  # the summary keeps the root-cause line only
    wait_for(lambda: not job_containers(job_id) and not job_networks(job_id), 15,
             message="the failed job's container and network to be removed")


def test_a_last_word_the_platform_missed_is_sent_again(devplatform, job_agent, job_image,
                                                        job_ids):
    job_id = new_job_id(job_ids)
    finish = "while [ ! -e /tmp/finish ]; do sleep 0.1; done"
    devplatform.enqueue_job(run_job(job_id, job_image, finish))
    wait_status(devplatform, job_id, "running", timeout=60)
    # The platform fails the next two status reports: the "completed" and its first resend.
    devplatform.set_fault("/api/v1/agent/jobs/status", status=503, count=2)
    docker("exec", job_containers(job_id)[0], "touch", "/tmp/finish")
    wait_status(devplatform, job_id, "completed", timeout=60)
    assert status_names(devplatform, job_id)[-1] == "completed"
    job_agent.wait_for_log("job status delivered after retry", job_id=job_id, status="completed")
    # The outage was logged once, not once per attempt.
    assert len(job_agent.logs("report job status", job_id=job_id)) == 1


def test_failed_egress_job_keeps_its_stopped_container(devplatform, job_agent, job_image, job_ids):
    job_id = new_job_id(job_ids)
    devplatform.enqueue_job(run_job(job_id, job_image, "exit 3",
                                    env={"ORVANE_NEED_EGRESS": "1"}))
    failed = wait_status(devplatform, job_id, "failed", timeout=90)
    assert failed["error_message"] == "container exited with code 3"
    kept = job_containers(job_id)
    assert len(kept) == 1
    assert docker("inspect", "-f", "{{.State.Status}}", kept[0]) == "exited"
    job_agent.wait_for_log("preserved failed container for diagnostics", job_id=job_id)


def test_max_runtime_stops_the_container(devplatform, job_agent, job_image, job_ids):
    job_id = new_job_id(job_ids)
    devplatform.enqueue_job(run_job(job_id, job_image, SERVE + " && echo 'still working' && sleep 600",
                                    exposed_ports={"8000/tcp": ""}, max_runtime_sec=6))
    wait_status(devplatform, job_id, "running", timeout=30)
    failed = wait_status(devplatform, job_id, "failed", timeout=60)
    assert failed["error_message"].startswith("max runtime exceeded"), failed
    wait_for(lambda: not job_containers(job_id), 15, message="the container to be removed")


def test_stop_job_removes_the_container_and_reports_stopped_last(devplatform, job_agent,
                                                                 job_image, job_ids):
    job_id = new_job_id(job_ids)
    devplatform.enqueue_job(run_job(job_id, job_image, SERVE + " && sleep 600",
                                    exposed_ports={"8000/tcp": ""}))
    wait_status(devplatform, job_id, "running", timeout=30)
    assert len(job_containers(job_id)) == 1

    # Commands for the running job: one that works, then one the agent refuses.
    devplatform.enqueue_job({"id": job_id, "action": "exec_cmds", "deploy_job_id": "d1",
                             "node_id": "n1", "post_start_cmds": ["echo ok > /tmp/marker"]})
    done = wait_status(devplatform, job_id, "deploy_exec_done", timeout=30)
    assert done["connection_info"] == {"deploy_job_id": "d1", "node_id": "n1"}
    assert docker("exec", job_containers(job_id)[0], "cat", "/tmp/marker") == "ok"
    devplatform.enqueue_job({"id": job_id, "action": "exec_cmds", "deploy_job_id": "d2",
                             "node_id": "n1", "post_start_cmds": ["wget http://127.0.0.1/"]})
    refused = wait_status(devplatform, job_id, "deploy_exec_failed", timeout=30)
    assert "blocked pattern" in refused["error_message"]

    devplatform.enqueue_job({"id": job_id, "action": "stop"})
    wait_status(devplatform, job_id, "stopped", timeout=60)
    wait_for(lambda: not job_containers(job_id) and not job_networks(job_id), 15,
             message="the stopped job's container and network to be removed")
    time.sleep(2)  # a late report of the run task would arrive now
    assert status_names(devplatform, job_id)[-1] == "stopped"


def test_rejected_jobs_leave_no_status_and_no_container(devplatform, job_agent, job_image,
                                                        job_ids):
    tampered = new_job_id(job_ids)
    expired = new_job_id(job_ids)
    unsigned = new_job_id(job_ids)
    devplatform.enqueue_job(run_job(tampered, job_image, "sleep 1"), tamper=True)
    devplatform.enqueue_job(run_job(expired, job_image, "sleep 1"), expires_in=-30)
    devplatform.enqueue_job(run_job(unsigned, job_image, "sleep 1"), sign="none")
    for job_id in (tampered, expired, unsigned):
        job_agent.wait_for_log("rejecting unsigned job", level="WARN", job_id=job_id, timeout=20)
    seq = devplatform.last_seq()
    wait_for(lambda: len(devplatform.requests("/api/v1/agent/jobs", since=seq)) >= 2, 10,
             message="two more polls")
    for job_id in (tampered, expired, unsigned):
        assert statuses(devplatform, job_id) == []
        assert job_containers(job_id) == []


def test_job_listed_on_ten_polls_starts_one_container(devplatform, job_agent, job_image, job_ids):
    job_id = new_job_id(job_ids)
    seq = devplatform.last_seq()
    # Signed anew for every listing, as a platform does: each listing passes the signature
    # check, so only the in-flight guard keeps the agent from starting the job again.
    devplatform.enqueue_job(run_job(job_id, job_image, SERVE + " && sleep 600",
                                    exposed_ports={"8000/tcp": ""}), list_times=10, resign=True)
    wait_for(lambda: len(devplatform.requests("/api/v1/agent/jobs", since=seq)) >= 11, 30,
             message="ten polls listing the job")
    wait_status(devplatform, job_id, "running", timeout=30)
    names = status_names(devplatform, job_id)
    assert names.count("pulling") == 1 and "failed" not in names, names
    assert len(job_containers(job_id)) == 1
    assert job_agent.logs("rejecting unsigned job", job_id=job_id) == []
