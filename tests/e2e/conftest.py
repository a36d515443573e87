"""Fixtures of the end-to-end tests: the local development platform, the agent process,
log-line parsing and condition waits.

AGENT_BIN names the agent executable. Without it the tests that need the agent are skipped,
except under CI=true, where a missing binary is a failure. Tests that start the agent for
real also need a Docker engine (the agent refuses to start without one); they skip or fail
the same way when none answers.
"""

from __future__ import annotations

import asyncio
import itertools
import json
import os
import re
import secrets
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path
from typing import Any, Callable, NoReturn

import pytest

sys.dont_write_bytecode = True

REPO_ROOT = Path(__file__).resolve().parents[2]
DEVPLATFORM_DIR = REPO_ROOT / "tools" / "devplatform"
DEVPLATFORM = DEVPLATFORM_DIR / "devplatform.py"
PYTHON = "/usr/bin/python3"
sys.path.insert(0, str(DEVPLATFORM_DIR))

IN_CI = os.environ.get("CI", "").strip().lower() == "true"

# Environment the agent never inherits from the test runner: its own settings and every
# proxy variable (the platform is on loopback and must be reached directly).
_SCRUBBED_PREFIXES = ("ORVANE_",)
_SCRUBBED_NAMES = {
    "SERVER_URL", "HOST_KEY", "AGENT_VERSION", "JWT_SECRET", "LOCALAPPDATA",
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "FTP_PROXY",
}

START_LINE_MSG = "Velunor Agent 已启动"

# Added to every test agent's environment and agent.yaml. Every outside URL the agent has
# (IP-echo services of the inventory, registry mirrors, download sources) must be pointed at
# loopback or switched off here, so that no test makes the agent contact anything else.
AGENT_TEST_ENV: dict[str, str] = {
    "ORVANE_AGENT_AUTO_UPDATE": "0",
    "ORVANE_IP_ECHO_URLS": "off",  # the inventory asks no public IP-echo service
    # The test engine's hard open-file limit is 20000; containers asking for more do not start.
    "ORVANE_CONTAINER_NOFILE": "20000",
}
AGENT_TEST_CONFIG: dict[str, Any] = {
    "auto_update_enabled": False,
}


def missing(reason: str) -> NoReturn:
    """A required part is absent: fail under CI, skip elsewhere (both end the test)."""
    if IN_CI:
        pytest.fail(reason + " (required under CI=true)", pytrace=False)
    pytest.skip(reason)


