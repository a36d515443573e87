#!/usr/bin/env bash
# The demo: the local development platform, the agent against it, and what the platform
# receives: a sample web job, then a devbox whose shell is reached through the platform
# (platform -> tunnel -> agent relay port -> exec -> termpipe -> terminal server in the
# container). Ctrl-C stops the agent (jobs paused, one offline heartbeat) and then everything.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
PY=/usr/bin/python3
W=$(mktemp -d /tmp/orvane-demo.XXXXXX)
HOST_KEY=${DEMO_HOST_KEY:-demo-host-key}
PIDS=()

REG_TAG=""
TERM_TAG=""
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "$REG_TAG" ] || docker rmi "$REG_TAG" >/dev/null 2>&1 || true
  [ -z "$TERM_TAG" ] || docker rmi "$TERM_TAG" >/dev/null 2>&1 || true
}
trap cleanup EXIT

echo "== docker engine"
bash scripts/test-services.sh start
bash scripts/test-images.sh

# A local registry holding the images of the sample job and the devbox, so the jobs can name
# them by digest.
echo "== starting a local registry for the jobs' images"
REG_PORT=$($PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$W/registry"
cat >"$W/registry/config.yml" <<YAML
version: 0.1
storage: {filesystem: {rootdirectory: $W/registry/data}}
http: {addr: 127.0.0.1:$REG_PORT}
YAML
setsid /usr/bin/docker-registry serve "$W/registry/config.yml" >"$W/registry/log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do
  $PY -c "import urllib.request,sys; urllib.request.build_opener(urllib.request.ProxyHandler({})).open('http://127.0.0.1:$REG_PORT/v2/', timeout=1)" \
    2>/dev/null && break
  sleep 0.1
done
REG_TAG=127.0.0.1:$REG_PORT/demo/busybox:1
docker tag tb-busybox:1 "$REG_TAG"
docker push "$REG_TAG" >/dev/null
IMAGE=$(docker image inspect -f '{{range .RepoDigests}}{{println .}}{{end}}' tb-busybox:1 |
  grep "^127.0.0.1:$REG_PORT/" | head -1)
echo "   $IMAGE"
TERM_TAG=127.0.0.1:$REG_PORT/demo/term:1
docker tag tb-term:1 "$TERM_TAG"
docker push "$TERM_TAG" >/dev/null
TERM_IMAGE=$(docker image inspect -f '{{range .RepoDigests}}{{println .}}{{end}}' tb-term:1 |
  grep "^127.0.0.1:$REG_PORT/" | head -1)
echo "   $TERM_IMAGE"

# The devbox's terminal server: the stand-in of the build (the real web terminal program is
# not downloadable here), served by the platform as its mirror download and pinned by digest.
TTYD=$BUILD/tests/support/ttyd.x86_64
[ -x "$TTYD" ] || ninja -C "$BUILD" test_ttyd
TTYD_SHA=$(sha256sum "$TTYD" | cut -d' ' -f1)

# The platform and the watcher run in their own sessions so Ctrl-C reaches only the agent;
# they are stopped after it has shut down.
echo "== starting the local platform"
setsid $PY tools/devplatform/devplatform.py --host 127.0.0.1 --port 0 --host-key "$HOST_KEY" \
  --ttyd-file "$TTYD" >"$W/devplatform.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q "listening on" "$W/devplatform.log" 2>/dev/null && break; sleep 0.1; done
URL=$(sed -n 's/^devplatform listening on //p' "$W/devplatform.log" | head -1)
[ -n "$URL" ] || { echo "devplatform did not start:"; cat "$W/devplatform.log"; exit 1; }
echo "   $URL"

cat >"$W/agent.yaml" <<YAML
server_url: "$URL"
host_key: "$HOST_KEY"
heartbeat_interval: 5s
poll_interval: 2s
data_dir: "$W/data"
# The terminal server comes from the platform's mirror; the second source is on loopback too.
ttyd_mirror_url: "$URL/downloads/ttyd/1.7.7/ttyd.x86_64"
ttyd_upstream_url: "$URL/downloads/ttyd/upstream-unavailable/ttyd.x86_64"
ttyd_sha256: "$TTYD_SHA"
YAML

setsid $PY tools/devplatform/watch.py "$URL" &
PIDS+=($!)

# The sample job, signed by the platform: a small web service that is ready at once, says hello
# and ends after a few seconds. The platform lists it until the agent reports it completed.
# Then the devbox: its terminal is opened through the platform, a command typed, the answer
# printed; then it is stopped, and the platform refuses its terminal.
(
  sleep 3
  $PY - "$URL" "$IMAGE" "$TERM_IMAGE" <<'PYEOF'
import json, subprocess, sys, time, urllib.error, urllib.request
url, image, term_image = sys.argv[1], sys.argv[2], sys.argv[3]
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def call(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with opener.open(req, timeout=10) as resp:
            return resp.status, json.loads(resp.read() or b"null")
    except urllib.error.HTTPError as exc:
        return exc.code, json.loads(exc.read() or b"null")


def report(job_id, wanted, timeout):
    """The job's first report with a status in wanted, or None after timeout seconds."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        for r in call("GET", "/admin/statuses?job_id=" + job_id)[1]:
            if r["body"].get("status") in wanted:
                return r["body"]
        time.sleep(0.5)
    return None


script = ("mkdir -p /tmp/www/v1 && echo '{\"data\":[]}' > /tmp/www/v1/models && "
          "httpd -p 8000 -h /tmp/www && echo hello from the sample job && sleep 8")
job = {"id": "demo-job-1", "action": "run", "image": image, "command": ["sh", "-c", script],
       "exposed_ports": {"8000/tcp": ""}, "memory_bytes": 64 << 20, "cpus": 0.5}
call("POST", "/admin/jobs", {"job": job, "sign": "v2", "resign": True})
print("[demo] queued signed job demo-job-1 (" + image + ")", flush=True)
report("demo-job-1", {"completed", "failed", "stopped"}, 120)

box = "demo-devbox-1"
call("POST", "/admin/devbox", {"id": box, "image": term_image,
                               "job": {"memory_bytes": 128 << 20, "cpus": 0.5}})
print(f"[demo] queued devbox {box} ({term_image})", flush=True)
running = report(box, {"running", "failed"}, 180)
if not running or running["status"] != "running":
    print(f"[demo] the devbox did not start: {running}", flush=True)
    sys.exit(1)
port = running.get("connection_info", {}).get("port_7681")
print(f"[demo] devbox running; its terminal relay listens on 127.0.0.1:{port}. Opening the "
      "terminal through the platform (tunnel -> relay port -> exec -> termpipe -> terminal "
      "server) and typing two commands:", flush=True)
typed = subprocess.run(
    ["/usr/bin/python3", "tools/devplatform/terminal_client.py", url, box,
     "--type", "cat /proc/1/cmdline | tr '\\0' ' '; echo",
     "--type", 'echo "hello from $(hostname), $((6*7))"', "--until", r"hello from \S+, 42"],
    capture_output=True, text=True, timeout=120)
print("----- terminal -----\n" + typed.stdout.strip("\n") + "\n--------------------", flush=True)
if typed.returncode:
    print("[demo] " + typed.stderr.strip(), flush=True)
call("POST", "/admin/jobs", {"job": {"id": box, "action": "stop"}, "sign": "v2"})
if report(box, {"stopped"}, 60):
    code, answer = call("GET", f"/admin/jobs/{box}/terminal")
    print(f"[demo] devbox stopped; the platform now refuses its terminal: {code} {answer['error']}",
          flush=True)
print("[demo] done; Ctrl-C stops the agent", flush=True)
PYEOF
) &
PIDS+=($!)

echo "== starting the agent (Ctrl-C to stop)"
# Nothing the demo runs may leave the machine: no IP-echo lookups, no self-update, no proxies.
# The open-file limit of the sample container stays under what common engines allow.
set +e
env -u HTTP_PROXY -u HTTPS_PROXY -u http_proxy -u https_proxy \
  ORVANE_IP_ECHO_URLS=off ORVANE_AGENT_AUTO_UPDATE=0 ORVANE_CONTAINER_NOFILE=20000 \
  ORVANE_HEALTH_ADDR=127.0.0.1:0 ORVANE_MODEL_P2P_ADDR=127.0.0.1:0 \
  "$BUILD/src/main/agent" -config "$W/agent.yaml" &
AGENT=$!
trap 'kill -INT $AGENT 2>/dev/null' INT
wait $AGENT; status=$?
# wait returns early when the trap fires; wait again for the agent's own exit.
while kill -0 $AGENT 2>/dev/null; do wait $AGENT; status=$?; done
set -e
sleep 1
echo "== agent exited with status $status"
$PY - "$URL" <<'PYEOF'
import json, sys, urllib.request
hb = json.loads(urllib.request.urlopen(sys.argv[1] + "/admin/heartbeats", timeout=5).read())
if hb:
    last = hb[-1]["body"]
    print(f"== last heartbeat the platform received: status={last.get('status')} "
          f"accepting_jobs={last.get('accepting_jobs')} resources={last.get('resources')}")
PYEOF
