#!/usr/bin/env bash
# The layer check must catch what it is there for. In a copy of the tree:
#  - the driver: one include that climbs (the store writer reaching up to the
#    services) and one pair of files that include each other;
#  - sim/: the NOR part reaching up to the platform, a new pair that includes
#    each other in the firmware, and an include of the tool;
#  - tools/: a text form reaching up to the command table, and a file standing
#    in no floor;
# each must be reported, and the check must fail. A second copy with one knot
# of KNOWN_CYCLES untied must be told to strike it.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $1"; exit 1; }

mkdir "$work/planted" "$work/untied"
for tree in driver sim tools; do
  cp -r "$root/$tree" "$work/planted/$tree"
  cp -r "$root/$tree" "$work/untied/$tree"
done
cd "$work/planted" || exit 2
echo '#include "driver/services/set_variable.h"' >> driver/store/store_writer.cpp
echo '#include "driver/flash/geometry.h"' >> driver/flash/fvb_table.cpp
echo '#include "driver/flash/fvb_table.h"' >> driver/flash/geometry.cpp
echo '#include "sim/firmware/platform.h"' >> sim/flash/nor_flash.cpp
echo '#include "sim/firmware/token_space.h"' >> sim/firmware/crc32.cpp
echo '#include "sim/firmware/crc32.h"' >> sim/firmware/token_space.cpp
echo '#include "tools/text/value_text.h"' >> sim/base/hex_number.cpp
echo '#include "tools/cli/command_table.h"' >> tools/text/value_text.cpp
echo '// nowhere' > tools/loose.cpp
out=$("$here/check_layers.sh" "$work/planted")
rc=$?
echo "$out"
[ "$rc" -ne 0 ] || fail "the check passed the planted faults"
expect() { grep -qF "$1" <<<"$out" || fail "not named: $1"; }
expect 'driver/store/store_writer.cpp: includes "driver/services/set_variable.h" from '\''services'\'', a floor above '\''store'\'''
expect 'driver/flash/fvb_table and driver/flash/geometry include each other'
expect 'sim/flash/nor_flash.cpp: includes "sim/firmware/platform.h" from '\''firmware'\'', a floor above '\''flash'\'''
expect 'sim/firmware/crc32 and sim/firmware/token_space include each other'
expect 'sim/base/hex_number.cpp: includes "tools/text/value_text.h", which is outside sim/ and driver/platform'
expect 'tools/text/value_text.cpp: includes "tools/cli/command_table.h" from '\''cli'\'', a floor above '\''text'\'''
expect 'tools/loose.cpp: stands in no folder of tools/'\''s floors'

cd "$work/untied" || exit 2
sed -i '/#include "tools\/image\/image_layout.h"/d' tools/image/image_file.cpp
out=$("$here/check_layers.sh" "$work/untied")
rc=$?
echo "$out"
[ "$rc" -ne 0 ] || fail "the check passed a stale entry of KNOWN_CYCLES"
expect 'tools/image/image_file and tools/image/image_layout no longer include each other: strike them from KNOWN_CYCLES'
echo "PASS"
