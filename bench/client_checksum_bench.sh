#!/usr/bin/env bash
# vexlin-transfer's checksum and --verify against the limits of the machine, side by side
# in one run:
#   local     `checksum` of a fully allocated raw file of SIZE_MIB (default 2048), and of
#             the same image as qcow2 (read through qemu-nbd), against sha256sum of the
#             file, `dd bs=4M` reading it, and SHA-256's rate (openssl speed -evp sha256,
#             4 MiB blocks) times the client's hashing threads
#   sparse    `checksum` of a 64 GiB raw file holding 1 GiB of data (16 runs of 64 MiB)
#             against the fully allocated 1 GiB file
#   verify    `upload --verify` of the sparse image to an agent against the same upload
#             without --verify, and the agent's checksum of it alone
# Every file is in /dev/shm; the agent's disk is an nbdkit memory disk. The first round's
# answers are checked against Python's hashlib over the same bytes and against the
# agent's; a wrong answer fails the run, speed never does. Best of PASSES rounds
# (default 3).
#
#   bench/client_checksum_bench.sh
#
# Env: SIZE_MIB (default 2048), PASSES (default 3), BUILD_DIR (default
#      build/release-bench), PORT (default derived from the PID).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${SIZE_MIB:-2048}
passes=${PASSES:-3}
build=${BUILD_DIR:-build/release-bench}
port=${PORT:-$((20000 + $$ % 12000))}
token=bench
mib=$((1024 * 1024))

for tool in nbdkit nbdinfo qemu-img openssl curl python3 sha256sum; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXLIN_TESTS=OFF >/dev/null
ninja -C "$build" -j4 vexlin vexlin-transfer >/dev/null
vexlin=$build/cmd/vexlin/vexlin
client=$build/cmd/vexlin-transfer/vexlin-transfer

# --- fixtures; everything started here is stopped by PID at exit -------------------------
source bench/lib.sh
bench_fixtures client-checksum

mkdir -m 755 "$shm"
full=$shm/full.raw
fullq=$shm/full.qcow2
one=$shm/one.raw
sparse=$shm/sparse.raw
random $((size_mib * mib)) full >"$full"
qemu-img convert -O qcow2 "$full" "$fullq"
random $((1024 * mib)) one >"$one"
truncate -s 64G "$sparse"
for i in $(seq 0 15); do # 64 MiB of data every 4 GiB
  random $((64 * mib)) "sparse$i" | dd of="$sparse" bs=1M seek=$((i * 4096)) conv=notrunc status=none
done

nbdkit --exit-with-parent -f -U "$dir/disk.sock" memory size=64G &
pids+=($!)
await 10 nbdinfo --size "nbd+unix:///?socket=$dir/disk.sock" || { echo "nbdkit did not start" >&2; exit 1; }
"$vexlin" -listen=127.0.0.1:$port -admin-token=$token 2>"$dir/vexlin.log" &
pids+=($!)
base=http://127.0.0.1:$port
await 10 curl -sf "$base/internal/agent/health" -H "X-Vexlin-Admin-Token: $token" ||
  { echo "vexlin did not start:" >&2; cat "$dir/vexlin.log" >&2; exit 1; }
curl -sf -o /dev/null -H "X-Vexlin-Admin-Token: $token" \
  -d "{\"direction\":\"upload\",\"size\":$((64 * 1024 * mib)),\"nbd_uri\":\"nbd+unix:///?socket=$dir/disk.sock\"}" \
  "$base/internal/agent/transfers/up/descriptor"
url=$base/ovirt-engine/api/images/up

# --- the answers, checked once --------------------------------------------------------
reference() { # FILE: the checksum by its definition, in 4 MiB blocks
  python3 - "$1" <<'EOF'
import hashlib, sys
outer = hashlib.sha256()
with open(sys.argv[1], "rb") as f:
    while chunk := f.read(4 << 20):
        outer.update(hashlib.sha256(chunk).digest())
print("sha256-blocks:" + outer.hexdigest())
EOF
}
check() { # WANT GOT WHAT
  [[ $1 == "$2" ]] || { echo "wrong checksum for $3: $2, want $1" >&2; exit 1; }
}
want_full=$(reference "$full")
check "$want_full" "$("$client" checksum --quiet "$full")" "$full"
check "$want_full" "$("$client" checksum --quiet "$fullq")" "$fullq"
check "$(reference "$one")" "$("$client" checksum --quiet "$one")" "$one"
"$client" upload --quiet "$sparse" "$url"
want_sparse=$("$client" checksum --quiet "$sparse")
check "$want_sparse" "$("$client" checksum --quiet "$url")" "the agent's image"

# --- timings ----------------------------------------------------------------------------
best() { # CMD...: the best wall-clock seconds of $passes runs
  local b="" s e t
  for _ in $(seq "$passes"); do
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc)
    if [[ -z $b ]] || (($(echo "$t < $b" | bc))); then b=$t; fi
  done
  echo "$b"
}
threads=$(nproc)
threads=$((threads - 1 < 1 ? 1 : threads - 1 > 4 ? 4 : threads - 1))
sha=$(openssl speed -evp sha256 -bytes 4194304 -seconds 1 2>/dev/null |
  awk '$1 == "sha256" { sub(/k$/, "", $2); printf "%.0f", $2 * 1000 }')
bytes=$((size_mib * mib))
rate() { echo "$1 $2" | awk '{ printf "%.0f", $1 / $2 / 1e6 }'; }
line() { # WHAT SECONDS [MB/s]
  if [[ -n ${3:-} ]]; then
    printf "  %-52s %7.2f s %7s MB/s\n" "$1" "$2" "$3"
  else
    printf "  %-52s %7.2f s\n" "$1" "$2"
  fi
}

echo "vexlin-transfer checksum, $size_mib MiB fully allocated (best of $passes):"
t=$(best "$client" checksum --quiet "$full"); line "checksum raw ($threads hashing threads)" "$t" "$(rate $bytes "$t")"
t=$(best "$client" checksum --quiet "$fullq"); line "checksum qcow2 (through qemu-nbd)" "$t" "$(rate $bytes "$t")"
t=$(best sha256sum "$full"); line "sha256sum" "$t" "$(rate $bytes "$t")"
t=$(best dd if="$full" of=/dev/null bs=4M); line "dd bs=4M (reading alone)" "$t" "$(rate $bytes "$t")"
printf "  %-52s %9s %7.0f MB/s\n" "SHA-256 x $threads threads (openssl speed)" "" \
  "$(echo "$sha * $threads / 1000000" | bc -l)"
echo "sparse: 64 GiB holding 1 GiB against 1 GiB fully allocated:"
ts=$(best "$client" checksum --quiet "$sparse"); line "checksum 64 GiB sparse" "$ts"
t1=$(best "$client" checksum --quiet "$one"); line "checksum 1 GiB full" "$t1"
echo "verify: upload of the sparse image to the agent:"
t=$(best "$client" upload --quiet "$sparse" "$url"); line "upload" "$t"
t=$(best "$client" upload --quiet --verify "$sparse" "$url"); line "upload --verify" "$t"
t=$(best "$client" checksum --quiet "$url"); line "the agent's checksum alone" "$t"
