#!/usr/bin/env bash
# Read throughput of Session::ReadRangeTo against nbdcopy, on the same RAM-backed nbdkit
# export over a unix socket, with 8 MiB requests and 1, 4 and 16 requests at a time.
#
#   bench/nbd_read_bench.sh [BUILD_DIR]     (default build/nbd-release)
#
# Env: SIZE_MIB (export size, default 1024), ROUNDS (best of, default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/nbd-release}
bench=$build/bench/nbd_read_bench
[[ -x $bench ]] || bench=$build/nbd_read_bench
[[ -x $bench ]] || { echo "no nbd_read_bench in $build; build it in Release first" >&2; exit 1; }
size_mib=${SIZE_MIB:-1024}
rounds=${ROUNDS:-3}
size=$((size_mib * 1024 * 1024))

dir=$(mktemp -d /tmp/vexlin-bench.XXXXXX)
img=/dev/shm/vexlin-bench-$$.img
nbdkit_pid=
cleanup() {
  if [[ -n $nbdkit_pid ]]; then
    kill "$nbdkit_pid" 2>/dev/null || true
    wait "$nbdkit_pid" 2>/dev/null || true
  fi
  rm -f "$img"
  rm -rf "$dir"
}
trap cleanup EXIT

# Random data: nothing in the path can shortcut zeros or a pattern.
head -c "$size" /dev/urandom >"$img"
nbdkit --exit-with-parent -f -U "$dir/sock" -P "$dir/pid" file "$img" &
nbdkit_pid=$!
for _ in $(seq 200); do [[ -s $dir/pid ]] && break; sleep 0.05; done
[[ -s $dir/pid ]] || { echo "nbdkit did not start" >&2; exit 1; }
uri="nbd+unix:///?socket=$dir/sock"

echo "export: ${size_mib} MiB in /dev/shm via nbdkit file plugin; request size 8 MiB; best of $rounds"
printf '%-8s %12s %12s %8s\n' callers "vexlin MB/s" "nbdcopy MB/s" ratio
for n in 1 4 16; do
  ours=$("$bench" "$uri" "$size" --request-size=8388608 --rounds="$rounds" "$n" |
    sed -n 's/.*MB\/s=\([0-9.]*\).*/\1/p')
  [[ -n $ours ]] || { echo "nbd_read_bench failed" >&2; exit 1; }
  best=
  for _ in $(seq "$rounds"); do
    t0=$(date +%s.%N)
    nbdcopy --no-extents --request-size=8388608 --connections=1 --requests="$n" "$uri" null:
    t1=$(date +%s.%N)
    best=$(awk -v a="$t0" -v b="$t1" -v best="$best" \
      'BEGIN { s = b - a; if (best == "" || s < best) best = s; print best }')
  done
  awk -v n="$n" -v ours="$ours" -v size="$size" -v secs="$best" 'BEGIN {
    theirs = size / 1e6 / secs
    printf "%-8s %12.1f %12.1f %8.2f\n", n, ours, theirs, ours / theirs
  }'
done
