#!/usr/bin/env bash
# The folders of driver/, sim/ and tools/ are floors: a file may include
# headers of its own folder and of the folders below it in its tree, never of
# one above, and no two files may include each other (a header and its source
# counted as one). The orders below are the only place they are written; what
# each tree may include from outside it is written beside them.
#
#   check_layers.sh [SOURCE_ROOT]     exit 0 when every include points down
# shellcheck disable=SC2034  # the orders are read through rank's nameref
set -u
# The driver, from the ground up.
DRIVER_LAYERS=(platform base crypto flash store upkeep services startup)
# The simulation: small shared ground (hexadecimal numbers, sanitizer marks,
# the violation log), the flash part, one boot's firmware, the platform's
# components, the machine that assembles them.
SIM_LAYERS=(base flash firmware components machine)
# The tool: values as text, the image file, sessions on the driver, the
# renderers, the formats, and on top the command line with its commands, one
# floor: the table names the run functions, which take the table's context.
TOOLS_LAYERS=(text image session render formats "cli commands")

# Pairs that include each other today, each a knot of one design, which this
# list holds exact: a new pair is a fault, and so is a listed pair that no
# longer includes each other (strike it here).
#  - sim/firmware: the platform owns its parts and builds its tables from their
#    entries; the parts reach their siblings (memory, events, tokens, the
#    tables' checksums) through it, and the table entries dispatch to it.
#  - tools: the parser is driven by the table whose options fill its
#    CommandLine; the table names the run functions, which take its context;
#    an image file's geometry is checked against the layout read from it.
KNOWN_CYCLES=(
  "sim/firmware/boot_services|sim/firmware/platform"
  "sim/firmware/configuration_table|sim/firmware/platform"
  "sim/firmware/dxe_services|sim/firmware/platform"
  "sim/firmware/events|sim/firmware/platform"
  "sim/firmware/events|sim/firmware/protocol_database"
  "sim/firmware/hob_list|sim/firmware/platform"
  "sim/firmware/memory|sim/firmware/memory_space"
  "sim/firmware/memory|sim/firmware/platform"
  "sim/firmware/platform|sim/firmware/protocol_database"
  "sim/firmware/platform|sim/firmware/runtime_services"
  "sim/firmware/platform|sim/firmware/runtime_thunks"
  "sim/firmware/platform|sim/firmware/virtual_address_switch"
  "tools/cli/command_line|tools/cli/command_table"
  "tools/cli/command_table|tools/commands/commands"
  "tools/image/image_file|tools/image/image_layout"
)

root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root" || exit 2

# rank TREE FOLDER: the floor of FOLDER in TREE's order, -1 when it has none.
rank() {
  local -n layers="${1^^}_LAYERS"
  local i f
  for i in "${!layers[@]}"; do
    for f in ${layers[$i]}; do
      [ "$f" = "$2" ] && { echo "$i"; return; }
    done
  done
  echo -1
}

floors() {
  local -n layers="${1^^}_LAYERS"
  local IFS=' '
  local out=() entry
  for entry in "${layers[@]}"; do
    [[ "$entry" == *' '* ]] && out+=("{${entry// /,}}") || out+=("$entry")
  done
  echo "${out[*]}"
}

faults=0
fault() {
  echo "$1"
  faults=$((faults + 1))
}

# outside TREE FOLDER FILE TARGET: 0 when the tree may include TARGET from
# outside itself, else names the fault and answers 1.
outside() {
  local tree=$1 folder=$2 file=$3 target=$4
  case "$tree" in
    driver)
      case "$target" in
        # The crypto library's headers, to the one floor that wraps it.
        mbedtls/*) [ "$folder" = crypto ] && return 0
          fault "$file: includes \"$target\"; only driver/crypto speaks to the crypto library" ;;
        *) fault "$file: includes \"$target\", which is outside the driver" ;;
      esac ;;
    # The simulation knows the driver only through the firmware interfaces.
    sim)
      case "$target" in
        driver/platform/*) return 0 ;;
        driver/*) fault "$file: includes \"$target\"; sim/ knows the driver only through driver/platform" ;;
        *) fault "$file: includes \"$target\", which is outside sim/ and driver/platform" ;;
      esac ;;
    # The tool links the driver, the simulation and the loader.
    tools)
      case "$target" in
        driver/* | sim/* | loader/*) return 0 ;;
        *) fault "$file: includes \"$target\", which is outside tools/, driver/, sim/ and loader/" ;;
      esac ;;
  esac
  return 1
}

declare -A includes=()
for tree in driver sim tools; do
  [ -d "$tree" ] || { fault "$tree/: no such folder under $root"; continue; }
  while IFS= read -r file; do
    folder=${file#"$tree"/}
    if [ "$tree" != driver ] && [[ "$folder" != */* ]]; then
      fault "$file: stands in no folder of $tree/'s floors ($(floors "$tree"))"
      continue
    fi
    folder=${folder%%/*}
    own=$(rank "$tree" "$folder")
    if [ "$own" -lt 0 ]; then
      if [ "$tree" = driver ]; then
        fault "$file: folder '$folder' is not one of the driver's floors (${DRIVER_LAYERS[*]})"
      else
        fault "$file: folder '$folder' is not one of $tree/'s floors ($(floors "$tree"))"
      fi
      continue
    fi
    while IFS= read -r line; do
      target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$line")
      if [[ "$target" != "$tree"/* ]]; then
        outside "$tree" "$folder" "$file" "$target"
        continue
      fi
      includes["${file%.*}|${target%.*}"]=1
      tfolder=${target#"$tree"/}
      tfolder=${tfolder%%/*}
      theirs=$(rank "$tree" "$tfolder")
      if [ "$theirs" -gt "$own" ]; then
        fault "$file: includes \"$target\" from '$tfolder', a floor above '$folder'"
      fi
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file")
    [ "$tree" = driver ] || continue
    while IFS= read -r line; do
      case "$line" in
        *'<stdint.h>'*|*'<stddef.h>'*|*'<stdarg.h>'*) ;;
        *) fault "$file: $line: the driver builds freestanding" ;;
      esac
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' "$file")
  done < <(find "$tree" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
done

# Two files that include each other, a header and its source counted as one.
declare -A known=()
for pair in "${KNOWN_CYCLES[@]}"; do known["$pair"]=1; done
for key in "${!includes[@]}"; do
  a=${key%%|*}
  b=${key#*|}
  [ "$a" = "$b" ] && continue
  if [ -n "${includes["$b|$a"]+x}" ] && [[ "$a" < "$b" ]]; then
    if [ -n "${known["$a|$b"]+x}" ]; then
      known["$a|$b"]=seen
    else
      fault "$a and $b include each other"
    fi
  fi
done
for pair in "${KNOWN_CYCLES[@]}"; do
  [ "${known["$pair"]}" = seen ] || fault "${pair%|*} and ${pair#*|} no longer include each other: strike them from KNOWN_CYCLES"
done

if [ "$faults" -gt 0 ]; then
  echo "layer check: $faults include(s) break the orders: driver ${DRIVER_LAYERS[*]}; sim $(floors sim); tools $(floors tools)"
  exit 1
fi
echo "layer check: every include of driver/ points down (${DRIVER_LAYERS[*]})"
echo "layer check: every include of sim/ points down ($(floors sim)), and of tools/ ($(floors tools))"
