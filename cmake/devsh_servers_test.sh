#!/usr/bin/env bash
# The test servers' set-up of dev.sh: where /tmp is not writable by other
# users (the servers run as their own users) and the checkout lies below it;
# where the first port each server is given is taken though nothing listens
# on it (as the local port of an outgoing connection may be), so that both
# must start again on another port; and where a set-up step fails: it must
# say what failed and show its tool's last lines, not end silently.
# Runs in a mount namespace of its own, with a /tmp of mode 1755 laid over
# the real one and the checkout mounted below it; skipped (77) where that
# cannot be made (not root, no unshare).
#   devsh_servers_test.sh <project root>
set -uo pipefail
ROOT=$1
[ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null || { echo "needs root and mount namespaces"; exit 77; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kob-devsh.XXXXXX")
HOLDER=""
trap '[ -n "$HOLDER" ] && kill "$HOLDER" 2>/dev/null; rm -rf "$WORK"' EXIT
mkdir -m 1755 "$WORK/tmp"
mkdir "$WORK/tmp/checkout"
cat >"$WORK/failing-install-db" <<'TOOL'
#!/bin/sh
echo "Installing system tables ..."
echo "could not write the temporary file (the last line of the tool)" >&2
exit 3
TOOL
chmod 755 "$WORK/failing-install-db"

# Runs `dev.sh servers` in the namespace from the checkout laid below the
# new /tmp, prints the servers' ports ("ports PG MARIADB") when both answer,
# and stops them; $1: a tool to lay over mariadb-install-db, or nothing.
cat >"$WORK/inside.sh" <<'INSIDE'
set -uo pipefail
ROOT=$1 WORK=$2 TOOL=${3:-}
# Nothing mounted here is seen outside, where $WORK is removed at the end.
mount --make-rprivate /
# The tool first: $WORK may lie below /tmp. The checkout is read-only here.
[ -n "$TOOL" ] && mount --bind "$TOOL" "$(command -v mariadb-install-db)"
mount --bind "$ROOT" "$WORK/tmp/checkout" && mount -o remount,bind,ro "$WORK/tmp/checkout"
mount --rbind "$WORK/tmp" /tmp
DIR=$(mktemp -d /tmp/kob-servers.XXXXXX)
status=0
/tmp/checkout/dev.sh servers "$DIR" || status=$?
if [ "$status" -eq 0 ]; then
  . "$DIR/env"
  port() { sed -n "s/.*port=\([0-9]*\).*/\1/p" <<<"$1"; }
  psql -q -h 127.0.0.1 -p "$(port "$KOB_TEST_PG")" -U kob -d kobtest -c "SELECT 1" >/dev/null || status=10
  mariadb -h 127.0.0.1 -P "$(port "$KOB_TEST_MYSQL")" -u kob -pkobpw kobtest -e "SELECT 1" >/dev/null || status=11
  echo "ports $(port "$KOB_TEST_PG") $(port "$KOB_TEST_MYSQL")"
fi
PG_BIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
[ -f "$DIR/pg/postmaster.pid" ] && su postgres -s /bin/sh -c "'$PG_BIN/pg_ctl' -D '$DIR/pg' -m immediate stop" >/dev/null 2>&1
if [ -f "$DIR/myrun/mysql.pid" ]; then
  kill "$(cat "$DIR/myrun/mysql.pid")"
  for _ in $(seq 100); do [ -f "$DIR/myrun/mysql.pid" ] || break; sleep 0.1; done
fi
rm -rf "$DIR"
exit "$status"
INSIDE

failed=0
if ! unshare -m bash "$WORK/inside.sh" "$ROOT" "$WORK" >"$WORK/good.out" 2>"$WORK/good.err"; then
  echo "FAILED: the servers did not start with /tmp closed to other users:"; cat "$WORK/good.err"; failed=1
fi

# A port held by a socket that is bound but does not listen (as the local
# port of an outgoing connection is): connects to it are refused, and no
# server can bind it. Both servers are given it first.
exec {held}< <(exec python3 -c '
import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
time.sleep(600)')
HOLDER=$!
read -r -u "$held" taken
before=$failed
if KOB_SERVER_PORTS="$taken $taken" unshare -m bash "$WORK/inside.sh" "$ROOT" "$WORK" \
    >"$WORK/taken.out" 2>"$WORK/taken.err"; then
  read -r _ pg my < <(grep '^ports ' "$WORK/taken.out")
  if [ "$pg" = "$taken" ] || [ "$my" = "$taken" ]; then
    echo "FAILED: a server reported the taken port $taken (PostgreSQL $pg, MariaDB $my)"; failed=1
  fi
  for expected in "PostgreSQL found port $taken in use" "MariaDB found port $taken in use"; do
    grep -qF "$expected" "$WORK/taken.err" || { echo "FAILED: no line with: $expected"; failed=1; }
  done
else
  echo "FAILED: the servers did not start on other ports when port $taken was taken"; failed=1
fi
[ "$failed" -eq "$before" ] || { echo "--- its standard error:"; cat "$WORK/taken.err"; }
kill "$HOLDER" 2>/dev/null; HOLDER=""; exec {held}<&-

before=$failed
status=0
unshare -m bash "$WORK/inside.sh" "$ROOT" "$WORK" "$WORK/failing-install-db" >/dev/null 2>"$WORK/bad.err" || status=$?
if [ "$status" -eq 0 ]; then
  echo "FAILED: a failing set-up step was not reported as a failure"; failed=1
fi
for expected in "the last line of the tool" "initialising MariaDB's data directory failed (status 3)"; do
  grep -qF "$expected" "$WORK/bad.err" || { echo "FAILED: no line with: $expected"; failed=1; }
done
[ "$failed" -eq "$before" ] || { echo "--- its standard error:"; cat "$WORK/bad.err"; }
exit "$failed"
