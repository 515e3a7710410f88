#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14, ASan + UBSan, the product code instrumented)
# and runs them from their seed corpus (fuzz/corpus/TARGET) with their dictionary.
#   scripts/fuzz.sh TARGET [SECONDS]   one target, 600 s by default
#   scripts/fuzz.sh --all [SECONDS]    every target in turn, 600 s each by default
# Inputs the fuzzer finds interesting go to build/fuzz-corpus/TARGET (the seeds in the
# repository are never changed); a crash, leak or time-out is written to
# build/fuzz-findings/ and ends the script with a failure.
# Targets: http1_fuzz http2_fuzz json_fuzz ranges_fuzz settings_fuzz
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(http1_fuzz http2_fuzz json_fuzz ranges_fuzz settings_fuzz)
if [[ $# -lt 1 ]]; then
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
if [[ $1 == --all ]]; then
  run=("${targets[@]}")
else
  run=("$1")
  [[ " ${targets[*]} " == *" $1 "* ]] || { echo "unknown target: $1" >&2; exit 2; }
fi
seconds=${2:-600}

scripts/deps.sh --test >/dev/null
# The same build as the lock-annotation check of scripts/test.sh.
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEXLIN_TESTS=OFF -DVEXLIN_WERROR=ON -DVEXLIN_FUZZ=ON -DCMAKE_CXX_FLAGS=-Wthread-safety >/dev/null
cmake --build build/fuzz

mkdir -p build/fuzz-findings
for t in "${run[@]}"; do
  corpus=build/fuzz-corpus/$t
  mkdir -p "$corpus"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -max_len=8192
    -print_final_stats=1 -artifact_prefix="build/fuzz-findings/$t-")
  case $t in
    http1_fuzz) options+=(-dict=fuzz/dict/http1.dict -close_fd_mask=3) ;;
    http2_fuzz) options+=(-dict=fuzz/dict/http2.dict -close_fd_mask=3) ;;
    json_fuzz) options+=(-dict=fuzz/dict/json.dict) ;;
  esac
  echo "fuzzing $t for ${seconds}s" >&2
  log=build/fuzz-findings/$t.log
  if ! build/fuzz/fuzz/"$t" "${options[@]}" "$corpus" "fuzz/corpus/$t" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "$t: a finding; the input is in build/fuzz-findings/ (run it: build/fuzz/fuzz/$t FILE)" >&2
    exit 1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE' "$log" >&2 || true
done
