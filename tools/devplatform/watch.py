#!/usr/bin/python3
"""Prints what the agent tells the local platform: heartbeats and job statuses, as they arrive.

Usage: watch.py http://127.0.0.1:PORT   (stops on SIGTERM/SIGINT)
"""
import json
import signal
import sys
import time
import urllib.request


def get(base, path):
    with urllib.request.urlopen(base + path, timeout=5) as r:
        return json.loads(r.read().decode())


def describe_heartbeat(body):
    res = body.get("resources") or {}
    parts = [f"status={body.get('status')}", f"accepting_jobs={body.get('accepting_jobs')}"]
    if res:
        parts += [
            f"cpu={res.get('host_cpu_util_pct', 0):.1f}%",
            f"ram={res.get('host_ram_used_mb')}/{res.get('host_ram_total_mb')}MB",
            f"shareable_ram={res.get('shareable_ram_mb')}MB",
            f"shareable_cpu={res.get('shareable_cpu_cores')}",
        ]
    if body.get("preemption_reason"):
        parts.append(f"reason={body['preemption_reason']}")
    return " ".join(parts)


def main():
    base = sys.argv[1].rstrip("/")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    seen = 0
    while True:
        try:
            reqs = get(base, f"/admin/requests?since={seen}")
        except Exception:
            time.sleep(0.5)
            continue
        for r in reqs:
            seen = max(seen, r["seq"])
            path = r["path"]
            try:
                body = json.loads(r["body"]) if r["body"] else {}
            except ValueError:
                body = {}
            if path == "/api/v1/agent/heartbeat":
                print(f"[platform] heartbeat ({r['status']}): {describe_heartbeat(body)}", flush=True)
            elif path == "/api/v1/agent/jobs/status":
                extra = body.get("error_message") or body.get("phase_detail") or ""
                print(f"[platform] job {body.get('job_id')} -> {body.get('status')} {extra}".rstrip(),
                      flush=True)
            elif path == "/api/agent/host/inventory":
                print(f"[platform] inventory: os={body.get('os', {}).get('version')} "
                      f"cpu={body.get('cpu', {}).get('model')}", flush=True)
        time.sleep(0.5)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
