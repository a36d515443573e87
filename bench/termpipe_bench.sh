#!/usr/bin/env bash
# termpipe macro benchmark: the size of the executable the agent carries, and the throughput of
# copying a stream through termpipe (stdio mode, as the agent runs it in containers) into a
# local TCP sink, against socat doing the same copy in the same run (socat is the pipe the
# agent falls back to when termpipe cannot be placed).
#
#   bash bench/termpipe_bench.sh [build-dir] [--mib N] [--runs N]
#
# Defaults: build-bench, 256 MiB, 5 runs of each way. termpipe is built with musl whatever the
# build type, so any configured build directory serves; its termpipe_exe target is built when
# the executable is missing. Needs socat and Debian's /usr/bin/python3 (the sink).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build-bench
if [[ $# -gt 0 && $1 != --* ]]; then
  build_dir=$1
  shift
fi
mib=256
runs=5
while [[ $# -gt 0 ]]; do
  case $1 in
    --mib) mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "termpipe_bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

termpipe=$build_dir/src/termpipe/termpipe
if [[ ! -x $termpipe ]]; then
  if [[ ! -f $build_dir/CMakeCache.txt ]]; then
    cmake -G Ninja -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  ninja -C "$build_dir" termpipe_exe >/dev/null
fi
command -v socat >/dev/null || { echo "termpipe_bench.sh: socat is missing (scripts/bootstrap.sh)" >&2; exit 1; }
PY=/usr/bin/python3

W=$(mktemp -d)
sink_pid=
: >"$W/counts"
cleanup() {
  [[ -n $sink_pid ]] && kill "$sink_pid" 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT

# The sink: accepts connections one after another on 127.0.0.1, reads each to its end with a
# 1 MiB buffer, appends the byte count to $W/counts, then closes it.
"$PY" - "$W/port" "$W/counts" <<'PY' &
import socket, sys
ln = socket.socket()
ln.bind(("127.0.0.1", 0))
ln.listen(4)
with open(sys.argv[1], "w") as f:
    f.write(str(ln.getsockname()[1]))
buf = bytearray(1 << 20)
while True:
    conn, _ = ln.accept()
    total = 0
    while True:
        n = conn.recv_into(buf)
        if n == 0:
            break
        total += n
    conn.close()
    with open(sys.argv[2], "a") as f:
        f.write(f"{total}\n")
PY
sink_pid=$!
for _ in $(seq 100); do [[ -s $W/port ]] && break; sleep 0.05; done
port=$(cat "$W/port")
target=127.0.0.1:$port
bytes=$((mib << 20))

# one_run CMD...: copies $mib MiB of zeros through CMD into the sink; prints wall nanoseconds.
one_run() {
  local before after t0 t1 i
  before=$(wc -l <"$W/counts")
  t0=$(date +%s%N)
  dd if=/dev/zero bs=1M count="$mib" status=none | "$@" >/dev/null
  t1=$(date +%s%N)
  # The sink notes the count just after it closed the connection, so possibly after the copy
  # program has ended.
  for i in $(seq 100); do
    [[ $(wc -l <"$W/counts") -gt $before ]] && break
    sleep 0.05
  done
  after=$(tail -n 1 "$W/counts")
  if [[ $after != "$bytes" ]]; then
    echo "termpipe_bench.sh: the sink received $after bytes, expected $bytes ($*)" >&2
    exit 1
  fi
  echo $((t1 - t0))
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mbps() { awk -v b="$bytes" -v ns="$1" 'BEGIN {printf "%.1f", b / 1e6 / (ns / 1e9)}'; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(uname -sr), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "socat: $(socat -V 2>/dev/null | sed -n 's/^socat version \([^ ]*\).*/\1/p')"
echo "termpipe: $(stat -c %s "$termpipe") bytes ($termpipe; $(file -b "$termpipe" | cut -d, -f1,4,5 2>/dev/null || echo ELF))"

# Warm-up, then the ways alternate so that drift on a shared machine hits all of them.
one_run "$termpipe" -target "$target" >/dev/null
one_run socat STDIO "TCP:$target" >/dev/null
: >"$W/t.termpipe"; : >"$W/t.socat"; : >"$W/t.socat64k"
for _ in $(seq "$runs"); do
  one_run "$termpipe" -target "$target" >>"$W/t.termpipe"
  one_run socat STDIO "TCP:$target" >>"$W/t.socat"
  one_run socat -b 65536 STDIO "TCP:$target" >>"$W/t.socat64k"
done
tp=$(median <"$W/t.termpipe")
so=$(median <"$W/t.socat")
so64=$(median <"$W/t.socat64k")
echo "copy of $mib MiB, stdin -> TCP sink on loopback, median of $runs runs:"
printf '  termpipe                 %8.1f ms  %8s MB/s\n' "$(awk -v n="$tp" 'BEGIN{print n/1e6}')" "$(mbps "$tp")"
printf '  socat STDIO (baseline)   %8.1f ms  %8s MB/s\n' "$(awk -v n="$so" 'BEGIN{print n/1e6}')" "$(mbps "$so")"
printf '  socat -b 65536 STDIO     %8.1f ms  %8s MB/s\n' "$(awk -v n="$so64" 'BEGIN{print n/1e6}')" "$(mbps "$so64")"
awk -v a="$tp" -v b="$so" -v c="$so64" 'BEGIN {
  printf "ratio termpipe / socat throughput = %.2f (goal >= 1.00: %s)\n", b / a, (b / a >= 1.0 ? "met" : "not met")
  printf "ratio termpipe / socat -b 65536 throughput = %.2f\n", c / a }'
