#!/usr/bin/env bash
# How `make test` runs the tests of one build: every test in parallel, and of
# ctest's report only what a reader needs: nothing for a test that passes, the
# whole output of one that fails, and one summary line for the build.
#
#   tests/run_ctest.sh BUILD_DIR LABEL [CTEST_OPTIONS...]
# Exits with ctest's status.
set -uo pipefail
dir=$1
label=$2
shift 2

ctest --test-dir "$dir" --output-on-failure -j "${JOBS:-$(nproc)}" "$@" 2>&1 | awk -v label="$label" '
  # A result line pads the name with dots to a fixed column; say it once.
  function squeeze(line) { gsub(/ \.\.\.+ */, " ... ", line); gsub(/  +/, " ", line); return line }
  /^Test project /                                         { next }
  /^Internal ctest changing into directory/                { next }
  /^ *Start +[0-9]+: /                                     { output = 0; next }
  /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$/ { output = 0; next }
  /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped/       { output = 0; skipped++; next }
  /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /                      { output = 1; print squeeze($0); next }
  /^[0-9]+% tests passed/                                  { output = 0; summary = $0; next }
  /^Total Test time \(real\)/                              { sub(/^Total Test time \(real\) = */, ""); time = $0; next }
  /^The following tests did not run:/                      { block = "skip"; next }
  /^The following tests FAILED:/                           { block = "failed"; print; next }
  block == "skip" && /^\t/                                 { next }
  block == "failed" && /^\t/                               { print squeeze($0); next }
  /^$/                                                     { if (output) print; next }
                                                           { block = ""; print }
  END {
    if (summary == "") exit
    if (skipped) summary = summary ", " skipped " skipped"
    printf "%s: %s (%s)\n", label, summary, time
  }'
