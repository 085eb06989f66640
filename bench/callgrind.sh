#!/usr/bin/env bash
# Instructions per call of GetVariable of the first variable, the driver
# against its checked floor (and the bare loop), counted by callgrind: the
# same count on every run, whatever load the machine carries. `make
# bench-callgrind` runs it after the build.
#
#   bench/callgrind.sh [BENCH]   BENCH: the varstore_bench to count
#                                (default build/bin/varstore_bench)
#
# Columns: instructions per call of the driver, of the checked floor, their
# ratio (target 1.3), of the bare loop, and of an empty function called the
# same way (the loop and the call alone, in every other column too). The
# authenticated rows (bench/authenticated.cpp) put their own floor in the
# checked column (targets 1.2 for a signed write, 1.1 for a read) and leave
# the last two empty.
set -euo pipefail
bench=${1:-build/bin/varstore_bench}
[ -x "$bench" ] || { echo "bench-callgrind: no $bench; run make build first"; exit 2; }
command -v valgrind >/dev/null || { echo "bench-callgrind: valgrind is not installed (apt-get install valgrind)"; exit 2; }
command -v objcopy >/dev/null || { echo "bench-callgrind: objcopy is not installed (apt-get install binutils)"; exit 2; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# Valgrind's reader of debugging information does not know every form the
# compiler writes; the symbols are all the count needs.
objcopy --strip-debug "$bench" "$dir/varstore_bench"
if ! valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*Counted*Calls*' --dump-before='*Announce*' \
    --callgrind-out-file="$dir/profile" "$dir/varstore_bench" --counted >"$dir/lines" 2>"$dir/log"; then
  cat "$dir/log"
  exit 1
fi

# The profile dumped as line n+1 was printed holds the calls of line n.
n=0
while IFS=$'\t' read -r label side calls; do
  n=$((n + 1))
  [ "$label" = end ] && break
  totals=$(sed -n 's/^totals: *//p' "$dir/profile.$((n + 1))")
  printf '%s\t%s\t%s\t%s\n' "$label" "$side" "$calls" "${totals:-0}"
done <"$dir/lines" | awk -F'\t' '
  $2 == "first calls" { next }
  !($1 in seen) { seen[$1] = 1; order[++rows] = $1 }
  { per[$1, $2] = $4 / $3 }
  END {
    printf "%-40s %9s %9s %7s %9s %9s\n", "instructions per call", "driver", "checked", "ratio", "bare", "empty"
    for (i = 1; i <= rows; ++i) {
      r = order[i]
      printf "%-40s %9.1f %9.1f %7.2f %9.1f %9.1f\n", r, per[r, "driver"], per[r, "checked"],
             per[r, "driver"] / per[r, "checked"], per[r, "bare"], per[r, "empty"]
    }
  }'
