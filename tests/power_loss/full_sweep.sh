#!/usr/bin/env bash
# The full power-loss sweep on every core: JOBS processes (default: the
# machine's cores), each taking the first cuts in every JOBS-th flash
# operation of every workload (POWER_LOSS_SHARD), with their second cuts.
# Prints the failures of a shard that fails, and one summary line.
#
#   tests/power_loss/full_sweep.sh BUILD_DIR [GTEST_FILTER]
#
# GTEST_FILTER defaults to every sweep case ('Sweep/*'), e.g.
# 'Sweep/*/default_update_reclaim' for one. POWER_LOSS_ENGINE passes through
# (explorer.h): with `both`, the line also gives the time each engine took,
# added over the processes. Exits 1 when a shard fails.
set -uo pipefail
build=$1
filter=${2:-Sweep/*}
bin=$build/bin/power_loss_tests
[ -x "$bin" ] || { echo "full_sweep: no $bin; build first" >&2; exit 2; }
shards=${JOBS:-$(nproc)}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

start=$(date +%s)
pids=()
for ((i = 0; i < shards; i++)); do
  POWER_LOSS_SWEEP=full POWER_LOSS_SHARD=$i/$shards "$bin" --gtest_filter="$filter" >"$logs/$i.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < shards; i++)); do
  if ! wait "${pids[$i]}"; then
    failed=$((failed + 1))
    echo "== shard $i/$shards failed:"
    # What a failing case reports, without the cases that pass.
    grep -v -E '^\[ +(RUN|OK) +\]|^engines: ' "$logs/$i.log"
  fi
done
elapsed=$(($(date +%s) - start))

cat "$logs"/*.log | awk -v shards="$shards" -v failed="$failed" -v elapsed="$elapsed" '
  /^engines: replay / { replay += $3; rebuild += $6; both = 1 }
  END {
    line = sprintf("full sweep: %d of %d shards failed, %d s", failed, shards, elapsed)
    if (both) line = line sprintf("; engines, added over the shards: replay %.0f s, rebuild %.0f s (%.1fx)",
                                  replay, rebuild, rebuild > 0 ? replay / rebuild : 0)
    print line
  }'
[ "$failed" -eq 0 ]
