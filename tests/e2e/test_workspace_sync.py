"""Workspace sync and batch prompt jobs end to end: a job's sync server reached the way the
platform reaches it (through the agent's relay dial connection, with the port and token of the
job's connection info), and a batch written into the running instance's container.
"""

from __future__ import annotations

import asyncio
import json
import random
import socket
import subprocess

import aiohttp
import pytest

from conftest import DEVPLATFORM_DIR, PYTHON, wait_for
from test_jobs import (FAST, SERVE, docker, job_containers, job_ids, job_image,  # noqa: F401
                       new_job_id, run_job, statuses, wait_status)
import workspace_sync


@pytest.fixture
def sync_agent(agents, devplatform, docker_engine, job_image):  # noqa: F811
    agent = agents.start(devplatform, config=FAST)
    agent.wait_started()
    return agent


def start_instance(devplatform, job_image, job_ids) -> tuple[str, dict]:  # noqa: F811
    job_id = new_job_id(job_ids)
    devplatform.enqueue_job(run_job(job_id, job_image, SERVE + " && sleep 600",
                                    exposed_ports={"8000/tcp": ""}))
    running = wait_status(devplatform, job_id, "running", timeout=90)
    return job_id, running["connection_info"]


def admin_raw(devplatform, method: str, path: str, data: bytes | None = None) -> tuple[int, bytes]:
    status, _, payload = devplatform.request(method, path, raw=data,
                                             headers={"Content-Type": "application/octet-stream"},
                                             timeout=120)
    return status, payload


def in_container(job_id: str, *cmd: str) -> str:
    return docker("exec", job_containers(job_id)[0], *cmd)


def test_workspace_sync_through_the_relay_and_directly(devplatform, sync_agent, job_image,
                                                       job_ids, tmp_path):  # noqa: F811
    job_id, conn = start_instance(devplatform, job_image, job_ids)
    port, token = conn["workspace_sync_port"], conn["workspace_sync_token"]
    assert isinstance(port, int) and port > 0
    assert len(token) == 32 and all(c in "0123456789abcdef" for c in token)
    # The token is a credential: the agent never logs it.
    assert not any(token in line for line in sync_agent.lines())

    base = f"/admin/jobs/{job_id}/workspace"
    status, body = admin_raw(devplatform, "GET", base + "/health")
    assert (status, body) == (200, b'{"ok":true}')
    status, body = admin_raw(devplatform, "GET", base + "/list")
    assert (status, body) == (200, b'{"files":null}\n')

    text = "héllo 'world' $HOME\n".encode()
    assert admin_raw(devplatform, "PUT", base + "/file?path=notes%20one.txt", text)[0] == 204
    assert admin_raw(devplatform, "GET", base + "/file?path=notes%20one.txt") == (200, text)
    assert in_container(job_id, "cat", "/workspace/notes one.txt") == text.decode().strip()

    # A chunked upload, chunks in random order, lands whole.
    data = random.Random(7).randbytes(600_000)
    status, body = admin_raw(devplatform, "PUT",
                             base + "/file?path=big.bin&chunk_size=131072&shuffle=1", data)
    assert status == 204, body
    assert admin_raw(devplatform, "GET", base + "/file?path=big.bin") == (200, data)
    listed = json.loads(admin_raw(devplatform, "GET", base + "/list")[1])["files"]
    assert {f["path"]: f["size"] for f in listed} == {"notes one.txt": len(text), "big.bin": len(data)}

    # Refusals come back as the agent gave them.
    status, body = admin_raw(devplatform, "GET", base + "/file?path=../etc/passwd")
    assert (status, body) == (400, b"path escapes workspace\n")
    status, body = admin_raw(devplatform, "PUT", base + "/file?path=no/such/dir.txt", b"x")
    assert (status, body) == (500, b"write failed\n")

    # The client module straight to the server's port (the agent's own machine).
    async def direct() -> tuple[list, bytes]:
        async with aiohttp.ClientSession(trust_env=False) as session:
            client = workspace_sync.SyncClient(
                workspace_sync.direct_send(session, f"http://127.0.0.1:{port}"), job_id, token)
            await client.upload_chunked("direct.bin", data[:50_000], 16_384, order=[3, 1, 0, 2],
                                        parallel=2)
            return await client.list(), await client.get("direct.bin")
    files, fetched = asyncio.run(direct())
    assert fetched == data[:50_000]
    assert "direct.bin" in {f["path"] for f in files}

    # And its command line, through devplatform's admin routes.
    tool = [PYTHON, str(DEVPLATFORM_DIR / "workspace_sync.py"), devplatform.url, job_id]
    src = tmp_path / "cli.bin"
    src.write_bytes(data[:300_000])
    put = subprocess.run(tool + ["put", "cli.bin", str(src), "--chunk-size", "100000",
                                 "--shuffle"], capture_output=True, text=True, timeout=120)
    assert put.returncode == 0, put.stderr
    got = subprocess.run(tool + ["get", "cli.bin"], capture_output=True, timeout=120)
    assert got.returncode == 0 and got.stdout == data[:300_000]
    listed = subprocess.run(tool + ["list"], capture_output=True, text=True, timeout=120)
    assert "cli.bin" in {f["path"] for f in json.loads(listed.stdout)}
    missing = subprocess.run(tool + ["get", "nope.txt"], capture_output=True, text=True,
                             timeout=120)
    assert missing.returncode == 1 and "HTTP 404" in missing.stderr


def _port_closed(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return False
    except OSError:
        return True


def test_batch_writes_every_prompt_and_the_server_stops_with_the_job(devplatform, sync_agent,
                                                                     job_image, job_ids):  # noqa: F811
    job_id, conn = start_instance(devplatform, job_image, job_ids)
    prompts = ["plain", "it's \"quoted\" $(touch /workspace/pwned) `id`", "two\nlines\n", 7,
               {"role": "user"}]
    devplatform.admin("POST", "batch", {"instance_id": job_id, "batch_job_id": "b-e2e",
                                        "prompts": prompts})
    done = wait_status(devplatform, job_id, "deploy_exec_done", timeout=90)
    assert done["connection_info"] == {"batch_job_id": "b-e2e"}
    progress = [r["body"] for r in devplatform.admin("GET", "batch-progress?batch_job_id=b-e2e")]
    assert [(p.get("completed"), p.get("status")) for p in progress] == \
        [(1, "running"), (2, "running"), (3, "running"), (4, "running"), (5, "running"),
         (5, "completed")]
    assert all(p["instance_id"] == job_id for p in progress)
    out = "/workspace/output/batch/b-e2e/"
    container = job_containers(job_id)[0]
    for i, want in enumerate(["plain", prompts[1], "two\nlines\n", "7", '{"role":"user"}']):
        got = docker_bytes(container, out + f"{i:04d}.txt")
        assert got == want.encode(), (i, got)
    assert docker("exec", container, "ls", "/workspace/", check=False).split() == ["output"]

    # The instance's sync server ends with it.
    port = conn["workspace_sync_port"]
    assert not _port_closed(port)
    devplatform.enqueue_job({"id": job_id, "action": "stop"})
    wait_status(devplatform, job_id, "stopped", timeout=60)
    wait_for(lambda: _port_closed(port), 10, message="the sync server to close")


def docker_bytes(container: str, path: str) -> bytes:
    out = subprocess.run(["docker", "exec", container, "cat", path], capture_output=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout

