#!/usr/bin/env bash
# vexlin-transfer against the hand-written curl loop it replaces, and against the
# benchmark client of bench/e2e_bench.sh, on one agent (plain HTTP/1.1):
#   sparse pass  an 8 GiB raw image holding 512 MiB of data (256 runs of 2 MiB, one every
#                32 MiB), uploaded and downloaded with vexlin-transfer (4 connections) and
#                with a curl loop over the whole image in 8 MiB PUTs and ranged GETs, one
#                at a time (the loop's downloads go to /dev/null, which spares it the file
#                writes). The download transfer is registered with the image's extents
#                (from qemu-img map), as a management plane that knows them would; one
#                more download from a transfer registered without them shows what the
#                client does with the agent's one whole-image extent: it asks the NBD
#                server's allocation (extents?context=allocation), so the image stays
#                sparse on the wire (target: within 1.5x of the registered download).
#   full pass    a fully allocated image (SIZE_MIB): vexlin-transfer upload and download at
#                4 connections against bench/e2e_client at c4, which is what the
#                "upload h1 c4" and "download h1 c4" rows of bench/e2e_bench.sh measure
#                (e2e_client checksums what it downloads, vexlin-transfer writes a file);
#                beside them, with no agent between, nbdcopy (4 connections) and qemu-img
#                convert (-m 4 -W) copying the same file to the same NBD server and the
#                same export back to a file: what the NBD tools reach on this machine.
#   formats pass what users of nbdcopy and qemu-img compare with, 1 GiB each: a
#                preallocated raw (qemu-img create -o preallocation=full, 64 MiB of data at
#                its start, the rest zeros qemu reports as data) uploaded with
#                vexlin-transfer, whose zero detection sends only the data, beside nbdcopy
#                copying the same file to the same kind of export (target: within 1.5x);
#                and a fully allocated image downloaded with --format qcow2 into a file on
#                disk beside qemu-img convert -O qcow2 from the agent's own NBD export of it
#                (target: within 1.3x). vexlin-transfer flushes what it wrote; convert by
#                default does not (its output cache is "unsafe"), so convert -t writeback,
#                which flushes at the end, is shown too, and the same download as raw,
#                which is what the agent's HTTP path allows before any format is written.
# Every upload is compared with its source on the NBD export, every download with the
# source (qemu-img compare). Figures only: a failed comparison fails the run, speed never.
#
#   bench/transfer_bench.sh
#
# Env: SIZE_MIB (full pass size, multiple of 8, default 2048), PASSES (best of, default 1),
#      ONLY (full, sparse or formats: that pass alone; default all three), TRANSFER_BIN (a vexlin-transfer
#      to measure instead of the build's, e.g. an older build kept for a comparison; the
#      agent and e2e_client stay the build's), BUILD_DIR (default build/release-bench),
#      PORT (default derived from the PID).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${SIZE_MIB:-2048}
passes=${PASSES:-1}
build=${BUILD_DIR:-build/release-bench}
port=${PORT:-$((40000 + $$ % 20000))}
only=${ONLY:-}
[[ -z $only || $only == full || $only == sparse || $only == formats ]] ||
  { echo "ONLY must be full, sparse or formats" >&2; exit 2; }
((size_mib % 8 == 0)) || { echo "SIZE_MIB must be a multiple of 8" >&2; exit 2; }
chunk=8388608
sparse_size=$((8 * 1024 * 1048576))
full_size=$((size_mib * 1048576))
token=bench
A="X-Vexlin-Admin-Token: $token"

for tool in nbdkit nbdcopy qemu-img qemu-nbd curl openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool: scripts/deps.sh --test installs it" >&2; exit 1; }
done
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXLIN_TESTS=OFF >/dev/null
ninja -C "$build" -j2 vexlin vexlin-transfer e2e_client >/dev/null
vexlin=$build/cmd/vexlin/vexlin
transfer=${TRANSFER_BIN:-$build/cmd/vexlin-transfer/vexlin-transfer}
client=$build/bench/e2e_client

# --- fixtures; everything started here is stopped by PID at exit -------------------------
source bench/lib.sh
bench_fixtures transfer-bench
same_raw() { same "$@" -f raw -F raw; } # A B WHAT: both read as raw, whatever qemu would probe

mkdir -m 755 "$shm"
note "making the images"
sparse=$shm/sparse.img full=$shm/full.img wsparse=$shm/wsparse.img wfull=$shm/wfull.img
truncate -s "$sparse_size" "$sparse" "$wsparse"
if [[ -z $only || $only == sparse ]]; then
  head -c $((512 * 1048576)) /dev/zero | openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:"sparse$$" >"$dir/data"
  for i in $(seq 0 255); do
    dd if="$dir/data" of="$sparse" bs=2M skip="$i" seek=$((i * 16)) count=1 conv=notrunc status=none
  done
  rm "$dir/data"
