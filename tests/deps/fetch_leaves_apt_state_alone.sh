#!/usr/bin/env bash
# .ci/fetch-mbedtls keeps its apt state to itself: run as root, it must not
# write the machine's package caches nor its package lists (apt would then
# answer the machine's next apt-get from an index that knows only source
# packages, until it noticed). The machine's apt state is moved here into a
# scratch directory with APT_CONFIG, its configuration parts dropped (a
# machine may already turn the caches off), and the fetch pointed at a mirror
# that refuses the connection, which is enough: apt-get update writes its
# caches even when nothing arrived.
set -u
here=$(cd "$(dirname "$0")" && pwd)
fetch="$here/../../.ci/fetch-mbedtls"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/parts" "$work/cache" "$work/lists/partial"
cat > "$work/apt.conf" <<CONF
Dir::Etc::Parts "$work/parts";
Dir::Cache "$work/cache";
Dir::State::Lists "$work/lists";
CONF
APT_CONFIG="$work/apt.conf" VARSTORE_DEPS_DIR="$work/deps" VARSTORE_DEBIAN_MIRROR=http://127.0.0.1:9/debian \
  "$fetch" >"$work/out" 2>&1
echo "fetch-mbedtls exited $? and printed:"
cat "$work/out"
faults=0
for dir in cache lists; do
  written=$(cd "$work/$dir" && find . -mindepth 1 ! -path ./partial | sort)
  if [ -n "$written" ]; then
    echo "FAIL: it wrote the machine's apt $dir:" $written
    faults=$((faults + 1))
  fi
done
[ "$faults" -eq 0 ] || exit 1
echo "PASS"
