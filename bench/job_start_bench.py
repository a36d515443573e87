#!/usr/bin/python3
"""Job start macro benchmark: from a signed "run" job appearing in the platform's job list to
the agent's "running" report, for a container whose service answers at once, against
`docker run` of the same image and command until its service answers.

    bash bench/job_start_bench.sh [build-dir] [--runs N]

Every run of the agent is timed on devplatform's clock: the first job poll that lists the job
(its arrival) to the arrival of the "running" status. The baseline is `docker run -d` with the
same digest-pinned image, command and loopback port, until GET /v1/models answers 200. The
agent's figure includes its image check and pull (the image is already present, as for
docker run), job network, hardened create, start, connection info and the first probe.
"""

from __future__ import annotations

import argparse
import json
import os
import secrets
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
PY = "/usr/bin/python3"
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))
SERVE = ("mkdir -p /tmp/www/v1 && echo '{\"data\":[]}' > /tmp/www/v1/models"
         " && httpd -p 8000 -h /tmp/www")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(method: str, url: str, body=None, timeout: float = 5):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with OPENER.open(req, timeout=timeout) as resp:
        return resp.status, resp.read()


def wait_for(pred, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.01)
    raise SystemExit(f"job_start_bench: timed out waiting for {what}")


def docker(*args: str) -> str:
    out = subprocess.run(["docker", *args], capture_output=True, text=True, timeout=120)
    if out.returncode:
        raise SystemExit(f"docker {' '.join(args)}: {out.stderr.strip()}")
    return out.stdout.strip()


def start_registry(work: Path) -> tuple[subprocess.Popen, str, str]:
    port = free_port()
    (work / "reg.yml").write_text(
        f"version: 0.1\nstorage: {{filesystem: {{rootdirectory: {work / 'reg'}}}}}\n"
        f"http: {{addr: 127.0.0.1:{port}}}\n")
    proc = subprocess.Popen(["/usr/bin/docker-registry", "serve", str(work / "reg.yml")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def up():
        try:
            return http("GET", f"http://127.0.0.1:{port}/v2/", timeout=1)[0] == 200
        except OSError:
            return False
    wait_for(up, 10, "the registry")
    tag = f"127.0.0.1:{port}/bench/busybox:1"
    docker("tag", "tb-busybox:1", tag)
    docker("push", tag)
    digests = json.loads(docker("image", "inspect", "-f", "{{json .RepoDigests}}", "tb-busybox:1"))
    ref = next(d for d in digests if d.startswith(f"127.0.0.1:{port}/"))
    return proc, tag, ref


def probe_ok(port: str) -> bool:
    try:
        return http("GET", f"http://127.0.0.1:{port}/v1/models", timeout=1)[0] == 200
    except (OSError, urllib.error.HTTPError):
        return False


def docker_run_once(ref: str) -> float:
    name = "bench-jobstart-" + secrets.token_hex(4)
    t0 = time.monotonic()
    docker("run", "-d", "--name", name, "--label", "orvane.bench=job-start",
           "-p", "127.0.0.1::8000", ref, "sh", "-c", SERVE + " && sleep 600")
    port = docker("port", name, "8000/tcp").splitlines()[0].rsplit(":", 1)[1]
    wait_for(lambda: probe_ok(port), 30, "the docker run service")
    elapsed = time.monotonic() - t0
    subprocess.run(["docker", "rm", "-f", name], capture_output=True)
    return elapsed


def agent_run_once(platform: str, ref: str) -> float:
    job_id = "bench-" + secrets.token_hex(5)
    _, raw = http("GET", platform + "/admin/requests")
    since = max((r["seq"] for r in json.loads(raw)), default=0)
    job = {"id": job_id, "action": "run", "image": ref, "command": ["sh", "-c", SERVE + " && sleep 1"],
           "exposed_ports": {"8000/tcp": ""}}
    http("POST", platform + "/admin/jobs", {"job": job, "sign": "v2", "resign": True})

    def statuses():
        _, body = http("GET", platform + f"/admin/statuses?job_id={job_id}")
        return json.loads(body)

    def running():
        for r in statuses():
            if r["body"]["status"] in ("running", "failed"):
                return r
        return None
    rec = wait_for(running, 60, f"job {job_id} running")
    if rec["body"]["status"] != "running":
        raise SystemExit(f"job_start_bench: job failed: {rec['body'].get('error_message')}")
    _, raw = http("GET", platform + f"/admin/requests?path=/api/v1/agent/jobs&method=GET&since={since}")
    # The job stays listed from its enqueue until it completes, so the first poll answered
    # after the enqueue is the one that listed it.
    listed = next(p for p in json.loads(raw) if p["status"] == 200)
    wait_for(lambda: any(r["body"]["status"] == "completed" for r in statuses()), 60,
             f"job {job_id} completed")
    return rec["time"] - listed["time"]


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("agent")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--poll", default="1s")
    args = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="orvane-jobstart-"))
    procs: list[subprocess.Popen] = []
    reg_tag = ""
    try:
        reg, reg_tag, ref = start_registry(work)
        procs.append(reg)
        key = "bench-" + secrets.token_hex(8)
        dp = subprocess.Popen([PY, str(REPO / "tools/devplatform/devplatform.py"), "--host", "127.0.0.1",
                               "--port", "0", "--host-key", key], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
        procs.append(dp)
        platform = dp.stdout.readline().strip().rsplit(" ", 1)[1]
        (work / "agent.yaml").write_text(
            f'server_url: "{platform}"\nhost_key: "{key}"\npoll_interval: {args.poll}\n'
            f'heartbeat_interval: 30s\ndata_dir: "{work / "data"}"\n')
        env = {k: v for k, v in os.environ.items()
               if not k.upper().endswith("_PROXY") and not k.startswith("ORVANE_")}
        env.update({"ORVANE_IP_ECHO_URLS": "off", "ORVANE_AGENT_AUTO_UPDATE": "0",
                    "ORVANE_CONTAINER_NOFILE": "20000", "ORVANE_HEALTH_ADDR": "127.0.0.1:0",
                    "ORVANE_MODEL_P2P_ADDR": "127.0.0.1:0"})
        log = open(work / "agent.log", "wb")
        agent = subprocess.Popen([args.agent, "-config", str(work / "agent.yaml")], env=env,
                                 stdout=log, stderr=log)
        procs.append(agent)
        wait_for(lambda: "已启动".encode() in (work / "agent.log").read_bytes(), 60, "agent start")

        docker_run_once(ref)  # warm-up of both paths
        agent_run_once(platform, ref)
        base = [docker_run_once(ref) for _ in range(args.runs)]
        mine = [agent_run_once(platform, ref) for _ in range(args.runs)]
        b, m = statistics.median(base), statistics.median(mine)
        print(f"docker run -d until the service answers: median {b * 1000:.0f} ms "
              f"(runs: {', '.join(f'{x * 1000:.0f}' for x in base)})")
        print(f"agent, job listed -> running reported:   median {m * 1000:.0f} ms "
              f"(runs: {', '.join(f'{x * 1000:.0f}' for x in mine)})")
        print(f"ratio agent/docker run: {m / b:.2f}x; added by the agent: {(m - b) * 1000:.0f} ms "
              f"(goal: under 1000 ms beyond the poll interval of {args.poll})")
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
        if reg_tag:
            subprocess.run(["docker", "rmi", reg_tag], capture_output=True)


if __name__ == "__main__":
    main()
