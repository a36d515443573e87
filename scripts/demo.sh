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

cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

echo "== docker engine"
bash scripts/test-services.sh start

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
poll_interval: 5s
data_dir: "$W/data"
YAML

setsid $PY tools/devplatform/watch.py "$URL" &
PIDS+=($!)

echo "== starting the agent (Ctrl-C to stop)"
# Nothing the demo runs may leave the machine: no IP-echo lookups, no self-update, no proxies.
set +e
env -u HTTP_PROXY -u HTTPS_PROXY -u http_proxy -u https_proxy \
  ORVANE_IP_ECHO_URLS=off ORVANE_AGENT_AUTO_UPDATE=0 \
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
