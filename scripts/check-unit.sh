#!/usr/bin/env bash
# Checks the systemd unit debian/vexlin.service: `systemd-analyze verify` is clean and
# `systemd-analyze security` rates its exposure 2.0 or lower ("OK"). Both run offline,
# without a service manager. Usage: scripts/check-unit.sh path/to/vexlin
# (ExecStart is pointed at that binary, since verify checks that the program exists).
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$(realpath "${1:?usage: $0 path/to/vexlin}")
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not installed (scripts/deps.sh --test installs it)" >&2
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s#^ExecStart=/usr/sbin/vexlin#ExecStart=$binary#" debian/vexlin.service >"$dir/vexlin.service"
grep -q "^ExecStart=$binary" "$dir/vexlin.service"
# --man=no: the page is not installed where man looks.
out=$(systemd-analyze verify --man=no "$dir/vexlin.service" 2>&1) || {
  echo "FAIL: systemd-analyze verify: $out" >&2
  exit 1
}
[[ -z $out ]] || { echo "FAIL: systemd-analyze verify: $out" >&2; exit 1; }
# The threshold is on the 0-100 scale that the report shows divided by 10.
report=$(systemd-analyze security --offline=true --threshold=20 "$dir/vexlin.service" 2>&1) || {
  echo "FAIL: exposure above 2.0:" >&2
  echo "$report" >&2
  exit 1
}
grep 'Overall exposure level' <<<"$report"
