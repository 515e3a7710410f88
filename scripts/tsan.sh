#!/usr/bin/env bash
# Builds with ThreadSanitizer and runs the concurrency tests (those labelled
# "concurrency") under it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXLIN_TSAN=ON -DVEXLIN_WERROR=ON
cmake --build build/tsan
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
ctest --test-dir build/tsan --output-on-failure -L concurrency "$@"
