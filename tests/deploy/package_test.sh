#!/usr/bin/env bash
# Builds the Debian package of the build tree $1 (sources $2), installs it with dpkg, checks
# the unit with systemd-analyze where it exists, runs the installed server from its installed
# working directory against a scratch schema of the test database, fetches the home page and
# an article page, and purges the package again on every way out.
# Exit 77 (skipped) when not root or when the package is already installed on this machine
# (that installation is not the test's to remove).
set -euo pipefail
build=$1
src=$2
pkg=trelovanik-web
schema=package_test_$$
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (dpkg)"; exit 77; }
if dpkg-query -W -f='${Status}' $pkg 2>/dev/null | grep -q 'installed'; then
  echo "skipped: $pkg is already installed here"
  exit 77
fi
[ -s "$src/.run/db-password" ] || fail "no $src/.run/db-password (run scripts/postgres-setup)"

# psql runs as postgres from /: the checkout may be a directory that account cannot enter.
psql_admin() { (cd / && runuser -u postgres -- psql -X -q -At -v ON_ERROR_STOP=1 -d trelovanikweb "$@"); }

server_pid=
cleanup() {
  set +e
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  dpkg-query -W $pkg >/dev/null 2>&1 && dpkg --purge $pkg >/dev/null
  echo "drop schema if exists $schema cascade;" | psql_admin >/dev/null
}
trap cleanup EXIT

cmake --build "$build" --target package >/dev/null
deb=$(ls -t "$build"/${pkg}_*.deb | head -n1)
dpkg -i "$deb" >/dev/null

for f in /usr/bin/trelovanik-web /usr/bin/trelovanik-web-template /usr/lib/systemd/system/$pkg.service \
         /usr/share/trelovanik-web/web/tpl/home.html /usr/share/trelovanik-web/web/tpl/article.html \
         /usr/share/trelovanik-web/web/data/style.html /usr/share/doc/$pkg/examples/pgbouncer.ini \
         /etc/trelovanik-web/env /usr/lib/sysctl.d/60-trelovanik-web.conf \
         /usr/share/trelovanik-web/error-pages/500.html /usr/share/trelovanik-web/error-pages/503.http; do
  [ -e "$f" ] || fail "the package does not install $f"
done
# The settings are root's alone and hold no password (it is a credential of its own).
[ "$(stat -c %a:%U:%G /etc/trelovanik-web/env)" = 640:root:root ] ||
  fail "/etc/trelovanik-web/env is $(stat -c %a:%U:%G /etc/trelovanik-web/env), not 640:root:root"
if grep -q '^DB_PASSWORD=' /etc/trelovanik-web/env; then fail "/etc/trelovanik-web/env sets DB_PASSWORD"; fi
if command -v systemd-analyze >/dev/null; then
  out=$(systemd-analyze verify /usr/lib/systemd/system/$pkg.service 2>&1) || fail "systemd-analyze verify: $out"
  # Without systemd running, verify may warn about the machine; it must say nothing about the unit.
  if grep -F "$pkg.service" <<<"$out"; then fail "systemd-analyze verify: $out"; fi
fi
(cd /usr/share/trelovanik-web && /usr/bin/trelovanik-web-template check >/dev/null) ||
  fail "the installed templates do not pass trelovanik-web-template check"

psql_admin >/dev/null <<SQL
create schema $schema authorization trelovanik;
set role trelovanik;
create table $schema.articles (id bigserial primary key, title text, content text, slug text,
  original_url text, source_id bigint, created_at timestamptz);
insert into $schema.articles (id, title, content, slug, original_url, source_id, created_at)
values (4242, 'Paket naslov', E'Prvi red paketa\nDrugi red', 'paket-clanak', 'https://example.com/p', 1, now());
SQL

# The installed server, from the working directory the unit gives it.
log=$(mktemp)
(cd /usr/share/trelovanik-web &&
   exec env DB_PASSWORD_FILE="$src/.run/db-password" PGOPTIONS="-c search_path=$schema" \
     /usr/bin/trelovanik-web) >"$log" 2>&1 &
server_pid=$!

fetch() {  # path -> the whole reply (head and body)
  exec 3<>/dev/tcp/127.0.0.1/8080
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$1" >&3
  timeout 10 cat <&3
  exec 3<&-
}
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || fail "the installed server exited: $(cat "$log")"
  sleep 0.1
done
grep -q '^Template found: ' "$log" || fail "the installed server found no templates: $(cat "$log")"

home=$(fetch /)
grep -q '^HTTP/1.1 200' <<<"$home" || fail "home page: $(head -c 300 <<<"$home")"
grep -q 'Paket naslov' <<<"$home" || fail "home page lacks the article: $(head -c 600 <<<"$home")"
article=$(fetch /4242/paket-clanak)
grep -q '^HTTP/1.1 200' <<<"$article" || fail "article page: $(head -c 300 <<<"$article")"
grep -q 'Prvi red paketa<br>' <<<"$article" || fail "article page lacks the text: $(head -c 600 <<<"$article")"

kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=
dpkg --purge $pkg >/dev/null
[ ! -e /usr/bin/trelovanik-web ] || fail "purge left /usr/bin/trelovanik-web"
[ ! -e /usr/share/trelovanik-web ] || fail "purge left /usr/share/trelovanik-web"
[ ! -e /etc/trelovanik-web/env ] || fail "purge left the conffile /etc/trelovanik-web/env"
echo "package installed, served both pages, purged"
