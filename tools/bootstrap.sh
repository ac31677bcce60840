#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the firmware, then is a
# no-op. Debian packages go through the system's apt; the sources of lwIP, mbedTLS and
# Google Benchmark come from Debian's source packages into build/deps, fetched with a
# private sources list and private apt state so the system's apt configuration is untouched.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
deps="$top/build/deps"
stamp="$deps/.bootstrap-done-v1"
[ -f "$stamp" ] && exit 0

packages=(cmake make ninja-build g++ g++-multilib gcc-multilib googletest dpkg-dev xz-utils git tmux)
sources=(lwip mbedtls benchmark)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null; then sudo "$@"
  else echo "bootstrap: need root (or sudo) to run: $*" >&2; exit 1; fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing Debian packages: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Private apt: same archives as the system, as deb-src, with our own state and cache.
apt="$deps/apt"
mkdir -p "$apt/parts" "$apt/state/lists/partial" "$apt/cache/archives/partial" "$deps/src"
: > "$apt/sources.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  # deb822 stanzas: turn "Types: deb" into deb-src, keep the rest.
  sed -E 's/^Types:.*/Types: deb-src/' "$f" > "$apt/parts/$(basename "$f")"
done
if [ -f /etc/apt/sources.list ]; then
  grep -E '^deb ' /etc/apt/sources.list | sed -E 's/^deb /deb-src /' > "$apt/sources.list" || true
fi
aptopts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/parts"
         -o "Dir::State=$apt/state" -o "Dir::Cache=$apt/cache" -o "APT::Sandbox::User=root")

need_src=0
for s in "${sources[@]}"; do [ -e "$deps/$s" ] || need_src=1; done
if [ $need_src -eq 1 ]; then
  echo "bootstrap: fetching Debian source packages: ${sources[*]} (into build/deps)"
  apt-get "${aptopts[@]}" -q update >/dev/null
  cd "$deps/src"
  apt-get "${aptopts[@]}" -q source --download-only "${sources[@]}" >/dev/null
  for s in "${sources[@]}"; do
    [ -e "$deps/$s" ] && continue
    dsc=$(ls "$deps/src/${s}"_*.dsc | head -n 1)
    rm -rf "$deps/$s.tmp"
    # Pristine upstream source: Debian's patches concern packaging, not our build.
    dpkg-source -q -x --skip-patches "$dsc" "$deps/$s.tmp" >/dev/null
    mv "$deps/$s.tmp" "$deps/$s"
    echo "bootstrap: unpacked $(basename "$dsc" .dsc) into build/deps/$s"
  done
fi

touch "$stamp"
echo "bootstrap: done"
