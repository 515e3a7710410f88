#!/usr/bin/env bash
# End-to-end throughput of vexlin against the limits of the machine, in one run:
#   NBD limit   nbdcopy reading the RAM-backed nbdkit read export and writing the write
#               export (both served by nbdkit's file plugin over unix sockets)
#   HTTP limit  nginx (sendfile) serving the read export's file, HTTP/1.1 plain and HTTP/2
#               over TLS
#   vexlin      downloads in 8 MiB ranges (HTTP/1.1 plain, HTTP/2 streams on one TLS
#               connection) and uploads in 8 MiB PUTs with Content-Range, then a flush
# Every download figure comes from the same client (bench/e2e_client.cc) with the same ranges
# and concurrencies; every download is checked against the file's checksum and every upload
# pass is read back. Each round runs every kind of pass once, so noise falls on limits and
# vexlin alike; the table shows the best of the rounds and their spread.
#
#   bench/e2e_bench.sh
#
# Env: SIZE_MIB (export size, default 2048), PASSES (best of, default 3),
#      BUILD_DIR (default build/release-bench), PORT_BASE (default derived from the PID).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${SIZE_MIB:-2048}
passes=${PASSES:-3}
build=${BUILD_DIR:-build/release-bench}
port_base=${PORT_BASE:-$((20000 + $$ % 20000))}
size=$((size_mib * 1024 * 1024))
chunk=8388608
token=bench

# --- tools and build ---------------------------------------------------------------------
missing=()
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx-light)
command -v nbdcopy >/dev/null || missing+=(libnbd-bin)
command -v nbdkit >/dev/null || missing+=(nbdkit)
command -v openssl >/dev/null || missing+=(openssl)
command -v curl >/dev/null || missing+=(curl)
[[ -e /usr/include/x86_64-linux-gnu/curl/curl.h || -e /usr/include/curl/curl.h ]] ||
  missing+=(libcurl4-openssl-dev)
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" >/dev/null ||
    { apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" >/dev/null; }
fi
nginx=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXLIN_TESTS=OFF >/dev/null
ninja -C "$build" -j2 vexlin e2e_client >/dev/null
vexlin=$build/cmd/vexlin/vexlin
client=$build/bench/e2e_client

# --- fixtures; everything started here is stopped by PID at exit -------------------------
dir=$(mktemp -d /tmp/vexlin-e2e.XXXXXX)
shm=/dev/shm/vexlin-e2e-$$
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$shm" "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# await SECONDS CMD...: runs CMD until it succeeds, at most SECONDS.
await() {
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || return 1
    sleep 0.05
  done
}

mkdir -m 755 "$shm"
img=$shm/export.img # what the read export holds and nginx serves
src=$shm/source.img # what the uploads send
wimg=$shm/write.img # the write export, which uploads and nbdcopy write into
t_gen=$(date +%s.%N)
# AES-CTR of zeros: non-repeating, incompressible data much faster than /dev/urandom.
head -c "$size" /dev/zero | openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:"export$$" >"$img"
head -c "$size" /dev/zero | openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:"source$$" >"$src"
cp "$src" "$wimg"
chmod 644 "$img" "$src" "$wimg"
want=$("$client" sum "$img" | sed -n 's/^sum=//p')

# Two exports, so that writes never change what the downloads check against and every
# kind of pass can take its turn in each round.
nbdkit --exit-with-parent -f -U "$dir/nbd.sock" file "$img" &
pids+=($!)
nbdkit --exit-with-parent -f -U "$dir/nbdw.sock" file "$wimg" &
pids+=($!)
uri="nbd+unix:///?socket=$dir/nbd.sock"
wuri="nbd+unix:///?socket=$dir/nbdw.sock"
await 10 nbdinfo --size "$uri" || { echo "nbdkit did not start" >&2; exit 1; }
await 10 nbdinfo --size "$wuri" || { echo "nbdkit (write export) did not start" >&2; exit 1; }

p_ng1=$port_base p_ng2=$((port_base + 1)) p_vx1=$((port_base + 2)) p_vx2=$((port_base + 3))
p_vx3=$((port_base + 4))
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
mkdir "$dir/ngtmp"
cat >"$dir/nginx.conf" <<EOF
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $dir/ngtmp/body;
  proxy_temp_path $dir/ngtmp/proxy;
  fastcgi_temp_path $dir/ngtmp/fastcgi;
  uwsgi_temp_path $dir/ngtmp/uwsgi;
  scgi_temp_path $dir/ngtmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$p_ng1;
    listen 127.0.0.1:$p_ng2 ssl http2;
    ssl_certificate $dir/cert.pem;
    ssl_certificate_key $dir/key.pem;
    root $shm;
  }
}
EOF
"$nginx" -e "$dir/nginx-error.log" -c "$dir/nginx.conf" -g 'daemon off;' &
pids+=($!)

