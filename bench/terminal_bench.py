#!/usr/bin/python3
"""Web terminal macro benchmark: a devbox's shell through the whole chain against a direct
connection to the same terminal server, in one run.

    bash bench/terminal_bench.sh [build-dir] [--keys N] [--connections N] [--mib N]
    /usr/bin/python3 bench/terminal_bench.py AGENT TTYD [options]

The chain is what a tenant's browser goes through:
    client -> devplatform (/admin/jobs/{id}/terminal) -> WebSocket tunnel -> agent
           -> relay port -> docker exec -> termpipe -> terminal server -> bash
Direct is a WebSocket from this process to the very same terminal server in the devbox
container (its address on the job's network, port 7681), or, when the host cannot reach that
network, to the same program in a plain container of the same image on the default bridge.
A third way, "relay", connects to the agent's relay port directly (what the agent adds,
without the platform and the tunnel). All ways use the same client code. Measured, rotating
the order of the ways every round:
- keystroke round trip: one character typed, until its echo arrives; then a backspace until
  its erase arrives (p50 and p99, and what the chain adds);
- first byte of a new terminal: from the start of the WebSocket handshake to the first output
  byte (the shell's prompt), one new terminal after the other;
- throughput of a large output: `head -c N /dev/zero` in the shell, bytes of output per
  second until the end marker.
The platform leg is devplatform (Python aiohttp), which copies every message in Python.
"""

from __future__ import annotations

import argparse
import asyncio
import hashlib
import json
import os
import re
import secrets
import shutil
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

import aiohttp

REPO = Path(__file__).resolve().parents[1]
PY = "/usr/bin/python3"
IMAGE = "tb-term:1"
BENCH_LABEL = "orvane.bench=terminal"
DOWNLOAD = "/downloads/ttyd/1.7.7/ttyd.x86_64"
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def log(text: str) -> None:
    print(text, flush=True)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def docker(*args: str, check: bool = True) -> str:
    out = subprocess.run(["docker", *args], capture_output=True, text=True, timeout=180)
    if check and out.returncode:
        raise SystemExit(f"docker {' '.join(args)}: {out.stderr.strip()}")
    return out.stdout.strip()


def http(method: str, url: str, body=None, timeout: float = 10):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with OPENER.open(req, timeout=timeout) as resp:
            return resp.status, json.loads(resp.read() or b"null")
    except urllib.error.HTTPError as exc:
        return exc.code, None


