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
# Sanitizer findings fail the test that hit them.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD" --output-on-failure -j2 --timeout 900

echo "== fuzz"
# Every fuzz target for a short fixed time on its corpus, then the signature differential
# (`make fuzz` runs the targets longer).
bash scripts/fuzz.sh 15
