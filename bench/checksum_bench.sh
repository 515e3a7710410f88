#!/usr/bin/env bash
# The checksum route against the limits of the machine, side by side in one run:
#   full      the route (default 4 MiB blocks) over a fully allocated image of SIZE_MIB
#             (default 2048) against sha256sum of the same bytes in a file, and against the
#             lower of the one-connection NBD read limit (nbdcopy, one connection) and
#             SHA-256's rate (openssl speed -evp sha256, 4 MiB blocks) times the cores;
#             target: at least 0.8 of that lower figure
#   sparse    the route over a 64 GiB image holding 1 GiB of data (16 runs of 64 MiB
#             spread over it) against a fully allocated 1 GiB image; target: within 2x
# Every image is a file in /dev/shm served by nbdkit's file plugin over a unix socket
# (sparse files report their holes). The first round's answers are checked against
# Python's hashlib over the same bytes; a wrong answer fails the run, speed never does.
# Best of PASSES rounds (default 3).
#
#   bench/checksum_bench.sh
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

for tool in nbdkit nbdcopy nbdinfo openssl curl python3 sha256sum; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXLIN_TESTS=OFF >/dev/null
ninja -C "$build" -j4 vexlin >/dev/null
vexlin=$build/cmd/vexlin/vexlin

# --- fixtures; everything started here is stopped by PID at exit -------------------------
source bench/lib.sh
bench_fixtures checksum

mkdir -m 755 "$shm"
full=$shm/full.img
one=$shm/one.img
sparse=$shm/sparse.img
random $((size_mib * mib)) full >"$full"
random $((1024 * mib)) one >"$one"
truncate -s 64G "$sparse"
for i in $(seq 0 15); do # 64 MiB of data every 4 GiB
  random $((64 * mib)) "sparse$i" | dd of="$sparse" bs=1M seek=$((i * 4096)) conv=notrunc status=none
done

serve() { # NAME FILE: nbdkit on $dir/NAME.sock
  nbdkit --exit-with-parent -f -U "$dir/$1.sock" file "$2" &
  pids+=($!)
  await 10 nbdinfo --size "nbd+unix:///?socket=$dir/$1.sock" || { echo "nbdkit ($1) did not start" >&2; exit 1; }
}
serve full "$full"
serve one "$one"
serve sparse "$sparse"

"$vexlin" -listen=127.0.0.1:$port -admin-token=$token 2>"$dir/vexlin.log" &
pids+=($!)
A="X-Vexlin-Admin-Token: $token"
base=http://127.0.0.1:$port
await 10 curl -sf -H "$A" "$base/internal/agent/health" || { echo "vexlin did not start" >&2; exit 1; }
register() { # ID SIZE SOCKET
  curl -sf -o /dev/null -H "$A" \
    -d "{\"direction\":\"upload\",\"size\":$2,\"nbd_uri\":\"nbd+unix:///?socket=$dir/$3.sock\"}" \
    "$base/internal/agent/transfers/$1/descriptor"
}
register full $((size_mib * mib)) full
register one $((1024 * mib)) one
register sparse $((64 * 1024 * mib)) sparse

# seconds CMD...: wall time of one run of CMD, its output dropped.
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }'
}
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
route() { curl -sf "$base/ovirt-engine/api/images/$1/checksum"; }

# The answers, checked once against an independent computation of the definition.
expected() { # FILE
  python3 - "$1" <<'EOF'
import hashlib, sys
block, outer = 4 << 20, hashlib.sha256()
with open(sys.argv[1], "rb") as f:
    while chunk := f.read(block):
        outer.update(hashlib.sha256(chunk).digest())
print(outer.hexdigest())
EOF
}
for id in full one sparse; do
  file=$shm/$id.img
  got=$(route "$id" | sed -n 's/.*"checksum":"\([0-9a-f]*\)".*/\1/p')
  want=$(expected "$file")
  [[ $got == "$want" ]] || { echo "checksum of $id: got $got, want $want" >&2; exit 1; }
done
echo "answers checked against hashlib: full, one, sparse"

cores=$(nproc)
sha_kbs=$(openssl speed -seconds 2 -bytes 4194304 -evp sha256 2>/dev/null | awk '/^sha256/ { sub("k", "", $2); print $2 }')
sha_mbs=$(awk -v k="$sha_kbs" 'BEGIN { printf "%.0f", k * 1000 / 1e6 }')
t_route= t_sum= t_nbd= t_one= t_sparse=
for round in $(seq "$passes"); do
  t_route=$(best "$t_route" "$(seconds route full)")
  t_sum=$(best "$t_sum" "$(seconds sha256sum "$full")")
  t_nbd=$(best "$t_nbd" "$(seconds nbdcopy --no-extents --connections=1 --requests=16 \
    --request-size=4194304 "nbd+unix:///?socket=$dir/full.sock" null:)")
  t_one=$(best "$t_one" "$(seconds route one)")
  t_sparse=$(best "$t_sparse" "$(seconds route sparse)")
done

echo "machine: $cores cores; openssl speed -evp sha256 (4 MiB blocks): $sha_mbs MB/s per core"
awk -v size=$((size_mib * mib)) -v mibs="$size_mib" -v tr="$t_route" -v ts="$t_sum" -v tn="$t_nbd" \
  -v sha="$sha_mbs" -v cores="$cores" 'BEGIN {
  route = size / 1e6 / tr; sum = size / 1e6 / ts; nbd = size / 1e6 / tn; hash = sha * cores
  limit = nbd < hash ? nbd : hash
  printf "full image, %d MiB, best of rounds:\n", mibs
  printf "  %-44s %8.3f s %9.0f MB/s\n", "checksum route (4 MiB blocks)", tr, route
  printf "  %-44s %8.3f s %9.0f MB/s   route/sha256sum %.2f\n", "sha256sum of the file", ts, sum, route / sum
  printf "  %-44s %8.3f s %9.0f MB/s\n", "NBD read limit (nbdcopy, 1 connection)", tn, nbd
  printf "  %-44s %10s %9.0f MB/s\n", "SHA-256 x cores", "", hash
  printf "  route / lower limit (%.0f MB/s): %.2f (target >= 0.8)\n", limit, route / limit
}'
awk -v t1="$t_one" -v ts="$t_sparse" 'BEGIN {
  printf "sparse image, 64 GiB with 1 GiB of data, best of rounds:\n"
  printf "  %-44s %8.3f s\n", "checksum route, fully allocated 1 GiB", t1
  printf "  %-44s %8.3f s\n", "checksum route, 64 GiB with 1 GiB of data", ts
  printf "  sparse / full 1 GiB: %.2f (target <= 2)\n", ts / t1
}'
grep -m3 "checksum transfer=sparse" "$dir/vexlin.log" | tail -1
