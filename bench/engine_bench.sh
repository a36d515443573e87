#!/usr/bin/env bash
# Engine client macro benchmark: create + start + remove of a tb-busybox:1 container through our
# Engine API client versus `docker run -d` + `docker rm -f`, on the local engine.
#
#   bash bench/engine_bench.sh [build-dir] [--runs N]
#
# Uses <build-dir>/bench/bench_engine_create_start_remove when the build has it; otherwise it
# builds agent_docker in <build-dir> (default build-bench, Release) and links the program itself.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${1:-build-bench}"
shift || true

bash scripts/test-services.sh start >/dev/null
bash scripts/test-images.sh >/dev/null

exe="$build_dir/bench/bench_engine_create_start_remove"
if [[ ! -x "$exe" ]]; then
  if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
    cmake -G Ninja -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  ninja -C "$build_dir" agent_docker >/dev/null
  flags=(-O2)
  if grep -q '^AGENT_SANITIZE:BOOL=ON' "$build_dir/CMakeCache.txt"; then
    flags+=(-fsanitize=address,undefined)
  fi
  mkdir -p "$build_dir/bench"
  exe="$build_dir/bench/engine_create_start_remove"
  g++ -std=c++20 "${flags[@]}" -Isrc -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION \
    -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_DISABLE_CONCEPTS \
    bench/engine_create_start_remove.cpp -o "$exe" \
    "$build_dir/src/docker/libagent_docker.a" "$build_dir/src/core/libagent_core.a" \
    "$build_dir/libagent_boost.a" \
    -larchive -lfmt -lboost_json -lboost_url -lssl -lcrypto -lz -pthread
fi

build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)"
if [[ "$build_type" != "Release" ]]; then
  echo "engine_bench.sh: warning: $build_dir is a '${build_type:-default}' build; figures are meant for Release" >&2
fi
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(uname -sr)"
echo "docker CLI: $(docker version --format '{{.Client.Version}}' 2>/dev/null || echo unknown) ($(command -v docker))"
"$exe" "$@"
