#!/usr/bin/env bash
# End-to-end throughput of vexlin against the limits of the machine, in one run:
#   NBD limit   nbdcopy reading the RAM-backed nbdkit read export and writing the write
#               export (both served by nbdkit's file plugin over unix sockets)
#   HTTP limit  nginx (sendfile) serving the read export's file: HTTP/1.1 plain with the
#               libcurl client, HTTP/2 over TLS with h2load (and once more with libcurl)
#   vexlin      downloads in 8 MiB ranges: HTTP/1.1 plain (libcurl client), HTTP/2 over TLS
#               (h2load; 1, 4 or 16 streams on one connection, and 16 as four connections
#               of four streams on two threads; then the libcurl client, 16 streams on one
#               connection); uploads in 8 MiB PUTs with Content-Range, then a flush:
#               HTTP/1.1 plain (the client's own sendfile PUTs), and over TLS (libcurl)
#               HTTP/1.1 and HTTP/2
#   lone upload one client's PUTs one after another (upload h1 c1) against nbdcopy's one
#               request in flight (nbd_w1), run back to back in each round: each round's
#               ratio, and once after the rounds the writes nbdkit's log filter saw from
#               one such pass (their sizes, and the server's wait between one PUT's last
#               write and the next one's first)
#   small       ranges of 4 KiB, 64 KiB and 1 MiB, the same range asked SMALL_REQUESTS
#               times with h2load: HTTP/1.1 plain over 16 connections, HTTP/2 over TLS with
#               16 streams on one connection; requests/s and server CPU per request of
#               vexlin and nginx, side by side in each round
#   multiconn   on the same nbdkit exports, nbdcopy at its default connection count (four
#               where both ends allow multi-conn) and at one connection, reading and writing,
#               beside one transfer's HTTP/1.1 download at 16 clients and upload at 4 clients;
#               where the agent has -nbd-connections, the same two passes once more through an
#               agent started with -nbd-connections=1
#   qemu        the same figures through qemu-nbd serving qcow2 images made from the same data
#               (qemu-img convert, on /dev/shm; --shared=QEMU_SHARED, --cache=QEMU_CACHE,
#               the default --aio): nbdcopy default and one connection, vexlin's download at 16
#               clients and upload at 4 clients (and their -nbd-connections=1 passes); every
#               pass on a qemu-nbd started for it, as a host starts one for each transfer
#   scale       an agent of its own (plain HTTP): SCALE_TRANSFERS download transfers
#               registered one after another (rate, latency, RSS before and after); HTTP/1.1
#               downloads of 8 MiB ranges sent in turn to 64 of them at 1, 16, 64 and 256 in
#               flight (after a warm-up that opens their NBD connections), each level at
#               least 4 GiB, with the agent's CPU s/GiB, its peak RSS during that level
#               (VmHWM, reset through /proc/PID/clear_refs), the 503s its data budget
#               answered (the client asks again after Retry-After); and the
#               latency (p50, p99, max) of a health GET and of a new registration, one at a
#               time on one connection with 5 ms between pairs, idle and while 256 are
#               in flight
# Why h2load: the libcurl client spends a core on HTTP/2 over TLS and measures itself;
# h2load's busy share stays well below one core. h2load sends the same headers with every
# request, so all its requests ask for the first 8 MiB (the page cache serves them; the
# NBD limit is measured apart); each pass must end with every request a 2xx of exactly
# 8 MiB, and the libcurl client checks that range's bytes once a round.
# The libcurl client checks every download it makes against the file's checksum (its
# ranges cover the whole export) and every upload pass is read back. Each round runs every
# kind of pass once, so noise falls on limits and vexlin alike; the table shows the best of
# the rounds and their spread; the scale pass runs once, after the rounds. Figures only:
# the verdict columns compare with targets, and only a failed check of bytes or answers
# fails the run.
#
#   bench/e2e_bench.sh
#
# Env: SIZE_MIB (export size, a multiple of 8, default 2048), PASSES (best of, default 3),
#      SCALE (0 skips the scale pass, default 1), SCALE_TRANSFERS (default 10000),
#      SMALL_REQUESTS (requests per small-range pass, default 20000; a quarter of it for
#      1 MiB), UPLOADS_ONLY (1: the base rounds run the upload passes and their NBD limits
#      only, default 0), BUILD_DIR (default build/release-bench), PORT_BASE (default
#      derived from the PID),
#      SECTIONS (which parts run, any of "base multiconn qemu scale", default all of them;
#      base is everything above but multiconn, qemu and the scale pass), QEMU_ONLY (1: the
#      same as SECTIONS=qemu), QEMU_SHARED (qemu-nbd's --shared, default 8), QEMU_CACHE
#      (qemu-nbd's --cache, default none; writeback where the file system refuses
#      O_DIRECT), QEMU_BASE ("DOWN UP": vexlin's MB/s through qemu-nbd from an earlier run,
#      printed beside this run's with a target of 0.95; default unset).
#      The new parts alone, quickly: SECTIONS="multiconn qemu" PASSES=1 bench/e2e_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${SIZE_MIB:-2048}
passes=${PASSES:-3}
build=${BUILD_DIR:-build/release-bench}
port_base=${PORT_BASE:-$((20000 + $$ % 12000))} # below the ephemeral ports (32768 and up)
scale=${SCALE:-1}
scale_transfers=${SCALE_TRANSFERS:-10000}
small_requests=${SMALL_REQUESTS:-20000}
uploads_only=${UPLOADS_ONLY:-0}
sections=" ${SECTIONS:-base multiconn qemu scale} "
[[ ${QEMU_ONLY:-0} != 1 ]] || sections=" qemu "
((scale)) || sections=${sections/ scale / }
for w in $sections; do
  [[ $w == @(base|multiconn|qemu|scale) ]] || { echo "SECTIONS: unknown section $w" >&2; exit 2; }
done
has() { [[ $sections == *" $1 "* ]]; } # has SECTION: whether this run measures it
has scale || scale=0
qemu_shared=${QEMU_SHARED:-8}
qemu_cache=${QEMU_CACHE:-none}
read -r qemu_base_down qemu_base_up _ <<<"${QEMU_BASE:-}" || true
small_lens=(4096 65536 1048576)
scale_ids=64 # the transfers the scale downloads go to, in turn
((scale_transfers >= scale_ids)) || { echo "SCALE_TRANSFERS must be at least $scale_ids" >&2; exit 2; }
((size_mib % 8 == 0)) || { echo "SIZE_MIB must be a multiple of 8" >&2; exit 2; }
size=$((size_mib * 1024 * 1024))
chunk=8388608
token=bench

# --- tools and build ---------------------------------------------------------------------
missing=()
! has base || command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx-light)
command -v nbdcopy >/dev/null || missing+=(libnbd-bin)
command -v nbdkit >/dev/null || missing+=(nbdkit)
command -v openssl >/dev/null || missing+=(openssl)
command -v curl >/dev/null || missing+=(curl)
! has base || command -v h2load >/dev/null || missing+=(nghttp2-client)
! has qemu || command -v qemu-nbd >/dev/null || missing+=(qemu-utils)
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
# Agents that can open several NBD connections per transfer list the cap in their usage;
# then every multi-connection pass has a twin through an agent held to one connection.
one_conn=0
usage=$("$vexlin" -help 2>&1 || true)
[[ $usage != *-nbd-connections* ]] || one_conn=1
# The cap the other agents run with: the usage's "(default N)", which the environment sets.
nbd_cap=$(awk '$1 == "-nbd-connections" { getline
  if (match($0, /default [0-9]+/)) print substr($0, RSTART + 8, RLENGTH - 8) }' <<<"$usage")

