#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy: bugprone, concurrency, performance) over the sources,
# using the compile commands of a configured build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --tidy
build=${1:-build/tidy}
cmake -S . -B "$build" -G Ninja -DVEXLIN_TESTS=OFF >/dev/null
git ls-files -- 'cmd/*.cc' 'internal/*.cc' | grep -v '_test\.cc$' | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet
