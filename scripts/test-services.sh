#!/usr/bin/env bash
# Test services of the integration tests: the local Docker engine.
#
#   test-services.sh start   start dockerd when no engine answers on /var/run/docker.sock
#   test-services.sh stop    stop the engine this script started (and only that one)
#   test-services.sh status  say whether an engine answers
#
# The engine runs with HTTP(S)_PROXY pointing at a closed loopback port, so no image pull can
# leave the machine (loopback registries are never proxied). Idempotent: an engine that already
# answers is used as it is, and a second engine is never started.
set -euo pipefail

SOCK=/var/run/docker.sock
STATE_DIR=${ORVANE_TEST_STATE_DIR:-/var/run/orvane-test}
PIDFILE=$STATE_DIR/dockerd.pid
LOG=${ORVANE_DOCKERD_LOG:-/var/log/orvane-test-dockerd.log}
WAIT_SECONDS=30

engine_answers() {
  [ -S "$SOCK" ] && curl -sf --max-time 2 --unix-socket "$SOCK" http://localhost/_ping >/dev/null 2>&1
}

our_pid() {
  [ -f "$PIDFILE" ] || return 1
  local pid
  pid=$(cat "$PIDFILE" 2>/dev/null) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = dockerd ] || return 1
  echo "$pid"
}

wait_for_engine() {
  local i
  for i in $(seq $((WAIT_SECONDS * 10))); do
    engine_answers && return 0
    if [ -n "${1:-}" ] && ! kill -0 "$1" 2>/dev/null; then return 1; fi
    sleep 0.1
  done
  return 1
}

start() {
  if engine_answers; then
    echo "test-services: docker engine already answers on $SOCK"
    return 0
  fi
  if pid=$(our_pid); then
    echo "test-services: waiting for the engine started earlier (pid $pid)"
    wait_for_engine "$pid" && { echo "test-services: docker engine ready"; return 0; }
    echo "test-services: engine pid $pid does not answer; see $LOG" >&2
    return 1
  fi
  if pgrep -x dockerd >/dev/null 2>&1; then
    echo "test-services: a dockerd runs but does not answer on $SOCK; not starting a second engine" >&2
    return 1
  fi
  if ! command -v dockerd >/dev/null 2>&1; then
    echo "test-services: dockerd is not installed (run scripts/bootstrap.sh as root)" >&2
    return 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "test-services: starting dockerd needs root" >&2
    return 1
  fi
  local runc
  runc=$(command -v runc || echo /usr/sbin/runc)
  mkdir -p "$STATE_DIR" "$(dirname "$LOG")"
  HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 \
  http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 \
    setsid dockerd --experimental --add-runtime "nvidia=$runc" </dev/null >>"$LOG" 2>&1 &
  local pid=$!
  echo "$pid" >"$PIDFILE"
  if wait_for_engine "$pid"; then
    echo "test-services: docker engine started (pid $pid, log $LOG)"
    return 0
  fi
  echo "test-services: docker engine did not answer within ${WAIT_SECONDS}s; last log lines:" >&2
  tail -n 20 "$LOG" >&2 || true
  return 1
}

stop() {
  local pid
  if ! pid=$(our_pid); then
    rm -f "$PIDFILE"
    echo "test-services: no engine started by this script is running"
    return 0
  fi
  kill -TERM "$pid"
  local i
  for i in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "test-services: dockerd (pid $pid) ignored SIGTERM for 20s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$PIDFILE"
  echo "test-services: docker engine stopped"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status)
    if engine_answers; then echo "docker engine: answers on $SOCK"; else echo "docker engine: not answering"; exit 1; fi
    ;;
  *)
    echo "usage: $0 start|stop|status" >&2
    exit 2
    ;;
esac
