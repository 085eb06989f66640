#!/usr/bin/env bash
# The driver globals check must catch what it is there for: on a copy of the
# tree where a test assigns an item of gModule, a benchmark clears the record,
# another test hands an item's address to a call and one writes the record
# through a reference, each place must be named and the check must fail; the
# same copy passes again once they are gone.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$root/tests" "$root/bench" "$work/"
planted=(tests/services/get_variable_test.cpp bench/rig.cpp tests/store/lookup_test.cpp tests/upkeep/format_store_test.cpp)
echo 'void Poke() { gModule.AtRuntime = TRUE; }' >>"$work/${planted[0]}"
echo 'void Clear() { std::memset(&gModule, 0, sizeof gModule); }' >>"$work/${planted[1]}"
echo 'void Hand() { Fill(&gModule.State); }' >>"$work/${planted[2]}"
printf 'void Alias() {\n  ModuleGlobals &m = gModule;\n  m.FvbCount = 0;\n}\n' >>"$work/${planted[3]}"
out=$("$here/check_driver_globals.sh" "$work")
rc=$?
echo "$out"
[ "$rc" -ne 0 ] || { echo "FAIL: the check passed writes of gModule"; exit 1; }
for file in "${planted[@]}"; do
  grep -q "^$file:[0-9]*: " <<<"$out" || { echo "FAIL: the write in $file was not named"; exit 1; }
done
for file in "${planted[@]}"; do cp "$root/$file" "$work/$file"; done
"$here/check_driver_globals.sh" "$work" >/dev/null ||
  { echo "FAIL: the check refused the tree once the writes were gone"; exit 1; }
echo "PASS"