fi
truncate -s "$full_size" "$full" "$wfull"
if [[ -z $only || $only == full ]]; then
  head -c "$full_size" /dev/zero | openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:"full$$" >"$full"
fi
# The extents a management plane would register for the sparse image.
extents=$(qemu-img map --output=json -f raw "$sparse" |
  sed -n 's/.*"start": *\([0-9]*\), *"length": *\([0-9]*\),.*"zero": *\([a-z]*\),.*/{"start":\1,"length":\2,"zero":\3}/p' |
  paste -sd, -)

export_of() { # NAME FILE: an nbdkit file export on a unix socket
  nbdkit --exit-with-parent -f -U "$dir/$1.sock" file "$2" &
  pids+=($!)
  await 10 nbdinfo --size "nbd+unix:///?socket=$dir/$1.sock" || { echo "nbdkit $1 did not start" >&2; exit 1; }
}
# The formats pass: 1 GiB, a preallocated raw to upload and a dense image to download.
fmt_size=$((1024 * 1048576))
prealloc=$dir/prealloc.raw dense=$shm/dense.img
if [[ -z $only || $only == formats ]]; then
  qemu-img create -q -f raw -o preallocation=full "$prealloc" $fmt_size
  random $((64 * 1048576)) prealloc | dd of="$prealloc" conv=notrunc status=none
  random $fmt_size dense >"$dense"
else
  truncate -s $fmt_size "$prealloc" "$dense"
fi
export_of sparse "$sparse"
export_of wsparse "$wsparse"
export_of full "$full"
export_of wfull "$wfull"
export_of dense "$dense"
nbdkit --exit-with-parent -f -U "$dir/wprealloc.sock" memory size=$fmt_size &
pids+=($!)
await 10 nbdinfo --size "nbd+unix:///?socket=$dir/wprealloc.sock" || { echo "nbdkit wprealloc did not start" >&2; exit 1; }
"$vexlin" -listen=127.0.0.1:$port -admin-token=$token -max-read-bytes=$chunk 2>"$dir/vexlin.log" &
pids+=($!)
base=http://127.0.0.1:$port
await 10 curl -sf -H "$A" "$base/internal/agent/health" || { echo "vexlin did not start" >&2; exit 1; }
register() { # ID DIRECTION SIZE EXPORT [EXTRA]
  curl -sf -o /dev/null -H "$A" \
    -d "{\"direction\":\"$2\",\"size\":$3,\"nbd_uri\":\"nbd+unix:///?socket=$dir/$4.sock\"${5:-}}" \
    "$base/internal/agent/transfers/$1/descriptor"
}
register sparse_up upload $sparse_size wsparse
register sparse_down download $sparse_size sparse ",\"extents\":[$extents]"
register sparse_whole download $sparse_size sparse
register full_up upload $full_size wfull
register full_down download $full_size full
register prealloc_up upload $fmt_size wprealloc
register dense_down download $fmt_size dense
image=$base/ovirt-engine/api/images

# --- the passes ----------------------------------------------------------------------------
curl_upload() { # URL FILE SIZE: every 8 MiB of the image as a PUT, then the flush
  local n=$(($3 / chunk)) i s
  for ((i = 0; i < n; i++)); do
    s=$((i * chunk))
    dd if="$2" bs=$chunk skip="$i" count=1 status=none |
      curl -sf -X PUT -H "Content-Range: bytes $s-$((s + chunk - 1))/$3" --data-binary @- "$1"
  done
  curl -sf -X PATCH -d '{"op":"flush"}' "$1"
}
curl_download() { # URL SIZE: every 8 MiB of the image as a ranged GET
  local n=$(($2 / chunk)) i s got
  got=$(for ((i = 0; i < n; i++)); do
    s=$((i * chunk))
    curl -sf -H "Range: bytes=$s-$((s + chunk - 1))" "$1"
  done | wc -c)
  ((got == $2)) || { echo "curl loop: $got bytes of $2" >&2; return 1; }
}
e2e_upload() { "$client" put "$1" "$2" 4 >/dev/null && curl -sf -X PATCH -d '{"op":"flush"}' "$1"; }

