#!/usr/bin/env bash
# Re-attach macro benchmark: agent start to every running container re-attached and its
# service answering through the platform's relay, for 0 (baseline), 1 and 20 containers left
# by an agent killed with SIGKILL.
#
#   flock /tmp/agent-engine.lock bash bench/reattach_bench.sh [build-dir] [--runs N] [--counts 0,1,20]
#
# Uses <build-dir>'s agent as it is (default: build; it is not built here). Agents reconcile
# every container labelled as theirs, so the benchmark runs under the engine lock, and each
# agent here sees the engine through a label-scoped socket (only its own containers).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${1:-build}"
shift || true
agent="$build_dir/src/main/agent"
if [[ ! -x "$agent" ]]; then
  echo "reattach_bench.sh: $agent is missing; build it first (ninja -C $build_dir agent)" >&2
  exit 1
fi

bash scripts/test-services.sh start >/dev/null
bash scripts/test-images.sh >/dev/null

build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)"
if [[ "$build_type" != "Release" ]]; then
  echo "reattach_bench.sh: note: $build_dir is a '${build_type:-default}' build; absolute figures are those of that build, the ratio to the baseline is what compares" >&2
fi
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(uname -sr), load $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 bench/reattach_bench.py "$agent" "$@"