# The files on /dev/shm at their peak: the read export, the source, an upload pass's keyed
# copy, and nbdkit's write export and the two qcow2 images where their sections run. A
# machine short of that room kills processes, the benchmark's or anyone else's.
copies=3
! { has base || has multiconn; } || copies=$((copies + 1))
! has qemu || copies=$((copies + 2))
need=$((copies * size + 1073741824))
avail=$(awk '/^MemAvailable:/ { print $2 * 1024 }' /proc/meminfo)
((need <= avail)) || {
  echo "needs $((need >> 20)) MiB of memory ($copies files of $size_mib MiB on /dev/shm and 1 GiB" \
    "for the processes), $((avail >> 20)) MiB available: choose a smaller SIZE_MIB or fewer SECTIONS" >&2
  exit 2
}

# --- fixtures; everything started here is stopped by PID at exit -------------------------
source bench/lib.sh
bench_fixtures e2e
mkdir -m 755 "$shm"
img=$shm/export.img # what the read export holds and nginx serves
src=$shm/source.img # what the uploads send
wimg=$shm/write.img # the write export, which uploads and nbdcopy write into
t_gen=$(date +%s.%N)
random "$size" export >"$img"
random "$size" source >"$src"
chmod 644 "$img" "$src"
! { has base || has multiconn; } || install -m 644 "$src" "$wimg"
want=$("$client" sum "$img" | sed -n 's/^sum=//p')
head -c "$chunk" "$img" >"$dir/head.img" # the range every h2load request asks for
want_head=$("$client" sum "$dir/head.img" | sed -n 's/^sum=//p')
rm "$dir/head.img"

# Two exports, so that writes never change what the downloads check against and every
# kind of pass can take its turn in each round.
uri="nbd+unix:///?socket=$dir/nbd.sock"
wuri="nbd+unix:///?socket=$dir/nbdw.sock"
luri="nbd+unix:///?socket=$dir/nbdl.sock"
if has base || has multiconn || has scale; then
  nbdkit --exit-with-parent -f -U "$dir/nbd.sock" file "$img" &
  pids+=($!)
  await 10 nbdinfo --size "$uri" || { echo "nbdkit did not start" >&2; exit 1; }
fi
if has base || has multiconn; then
  nbdkit --exit-with-parent -f -U "$dir/nbdw.sock" file "$wimg" &
  pids+=($!)
  await 10 nbdinfo --size "$wuri" || { echo "nbdkit (write export) did not start" >&2; exit 1; }
fi
if has base; then
  # The write export once more, through the log filter, for the lone upload's write pattern.
  nbdkit --exit-with-parent -f -U "$dir/nbdl.sock" --filter=log file "$wimg" logfile="$dir/writes.log" &
  pids+=($!)
  await 10 nbdinfo --size "$luri" || { echo "nbdkit (logged write export) did not start" >&2; exit 1; }
fi

declare -A qemu_pid qemu_image qemu_flag
# qemu_export NAME IMAGE [-r]: qemu-nbd serving the qcow2 IMAGE on $dir/NAME.sock, after
# stopping the one that served NAME before; fails when qemu-nbd refused to start. Its share
# count bounds the connections at once, and one more waits (connected, no handshake, no
# error) until another leaves: the qemu passes close their transfers as soon as they are done.
qemu_export() {
  local name=$1 old=${qemu_pid[$1]:-} p kept=()
  qemu_image[$name]=$2 qemu_flag[$name]=${3:-}
  if [[ -n $old ]]; then
    kill "$old" 2>/dev/null || true
    wait "$old" 2>/dev/null || true
    for p in "${pids[@]}"; do [[ $p == "$old" ]] || kept+=("$p"); done
    pids=("${kept[@]}")
  fi
  rm -f "$dir/$name.sock"
  qemu-nbd -f qcow2 --shared="$qemu_shared" --persistent --cache="$qemu_cache" \
    -k "$dir/$name.sock" ${3:+"$3"} "$2" 2>>"$dir/qemu-nbd.log" &
  qemu_pid[$name]=$!
  pids+=($!)
  ! await 10 nbdinfo --size "nbd+unix:///?socket=$dir/$name.sock" || return 0
  ! kill -0 "${qemu_pid[$name]}" 2>/dev/null || { echo "qemu-nbd ($name) did not answer" >&2; exit 1; }
  return 1
}
# qemu_fresh NAME: the export NAME served by a qemu-nbd started for the pass that follows, as
# a host starts one for each transfer. A qemu-nbd keeps what earlier clients taught it:
# after one upload through the agent, nbdcopy's writes to the same process ran about three
# times faster here (1.0 against 3.4 GB/s), which would make every figure depend on the
# order of the passes.
qemu_fresh() {
  qemu_export "$1" "${qemu_image[$1]}" ${qemu_flag[$1]:+"${qemu_flag[$1]}"} || failed "qemu-nbd ($1) did not restart"
}
# The same data as qcow2 images (fully allocated, as convert writes them): a read export and
# a write export, like nbdkit's.
quri="nbd+unix:///?socket=$dir/q.sock"
qwuri="nbd+unix:///?socket=$dir/qw.sock"
if has qemu; then
  qimg=$shm/export.qcow2 qwimg=$shm/write.qcow2
  qemu-img convert -f raw -O qcow2 "$img" "$qimg"
  qemu-img convert -f raw -O qcow2 "$src" "$qwimg"
  if ! qemu_export q "$qimg" -r; then
    # A file system without O_DIRECT (tmpfs before Linux 6.6) refuses --cache=none.
    [[ $qemu_cache == none ]] || { echo "qemu-nbd did not start: $(tail -n 2 "$dir/qemu-nbd.log")" >&2; exit 1; }
    note "qemu-nbd --cache=none did not start ($(tail -n 1 "$dir/qemu-nbd.log")); using --cache=writeback"
    qemu_cache=writeback
    qemu_export q "$qimg" -r || { echo "qemu-nbd did not start: $(tail -n 2 "$dir/qemu-nbd.log")" >&2; exit 1; }
  fi
  qemu_export qw "$qwimg" || { echo "qemu-nbd (write export) did not start" >&2; exit 1; }
fi

# can_multi URI: whether the server there advertises multi-conn (yes, no, or ? when unknown).
can_multi() {
  local rc=0
  nbdinfo --can multi-conn "$1" || rc=$?
  case $rc in 0) echo yes ;; 2) echo no ;; *) echo "?" ;; esac
}
! has multiconn || mc_nk=$(can_multi "$uri")
! has qemu || mc_q=$(can_multi "$quri")

p_ng1=$port_base p_ng2=$((port_base + 1)) p_vx1=$((port_base + 2)) p_vx2=$((port_base + 3))
p_vx3=$((port_base + 4)) p_vx4=$((port_base + 5)) p_vx5=$((port_base + 6))
p_vx6=$((port_base + 7)) p_vx7=$((port_base + 8)) p_vx8=$((port_base + 9))
if has base; then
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
fi

A="X-Vexlin-Admin-Token: $token"
# agent VAR PORT LOG [FLAG...]: one more agent on 127.0.0.1:PORT, its PID in VAR; waits
# until it answers (a TLS agent makes its certificate at start, which a busy machine can
# make slow).
agent() {
  local var=$1 port=$2 log=$3 scheme=http
  shift 3
  [[ " $* " != *" -plain-http=false "* ]] || scheme=https
  "$vexlin" -listen=127.0.0.1:$port -admin-token=$token -max-read-bytes=$chunk "$@" 2>"$dir/$log" &
  printf -v "$var" %s $!
  pids+=($!)
  await 30 curl -sfk -H "$A" "$scheme://127.0.0.1:$port/internal/agent/health" ||
    { echo "vexlin ($log) did not start" >&2; exit 1; }
}
if has base || has multiconn; then
  agent vx_plain $p_vx1 vexlin-plain.log
  # Uploads have an agent of their own, so each agent's peak RSS belongs to one kind of load.
  agent vx_up $p_vx3 vexlin-up.log
