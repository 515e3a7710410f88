#!/usr/bin/env bash
# Checks the manual page doc/vexlin.8 against the binary and the package's settings
# file, then lints it; with the transfer client's path too, checks and lints
# doc/vexlin-transfer.1 the same way.
# Usage: scripts/check-manpage.sh path/to/vexlin [path/to/vexlin-transfer]
#   - every flag of `vexlin -help` has an entry in OPTIONS, and no entry names a flag
#     the binary lacks; every default the usage listing shows is in the page;
#   - every VEXLIN_* variable of cmd/vexlin/settings.cc is in the page and, commented
#     with its default, in debian/vexlin.default;
#   - every option of `vexlin-transfer --help` has an entry in the client page's OPTIONS,
#     and no entry names an option the client lacks;
#   - mandoc -Tlint and groff -ww report nothing, on either page.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:?usage: $0 path/to/vexlin [path/to/vexlin-transfer]}
client=${2:-}
page=doc/vexlin.8
client_page=doc/vexlin-transfer.1
defaults=debian/vexlin.default
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# The page's text with roff's escaped dashes made plain.
text=$(sed 's/\\-/-/g; s/\\%//g' "$page")
usage=$(env -u VEXLIN_LISTEN -u VEXLIN_MAX_READ_BYTES -u VEXLIN_PLAIN_HTTP "$binary" -help 2>&1)

flags=$(sed -n 's/^  -\([a-z][a-z0-9-]*\).*/\1/p' <<<"$usage")
[[ -n $flags ]] || fail "no flags in the usage listing"
# The flags the OPTIONS section documents: its tagged paragraphs (.TP then .B/.BI/.BR).
documented=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' <<<"$text" | awk '
  /^\.TP/ { tag = 1; next }
  tag && /^\.B[IR]? -/ { sub(/^\.B[IR]? -/, ""); sub(/[ \[=].*/, ""); print } { tag = 0 }')
for f in $flags; do
  grep -qx -- "$f" <<<"$documented" || fail "flag -$f of the usage listing has no OPTIONS entry"
done
for f in $documented; do
  [[ $f == help ]] && continue
  grep -qx -- "$f" <<<"$flags" || fail "OPTIONS documents -$f, which the binary does not have"
done
# Defaults shown by the usage listing, e.g. (default ":16445"), (default 8388608).
while IFS= read -r d; do
  grep -qF -- "$d" <<<"$text" || fail "default $d of the usage listing is not in the page"
done < <(sed -n 's/.*(default "\{0,1\}\([^")]*\)"\{0,1\})$/\1/p' <<<"$usage")

for v in $(grep -o 'VEXLIN_[A-Z_]*' cmd/vexlin/settings.cc | sort -u); do
  grep -q -- "$v" <<<"$text" || fail "$v is not in the page"
  grep -q -- "^#$v=" "$defaults" || fail "$v is not listed (commented) in $defaults"
done

if [[ -n $client ]]; then
  client_text=$(sed 's/\\-/-/g; s/\\%//g' "$client_page")
  client_options=$(sed -n 's/^  --\([a-z][a-z0-9-]*\).*/\1/p' <(("$client" --help) 2>&1))
  [[ -n $client_options ]] || fail "no options in the client's usage text"
  client_documented=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' <<<"$client_text" | awk '
    /^\.TP/ { tag = 1; next }
    tag && /^\.B[IR]? --/ { sub(/^\.B[IR]? --/, ""); sub(/[ \[=].*/, ""); print } { tag = 0 }')
  for o in $client_options; do
    grep -qx -- "$o" <<<"$client_documented" || fail "option --$o of the client has no OPTIONS entry"
  done
  for o in $client_documented; do
    grep -qx -- "$o" <<<"$client_options" || fail "OPTIONS documents --$o, which the client does not have"
  done
fi

pages=("$page")
[[ -z $client ]] || pages+=("$client_page")
for p in "${pages[@]}"; do
  if command -v mandoc >/dev/null; then
    out=$(mandoc -Tlint -Wall "$p" 2>&1) || true
    [[ -z $out ]] || fail "mandoc -Tlint: $out"
  else
    echo "mandoc not installed (scripts/deps.sh --test installs it): lint skipped" >&2
  fi
  out=$(groff -ww -z -man "$p" 2>&1) || fail "groff failed on $p"
  [[ -z $out ]] || fail "groff -ww: $out"
done

if ((failed)); then exit 1; fi
echo "manual page agrees with $binary -help: $(wc -w <<<"$flags") flags"
[[ -z $client ]] || echo "manual page agrees with $client --help: $(wc -w <<<"$client_options") options"
