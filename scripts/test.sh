#!/usr/bin/env bash
# Runs every test of the build tree: format check, unit, integration and end-to-end tests.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}

echo "== format check"
git ls-files '*.cpp' '*.hpp' | xargs -r clang-format --dry-run -Werror

echo "== test services"
bash scripts/test-services.sh start
bash scripts/test-images.sh
bash scripts/test-s3.sh
# What interrupted runs left on the engine (their agents would re-attach it).
bash scripts/test-leftovers.sh all

echo "== tests"
# The ThreadSanitizer tree and the fuzz targets compile at the lowest priority while ctest runs
# (the end-to-end suites mostly wait on the engine). They run in a session of their own, so
# Ctrl-C does not reach them and nothing outlives this script: the trap ends the whole session.
background_log="$BUILD/background-build.log"
setsid nice -n 19 bash -c 'rc=0
  bash scripts/tsan.sh build || rc=1
  bash scripts/fuzz.sh --build-only || rc=1
  exit $rc' >"$background_log" 2>&1 &
background_pid=$!
trap 'kill -TERM -- "-$background_pid" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM HUP

# Sanitizer findings fail the test that hit them.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD" --output-on-failure -j2 --timeout 900

echo "== background builds (ThreadSanitizer, fuzz)"
waited=$(date +%s)
if ! wait "$background_pid"; then
  tail -n 80 "$background_log" >&2
  echo "background build failed; full output in $background_log" >&2
  exit 1
fi
grep -E "built in" "$background_log" || true
echo "waited $(( $(date +%s) - waited )) s for them after ctest"

echo "== thread sanitizer"
bash scripts/tsan.sh run

echo "== fuzz"
# Every fuzz target for a short fixed time on its corpus, then the signature differential
# (`make fuzz` runs the targets longer).
bash scripts/fuzz.sh 15