"$vexlin" -listen=127.0.0.1:$p_vx1 -admin-token=$token -max-read-bytes=$chunk 2>"$dir/vexlin-plain.log" &
vx_plain=$!
pids+=($vx_plain)
"$vexlin" -listen=127.0.0.1:$p_vx2 -admin-token=$token -max-read-bytes=$chunk -plain-http=false \
  2>"$dir/vexlin-tls.log" &
vx_tls=$!
pids+=($vx_tls)
# Uploads have an agent of their own, so each agent's peak RSS belongs to one kind of load.
"$vexlin" -listen=127.0.0.1:$p_vx3 -admin-token=$token -max-read-bytes=$chunk 2>"$dir/vexlin-up.log" &
vx_up=$!
pids+=($vx_up)

A="X-Vexlin-Admin-Token: $token"
await 10 curl -sf -o /dev/null "http://127.0.0.1:$p_ng1/export.img" -r 0-0 || { echo "nginx did not start" >&2; exit 1; }
await 10 curl -sf -H "$A" "http://127.0.0.1:$p_vx1/internal/agent/health" || { echo "vexlin did not start" >&2; exit 1; }
await 10 curl -sfk -H "$A" "https://127.0.0.1:$p_vx2/internal/agent/health" || { echo "vexlin (TLS) did not start" >&2; exit 1; }
await 10 curl -sf -H "$A" "http://127.0.0.1:$p_vx3/internal/agent/health" || { echo "vexlin (uploads) did not start" >&2; exit 1; }
register() { # BASE ID DIRECTION URI
  curl -sfk -o /dev/null -H "$A" -d "{\"direction\":\"$3\",\"size\":$size,\"nbd_uri\":\"$4\"}" \
    "$1/internal/agent/transfers/$2/descriptor"
}
register "http://127.0.0.1:$p_vx1" down1 download "$uri"
register "https://127.0.0.1:$p_vx2" down2 download "$uri"
register "http://127.0.0.1:$p_vx3" up1 upload "$wuri"
register "http://127.0.0.1:$p_vx1" back1 download "$wuri" # read-back, off the upload agent
ng_h1=http://127.0.0.1:$p_ng1/export.img
ng_h2=https://127.0.0.1:$p_ng2/export.img
vx_h1_down=http://127.0.0.1:$p_vx1/ovirt-engine/api/images/down1
vx_h1_up=http://127.0.0.1:$p_vx3/ovirt-engine/api/images/up1
vx_h1_back=http://127.0.0.1:$p_vx1/ovirt-engine/api/images/back1
vx_h2_down=https://127.0.0.1:$p_vx2/ovirt-engine/api/images/down2
t_ready=$(date +%s.%N)

