#!/usr/bin/env bash
# The layer check must catch what it is there for: a copy of the driver with one
# include that climbs (the store writer reaching up to the services) and one pair
# of files that include each other must both be reported, and the check must fail.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$root/driver" "$work/driver"
echo '#include "driver/services/set_variable.h"' >> "$work/driver/store/store_writer.cpp"
echo '#include "driver/flash/geometry.h"' >> "$work/driver/flash/fvb_table.cpp"
echo '#include "driver/flash/fvb_table.h"' >> "$work/driver/flash/geometry.cpp"
out=$("$here/check_layers.sh" "$work")
rc=$?
echo "$out"
[ "$rc" -ne 0 ] || { echo "FAIL: the check passed a climbing include"; exit 1; }
grep -q 'store_writer.cpp: includes "driver/services/set_variable.h" from .services., a floor above .store.' <<<"$out" ||
  { echo "FAIL: the climbing include was not named"; exit 1; }
grep -q 'driver/flash/fvb_table and driver/flash/geometry include each other' <<<"$out" ||
  { echo "FAIL: the include cycle was not named"; exit 1; }
echo "PASS"
