#!/usr/bin/python3
"""Re-attach macro benchmark: from the start of an agent process that finds N running job
containers left by a predecessor killed with SIGKILL, to every one of them re-attached and its
service answering through the platform's relay (devplatform's dialer path), for N = 0, 1, 20.

    bash bench/reattach_bench.sh [build-dir] [--runs R] [--counts 0,1,20]

Per N: a fresh devplatform and a label-scoped view of the engine (the agent reconciles only the
containers of this N), an agent that starts the N jobs (busybox httpd serving /whoami), then
R rounds of kill -9 and a new agent process on the same data directory. Each round is timed on
this process's monotonic clock from just before the new process is spawned to:
  started     the agent's start line;
  dialled     a new dial connection at devplatform;
  reattached  the last "reconciled container" line (N > 0);
  answering   every job's /whoami answered 200 with its own job ID through
              POST /admin/dial/request (polled concurrently, 20 ms apart per job).
N = 0 is the baseline: the same agent start with nothing to re-attach, answering = dialled.
"""

from __future__ import annotations

import argparse
import base64
import json
import os
import secrets
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.dont_write_bytecode = True

from conftest import ScopedDockerEngine, find_logs, free_port  # noqa: E402
from job_start_bench import http, start_registry  # noqa: E402

PY = "/usr/bin/python3"
START_LINE = "Velunor Agent 已启动"


def served(job_id: str, image: str) -> dict:
    script = ("mkdir -p /tmp/www/v1 && echo '{\"data\":[]}' > /tmp/www/v1/models"
              f" && echo {job_id} > /tmp/www/whoami && httpd -p 8000 -h /tmp/www"
              " && exec sleep 3600")
    return {"id": job_id, "action": "run", "image": image, "command": ["sh", "-c", script],
            "exposed_ports": {"8000/tcp": ""}}


def wait_for(pred, timeout: float, what: str, interval: float = 0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            raise SystemExit(f"reattach_bench: timed out waiting for {what}")
        time.sleep(interval)


class Platform:
    def __init__(self, work: Path):
        self.key = "bench-" + secrets.token_hex(8)
        self.proc = subprocess.Popen(
            [PY, str(REPO / "tools/devplatform/devplatform.py"), "--host", "127.0.0.1",
             "--port", "0", "--host-key", self.key],
            stdout=subprocess.PIPE, stderr=open(work / "devplatform.log", "wb"), text=True,
            env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
        self.url = self.proc.stdout.readline().strip().rsplit(" ", 1)[1]

    def admin(self, method: str, path: str, body=None, timeout: float = 10):
        status, raw = http(method, f"{self.url}/admin/{path}", body, timeout=timeout)
        return json.loads(raw) if raw else None

    def statuses(self, job_id: str) -> list[str]:
        return [r["body"]["status"] for r in self.admin("GET", f"statuses?job_id={job_id}")]

    def dial_connections(self) -> int:
        return self.admin("GET", "dial/state")["connections"]

    def serves(self, port: str, job_id: str) -> bool:
        try:
            answer = self.admin("POST", "dial/request", {
                "path": "whoami", "timeout": 5,
                "headers": {"X-Orvane-Target": f"http://127.0.0.1:{port}/"}}, timeout=10)
        except Exception:  # 409 before the dial connection, 504, a refused stream
            return False
        return (answer.get("terminal") == "resp_end" and answer.get("status") == 200
                and base64.b64decode(answer["body_b64"]) == f"{job_id}\n".encode())

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class Agent:
    """One agent process; its output lines timestamped on arrival."""

    def __init__(self, argv: list[str], env: dict, log_path: Path):
        self.lines: list[tuple[float, str]] = []
        self.lock = threading.Lock()
        self.log = open(log_path, "ab")
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._pump, daemon=True)
        self.reader.start()

    def _pump(self) -> None:
        for raw in iter(self.proc.stdout.readline, b""):
            now = time.monotonic()
            self.log.write(raw)
            with self.lock:
                self.lines.append((now, raw.decode("utf-8", "replace").rstrip("\n")))

    def times_of(self, msg: str) -> list[float]:
        with self.lock:
            lines = list(self.lines)
        return [t for t, line in lines if find_logs([line], msg=msg)]

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join(5)

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)


