#!/usr/bin/env bash
# Job start macro benchmark: signed job listed -> "running" reported by the agent, versus
# `docker run` of the same image until its service answers.
#
#   bash bench/job_start_bench.sh [build-dir] [--runs N] [--poll 1s]
#
# Builds <build-dir>'s agent (default build-bench, Release) and runs bench/job_start_bench.py.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${1:-build-bench}"
shift || true

bash scripts/test-services.sh start >/dev/null
bash scripts/test-images.sh >/dev/null

if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  cmake -G Ninja -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build_dir" agent >/dev/null

build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)"
if [[ "$build_type" != "Release" ]]; then
  echo "job_start_bench.sh: warning: $build_dir is a '${build_type:-default}' build; figures are meant for Release" >&2
fi
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(uname -sr)"
/usr/bin/python3 bench/job_start_bench.py "$build_dir/src/main/agent" "$@"
