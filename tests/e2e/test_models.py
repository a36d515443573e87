"""Model distribution end to end: devplatform signs manifests for the agent's host, mints piece
tokens and serves the artifact as a byte-range origin; the agent pulls the artifact into its
model cache, serves later pulls from that cache, and deploys artifacts into a running job's
container (a single file, and a tar.gz unpacked on the host and copied as a directory).

The origin is on loopback, so the agent runs with the demo switches that open private
origins; everything else is the production path.
"""

from __future__ import annotations

import hashlib
import hmac
import io
import json
import secrets
import sys
import tarfile
import time
import urllib.request
from pathlib import Path

import pytest

from conftest import DEVPLATFORM_DIR, DevPlatform, wait_for
from test_jobs import (FAST, SERVE, docker, job_containers, job_ids, job_image,  # noqa: F401
                       new_job_id, run_job, statuses, wait_status)

sys.path.insert(0, str(DEVPLATFORM_DIR))
import models  # noqa: E402

PRIVATE_ORIGIN = {"ORVANE_ISOLATED_DEMO": "1", "ORVANE_ALLOW_PRIVATE_MODEL_ORIGIN": "1"}


def test_vectors_file_is_what_the_signer_writes():
    committed = json.loads((DEVPLATFORM_DIR / "model_vectors.json").read_text(encoding="utf-8"))
    assert committed == json.loads(json.dumps(models._vectors()))
    # The documented example payload.
    m = {"artifact_id": "a1", "name": "m", "origin_uri": "", "total_size": 8, "piece_size": 4,
         "pieces": [{"index": 0, "offset": 0, "size": 4, "sha256": "D0"},
                    {"index": 1, "offset": 4, "size": 4, "sha256": "D1"}]}
    assert models.manifest_sign_payload(m) == (
        '{"artifact_id":"a1","name":"m","origin_uri":"","total_size":8,"piece_size":4,'
        '"pieces":[{"index":0,"offset":0,"size":4,"sha256":"D0"},'
        '{"index":1,"offset":4,"size":4,"sha256":"D1"}],"pack_format":""}')
    assert '"pieces":null' in models.manifest_sign_payload({**m, "pieces": []})


def _get(url: str, headers: dict | None = None) -> tuple[int, dict, bytes]:
    req = urllib.request.Request(url, headers=headers or {})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(req, timeout=30) as resp:
            return resp.status, dict(resp.headers), resp.read()
    except urllib.error.HTTPError as exc:
        return exc.code, dict(exc.headers), exc.read()


def test_devplatform_signs_manifests_mints_tokens_and_serves_ranges(devplatform, tmp_path):
    data = secrets.token_bytes(10_000)
    path = tmp_path / "artifact.bin"
    path.write_bytes(data)
    signed = devplatform.admin("POST", "models/art-1", {"path": str(path), "piece_size": 4096})
    key = models.host_scoped_key(devplatform.host_key)
    payload = models.manifest_sign_payload(signed)
    want = hmac.new(key.encode(), payload.encode(), hashlib.sha256).hexdigest()
    assert signed["signature"] == want
    assert [p["size"] for p in signed["pieces"]] == [4096, 4096, 1808]
    assert signed["pieces"][2]["sha256"] == hashlib.sha256(data[8192:]).hexdigest()

    # The agent API hands out the same manifest.
    status, body, _ = devplatform.request("GET", "/api/v1/agent/model-artifacts/art-1/manifest",
                                          headers=devplatform.agent_headers())
    assert status == 200 and body == signed

    status, headers, got = _get(signed["origin_uri"], {"Range": "bytes=4096-8191"})
    assert status == 206 and got == data[4096:8192]
    assert headers["Content-Range"] == "bytes 4096-8191/10000"
    status, _, got = _get(signed["origin_uri"])
    assert status == 200 and got == data
    log = devplatform.admin("GET", "models/origin-log")
    assert [(e["start"], e["end"]) for e in log] == [(4096, 8191), (0, 9999)]

    peers = devplatform.admin("POST", "models/art-1/peers", {"peers": [
        {"host_id": "host-b", "relay_url": "http://127.0.0.1:1", "completed_pieces": [0, 2],
         "host_key": "key of b"}]})["peers"]
    p = peers[0]
    assert p["token"] == models.piece_token(models.host_scoped_key("key of b"), "art-1", "host-b",
                                            p["token_expires"])
    assert p["token_expires"] > time.time()


@pytest.fixture
def model_agent(agents, devplatform, docker_engine, job_image):  # noqa: F811
    agent = agents.start(devplatform, config=FAST, env=PRIVATE_ORIGIN)
    agent.wait_started()
    # The INSECURE warning of the switch that opens private origins.
    assert any("INSECURE" in line and "MODEL" in line.upper() for line in agent.lines()), \
        agent.output()
    return agent


def _publish(devplatform, tmp_path: Path, artifact_id: str, data: bytes, **extra) -> dict:
    path = tmp_path / f"{artifact_id}.src"
    path.write_bytes(data)
    return devplatform.admin("POST", f"models/{artifact_id}",
                             {"path": str(path), "piece_size": 64 * 1024, **extra})


def _pull_job(job_id: str, artifact_id: str, target: str = "", **extra) -> dict:
    job = {"id": job_id, "action": "pull_model", "artifact_id": artifact_id,
           "pull_id": "pull-" + secrets.token_hex(4)}
    if target:
        job["target_path"] = target
    job.update(extra)
    return job