declare -a t_up t_down t_cup t_cdown t_whole r_up r_down r_eup r_edown r_nup r_ndown r_qup r_qdown
declare -a t_pre t_npre t_q2 t_cq2 t_cq2w t_raw
# The memory export again, empty: the upload must write what it sends, nothing left over.
fresh_wprealloc() {
  qemu-io -f raw -c "write -z 0 $fmt_size" "nbd+unix:///?socket=$dir/wprealloc.sock" >/dev/null
}
nbd_wfull="nbd+unix:///?socket=$dir/wfull.sock"
nbd_full="nbd+unix:///?socket=$dir/full.sock"
for pass in $(seq "$passes"); do
  if [[ -z $only || $only == sparse ]]; then
    note "round $pass of $passes: sparse pass"
    t_up+=("$(timed "$transfer" upload --quiet "$sparse" "$image/sparse_up")")
    same_raw "$sparse" "$wsparse" "sparse upload"
    t_down+=("$(timed "$transfer" download --quiet "$image/sparse_down" "$shm/back.img")")
    same_raw "$sparse" "$shm/back.img" "sparse download"
    rm -f "$shm/back.img"
    t_whole+=("$(timed "$transfer" download --quiet "$image/sparse_whole" "$shm/back.img")")
    same_raw "$sparse" "$shm/back.img" "sparse download, no extents registered"
    rm -f "$shm/back.img"
    truncate -s 0 "$wsparse" && truncate -s "$sparse_size" "$wsparse"
    t_cup+=("$(timed curl_upload "$image/sparse_up" "$sparse" $sparse_size)")
    same_raw "$sparse" "$wsparse" "curl loop upload"
    t_cdown+=("$(timed curl_download "$image/sparse_down" $sparse_size)")
  fi

  if [[ -z $only || $only == formats ]]; then
    note "round $pass of $passes: formats pass"
    fresh_wprealloc
    t_pre+=("$(timed "$transfer" upload --quiet "$prealloc" "$image/prealloc_up")")
    same_raw "$prealloc" "nbd+unix:///?socket=$dir/wprealloc.sock" "preallocated upload"
    fresh_wprealloc
    t_npre+=("$(timed nbdcopy "$prealloc" "nbd+unix:///?socket=$dir/wprealloc.sock")")
    same_raw "$prealloc" "nbd+unix:///?socket=$dir/wprealloc.sock" "nbdcopy preallocated upload"
    # qcow2 into a file on disk: tmpfs makes qemu-nbd's writer threads queue on its lock.
    rm -f "$dir/back.qcow2"
    sync
    t_q2+=("$(timed "$transfer" download --quiet --format qcow2 "$image/dense_down" "$dir/back.qcow2")")
    qemu-img compare -q -f raw "$dense" "$dir/back.qcow2" || { echo "FAIL: qcow2 download differs" >&2; exit 1; }
    rm -f "$dir/back.qcow2"
    sync
    # The same download as raw: what the agent's HTTP path alone allows.
    t_raw+=("$(timed "$transfer" download --quiet "$image/dense_down" "$dir/back.raw")")
    same_raw "$dense" "$dir/back.raw" "raw download"
    rm -f "$dir/back.raw"
    sync
    t_cq2+=("$(timed qemu-img convert -f raw -O qcow2 "nbd+unix:///?socket=$dir/dense.sock" "$dir/back.qcow2")")
    rm -f "$dir/back.qcow2"
    sync
    t_cq2w+=("$(timed qemu-img convert -t writeback -f raw -O qcow2 "nbd+unix:///?socket=$dir/dense.sock" "$dir/back.qcow2")")
    rm -f "$dir/back.qcow2"
    sync
  fi

  if [[ -z $only || $only == full ]]; then
    note "round $pass of $passes: full pass"
    s=$(timed e2e_upload "$image/full_up" "$full")
    r_eup+=("$(mbs $full_size "$s")")
    same_raw "$full" "$wfull" "e2e_client upload"
    truncate -s 0 "$wfull" && truncate -s "$full_size" "$wfull"
    s=$(timed "$transfer" upload --quiet "$full" "$image/full_up")
    r_up+=("$(mbs $full_size "$s")")
    same_raw "$full" "$wfull" "full upload"
    r_edown+=("$("$client" get "$image/full_down" $full_size 4 | sed -n 's/^MB\/s=\([0-9.]*\).*/\1/p')")
    s=$(timed "$transfer" download --quiet "$image/full_down" "$shm/back.img")
    r_down+=("$(mbs $full_size "$s")")
    same_raw "$full" "$shm/back.img" "full download"
    rm -f "$shm/back.img"
    # The NBD tools, file to export and export to file, without the agent.
    truncate -s 0 "$wfull" && truncate -s "$full_size" "$wfull"
    s=$(timed nbdcopy --connections=4 "$full" "$nbd_wfull")
    r_nup+=("$(mbs $full_size "$s")")
    same_raw "$full" "$wfull" "nbdcopy upload"
    truncate -s "$full_size" "$shm/back.img"
    s=$(timed nbdcopy --connections=4 "$nbd_full" "$shm/back.img")
    r_ndown+=("$(mbs $full_size "$s")")
    same_raw "$full" "$shm/back.img" "nbdcopy download"
    rm -f "$shm/back.img"
    truncate -s 0 "$wfull" && truncate -s "$full_size" "$wfull"
    s=$(timed qemu-img convert -n -m 4 -W -f raw -O raw "$full" "$nbd_wfull")
    r_qup+=("$(mbs $full_size "$s")")
    same_raw "$full" "$wfull" "qemu-img convert upload"
    s=$(timed qemu-img convert -m 4 -W -f raw -O raw "$nbd_full" "$shm/back.img")
    r_qdown+=("$(mbs $full_size "$s")")
    same_raw "$full" "$shm/back.img" "qemu-img convert download"
    rm -f "$shm/back.img"
    note "  full pass MB/s: upload ${r_up[-1]} (e2e_client ${r_eup[-1]}, nbdcopy ${r_nup[-1]}, qemu-img ${r_qup[-1]}), download ${r_down[-1]} (e2e_client ${r_edown[-1]}, nbdcopy ${r_ndown[-1]}, qemu-img ${r_qdown[-1]})"
  fi
done

echo
if [[ -z $only || $only == sparse ]]; then
  up=$(best_of "${t_up[@]}") down=$(best_of "${t_down[@]}") whole=$(best_of "${t_whole[@]}")
  cup=$(best_of "${t_cup[@]}") cdown=$(best_of "${t_cdown[@]}")
  echo "sparse pass: 8 GiB image, 512 MiB of data in 256 runs; best of $passes"
  printf '  %-10s %-22s %-22s %s\n' "" "vexlin-transfer (4)" "curl loop (8 MiB, 1)" "speed-up (target >= 8)"
  printf '  %-10s %-22s %-22s %sx\n' upload "$up s" "$cup s" "$(ratio "$cup" "$up")"
  printf '  %-10s %-22s %-22s %sx\n' download "$down s" "$cdown s" "$(ratio "$cdown" "$down")"
  printf '  download from a transfer without registered extents (the allocation asked): %s s, %sx the registered one (target <= 1.5)\n' \
    "$whole" "$(ratio "$whole" "$down")"
fi
if [[ -z $only || $only == formats ]]; then
  pre=$(best_of "${t_pre[@]}") npre=$(best_of "${t_npre[@]}")
  q2=$(best_of "${t_q2[@]}") cq2=$(best_of "${t_cq2[@]}") cq2w=$(best_of "${t_cq2w[@]}")
  raw=$(best_of "${t_raw[@]}")
  echo "formats pass: 1 GiB each; best of $passes"
  printf '  %-40s %-10s %-28s %s\n' "" "vexlin" "the NBD tool" "ratio"
  printf '  %-40s %-10s %-28s %s (target <= 1.5)\n' "preallocated raw upload (64 MiB data)" \
    "$pre s" "nbdcopy $npre s" "$(ratio "$pre" "$npre")"
  printf '  %-40s %-10s %-28s %s (target <= 1.3)\n' "download --format qcow2, to disk" \
    "$q2 s" "qemu-img convert $cq2 s" "$(ratio "$q2" "$cq2")"
  printf '  %-40s %-10s %-28s %s\n' "  the same, convert flushing" "$q2 s" "convert -t writeback $cq2w s" \
    "$(ratio "$q2" "$cq2w")"
  printf '  %-40s %-10s %-28s %s\n' "  the same download as raw" "$raw s" "qemu-img convert $cq2 s" \
    "$(ratio "$raw" "$cq2")"
fi
if [[ -z $only || $only == full ]]; then
  fu=$(most "${r_up[@]}") fd=$(most "${r_down[@]}") eu=$(most "${r_eup[@]}") ed=$(most "${r_edown[@]}")
  echo "full pass: $size_mib MiB, every byte data, HTTP/1.1, 4 in flight; best of $passes"
  printf '  %-10s %-22s %-22s %s\n' "" "vexlin-transfer" "e2e_client c4" "ratio (target >= 0.90)"
  printf '  %-10s %-22s %-22s %s\n' upload "$fu MB/s" "$eu MB/s" "$(ratio "$fu" "$eu")"
  printf '  %-10s %-22s %-22s %s\n' download "$fd MB/s" "$ed MB/s" "$(ratio "$fd" "$ed")"
  nu=$(most "${r_nup[@]}") nd=$(most "${r_ndown[@]}") qu=$(most "${r_qup[@]}") qd=$(most "${r_qdown[@]}")
  echo "  the same file and NBD export without the agent (file -> export, export -> file):"
  printf '  %-10s %-22s %-22s %-22s %s\n' "" "vexlin-transfer" "nbdcopy (4)" "qemu-img convert" "vexlin-transfer / nbdcopy"
  printf '  %-10s %-22s %-22s %-22s %s\n' upload "$fu MB/s" "$nu MB/s" "$qu MB/s" "$(ratio "$fu" "$nu")"
  printf '  %-10s %-22s %-22s %-22s %s\n' download "$fd MB/s" "$nd MB/s" "$qd MB/s" "$(ratio "$fd" "$nd")"
fi
