#!/usr/bin/env bash
# Workspace sync and batch prompt macro benchmark: the sync server against docker cp, batch
# prompts against docker exec, on the local engine.
#
#   bash bench/sync_bench.sh [build-dir] [--size-mib N] [--runs N] [--prompts N] [--cli-prompts N]
#
# Builds <build-dir>/bench/sync_bench (default build-bench, Release) and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${1:-build-bench}"
shift || true

bash scripts/test-services.sh start >/dev/null
bash scripts/test-images.sh >/dev/null

if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  cmake -G Ninja -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build_dir" sync_bench >/dev/null
exe="$build_dir/bench/sync_bench"

build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)"
if [[ "$build_type" != "Release" ]]; then
  echo "sync_bench.sh: warning: $build_dir is a '${build_type:-default}' build; figures are meant for Release" >&2
fi
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(uname -sr)"
echo "docker CLI: $(docker version --format '{{.Client.Version}}' 2>/dev/null || echo unknown) ($(command -v docker))"
"$exe" "$@"
