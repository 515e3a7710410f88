#!/usr/bin/env bash
# Installs the build dependencies, builds the release binaries (the agent, the transfer
# client and the nbdkit plugin) and runs the agent with the given arguments, e.g.
#   scripts/run.sh -listen=127.0.0.1:16445 -admin-token=secret
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh >&2
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXLIN_TESTS=OFF >&2
cmake --build build/release --target vexlin vexlin-transfer nbdkit-vexlin-plugin >&2
exec build/release/cmd/vexlin/vexlin "$@"
