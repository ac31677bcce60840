#!/usr/bin/env bash
# The target build's check and size table (make target; cmake/q73_target.cmake runs it). Every
# name an object of the cross-built firmware leaves undefined must be defined by the firmware's
# own objects, the toolchain's C and C++ libraries, third-party archives given with --defined-by,
# or be allowed by the symbols file; names that file denies (host calls, simulator names) fail.
# Then prints text, data and bss per subsystem.
#
#   target_check.sh --toolchain ARM-GCC --flags "CPU FLAGS" --symbols FILE --objects TSV
#                   [--defined-by HOST-ARCHIVE ...]
# TSV lines: subsystem, archive, source (relative), object.
set -euo pipefail

gcc="" flags="" symbols="" objects="" defined_by=()
while [ $# -gt 0 ]; do
  case "$1" in
    --toolchain) gcc=$2; shift 2 ;;
    --flags) flags=$2; shift 2 ;;
    --symbols) symbols=$2; shift 2 ;;
    --objects) objects=$2; shift 2 ;;
    --defined-by) defined_by+=("$2"); shift 2 ;;
    *) echo "target_check: unknown argument $1" >&2; exit 2 ;;
  esac
done
nm=${gcc%gcc}nm
size=${gcc%gcc}size
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cut -f4 "$objects" > "$tmp/objects"
count=$(wc -l < "$tmp/objects")

# name per line; -P prints "name type [value size]", archives add "lib[member]:" headers
defined() { awk 'NF >= 2 && $2 ~ /^[A-Za-z]$/ && $2 != "U" && $2 != "w" && $2 != "v" { print $1 }'; }

xargs "$nm" -P -g --defined-only < "$tmp/objects" | defined | sort -u > "$tmp/firmware"
: > "$tmp/library"
# shellcheck disable=SC2086 # the flags are words
for lib in libc.a libm.a libgcc.a libstdc++.a libsupc++.a; do
  path=$("$gcc" $flags -print-file-name=$lib)
  [ -f "$path" ] && "$nm" -P -g --defined-only "$path" 2>/dev/null | defined >> "$tmp/library"
done
for archive in "${defined_by[@]}"; do
  nm -P -g --defined-only "$archive" 2>/dev/null | defined >> "$tmp/library"
done
sort -u -o "$tmp/library" "$tmp/library"

# source, archive, name of every undefined reference
while IFS=$'\t' read -r _ archive source object; do
  "$nm" -P -u "$object" | awk -v s="$source" -v a="$archive" 'NF >= 2 { print s "\t" a "\t" $1 }'
done < "$objects" > "$tmp/undefined"

status=0
awk -F '\t' -v symbols="$symbols" -v firmware="$tmp/firmware" -v library="$tmp/library" '
  BEGIN {
    while((getline line < firmware) > 0) known[line] = 1
    while((getline line < library) > 0) known[line] = 1
    while((getline line < symbols) > 0) {
      if(line ~ /^(deny|allow) /) {
        split(line, parts, " : ")
        kind = substr(parts[1], 1, index(parts[1], " ") - 1)
        n++; rule_kind[n] = kind; rule_what[n] = substr(parts[1], length(kind) + 2); rule_re[n] = parts[2]
      }
    }
  }
  {
    name = $3; verdict = ""
    for(i = 1; i <= n; i++) if(rule_kind[i] == "deny" && name ~ rule_re[i]) { verdict = rule_what[i]; break }
    if(verdict == "") {
      if(name in known) next
      for(i = 1; i <= n; i++) if(rule_kind[i] == "allow" && name ~ rule_re[i]) next
      verdict = "no name of the firmware, the C library, the kernel, CMSIS or the chip SDK"
    }
    printf "target check: %s (%s) references %s: %s\n", $1, $2, name, verdict
    bad++
  }
  END { exit bad > 0 }
' "$tmp/undefined" || status=$?
if [ $status -ne 0 ]; then
  echo "target check failed: portable firmware reaches the processor, the board and the world only" \
       "through the kernel, CMSIS (platform/cmsis) and the chip SDK names. Call those instead (the" \
       "hardware layer's contract for the board), or add a name the chip SDK really has to $symbols" >&2
  exit 1
fi

echo "target check: the $count objects of the firmware image, cross-compiled for the Cortex-M4F," \
     "name only firmware, the C library, the kernel, CMSIS and the chip SDK"
echo "Sizes in bytes of the objects before linking (without the kernel, the C library and the SDK):"
# size -B: text data bss dec hex filename
xargs "$size" -B < "$tmp/objects" | awk 'NR > 1 { print $6 "\t" $1 "\t" $2 "\t" $3 }' > "$tmp/sizes"
awk -F '\t' -v sizes="$tmp/sizes" '
  BEGIN { while((getline line < sizes) > 0) { split(line, f, "\t"); t[f[1]] = f[2]; d[f[1]] = f[3]; b[f[1]] = f[4] } }
  { if(!($1 in seen)) { seen[$1] = 1; order[++n] = $1 }
    text[$1] += t[$4]; data[$1] += d[$4]; bss[$1] += b[$4]; files[$1]++ }
  END {
    printf "%-26s %7s %8s %7s %7s\n", "Subsystem", "objects", "text", "data", "bss"
    for(i = 1; i <= n; i++) {
      s = order[i]
      printf "%-26s %7d %8d %7d %7d\n", s, files[s], text[s], data[s], bss[s]
      tt += text[s]; td += data[s]; tb += bss[s]; tf += files[s]
    }
    printf "%-26s %7d %8d %7d %7d\n", "total", tf, tt, td, tb
  }
' <(sort -t $'\t' -k1,1 -s "$objects")
