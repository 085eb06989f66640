#!/usr/bin/env bash
# How `make test` runs the tests of one build: every test in parallel, and of
# ctest's report only what a reader needs: nothing for a test that passes, the
# whole output of one that fails, one summary line for the build, and a line
# for each test that did not run: its name and the first line of the reason it
# gave (GTEST_SKIP's message, read from ctest's log of the run).
#
#   tests/run_ctest.sh BUILD_DIR LABEL [CTEST_OPTIONS...]
# Exits with ctest's status.
set -uo pipefail
dir=$1
label=$2
shift 2

ctest --test-dir "$dir" --output-on-failure -j "${JOBS:-$(nproc)}" "$@" 2>&1 |
  awk -v label="$label" -v logfile="$dir/Testing/Temporary/LastTest.log" '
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
  block == "skip" && /^\t/                                 { sub(/^\t *[0-9]+ - /, ""); notrun[++notruns] = $0; next }
  block == "failed" && /^\t/                               { print squeeze($0); next }
  /^$/                                                     { if (output) print; next }
                                                           { block = ""; print }
  END {
    if (summary == "") exit
    if (skipped) summary = summary ", " skipped " skipped"
    printf "%s: %s (%s)\n", label, summary, time
    if (!notruns) exit
    # In the log, a skipped GoogleTest test prints "FILE:LINE: Skipped", then
    # its message.
    while ((getline line < logfile) > 0) {
      if (line ~ /^[0-9]+\/[0-9]+ Test: /) { sub(/^[0-9]+\/[0-9]+ Test: /, "", line); test = line; want = 0; continue }
      if (want) { if (line != "") reason[test] = line; want = 0; continue }
      if (line ~ /: Skipped$/) want = 1
    }
    for (i = 1; i <= notruns; i++) {
      # "NAME (Skipped)", or "NAME (Disabled)" and the like, which stay as they are.
      name = notrun[i]
      if (sub(/ \(Skipped\)$/, "", name)) line = "  skipped: "; else line = "  did not run: "
      # A parameterized test is named without the bytes of its parameter.
      shown = name
      sub(/  # GetParam\(\) = .*/, "", shown)
      line = line shown
      if (name in reason) line = line ": " reason[name]
      print line
    }
  }'
