#!/usr/bin/env bash
# Engine client macro benchmark: create + start + remove of a tb-busybox:1 container through our
# Engine API client versus `docker run -d` + `docker rm -f`, on the local engine.
#
#   bash bench/engine_bench.sh [build-dir] [--runs N]
#
# Builds <build-dir>/bench/engine_create_start_remove (default build-bench, Release) and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${1:-build-bench}"
shift || true

bash scripts/test-services.sh start >/dev/null
bash scripts/test-images.sh >/dev/null

if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  cmake -G Ninja -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build_dir" engine_create_start_remove >/dev/null
exe="$build_dir/bench/engine_create_start_remove"

build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)"
if [[ "$build_type" != "Release" ]]; then
  echo "engine_bench.sh: warning: $build_dir is a '${build_type:-default}' build; figures are meant for Release" >&2
fi
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(uname -sr)"
echo "docker CLI: $(docker version --format '{{.Client.Version}}' 2>/dev/null || echo unknown) ($(command -v docker))"
"$exe" "$@"
