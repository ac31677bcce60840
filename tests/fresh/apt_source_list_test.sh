#!/usr/bin/env bash
# tools/apt_source_list.sh against apt configurations in each form apt reads. apt itself says
# which source indexes the derived list names (apt-get indextargets reads no network).
set -euo pipefail

script=$(cd "$(dirname "$0")/../.." && pwd)/tools/apt_source_list.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
key=/usr/share/keyrings/debian-archive-keyring.gpg

# A case: NAME, then files as PATH=CONTENT (PATH under etc/apt), then "--", then the source
# index URIs apt must see afterwards, or "FAIL:TEXT" where the script must fail saying TEXT.
check() {
  local name=$1; shift
  local dir="$tmp/$name"
  mkdir -p "$dir/etc/apt/sources.list.d" "$dir/etc/apt/apt.conf.d" "$dir/state/lists/partial" "$dir/cache/archives/partial"
  while [ "$1" != -- ]; do
    printf '%b\n' "${1#*=}" > "$dir/etc/apt/${1%%=*}"; shift
  done
  shift
  printf 'Dir::Etc "%s/etc/apt/";\nDir::State "%s/state/";\nDir::Cache "%s/cache/";\n' \
    "$dir" "$dir" "$dir" > "$dir/apt.conf"
  local out="$dir/out" status=0
  APT_CONFIG="$dir/apt.conf" "$script" "$out" 2> "$dir/err" || status=$?
  if [[ "${1:-}" == FAIL:* ]]; then
    if [ $status -eq 0 ] || ! grep -qF -- "${1#FAIL:}" "$dir/err"; then
      echo "FAIL $name: expected a failure saying '${1#FAIL:}', got status $status: $(cat "$dir/err")"
      failures=$((failures + 1))
    else echo "ok   $name"; fi
    return
  fi
  [ $status -eq 0 ] || { echo "FAIL $name: status $status: $(cat "$dir/err")"; failures=$((failures + 1)); return; }
  local want got
  want=$(printf '%s\n' "$@" | sort)
  got=$(APT_CONFIG="$dir/apt.conf" apt-get -o "Dir::Etc::SourceList=$out/sources.list" \
        -o "Dir::Etc::SourceParts=$out/parts" indextargets --no-release-info \
        --format '$(URI)' 'Identifier: Sources' 2>"$dir/apt.err" | sort -u)
  if [ "$got" != "$want" ] || [ -s "$dir/apt.err" ]; then
    echo "FAIL $name: apt sees"; echo "$got" | sed 's/^/    /'
    echo "  instead of"; echo "$want" | sed 's/^/    /'
    [ -s "$dir/apt.err" ] && sed 's/^/  apt: /' "$dir/apt.err"
    failures=$((failures + 1))
  else echo "ok   $name"; fi
}

A=http://deb.debian.org/debian B=http://deb.debian.org/debian-security
D=$A/dists S=$B/dists

# debootstrap writes one line into sources.list and nothing else.
check one_line_sources_list \
  "sources.list=deb $A bookworm main" -- \
  "$D/bookworm/main/source/Sources"
# One-line files in sources.list.d only, with options, comments, blank lines; files of other
# suffixes are not apt's and stay out.
check one_line_list_files \
  "sources.list.d/debian.list=# the archive\n\ndeb [signed-by=$key] $A bookworm main contrib\n  deb\t$A  bookworm-updates main" \
  "sources.list.d/security.list=deb $B bookworm-security main" \
  "sources.list.d/old.list.disabled=deb http://example.invalid/debian bookworm main" -- \
  "$D/bookworm/main/source/Sources" "$D/bookworm/contrib/source/Sources" \
  "$D/bookworm-updates/main/source/Sources" "$S/bookworm-security/main/source/Sources"
# A deb-src line the system has already, beside its deb twin, is named once (apt would warn).
check deb_src_already_there \
  "sources.list=deb $A bookworm main\ndeb-src $A bookworm main" -- \
  "$D/bookworm/main/source/Sources"
# deb822 files, as Debian 12's container images have them: several stanzas, several types,
# a disabled stanza that stays disabled, a field name in other case.
check deb822_sources \
  "sources.list.d/debian.sources=Types: deb deb-src\nURIs: $A\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: $key\n\ntypes: deb\nURIs: $B\nSuites: bookworm-security\nComponents: main\n\nTypes: deb\nURIs: http://example.invalid/debian\nSuites: bookworm\nComponents: main\nEnabled: no" -- \
  "$D/bookworm/main/source/Sources" "$D/bookworm-updates/main/source/Sources" \
  "$S/bookworm-security/main/source/Sources"
# All three forms at once.
check every_form \
  "sources.list=deb $A bookworm main" \
  "sources.list.d/updates.list=deb $A bookworm-updates main" \
  "sources.list.d/security.sources=Types: deb\nURIs: $B\nSuites: bookworm-security\nComponents: main" -- \
  "$D/bookworm/main/source/Sources" "$D/bookworm-updates/main/source/Sources" \
  "$S/bookworm-security/main/source/Sources"
# No archive at all: a failure that says where it looked and what to add.
check no_archive \
  "sources.list=# nothing here" -- \
  "FAIL:apt knows no Debian archive"

[ $failures -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
