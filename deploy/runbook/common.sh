# shellcheck shell=bash
# What the runbook's scripts share: where the shipped files are, messages, the other hosts
# (over ssh, as root), the balancer's runtime socket and the front ends' states in it.
# Sourced, never run.
set -euo pipefail

RUNBOOK_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Installed: /usr/share/trelovanik-web/runbook with the files beside it in files/; in the
# source tree: deploy/runbook, the files one directory up.
if [ -d "$RUNBOOK_DIR/files" ]; then FILES=$RUNBOOK_DIR/files; else FILES=$(dirname "$RUNBOOK_DIR"); fi
PROG=$(basename "$0")
BACKEND=trelovanik_frontends
HAPROXY_SOCKET=/run/haproxy/admin.sock
# The other hosts' commands: ssh as root, without asking for a password (keys only).
SSH=(ssh -o BatchMode=yes -o ConnectTimeout=5)

say() { echo "$PROG: $*"; }
die() {
  echo "$PROG: $*" >&2
  exit 1
}
need_root() { [ "$(id -u)" -eq 0 ] || die "run as root"; }

# remote HOST COMMAND: COMMAND (one shell line) on HOST as root.
remote() { "${SSH[@]}" "root@$1" "$2"; }

# A host name or an address as the files take it: no spaces, quotes or separators.
check_host() {
  [[ $1 =~ ^[A-Za-z0-9][A-Za-z0-9.:-]*$ ]] || die "\"$1\" is not a host name or address"
}

# wait_for SECONDS WHAT COMMAND...: runs COMMAND every 0.2 s until it succeeds.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local end=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || die "$what: not after $seconds s"
    sleep 0.2
  done
}

# --- the balancer's runtime API (haproxy.cfg: stats socket ... level admin) --------------
hap() {
  echo "$1" | socat -t 5 stdio "unix-connect:$HAPROXY_SOCKET" || die "haproxy socket $HAPROXY_SOCKET: \"$1\" failed"
}
# A field of NAME's line in `show stat` (scur: requests in flight; status: UP, DOWN, DRAIN...).
fe_stat() {
  local name=$1 field=$2
  hap "show stat" | awk -F, -v be="$BACKEND" -v sv="$name" -v f="$field" '
    NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) col[$i] = i; next }
    $1 == be && $2 == sv { print $(col[f]); found = 1 }
    END { exit !found }'
}
fe_known() { fe_stat "$1" status >/dev/null || die "no front end \"$1\" in the balancer's $BACKEND"; }
# NAME's address, as the balancer's configuration has it.
fe_addr() {
  hap "show servers state $BACKEND" | awk -v sv="$1" '$4 == sv { print $5; found = 1 } END { exit !found }' ||
    die "no front end \"$1\" in the balancer's $BACKEND"
}
fe_idle() { [ "$(fe_stat "$1" scur)" = 0 ]; }
fe_up() { [ "$(fe_stat "$1" status)" = UP ]; }
fe_answers() { curl -fsS --max-time 2 -o /dev/null "http://$1/livez"; }

# Takes NAME out of rotation and waits for its requests in flight (a page has at most 20 s,
# the balancer's timeout server).
fe_drain() {
  fe_known "$1"
  hap "set server $BACKEND/$1 state drain" >/dev/null
  wait_for 21 "requests in flight on $1" fe_idle "$1"
  say "$1 drained"
}
# Back into rotation once its sidecar and server answer again.
fe_ready() {
  local addr
  addr=$(fe_addr "$1")
  wait_for 30 "$1 ($addr) answering /livez" fe_answers "$addr"
  hap "set server $BACKEND/$1 state ready" >/dev/null
  wait_for 10 "$1 up at the balancer" fe_up "$1"
  say "$1 in rotation"
}
