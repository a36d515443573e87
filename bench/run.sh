#!/usr/bin/env bash
# Runs every micro benchmark of a build directory once: bash bench/run.sh [build-dir]
# (default build-bench, configured with -DCMAKE_BUILD_TYPE=Release). Each executable prints
# Google Benchmark's table and then its ratios against the baselines of the same run.
# Extra arguments after the directory go to every executable (e.g. --benchmark_filter=Live).
set -euo pipefail

build_dir="${1:-build-bench}"
shift || true

if [[ ! -d "$build_dir/bench" ]]; then
  echo "run.sh: no $build_dir/bench; configure with -DCMAKE_BUILD_TYPE=Release and build first" >&2
  exit 1
fi

build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)"
if [[ "$build_type" != "Release" ]]; then
  echo "run.sh: warning: $build_dir is a '${build_type:-default}' build; figures are meant for Release" >&2
fi

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(uname -sr)"

status=0
found=0
for exe in "$build_dir"/bench/bench_*; do
  [[ -f "$exe" && -x "$exe" ]] || continue
  found=1
  echo
  echo "== $(basename "$exe")"
  "$exe" "$@" || status=1
done
if [[ "$found" == 0 ]]; then
  echo "run.sh: no bench_* executables in $build_dir/bench" >&2
  exit 1
fi
exit "$status"
