#!/usr/bin/env bash
# `make run`: boots the simulated device in real time and attaches a terminal to its command
# line. Builds what is missing first (make build does; this script also works on its own).
#
#   tools/run.sh            # state under build/sim-state, log in build/sim-state/device.log
#   Q73_RUN_STATE=DIR tools/run.sh
#   Q73_BIN_DIR=DIR tools/run.sh    # q73-sim and hostlink from another build (nothing is built)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
bin="${Q73_BIN_DIR:-$top/build/bin}"
state="${Q73_RUN_STATE:-$top/build/sim-state}"
socket="$state/host-link.sock"
control="$state/control.sock"
log="$state/device.log"
holder_log="$state/hostlink-serve.log"

if [ -z "${Q73_BIN_DIR:-}" ] && { [ ! -x "$bin/q73-sim" ] || [ ! -x "$bin/hostlink" ]; }; then
  echo "run: building the simulator and the host tool (make build)"
  make -C "$top" build >/dev/null
fi
for tool in q73-sim hostlink; do
  if [ ! -x "$bin/$tool" ]; then
    echo "run: $bin/$tool is missing after the build; see the output of 'make build'" >&2
    exit 1
  fi
done

mkdir -p "$state"
# A device that answers on the control socket is still running: its sockets are not stale.
if [ -S "$control" ] && "$bin/q73-sim" board --control "$control" state >/dev/null 2>&1; then
  echo "run: a simulated device already runs with the state in $state; use that one, stop it," >&2
  echo "     or give this one a folder of its own: Q73_RUN_STATE=DIR tools/run.sh" >&2
  exit 1
fi
rm -f "$socket" "$socket.hold" "$control"
"$bin/q73-sim" --host-link "$socket" --control "$control" --state "$state" --log "$log" &
sim=$!
holder=
stop_all() {
  for pid in $holder $sim; do
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
}
trap stop_all EXIT

# wait_for SOCKET PID WHAT: waits up to 5 s for the process PID to open SOCKET.
wait_for() {
  for _ in $(seq 1 100); do
    [ -S "$1" ] && return 0
    if ! kill -0 "$2" 2>/dev/null; then
      echo "run: $3 ended before opening $1; see $4" >&2
      exit 1
    fi
    sleep 0.05
  done
  echo "run: $3 did not open $1 within 5 s; see $4" >&2
  exit 1
}

wait_for "$socket" "$sim" q73-sim "its log $log"

# One host holds the link for the device's whole life; the shell below and every other
# hostlink run with the same --socket attach through it, so none of them resets the device.
"$bin/hostlink" --socket "$socket" serve 2>"$holder_log" &
holder=$!
wait_for "$socket.hold" "$holder" "hostlink serve" "its messages in $holder_log"

echo "Simulated device running (state in $state)."
echo "Its log goes to $log (tail -f it in another terminal)."
echo "Board controls from another terminal: $bin/q73-sim board --control $control help"
echo "  e.g. 'tap start', 'switch apps', 'turn -3', 'led --watch' (see q73-sim board --help)."
echo "Other host tools share this link from another terminal, without resetting the device:"
echo "  $bin/hostlink --socket $socket exec uptime   (or lights, input, monitor; see hostlink --help)."
echo "Ctrl+] leaves the shell and stops the device."
"$bin/hostlink" --socket "$socket" shell