fi
if has base; then
  agent vx_tls $p_vx2 vexlin-tls.log -plain-http=false
  # And the uploads over TLS (HTTP/1.1 and HTTP/2) one more.
  agent vx_tup $p_vx5 vexlin-tls-up.log -plain-http=false
  await 10 curl -sf -o /dev/null "http://127.0.0.1:$p_ng1/export.img" -r 0-0 || { echo "nginx did not start" >&2; exit 1; }
fi
# The qemu-nbd passes have agents of their own (downloads and read-backs, uploads), and the
# passes held to one NBD connection another, for both servers.
if has qemu; then
  agent vx_q $p_vx7 vexlin-qemu.log
  agent vx_qu $p_vx8 vexlin-qemu-up.log
fi
if ((one_conn)) && { has multiconn || has qemu; }; then
  agent vx_1 $p_vx6 vexlin-one.log -nbd-connections=1
fi
register() { # BASE ID DIRECTION URI
  curl -sfk -o /dev/null -H "$A" -d "{\"direction\":\"$3\",\"size\":$size,\"nbd_uri\":\"$4\"}" \
    "$1/internal/agent/transfers/$2/descriptor"
}
v1=http://127.0.0.1:$p_vx6 vq=http://127.0.0.1:$p_vx7 vqu=http://127.0.0.1:$p_vx8
if has base || has multiconn; then
  register "http://127.0.0.1:$p_vx1" down1 download "$uri"
  register "http://127.0.0.1:$p_vx3" up1 upload "$wuri"
  register "http://127.0.0.1:$p_vx1" back1 download "$wuri" # read-back, off the upload agent
fi
if has base; then
  register "https://127.0.0.1:$p_vx2" down2 download "$uri"
  register "http://127.0.0.1:$p_vx3" uplog upload "$luri"
  register "https://127.0.0.1:$p_vx5" up2 upload "$wuri"
fi
if ((one_conn)) && has multiconn; then
  register "$v1" down1 download "$uri"
  register "$v1" up1 upload "$wuri"
fi
ng_h1=http://127.0.0.1:$p_ng1/export.img
ng_h2=https://127.0.0.1:$p_ng2/export.img
vx_h1_down=http://127.0.0.1:$p_vx1/ovirt-engine/api/images/down1
vx_h1_up=http://127.0.0.1:$p_vx3/ovirt-engine/api/images/up1
vx_h1_uplog=http://127.0.0.1:$p_vx3/ovirt-engine/api/images/uplog
vx_tls_up=https://127.0.0.1:$p_vx5/ovirt-engine/api/images/up2
vx_h1_back=http://127.0.0.1:$p_vx1/ovirt-engine/api/images/back1
vx_h2_down=https://127.0.0.1:$p_vx2/ovirt-engine/api/images/down2
vx1_down=$v1/ovirt-engine/api/images/down1
vx1_up=$v1/ovirt-engine/api/images/up1
t_ready=$(date +%s.%N)

