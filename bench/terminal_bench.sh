#!/usr/bin/env bash
# Web terminal macro benchmark: a devbox's shell through the whole chain (platform -> tunnel ->
# agent relay port -> docker exec -> termpipe -> terminal server) against a direct WebSocket to
# the same terminal server, in one run.
#
#   bash bench/terminal_bench.sh [build-dir] [--keys N] [--connections N] [--mib N] [--rounds N]
#
# Builds <build-dir>'s agent and the stand-in terminal server (default build-bench, Release)
# and runs bench/terminal_bench.py. Needs the Docker engine and the tb-term:1 image.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${1:-build-bench}"
shift || true

bash scripts/test-services.sh start >/dev/null
bash scripts/test-images.sh >/dev/null

if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  cmake -G Ninja -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build_dir" agent test_ttyd >/dev/null

build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)"
if [[ "$build_type" != "Release" ]]; then
  echo "terminal_bench.sh: warning: $build_dir is a '${build_type:-default}' build; figures are meant for Release" >&2
fi
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(uname -sr)"
/usr/bin/python3 bench/terminal_bench.py "$build_dir/src/main/agent" "$build_dir/tests/support/ttyd.x86_64" "$@"
