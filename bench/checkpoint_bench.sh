#!/usr/bin/env bash
# Runs checkpoint_bench: bundle pack/unpack against tar, S3 upload/download against curl
# --aws-sigv4, peak memory. Starts the signature-checking S3 test server (installed by
# scripts/test-s3.sh) on a free loopback port for the run and stops it afterwards.
#
#   bash bench/checkpoint_bench.sh [build-dir] [size-MiB]    (defaults: build-bench, 1024)
#   SCRATCH=/some/dir to choose where the folder and bundles go (needs ~3x the size free).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-bench}
size=${2:-1024}
exe="$build_dir/bench/checkpoint_bench"
[ -x "$exe" ] || { echo "checkpoint_bench.sh: no $exe; build the checkpoint_bench target" >&2; exit 1; }
bash scripts/test-s3.sh
modules=${ORVANE_TEST_S3_DIR:-/var/cache/orvane-test/s3}/node_modules

scratch=${SCRATCH:-$(mktemp -d /tmp/orvane-ckpt-bench-XXXXXX)}
mkdir -p "$scratch"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -z "${SCRATCH:-}" ] && rm -rf "$scratch"
}
trap cleanup EXIT

key=bench-key
secret=bench-secret
NODE_PATH="$modules" node tests/unit/checkpoint/s3_test_server.js "$scratch/s3" 0 "$key" "$secret" \
  >"$scratch/s3.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do grep -q listening "$scratch/s3.log" && break; sleep 0.05; done
endpoint=$(sed -n 's/^s3 listening on //p' "$scratch/s3.log")
[ -n "$endpoint" ] || { echo "checkpoint_bench.sh: the S3 test server did not start" >&2; cat "$scratch/s3.log" >&2; exit 1; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(uname -sr)"
"$exe" --dir "$scratch/work" --size-mib "$size" --s3 "$endpoint" "$key" "$secret"