def test_pull_fills_the_cache_and_a_second_pull_is_served_from_it(devplatform, model_agent,
                                                                  agents, tmp_path):
    data = secrets.token_bytes(300_000)
    manifest = _publish(devplatform, tmp_path, "m-cache", data)
    job_id = "pull-e2e-" + secrets.token_hex(4)
    devplatform.enqueue_job(_pull_job(job_id, "m-cache"))
    done = wait_status(devplatform, job_id, "deploy_exec_done", timeout=90)
    assert done["connection_info"]["artifact_id"] == "m-cache"
    cached = agents.tmp / "data" / "model-cache" / "m-cache" / "artifact.bin"
    assert cached.read_bytes() == data
    origin = [e for e in devplatform.admin("GET", "models/origin-log")
              if e["artifact_id"] == "m-cache"]
    assert len(origin) == len(manifest["pieces"]) == 5
    reports = [r["body"] for r in devplatform.admin("GET", "model-cache-reports")]
    assert reports and reports[-1]["completed_pieces"] == [0, 1, 2, 3, 4]
    assert all(r["artifact_id"] == "m-cache" for r in reports)

    second = "pull-e2e-" + secrets.token_hex(4)
    devplatform.enqueue_job(_pull_job(second, "m-cache"))
    wait_status(devplatform, second, "deploy_exec_done", timeout=90)
    origin_after = [e for e in devplatform.admin("GET", "models/origin-log")
                    if e["artifact_id"] == "m-cache"]
    assert origin_after == origin  # nothing fetched again


def test_deploy_into_a_running_job(devplatform, model_agent, job_image, job_ids,  # noqa: F811
                                   tmp_path):
    job_id = new_job_id(job_ids)
    devplatform.enqueue_job(run_job(job_id, job_image, SERVE + " && sleep 600",
                                    exposed_ports={"8000/tcp": ""}))
    wait_status(devplatform, job_id, "running", timeout=90)
    container = job_containers(job_id)[0]

    weights = secrets.token_bytes(100_000)
    _publish(devplatform, tmp_path, "m-file", weights, name="org/model.safetensors")
    devplatform.enqueue_job(_pull_job(job_id, "m-file", "/workspace/models/",
                                      post_start_cmds=["ls /workspace/models"]))
    done = wait_status(devplatform, job_id, "deploy_exec_done", timeout=90)
    assert done.get("error_message") in ("", None), done
    got = docker("exec", container, "sha256sum", "/workspace/models/model.safetensors")
    assert got.split()[0] == hashlib.sha256(weights).hexdigest()

    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, body in (("cfg/config.json", b"{}"), ("shards/a.bin", b"shard a")):
            info = tarfile.TarInfo(name)
            info.size = len(body)
            tar.addfile(info, io.BytesIO(body))
    _publish(devplatform, tmp_path, "m-tgz", buf.getvalue(), pack_format="tar_gz")
    before = len(statuses(devplatform, job_id))
    devplatform.enqueue_job(_pull_job(job_id, "m-tgz", "/workspace/tree"))

    def second_done():
        later = statuses(devplatform, job_id)[before:]
        return next((s for s in later if s["status"].startswith("deploy_exec")), None)
    final = wait_for(second_done, 90, 0.2, message="the archive deploy")
    assert final["status"] == "deploy_exec_done", final
    assert docker("exec", container, "cat", "/workspace/tree/shards/a.bin") == "shard a"
    assert docker("exec", container, "cat", "/workspace/tree/cfg/config.json") == "{}"
    phases = [r["body"].get("phase") for r in devplatform.admin("GET", "model-cache-reports")
              if r["body"]["artifact_id"] == "m-tgz"]
    assert "extracting" in phases and "copying" in phases


def test_second_host_is_served_by_the_first_hosts_piece_server(devplatform, model_agent, agents,
                                                               tmp_path):
    """Two agents, each with its own platform view and cache: host B's pull of an artifact that
    host A holds goes to A's piece server with the token minted for A, not to the origin."""
    data = secrets.token_bytes(200_000)
    _publish(devplatform, tmp_path, "m-p2p", data)
    first = "pull-e2e-" + secrets.token_hex(4)
    devplatform.enqueue_job(_pull_job(first, "m-p2p"))
    wait_status(devplatform, first, "deploy_exec_done", timeout=90)
    host_a = devplatform.admin("GET", "state")["host_id"]
    relay_a = [r["body"]["relay_url"] for r in devplatform.admin("GET", "model-cache-reports")][-1]
    assert relay_a == "http://127.0.0.1:" + model_agent.env["ORVANE_MODEL_P2P_ADDR"].split(":")[1]

    # Host B: the same host key (so the same manifest signature), its own platform and cache.
    platform_b = DevPlatform(devplatform.host_key, tmp_path, ["--host-id", "host-b"])
    try:
        manifest = _publish(platform_b, tmp_path, "m-p2p", data)
        peers = platform_b.admin("POST", "models/m-p2p/peers", {"peers": [
            {"host_id": host_a, "relay_url": relay_a, "host_key": devplatform.host_key,
             "completed_pieces": [p["index"] for p in manifest["pieces"]]}]})["peers"]
        agent_b = agents.start(platform_b, config={**FAST, "data_dir": str(tmp_path / "data-b")},
                               env=PRIVATE_ORIGIN, config_name="agent-b.yaml")
        agent_b.wait_started()
        second = "pull-e2e-" + secrets.token_hex(4)
        platform_b.enqueue_job(_pull_job(second, "m-p2p"))
        wait_status(platform_b, second, "deploy_exec_done", timeout=90)
        assert (tmp_path / "data-b" / "model-cache" / "m-p2p" / "artifact.bin").read_bytes() == data
        assert platform_b.admin("GET", "models/origin-log") == []
        # The token travelled in the query; neither agent wrote it down.
        assert not any(peers[0]["token"] in line for line in agent_b.lines() + model_agent.lines())
        agent_b.stop()
    finally:
        platform_b.stop()
