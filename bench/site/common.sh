# Shared by the site benchmarks (sourced): a scratch schema of the real database, build/web
# run in a scratch working directory over it, and a few measurements. Run as root after
# scripts/postgres-setup, with a release build in build/ (or BUILD=dir).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BUILD:-$root/build}
schema=${SCHEMA:-bench_site}
web_pid=
web_dir=

need() { command -v "$1" >/dev/null || { echo "bench: $1 is missing (scripts/deps bench)" >&2; exit 1; }; }
# SQL as the postgres superuser, from "/" (the checkout may be closed to that account).
sql() { (cd / && runuser -u postgres -- psql -X -q -At -v ON_ERROR_STOP=1 -d trelovanikweb "$@"); }

fresh_schema() {
  sql <<SQL
set client_min_messages = warning;
drop schema if exists $schema cascade;
create schema $schema authorization trelovanik;
set role trelovanik;
create table $schema.articles (id bigserial primary key, title text, content text, slug text,
  original_url text, source_id bigint, created_at timestamptz default now());
SQL
}

drop_schema() { sql -c "drop schema if exists $schema cascade" >/dev/null 2>&1 || true; }

port_free() { ! ss -Htln 'sport = :8080' | grep -q .; }

start_web() {
  port_free || { echo "bench: port 8080 is taken; stop the other server first" >&2; exit 1; }
  web_dir=$(mktemp -d /tmp/bench-site-XXXXXX)
  cp -r "$root/web" "$web_dir/web"
  (cd "$web_dir" && exec env DB_PASSWORD_FILE="$root/.run/db-password" \
      PGOPTIONS="-c search_path=$schema -c application_name=$schema" "$build/web" >web.log 2>&1) &
  web_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null http://127.0.0.1:8080/ && return 0
    sleep 0.05
  done
  echo "bench: web did not start: $(cat "$web_dir/web.log")" >&2
  exit 1
}

stop_web() {
  if [ -n "$web_pid" ]; then kill "$web_pid" 2>/dev/null || true; wait "$web_pid" 2>/dev/null || true; fi
  web_pid=
  [ -n "$web_dir" ] && rm -rf "$web_dir"
  web_dir=
}

# Resident and peak resident set of the web process, in KiB.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$web_pid/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$web_pid/status"; }

cleanup() { stop_web; drop_schema; }
trap cleanup EXIT