# --- measuring ---------------------------------------------------------------------------
declare -A best lo cpu busy mbusy
failures=0
clk=$(getconf CLK_TCK)
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hwm_mib() { awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
now() { date +%s.%N; }
note() { printf '%s\n' "$*" >&2; }
failed() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# stat_now: the machine's total and idle CPU ticks so far (every process, the kernel too).
stat_now() { awk '/^cpu / { t = 0; for (i = 2; i <= NF; i++) t += $i; print t, $5 + $6 }' /proc/stat; }
# machine_busy "T0 I0": the share of both cores busy since that stat_now reading.
machine_busy() {
  local now
  now=$(stat_now)
  awk -v a="$1" -v b="$now" 'BEGIN { split(a, x, " "); split(b, y, " ");
    t = y[1] - x[1]; printf "%.2f", (t > 0 ? 1 - (y[2] - x[2]) / t : 0) }'
}
record() { # KEY MB/s [MACHINE_BUSY]
  if [[ -n ${3:-} ]] && awk -v a="${best[$1]:-0}" -v b="$2" 'BEGIN { exit !(b > a) }'; then
    mbusy[$1]=$3 # of the best pass
  fi
  best[$1]=$(awk -v a="${best[$1]:-0}" -v b="$2" 'BEGIN { print (b > a ? b : a) }')
  lo[$1]=$(awk -v a="${lo[$1]:-}" -v b="$2" 'BEGIN { print (a == "" || b < a ? b : a) }')
}
field() { sed -n "s|.*$1=\([0-9a-f.]*\).*|\1|p"; }

# get KEY URL CONC PID|- [--h2]: one download pass with the client, checked against the file.
get() {
  local key=$1 url=$2 conc=$3 pid=$4 out t0=0 s0
  shift 4
  [[ $pid == - ]] || t0=$(ticks "$pid")
  s0=$(stat_now)
  if ! out=$("$client" get "$url" "$size" "$conc" "$@"); then
    failed "$key: client error"
    return
  fi
  [[ $pid == - ]] || cpu[$key]=$((${cpu[$key]:-0} + $(ticks "$pid") - t0))
  local mb
  mb=$(machine_busy "$s0")
  [[ $(field sum <<<"$out") == "$want" ]] || failed "$key: checksum $(field sum <<<"$out") != $want"
  record "$key" "$(field MB/s <<<"$out")" "$mb"
  client_busy "$key" "$out"
}

# client_busy KEY OUTPUT: the client's highest CPU share of a pass (1.00 = one core all the time).
client_busy() {
  busy[$1]=$(awk -v a="${busy[$1]:-0}" -v c="$(field cpu <<<"$2")" -v s="$(field secs <<<"$2")" \
    'BEGIN { b = c / s; print (b > a ? b : a) }')
}

# nbdcopy_pass KEY ARGS...: one timed nbdcopy pass.
nbdcopy_pass() {
  local key=$1 t0 t1 s0
  shift
  s0=$(stat_now)
  t0=$(now)
  nbdcopy --no-extents --sparse=0 --request-size=$chunk --connections=1 "$@" || { failed "$key: nbdcopy"; return; }
  t1=$(now)
  record "$key" "$(awk -v s="$size" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", s / 1e6 / (b - a) }')" \
    "$(machine_busy "$s0")"
}

upload_pass=0
# put KEY CONC: one upload pass (PUTs, then the flush) of a fresh keyed copy of the source,
# then a read-back. The copy is made before the clock starts.
put() {
  local key=$1 conc=$2 t0 t1 c0 got exp
  upload_pass=$((upload_pass + 1))
  local pass=$shm/pass.img
  "$client" keyed "$src" "$pass" --key=$((0x5a5a000000000000 + upload_pass))
  exp=$("$client" sum "$pass" | field sum)
  c0=$(ticks "$vx_up")
  local s0
  s0=$(stat_now)
  t0=$(now)
  local out
  if ! out=$("$client" put "$vx_h1_up" "$pass" "$conc") ||
    ! curl -sf -X PATCH -d '{"op":"flush"}' "$vx_h1_up"; then
    failed "$key: upload error"
    return
  fi
  t1=$(now)
  local mb
  mb=$(machine_busy "$s0")
  cpu[$key]=$((${cpu[$key]:-0} + $(ticks "$vx_up") - c0))
  client_busy "$key" "$out"
  record "$key" "$(awk -v s="$size" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", s / 1e6 / (b - a) }')" "$mb"
  got=$("$client" get "$vx_h1_back" "$size" 16 | field sum) || true
  [[ $got == "$exp" ]] || failed "$key pass $upload_pass: read-back checksum $got != $exp"
  rm -f "$pass"
}

