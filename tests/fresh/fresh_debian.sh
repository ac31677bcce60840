#!/usr/bin/env bash
# The README's two commands on a truly fresh machine: a minimal Debian 12
# (`debootstrap --variant=minbase bookworm`, no make, no compiler), with nothing added but a
# clone of this repository, as root. Runs `./q73 test` there (it must install everything
# itself, then build and pass), then `./q73 run` in a tmux terminal to the shell's prompt.
# Takes several minutes and downloads from the Debian archive, so it is not part of
# `./q73 test`; run it by hand as root on a Debian machine:
#
#   tests/fresh/fresh_debian.sh
#
# Settings (environment):
#   Q73_FRESH_ROOT=DIR      where the systems live (default /var/tmp/q73-fresh; outside the
#                           repository): DIR/base is the pristine system, made once and
#                           reused; DIR/run is a copy of it, made anew for every run
#   Q73_FRESH_MIRROR=URL    the Debian archive for debootstrap (default http://deb.debian.org/debian)
#   Q73_FRESH_JOBS=N        parallel jobs of the build and the tests (default 6)
#   Q73_FRESH_CI=1          run CI's script (.ci/run: the tests, then under the sanitizers) in
#                           place of ./q73 test; some minutes more
#   Q73_FRESH_KEEP=1        keep DIR/run afterwards for a look inside (chroot DIR/run)
# Commits are tested, not the work tree: the clone has what HEAD has.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
root=${Q73_FRESH_ROOT:-/var/tmp/q73-fresh}
mirror=${Q73_FRESH_MIRROR:-http://deb.debian.org/debian}
jobs=${Q73_FRESH_JOBS:-6}
base="$root/base"
run="$root/run"
say() { echo "fresh: $*"; }
die() { echo "fresh: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot and mounts); run it as root: $0"
case "$(realpath -m "$root")/" in
  "$repo"/*) die "Q73_FRESH_ROOT must lie outside the repository ($repo)" ;;
esac
if ! command -v debootstrap >/dev/null; then
  say "installing debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap
fi

mkdir -p "$root"
if [ ! -f "$base/.complete" ]; then
  rm -rf "$base"
  say "creating a minimal Debian 12 in $base (debootstrap --variant=minbase bookworm; a few minutes)"
  debootstrap --variant=minbase bookworm "$base" "$mirror" > "$root/debootstrap.log" 2>&1 \
    || die "debootstrap failed; its log is $root/debootstrap.log"
  touch "$base/.complete"
fi

mounted=()
in_root() { chroot "$run" /usr/bin/env -i HOME=/root TERM=xterm-256color \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
cleanup() {
  # Nothing started inside may outlive the run: it would hold the mounts.
  in_root tmux -L fresh kill-server >/dev/null 2>&1 || true
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[i]}" 2>/dev/null || umount -R -l "${mounted[i]}" || true
  done
  if [ "${Q73_FRESH_KEEP:-0}" != 1 ]; then rm -rf "$run"; else say "kept $run"; fi
}
trap cleanup EXIT

say "copying the pristine system to $run"
rm -rf "$run"
cp -a "$base" "$run"
cp /etc/resolv.conf "$run/etc/resolv.conf"
for m in proc sys dev; do
  case $m in
    proc) mount -t proc proc "$run/proc" ;;
    *) mount --rbind "/$m" "$run/$m" && mount --make-rslave "$run/$m" ;;
  esac
  mounted+=("$run/$m")
done

if in_root sh -c 'command -v make' >/dev/null; then die "the fresh system already has make"; fi
say "the fresh system has no make and no compiler; cloning $repo into it"
git clone -q --no-hardlinks "$repo" "$run/root/q73"
say "cloned $(git -C "$run/root/q73" log -1 --format='%h %s')"

# Without root and without sudo, the bootstrap names what to run as root and stops.
git clone -q --no-hardlinks "$repo" "$run/tmp/q73-user"
chown -R 65534:65534 "$run/tmp/q73-user"
status=0
in_root setpriv --reuid=65534 --regid=65534 --clear-groups bash -c 'cd /tmp/q73-user && ./q73 test' \
  > "$root/unprivileged.log" 2>&1 || status=$?
if [ $status -eq 0 ] || ! grep -q 'run this as root' "$root/unprivileged.log" \
   || ! grep -qE '^  apt-get update && apt-get install -y --no-install-recommends .*\bmake\b' "$root/unprivileged.log"; then
  cat "$root/unprivileged.log"; die "without root, ./q73 test did not name the command to run as root"
fi
say "without root and sudo, ./q73 test stops and says:"
sed 's/^/    /' "$root/unprivileged.log"
rm -rf "$run/tmp/q73-user"

test_command="./q73 test JOBS=$jobs"
[ "${Q73_FRESH_CI:-0}" = 1 ] && test_command="bash .ci/run"
say "running $test_command inside (installs, builds, tests; several minutes)"
start=$(date +%s)
in_root bash -c "cd /root/q73 && JOBS=$jobs $test_command" || die "$test_command failed in the fresh system"
say "$test_command passed in the fresh system ($(( $(date +%s) - start )) s)"

say "running ./q73 run inside, in a tmux terminal"
in_root tmux -L fresh -f /dev/null new-session -d -s run -x 160 -y 50 "cd /root/q73 && ./q73 run"
screen() { in_root tmux -L fresh capture-pane -p -J -t run 2>/dev/null || true; }
wait_for() {  # TEXT SECONDS
  for _ in $(seq 1 $(( $2 * 10 ))); do screen | grep -qF -- "$1" && return 0; sleep 0.1; done
  screen; die "'$1' did not appear within $2 s"
}
wait_for "917>: " 60
in_root tmux -L fresh send-keys -t run "uptime" Enter
wait_for "Uptime:" 10
in_root tmux -L fresh send-keys -t run "C-]"
for _ in $(seq 1 100); do in_root tmux -L fresh has-session -t run 2>/dev/null || break; sleep 0.1; done
in_root tmux -L fresh has-session -t run 2>/dev/null && die "./q73 run did not end after Ctrl+]"
say "./q73 run booted to the shell's prompt, answered 'uptime' and ended with Ctrl+]"
say "PASS"
