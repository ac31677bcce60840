#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the firmware, then is a
# no-op. Debian packages go through the system's apt; the sources of lwIP, mbedTLS and
# Google Benchmark come from Debian's source packages into build/deps, fetched with a
# private sources list and private apt state so the system's apt configuration is untouched.
#
# Needs only bash and apt (a `debootstrap --variant=minbase` system has both): `./q73` runs
# this before make, so a machine without make gets it here. tests/fresh/fresh_debian.sh
# proves that on such a system.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
deps="$top/build/deps"
stamp="$deps/.bootstrap-done-v6"
[ -f "$stamp" ] && [ "${1:-}" != --matter-peer ] && exit 0

# gcc-arm-none-eabi with its C and C++ libraries: the cross-build of the portable firmware
# (make target). openssl: the peer that checks the device's signatures in the tests. clang and
# its 32-bit sanitizer and libFuzzer runtimes (libclang-rt-14-dev): make fuzz. qrencode: the
# pairing QR code that hostlink matter commission draws in the terminal. iproute2,
# iputils-ping, tshark, iperf3 and radvd: the real peers of the network tests and bench_net,
# in network namespaces of their own.
packages=(cmake make ninja-build g++ g++-multilib gcc-multilib googletest dpkg-dev xz-utils git tmux
          gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib openssl
          clang libclang-rt-14-dev qrencode iproute2 iputils-ping tshark iperf3 radvd)
sources=(lwip mbedtls benchmark)

# Runs "$@" as root: directly, or through sudo. Without either, names the command a person
# must run as root and stops.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null; then sudo "$@"
  else
    {
      echo "bootstrap: installing Debian packages needs root, and sudo is not installed."
      echo "bootstrap: run this as root (for example after 'su -'), then run your command again:"
      echo "  $root_command"
    } >&2
    exit 1
  fi
}

# --matter-peer: the matter.js peer of the Matter interop tests (npm packages for tests only,
# pinned by tests/matter_peer/package-lock.json), installed when those tests first run; Node.js
# and npm from Debian. Concurrent test processes wait for one install.
if [ "${1:-}" = --matter-peer ]; then
  peer="$top/tests/matter_peer"
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    root_command="apt-get update && apt-get install -y --no-install-recommends nodejs npm"
    echo "bootstrap: installing Debian packages: nodejs npm"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nodejs npm
  fi
  exec 8>"$peer/.install.lock"
  flock 8
  if [ ! "$peer/node_modules/.package-lock.json" -nt "$peer/package-lock.json" ]; then
    echo "bootstrap: installing the matter.js peer (npm ci in tests/matter_peer)"
    (cd "$peer" && npm ci --no-audit --no-fund --loglevel=error)
  fi
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  root_command="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
  echo "bootstrap: installing Debian packages: ${missing[*]}"
  # tshark's package asks whether users outside root may capture; they need not
  echo "wireshark-common wireshark-common/install-setuid boolean false" | as_root debconf-set-selections
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Private apt: the system's archives, as deb-src, with our own state and cache.
apt="$deps/apt"
mkdir -p "$apt/state/lists/partial" "$apt/cache/archives/partial" "$deps/src"
"$top/tools/apt_source_list.sh" "$apt" || {
  echo "bootstrap: cannot fetch the Debian source packages ${sources[*]} (see above)" >&2
  exit 1
}
aptopts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/parts"
         -o "Dir::State=$apt/state" -o "Dir::Cache=$apt/cache" -o "APT::Sandbox::User=root")

need_src=0
for s in "${sources[@]}"; do [ -e "$deps/$s" ] || need_src=1; done
if [ $need_src -eq 1 ]; then
  echo "bootstrap: fetching the source indexes of the system's archives (private apt state in build/deps/apt)"
  if ! apt-get "${aptopts[@]}" -q update >/dev/null; then
    echo "bootstrap: some source indexes could not be fetched (above); trying with the others"
  fi
  echo "bootstrap: fetching Debian source packages: ${sources[*]} (into build/deps)"
  cd "$deps/src"
  if ! apt-get "${aptopts[@]}" -q source --download-only "${sources[@]}" >/dev/null; then
    echo "bootstrap: apt could not fetch the source packages ${sources[*]} (above). Check that the" >&2
    echo "  machine reaches the archives in its apt sources, then run your command again." >&2
    exit 1
  fi
  # apt has checked every file against the archive's signed index, so dpkg-source's own check
  # of the maintainer's signature (which needs the Debian keyring, not installed) adds nothing:
  # its "gpgv: ... No public key" lines are dropped, everything else it says is shown.
  echo "bootstrap: apt has checked each source file against the archive's signed index"
  unpack_log="$deps/src/unpack.log"
  for s in "${sources[@]}"; do
    [ -e "$deps/$s" ] && continue
    dsc=$(ls "$deps/src/${s}"_*.dsc | head -n 1)
    rm -rf "$deps/$s.tmp"
    # Pristine upstream source: Debian's patches concern packaging, not our build.
    if ! dpkg-source -q -x --skip-patches "$dsc" "$deps/$s.tmp" >/dev/null 2>"$unpack_log"; then
      cat "$unpack_log" >&2
      echo "bootstrap: could not unpack $dsc (above)" >&2
      exit 1
    fi
    grep -vE '^gpgv: |cannot verify (inline )?signature' "$unpack_log" >&2 || true
    mv "$deps/$s.tmp" "$deps/$s"
    echo "bootstrap: unpacked $(basename "$dsc" .dsc) into build/deps/$s"
  done
  rm -f "$unpack_log"
fi

touch "$stamp"
echo "bootstrap: done"
