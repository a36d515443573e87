"""The development platform itself: authentication, recording, jobs and their signatures,
scripted faults, the relay long poll and the state file."""

from __future__ import annotations

import hashlib
import hmac
import http.client
import json
import struct
import threading
import time
import urllib.parse

import pytest

from conftest import DevPlatform, wait_for

import signing

AGENT_ROUTES = [
    ("POST", "/api/v1/agent/heartbeat", {"hostname": "h"}),
    ("GET", "/api/v1/agent/jobs", None),
    ("POST", "/api/v1/agent/jobs/status", {"job_id": "j", "status": "running"}),
    ("GET", "/api/v1/agent/relay/pending?timeout=0", None),
    ("POST", "/api/v1/agent/relay/complete", {"job_id": "r", "status_code": 200, "headers": None,
                                               "body_b64": "", "error": ""}),
    ("GET", "/api/v1/agent/model-artifacts/a1/manifest", None),
    ("GET", "/api/v1/agent/model-peers/a1", None),
    ("POST", "/api/v1/agent/model-cache/report", {"artifact_id": "a1", "completed_pieces": None, "relay_url": ""}),
    ("POST", "/api/v1/agent/batch-jobs/progress", {"instance_id": "i", "batch_job_id": "b"}),
    ("GET", "/api/v1/releases/check?component=host_agent&channel=stable&platform=linux&current_version=1", None),
    ("POST", "/api/agent/host/inventory", {"os": {"type": "linux"}}),
]


def test_every_agent_route_needs_both_host_headers(devplatform: DevPlatform):
    key = devplatform.host_key
    header_sets = [
        ({}, 401),
        ({"X-Host-Key": key}, 401),
        ({"Authorization": "Bearer " + key}, 401),
        ({"X-Host-Key": key, "Authorization": key}, 401),
        ({"X-Host-Key": key + "x", "Authorization": "Bearer " + key}, 401),
        ({"X-Host-Key": key, "Authorization": "Bearer " + key + "x"}, 401),
    ]
    for method, path, body in AGENT_ROUTES:
        for headers, want in header_sets:
            status, decoded, _ = devplatform.request(method, path, body, headers=headers)
            assert (status, decoded) == (want, {"error": "unauthorized"}), (path, headers)
        status, _, raw = devplatform.request(method, path, body, headers=devplatform.agent_headers())
        expected = 404 if path.endswith("/manifest") else 200  # no manifest was published
        assert status == expected, (path, raw)
    recorded = devplatform.requests()
    assert len(recorded) == len(AGENT_ROUTES) * (len(header_sets) + 1)
    assert [r["status"] for r in recorded[:len(header_sets)]] == [401] * len(header_sets)


def test_heartbeat_answer_follows_admin_settings_and_body_is_kept_raw(devplatform: DevPlatform):
    raw = b'{"status":"online","hostname":"h1","gpus":null,"resources":{"b":1,"a":2}}'
    status, answer, _ = devplatform.request("POST", "/api/v1/agent/heartbeat", raw=raw,
                                            headers=devplatform.agent_headers())
    assert status == 200
    assert list(answer) == ["host_id", "policy", "relay_policy"]
    assert answer["host_id"].startswith("host-")
    assert answer["policy"]["reserved_gpu_util_pct"] == 30
    assert answer["relay_policy"] == {"blocked": False, "reason": "", "until": 0}

    devplatform.admin("POST", "host", {"host_id": "host-fixed"})
    devplatform.set_policy({"reserved_gpu_util_pct": 5, "protected_processes": ["game.exe"]})
    devplatform.set_relay_policy({"blocked": True, "until": "2030-01-01T00:00:00Z"})
    _, answer, _ = devplatform.request("POST", "/api/v1/agent/heartbeat", {}, headers=devplatform.agent_headers())
    assert answer == {"host_id": "host-fixed",
                      "policy": {"reserved_gpu_util_pct": 5, "protected_processes": ["game.exe"]},
                      "relay_policy": {"blocked": True, "until": "2030-01-01T00:00:00Z"}}

    devplatform.admin("POST", "policy", {})  # no "policy" key: left out of the answer
    devplatform.set_relay_policy(None)        # explicit null
    _, answer, raw_answer = devplatform.request("POST", "/api/v1/agent/heartbeat", {},
                                                headers=devplatform.agent_headers())
    assert answer == {"host_id": "host-fixed", "relay_policy": None}

    beats = devplatform.heartbeats()
    assert len(beats) == 3
    assert beats[0]["raw"] == raw.decode()
    assert beats[0]["body"]["resources"] == {"b": 1, "a": 2}
    assert beats[0]["headers"]["x-host-key"] == devplatform.host_key


