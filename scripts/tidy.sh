#!/usr/bin/env bash
# Runs clang-tidy over the sources of cmd/, internal/, plugins/, testing/, tests/ and bench/, tests
# included, using the compile commands of a configured build directory.
#   scripts/tidy.sh [build-dir]            every check of .clang-tidy
#   scripts/tidy.sh --naming [build-dir]   readability-identifier-naming alone (what
#                                          scripts/test.sh runs)
# A naming violation is an error (.clang-tidy's WarningsAsErrors) and makes the script
# fail; the other checks only warn.
set -euo pipefail
cd "$(dirname "$0")/.."
checks=()
if [[ "${1:-}" == --naming ]]; then
  checks=(-checks=-*,readability-identifier-naming)
  shift
fi
scripts/deps.sh --tidy
build=${1:-build/tidy}
cmake -S . -B "$build" -G Ninja -DVEXLIN_TESTS=ON >/dev/null
git ls-files -- 'cmd/*.cc' 'internal/*.cc' 'plugins/*.cc' 'testing/*.cc' 'tests/*.cc' 'bench/*.cc' 'fuzz/*.cc' |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet "${checks[@]}"