# One pass of everything per round, so that the machine's slow and fast spells fall on
# the limits and on vexlin alike; each figure is the best of its passes.
concs=(1 4 16)
for pass in $(seq "$passes"); do
  note "round $pass of $passes"
  for n in "${concs[@]}"; do
    nbdcopy_pass "nbd_r$n" --requests="$n" "$uri" null:
    get "ng_h1_$n" "$ng_h1" "$n" -
    get "ng_h2_$n" "$ng_h2" "$n" - --h2
    get "vx_h1_$n" "$vx_h1_down" "$n" "$vx_plain"
    get "vx_h2_$n" "$vx_h2_down" "$n" "$vx_tls" --h2
  done
  for n in 1 4; do
    put "vx_up_$n" "$n"
    nbdcopy_pass "nbd_w$n" --flush --requests="$n" "$src" "$wuri"
  done
  # The agent writes an upload in 1 MiB synchronous writes, one at a time per connection:
  # the same pattern through nbdcopy shows what that pattern allows (later options win).
  nbdcopy_pass nbd_w1m --flush --requests=1 --request-size=1048576 "$src" "$wuri"
done
rss_h1=$(hwm_mib "$vx_plain") rss_h2=$(hwm_mib "$vx_tls") rss_up=$(hwm_mib "$vx_up")
t_end=$(date +%s.%N)

# --- the table ---------------------------------------------------------------------------
gib_per_pass=$(awk -v s="$size" 'BEGIN { print s / 1073741824 }')
spread() { printf '%s-%s' "$(printf '%.0f' "${lo[$1]:-0}")" "$(printf '%.0f' "${best[$1]:-0}")"; }
cpu_per_gib() { awk -v t="${cpu[$1]:-0}" -v c="$clk" -v g="$gib_per_pass" -v p="$passes" \
  'BEGIN { printf "%.2f", t / c / (g * p) }'; }
# row LABEL VX_KEY HTTP_KEY|- NBD_KEY RATIO_TARGET|- CPU_TARGET
row() {
  local label=$1 vx=$2 hk=$3 nk=$4 rt=$5 ct=$6 hb=n/a limit ratio c verdict=""
  [[ $hk == - ]] || hb=$(printf '%.0f' "${best[$hk]:-0}")
  limit=$(awk -v h="${best[$hk]:-}" -v n="${best[$nk]:-0}" 'BEGIN { print ((h != "" && h < n) ? h : n) }')
  ratio=$(awk -v v="${best[$vx]:-0}" -v l="$limit" 'BEGIN { printf "%.2f", (l > 0 ? v / l : 0) }')
  c=$(cpu_per_gib "$vx")
  if [[ $rt != - ]]; then
    verdict=$(awk -v r="$ratio" -v t="$rt" 'BEGIN { print (r >= t ? "met" : "MISSED") }')
    rt=">=$rt"
  fi
  verdict+=" $(awk -v c="$c" -v t="$ct" 'BEGIN { print (c <= t ? "" : "cpu-MISSED") }')"
  printf '%-18s %7.0f %11s %8s %8.0f %6s %6s %7s %6s %7.2f %7s  %s\n' "$label" "${best[$vx]:-0}" \
    "$(spread "$vx")" "$hb" "${best[$nk]:-0}" "$ratio" "$rt" "$c" "<=$ct" "${busy[$vx]:-0}" \
    "${mbusy[$vx]:-?}" "$verdict"
}

echo
echo "vexlin end-to-end: ${size_mib} MiB export (/dev/shm file, nbdkit file plugin, unix socket);"
echo "8 MiB ranges; MB/s = 10^6 B/s, best of $passes passes (spread min-max); limit = min(HTTP, NBD)"
echo
printf '%-18s %7s %11s %8s %8s %6s %6s %7s %6s %7s %7s  %s\n' "" vexlin spread "HTTP" "NBD" ratio target \
  "CPU" target client machine verdict