def _hand_signature(secret: str, job: dict) -> str:
    payload = signing.canonical_json(signing.sign_payload_v2(job))
    parts = [b"orvane.agent.job.signature", b"2", job["id"].encode(), job["action"].encode(),
             job["job_nonce"].encode(), str(job["job_expires"]).encode(), payload.encode()]
    msg = b"".join(struct.pack(">Q", len(p)) + p for p in parts)
    return hmac.new(secret.encode(), msg, hashlib.sha256).hexdigest()


def _poll(devplatform: DevPlatform) -> list[dict]:
    status, body, raw = devplatform.request("GET", "/api/v1/agent/jobs", headers=devplatform.agent_headers())
    assert status == 200, raw
    return body["jobs"]


def test_enqueued_jobs_are_signed_and_listed_until_final_status(devplatform: DevPlatform):
    before = int(time.time())
    answer = devplatform.enqueue_job({"id": "job-run", "action": "run", "image": "img@sha256:ab&",
                                      "env": {"B": "1", "A": "2"}}, expires_in=600)
    after = int(time.time())
    job = answer["job"]
    assert job["signature_version"] == 2
    assert len(job["job_nonce"]) == 32
    assert before + 600 <= job["job_expires"] <= after + 600
    assert job["job_signature_v2"] == _hand_signature(devplatform.host_key, job)
    assert '"image":"img@sha256:ab\\u0026"' in answer["canonical_payload"]
    assert '"env":{"A":"2","B":"1"}' in answer["canonical_payload"]

    once = devplatform.enqueue_job({"id": "job-once", "action": "stop"}, list_times=1)["job"]
    assert [j["id"] for j in _poll(devplatform)] == ["job-run", "job-once"]
    assert _poll(devplatform) == [job]  # listed once only

    for status in ("pulling", "running"):
        devplatform.request("POST", "/api/v1/agent/jobs/status", {"job_id": "job-run", "status": status},
                            headers=devplatform.agent_headers())
        assert _poll(devplatform) == [job]
    devplatform.request("POST", "/api/v1/agent/jobs/status",
                        {"job_id": "job-run", "status": "completed", "error_message": "x"},
                        headers=devplatform.agent_headers())
    assert _poll(devplatform) == []

    statuses = devplatform.statuses("job-run")
    assert [s["body"]["status"] for s in statuses] == ["pulling", "running", "completed"]
    assert statuses[2]["raw"] == '{"job_id": "job-run", "status": "completed", "error_message": "x"}'
    assert devplatform.statuses("job-once") == []
    entries = {e["job"]["id"]: e for e in devplatform.admin("GET", "jobs")}
    assert entries["job-once"]["delisted_reason"] == "list_times reached"
    assert entries["job-run"]["delisted_reason"] == "final status completed"
    assert once["id"] == "job-once"


