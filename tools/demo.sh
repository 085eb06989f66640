#!/bin/sh
# `make demo`: a short scripted session of the varstore tool on a fresh image
# in a temporary folder, then the map of the store it leaves.
#   tools/demo.sh [VARSTORE] [SVG]
# VARSTORE is the tool (build/bin/varstore); SVG, when given, receives a copy
# of the SVG map (the temporary folder goes away at the end).
set -eu

tool=${1:-build/bin/varstore}
svg=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
case $tool in /*) ;; *) tool=$(pwd)/$tool ;; esac
case $svg in ''|/*) ;; *) svg=$(pwd)/$svg ;; esac

work=$(mktemp -d "${TMPDIR:-/tmp}/varstore-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'rm -rf "$work"; exit 1' HUP INT PIPE TERM
cd "$work"

if [ -t 1 ]; then bold=$(printf '\033[1m'); plain=$(printf '\033[0m'); else bold=; plain=; fi
step() {
  printf '\n%s== %s%s\n' "$bold" "$1" "$plain"
  shift
  printf '$ varstore %s\n' "$*"
  "$tool" "$@"
}

echo "varstore demo in $work (a fresh image: varstore.img)"
step "The script: both stores, list, reboot, get, a power cut during an update and the recovering reboot" \
  run "$here/demo.script"
step "The same, one line a JSON object, for scripts (on a second image)" \
  --image second.img --json run "$here/demo.script"
step "Every invocation is a power-on: the non-volatile variables are still there" list
step "One variable as a hex dump" get Lang
step "What the last start-up found and repaired" check
step "The store record by record" dump
step "The map of the two flash areas" map --svg varstore-map.svg
if [ -n "$svg" ]; then
  cp varstore-map.svg "$svg"
  echo "(SVG map copied to $svg)"
fi
