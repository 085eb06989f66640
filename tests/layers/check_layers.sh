#!/usr/bin/env bash
# The driver's folders are floors: a file may include headers of its own folder
# and of the folders below it, never of one above, and no two files may include
# each other. The order below is the only place it is written.
#
#   check_layers.sh [SOURCE_ROOT]     exit 0 when every include points down
set -u
LAYERS=(platform base crypto flash store upkeep services startup)

root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root" || exit 2

rank() {
  local i
  for i in "${!LAYERS[@]}"; do
    [ "${LAYERS[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}

faults=0
declare -A includes=()
while IFS= read -r file; do
  folder=${file#driver/}
  folder=${folder%%/*}
  own=$(rank "$folder")
  if [ "$own" -lt 0 ]; then
    echo "$file: folder '$folder' is not one of the driver's floors (${LAYERS[*]})"
    faults=$((faults + 1))
    continue
  fi
  while IFS= read -r line; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$line")
    case "$target" in
      driver/*) ;;
      # The crypto library's headers, to the one floor that wraps it.
      mbedtls/*) [ "$folder" = crypto ] && continue
         echo "$file: includes \"$target\"; only driver/crypto speaks to the crypto library"
         faults=$((faults + 1)); continue ;;
      *) echo "$file: includes \"$target\", which is outside the driver"
         faults=$((faults + 1)); continue ;;
    esac
    includes["${file%.*}|${target%.*}"]=1
    tfolder=${target#driver/}
    tfolder=${tfolder%%/*}
    theirs=$(rank "$tfolder")
    if [ "$theirs" -gt "$own" ]; then
      echo "$file: includes \"$target\" from '$tfolder', a floor above '$folder'"
      faults=$((faults + 1))
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file")
  while IFS= read -r line; do
    case "$line" in
      *'<stdint.h>'*|*'<stddef.h>'*|*'<stdarg.h>'*) ;;
      *) echo "$file: $line: the driver builds freestanding"; faults=$((faults + 1)) ;;
    esac
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' "$file")
done < <(find driver -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

# Two files that include each other, a header and its source counted as one.
for key in "${!includes[@]}"; do
  a=${key%%|*}
  b=${key#*|}
  [ "$a" = "$b" ] && continue
  if [ -n "${includes["$b|$a"]+x}" ] && [[ "$a" < "$b" ]]; then
    echo "$a and $b include each other"
    faults=$((faults + 1))
  fi
done

if [ "$faults" -gt 0 ]; then
  echo "layer check: $faults include(s) break the order ${LAYERS[*]}"
  exit 1
fi
echo "layer check: every include of driver/ points down (${LAYERS[*]})"
