# What every benchmark script shares, sourced after `cd` to the source tree:
#   bench_fixtures NAME   a temporary folder ($dir) and a RAM folder name ($shm), both
#                         removed at exit with every process whose PID is in $pids
# and small helpers for timing, figures, comparing images and waiting.

bench_fixtures() { # NAME
  dir=$(mktemp -d "/tmp/vexlin-$1.XXXXXX")
  shm=/dev/shm/vexlin-$1-$$
  pids=()
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}
bench_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$shm" "$dir"
}

await() { # SECONDS CMD...: runs CMD until it succeeds, at most SECONDS
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || return 1
    sleep 0.05
  done
}
now() { date +%s.%N; }
timed() { # CMD...: runs CMD, prints its seconds; a failure of CMD ends the run with its output
  local t0 t1
  t0=$(now)
  "$@" >"$dir/out" 2>&1 || { echo "FAIL: $*:" >&2; cat "$dir/out" >&2; exit 1; }
  t1=$(now)
  secs "$t0" "$t1"
}
same() { # A B WHAT [QEMU-IMG COMPARE OPTIONS...]: fails the run when the two images differ
  qemu-img compare -q "${@:4}" "$1" "$2" || { echo "FAIL: $3: the images differ" >&2; exit 1; }
}
note() { printf '%s\n' "$*" >&2; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
mbs() { awk -v s="$1" -v t="$2" 'BEGIN { printf "%.1f", s / 1e6 / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; } # 0.00 without a figure
best_of() { printf '%s\n' "$@" | sort -g | head -1; } # the smallest of the arguments
most() { printf '%s\n' "$@" | sort -g | tail -1; }    # the largest
# AES-CTR of zeros: BYTES incompressible bytes keyed by SEED, much faster than /dev/urandom.
random() { head -c "$1" /dev/zero | openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:"$2$$"; }