class Host:
    """N jobs on a scoped engine, and the agent processes that take them over in turn."""

    def __init__(self, agent_bin: str, work: Path, image: str, count: int):
        self.work = work
        self.count = count
        self.platform = Platform(work)
        policy = self.platform.admin("GET", "state")["policy"]
        # The machine is shared: a busy moment must not make the agent drain or pause the jobs.
        policy.update(trigger_host_cpu_above_pct=0, trigger_host_ram_above_pct=0,
                      trigger_host_gpu_above=0, reserved_ram_mb=0, reserved_vram_mb=0)
        self.platform.admin("POST", "policy", {"policy": policy})
        self.engine = ScopedDockerEngine(
            os.environ.get("DOCKER_HOST", "").strip() or "unix:///var/run/docker.sock")
        (work / "agent.yaml").write_text(
            f'server_url: "{self.platform.url}"\nhost_key: "{self.platform.key}"\n'
            f'poll_interval: 1s\nheartbeat_interval: 5s\ndata_dir: "{work / "data"}"\n'
            "auto_update_enabled: false\n")
        self.argv = [agent_bin, "-config", str(work / "agent.yaml")]
        self.env = {k: v for k, v in os.environ.items()
                    if not k.upper().endswith("_PROXY") and not k.upper().startswith("ORVANE_")
                    and k.upper() not in ("SERVER_URL", "HOST_KEY")}
        self.env.update({"ORVANE_IP_ECHO_URLS": "off", "ORVANE_AGENT_AUTO_UPDATE": "0",
                         "ORVANE_CONTAINER_NOFILE": "20000",
                         "ORVANE_HEALTH_ADDR": f"127.0.0.1:{free_port()}",
                         "ORVANE_MODEL_P2P_ADDR": f"127.0.0.1:{free_port()}",
                         "DOCKER_HOST": self.engine.host})
        self.agent: Agent | None = None
        self.jobs = ["bench-" + secrets.token_hex(5) for _ in range(count)]
        self.ports: dict[str, str] = {}
        self.image = image

    def spawn(self) -> Agent:
        self.agent = Agent(self.argv, self.env, self.work / "agent.log")
        return self.agent

    def setup(self) -> None:
        agent = self.spawn()
        wait_for(lambda: agent.times_of(START_LINE), 120, "the first agent's start")
        for job_id in self.jobs:
            self.platform.admin("POST", "jobs", {"job": served(job_id, self.image), "sign": "v2",
                                                 "resign": True})
        for job_id in self.jobs:
            def running(job_id=job_id):
                rows = self.platform.admin("GET", f"statuses?job_id={job_id}")
                if any(r["body"]["status"] in ("failed", "completed") for r in rows):
                    raise SystemExit(f"reattach_bench: job {job_id} ended: {rows[-1]['body']}")
                return next((r["body"] for r in rows if r["body"]["status"] == "running"), None)
            body = wait_for(running, 300, f"job {job_id} running", 0.2)
            self.ports[job_id] = body["connection_info"]["port_8000/tcp"]
        wait_for(lambda: self.platform.dial_connections() > 0, 60, "the dial connection")
        for job_id in self.jobs:
            wait_for(lambda j=job_id: self.platform.serves(self.ports[j], j), 60,
                     f"{job_id} through the relay")

    def round(self) -> dict[str, float]:
        """kill -9, a new process, and the times from its spawn."""
        dials = self.platform.dial_connections()
        seen = {job_id: len(self.platform.statuses(job_id)) for job_id in self.jobs}
        self.agent.kill()
        agent = self.spawn()
        t0 = agent.t0
        dialled = wait_for(lambda: time.monotonic() if self.platform.dial_connections() > dials
                           else None, 120, "a new dial connection", 0.01)

        def answering(job_id: str) -> float:
            return wait_for(lambda: time.monotonic() if self.platform.serves(
                self.ports[job_id], job_id) else None, 120, f"{job_id} answering")
        with ThreadPoolExecutor(max_workers=max(1, len(self.jobs))) as pool:
            answered = list(pool.map(answering, self.jobs))
        started = wait_for(lambda: agent.times_of(START_LINE), 60, "the start line")[0]
        reconciled = agent.times_of("reconciled container")
        if len(reconciled) != self.count:
            raise SystemExit(f"reattach_bench: {len(reconciled)} containers re-attached, "
                             f"expected {self.count}")
        # The round is over once every job reported "running" again: the next kill must not
        # fall into the re-attached jobs' readiness check.
        for job_id in self.jobs:
            wait_for(lambda j=job_id: "running" in self.platform.statuses(j)[seen[j]:], 60,
                     f"{job_id} running again", 0.1)
        ended = [j for j in self.jobs if {"failed", "completed"} & set(self.platform.statuses(j))]
        if ended:
            raise SystemExit(f"reattach_bench: jobs ended: {ended}")
        return {"started": started - t0, "dialled": dialled - t0,
                "reattached": (max(reconciled) - t0) if reconciled else float("nan"),
                "answering": (max(answered) if answered else dialled) - t0}

    def close(self) -> None:
        if self.agent:
            self.agent.kill()
        self.platform.stop()
        self.engine.close()
        label = ["--filter", f"label={self.engine.label}"]
        for listing, removal in ((["ps", "-aq"], ["rm", "-f"]),
                                 (["network", "ls", "-q"], ["network", "rm"]),
                                 (["volume", "ls", "-q"], ["volume", "rm", "-f"])):
            found = subprocess.run(["docker", *listing, *label], capture_output=True, text=True,
                                   timeout=120).stdout.split()
            if found:
                subprocess.run(["docker", *removal, *found], capture_output=True, timeout=120)


