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
rm -f "$socket" "$control"
"$bin/q73-sim" --host-link "$socket" --control "$control" --state "$state" --log "$log" &
sim=$!
stop_sim() {
  if kill -0 "$sim" 2>/dev/null; then
    kill "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
  fi
}
trap stop_sim EXIT

for _ in $(seq 1 100); do
  [ -S "$socket" ] && break
  if ! kill -0 "$sim" 2>/dev/null; then
    echo "run: q73-sim ended before opening $socket; its log is $log" >&2
    exit 1
  fi
  sleep 0.05
done
if [ ! -S "$socket" ]; then
  echo "run: q73-sim did not open $socket within 5 s; its log is $log" >&2
  exit 1
fi

echo "Simulated device running (state in $state)."
echo "Its log goes to $log (tail -f it in another terminal)."
echo "Board controls from another terminal: $bin/q73-sim board --control $control help"
echo "  e.g. 'tap start', 'switch apps', 'turn -3', 'led --watch' (see q73-sim board --help)."
echo "Ctrl+] leaves the shell and stops the device."
"$bin/hostlink" --socket "$socket" shell
