"""The owner's status page of a real agent running a real job against the development
platform: the page as served (readable without JavaScript), the same page rendered by headless
Chromium after its script refreshed it from /status.json under the page's own
Content-Security-Policy, a screenshot kept in the test's folder, and the job's figures in the
metrics once someone looked. Chromium stays on loopback: a dead proxy, a resolver that finds
nothing but 127.0.0.1, and its background networking off."""

from __future__ import annotations

import html.parser
import json
import os
import re
import shutil
import statistics
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

from conftest import missing, wait_for
from test_jobs import FAST, SERVE, job_ids, job_image, new_job_id, run_job, wait_status  # noqa: F401

REPO = Path(__file__).resolve().parents[2]


def http(url: str, timeout: float = 10.0) -> tuple[int, dict[str, str], bytes]:
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(urllib.request.Request(url), timeout=timeout) as resp:
        return resp.status, dict(resp.headers.items()), resp.read()


class _Text(html.parser.HTMLParser):
    """The text a reader gets: every text node outside <script> and <style>."""

    def __init__(self) -> None:
        super().__init__()
        self.parts: list[str] = []
        self._skip = 0

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "style"):
            self._skip += 1

    def handle_endtag(self, tag):
        if tag in ("script", "style"):
            self._skip -= 1

    def handle_data(self, data):
        if not self._skip:
            self.parts.append(data)


def page_text(markup: str) -> str:
    p = _Text()
    p.feed(markup)
    return re.sub(r"\s+", " ", " ".join(p.parts))


def chromium_binary() -> str:
    path = shutil.which("chromium")
    if path is None:
        missing("chromium is missing (scripts/bootstrap.sh installs it)")
    return path


def chromium(tmp: Path, url: str, *extra: str) -> subprocess.CompletedProcess:
    """Headless Chromium on loopback only."""
    argv = [
        chromium_binary(), "--headless=new", "--disable-gpu", "--no-first-run",
        "--no-default-browser-check", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--disable-extensions",
        "--disable-default-apps", "--disable-domain-reliability", "--disable-breakpad",
        "--proxy-server=127.0.0.1:9",
        "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
        f"--user-data-dir={tmp / 'chromium-profile'}",
        "--enable-logging=stderr", "--v=0",
        "--window-size=1100,1500",
        # Virtual time runs the page's 5 s refresh once before the DOM is taken.
        "--virtual-time-budget=7000",
        *extra, url,
    ]
    if os.geteuid() == 0:
        argv.insert(1, "--no-sandbox")
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env["HOME"] = str(tmp)
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, env=env)


def test_status_page_shows_the_state_and_the_running_job(agents, devplatform, docker_engine,
                                                         job_image, job_ids, tmp_path):
    agent = agents.start(devplatform, config=FAST)
    agent.wait_started()
    base = f"http://127.0.0.1:{agents.health_port}"
    job_id = new_job_id(job_ids)
    devplatform.enqueue_job(run_job(job_id, job_image, SERVE + " && sleep 600"))
    wait_status(devplatform, job_id, "running", timeout=90)

    def listed():
        doc = json.loads(http(base + "/status.json")[2])
        ids = [j["job_id"] for j in doc["jobs"]]
        started = any(e["job_id"] == job_id and e["kind"] == "started" for e in doc["events"])
        return doc if doc["governance"]["decided"] and job_id in ids and started else None

    doc = wait_for(listed, 30, 0.5, message="the job and its start on /status.json")

    # First view without JavaScript: the server rendered everything.
    status, headers, raw = http(base + "/")
    assert status == 200
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    assert headers["X-Content-Type-Options"] == "nosniff"
    assert headers["Cache-Control"] == "no-store"
    assert headers["Content-Security-Policy"].startswith("default-src 'none'; script-src 'sha256-")
    served = page_text(raw.decode())
    headline = "Lending" if doc["governance"]["lending"] else "Paused"
    assert headline in served
    assert job_id in served
    assert f"Job {job_id} started" in served
    if doc["governance"]["reason"]:
        assert "Reason: " + doc["governance"]["reason"] in served
    print(f"\nstatus page weight: {len(raw)} bytes")

    # Rendered by a browser: the script refreshed the page under the page's own CSP.
    dumped = chromium(tmp_path, base + "/", "--dump-dom")
    assert dumped.returncode == 0, dumped.stderr[-3000:]
    assert "Refused to" not in dumped.stderr, dumped.stderr[-3000:]  # no CSP violation
    dom = dumped.stdout
    assert re.search(r'<body[^>]* data-updated="\d+"', dom), dom[:2000]
    text = page_text(dom)
    assert headline in text
    assert job_id in text
    assert re.search(re.escape(job_id) + r" (running|paused|draining)", text), text
    assert "The agent is not answering" not in text
    assert "Platform reachable yes" in text

    shot = tmp_path / "status-page.png"
    taken = chromium(tmp_path, base + "/", f"--screenshot={shot}")
    assert taken.returncode == 0, taken.stderr[-3000:]
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    print(f"screenshot: {shot}")
    if os.environ.get("ORVANE_UPDATE_SCREENSHOT") == "1":
        (REPO / "docs").mkdir(exist_ok=True)
        shutil.copyfile(shot, REPO / "docs" / "status-page.png")

    # Someone looked: the job's container figures reach the metrics within a feed cycle.
    def measured():
        body = http(base + "/metrics")[2].decode()
        return body if f'orvane_job_memory_bytes{{job_id="{job_id}"}} ' in body else None

    metrics = wait_for(measured, 30, 0.5, message="the job's memory gauge")
    assert metrics.startswith("# HELP orvane_jobs_running Active tenant jobs\n")
    assert "orvane_job_starts_total " in metrics


def test_status_json_cost_against_health(running_agent, agents):
    """Prints the median cost of /status.json against /health on the same agent (no
    assertion on time: a measurement for the record)."""
    base = f"http://127.0.0.1:{agents.health_port}"

    def median_ms(path: str, n: int = 300) -> float:
        times = []
        for _ in range(n):
            start = time.perf_counter()
            status, _, _ = http(base + path)
            times.append(time.perf_counter() - start)
            assert status == 200
        return statistics.median(times) * 1000

    median_ms("/health", 20)  # warm-up
    health = median_ms("/health")
    status_json = median_ms("/status.json")
    page = median_ms("/", 100)
    print(f"\n/health median {health:.3f} ms; /status.json median {status_json:.3f} ms "
          f"(x{status_json / health:.2f}); / median {page:.3f} ms (x{page / health:.2f})")