def test_resigned_job_gets_a_fresh_valid_signature_on_every_listing(devplatform: DevPlatform):
    devplatform.enqueue_job({"id": "job-fresh", "action": "run", "image": "img@sha256:ab"},
                            resign=True, expires_in=120)
    first, second = _poll(devplatform)[0], _poll(devplatform)[0]
    assert first["job_nonce"] != second["job_nonce"]
    for job in (first, second):
        assert job["id"] == "job-fresh" and job["image"] == "img@sha256:ab"
        assert job["job_signature_v2"] == _hand_signature(devplatform.host_key, job)
        assert 0 < job["job_expires"] - time.time() <= 121
    # A tampered job stays tampered on every listing.
    devplatform.enqueue_job({"id": "job-bad", "action": "stop"}, resign=True, tamper=True)
    bad = [j for j in _poll(devplatform) if j["id"] == "job-bad"][0]
    assert bad["job_signature_v2"] != _hand_signature(devplatform.host_key, bad)


def test_job_options_v1_none_tamper_key_and_removal(devplatform: DevPlatform):
    key = devplatform.host_key
    v1 = devplatform.enqueue_job({"id": "j1", "action": "pull_model", "image": "i", "node_id": "n"}, sign="v1")["job"]
    assert v1["signature_version"] == 1 and "job_signature_v2" not in v1
    msg = f"j1|pull_model|{v1['job_nonce']}|{v1['job_expires']}|" + '{"image":"i","node_id":"n"}'
    assert v1["job_signature"] == hmac.new(key.encode(), msg.encode(), hashlib.sha256).hexdigest()

    bare = devplatform.enqueue_job({"id": "j2", "action": "run"}, sign="none")["job"]
    assert bare == {"id": "j2", "action": "run"}

    tampered = devplatform.enqueue_job({"id": "j3", "action": "run", "job_nonce": "fixed",
                                        "job_expires": 1700000000}, tamper=True)["job"]
    good = _hand_signature(key, tampered)
    assert tampered["job_signature_v2"] != good
    assert sum(a != b for a, b in zip(tampered["job_signature_v2"], good)) == 1

    other = devplatform.enqueue_job({"id": "j4", "action": "run", "job_nonce": "fixed",
                                     "job_expires": 1700000000, "signature_version": 3},
                                    sign_key="another-key")["job"]
    assert other["signature_version"] == 3
    assert other["job_signature_v2"] == _hand_signature("another-key", other)

    generated = devplatform.enqueue_job({"action": "run"})["job"]
    assert generated["id"].startswith("job-")

    assert [j["id"] for j in _poll(devplatform)] == ["j1", "j2", "j3", "j4", generated["id"]]
    assert devplatform.admin("DELETE", "jobs/j2") == {"removed": "j2"}
    assert [j["id"] for j in _poll(devplatform)] == ["j1", "j3", "j4", generated["id"]]
    status, _, _ = devplatform.request("POST", "/admin/jobs", {"job": {}, "sign": "v3"})
    assert status == 400


def test_faults_answer_status_drop_and_expire(devplatform: DevPlatform):
    hb = "/api/v1/agent/heartbeat"
    devplatform.set_fault(hb, status=503, count=2)
    codes = [devplatform.request("POST", hb, {}, headers=devplatform.agent_headers())[0] for _ in range(3)]
    assert codes == [503, 503, 200]

    devplatform.set_fault(hb, drop=True, count=1)
    with pytest.raises((http.client.RemoteDisconnected, ConnectionResetError)):
        devplatform.request("POST", hb, {}, headers=devplatform.agent_headers())
    assert devplatform.request("POST", hb, {}, headers=devplatform.agent_headers())[0] == 200

    devplatform.set_fault(hb, status=500, body="plain text failure")  # until cleared
    for _ in range(3):
        status, _, raw = devplatform.request("POST", hb, {}, headers=devplatform.agent_headers())
        assert (status, raw) == (500, b"plain text failure")
    devplatform.set_fault("/api/v1/agent/model-peers/*", status=429, method="GET")
    assert devplatform.request("GET", "/api/v1/agent/model-peers/x", headers=devplatform.agent_headers())[0] == 429
    devplatform.set_fault(hb, delay_ms=50, count=1)  # delay only: then the normal answer
    devplatform.admin("POST", "faults", {"path": hb, "clear": True})
    assert devplatform.request("POST", hb, {}, headers=devplatform.agent_headers())[0] == 200
    devplatform.set_fault(hb, delay_ms=50, count=1)
    assert devplatform.request("POST", hb, {}, headers=devplatform.agent_headers())[0] == 200
    devplatform.clear_faults()
    assert devplatform.admin("GET", "faults") == []

    statuses = [r["status"] for r in devplatform.requests(hb)]
    assert statuses == [503, 503, 200, "dropped", 200, 500, 500, 500, 200, 200]
    # only answered heartbeats count as received
    assert len(devplatform.heartbeats()) == 4


