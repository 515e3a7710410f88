#!/usr/bin/env bash
# Installs what the tests need, checks identifier names with clang-tidy's naming check,
# checks the lock annotations with a clang build and runs every fuzz target briefly,
# builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (warnings as
# errors) and runs the whole suite with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test
# The naming rules of .clang-tidy, over every source, tests included. Only that check:
# the whole clang-tidy pass takes too long for every run (scripts/tidy.sh runs it).
scripts/tidy.sh --naming build/tidy
# The lock rules written as clang's thread-safety annotations, checked by the compiler
# (-Wthread-safety, warnings as errors) in the clang build of the fuzz targets, which
# then each run for a short while from their seed corpus.
scripts/fuzz.sh --all "${VEXLIN_FUZZ_SECONDS:-20}"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEXLIN_SANITIZE=ON -DVEXLIN_WERROR=ON
cmake --build build/asan
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build/asan --output-on-failure -j "$(nproc)" "$@"