def wait_for(predicate: Callable[[], Any], timeout: float = 10.0, interval: float = 0.05,
             message: str | Callable[[], str] = "condition") -> Any:
    """Polls predicate until it returns a truthy value (returned) or the deadline passes
    (AssertionError naming the condition)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            text = message() if callable(message) else message
            raise AssertionError(f"timed out after {timeout:.1f}s waiting for {text}")
        time.sleep(interval)


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------------------
# Log lines: time=... level=INFO msg="..." key=value key="quoted \"value\""
# ---------------------------------------------------------------------------------------

_ESCAPES = {'"': '"', "\\": "\\", "n": "\n", "r": "\r", "t": "\t"}


def parse_log_line(line: str) -> dict[str, str] | None:
    """The key=value fields of one log line, or None when the line is not a log line."""
    fields: dict[str, str] = {}
    i, n = 0, len(line)
    while i < n:
        while i < n and line[i] == " ":
            i += 1
        if i >= n:
            break
        eq = line.find("=", i)
        if eq <= i or " " in line[i:eq]:
            return None
        key = line[i:eq]
        i = eq + 1
        if i < n and line[i] == '"':
            i += 1
            buf = []
            while i < n and line[i] != '"':
                c = line[i]
                if c == "\\" and i + 1 < n:
                    nxt = line[i + 1]
                    if nxt == "x" and i + 3 < n:
                        buf.append(chr(int(line[i + 2:i + 4], 16)))
                        i += 4
                        continue
                    buf.append(_ESCAPES.get(nxt, nxt))
                    i += 2
                    continue
                buf.append(c)
                i += 1
            if i >= n:
                return None  # unterminated quote
            i += 1
            fields[key] = "".join(buf)
        else:
            end = line.find(" ", i)
            end = n if end < 0 else end
            fields[key] = line[i:end]
            i = end
    if "level" not in fields or "msg" not in fields:
        return None
    return fields


def find_logs(lines: list[str], msg: str | None = None, level: str | None = None,
              **attrs: str) -> list[dict[str, str]]:
    out = []
    for line in lines:
        rec = parse_log_line(line)
        if rec is None:
            continue
        if msg is not None and rec["msg"] != msg:
            continue
        if level is not None and rec["level"] != level:
            continue
        if any(rec.get(k) != v for k, v in attrs.items()):
            continue
        out.append(rec)
    return out


# ---------------------------------------------------------------------------------------
# The development platform
# ---------------------------------------------------------------------------------------

_instances = itertools.count(1)


class DevPlatform:
    """A running devplatform process and a small client of its admin API."""

    def __init__(self, host_key: str, tmp: Path, extra_args: list[str] | None = None):
        self.host_key = host_key
        env = {k: v for k, v in os.environ.items() if k.upper() not in _SCRUBBED_NAMES}
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        self._stderr_path = tmp / f"devplatform-{next(_instances)}.stderr"
        self._stderr = open(self._stderr_path, "wb")
        self.proc = subprocess.Popen(
            [PYTHON, str(DEVPLATFORM), "--host", "127.0.0.1", "--port", "0", "--host-key", host_key]
            + list(extra_args or []),
            stdout=subprocess.PIPE, stderr=self._stderr, env=env, text=True)
        self.url = self._read_url()

    def _read_url(self) -> str:
        result: dict[str, str] = {}

        def read() -> None:
            line = self.proc.stdout.readline()
            result["line"] = line

        t = threading.Thread(target=read, daemon=True)
        t.start()
        t.join(15)
        line = result.get("line", "")
        m = re.fullmatch(r"devplatform listening on (http://127\.0\.0\.1:(\d+))\n", line)
        if not m:
            self.stop()
            raise RuntimeError(f"devplatform did not start: {line!r}; stderr: {self.stderr()}")
        return m.group(1)

    def stderr(self) -> str:
        try:
            return self._stderr_path.read_text(errors="replace")
        except OSError:
            return ""

    def stop(self) -> int:
        """SIGTERM, then the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
        self._stderr.close()
        return self.proc.returncode

    # -- HTTP ---------------------------------------------------------------------------
    def request(self, method: str, path: str, body: Any = None, headers: dict | None = None,
                raw: bytes | None = None, timeout: float = 30) -> tuple[int, Any, bytes]:
        """(status, decoded JSON or None, raw body) of one request to the platform."""
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        req = urllib.request.Request(self.url + path, data=data, method=method)
        for k, v in (headers or {}).items():
            req.add_header(k, v)
        if data is not None and not any(k.lower() == "content-type" for k in (headers or {})):
            req.add_header("Content-Type", "application/json")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(req, timeout=timeout) as resp:
                status, payload = resp.status, resp.read()
        except urllib.error.HTTPError as exc:
            status, payload = exc.code, exc.read()
        try:
            decoded = json.loads(payload) if payload else None
        except ValueError:
            decoded = None
        return status, decoded, payload

    def admin(self, method: str, path: str, body: Any = None) -> Any:
        status, decoded, payload = self.request(method, "/admin/" + path.lstrip("/"), body)
        if status >= 400:
            raise AssertionError(f"admin {method} {path}: {status} {payload!r}")
        return decoded

    def agent_headers(self, key: str | None = None) -> dict[str, str]:
        key = self.host_key if key is None else key
        return {"X-Host-Key": key, "Authorization": "Bearer " + key}

    # -- admin shortcuts -----------------------------------------------------------------
    def requests(self, path: str | None = None, method: str | None = None, since: int = 0) -> list[dict]:
        q = []
        if path:
            q.append("path=" + urllib.parse.quote(path, safe="/"))
        if method:
            q.append("method=" + method)
        if since:
            q.append(f"since={since}")
        return self.admin("GET", "requests" + ("?" + "&".join(q) if q else ""))

    def last_seq(self) -> int:
        reqs = self.requests()
        return reqs[-1]["seq"] if reqs else 0

    def heartbeats(self) -> list[dict]:
        return self.admin("GET", "heartbeats")

    def statuses(self, job_id: str | None = None) -> list[dict]:
        path = "statuses" + ("?job_id=" + urllib.parse.quote(job_id) if job_id else "")
        return self.admin("GET", path)

    def enqueue_job(self, job: dict, sign: str = "v2", **options: Any) -> dict:
        return self.admin("POST", "jobs", {"job": job, "sign": sign, **options})

    def set_fault(self, path: str, **spec: Any) -> dict:
        return self.admin("POST", "faults", {"path": path, **spec})

    def clear_faults(self) -> None:
        self.admin("DELETE", "faults")

    def set_policy(self, policy: Any) -> None:
        self.admin("POST", "policy", {"policy": policy})

    def set_relay_policy(self, relay_policy: Any) -> None:
        self.admin("POST", "relay_policy", {"relay_policy": relay_policy})



