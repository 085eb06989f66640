#!/usr/bin/env bash
# The store condition check must catch what it is there for: on a copy of the
# tree where a service assigns a field of the condition record and a test
# resets one by hand, both places must be named and the check must fail.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$root/driver" "$root/tests" "$work/"
echo 'void Poke() { gModule.StoreCondition.Main = 0; }' >> "$work/driver/services/set_variable.cpp"
echo 'void Reset() { ModuleGlobals &m = gModule; m.StoreCondition.Invalidated = FALSE; }' \
  >> "$work/tests/upkeep/format_store_test.cpp"
out=$("$here/check_store_condition.sh" "$work")
rc=$?
echo "$out"
[ "$rc" -ne 0 ] || { echo "FAIL: the check passed an assignment outside the owner"; exit 1; }
grep -q '^driver/services/set_variable.cpp:[0-9]*: names the store condition record' <<<"$out" ||
  { echo "FAIL: the service's assignment was not named"; exit 1; }
grep -q '^tests/upkeep/format_store_test.cpp:[0-9]*: names the store condition record' <<<"$out" ||
  { echo "FAIL: the test's assignment was not named"; exit 1; }
# The owner itself, and the copy's other files, pass.
cp "$root/driver/services/set_variable.cpp" "$work/driver/services/set_variable.cpp"
cp "$root/tests/upkeep/format_store_test.cpp" "$work/tests/upkeep/format_store_test.cpp"
"$here/check_store_condition.sh" "$work" >/dev/null ||
  { echo "FAIL: the check refused the tree once the assignments were gone"; exit 1; }
echo "PASS"
