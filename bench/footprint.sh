#!/usr/bin/env bash
# Idle footprint: resident memory and CPU use of an agent without jobs against devplatform,
# over a period, with the ratios against the goals (15 MB, 0.1 % of one core).
#
#   bash bench/footprint.sh [--agent PATH] [--build-dir DIR] [--seconds N] [--warmup N]
#
# Without --agent it configures and builds the agent of DIR (default build-bench, Release) and
# measures that; --agent measures a binary built elsewhere (the output names its build type).
# Other arguments go to bench/footprint.py. Default period 600 s after a 30 s warm-up.
set -euo pipefail
cd "$(dirname "$0")/.."

agent=""
build_dir="build-bench"
rest=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --agent) agent="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    *) rest+=("$1"); shift ;;
  esac
done

bash scripts/test-services.sh start >/dev/null

if [[ -z "$agent" ]]; then
  if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
    cmake -G Ninja -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  ninja -C "$build_dir" agent >/dev/null
  agent="$build_dir/src/main/agent"
  build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)"
  if [[ "$build_type" != "Release" ]]; then
    echo "footprint.sh: warning: $build_dir is a '${build_type:-default}' build; the goals are for Release" >&2
  fi
fi
[[ -x "$agent" ]] || { echo "footprint.sh: $agent is not an executable" >&2; exit 2; }
/usr/bin/python3 bench/footprint.py "$agent" "${rest[@]+"${rest[@]}"}"
