#!/usr/bin/env bash
# Incremental backup: vexlin-transfer download --incremental of a large disk with a
# little changed since its bitmap began, against a full download of an image as large
# as the change, beside a plain download of the large disk itself (one agent, plain
# HTTP/1.1, 4 connections, every image served by qemu-nbd):
#   the disk     a qcow2 of SIZE_GIB (default 20) holding DATA_GIB of data (default all of
#                it), then bitmap b0 and DIRTY_MIB (default 256) written in runs of
#                RUN_MIB (default 1) spread evenly over the disk; qemu-nbd -r -B b0
#                exports it
#   plain        download of the disk to a sparse raw file: the full backup
#   incremental  download --incremental into a qcow2 overlay of that full backup
#                (target: within 1.5x of "small")
#   small        download of a fully allocated image of DIRTY_MIB
#   same runs    download of the disk from a transfer registered with the changed runs as
#                its only data extents, into a sparse raw file: the same requests as the
#                incremental download, without the overlay, which tells what the scatter
#                of the runs costs and what writing the overlay costs
# The overlay is compared with the disk (qemu-img compare, through its backing file) and
# the small download with its source. Figures only: a failed comparison fails the run,
# speed never.
#
#   bench/incremental_bench.sh
#
# Env: SIZE_GIB, DATA_GIB, DIRTY_MIB, RUN_MIB (see above), PASSES (best of, default 1),
#      BUILD_DIR (default build/release-bench), PORT (default derived from the PID).
# Needs about SIZE_GIB + 2 x DATA_GIB of free disk under /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
size_gib=${SIZE_GIB:-20}
data_gib=${DATA_GIB:-$size_gib}
dirty_mib=${DIRTY_MIB:-256}
run_mib=${RUN_MIB:-1}
passes=${PASSES:-1}
build=${BUILD_DIR:-build/release-bench}
port=${PORT:-$((40000 + $$ % 20000))}
((data_gib <= size_gib && run_mib >= 1 && dirty_mib >= run_mib && dirty_mib % run_mib == 0 &&
  dirty_mib <= size_gib * 1024)) || {
  echo "want DATA_GIB <= SIZE_GIB, 1 <= RUN_MIB <= DIRTY_MIB <= SIZE_GIB * 1024, DIRTY_MIB a multiple of RUN_MIB" >&2
  exit 2
}
size=$((size_gib << 30))
small_size=$((dirty_mib << 20))
token=bench
A="X-Vexlin-Admin-Token: $token"

for tool in nbdcopy nbdinfo qemu-img qemu-io qemu-nbd curl openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool: scripts/deps.sh --test installs it" >&2; exit 1; }
done
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXLIN_TESTS=OFF >/dev/null
ninja -C "$build" -j2 vexlin vexlin-transfer >/dev/null
vexlin=$build/cmd/vexlin/vexlin
transfer=$build/cmd/vexlin-transfer/vexlin-transfer

# --- fixtures; everything started here is stopped by PID at exit -------------------------
source bench/lib.sh
bench_fixtures incremental-bench
disk=$dir/disk.qcow2 small=$dir/small.qcow2 full=$dir/full.raw overlay=$dir/inc.qcow2
serve() { # NAME FILE [QEMU-NBD OPTIONS...]: qemu-nbd on $dir/NAME.sock until the end
  local name=$1 file=$2
  shift 2
  qemu-nbd -f qcow2 -k "$dir/$name.sock" --persistent --shared=16 "$@" "$file" &
  pids+=($!)
  await 10 nbdinfo --size "nbd+unix:///?socket=$dir/$name.sock" || { echo "qemu-nbd $name did not start" >&2; exit 1; }
}
fill() { # FILE BYTES: BYTES of incompressible data at the start of the qcow2 FILE
  local p
  qemu-nbd -f qcow2 -k "$dir/fill.sock" --persistent --cache=unsafe "$1" &
  p=$!
  pids+=("$p")
  await 10 nbdinfo --size "nbd+unix:///?socket=$dir/fill.sock" || { echo "qemu-nbd fill did not start" >&2; exit 1; }
  random "$2" "$1" | nbdcopy - "nbd+unix:///?socket=$dir/fill.sock"
  # qemu-nbd writes its caches back as it ends, before the image is used again.
  kill "$p"
  wait "$p" 2>/dev/null || true
}

