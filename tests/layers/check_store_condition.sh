#!/usr/bin/env bash
# MainStore's condition, the stores' generation and the note of single live
# copies have one owner, driver/store/store_condition: its transitions are the
# only way they change, and its questions the only way they are read. So no
# other file of the project (the tests, the tool and the benchmarks included)
# may name the record they live in, gModule.StoreCondition, or its type;
# driver/base/driver_state.h declares it for ModuleGlobals and says no more.
#
#   check_store_condition.sh [SOURCE_ROOT]   exit 0 when only the owner names it
set -u
OWNERS=(driver/store/store_condition.h driver/store/store_condition.cpp driver/base/driver_state.h)
FOLDERS=(driver tests tools bench sim loader)

root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root" || exit 2

present=()
for folder in "${FOLDERS[@]}"; do [ -d "$folder" ] && present+=("$folder"); done

faults=0
while IFS= read -r file; do
  case " ${OWNERS[*]} " in *" $file "*) continue ;; esac
  while IFS= read -r hit; do
    echo "$file:${hit%%:*}: names the store condition record; use the transitions and questions of driver/store/store_condition.h"
    faults=$((faults + 1))
  done < <(grep -nE '\bStoreCondition(Record)?\b' "$file")
done < <(find "${present[@]}" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.cc' -o -name '*.c' \) | sort)

if [ "$faults" -gt 0 ]; then
  echo "store condition check: $faults place(s) outside driver/store/store_condition name its record"
  exit 1
fi
echo "store condition check: only driver/store/store_condition names MainStore's condition record"