printf '%-18s %7s %11s %8s %8s %6s %6s %7s %6s %7s %7s\n' "" "MB/s" "MB/s" "limit" "limit" "" "" "s/GiB" "" "busy" "busy"
row "download h1 c1" vx_h1_1 ng_h1_1 nbd_r1 - 0.6
row "download h1 c4" vx_h1_4 ng_h1_4 nbd_r4 - 0.6
row "download h1 c16" vx_h1_16 ng_h1_16 nbd_r16 0.80 0.6
row "download h2 c1" vx_h2_1 ng_h2_1 nbd_r1 - 1.2
row "download h2 c4" vx_h2_4 ng_h2_4 nbd_r4 - 1.2
row "download h2 c16" vx_h2_16 ng_h2_16 nbd_r16 0.80 1.2
row "upload h1 c1" vx_up_1 - nbd_w1 - 1.0
row "upload h1 c4" vx_up_4 - nbd_w4 0.85 1.0
echo
echo "Upload limit is the NBD write limit alone (nbdcopy --flush from the source file, 8 MiB"
echo "requests, one connection, 1 or 4 requests in flight): nginx takes no PUT bodies to compare."
echo "Upload figures include the closing PATCH flush. CPU s/GiB is vexlin's utime+stime per GiB"
echo "moved, over all passes. client busy: the client's highest CPU share in a pass (1.00 = one"
echo "core all the time; well below 1.00 means the client was not the limit). machine busy: the"
echo "share of all cores in use during the best pass (client, agent, nbdkit and the kernel"
echo "together); near 1.00 means the machine's CPU, not a wait, set the pace."
echo
echo "limits, best (spread) MB/s:"
for n in "${concs[@]}"; do
  printf '  c%-3s nbdcopy read %6.0f (%s, machine busy %s)   nginx h1 %6.0f (%s, client busy %.2f)   nginx h2 %6.0f (%s, client busy %.2f)\n' \
    "$n" "${best[nbd_r$n]:-0}" "$(spread nbd_r$n)" "${mbusy[nbd_r$n]:-?}" "${best[ng_h1_$n]:-0}" \
    "$(spread ng_h1_$n)" "${busy[ng_h1_$n]:-0}" "${best[ng_h2_$n]:-0}" "$(spread ng_h2_$n)" \
    "${busy[ng_h2_$n]:-0}"
done
for n in 1 4; do
  printf '  c%-3s nbdcopy write %5.0f (%s, machine busy %s)\n' "$n" "${best[nbd_w$n]:-0}" \
    "$(spread nbd_w$n)" "${mbusy[nbd_w$n]:-?}"
done
printf '  nbdcopy write, 1 MiB requests, 1 in flight (the agent'"'"'s write pattern) %5.0f (%s, machine busy %s)\n' \
  "${best[nbd_w1m]:-0}" "$(spread nbd_w1m)" "${mbusy[nbd_w1m]:-?}"
echo
rss_verdict() { awk -v r="$1" 'BEGIN { print (r <= 160 ? "met" : "MISSED") }'; }
echo "peak RSS (VmHWM), target <= 160 MiB:"
echo "  plain vexlin, every h1 download (c1, c4, c16 and the read-backs): $rss_h1 MiB $(rss_verdict "$rss_h1")"
echo "  TLS vexlin, every h2 download (c1, c4, c16):                     $rss_h2 MiB $(rss_verdict "$rss_h2")"
echo "  upload vexlin, every upload (c1, c4):                            $rss_up MiB $(rss_verdict "$rss_up")"
echo
awk -v a="$t_gen" -v b="$t_ready" -v c="$t_end" \
  'BEGIN { printf "wall: fixtures %.0f s, measuring %.0f s\n", b - a, c - b }'
if ((failures)); then
  echo "FAIL: $failures check(s) failed"
  exit 1
fi
echo "checks: every download matched the export's checksum; every upload pass read back equal: PASS"
