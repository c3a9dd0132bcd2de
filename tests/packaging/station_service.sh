#!/usr/bin/env bash
# station_service.sh STATION_SERVICE QT70CHIP CONFIG.xml
#
# The station as qt70otp-station@.service runs it, without systemd: the
# service's command (STATION_SERVICE) with the settings of an instance's
# file in its environment, over two chips served by real qt70chip
# processes, each unit slow enough to be stopped in the middle.
#   - The check (ExecStartPre=) passes and starts nothing.
#   - SIGTERM to the station's process alone (KillMode=mixed, the unit's
#     stop): no new chip, both running units finish and pass, exit 0.
#   - SIGTERM to every process of the station at once (KillMode=control-group,
#     systemd's default): the running units are interrupted, exit 5. This
#     is why the unit sets KillMode=mixed.
set -euo pipefail

service=$1 qt70chip=$2 config=$3

work=$(mktemp -d /tmp/qt70svc-XXXXXX)
chips=()
station=
cleanup() {
  [ -n "$station" ] && kill -KILL "$station" 2>/dev/null || true
  for pid in "${chips[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 700 "$work"
mkdir -m 700 "$work/ports"

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    [ -s "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

# Polls `$@` every 0.1 s for at most $1 seconds.
wait_for() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Serves blank chips chip1 and chip2, 2 ms a request (a unit takes seconds).
plug() {
  local port
  for port in chip1 chip2; do
    rm -f "$work/$port.img"
    "$qt70chip" --port "$port" --image "$work/$port.img" --create --fault latency=2000 \
      --ports-dir "$work/ports" >"$work/$port.out" 2>&1 &
    chips+=($!)
    wait_for 10 grep -qs serving "$work/$port.out" || fail "qt70chip $port did not start"
  done
}
unplug() {
  for pid in "${chips[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${chips[@]}"; do wait "$pid" 2>/dev/null || true; done
  chips=()
}

# The instance's settings, as /etc/qt70otp/station-NAME.conf holds them.
cat >"$work/station-test.conf" <<CONF
CONFIG=$config
DB=$work/production.sqlite3
STATION=service-test
PORTS="chip*"
PORTS_DIR=$work/ports
TIME_LIMIT=60
CONF

# The service's command with the settings in its environment, as systemd's
# EnvironmentFile= gives them; the station replaces the shell (exec).
start() {
  (set -a && . "$work/station-test.conf" && exec "$service" "$@") >"$work/$run.out" 2>"$work/$run.err" &
  station=$!
}
both_running() { grep -q '^chip1: entry ' "$work/$run.out" && grep -q '^chip2: entry ' "$work/$run.out"; }
# Waits for the station's end; its exit status in $status.
finish() {
  status=0
  wait "$station" || status=$?
  station=
}

plug
run=check
start --check
finish
[ "$status" = 0 ] || fail "the check ended $status"
grep -q "the station can start" "$work/check.out" || fail "the check did not say the station can start"
grep -q "ports watched now: chip1, chip2" "$work/check.out" || fail "the check did not list the chips"
[ ! -e "$work/production.sqlite3" ] || fail "the check made the store"

# The unit's stop (KillMode=mixed): SIGTERM to the main process only. The
# main process is the station itself: the service's command replaced itself.
run=mixed
start
wait_for 60 both_running || fail "the units did not start"
[ "$(cat "/proc/$station/comm")" = qt70otp ] || fail "the main process is $(cat "/proc/$station/comm"), not qt70otp"
kill -TERM "$station"
finish
[ "$status" = 0 ] || fail "a stop of the station alone ended $status, not 0"
grep -q '^chip1: passed' "$work/mixed.out" || fail "chip1 did not pass"
grep -q '^chip2: passed' "$work/mixed.out" || fail "chip2 did not pass"
grep -q '^totals: passed 2, failed 0' "$work/mixed.out" || fail "wrong totals"
unplug

# systemd's default stop (KillMode=control-group): SIGTERM to every process.
plug
run=group
start
wait_for 60 both_running || fail "the units did not start"
workers=$(pgrep -P "$station" || true)
[ "$(wc -w <<<"$workers")" = 2 ] || fail "expected two workers, found: $workers"
# shellcheck disable=SC2086 # the worker ids, one word each
kill -TERM "$station" $workers
finish
[ "$status" = 5 ] || fail "a stop of every process ended $status, not 5"
grep -q '^chip1: failed' "$work/group.out" || fail "chip1 was not interrupted"
grep -q '^chip2: failed' "$work/group.out" || fail "chip2 was not interrupted"
grep -q 'not locked' "$work/group.out" || fail "the interrupted units do not say the chip is not locked"
echo "ok: the check, a stop of the station alone (both units pass), a stop of every process (interrupted)"
