#!/usr/bin/env bash
# Model pieces macro benchmark: the piece downloader against curl, piece verification against
# sha256sum -c, a whole pull against curl + sha256sum, and the peak memory of a pull, all from
# one loopback origin in the same run (see bench/model_bench.cpp).
#
#   bash bench/model_bench.sh [build-dir] [--size-mib 1024] [--piece-mib 4] [--runs 3]
#
# Configures <build-dir> (default build-bench) as Release when it has no cache yet, builds only
# the model_bench target under the shared build lock, and runs it in a scratch folder that is
# removed afterwards (SCRATCH=/some/dir keeps it; it needs about 4x the size free).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${1:-build-bench}"
shift || true

if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  cmake -G Ninja -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
flock /tmp/agent-build.lock ninja -C "$build_dir" model_bench >/dev/null
exe="$build_dir/bench/model_bench"

build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)"
if [[ "$build_type" != "Release" ]]; then
  echo "model_bench.sh: warning: $build_dir is a '${build_type:-default}' build; figures are meant for Release" >&2
fi
for tool in curl sha256sum; do
  command -v "$tool" >/dev/null || { echo "model_bench.sh: $tool is needed for the baselines" >&2; exit 1; }
done

scratch=${SCRATCH:-$(mktemp -d /tmp/orvane-model-bench-XXXXXX)}
cleanup() { if [[ -z "${SCRATCH:-}" ]]; then rm -rf "$scratch"; fi; }
trap cleanup EXIT

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(uname -sr), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "curl: $(curl --version | head -1 | cut -d' ' -f1-2); sha256sum: $(sha256sum --version | head -1)"
"$exe" --dir "$scratch" "$@"
