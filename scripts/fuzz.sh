#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang 14, in build-fuzz) and runs each one for a fixed
# time on its seed corpus, one after another; then checks job signatures against the
# platform's signer on freshly generated jobs. A crash, a failed property or a disagreeing
# signature fails the run and names the input that caused it.
#
# Usage: scripts/fuzz.sh [seconds per target] [target...]
#        scripts/fuzz.sh --build-only      (compile the targets and stop)
#   FUZZ_BUILD        build folder (default build-fuzz)
#   FUZZ_BUILD_LOCK   a lock file to hold while compiling (shared machines)
#   FUZZ_SIGN_COUNT   generated jobs for the signature check (default 2000)
# New inputs found while running go to <build>/corpus/<target>; inputs that crash go to
# <build>/artifacts. A crashing input belongs in fuzz/corpus/<target>/ once its bug is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=false
if [ "${1:-}" = "--build-only" ]; then
  build_only=true
  shift
fi
seconds=${1:-15}
shift || true
build=${FUZZ_BUILD:-build-fuzz}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_relay_request fuzz_json fuzz_url_guards fuzz_platform_records
           fuzz_stream_decoders fuzz_engine_http fuzz_host_text fuzz_yaml_config)
fi

for tool in clang-14 clang++-14; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (scripts/bootstrap.sh)" >&2; exit 1; }
done

compile() {
  if [ -n "${FUZZ_BUILD_LOCK:-}" ]; then
    flock "$FUZZ_BUILD_LOCK" nice -n 10 "$@"
  else
    nice -n 10 "$@"
  fi
}

echo "== fuzz: build ($build)"
started=$(date +%s)
if [ ! -f "$build/build.ninja" ]; then
  compile cmake -G Ninja -S . -B "$build" -DAGENT_FUZZ=ON -DAGENT_BUILD_TESTS=OFF \
    -DAGENT_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 >/dev/null
fi
compile ninja -C "$build" fuzz_all
echo "fuzz: built in $(( $(date +%s) - started )) s"
if $build_only; then exit 0; fi

export ASAN_OPTIONS=${FUZZ_ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${FUZZ_UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

mkdir -p "$build/artifacts"
failed=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/$t"
  seeds="fuzz/corpus/$t"
  work="$build/corpus/$t"
  mkdir -p "$work"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -use_value_profile=1
        -print_final_stats=0 -artifact_prefix="$build/artifacts/$t-")
  [ -f "fuzz/$t.dict" ] && args+=(-dict="fuzz/$t.dict")
  case "$t" in
    fuzz_yaml_config) args+=(-max_len=20000) ;;  # room for deep nesting
    *) args+=(-max_len=4096) ;;
  esac
  echo "== fuzz: $t (${seconds} s)"
  if ! "$bin" "${args[@]}" "$work" "$seeds" >"$build/$t.log" 2>&1; then
    failed+=("$t")
    tail -n 60 "$build/$t.log" >&2
    echo "fuzz: $t failed; input in $build/artifacts/$t-*, replay: $bin <input>" >&2
  else
    grep -E "^(#[0-9]+.*DONE|Done [0-9]+ runs)" "$build/$t.log" | tail -n 1 || true
  fi
done

echo "== fuzz: job signatures against the platform's signer"
vectors="$build/sign_vectors.jsonl"
/usr/bin/python3 fuzz/sign_vectors.py --count "${FUZZ_SIGN_COUNT:-2000}" >"$vectors"
if ! "$build/fuzz/sign_vectors_check" "$vectors"; then
  failed+=(sign_vectors_check)
  echo "fuzz: signatures disagree; the vectors are in $vectors (seed on each line)" >&2
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all targets passed"
