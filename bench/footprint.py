#!/usr/bin/python3
"""Idle footprint of the agent: resident memory and CPU time of an agent with no jobs, against
devplatform, over a period, compared with the goals (15 MB resident, 0.1 % of one core).

    bash bench/footprint.sh [--agent PATH] [--seconds N] [--warmup N]

The agent runs with its production pacing (heartbeat every 30 s, job poll every 10 s, one relay
long poll after another, the dial connection with its pings); the test settings only point
every outside URL at loopback or switch it off. After the start line and a warm-up, the
agent's /proc figures are sampled every second: VmRSS (median, max, last), VmHWM, and the CPU
time it and its waited-for children used over the period. devplatform's own CPU time over the
same period is printed beside it, as the cost of answering the agent.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from conftest import AgentFactory, DevPlatform, ScopedDockerEngine  # noqa: E402

GOAL_RSS_BYTES = 15 * 1000 * 1000  # 15 MB
GOAL_CPU_SHARE = 0.001             # 0.1 % of one core
CLK_TCK = os.sysconf("SC_CLK_TCK")


def log(text: str) -> None:
    print(text, flush=True)


def cpu_seconds(pid: int) -> tuple[float, float]:
    """(own user+system time, waited-for children's user+system time) in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields after the command: state is [0]; utime, stime, cutime, cstime are 14-17 of the
    # whole line, i.e. [11]..[14] here.
    own = (int(fields[11]) + int(fields[12])) / CLK_TCK
    children = (int(fields[13]) + int(fields[14])) / CLK_TCK
    return own, children


def status_field(pid: int, key: str) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {key} in /proc/{pid}/status")


def rss_breakdown(pid: int) -> list[tuple[str, int, int, int]]:
    """Resident memory by what backs it, from /proc/<pid>/smaps: (name, Rss, Pss,
    Private_Dirty) in KiB, largest Rss first. File-backed mappings are grouped by file;
    anonymous ones by kind ([heap], [stack], other anonymous memory, thread stacks included)."""
    totals: dict[str, list[int]] = {}
    name = ""
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if len(head) >= 5 and "-" in head[0] and not head[0].endswith(":"):
                path = head[5].strip() if len(head) > 5 else ""
                if path.startswith("/"):
                    name = "file " + path
                elif path in ("[heap]", "[stack]"):
                    name = "anon " + path
                elif path:
                    name = "other " + path  # [vdso], [vvar], ...
                else:
                    name = "anon (mmap: allocator arenas, thread stacks)"
                totals.setdefault(name, [0, 0, 0])
                continue
            key, _, rest = line.partition(":")
            idx = {"Rss": 0, "Pss": 1, "Private_Dirty": 2}.get(key)
            if idx is not None and name:
                totals[name][idx] += int(rest.split()[0])
    rows = [(n, v[0], v[1], v[2]) for n, v in totals.items() if v[0] > 0]
    return sorted(rows, key=lambda r: -r[1])


def build_label(agent: Path) -> str:
    """The build type of the binary's build tree and whether it carries AddressSanitizer."""
    build_type = "unknown build type"
    for parent in agent.resolve().parents:
        cache = parent / "CMakeCache.txt"
        if cache.exists():
            for line in cache.read_text(errors="replace").splitlines():
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    build_type = line.split("=", 1)[1] or "default"
            break
    symbols = subprocess.run(["nm", "-D", str(agent)], capture_output=True, text=True).stdout
    if "__asan_init" in symbols:
        build_type += " with AddressSanitizer (figures NOT representative of Release)"
    return build_type


def mb(kib: float) -> str:
    return f"{kib * 1024 / 1e6:.1f} MB ({kib / 1024:.1f} MiB)"


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("agent", type=Path)
    p.add_argument("--seconds", type=float, default=600.0, help="measured period (default 600)")
    p.add_argument("--warmup", type=float, default=30.0,
                   help="seconds after the start line before measuring (default 30)")
    p.add_argument("--engine", choices=("auto", "direct", "scoped"), default="auto",
                   help="scoped: through the label-scoped pass-through of the end-to-end tests "
                        "(auto: when other agents' containers are on the engine)")
    args = p.parse_args()
    args.agent = args.agent.resolve()

    log(f"machine: {os.cpu_count()} cores, {os.uname().sysname} {os.uname().release}, "
        f"load average {os.getloadavg()[0]:.2f}")
    log(f"agent: {args.agent} ({build_label(args.agent)})")
    work = Path(tempfile.mkdtemp(prefix="footprint-"))
    platform = DevPlatform("hk-footprint-" + os.urandom(8).hex(), work)
    engine = None
    agent = None
    try:
        mode = args.engine
        if mode == "auto":
            foreign = subprocess.run(["docker", "ps", "-aq", "--filter", "label=orvane.agent=true"],
                                     capture_output=True, text=True, timeout=60).stdout.split()
            mode = "scoped" if foreign else "direct"
        env: dict[str, str] = {}
        if mode == "scoped":
            engine = ScopedDockerEngine("unix:///var/run/docker.sock")
            env["DOCKER_HOST"] = engine.host
        log(f"engine: {mode}")
        factory = AgentFactory(str(args.agent), work)
        # Production pacing: nothing in the configuration but the data directory and the
        # switched-off self-update.
        agent = factory.start(platform, env=env)
        agent.wait_started(120)
        log(f"warm-up {args.warmup:.0f} s, then {args.seconds:.0f} s measured")
        time.sleep(args.warmup)

        seq0 = platform.last_seq()
        own0, kids0 = cpu_seconds(agent.pid)
        plat0, _ = cpu_seconds(platform.proc.pid)
        t0 = time.monotonic()
        rss: list[int] = []
        deadline = t0 + args.seconds
        while time.monotonic() < deadline:
            if not agent.running():
                raise SystemExit("footprint: the agent exited:\n" + agent.output())
            rss.append(status_field(agent.pid, "VmRSS"))
            time.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
        elapsed = time.monotonic() - t0
        own1, kids1 = cpu_seconds(agent.pid)
        plat1, _ = cpu_seconds(platform.proc.pid)
        rss.append(status_field(agent.pid, "VmRSS"))
        hwm = status_field(agent.pid, "VmHWM")
        threads = status_field(agent.pid, "Threads")
        fds = len(os.listdir(f"/proc/{agent.pid}/fd"))
        smaps = rss_breakdown(agent.pid)
        requests = platform.requests(since=seq0)
    finally:
        if agent is not None and agent.running():
            agent.stop(60)
        platform.stop()
        if engine is not None:
            engine.close()

    by_path: dict[str, int] = {}
    for r in requests:
        by_path[r["path"]] = by_path.get(r["path"], 0) + 1
    cpu_own = own1 - own0
    cpu_kids = kids1 - kids0
    share = (cpu_own + cpu_kids) / elapsed
    rss_median = statistics.median(rss)
    rss_max = max(rss)
    log(f"period: {elapsed:.1f} s, {len(rss)} samples")
    log(f"resident memory: median {mb(rss_median)}, max {mb(rss_max)}, last {mb(rss[-1])}, "
        f"peak since start (VmHWM) {mb(hwm)}; {threads} threads, {fds} open descriptors")
    log(f"cpu: agent {cpu_own:.2f} s + its child processes {cpu_kids:.2f} s over {elapsed:.1f} s "
        f"= {share * 100:.3f} % of one core ({share * 3600:.1f} CPU-seconds per hour)")
    log(f"baseline: devplatform answering it used {plat1 - plat0:.2f} s "
        f"= {(plat1 - plat0) / elapsed * 100:.3f} % of one core")
    log("platform requests in the period: " +
        ", ".join(f"{path} {n}" for path, n in sorted(by_path.items())))
    anon = sum(r[1] for r in smaps if r[0].startswith("anon"))
    files = sum(r[1] for r in smaps if r[0].startswith("file"))
    log(f"resident memory at the end by backing (smaps): anonymous {anon} KiB, file-backed "
        f"{files} KiB, other {sum(r[1] for r in smaps) - anon - files} KiB")
    log("  Rss KiB  Pss KiB  Private_Dirty KiB  mapping")
    for name, rss_kib, pss_kib, dirty_kib in smaps:
        log(f"  {rss_kib:7d}  {pss_kib:7d}  {dirty_kib:17d}  {name}")
    log(f"ratio resident memory (max) / goal 15 MB = {rss_max * 1024 / GOAL_RSS_BYTES:.2f} "
        f"({'met' if rss_max * 1024 <= GOAL_RSS_BYTES else 'not met'})")
    log(f"ratio cpu / goal 0.1 % of one core = {share / GOAL_CPU_SHARE:.2f} "
        f"({'met' if share <= GOAL_CPU_SHARE else 'not met'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
