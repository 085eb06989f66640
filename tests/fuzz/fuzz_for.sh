#!/usr/bin/env bash
# The libFuzzer targets side by side for a bounded time, each from its
# committed corpus and the working corpus in the build tree (which keeps the
# new inputs it finds, from one run to the next); a crashing input is kept
# as <build>/tests/fuzz/<target>_crash-<hash> (or leak-, timeout-, oom-).
# Prints one line per target, with the end of its log when it stopped.
#
#   tests/fuzz/fuzz_for.sh SANITIZED_BUILD_DIR SECONDS
# Exits 1 when a target stopped on an input.
set -uo pipefail
build=$1
seconds=$2
source=$(cd "$(dirname "$0")" && pwd)
work=$build/tests/fuzz
for target in services boot_image signed_data; do
  [ -x "$build/bin/${target}_fuzzer" ] || { echo "fuzz: no $build/bin/${target}_fuzzer; build the sanitized tree first" >&2; exit 2; }
done

pids=()
for target in services boot_image signed_data; do
  mkdir -p "$work/${target}_corpus"
  "$build/bin/${target}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$work/${target}_" "$work/${target}_corpus" "$source/${target}_corpus" \
    >"$work/${target}_fuzz.log" 2>&1 &
  pids+=($!)
done
failed=0
i=0
for target in services boot_image signed_data; do
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/${target}_fuzz.log")
    echo "fuzz $target: ${runs:-?} inputs in $seconds s, nothing found (log: $work/${target}_fuzz.log)"
  else
    failed=1
    echo "fuzz $target: stopped on an input (log: $work/${target}_fuzz.log):"
    tail -n 40 "$work/${target}_fuzz.log"
  fi
  i=$((i + 1))
done
exit $failed
