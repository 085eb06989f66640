#!/usr/bin/env bash
# .ci/fetch-mbedtls on a machine that cannot reach the mirror: it must fail
# (exit 1), name the mirror and the release it could not fetch from, not send
# the user off to edit the machine's sources.list (apt's own word when its
# index stayed empty), and leave the cache without a library or a stamp, so
# that the next run tries again. No network is needed: one mirror refuses the
# connection, the other is a directory that holds no release.
set -u
here=$(cd "$(dirname "$0")" && pwd)
fetch="$here/../../.ci/fetch-mbedtls"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/empty-mirror"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")

faults=0
for mirror in "http://127.0.0.1:9/debian" "file://$work/empty-mirror"; do
  deps="$work/cache-${mirror%%:*}"
  out=$(VARSTORE_DEPS_DIR="$deps" VARSTORE_DEBIAN_MIRROR="$mirror" "$fetch" 2>&1)
  rc=$?
  echo "--- mirror $mirror: exit $rc"
  echo "$out"
  fail() { echo "FAIL ($mirror): $1"; faults=$((faults + 1)); }
  [ "$rc" -eq 1 ] || fail "exit $rc, not 1"
  grep -q "^fetch-mbedtls: could not fetch the source index of $codename from $mirror" <<<"$out" ||
    fail "no message names the mirror and the release"
  grep -qi "sources.list" <<<"$out" && fail "the message points at the machine's sources.list"
  [ ! -e "$deps/mbedtls" ] || fail "$deps/mbedtls was left behind"
  [ -z "$(ls -A "$deps" 2>/dev/null)" ] || fail "the cache is not empty: $(ls -A "$deps")"
done
[ "$faults" -eq 0 ] || exit 1
echo "PASS"