def test_relay_pending_holds_then_answers_empty_or_with_an_item(devplatform: DevPlatform):
    headers = devplatform.agent_headers()
    status, body, _ = devplatform.request("GET", "/api/v1/agent/relay/pending?timeout=0", headers=headers)
    assert (status, body) == (200, {})
    assert devplatform.request("GET", "/api/v1/agent/relay/pending?timeout=x", headers=headers)[0] == 400

    queued = devplatform.admin("POST", "relay/enqueue", {"job": {"local_port": "8000", "method": "GET",
                                                                  "path": "/", "headers": {}, "body_b64": ""}})
    assert queued["job"]["id"].startswith("relay-")
    _, body, _ = devplatform.request("GET", "/api/v1/agent/relay/pending?timeout=5", headers=headers)
    assert body == queued

    # A poll that is already waiting gets an item queued meanwhile.
    result: dict = {}

    def poll() -> None:
        result["answer"] = devplatform.request("GET", "/api/v1/agent/relay/pending?timeout=20", headers=headers)

    t = threading.Thread(target=poll)
    t.start()
    wait_for(lambda: [r for r in devplatform.requests("/api/v1/agent/relay/pending") if r["status"] is None],
             message="a waiting relay poll")
    tunnel = {"ws_tunnel": {"id": "t1", "host_id": "h", "local_port": "7681", "path": "/ws", "subprotocol": "tty"}}
    devplatform.admin("POST", "relay/enqueue", tunnel)
    t.join(20)
    assert result["answer"][:2] == (200, tunnel)

    completion = {"job_id": queued["job"]["id"], "status_code": 200, "headers": {"A": "b"}, "body_b64": "aGk=", "error": ""}
    devplatform.request("POST", "/api/v1/agent/relay/complete", completion, headers=headers)
    done = devplatform.admin("GET", "relay/completions?job_id=" + queued["job"]["id"])
    assert [c["body"] for c in done] == [completion]


def test_requests_are_recorded_with_raw_body_query_and_headers_then_reset(devplatform: DevPlatform):
    headers = devplatform.agent_headers()
    devplatform.request("GET", "/api/v1/releases/check?component=host_agent&channel=beta&platform=linux"
                        "&current_version=0.1.0&client_id=h1", headers=headers)
    raw = '{"z":1,"a":"\u00e9"}'.encode()
    devplatform.request("POST", "/api/v1/agent/model-cache/report", raw=raw, headers=headers)
    devplatform.request("GET", "/api/v1/agent/unknown", headers=headers)

    release = devplatform.requests("/api/v1/releases/check")[0]
    assert release["query"] == {"component": "host_agent", "channel": "beta", "platform": "linux",
                                "current_version": "0.1.0", "client_id": "h1"}
    assert release["query_string"].startswith("component=host_agent&channel=beta")
    assert release["headers"]["authorization"] == "Bearer " + devplatform.host_key
    report = devplatform.requests("/api/v1/agent/model-cache/report")[0]
    assert report["body"] == raw.decode() and report["method"] == "POST"
    assert report["headers"]["content-type"] == "application/json"
    unknown = devplatform.requests("/api/v1/agent/unknown")[0]
    assert unknown["status"] == 404
    assert [r["path"] for r in devplatform.requests(since=release["seq"])] == [
        "/api/v1/agent/model-cache/report", "/api/v1/agent/unknown"]

    devplatform.admin("POST", "reset")
    assert devplatform.requests() == []
    assert devplatform.admin("GET", "model-cache-reports") == []