# --- measuring ---------------------------------------------------------------------------
declare -A best lo last cpu busy mbusy
failures=0
clk=$(getconf CLK_TCK)
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hwm_mib() { awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
rss_mib() { awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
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
  last[$1]=$2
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

# h2 KEY URL STREAMS CONNECTIONS PID|-: one HTTP/2 download pass with h2load over TLS: SIZE
# bytes as 8 MiB requests, STREAMS in flight on each of CONNECTIONS connections, every
# request asking for the same range (h2load sends the same headers with every request). The
# pass must end with every request a 2xx carrying exactly 8 MiB; the bytes themselves are
# checked with the libcurl client (h2_check).
h2() {
  local key=$1 url=$2 m=$3 c=$4 pid=$5 t0=0 s0 n out tm
  n=$((size / chunk))
  [[ $pid == - ]] || t0=$(ticks "$pid")
  s0=$(stat_now)
  if ! tm=$( { TIMEFORMAT='%R %U %S'; time h2load -n "$n" -c "$c" -t "$((c < 2 ? c : 2))" -m "$m" \
    -H "Range: bytes=0-$((chunk - 1))" "$url" >"$dir/h2load.out" 2>&1; } 2>&1); then
    failed "$key: h2load error: $(tail -n 3 "$dir/h2load.out")"
    return
  fi
  [[ $pid == - ]] || cpu[$key]=$((${cpu[$key]:-0} + $(ticks "$pid") - t0))
  local mb
  mb=$(machine_busy "$s0")
  # "finished in 1.52s, ..."; "requests: N total, N started, N done, N succeeded, ...";
  # "status codes: N 2xx, ..."; "traffic: ... total, ... headers (...), 1.00GB (BYTES) data"
  out=$(awk -v n="$n" -v len="$chunk" '
    /^finished in/ { t = $3; sub(/,$/, "", t); u = t; gsub(/[0-9.]/, "", u); sub(/[a-z]+$/, "", t)
                     secs = t / (u == "ms" ? 1000 : u == "us" ? 1e6 : 1) }
    /^requests:/ { ok = $8 }
    /^status codes:/ { two = $3 }
    /^traffic:/ { d = $(NF - 1); gsub(/[()]/, "", d) }
    END { if (ok + 0 != n || two + 0 != n || d + 0 != n * len || secs <= 0) { print "bad", ok, two, d; exit }
          printf "MB/s=%.1f secs=%.3f\n", d / 1e6 / secs, secs }' "$dir/h2load.out")
  if [[ $out == bad* ]]; then
    failed "$key: h2load: requests succeeded, 2xx, data bytes = ${out#bad } (want $n, $n, $((n * chunk)))"
    return
  fi
  record "$key" "$(field MB/s <<<"$out")" "$mb"
  # The client's busy share: its user+system CPU over its wall time (bash's time).
  read -r wall usr sys <<<"$tm"
  client_busy "$key" "cpu=$(awk -v u="$usr" -v s="$sys" 'BEGIN { print u + s }') secs=$wall"
}

# h2_check KEY URL: the range every h2load request asks for, fetched with the libcurl client
# over HTTP/2, must hold the file's bytes.
h2_check() {
  local got
  got=$("$client" get "$2" "$chunk" 1 --h2 | field sum) || true
  [[ $got == "$want_head" ]] || failed "$1: the h2load range's bytes: checksum $got != $want_head"
}

# client_busy KEY OUTPUT: the client's highest CPU share of a pass (1.00 = one core all the time).
client_busy() {
  busy[$1]=$(awk -v a="${busy[$1]:-0}" -v c="$(field cpu <<<"$2")" -v s="$(field secs <<<"$2")" \
    'BEGIN { b = c / s; print (b > a ? b : a) }')
}

# nbdcopy_run KEY ARGS...: one timed nbdcopy pass with these options alone. Bounded in
# time: at a qemu-nbd's share count a new connection waits without an error.
nbdcopy_run() {
  local key=$1 t0 t1 s0
  shift
  s0=$(stat_now)
  t0=$(now)
  timeout 300 nbdcopy "$@" || { failed "$key: nbdcopy"; return; }
  t1=$(now)
  record "$key" "$(awk -v s="$size" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", s / 1e6 / (b - a) }')" \
    "$(machine_busy "$s0")"
}
# nbdcopy_pass KEY ARGS...: one connection, 8 MiB requests, neither extents nor zero
# detection (later options win).
nbdcopy_pass() {
  local key=$1
  shift
  nbdcopy_run "$key" --no-extents --sparse=0 --request-size=$chunk --connections=1 "$@"
}
# nbd_limits PREFIX QEMU_EXPORT|- SOURCE DESTINATION [--flush]: nbdcopy with its default
# connection count and requests in flight (4 and 64; one connection where an end has no
# multi-conn), and held to one connection, each with its own 256 KiB requests and with
# 8 MiB ones: PREFIX_mcd, PREFIX_mc8, PREFIX_c1d, PREFIX_c18; each pass on a fresh
# qemu-nbd when QEMU_EXPORT names one.
nbd_limits() {
  local k=$1 q=$2 v opts
  shift 2
  for v in "mcd:" "mc8:--request-size=$chunk" "c1d:--connections=1" \
    "c18:--connections=1 --request-size=$chunk"; do
    [[ $q == - ]] || qemu_fresh "$q"
    read -ra opts <<<"${v#*:}"
    nbdcopy_run "${k}_${v%%:*}" "${opts[@]}" "$@"
  done
}

upload_pass=0
# put KEY CONC [URL PID [--h2]]: one upload pass (PUTs, then the flush) of a fresh keyed copy
# of the source, then a read-back. The copy is made before the clock starts. Without URL, to
# the plain upload agent. The read-back goes through $put_back (default: the plain agent's
# download transfer on nbdkit's write export); with $put_close set, the upload's transfer is
# closed first.
put() {
  local key=$1 conc=$2 url=${3:-$vx_h1_up} pid=${4:-$vx_up} t0 t1 c0 got exp
  shift $(($# < 4 ? $# : 4))
  upload_pass=$((upload_pass + 1))
  local pass=$shm/pass.img
  "$client" keyed "$src" "$pass" --key=$((0x5a5a000000000000 + upload_pass))
  exp=$("$client" sum "$pass" | field sum)
  c0=$(ticks "$pid")
  local s0
  s0=$(stat_now)
  t0=$(now)
  local out
  if ! out=$("$client" put "$url" "$pass" "$conc" "$@") ||
    ! curl -sfk -X PATCH -d '{"op":"flush"}' "$url"; then
    failed "$key: upload error"
    return
  fi
  t1=$(now)
  local mb
  mb=$(machine_busy "$s0")
  cpu[$key]=$((${cpu[$key]:-0} + $(ticks "$pid") - c0))
  client_busy "$key" "$out"
  record "$key" "$(awk -v s="$size" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", s / 1e6 / (b - a) }')" "$mb"
  [[ -z ${put_close:-} ]] || close_transfer "$url" || failed "$key: closing the upload transfer"
  got=$("$client" get "${put_back:-$vx_h1_back}" "$size" 16 | field sum) || true
  [[ $got == "$exp" ]] || failed "$key pass $upload_pass: read-back checksum $got != $exp"
  rm -f "$pass"
}

# close_transfer IMAGE_URL: closes that image's transfer (a commit), which lets go of its
# NBD connections.
close_transfer() {
  curl -sf -o /dev/null -X POST -H "$A" "${1%/ovirt-engine/*}/internal/agent/transfers/${1##*/}/close"
}

# qemu_get KEY AGENT PID / qemu_put KEY AGENT PID: one transfer's download at 16 clients /
# upload at 4 clients (read back through a transfer of the qemu download agent) on the
# qemu-nbd exports, each transfer registered for the pass and closed after it, so that no
# connection of one pass counts against the share count in the next.
qemu_get() {
  qemu_fresh q
  register "$2" qdown download "$quri" || { failed "$1: registering"; return; }
  get "$1" "$2/ovirt-engine/api/images/qdown" 16 "$3"
  close_transfer "$2/ovirt-engine/api/images/qdown" || failed "$1: closing the transfer"
}
qemu_put() {
  qemu_fresh qw
  register "$2" qup upload "$qwuri" && register "$vq" qback download "$qwuri" ||
    { failed "$1: registering"; return; }
  put_back=$vq/ovirt-engine/api/images/qback put_close=1 put "$1" 4 "$2/ovirt-engine/api/images/qup" "$3"
  close_transfer "$vq/ovirt-engine/api/images/qback" || failed "$1: closing the read-back transfer"
}

# write_pattern LOG: the writes of one transfer's connection in nbdkit's log filter
# output, for PUTs of $chunk sent one after another: how many and of what size, and how
# long the server went without a write between one PUT's last write and the next PUT's
# first, and within PUTs. A write is logged once its bytes are in, so a wait includes
# moving them.
write_pattern() {
  awk -v chunk="$chunk" '
    function hex(s, i, v) { v = 0; s = tolower(s); sub(/^0x/, "", s)
      for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
      return v }
    function secs(tm, a) { split(tm, a, ":"); return a[1] * 3600 + a[2] * 60 + a[3] }
    function pct(a, k, q, i, j, x) {
      for (i = 2; i <= k; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
      return k ? a[int((k - 1) * q) + 1] : 0 }
    $4 == "Write" { n++; id = $5; order[n] = id; st[id] = secs($2)
                    of[id] = hex(substr($6, 8)); ct[id] = hex(substr($7, 7)) }
    $4 == "...Write" { en[$5] = secs($2); if ($6 != "return=0") failed++ }
    END {
      if (!n) { print "no writes logged"; exit }
      for (i = 1; i <= n; i++) {
        id = order[i]; size[ct[id]]++; p = int(of[id] / chunk); puts[p]++
        if (!(p in first) || st[id] < first[p]) first[p] = st[id]
        if (!(p in done) || en[id] > done[p]) done[p] = en[id]
        # Within a PUT: the wait from the end of its writes so far to the next one.
        if (i > 1 && p == prev && st[id] > upto) within += st[id] - upto
        if (i == 1 || p != prev || en[id] > upto) upto = en[id]
        prev = p
        if (i == 1 || st[id] < t0) t0 = st[id]
        if (en[id] > t1) t1 = en[id]
      }
      np = 0; for (p in puts) np++
      k = 0; across = 0
      for (p in puts) if ((p - 1) in done) { w[++k] = first[p] - done[p - 1]; across += w[k] }
      sizes = ""
      for (c in size) sizes = sizes sprintf("%s%d KiB x %d", (sizes == "" ? "" : ", "), c / 1024, size[c])
      printf "%d writes, %.1f a PUT (%s)%s;\n", n, n / np, sizes, (failed ? sprintf(", %d failed", failed) : "")
      printf "  no write at the server between one PUT and the next: %.1f ms in all, p50 %.0f us, p90 %.0f us a PUT;\n",
        across * 1e3, pct(w, k, 0.5) * 1e6, pct(w, k, 0.9) * 1e6
      printf "  within PUTs: %.1f ms in all; the pass, first write to last: %.1f ms\n", within * 1e3, (t1 - t0) * 1e3
    }'
}

# lone_log: one upload pass from one client through the logged write export (its speed is
# not a figure: the log filter has a cost), read back, then its writes as nbdkit saw them.
lone_log() {
  local skip out got
  skip=$(wc -c <"$dir/writes.log")
  if ! out=$("$client" put "$vx_h1_uplog" "$src" 1) || ! curl -sf -X PATCH -d '{"op":"flush"}' "$vx_h1_uplog"; then
    failed "lone upload (logged): upload error"
    return
  fi
  got=$("$client" get "$vx_h1_back" "$size" 16 | field sum) || true
  [[ $got == $("$client" sum "$src" | field sum) ]] || failed "lone upload (logged): read-back checksum $got"
  tail -c +$((skip + 1)) "$dir/writes.log" | write_pattern
}

declare -A sticks sreq
# small KEY URL LEN N h1|h2 PID...: one h2load pass of N requests, all for the first LEN
# bytes: HTTP/1.1 over 16 connections, or HTTP/2 with 16 streams on one connection. Every
# request must be a 2xx of exactly LEN bytes. Records requests/s, and the CPU of the server's
# processes (PID...) with the requests, for CPU per request over all passes.
small() {
  local key=$1 url=$2 len=$3 n=$4 proto=$5 t0 out args
  shift 5
  if [[ $proto == h1 ]]; then args=(--h1 -c 16 -t 1); else args=(-c 1 -m 16 -t 1); fi
  t0=$(ticks_of "$@")
  if ! h2load "${args[@]}" -n "$n" -H "Range: bytes=0-$((len - 1))" "$url" >"$dir/small.out" 2>&1; then
    failed "$key: h2load error: $(tail -n 3 "$dir/small.out")"
    return
  fi
  sticks[$key]=$((${sticks[$key]:-0} + $(ticks_of "$@") - t0))
  sreq[$key]=$((${sreq[$key]:-0} + n))
  out=$(awk -v n="$n" -v len="$len" '
    /^finished in/ { rps = $4 }
    /^requests:/ { ok = $8 }
    /^status codes:/ { two = $3 }
    /^traffic:/ { d = $(NF - 1); gsub(/[()]/, "", d) }
    END { if (ok + 0 != n || two + 0 != n || d + 0 != n * len || rps <= 0) { print "bad", ok, two, d; exit }
          printf "rps=%.1f\n", rps }' "$dir/small.out")
  if [[ $out == bad* ]]; then
    failed "$key: h2load: requests succeeded, 2xx, data bytes = ${out#bad } (want $n, $n, $((n * len)))"
    return
  fi
  record "$key" "$(field rps <<<"$out")"
}
# ticks_of PID...: the user and system CPU ticks of these processes together.
ticks_of() {
  local p t=0
  for p in "$@"; do t=$((t + $(ticks "$p"))); done
  echo "$t"
}
nginx_workers() { pgrep -P "$(cat "$dir/nginx.pid")" | tr '\n' ' '; }

# One pass of everything per round, so that the machine's slow and fast spells fall on
# the limits and on vexlin alike; each figure is the best of its passes.
concs=(1 4 16)
declare -A paired # "upload c1 / nbd_w1" (c4 / nbd_w4) of each round, in order
# multiconn_round: nbdcopy's figures at its default connection count and at one beside one
# transfer's download at 16 clients and upload at 4 clients (the base rounds make the same
# two passes: without them, this round does), on nbdkit's exports.
multiconn_round() {
  nbd_limits nk_r - "$uri" null:
  has base || get vx_h1_16 "$vx_h1_down" 16 "$vx_plain"
  if ((one_conn)); then get vx1_h1_16 "$vx1_down" 16 "$vx_1"; fi
  nbd_limits nk_w - "$src" "$wuri" --flush
  has base || put vx_up_4 4
  if ((one_conn)); then put vx1_up_4 4 "$vx1_up" "$vx_1"; fi
}
# qemu_round: the same on the qemu-nbd exports, each pass on a qemu-nbd of its own.
qemu_round() {
  nbd_limits q_r q "$quri" null:
  qemu_get vq_h1_16 "$vq" "$vx_q"
  if ((one_conn)); then qemu_get vq1_h1_16 "$v1" "$vx_1"; fi
  nbd_limits q_w qw "$src" "$qwuri" --flush
  qemu_put vq_up_4 "$vqu" "$vx_qu"
  if ((one_conn)); then qemu_put vq1_up_4 "$v1" "$vx_1"; fi
}

for pass in $(seq "$passes"); do
  note "round $pass of $passes"
  if has base; then
    ((uploads_only)) || for n in "${concs[@]}"; do
      nbdcopy_pass "nbd_r$n" --requests="$n" "$uri" null:
      get "ng_h1_$n" "$ng_h1" "$n" -
      h2 "ng_h2_$n" "$ng_h2" "$n" 1 -
      get "vx_h1_$n" "$vx_h1_down" "$n" "$vx_plain"
      h2 "vx_h2_$n" "$vx_h2_down" "$n" 1 "$vx_tls"
    done
    if ((!uploads_only)); then
      # Sixteen in flight as four connections of four streams, two h2load threads.
      h2 ng_h2x_16 "$ng_h2" 4 4 -
      h2 vx_h2x_16 "$vx_h2_down" 4 4 "$vx_tls"
      # The libcurl client over HTTP/2, whose own CPU is the limit there: every byte of the
      # whole export checked, on one connection.
      get ng_h2c_16 "$ng_h2" 16 - --h2
      get vx_h2c_16 "$vx_h2_down" 16 "$vx_tls" --h2
      h2_check ng_h2 "$ng_h2"
      h2_check vx_h2 "$vx_h2_down"
    fi
    for n in 1 4; do
      last[vx_up_$n]=0 last[nbd_w$n]=0
      put "vx_up_$n" "$n"
      nbdcopy_pass "nbd_w$n" --flush --requests="$n" "$src" "$wuri"
      # The two ran back to back: their ratio is this round's, whatever the machine's pace.
      paired[$n]+=" $(awk -v v="${last[vx_up_$n]}" -v l="${last[nbd_w$n]}" \
        'BEGIN { printf "%.2f", (l > 0 ? v / l : 0) }')"
    done
    # Writes of 1 MiB one at a time: the agent's writes are 1 MiB pieces (eight of them in
    # flight per upload), so this shows what such writes allow without the overlap (later
    # options win).
    nbdcopy_pass nbd_w1m --flush --requests=1 --request-size=1048576 "$src" "$wuri"
    for n in 1 4; do
      put "vx_tup1_$n" "$n" "$vx_tls_up" "$vx_tup"
      put "vx_tup2_$n" "$n" "$vx_tls_up" "$vx_tup" --h2
    done
    # Small ranges: nginx and vexlin in turn for each size and protocol.
    read -ra ngw <<<"$(nginx_workers)"
    ((uploads_only)) || for len in "${small_lens[@]}"; do
      sn=$small_requests
      ((len < 1048576)) || sn=$((small_requests / 4))
      small "ng_s1_$len" "$ng_h1" "$len" "$sn" h1 "${ngw[@]}"
      small "vx_s1_$len" "$vx_h1_down" "$len" "$sn" h1 "$vx_plain"
      small "ng_s2_$len" "$ng_h2" "$len" "$sn" h2 "${ngw[@]}"
      small "vx_s2_$len" "$vx_h2_down" "$len" "$sn" h2 "$vx_tls"
    done
  fi
  ! has multiconn || multiconn_round
  ! has qemu || qemu_round
done
if has base; then
  note "lone upload, logged"
  lone_pattern=$(lone_log)
  rss_h1=$(hwm_mib "$vx_plain") rss_h2=$(hwm_mib "$vx_tls") rss_up=$(hwm_mib "$vx_up")
  rss_tup=$(hwm_mib "$vx_tup")
fi
! has qemu || { rss_q=$(hwm_mib "$vx_q") rss_qu=$(hwm_mib "$vx_qu"); }
t_rounds=$(date +%s.%N)

# --- the scale pass: an agent of its own, many transfers, many connections ----------------
declare -A s_mb s_cpu s_rss s_busy s_cl s_mach
scale_levels=(1 16 64 256)
if ((scale)); then
  note "scale pass"
  "$vexlin" -listen=127.0.0.1:$p_vx4 -admin-token=$token -max-read-bytes=$chunk \
    2>"$dir/vexlin-scale.log" &
  vx_scale=$!
  pids+=($vx_scale)
  vs=http://127.0.0.1:$p_vx4
  await 10 curl -sf -H "$A" "$vs/internal/agent/health" || { echo "vexlin (scale) did not start" >&2; exit 1; }
  rss_idle=$(rss_mib "$vx_scale")
  reg_out=$("$client" register "$vs" scale "$scale_transfers" "$size" "$uri" --token=$token) ||
    failed "scale: registering $scale_transfers transfers"
  rss_reg=$(rss_mib "$vx_scale")
  lat_idle=$("$client" latency "$vs" "$size" "$uri" --token=$token --seconds=3) ||
    failed "scale: latency probes, idle"
  # Every level moves the export $scale_repeat times over (at least 4 GiB), so that 256
  # ranges in flight is the steady state and not only the start.
  scale_repeat=$(((4096 + size_mib - 1) / size_mib))
  want_scale=$("$client" sum "$img" --repeat=$scale_repeat | field sum)
  # A warm-up, not measured: at least 64 ranges one at a time, so that every one of the
  # transfers has dialled its NBD connection before the first level; one at a time so that
  # the heap it leaves (which a peak reset starts from) is what the first level needs.
  warm_repeat=$(((scale_ids * 8 + size_mib - 1) / size_mib))
  out=$("$client" get "$vs/ovirt-engine/api/images/scale" "$size" 1 --repeat=$warm_repeat \
    --transfers=$scale_ids) || failed "scale warm-up: client error"
  [[ $(field sum <<<"$out") == $("$client" sum "$img" --repeat=$warm_repeat | field sum) ]] ||
    failed "scale warm-up: checksum"
  peak_reset=yes
  for n in "${scale_levels[@]}"; do
    # Writing 5 to clear_refs sets the peak (VmHWM) back to the current RSS: each level's
    # peak is its own.
    echo 5 2>/dev/null >"/proc/$vx_scale/clear_refs" || peak_reset=no
    lat_pid=
    if ((n == 256)); then
      "$client" latency "$vs" "$size" "$uri" --token=$token >"$dir/lat.out" &
      lat_pid=$!
      pids+=($lat_pid)
    fi
    t0=$(ticks "$vx_scale")
    s0=$(stat_now)
    out=$("$client" get "$vs/ovirt-engine/api/images/scale" "$size" "$n" --repeat=$scale_repeat \
      --transfers=$scale_ids) || failed "scale c$n: client error"
    s_mach[$n]=$(machine_busy "$s0")
    s_cpu[$n]=$(awk -v t="$(($(ticks "$vx_scale") - t0))" -v c="$clk" -v s="$size" -v r="$scale_repeat" \
      'BEGIN { printf "%.2f", t / c / (s * r / 1073741824) }')
    if [[ -n $lat_pid ]]; then
      kill -TERM "$lat_pid" 2>/dev/null || true
      wait "$lat_pid" || failed "scale: latency probes, under load"
      lat_load=$(cat "$dir/lat.out")
    fi
    s_rss[$n]=$(hwm_mib "$vx_scale")
    [[ $(field sum <<<"$out") == "$want_scale" ]] ||
      failed "scale c$n: checksum $(field sum <<<"$out") != $want_scale"
    s_mb[$n]=$(field MB/s <<<"$out")
    s_busy[$n]=$(field busy <<<"$out")
    s_cl[$n]=$(awk -v c="$(field cpu <<<"$out")" -v s="$(field secs <<<"$out")" 'BEGIN { printf "%.2f", c / s }')
  done
  rss_end=$(rss_mib "$vx_scale")
fi
t_end=$(date +%s.%N)

# --- the table ---------------------------------------------------------------------------
gib_per_pass=$(awk -v s="$size" 'BEGIN { print s / 1073741824 }')
spread() { printf '%s-%s' "$(printf '%.0f' "${lo[$1]:-0}")" "$(printf '%.0f' "${best[$1]:-0}")"; }
cpu_per_gib() { awk -v t="${cpu[$1]:-0}" -v c="$clk" -v g="$gib_per_pass" -v p="$passes" \
  'BEGIN { printf "%.2f", t / c / (g * p) }'; }
at_least() { awk -v r="$1" -v t="$2" 'BEGIN { print (r >= t ? "met" : "MISSED") }'; } # RATIO TARGET
# row LABEL VX_KEY HTTP_KEY|- NBD_KEY RATIO_TARGET|- CPU_TARGET
row() {
  local label=$1 vx=$2 hk=$3 nk=$4 rt=$5 ct=$6 hb=n/a limit ratio c verdict=""
  [[ $hk == - ]] || hb=$(printf '%.0f' "${best[$hk]:-0}")
  limit=$(awk -v h="${best[$hk]:-}" -v n="${best[$nk]:-0}" 'BEGIN { print ((h != "" && h < n) ? h : n) }')
  ratio=$(awk -v v="${best[$vx]:-0}" -v l="$limit" 'BEGIN { printf "%.2f", (l > 0 ? v / l : 0) }')
  c=$(cpu_per_gib "$vx")
  if [[ $rt != - ]]; then
    verdict=$(at_least "$ratio" "$rt")
    rt=">=$rt"
  fi
  if [[ $ct != - ]]; then
    verdict+=" $(awk -v c="$c" -v t="$ct" 'BEGIN { print (c <= t ? "" : "cpu-MISSED") }')"
    ct="<=$ct"
  fi
  printf '%-26s %7.0f %11s %8s %8.0f %6s %6s %7s %6s %7.2f %7s  %s\n' "$label" "${best[$vx]:-0}" \
    "$(spread "$vx")" "$hb" "${best[$nk]:-0}" "$ratio" "$rt" "$c" "$ct" "${busy[$vx]:-0}" \
    "${mbusy[$vx]:-?}" "$verdict"
}

rss_verdict() { awk -v r="$1" 'BEGIN { print (r <= 100 ? "met" : "MISSED") }'; }
if has base; then
  echo
  echo "vexlin end-to-end: ${size_mib} MiB export (/dev/shm file, nbdkit file plugin, unix socket);"
  echo "8 MiB ranges; MB/s = 10^6 B/s, best of $passes passes (spread min-max); limit = min(HTTP, NBD)"
  echo
  printf '%-26s %7s %11s %8s %8s %6s %6s %7s %6s %7s %7s  %s\n' "" vexlin spread "HTTP" "NBD" ratio target \
    "CPU" target client machine verdict
  printf '%-26s %7s %11s %8s %8s %6s %6s %7s %6s %7s %7s\n' "" "MB/s" "MB/s" "limit" "limit" "" "" "s/GiB" "" "busy" "busy"
  if ((!uploads_only)); then
    row "download h1 c1" vx_h1_1 ng_h1_1 nbd_r1 - 0.6
    row "download h1 c4" vx_h1_4 ng_h1_4 nbd_r4 - 0.6
    row "download h1 c16" vx_h1_16 ng_h1_16 nbd_r16 0.80 0.6
    row "download h2 c1" vx_h2_1 ng_h2_1 nbd_r1 - 1.2
    row "download h2 c4" vx_h2_4 ng_h2_4 nbd_r4 - 1.2
    row "download h2 c16" vx_h2_16 ng_h2_16 nbd_r16 0.80 1.2
    row "download h2 c16 (4x4)" vx_h2x_16 ng_h2x_16 nbd_r16 0.80 1.2
    row "download h2 c16 (libcurl)" vx_h2c_16 ng_h2c_16 nbd_r16 - 1.2
  fi
  row "upload h1 c1" vx_up_1 - nbd_w1 0.85 1.0
  row "upload h1 c4" vx_up_4 - nbd_w4 0.90 1.0
  row "upload h1 TLS c1" vx_tup1_1 - nbd_w1 - -
  row "upload h1 TLS c4" vx_tup1_4 - nbd_w4 - -
  row "upload h2 c1" vx_tup2_1 - nbd_w1 - -
  row "upload h2 c4" vx_tup2_4 - nbd_w4 - -
  echo
  echo "h2 rows: h2load over TLS, 8 MiB requests that all ask for the first 8 MiB (h2load sends one"
  echo "set of headers), 1/4/16 streams on one connection, or (4x4) four connections of four streams"
  echo "on two h2load threads; the same for the nginx limit. Each h2load pass checks that every"
  echo "request was a 2xx of exactly 8 MiB; the libcurl client checks that range's bytes once a round."
  echo "h2 c16 (libcurl): the libcurl client, one connection, every 8 MiB of the export in turn and"
  echo "every byte checked; its own CPU is its limit (see client busy), nginx's figure likewise."
  echo "The NBD limit beside the h2 rows is nbdcopy's, reading the whole export."
  echo
  echo "Upload limit is the NBD write limit alone (nbdcopy --flush from the source file, 8 MiB"
  echo "requests, one connection, 1 or 4 requests in flight): nginx takes no PUT bodies to compare."
  echo "TLS uploads (HTTP/1.1 and HTTP/2, one more agent) go through libcurl; h2 c4 is four streams"
  echo "on one connection. Upload figures include the closing PATCH flush. CPU s/GiB is vexlin's utime+stime per GiB"
  echo "moved, over all passes. client busy: the client's highest CPU share in a pass (1.00 = one"
  echo "core all the time; well below 1.00 means the client was not the limit). machine busy: the"
  echo "share of all cores in use during the best pass (client, agent, nbdkit and the kernel"
  echo "together); near 1.00 means the machine's CPU, not a wait, set the pace."
  echo
  echo "limits, best (spread) MB/s:"
  ((uploads_only)) || for n in "${concs[@]}"; do
    printf '  c%-3s nbdcopy read %6.0f (%s, machine busy %s)   nginx h1 %6.0f (%s, client busy %.2f)   nginx h2 (h2load) %6.0f (%s, client busy %.2f)\n' \
      "$n" "${best[nbd_r$n]:-0}" "$(spread nbd_r$n)" "${mbusy[nbd_r$n]:-?}" "${best[ng_h1_$n]:-0}" \
      "$(spread ng_h1_$n)" "${busy[ng_h1_$n]:-0}" "${best[ng_h2_$n]:-0}" "$(spread ng_h2_$n)" \
      "${busy[ng_h2_$n]:-0}"
  done
  ((uploads_only)) || printf '  c16  nginx h2 (h2load, 4x4) %6.0f (%s, client busy %.2f)   nginx h2 (libcurl) %6.0f (%s, client busy %.2f)\n' \
    "${best[ng_h2x_16]:-0}" "$(spread ng_h2x_16)" "${busy[ng_h2x_16]:-0}" "${best[ng_h2c_16]:-0}" \
    "$(spread ng_h2c_16)" "${busy[ng_h2c_16]:-0}"
  for n in 1 4; do
    printf '  c%-3s nbdcopy write %5.0f (%s, machine busy %s)\n' "$n" "${best[nbd_w$n]:-0}" \
      "$(spread nbd_w$n)" "${mbusy[nbd_w$n]:-?}"
  done
  printf '  nbdcopy write, 1 MiB requests, 1 in flight (the agent'"'"'s write size) %5.0f (%s, machine busy %s)\n' \
    "${best[nbd_w1m]:-0}" "$(spread nbd_w1m)" "${mbusy[nbd_w1m]:-?}"
  echo
  echo "lone upload: one client's 8 MiB PUTs one after another, and nbdcopy's one request in flight,"
  echo "back to back in each round; their ratio round by round (c4: four clients against four in flight):"
  echo "  upload h1 c1 / nbd_w1:${paired[1]:-}"
  echo "  upload h1 c4 / nbd_w4:${paired[4]:-}"
  echo "  its writes as nbdkit's log filter saw them, one more pass of $size_mib MiB:"
  echo "  $lone_pattern"
  echo
  echo "peak RSS (VmHWM), target <= 100 MiB:"
  echo "  plain vexlin, every h1 download (c1, c4, c16 and the read-backs): $rss_h1 MiB $(rss_verdict "$rss_h1")"
  echo "  TLS vexlin, every h2 download (h2load and libcurl):              $rss_h2 MiB $(rss_verdict "$rss_h2")"
  echo "  upload vexlin, every upload (c1, c4):                            $rss_up MiB $(rss_verdict "$rss_up")"
  echo "  TLS upload vexlin, every TLS upload (h1 and h2, c1, c4):         $rss_tup MiB $(rss_verdict "$rss_tup")"
  echo
  # srow LABEL PROTO LEN RATIO_TARGET|- CPU_TARGET|-
  srow() {
    local label=$1 p=$2 len=$3 rt=$4 ct=$5 vx ng ratio vc nc verdict=""
    vx=vx_s${p}_$len ng=ng_s${p}_$len
    ratio=$(awk -v v="${best[$vx]:-0}" -v n="${best[$ng]:-0}" 'BEGIN { printf "%.2f", (n > 0 ? v / n : 0) }')
    us() { awk -v t="${sticks[$1]:-0}" -v c="$clk" -v n="${sreq[$1]:-0}" 'BEGIN { printf "%.0f", (n > 0 ? t / c / n * 1e6 : 0) }'; }
    vc=$(us "$vx") nc=$(us "$ng")
    if [[ $rt != - ]]; then
      verdict=$(at_least "$ratio" "$rt")
      rt=">=$rt"
    fi
    if [[ $ct != - ]]; then
      verdict+=" $(awk -v c="$vc" -v t="$ct" 'BEGIN { print (c <= t ? "" : "cpu-MISSED") }')"
      ct="<=$ct"
    fi
    printf '%-22s %8.0f %8.0f %6s %6s %8s %8s %6s  %s\n' "$label" "${best[$vx]:-0}" "${best[$ng]:-0}" \
      "$ratio" "$rt" "$vc" "$nc" "$ct" "$verdict"
  }
  if ((!uploads_only)); then
    echo "small ranges: h2load, the same range asked $small_requests times a pass ($((small_requests / 4)) for 1 MiB);"
    echo "h1: HTTP/1.1 plain over 16 connections; h2: HTTP/2 over TLS, 16 streams on one connection;"
    echo "req/s best of $passes passes; CPU us/req: the server's utime+stime over all passes per request"
    echo "(nginx: its two workers; vexlin: the download agent of that protocol)"
    printf '%-22s %8s %8s %6s %6s %8s %8s %6s  %s\n' "" vexlin nginx ratio target vexlin nginx target verdict
    printf '%-22s %8s %8s %6s %6s %8s %8s %6s\n' "" "req/s" "req/s" "" "" "us/req" "us/req" ""
    size_label() { if (($1 >= 1048576)); then echo "$(($1 / 1048576)) MiB"; else echo "$(($1 / 1024)) KiB"; fi; }
    # The targets hold for 64 KiB: 0.80 of nginx's requests/s, 50 us (h1) and 100 us (h2) a request.
    for len in "${small_lens[@]}"; do
      if ((len == 65536)); then srow "h1 c16, $(size_label "$len")" 1 "$len" 0.80 50
      else srow "h1 c16, $(size_label "$len")" 1 "$len" - -; fi
    done
    for len in "${small_lens[@]}"; do
      if ((len == 65536)); then srow "h2 16 streams, $(size_label "$len")" 2 "$len" 0.80 100
      else srow "h2 16 streams, $(size_label "$len")" 2 "$len" - -; fi
    done
  fi
fi
# mc_limit PREFIX mc|c1: nbdcopy's better request size at its default connection count (mc)
# or at one connection (c1).
mc_limit() { most "${best[${1}_${2}d]:-0}" "${best[${1}_${2}8]:-0}"; }
# mrow LABEL VX_KEY VX1_KEY PREFIX RATIO_TARGET|-: one transfer's best against nbdcopy at its
# default, and the same through the agent held to one NBD connection against nbdcopy's one.
mrow() {
  local label=$1 vx=$2 v1=$3 k=$4 rt=$5 lim lim1 r one=n/a r1=n/a verdict=""
  lim=$(mc_limit "$k" mc) lim1=$(mc_limit "$k" c1)
  r=$(ratio "${best[$vx]:-0}" "$lim")
  if [[ $rt != - ]]; then
    verdict=$(at_least "$r" "$rt")
    rt=">=$rt"
  fi
  if ((one_conn)); then
    one=$(printf '%.0f' "${best[$v1]:-0}") r1=$(ratio "${best[$v1]:-0}" "$lim1")
  fi
  printf '%-26s %7.0f %11s %8.0f %6s %6s %7s %7.2f %7s | %7s %8.0f %6s  %s\n' "$label" \
    "${best[$vx]:-0}" "$(spread "$vx")" "$lim" "$r" "$rt" "$(cpu_per_gib "$vx")" \
    "${busy[$vx]:-0}" "${mbusy[$vx]:-?}" "$one" "$lim1" "$r1" "$verdict"
}
# lrow LABEL PREFIX: the four nbdcopy figures of one export and direction.
lrow() {
  printf '  %-24s %7.0f %6.0f   %7.0f %6.0f\n' "$1" "${best[${2}_mcd]:-0}" "${best[${2}_mc8]:-0}" \
    "${best[${2}_c1d]:-0}" "${best[${2}_c18]:-0}"
}
if has multiconn || has qemu; then
  echo
  echo "multi-connection: one transfer, HTTP/1.1 plain, 8 MiB ranges (16 clients downloading, 4"
  echo "uploading), against nbdcopy at its default connection count on the same export; MB/s,"
  echo "best of $passes passes (spread min-max). nbdcopy default: the better of nbdcopy with only its"
  echo "source and destination (4 connections x 64 requests of 256 KiB where both ends allow"
  echo "multi-conn) and the same with 8 MiB requests; 1 conn: the same with --connections=1."
  if ((one_conn)); then
    echo "vexlin: agents at their default -nbd-connections (${nbd_cap:-?}); vexlin 1 conn: the same"
    echo "passes through an agent started with -nbd-connections=1."
  else
    echo "vexlin 1 conn: n/a, this agent has no -nbd-connections (one NBD connection a transfer)."
  fi
  ! has multiconn || echo "nbdkit: file plugin on /dev/shm, unix socket (multi-conn: $mc_nk)."
  ! has qemu || echo "qemu-nbd: qcow2 on /dev/shm, --shared=$qemu_shared --cache=$qemu_cache, default --aio, unix socket (multi-conn: $mc_q)."
  echo
  printf '%-26s %7s %11s %8s %6s %6s %7s %7s %7s | %7s %8s %6s  %s\n' "" vexlin spread nbdcopy ratio \
    target CPU client machine vexlin nbdcopy ratio verdict
  printf '%-26s %7s %11s %8s %6s %6s %7s %7s %7s | %7s %8s %6s\n' "" MB/s MB/s default "" "" s/GiB \
    busy busy "1 conn" "1 conn" ""
  if has multiconn; then
    mrow "nbdkit download h1 c16" vx_h1_16 vx1_h1_16 nk_r 0.90
    mrow "nbdkit upload h1 c4" vx_up_4 vx1_up_4 nk_w 0.90
  fi
  if has qemu; then
    mrow "qemu-nbd download h1 c16" vq_h1_16 vq1_h1_16 q_r -
    mrow "qemu-nbd upload h1 c4" vq_up_4 vq1_up_4 q_w -
  fi
  echo
  echo "nbdcopy, best MB/s:           default         --connections=1"
  echo "                           256 KiB  8 MiB      256 KiB  8 MiB"
  if has multiconn; then
    lrow "nbdkit read" nk_r
    lrow "nbdkit write (--flush)" nk_w
  fi
  if has qemu; then
    lrow "qemu-nbd read" q_r
    lrow "qemu-nbd write (--flush)" q_w
    echo
    echo "qemu-nbd: the target is this run within 5 % of an earlier one or better; to compare a later"
    printf '  run with this one: QEMU_BASE="%.0f %.0f"\n' "${best[vq_h1_16]:-0}" "${best[vq_up_4]:-0}"
    if [[ -n $qemu_base_down && -n $qemu_base_up ]]; then
      for d in "download h1 c16:vq_h1_16:$qemu_base_down" "upload h1 c4:vq_up_4:$qemu_base_up"; do
        IFS=: read -r label key base <<<"$d"
        r=$(ratio "${best[$key]:-0}" "$base")
        printf '  %-17s %6.0f against QEMU_BASE %6.0f: %s (target >= 0.95) %s\n' "$label" \
          "${best[$key]:-0}" "$base" "$r" "$(at_least "$r" 0.95)"
      done
    fi
    echo "peak RSS (VmHWM) of the qemu-nbd passes' agents, target <= 100 MiB:"
    echo "  downloads (and the read-backs): $rss_q MiB $(rss_verdict "$rss_q"); uploads: $rss_qu MiB $(rss_verdict "$rss_qu")"
  fi
fi
echo
if ((scale)); then
  lat() { # OUTPUT KIND: p50 p99 max n of one kind of probe
    printf '%7s %7s %7s %6s' "$(field "$2_p50_ms" <<<"$1")" "$(field "$2_p99_ms" <<<"$1")" \
      "$(field "$2_max_ms" <<<"$1")" "$(field "$2_n" <<<"$1")"
  }
  echo
  echo "scale: one more plain-HTTP agent; $scale_transfers download transfers registered on the read export,"
  printf '  one after another on one connection: %s/s (%s s), each p50 %s ms, p99 %s ms, max %s ms;\n' \
    "$(field per_s <<<"$reg_out")" "$(field secs <<<"$reg_out")" "$(field reg_p50_ms <<<"$reg_out")" \
    "$(field reg_p99_ms <<<"$reg_out")" "$(field reg_max_ms <<<"$reg_out")"
  echo "  agent RSS $rss_idle MiB before, $rss_reg MiB after registering."
  echo "HTTP/1.1 downloads of 8 MiB ranges, in turn to $scale_ids of those transfers (each its own NBD"
  echo "connection), $scale_repeat x the export per level, every byte checked; one pass per level:"
  printf '  %-6s %7s %9s %9s %6s %7s %7s\n' "" MB/s "CPU" "peak RSS" "503s" client machine
  printf '  %-6s %7s %9s %9s %6s %7s %7s\n' "" "" "s/GiB" "MiB" "" busy busy
  for n in "${scale_levels[@]}"; do
    printf '  %-6s %7.0f %9s %9s %6s %7s %7s\n' "c$n" "${s_mb[$n]:-0}" "${s_cpu[$n]:-?}" \
      "${s_rss[$n]:-?}" "${s_busy[$n]:-?}" "${s_cl[$n]:-?}" "${s_mach[$n]:-?}"
  done
  if [[ $peak_reset == yes ]]; then
    echo "  peak RSS: VmHWM during that level alone (reset through clear_refs before it); RSS at the end $rss_end MiB."
  else
    echo "  peak RSS: VmHWM since the agent started (clear_refs not writable here); RSS at the end $rss_end MiB."
  fi
  echo "  503s: ranges the agent turned away (its data budget spent), asked again after Retry-After."
  echo "admin requests (ms), one at a time on one keep-alive connection: a health GET, then a"
  echo "new registration, then 5 ms of rest, over and over:"
  printf '  %-28s %7s %7s %7s %6s   %7s %7s %7s %6s\n' "" "health" "" "" "" "regist." "" "" ""
  printf '  %-28s %7s %7s %7s %6s   %7s %7s %7s %6s\n' "" p50 p99 max n p50 p99 max n
  printf '  %-28s %s   %s\n' "idle, $scale_transfers registered" "$(lat "$lat_idle" health)" "$(lat "$lat_idle" reg)"
  printf '  %-28s %s   %s\n' "during the c256 downloads" "$(lat "${lat_load:-}" health)" "$(lat "${lat_load:-}" reg)"
fi
echo
awk -v a="$t_gen" -v b="$t_ready" -v c="$t_rounds" -v d="$t_end" -v sc="$scale" \
  'BEGIN { printf "wall: fixtures %.0f s, rounds %.0f s, scale pass %s\n", b - a, c - b,
           (sc ? sprintf("%.0f s", d - c) : "skipped") }'
if ((failures)); then
  echo "FAIL: $failures check(s) failed"
  exit 1
fi
echo "checks: every download matched the export's checksum; every upload pass read back equal: PASS"