@pytest.fixture
def devplatform(tmp_path: Path, request):
    """A fresh devplatform on a free loopback port with a random host key."""
    platform = DevPlatform("hk-" + secrets.token_hex(16), tmp_path)
    try:
        yield platform
    finally:
        code = platform.stop()
        rep = getattr(request.node, "rep_call", None)
        if (rep is not None and rep.failed) or code != 0:
            print(f"\n=== devplatform exit={code}\n{platform.stderr()}")


# ---------------------------------------------------------------------------------------
# The agent
# ---------------------------------------------------------------------------------------

@pytest.fixture(scope="session")
def agent_bin() -> str:
    path = os.environ.get("AGENT_BIN", "").strip()
    if not path:
        missing("AGENT_BIN is not set: set it to the agent executable to run the end-to-end tests")
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        pytest.fail(f"AGENT_BIN={path!r} is not an executable file", pytrace=False)
    return path


def _docker_engine_answers() -> tuple[bool, str]:
    host = os.environ.get("DOCKER_HOST", "").strip() or "unix:///var/run/docker.sock"
    try:
        if host.startswith("unix://"):
            where = host[len("unix://"):]
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(3)
            s.connect(where)
        elif host.startswith("tcp://"):
            hp = host[len("tcp://"):].rstrip("/")
            h, _, p = hp.rpartition(":")
            s = socket.create_connection((h, int(p)), timeout=3)
        else:
            return False, f"unsupported DOCKER_HOST {host!r}"
        with s:
            s.sendall(b"GET /_ping HTTP/1.0\r\nHost: docker\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        if data.startswith(b"HTTP/1.") and data.split(b" ", 2)[1] == b"200":
            return True, host
        return False, f"Docker engine at {host} answered {data[:60]!r}"
    except OSError as exc:
        return False, f"no Docker engine answers at {host}: {exc}"


@pytest.fixture(scope="session")
def docker_engine(agent_bin: str) -> str:
    ok, detail = _docker_engine_answers()
    if not ok:
        missing(detail + "; the agent needs a Docker engine to start")
    return detail


@pytest.fixture(scope="session", autouse=True)
def engine_leftovers():
    """Clears what test jobs of interrupted runs left on the engine, before and after the
    session: agents re-attach every job container of theirs they find at start."""
    script = REPO_ROOT / "scripts" / "test-leftovers.sh"

    def clean() -> None:
        if _docker_engine_answers()[0]:
            subprocess.run(["bash", str(script), "e2e"], check=False, timeout=300)

    clean()
    yield
    clean()


def _yaml_scalar(v: Any) -> str:
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return repr(v)
    return json.dumps(str(v), ensure_ascii=False)  # a JSON string is a YAML double-quoted scalar


def to_yaml(config: dict) -> str:
    """A small YAML writer for agent.yaml: scalars, lists of scalars or of flat mappings,
    and one level of nested mappings."""
    out = []
    for key, value in config.items():
        if isinstance(value, dict):
            out.append(f"{key}:")
            out.extend(f"  {k}: {_yaml_scalar(v)}" for k, v in value.items())
        elif isinstance(value, (list, tuple)):
            if not value:
                out.append(f"{key}: []")
                continue
            out.append(f"{key}:")
            for item in value:
                if isinstance(item, dict):
                    first = True
                    for k, v in item.items():
                        out.append(f"  {'- ' if first else '  '}{k}: {_yaml_scalar(v)}")
                        first = False
                else:
                    out.append(f"  - {_yaml_scalar(item)}")
        else:
            out.append(f"{key}: {_yaml_scalar(value)}")
    return "\n".join(out) + "\n"


class AgentProcess:
    """One agent process: its output lines (collected by reader threads), its exit code."""

    def __init__(self, argv: list[str], env: dict[str, str], cwd: Path):
        self.argv = argv
        self.env = env
        self.cwd = cwd
        self.stdout_lines: list[str] = []
        self.stderr_lines: list[str] = []
        self._lock = threading.Lock()
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._readers = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, self.stdout_lines), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr_lines), daemon=True),
        ]
        for t in self._readers:
            t.start()

    def _pump(self, stream, sink: list[str]) -> None:
        for raw in iter(stream.readline, b""):
            with self._lock:
                sink.append(raw.decode("utf-8", errors="replace").rstrip("\n"))
        stream.close()

    @property
    def pid(self) -> int:
        return self.proc.pid

    def lines(self) -> list[str]:
        with self._lock:
            return list(self.stdout_lines)

    def errors(self) -> list[str]:
        with self._lock:
            return list(self.stderr_lines)

    def logs(self, msg: str | None = None, level: str | None = None, **attrs: str) -> list[dict]:
        return find_logs(self.lines(), msg=msg, level=level, **attrs)

    def running(self) -> bool:
        return self.proc.poll() is None

    def wait_for_log(self, msg: str, level: str | None = None, timeout: float = 30.0,
                     **attrs: str) -> dict:
        def check():
            found = self.logs(msg=msg, level=level, **attrs)
            if found:
                return found[0]
            if not self.running():
                for t in self._readers:  # the line may still be in the pipe
                    t.join(5)
                found = self.logs(msg=msg, level=level, **attrs)
                if found:
                    return found[0]
                raise AssertionError(
                    f"agent exited with {self.proc.returncode} before logging {msg!r}:\n{self.output()}")
            return None
        return wait_for(check, timeout, message=lambda: f"log {msg!r}:\n{self.output()}")

    def wait_started(self, timeout: float = 60.0) -> dict:
        return self.wait_for_log(START_LINE_MSG, level="INFO", timeout=timeout)

    def signal(self, sig: int = signal.SIGTERM) -> None:
        self.proc.send_signal(sig)

    def wait(self, timeout: float = 30.0) -> int:
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"agent did not exit within {timeout}s:\n{self.output()}")
        for t in self._readers:
            t.join(5)
        return code

    def stop(self, timeout: float = 30.0) -> int:
        """SIGTERM, then the exit code."""
        if self.running():
            self.signal(signal.SIGTERM)
        return self.wait(timeout)

    def kill(self) -> None:
        if self.running():
            self.proc.kill()
            self.proc.wait()
        for t in self._readers:
            t.join(5)

    def output(self, last: int = 60) -> str:
        out = self.lines()[-last:]
        err = self.errors()[-last:]
        return "--- stdout ---\n" + "\n".join(out) + "\n--- stderr ---\n" + "\n".join(err)


