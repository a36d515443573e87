#!/usr/bin/env bash
# Test services of the integration tests: the local Docker engine.
#
#   test-services.sh start   start dockerd when no engine answers on /var/run/docker.sock
#   test-services.sh stop    stop the engine this script started (and only that one)
#   test-services.sh restart stop the engine this script started and start it again with exactly
#                            the same command line; refused (exit 3) for any other engine
#   test-services.sh owned   exit 0 when the engine that answers was started by this script
#                            (what restart needs), 1 otherwise
#   test-services.sh status  say whether an engine answers
#
# The engine runs with HTTP(S)_PROXY pointing at a closed loopback port, so no image pull can
# leave the machine (loopback registries are never proxied). Idempotent: an engine that already
# answers is used as it is, and a second engine is never started.
#
# ORVANE_TEST_DOCKER_SOCK, ORVANE_TEST_STATE_DIR and ORVANE_DOCKERD_LOG point the script at
# another engine's socket, PID file folder and log (an experiment engine whose PID the caller
# wrote into the PID file; restart then runs it again with its own command line).
#
# The engine never inherits a descriptor of the caller beyond standard input, output and error:
# callers hold /tmp/agent-engine.lock through flock(1) while they start or restart it, and an
# engine holding that descriptor would keep the lock for as long as it runs.
set -euo pipefail

SOCK=${ORVANE_TEST_DOCKER_SOCK:-/var/run/docker.sock}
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
  launch dockerd --experimental --add-runtime "nvidia=$runc"
}

# launch ARGV...: starts the engine with this command line in a session of its own, its proxy
# variables pointing at a closed loopback port, descriptors above 2 closed; records its PID and
# waits for it to answer.
launch() {
  mkdir -p "$STATE_DIR" "$(dirname "$LOG")"
  (
    for fd in /proc/"$BASHPID"/fd/*; do
      fd=${fd##*/}
      if [ "$fd" -gt 2 ] 2>/dev/null; then eval "exec $fd>&-"; fi
    done
    HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 \
    http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 \
      exec setsid "$@" </dev/null >>"$LOG" 2>&1
  ) &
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
  terminate "$pid"
  rm -f "$PIDFILE"
  echo "test-services: docker engine stopped"
}

# terminate PID: SIGTERM (the engine stops its containers and exits), SIGKILL after 20 s.
terminate() {
  local pid=$1
  kill -TERM "$pid"
  local i
  for i in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "test-services: dockerd (pid $pid) ignored SIGTERM for 20s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
    for i in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
}

# Refuses an engine this script did not start (a developer's own, or the machine's service): the
# caller skips what needs the restart then.
restart() {
  local pid
  if ! pid=$(our_pid); then
    if engine_answers || pgrep -x dockerd >/dev/null 2>&1; then
      echo "test-services: the running docker engine was not started by this script; not restarting it" >&2
    else
      echo "test-services: no engine started by this script is running" >&2
    fi
    return 3
  fi
  local -a argv
  mapfile -d '' -t argv <"/proc/$pid/cmdline"
  if [ "${#argv[@]}" -eq 0 ]; then
    echo "test-services: cannot read the command line of dockerd (pid $pid)" >&2
    return 1
  fi
  echo "test-services: restarting the docker engine (pid $pid): ${argv[*]}"
  terminate "$pid"
  rm -f "$PIDFILE"
  launch "${argv[@]}"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  restart) restart ;;
  owned)
    if our_pid >/dev/null && engine_answers; then
      echo "test-services: the engine that answers was started by this script (pid $(our_pid))"
    else
      echo "test-services: the engine that answers, if any, was not started by this script" >&2
      exit 1
    fi
    ;;
  status)
    if engine_answers; then echo "docker engine: answers on $SOCK"; else echo "docker engine: not answering"; exit 1; fi
    ;;
  *)
    echo "usage: $0 start|stop|restart|owned|status" >&2
    exit 2
    ;;
esac
