#!/usr/bin/env bash
# The package check must catch what it is there for: in a copy of the tree's
# CMake files, a find_package nobody has a package for (written over two
# lines) and a pkg-config find whose package was dropped from
# .ci/install-deps must both be reported, and the check must fail.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$root" && find . -name .git -prune -o -type d -exec test -e '{}/CMakeCache.txt' ';' -prune -o \
                   -type f -name CMakeLists.txt -exec cp --parents '{}' "$work" ';') || exit 2
mkdir -p "$work/.ci"
sed -E '/^PACKAGES=\(/,/^\)/ s/ pkgconf( |$)/\1/' "$root/.ci/install-deps" > "$work/.ci/install-deps"
chmod +x "$work/.ci/install-deps"
printf 'find_package(\n  Zstd 1.5 REQUIRED)\n' >> "$work/tools/CMakeLists.txt"
out=$("$here/check_deps.sh" "$work")
rc=$?
echo "$out"
[ "$rc" -eq 1 ] || { echo "FAIL: the check exited $rc, not 1"; exit 1; }
grep -q '^tools/CMakeLists.txt: find_package(Zstd): no package is known to bring it' <<<"$out" ||
  { echo "FAIL: the unknown find_package was not named"; exit 1; }
grep -q '^tools/CMakeLists.txt: find_package(PkgConfig) needs package pkgconf, which .ci/install-deps does not install' <<<"$out" ||
  { echo "FAIL: the dropped package was not named"; exit 1; }
echo "PASS"
