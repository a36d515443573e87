#!/usr/bin/env bash
# Builds the concurrency-heavy unit suites with ThreadSanitizer (g++, Debug, in build-tsan) and
# runs them; the first race reported fails the run and names the test.
#
# Usage: scripts/tsan.sh [build|run|all]     (default all)
#   TSAN_BUILD        build folder (default build-tsan)
#   TSAN_BUILD_LOCK   a lock file to hold while compiling (shared machines)
#   TSAN_NICE         niceness of the compiler (default 10)
#
# The suites run here are the ones whose code is shared between threads: the relay (dialer,
# long poll, tunnels), the job supervisor (poller, job table, nonce cache), the executor's
# registry and locks, the heartbeat, and the core's thread hand-offs (offload, Context).
# Left out: everything that talks to the Docker engine (slow and serialised on the engine
# lock, and the engine's own threads are not instrumented anyway).
set -euo pipefail
cd "$(dirname "$0")/.."

stage=${1:-all}
build=${TSAN_BUILD:-build-tsan}
targets=(unit_core unit_relay unit_jobs unit_docker unit_app)

# binary|gtest filter. A filter leaves out the engine tests of a binary and the tests that
# cannot keep their time bounds at ThreadSanitizer speed (each with its reason).
suites=(
  "unit_core|Offload.*:ContextTest.*"
  # BodiesAreCutAtSixtyFourMebibytes pushes a 100 MiB answer through the relay: 60 s under
  # TSan on an idle machine, with a 45 s bound on the relayed request inside it that a loaded
  # machine risks; the body copy is one coroutine, where TSan has nothing to find.
  "unit_relay|DialerTest.*:DialerDeadlineTest.*:TlsDialerTest.*:LongPollTest.*:TunnelTest.*:-LongPollTest.BodiesAreCutAtSixtyFourMebibytes"
  "unit_jobs|PollerTest.*:JobTable.*:JobReporter.*:JobSupervisor*:NonceCacheTest.*:JobSignatureV2.*"
  "unit_docker|AsyncMutex.*:JobRegistry.*:ExecutorTest.*"
  "unit_app|HeartbeatTest.*:HeartbeatTicker.*:HeartbeatBackoff.*"
)

compile() {
  if [ -n "${TSAN_BUILD_LOCK:-}" ]; then
    flock "$TSAN_BUILD_LOCK" nice -n "${TSAN_NICE:-10}" "$@"
  else
    nice -n "${TSAN_NICE:-10}" "$@"
  fi
}

do_build() {
  echo "== tsan: build ($build)"
  local started
  started=$(date +%s)
  if [ ! -f "$build/build.ninja" ]; then
    compile cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DAGENT_TSAN=ON -DAGENT_SANITIZE=OFF \
      -DAGENT_WERROR=ON -DAGENT_BUILD_BENCH=OFF >/dev/null
  fi
  compile ninja -C "$build" "${targets[@]}"
  echo "tsan: built in $(( $(date +%s) - started )) s"
}

do_run() {
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp${TSAN_EXTRA_OPTIONS:+ $TSAN_EXTRA_OPTIONS}"
  local started failed=()
  started=$(date +%s)
  for s in "${suites[@]}"; do
    local bin=${s%%|*} filter=${s#*|}
    echo "== tsan: $bin ($filter)"
    local log="$build/$bin.tsan.log"
    if ! "$build/tests/$bin" --gtest_filter="$filter" --gtest_brief=1 >"$log" 2>&1; then
      failed+=("$bin")
      tail -n 120 "$log" >&2
      echo "tsan: $bin failed; full output in $log" >&2
    else
      grep -E "^\[  PASSED  \]" "$log" | tail -n 1 || true
    fi
  done
  echo "tsan: ran in $(( $(date +%s) - started )) s"
  if [ ${#failed[@]} -gt 0 ]; then
    echo "tsan: FAILED: ${failed[*]}" >&2
    exit 1
  fi
  echo "tsan: no races"
}

case "$stage" in
  build) do_build ;;
  run) do_run ;;
  all) do_build; do_run ;;
  *) echo "usage: $0 [build|run|all]" >&2; exit 2 ;;
esac
