#!/usr/bin/env bash
# Checks the manual page doc/nbdkit-vexlin-plugin.1 against the plugin, then lints it:
#   - every key=value parameter of `nbdkit PLUGIN --help` has an entry in PARAMETERS,
#     with the default that the help shows, and no entry names a parameter the plugin
#     lacks;
#   - mandoc -Tlint and groff -ww report nothing.
# Usage: plugins/nbdkit/check-manpage.sh path/to/nbdkit-vexlin-plugin.so [preload]
#   preload: a sanitizer runtime that nbdkit must load first for a sanitized plugin
set -euo pipefail
cd "$(dirname "$0")/../.."
plugin=${1:?usage: $0 path/to/nbdkit-vexlin-plugin.so [preload]}
preload=${2:-}
page=doc/nbdkit-vexlin-plugin.1
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

text=$(sed 's/\\-/-/g; s/\\%//g; s/\\c$//' "$page")
help=$(env ${preload:+LD_PRELOAD="$preload"} nbdkit "$plugin" --help 2>&1 | sed -n '/^[a-z][a-z0-9-]*=/p')
params=$(sed 's/=.*//' <<<"$help")
[[ -n $params ]] || fail "no parameters in the plugin's help"
# The parameters PARAMETERS documents: its tagged paragraphs (.TP, then .B/.BI/.RB).
documented=$(sed -n '/^\.SH PARAMETERS/,/^\.SH /p' <<<"$text" | awk '
  /^\.TP/ { tag = 1; next }
  tag && /^\.[BR][IB]? / { sub(/^\.[BR][IB]? (\[ )?/, ""); sub(/=.*/, ""); print } { tag = 0 }')
for p in $params; do
  grep -qx -- "$p" <<<"$documented" || fail "parameter $p of the help has no PARAMETERS entry"
done
for p in $documented; do
  grep -qx -- "$p" <<<"$params" || fail "PARAMETERS documents $p, which the plugin does not have"
done
# Defaults the help shows, e.g. (default 4), each in the page as "Default: 4."
while IFS= read -r d; do
  grep -qF -- "Default: $d." <<<"$text" || fail "default $d of the help is not in the page"
done < <(sed -n 's/.*(default \([^)]*\))$/\1/p' <<<"$help")

if command -v mandoc >/dev/null; then
  out=$(mandoc -Tlint -Wall "$page" 2>&1) || true
  [[ -z $out ]] || fail "mandoc -Tlint: $out"
fi
out=$(groff -ww -z -man "$page" 2>&1) || fail "groff failed on $page"
[[ -z $out ]] || fail "groff -ww: $out"

if ((failed)); then exit 1; fi
echo "manual page agrees with $plugin --help: $(wc -w <<<"$params") parameters"