class AgentFactory:
    """Builds agent runs inside one test's temporary directory."""

    def __init__(self, agent_bin: str, tmp: Path):
        self.agent_bin = agent_bin
        self.tmp = tmp
        self.started: list[AgentProcess] = []
        self.health_port = 0

    def environment(self, platform: DevPlatform | None = None, host_key: str | None = None,
                    extra: dict[str, str | None] | None = None) -> dict[str, str]:
        """The scrubbed environment: HOST_KEY and SERVER_URL from the platform (when given),
        loopback health and piece-server addresses, self-update off, TMPDIR in the test's
        directory. extra adds variables; a None value removes one."""
        env = {k: v for k, v in os.environ.items()
               if k.upper() not in _SCRUBBED_NAMES and not k.upper().startswith(_SCRUBBED_PREFIXES)}
        tmpdir = self.tmp / "tmp"
        tmpdir.mkdir(exist_ok=True)
        self.health_port = free_port()
        env.update(AGENT_TEST_ENV)
        env.update({
            "ORVANE_HEALTH_ADDR": f"127.0.0.1:{self.health_port}",
            "ORVANE_MODEL_P2P_ADDR": f"127.0.0.1:{free_port()}",
            "TMPDIR": str(tmpdir),
        })
        if platform is not None:
            env["SERVER_URL"] = platform.url
            env["HOST_KEY"] = platform.host_key if host_key is None else host_key
        elif host_key is not None:
            env["HOST_KEY"] = host_key
        for k, v in (extra or {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def write_config(self, config: dict | None = None, name: str = "agent.yaml") -> Path:
        """Writes agent.yaml (data_dir inside the test's directory unless config sets it)."""
        data = {"data_dir": str(self.tmp / "data"), **AGENT_TEST_CONFIG}
        data.update(config or {})
        path = self.tmp / name
        path.write_text(to_yaml(data), encoding="utf-8")
        return path

    def start(self, platform: DevPlatform | None = None, config: dict | None = None,
              args: list[str] | None = None, env: dict[str, str | None] | None = None,
              host_key: str | None = None, config_name: str = "agent.yaml") -> AgentProcess:
        """Starts the agent with -config <tmp>/agent.yaml (written from config) and the
        environment of environment(); returns at once."""
        ok, detail = _docker_engine_answers()
        if not ok:
            missing(detail + "; the agent needs a Docker engine to start")
        cfg = self.write_config(config, config_name)
        argv = [self.agent_bin, "-config", str(cfg)] + list(args or [])
        agent = AgentProcess(argv, self.environment(platform, host_key, env), self.tmp)
        self.started.append(agent)
        return agent

    def spawn(self, argv_tail: list[str], env: dict[str, str]) -> AgentProcess:
        """Starts the agent with exactly these arguments and this whole environment."""
        agent = AgentProcess([self.agent_bin] + list(argv_tail), env, self.tmp)
        self.started.append(agent)
        return agent

    def run(self, args: list[str], env: dict[str, str | None] | None = None,
            platform: DevPlatform | None = None, timeout: float = 30.0) -> AgentProcess:
        """Runs the agent with exactly args (no -config added) to completion."""
        agent = AgentProcess([self.agent_bin] + list(args), self.environment(platform, None, env), self.tmp)
        self.started.append(agent)
        agent.wait(timeout)
        return agent


@pytest.fixture
def agents(agent_bin: str, tmp_path: Path, request):
    """Factory of agent processes; every agent still running at the end is killed and its
    output attached to the failure report."""
    factory = AgentFactory(agent_bin, tmp_path)
    yield factory
    for agent in factory.started:
        if agent.running():
            agent.kill()
        rep = getattr(request.node, "rep_call", None)
        if rep is not None and rep.failed:
            print(f"\n=== agent {agent.argv[1:]} exit={agent.proc.returncode}\n{agent.output(200)}")


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


@pytest.fixture
def running_agent(agents: AgentFactory, devplatform: DevPlatform, docker_engine: str):
    """An agent started against the devplatform and past its start-up line."""
    agent = agents.start(devplatform)
    agent.wait_started()
    return agent


# ---------------------------------------------------------------------------------------
# A Docker engine seen through one test's label
# ---------------------------------------------------------------------------------------

SCOPE_LABEL = "orvane.e2e.scope"

_API_PREFIX = r"(?:/v[0-9.]+)?"
_CREATE_PATHS = re.compile(_API_PREFIX + r"/(?:containers|networks|volumes)/create")
_LIST_PATH = re.compile(_API_PREFIX + r"/containers/json")


class ScopedDockerEngine:
    """A pass-through to the shared Docker engine on a private unix socket, for an agent
    that must see only its own test's containers. Every container, network and volume
    created through it carries SCOPE_LABEL=<token>, and every container listing asks for
    that label as well, the way the executor's extra labels scope a test executor. The
    agent's start-up reconciliation then neither re-attaches, pauses nor removes the
    containers of other runs on the same engine, whatever those runs are doing.

    Requests are parsed only to find their ends and rewrite those two kinds; answers and
    upgraded (hijacked) streams are passed through byte for byte. Runs its own event loop
    on a thread; close() ends it and every connection."""

    def __init__(self, upstream: str):
        self.token = secrets.token_hex(6)
        self.label = f"{SCOPE_LABEL}={self.token}"
        self._dir = Path(tempfile.mkdtemp(prefix="e2e-docker-"))
        self.path = self._dir / "docker.sock"
        self.host = "unix://" + str(self.path)
        if not upstream.startswith("unix://"):
            raise RuntimeError(f"ScopedDockerEngine needs a unix engine socket, not {upstream!r}")
        self._upstream = upstream[len("unix://"):]
        self._tasks: set = set()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self._server = asyncio.run_coroutine_threadsafe(
            asyncio.start_unix_server(self._serve, path=str(self.path), limit=1 << 20),
            self._loop).result(10)

    def close(self) -> None:
        async def shut() -> None:
            self._server.close()
            for task in list(self._tasks):
                task.cancel()
            await asyncio.gather(*self._tasks, return_exceptions=True)

        asyncio.run_coroutine_threadsafe(shut(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()
        try:
            self.path.unlink()
            self._dir.rmdir()
        except OSError:
            pass

    # -- rewriting --------------------------------------------------------------------------
    def _scoped_filters(self, raw: str | None) -> str:
        filters = json.loads(raw) if raw else {}
        labels = filters.get("label")
        if isinstance(labels, dict):  # the older {"k=v": true} form
            labels[self.label] = True
        else:
            filters["label"] = list(labels or []) + [self.label]
        return json.dumps(filters)

    def _rewrite(self, method: str, target: str, body: bytes) -> tuple[str, bytes | None]:
        """The request target and, when changed, the new body."""
        parts = urllib.parse.urlsplit(target)
        if method == "GET" and _LIST_PATH.fullmatch(parts.path):
            query = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
            filters = next((v for k, v in query if k == "filters"), None)
            query = [(k, v) for k, v in query if k != "filters"]
            query.append(("filters", self._scoped_filters(filters)))
            scoped = parts._replace(query=urllib.parse.urlencode(query))
            return urllib.parse.urlunsplit(scoped), None
        if method == "POST" and _CREATE_PATHS.fullmatch(parts.path) and body:
            doc = json.loads(body)
            labels = doc.get("Labels") or {}
            labels[SCOPE_LABEL] = self.token
            doc["Labels"] = labels
            return target, json.dumps(doc).encode()
        return target, None

    # -- the connection -----------------------------------------------------------------------
    async def _serve(self, client_r, client_w) -> None:
        task = asyncio.current_task()
        self._tasks.add(task)
        up_w = None
        answers = None
        try:
            up_r, up_w = await asyncio.open_unix_connection(self._upstream, limit=1 << 20)
            answers = asyncio.ensure_future(self._pipe(up_r, client_w))
            await self._requests(client_r, up_w)
            # The client closed its side (or upgraded and then closed): let the answer finish.
            await answers
        except (asyncio.CancelledError, OSError, asyncio.IncompleteReadError,
                asyncio.LimitOverrunError, ValueError):
            pass
        finally:
            if answers is not None:
                answers.cancel()
            for w in (client_w, up_w):
                if w is not None:
                    w.close()
            self._tasks.discard(task)

    async def _pipe(self, reader, writer) -> None:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
        writer.close()

    async def _requests(self, reader, up_w) -> None:
        while True:
            try:
                head = await reader.readuntil(b"\r\n\r\n")
            except asyncio.IncompleteReadError:
                break
            lines = head[:-4].decode("latin-1").split("\r\n")
            method, target, version = lines[0].split(" ", 2)
            headers = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:] if line]
            names = {k.lower(): v for k, v in headers}
            chunked = "chunked" in names.get("transfer-encoding", "").lower()
            raw_body = b""
            body = b""
            if chunked:
                while True:
                    size_line = await reader.readuntil(b"\r\n")
                    size = int(size_line.split(b";")[0].strip(), 16)
                    raw_body += size_line
                    if size == 0:  # the last chunk: trailers up to an empty line
                        while True:
                            line = await reader.readuntil(b"\r\n")
                            raw_body += line
                            if line == b"\r\n":
                                break
                        break
                    chunk = await reader.readexactly(size + 2)
                    raw_body += chunk
                    body += chunk[:-2]
            elif names.get("content-length"):
                raw_body = body = await reader.readexactly(int(names["content-length"]))
            new_target, new_body = self._rewrite(method, target, body)
            if new_body is not None:
                headers = [(k, v) for k, v in headers
                           if k.lower() not in ("content-length", "transfer-encoding")]
                headers.append(("Content-Length", str(len(new_body))))
                raw_body = new_body
            out = [f"{method} {new_target} {version}"] + [f"{k}: {v}" for k, v in headers]
            up_w.write(("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + raw_body)
            await up_w.drain()
            if "upgrade" in names.get("connection", "").lower():
                # A hijacked stream from here on: raw bytes both ways.
                while True:
                    data = await reader.read(65536)
                    if not data:
                        break
                    up_w.write(data)
                    await up_w.drain()
                break
        if up_w.can_write_eof():
            up_w.write_eof()


@pytest.fixture
def scoped_docker(docker_engine: str):
    """A ScopedDockerEngine for this test; everything created through it is removed afterwards."""
    if not docker_engine.startswith("unix://"):
        missing(f"the scoped engine needs a unix engine socket, not {docker_engine}")
    engine = ScopedDockerEngine(docker_engine)
    try:
        yield engine
    finally:
        engine.close()
        label = ["--filter", f"label={engine.label}"]
        for listing, removal in ((["ps", "-aq"], ["rm", "-f"]),
                                 (["network", "ls", "-q"], ["network", "rm"]),
                                 (["volume", "ls", "-q"], ["volume", "rm", "-f"])):
            found = subprocess.run(["docker", *listing, *label], capture_output=True, text=True,
                                   timeout=60).stdout.split()
            if found:
                subprocess.run(["docker", *removal, *found], capture_output=True, timeout=60)
