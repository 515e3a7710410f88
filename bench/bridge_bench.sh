#!/usr/bin/env bash
# The nbdkit plugin against vexlin-transfer, on one agent (plain HTTP/1.1), the same image:
#   copy pass    a fully allocated raw image (SIZE_MIB), uploaded and downloaded with
#                nbdcopy through the plugin (nbdcopy's defaults: 4 NBD connections, the
#                plugin's 8 HTTP connections; REQUEST_SIZE sets nbdcopy's request size)
#                and with vexlin-transfer (4 connections); the ratio of the two rates
#                (target >= 0.8).
#   convert pass that image as a qcow2, written into the upload transfer with
#                `qemu-img convert -n` through the plugin, and the download transfer read
#                back into a new qcow2 with `qemu-img convert`: figures only.
# Every upload is compared with its source on the NBD export, every download with the
# source (qemu-img compare). Figures only: a failed comparison fails the run, speed never.
#
#   bench/bridge_bench.sh
#
# Env: SIZE_MIB (multiple of 8, default 2048), PASSES (best of, default 1), REQUEST_SIZE
#      (nbdcopy --request-size, default nbdcopy's own), CONNECTIONS (the plugin's
#      connections=, default 8), BUILD_DIR (default build/release-bench), PORT (default
#      derived from the PID).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${SIZE_MIB:-2048}
passes=${PASSES:-1}
build=${BUILD_DIR:-build/release-bench}
port=${PORT:-$((40000 + $$ % 20000))}
connections=${CONNECTIONS:-8}
request_size=${REQUEST_SIZE:-}
((size_mib % 8 == 0)) || { echo "SIZE_MIB must be a multiple of 8" >&2; exit 2; }
size=$((size_mib * 1048576))
token=bench
A="X-Vexlin-Admin-Token: $token"

for tool in nbdkit nbdcopy nbdinfo qemu-img curl openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool: scripts/deps.sh --test installs it" >&2; exit 1; }
done
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXLIN_TESTS=OFF >/dev/null
ninja -C "$build" -j2 vexlin vexlin-transfer nbdkit-vexlin-plugin >/dev/null
vexlin=$build/cmd/vexlin/vexlin
transfer=$build/cmd/vexlin-transfer/vexlin-transfer
plugin=$build/plugins/nbdkit/nbdkit-vexlin-plugin.so

# --- fixtures; everything started here is stopped by PID at exit -------------------------
source bench/lib.sh
bench_fixtures bridge-bench
fresh() { truncate -s 0 "$1" && truncate -s "$size" "$1"; }

mkdir -m 755 "$shm"
note "making the images"
full=$shm/full.img target=$shm/target.img qcow=$shm/full.qcow2
head -c "$size" /dev/zero | openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:"bridge$$" >"$full"
qemu-img convert -f raw -O qcow2 "$full" "$qcow"
truncate -s "$size" "$target"

serve() { # NAME ARGS...: nbdkit on a unix socket
  local name=$1
  shift
  nbdkit --exit-with-parent -f -U "$dir/$name.sock" "$@" 2>"$dir/$name.log" &
  pids+=($!)
  await 10 nbdinfo --size "nbd+unix:///?socket=$dir/$name.sock" ||
    { echo "nbdkit $name did not start:" >&2; cat "$dir/$name.log" >&2; exit 1; }
}
uri() { echo "nbd+unix:///?socket=$dir/$1.sock"; }
serve source file "$full"
serve target file "$target"
"$vexlin" -listen=127.0.0.1:$port -admin-token=$token 2>"$dir/vexlin.log" &
pids+=($!)
base=http://127.0.0.1:$port
await 10 curl -sf -H "$A" "$base/internal/agent/health" || { echo "vexlin did not start" >&2; exit 1; }
register() { # ID DIRECTION EXPORT
  curl -sf -o /dev/null -H "$A" \
    -d "{\"direction\":\"$2\",\"size\":$size,\"nbd_uri\":\"$(uri "$3")\"}" \
    "$base/internal/agent/transfers/$1/descriptor"
}
register up upload target
register down download source
image=$base/ovirt-engine/api/images
serve plugin_up "$plugin" url="$image/up" connections="$connections"
serve plugin_down "$plugin" url="$image/down" connections="$connections"

# --- the passes ----------------------------------------------------------------------------
copy_options=()
[[ -z $request_size ]] || copy_options=(--request-size="$request_size")

declare -a r_tup r_tdown r_cup r_cdown t_qup t_qdown
for pass in $(seq "$passes"); do
  note "round $pass of $passes: copy pass"
  fresh "$target"
  r_tup+=("$(mbs $size "$(timed "$transfer" upload --quiet "$full" "$image/up")")")
  same "$full" "$target" "vexlin-transfer upload"
  fresh "$target"
  r_cup+=("$(mbs $size "$(timed nbdcopy --flush "${copy_options[@]}" "$full" "$(uri plugin_up)")")")
  same "$full" "$target" "nbdcopy upload through the plugin"
  r_tdown+=("$(mbs $size "$(timed "$transfer" download --quiet "$image/down" "$shm/back.img")")")
  same "$full" "$shm/back.img" "vexlin-transfer download"
  rm -f "$shm/back.img"
  truncate -s "$size" "$shm/back.img"
  r_cdown+=("$(mbs $size "$(timed nbdcopy "${copy_options[@]}" "$(uri plugin_down)" "$shm/back.img")")")
  same "$full" "$shm/back.img" "nbdcopy download through the plugin"
  rm -f "$shm/back.img"
  note "  MB/s: upload vexlin-transfer ${r_tup[-1]}, nbdcopy ${r_cup[-1]}; download vexlin-transfer ${r_tdown[-1]}, nbdcopy ${r_cdown[-1]}"

  note "round $pass of $passes: convert pass"
  fresh "$target"
  t_qup+=("$(timed qemu-img convert -n -f qcow2 -O raw "$qcow" "$(uri plugin_up)")")
  same "$full" "$target" "qemu-img convert into the upload transfer"
  t_qdown+=("$(timed qemu-img convert -f raw -O qcow2 "$(uri plugin_down)" "$shm/back.qcow2")")
  same "$full" "$shm/back.qcow2" "qemu-img convert from the download transfer"
  rm -f "$shm/back.qcow2"
done

best_time() { printf '%s\n' "$@" | sort -g | head -1; }
tu=$(most "${r_tup[@]}") td=$(most "${r_tdown[@]}") cu=$(most "${r_cup[@]}") cd=$(most "${r_cdown[@]}")
qu=$(best_time "${t_qup[@]}") qd=$(best_time "${t_qdown[@]}")
echo
echo "copy pass: $size_mib MiB, every byte data, HTTP/1.1; plugin connections=$connections," \
  "nbdcopy request size ${request_size:-default}; best of $passes"
printf '  %-10s %-22s %-22s %s\n' "" "vexlin-transfer (4)" "nbdcopy via plugin" "ratio (target >= 0.8)"
printf '  %-10s %-22s %-22s %s\n' upload "$tu MB/s" "$cu MB/s" "$(ratio "$cu" "$tu")"
printf '  %-10s %-22s %-22s %s\n' download "$td MB/s" "$cd MB/s" "$(ratio "$cd" "$td")"
echo "convert pass: the same image as qcow2, qemu-img convert through the plugin; best of $passes"
printf '  %-34s %s s (%s MB/s)\n' "qcow2 -> upload transfer (-n)" "$qu" "$(mbs $size "$qu")"
printf '  %-34s %s s (%s MB/s)\n' "download transfer -> new qcow2" "$qd" "$(mbs $size "$qd")"