def ms(x: float) -> str:
    return f"{x * 1000:.0f}"


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("agent")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--counts", default="0,1,20")
    args = ap.parse_args()
    counts = [int(c) for c in args.counts.split(",")]

    work = Path(tempfile.mkdtemp(prefix="orvane-reattach-"))
    reg = None
    reg_tag = ""
    results: dict[int, list[dict[str, float]]] = {}
    try:
        reg, reg_tag, ref = start_registry(work)
        for count in counts:
            sub = work / f"n{count}"
            sub.mkdir()
            host = Host(args.agent, sub, ref, count)
            try:
                host.setup()
                host.round()  # warm-up
                results[count] = [host.round() for _ in range(args.runs)]
            finally:
                host.close()
            rows = results[count]
            print(f"N={count:>2}: " + "; ".join(
                f"{k} median {ms(statistics.median(r[k] for r in rows))} ms"
                for k in ("started", "dialled", "reattached", "answering") if not (
                    count == 0 and k == "reattached")), flush=True)
            print(f"      answering runs (ms): {', '.join(ms(r['answering']) for r in rows)}",
                  flush=True)
        if 0 in results:
            base = statistics.median(r["answering"] for r in results[0])
            for count in counts:
                if count == 0:
                    continue
                m = statistics.median(r["answering"] for r in results[count])
                print(f"ratio N={count} / N=0 (start to every relay answering): {m / base:.2f}x; "
                      f"added by re-attaching {count}: {ms(m - base)} ms "
                      f"({ms((m - base) / count)} ms per container)")
    finally:
        if reg is not None and reg.poll() is None:
            reg.terminate()
            reg.wait(10)
        if reg_tag:
            subprocess.run(["docker", "rmi", reg_tag], capture_output=True)


if __name__ == "__main__":
    main()
