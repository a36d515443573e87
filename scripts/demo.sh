#!/usr/bin/env bash
# The demo: the local development platform, the agent against it, and what the platform
# receives. Ctrl-C stops the agent (jobs paused, one offline heartbeat) and then everything.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
PY=/usr/bin/python3
W=$(mktemp -d /tmp/orvane-demo.XXXXXX)
HOST_KEY=${DEMO_HOST_KEY:-demo-host-key}
PIDS=()

REG_TAG=""
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "$REG_TAG" ] || docker rmi "$REG_TAG" >/dev/null 2>&1 || true
}
trap cleanup EXIT

echo "== docker engine"
bash scripts/test-services.sh start
bash scripts/test-images.sh

# A local registry holding the sample job's image, so the job can name it by digest.
echo "== starting a local registry for the sample job's image"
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

# The platform and the watcher run in their own sessions so Ctrl-C reaches only the agent;
# they are stopped after it has shut down.
echo "== starting the local platform"
setsid $PY tools/devplatform/devplatform.py --host 127.0.0.1 --port 0 --host-key "$HOST_KEY" \
  >"$W/devplatform.log" 2>&1 &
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
YAML

setsid $PY tools/devplatform/watch.py "$URL" &
PIDS+=($!)

# The sample job, signed by the platform: a small web service that is ready at once, says hello
# and ends after a few seconds. The platform lists it until the agent reports it completed.
(
  sleep 3
  $PY - "$URL" "$IMAGE" <<'PYEOF'
import json, sys, urllib.request
url, image = sys.argv[1], sys.argv[2]
script = ("mkdir -p /tmp/www/v1 && echo '{\"data\":[]}' > /tmp/www/v1/models && "
          "httpd -p 8000 -h /tmp/www && echo hello from the sample job && sleep 8")
job = {"id": "demo-job-1", "action": "run", "image": image, "command": ["sh", "-c", script],
       "exposed_ports": {"8000/tcp": ""}, "memory_bytes": 64 << 20, "cpus": 0.5}
req = urllib.request.Request(url + "/admin/jobs", data=json.dumps({"job": job, "sign": "v2", "resign": True}).encode(),
                             headers={"Content-Type": "application/json"}, method="POST")
urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req, timeout=5).read()
print("[demo] queued signed job demo-job-1 (" + image + ")", flush=True)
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