def wait_for(pred, timeout: float, what: str, interval: float = 0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(interval)
    raise SystemExit(f"terminal_bench: timed out waiting for {what}")


def pct(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


# ---------------------------------------------------------------------------------------
# The terminal client (the same for both ways)
# ---------------------------------------------------------------------------------------

class Term:
    def __init__(self, ws: aiohttp.ClientWebSocketResponse):
        self.ws = ws
        self.bytes = 0

    async def send(self, data: bytes) -> None:
        await self.ws.send_bytes(b"0" + data)

    async def next_output(self, timeout: float = 30) -> bytes:
        while True:
            msg = await self.ws.receive(timeout=timeout)
            if msg.type not in (aiohttp.WSMsgType.BINARY, aiohttp.WSMsgType.TEXT):
                raise SystemExit(f"terminal_bench: the terminal closed ({msg.type})")
            data = msg.data if isinstance(msg.data, bytes) else msg.data.encode()
            if data[:1] == b"0":
                self.bytes += len(data) - 1
                return data[1:]

    async def until(self, needle: bytes, timeout: float = 30) -> None:
        tail = b""
        while True:
            tail = (tail + await self.next_output(timeout))[-4096:]
            if needle in tail:
                return

    async def settle(self, quiet: float = 0.3) -> None:
        """Reads until nothing arrives for `quiet` seconds."""
        while True:
            try:
                await self.next_output(timeout=quiet)
            except asyncio.TimeoutError:
                return

    async def close(self) -> None:
        await self.ws.close()


class Way:
    def __init__(self, name: str, url: str):
        self.name = name
        self.url = url

    async def open(self, http_session: aiohttp.ClientSession) -> tuple[Term, float, float]:
        """A new terminal: (terminal, seconds to the handshake, seconds to the first byte)."""
        t0 = time.perf_counter()
        ws = await http_session.ws_connect(self.url, max_msg_size=64 << 20, timeout=60,
                                           autoclose=False)
        t1 = time.perf_counter()
        term = Term(ws)
        await ws.send_bytes(b"1" + json.dumps({"columns": 120, "rows": 40}).encode())
        await term.next_output(timeout=30)
        t2 = time.perf_counter()
        return term, t1 - t0, t2 - t0


async def keystrokes(term: Term, count: int) -> list[float]:
    """Round trips in seconds: a character until its echo, a backspace until its erase."""
    out = []
    letters = b"abcdefghijklmnopqrstuvwxyz"
    for i in range(count // 2):
        ch = letters[i % len(letters):i % len(letters) + 1]
        t0 = time.perf_counter()
        await term.send(ch)
        await term.until(ch, timeout=10)
        t1 = time.perf_counter()
        await term.send(b"\x7f")
        await term.until(b"\x08", timeout=10)
        t2 = time.perf_counter()
        out += [t1 - t0, t2 - t1]
    return out


async def throughput(term: Term, size: int) -> tuple[int, float]:
    """(output bytes, seconds) of `head -c size /dev/zero` until its end marker."""
    await term.settle()
    start = term.bytes
    t0 = time.perf_counter()
    await term.send(f"head -c {size} /dev/zero; echo END-$((6*7))\r".encode())
    await term.until(b"END-42", timeout=600)
    elapsed = time.perf_counter() - t0
    await term.settle()
    return term.bytes - start, elapsed


def cpu_seconds(pid: int) -> float:
    """User + system CPU time of a process so far."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rotated(ways: list[Way], i: int) -> list[Way]:
    """The ways in a different order for each round, so drift of a shared machine hits all."""
    k = i % len(ways)
    return ways[k:] + ways[:k]


async def measure(ways: list[Way], args) -> dict:
    res: dict = {key: {w.name: [] for w in ways}
                 for key in ("ttfb", "handshake", "keys", "tput", "cpu")}
    watched = {"agent": args.agent_pid, "devplatform": args.platform_pid}
    async with aiohttp.ClientSession(trust_env=False) as s:
        # Warm-up: one terminal each way (the first exec, page cache, bash start-up).
        for way in ways:
            term, _, _ = await way.open(s)
            await term.settle()
            await term.close()
        for i in range(args.connections):
            for way in rotated(ways, i):
                term, handshake, first = await way.open(s)
                res["handshake"][way.name].append(handshake)
                res["ttfb"][way.name].append(first)
                await term.close()
        terms = {}
        for way in ways:
            terms[way.name], _, _ = await way.open(s)
            await terms[way.name].settle()
        block = 20
        for i in range(0, args.keys, block):
            for way in rotated(ways, i // block):
                res["keys"][way.name] += await keystrokes(terms[way.name], min(block, args.keys - i))
        size = args.mib << 20
        for r in range(args.rounds):
            for way in rotated(ways, r):
                before = {k: cpu_seconds(v) for k, v in watched.items()}
                n, secs = await throughput(terms[way.name], size)
                res["cpu"][way.name].append(
                    {k: (cpu_seconds(v) - before[k]) / secs for k, v in watched.items()})
                if n < size:
                    raise SystemExit(f"terminal_bench: {way.name} delivered {n} of {size} bytes")
                res["tput"][way.name].append(n / secs)
        for term in terms.values():
            await term.close()
    return res


# ---------------------------------------------------------------------------------------
# Set-up: engine, image, registry, platform, agent, devbox
# ---------------------------------------------------------------------------------------

class Setup:
    def __init__(self, args):
        self.args = args
        self.work = Path(tempfile.mkdtemp(prefix="terminal-bench-"))
        self.procs: list[subprocess.Popen] = []
        self.tag = ""
        self.baseline = ""
        self.network = ""
        self.engine = None
        self.platform = ""
        self.agent: subprocess.Popen | None = None
        self.job_id = "bench-devbox-" + secrets.token_hex(4)

    def start_registry(self) -> str:
        port = free_port()
        (self.work / "reg.yml").write_text(
            f"version: 0.1\nstorage: {{filesystem: {{rootdirectory: {self.work / 'reg'}}}}}\n"
            f"http: {{addr: 127.0.0.1:{port}}}\n")
        self.procs.append(subprocess.Popen(
            ["/usr/bin/docker-registry", "serve", str(self.work / "reg.yml")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

        def up():
            try:
                return http("GET", f"http://127.0.0.1:{port}/v2/", timeout=1)[0] == 200
            except OSError:
                return False
        wait_for(up, 20, "the registry")
        self.tag = f"127.0.0.1:{port}/bench/term:1"
        docker("tag", IMAGE, self.tag)
        docker("push", self.tag)
        digests = json.loads(docker("image", "inspect", "-f", "{{json .RepoDigests}}", IMAGE))
        return next(d for d in digests if d.startswith(f"127.0.0.1:{port}/"))

    def start_platform(self) -> str:
        out = open(self.work / "devplatform.out", "w+")
        proc = subprocess.Popen([PY, str(REPO / "tools/devplatform/devplatform.py"), "--port", "0",
                                 "--host-key", self.key, "--ttyd-file", str(self.args.ttyd)],
                                stdout=out, stderr=subprocess.STDOUT)
        self.procs.append(proc)
        self.platform_proc = proc

        def url():
            text = (self.work / "devplatform.out").read_text()
            m = re.search(r"devplatform listening on (http://\S+)", text)
            return m.group(1) if m else None
        return wait_for(url, 20, "devplatform")

    def engine_host(self) -> str:
        """The engine the agent talks to: the machine's own, unless other agents' containers
        are on it (the agent would reconcile those); then a label-scoped pass-through."""
        mode = self.args.engine
        if mode == "auto":
            foreign = docker("ps", "-aq", "--filter", "label=orvane.agent=true")
            mode = "scoped" if foreign else "direct"
        if mode == "direct":
            log("engine: the machine's engine, directly")
            return ""
        sys.path.insert(0, str(REPO / "tests/e2e"))
        from conftest import ScopedDockerEngine  # noqa: E402
        self.engine = ScopedDockerEngine("unix:///var/run/docker.sock")
        log("engine: through a label-scoped pass-through (other agents' containers are on the "
            "engine); the chain's exec stream crosses one more Python hop")
        return self.engine.host

    def start_agent(self, docker_host: str) -> None:
        digest = hashlib.sha256(self.args.ttyd.read_bytes()).hexdigest()
        (self.work / "agent.yaml").write_text(
            f'server_url: "{self.platform}"\nhost_key: "{self.key}"\n'
            f'data_dir: "{self.work / "data"}"\npoll_interval: 1s\nheartbeat_interval: 5s\n'
            "auto_update_enabled: false\n"
            f'ttyd_mirror_url: "{self.platform}{DOWNLOAD}"\n'
            f'ttyd_upstream_url: "{self.platform}/downloads/upstream-unavailable/ttyd.x86_64"\n'
            f'ttyd_sha256: "{digest}"\n')
        env = {k: v for k, v in os.environ.items()
               if not k.upper().startswith("ORVANE_") and k.upper() not in
               ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "SERVER_URL", "HOST_KEY")}
        (self.work / "tmp").mkdir()
        env.update({"ORVANE_AGENT_AUTO_UPDATE": "0", "ORVANE_IP_ECHO_URLS": "off",
                    "ORVANE_CONTAINER_NOFILE": "20000", "TMPDIR": str(self.work / "tmp"),
                    "ORVANE_HEALTH_ADDR": f"127.0.0.1:{free_port()}",
                    "ORVANE_MODEL_P2P_ADDR": f"127.0.0.1:{free_port()}"})
        if docker_host:
            env["DOCKER_HOST"] = docker_host
        self.agent_log = open(self.work / "agent.log", "w")
        self.agent = subprocess.Popen([str(self.args.agent), "-config", str(self.work / "agent.yaml")],
                                      env=env, stdout=self.agent_log, stderr=subprocess.STDOUT)

    def statuses(self) -> list[dict]:
        return [r["body"] for r in http("GET", f"{self.platform}/admin/statuses?job_id={self.job_id}")[1]]

    def start_devbox(self, image: str) -> dict:
        policy = http("GET", self.platform + "/admin/state")[1]["policy"]
        policy.update(trigger_host_cpu_above_pct=0, trigger_host_ram_above_pct=0,
                      trigger_host_gpu_above=0, reserved_ram_mb=0, reserved_vram_mb=0)
        http("POST", self.platform + "/admin/policy", {"policy": policy})
        http("POST", self.platform + "/admin/devbox", {"id": self.job_id, "image": image})

        def running():
            if self.agent.poll() is not None:
                raise SystemExit("terminal_bench: the agent exited; see " + str(self.work / "agent.log"))
            for body in self.statuses():
                if body["status"] in ("failed", "error"):
                    raise SystemExit(f"terminal_bench: the devbox failed: {body.get('error_message')}")
                if body["status"] == "running":
                    return body["connection_info"]
            return None
        return wait_for(running, 240, "the devbox to run", 0.2)

    def reachable(self, host: str, port: int) -> bool:
        try:
            with socket.create_connection((host, port), timeout=2):
                return True
        except OSError:
            return False

    def direct_target(self, conn: dict) -> str:
        ip = conn.get("_container_ip", "")
        if ip and self.reachable(ip, 7681):
            log(f"direct: the devbox's own terminal server at {ip}:7681")
            return f"ws://{ip}:7681/ws"
        name = "terminal-bench-" + secrets.token_hex(4)
        # A network of its own: the engine may have no default bridge.
        self.network = docker("network", "create", "--label", BENCH_LABEL, name)
        self.baseline = docker("create", "--label", BENCH_LABEL, "--name", name,
                               "--network", self.network, IMAGE,
                               "/usr/local/bin/ttyd", "-W", "-p", "7681", "bash")
        docker("cp", str(self.args.ttyd), f"{self.baseline}:/usr/local/bin/ttyd")
        docker("start", self.baseline)
        ip = docker("inspect", "-f", "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}",
                    self.baseline)
        wait_for(lambda: self.reachable(ip, 7681), 20, "the baseline terminal server")
        log(f"direct: the same terminal server in a plain container of {IMAGE} at {ip}:7681 "
            "(the devbox's own listens on its loopback only, or its network is not reachable "
            "from the host)")
        return f"ws://{ip}:7681/ws"

    def run(self) -> None:
        self.key = "bench-" + secrets.token_hex(12)
        for stale in docker("ps", "-aq", "--filter", "label=" + BENCH_LABEL).split():
            docker("rm", "-f", stale, check=False)
        for stale in docker("network", "ls", "-q", "--filter", "label=" + BENCH_LABEL).split():
            docker("network", "rm", stale, check=False)
        image = self.start_registry()
        self.platform = self.start_platform()
        self.start_agent(self.engine_host())
        conn = self.start_devbox(image)
        port = conn.get("port_7681")
        log(f"devbox {self.job_id} running; terminal relay port {port}")
        chain = Way("chain", "ws://" + self.platform[len("http://"):] +
                    f"/admin/jobs/{self.job_id}/terminal")
        relay = Way("relay", f"ws://127.0.0.1:{port}/ws")
        direct = Way("direct", self.direct_target(conn))
        self.args.agent_pid = self.agent.pid
        self.args.platform_pid = self.platform_proc.pid
        res = asyncio.run(measure([chain, relay, direct], self.args))
        report(res, self.args)

    def cleanup(self) -> None:
        try:
            if self.platform and self.agent is not None and self.agent.poll() is None:
                http("POST", self.platform + "/admin/jobs",
                     {"job": {"id": self.job_id, "action": "stop"}, "sign": "v2"})
                try:
                    wait_for(lambda: any(b["status"] == "stopped" for b in self.statuses()), 60,
                             "the devbox to stop", 0.3)
                except SystemExit as exc:
                    log(str(exc))
                self.agent.send_signal(signal.SIGTERM)
                try:
                    self.agent.wait(30)
                except subprocess.TimeoutExpired:
                    self.agent.kill()
        finally:
            for proc in self.procs:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
            if self.engine is not None:
                self.engine.close()
            if self.baseline:
                docker("rm", "-f", self.baseline, check=False)
            if self.network:
                docker("network", "rm", self.network, check=False)
            for c in docker("ps", "-aq", "--filter", f"label=orvane.job_id={self.job_id}").split():
                docker("rm", "-f", c, check=False)
            if self.tag:
                docker("rmi", self.tag, check=False)


def report(res: dict, args) -> None:
    ms = 1000.0
    med = statistics.median
    keys, ttfb, hand, tput = res["keys"], res["ttfb"], res["handshake"], res["tput"]
    kd, fd, td = keys["direct"], ttfb["direct"], med(tput["direct"])
    log("")
    log(f"terminal benchmark ({len(kd)} keystroke round trips, {len(fd)} new terminals, "
        f"{args.mib} MiB of output x{args.rounds}, each way)")
    log("  chain  = client -> devplatform -> tunnel -> agent -> relay port -> exec -> termpipe -> terminal server")
    log("  relay  = client -> relay port -> exec -> termpipe -> terminal server (the agent's part alone)")
    log("  direct = client -> terminal server")
    for name in ("direct", "relay", "chain"):
        k = keys[name]
        line = f"keystroke round trip  {name:6} p50 {pct(k, .5) * ms:7.3f} ms  p99 {pct(k, .99) * ms:7.3f} ms"
        if name != "direct":
            line += (f"   added p50 {(pct(k, .5) - pct(kd, .5)) * ms:.3f} ms"
                     f"  p99 {(pct(k, .99) - pct(kd, .99)) * ms:.3f} ms")
        log(line)
    for name in ("direct", "relay", "chain"):
        f = ttfb[name]
        line = (f"new terminal, first byte  {name:6} median {med(f) * ms:6.1f} ms  p99 {pct(f, .99) * ms:6.1f} ms"
                f"  (handshake {med(hand[name]) * ms:.1f} ms)")
        if name != "direct":
            line += f"   ratio {med(f) / med(fd):.2f}"
        log(line)
    for name in ("direct", "relay", "chain"):
        t = med(tput[name])
        line = f"output throughput  {name:6} {t / 1e6:6.1f} MB/s"
        if name != "direct":
            line += f"   ratio {t / td:.2f}"
        cpu = res["cpu"][name][-1]
        line += f"   (CPU busy: agent {cpu['agent']:.0%}, devplatform {cpu['devplatform']:.0%})"
        log(line)


def main() -> int:
    p = argparse.ArgumentParser(description="Web terminal benchmark: whole chain vs direct.")
    p.add_argument("agent", type=Path)
    p.add_argument("ttyd", type=Path, help="the stand-in terminal server (target test_ttyd)")
    p.add_argument("--keys", type=int, default=400, help="keystroke round trips per way")
    p.add_argument("--connections", type=int, default=20, help="new terminals per way")
    p.add_argument("--mib", type=int, default=256, help="MiB of output per throughput round")
    p.add_argument("--rounds", type=int, default=1, help="throughput rounds per way")
    p.add_argument("--engine", choices=("auto", "direct", "scoped"), default="auto")
    args = p.parse_args()
    for path in (args.agent, args.ttyd):
        if not path.is_file():
            raise SystemExit(f"terminal_bench: {path} is missing")
    if subprocess.run(["docker", "image", "inspect", IMAGE], capture_output=True).returncode:
        raise SystemExit(f"terminal_bench: {IMAGE} is missing (scripts/test-images.sh builds it)")
    setup = Setup(args)
    ok = False
    try:
        setup.run()
        ok = True
    finally:
        setup.cleanup()
        if ok:
            shutil.rmtree(setup.work, ignore_errors=True)
        else:
            log(f"terminal_bench: logs of the failed run are in {setup.work}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
