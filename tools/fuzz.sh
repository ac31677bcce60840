#!/usr/bin/env bash
# Runs every libFuzzer harness of a fuzzing build (make fuzz) for SECONDS each, one after the
# other, starting from its committed seed corpus. New inputs the fuzzer finds go to
# <build>/corpus/<name>, never into the source tree; a crash leaves its input in
# <build>/artifacts/<name>/ and ends the script with status 1.
#   tools/fuzz.sh BUILD_DIR SECONDS [NAME...]
set -euo pipefail
build=$1 seconds=$2
shift 2
list="$build/fuzzers.list"
[ -f "$list" ] || { echo "fuzz: $list is missing; build with make fuzz" >&2; exit 1; }
failed=()
while read -r name binary seeds; do
  [ -n "$name" ] || continue
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  corpus="$build/corpus/$name" artifacts="$build/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  echo "fuzz: $name for ${seconds}s (corpus $corpus, seeds $seeds)"
  if ! "$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" "$seeds" > "$build/$name.log" 2>&1; then
    echo "fuzz: $name FAILED; see $build/$name.log and the input in $artifacts/" >&2
    failed+=("$name")
  fi
  grep -E '^stat::number_of_executed_units|^stat::average_exec_per_sec' "$build/$name.log" | tr '\n' ' ' | sed 's/^/fuzz:   /'
  echo
done < "$list"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: every harness ran ${seconds}s without a finding"