def test_model_release_and_inventory_routes(devplatform: DevPlatform):
    headers = devplatform.agent_headers()
    path = "/api/v1/agent/model-artifacts/art-1/manifest"
    assert devplatform.request("GET", path, headers=headers)[:2] == (404, {"error": "artifact not found"})
    manifest = {"artifact_id": "art-1", "name": "m", "origin_uri": "http://127.0.0.1:1/m", "total_size": 3,
                "piece_size": 3, "pieces": [{"index": 0, "offset": 0, "size": 3, "sha256": "00"}], "signature": "s"}
    devplatform.admin("POST", "model-artifacts/art-1/manifest", manifest)
    assert devplatform.request("GET", path, headers=headers)[:2] == (200, manifest)

    assert devplatform.request("GET", "/api/v1/agent/model-peers/art-1", headers=headers)[1] == {"peers": []}
    peers = [{"host_id": "h2", "relay_url": "http://127.0.0.1:2", "completed_pieces": [0], "token": "t",
              "token_expires": 1}]
    devplatform.admin("POST", "model-peers/art-1", {"peers": peers})
    assert devplatform.request("GET", "/api/v1/agent/model-peers/art-1", headers=headers)[1] == {"peers": peers}

    q = urllib.parse.urlencode({"component": "host_agent", "channel": "stable", "platform": "linux",
                                "current_version": "0.1.0"})
    _, answer, _ = devplatform.request("GET", "/api/v1/releases/check?" + q, headers=headers)
    assert answer == {"component": "host_agent", "channel": "stable", "platform": "linux", "current_version": "0.1.0",
                      "update_available": False, "must_upgrade": False, "decision": "up_to_date", "latest": None}
    devplatform.admin("POST", "release", {"update_available": True, "latest": {"version": "9"}})
    _, answer, _ = devplatform.request("GET", "/api/v1/releases/check?" + q, headers=headers)
    assert answer["update_available"] is True and answer["latest"] == {"version": "9"}

    devplatform.request("POST", "/api/agent/host/inventory", {"os": {"type": "linux"}}, headers=headers)
    devplatform.request("POST", "/api/v1/agent/batch-jobs/progress", {"instance_id": "i", "batch_job_id": "b1",
                                                                      "completed": 2}, headers=headers)
    assert [i["body"] for i in devplatform.admin("GET", "inventory")] == [{"os": {"type": "linux"}}]
    assert [b["body"]["completed"] for b in devplatform.admin("GET", "batch-progress?batch_job_id=b1")] == [2]
    assert devplatform.admin("GET", "batch-progress?batch_job_id=other") == []


def test_state_file_keeps_host_id_settings_and_jobs_across_restarts(tmp_path):
    state_file = tmp_path / "state.json"
    first = DevPlatform("key-1", tmp_path, ["--state-file", str(state_file), "--host-id", "host-a"])
    try:
        first.set_policy({"reserved_gpu_util_pct": 7})
        job = first.enqueue_job({"id": "kept", "action": "run"})["job"]
        first.enqueue_job({"id": "gone", "action": "stop"}, list_times=1)
        _poll(first)
    finally:
        assert first.stop() == 0
    second = DevPlatform("key-1", tmp_path, ["--state-file", str(state_file)])
    try:
        _, answer, _ = second.request("POST", "/api/v1/agent/heartbeat", {}, headers=second.agent_headers())
        assert answer["host_id"] == "host-a"
        assert answer["policy"] == {"reserved_gpu_util_pct": 7}
        assert _poll(second) == [job]
    finally:
        assert second.stop() == 0
    assert json.loads(state_file.read_text())["host_id"] == "host-a"
