#!/usr/bin/env bash
# apt_source_list.sh OUT_DIR: writes OUT_DIR/sources.list and OUT_DIR/parts/*.sources, the
# deb-src twins of every archive the system's apt knows, in every form apt reads: the one-line
# lists (sources.list and sources.list.d/*.list) and the deb822 files (sources.list.d/*.sources).
# The paths come from apt-config, so an APT_CONFIG or Dir::Etc setting is honoured. Exits 1,
# saying where it looked, when apt knows no archive at all.
set -euo pipefail

out=${1:?usage: apt_source_list.sh OUT_DIR}
list= parts=
eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
parts=${parts%/}

rm -rf "$out/parts"
mkdir -p "$out/parts"

# One-line form: "deb [options] URI SUITE COMPONENTS..." becomes "deb-src ..."; deb-src lines
# the system has already are kept; each line once, or apt warns of a target configured twice.
one_line=("$list")
for f in "$parts"/*.list; do [ -f "$f" ] && one_line+=("$f"); done
for f in "${one_line[@]}"; do
  [ -f "$f" ] || continue
  sed -nE 's/^[[:space:]]*deb(-src)?[[:space:]]+/deb-src /p' "$f"
done | awk '{ $1 = $1 } !seen[$0]++' > "$out/sources.list"

# deb822 form: every stanza's "Types:" (field names are case-insensitive) becomes deb-src;
# the rest (URIs, Suites, Components, Signed-By, Enabled) stays as the system has it.
for f in "$parts"/*.sources; do
  [ -f "$f" ] || continue
  sed -E 's/^[Tt][Yy][Pp][Ee][Ss][[:space:]]*:.*/Types: deb-src/' "$f" > "$out/parts/$(basename "$f")"
done

if [ ! -s "$out/sources.list" ] && ! grep -qs '^Types: deb-src' "$out"/parts/*.sources; then
  echo "apt knows no Debian archive: nothing in $list, $parts/*.list or $parts/*.sources." >&2
  echo "Add one, for example as root:" >&2
  echo "  echo 'deb http://deb.debian.org/debian bookworm main' >> $list" >&2
  exit 1
fi
