#!/usr/bin/env bash
# Builds the Debian package of the build tree $1 and holds it to Debian's rules: lintian
# reports no error and no warning, and none of the hardening tags (fortified calls, immediate
# binding, RELRO, PIE, stack protector) even at the info level; the settings file under /etc
# is a conffile; the unit's exposure score (systemd-analyze security) stays at most 1.5.
# Exit 77 (skipped) when lintian is not installed.
set -euo pipefail
build=$1
src=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v lintian >/dev/null || { echo "skipped: lintian is not installed (scripts/deps test)"; exit 77; }

cmake --build "$build" --target package >/dev/null
deb=$(ls -t "$build"/trelovanik-web_*.deb | head -n1)

# Root is what the test command runs as; lintian only warns about it on standard error. One
# run gives both the tags down to the info level and, with --fail-on, an exit status that
# covers what grep may not see (lintian itself must have run).
rc=0
out=$(lintian --fail-on error,warning --display-level '>=info' --tag-display-limit 0 "$deb" 2>/dev/null) || rc=$?
if grep -E '^[EW]: ' <<<"$out"; then fail "lintian reports errors or warnings (above)"; fi
if grep -E '^I: .*hardening-' <<<"$out"; then fail "lintian finds unhardened binaries (above)"; fi
[ "$rc" -eq 0 ] || fail "lintian --fail-on error,warning failed"

conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
grep -qx '/etc/trelovanik-web/env' <<<"$conffiles" || fail "conffiles lacks /etc/trelovanik-web/env: $conffiles"
# Every file the package puts under /etc must be a conffile, or an upgrade overwrites it.
while read -r f; do
  grep -qx "$f" <<<"$conffiles" || fail "$f is not a conffile"
done < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print substr($6, 2)}' | grep '^/etc/' || true)

if systemd-analyze security --help 2>/dev/null | grep -q -- '--offline'; then
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  cp "$src/deploy/trelovanik-web.service" "$dir/"
  score=$(systemd-analyze security --offline=yes "$dir/trelovanik-web.service" 2>&1 |
            sed -n 's/.*Overall exposure level for trelovanik-web.service: \([0-9.]*\).*/\1/p')
  [ -n "$score" ] || fail "systemd-analyze security gave no score"
  awk -v s="$score" 'BEGIN { exit !(s <= 1.5) }' || fail "unit exposure score $score, above 1.5"
  echo "unit exposure score $score"
fi
echo "lintian clean: $(basename "$deb")"