note "making a ${size_gib} GiB disk with ${data_gib} GiB of data, then ${dirty_mib} MiB changed"
qemu-img create -q -f qcow2 "$disk" "$size"
((data_gib == 0)) || fill "$disk" $((data_gib << 30))
qemu-img bitmap --add "$disk" b0
# Runs as evenly spread as their count allows, of a byte unlike the data's.
runs=$((dirty_mib / run_mib))
stride=$(((size_gib * 1024) / runs))
writes=()
for ((i = 0; i < runs; i++)); do writes+=(-c "write -P 165 $((i * stride))M ${run_mib}M"); done
qemu-io "${writes[@]}" "$disk" >/dev/null
qemu-img create -q -f qcow2 "$small" "$small_size"
fill "$small" "$small_size"
serve disk "$disk" -r -B b0
serve small "$small" -r

"$vexlin" -listen=127.0.0.1:$port -admin-token=$token 2>"$dir/vexlin.log" &
pids+=($!)
base=http://127.0.0.1:$port
await 10 curl -sf -H "$A" "$base/internal/agent/health" || { echo "vexlin did not start" >&2; exit 1; }
register() { # ID SIZE EXPORT [EXTRA]
  curl -sf -o /dev/null -H "$A" \
    -d "{\"direction\":\"download\",\"size\":$2,\"nbd_uri\":\"nbd+unix:///?socket=$dir/$3.sock\"${4:-}}" \
    "$base/internal/agent/transfers/$1/descriptor"
}
register disk "$size" disk ',"dirty_bitmap":"b0"'
register small "$small_size" small
image=$base/ovirt-engine/api/images
dirty_answer=$(curl -sf "$image/disk/extents?context=dirty")
runs_extents=$(grep -o '{"dirty":[a-z]*,"length":[0-9]*,"start":[0-9]*' <<<"$dirty_answer" |
  sed 's/{"dirty":\([a-z]*\),"length":\([0-9]*\),"start":\([0-9]*\)/{"length":\2,"start":\3,"zero":\1}/; s/"zero":true}/"zero":X}/; s/"zero":false}/"zero":true}/; s/"zero":X}/"zero":false}/' |
  paste -sd, -)
register runs "$size" disk ",\"extents\":[$runs_extents]"

# --- the passes ----------------------------------------------------------------------------
declare -a t_plain t_inc t_small t_runs
for pass in $(seq "$passes"); do
  note "round $pass of $passes"
  rm -f "$full"
  t_plain+=("$(timed "$transfer" download --quiet "$image/disk" "$full")")
  rm -f "$overlay"
  qemu-img create -q -f qcow2 -b "$full" -F raw "$overlay"
  t_inc+=("$(timed "$transfer" download --incremental --quiet "$image/disk" "$overlay")")
  rm -f "$dir/small.raw"
  t_small+=("$(timed "$transfer" download --quiet "$image/small" "$dir/small.raw")")
  same "$small" "$dir/small.raw" "small download"
  rm -f "$dir/runs.raw"
  t_runs+=("$(timed "$transfer" download --quiet "$image/runs" "$dir/runs.raw")")
  rm -f "$dir/runs.raw"
  note "  plain ${t_plain[-1]} s, incremental ${t_inc[-1]} s, small ${t_small[-1]} s, same runs ${t_runs[-1]} s"
done
note "comparing the overlay with the disk"
same "$disk" "$overlay" "incremental download"
changed=$(grep -o '"dirty":true,"length":[0-9]*' <<<"$dirty_answer" | awk -F: '{ n += $3 } END { print n + 0 }')

plain=$(best_of "${t_plain[@]}") inc=$(best_of "${t_inc[@]}") sm=$(best_of "${t_small[@]}")
rn=$(best_of "${t_runs[@]}")
echo
echo "incremental backup: ${size_gib} GiB disk, ${data_gib} GiB of data, ${dirty_mib} MiB changed in $runs runs of ${run_mib} MiB ($changed bytes dirty); best of $passes, 4 connections"
printf '  %-44s %10s %10s\n' "" seconds MB/s
printf '  %-44s %10s %10s\n' "download, the whole ${size_gib} GiB disk" "$plain" "$(mbs $((data_gib << 30)) "$plain")"
printf '  %-44s %10s %10s\n' "download --incremental into an overlay" "$inc" "$(mbs "$changed" "$inc")"
printf '  %-44s %10s %10s\n' "download, a fully allocated ${dirty_mib} MiB image" "$sm" "$(mbs "$small_size" "$sm")"
printf '  %-44s %10s %10s\n' "download of the changed runs alone, to raw" "$rn" "$(mbs "$changed" "$rn")"
printf '  incremental / small: %sx (target <= 1.5); plain / incremental: %sx\n' \
  "$(ratio "$inc" "$sm")" "$(ratio "$plain" "$inc")"
printf '  same runs / small: %sx (the scatter); incremental / same runs: %sx (the overlay)\n' \
  "$(ratio "$rn" "$sm")" "$(ratio "$inc" "$rn")"
