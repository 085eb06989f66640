#!/bin/sh
# make install PREFIX=DIR, as a user runs it: the build's install step into
# a fresh prefix puts the tool, its man page, its bash completion and
# varstore.efi where their kinds go, and the installed tool works from there.
#   tests/tool/install_test.sh CMAKE BUILD_DIR VARSTORE_EFI
set -eu
cmake=$1
build=$2
efi=$3
prefix=$(mktemp -d "${TMPDIR:-/tmp}/varstore-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install failed"
[ -x "$prefix/bin/varstore" ] || fail "no executable $prefix/bin/varstore"
[ -s "$prefix/share/man/man1/varstore.1" ] || fail "no man page share/man/man1/varstore.1"
[ -s "$prefix/share/bash-completion/completions/varstore" ] || fail "no bash completion"
if [ -s "$efi" ]; then
  cmp -s "$efi" "$prefix/share/varstore/varstore.efi" || fail "the build made $efi, but it was not installed"
fi
grep -q '^\.TH VARSTORE 1' "$prefix/share/man/man1/varstore.1" || fail "the man page has no .TH line"
grep -q 'complete -F _varstore varstore' "$prefix/share/bash-completion/completions/varstore" ||
  fail "the completion does not complete varstore"

# The installed tool on its own, away from the build tree.
cd "$prefix"
"$prefix/bin/varstore" --version | grep -q '^varstore ' || fail "the installed tool has no --version"
"$prefix/bin/varstore" --image t.img init >/dev/null || fail "the installed tool cannot make an image"
"$prefix/bin/varstore" --image t.img set Probe --hex 2a >/dev/null || fail "the installed tool cannot set"
"$prefix/bin/varstore" --image t.img get Probe --raw | od -An -tx1 | grep -q '2a' || fail "the installed tool lost a value"
if [ -s "$prefix/share/varstore/varstore.efi" ]; then
  "$prefix/bin/varstore" --image t.img --driver "$prefix/share/varstore/varstore.efi" get Probe >/dev/null ||
    fail "the installed varstore.efi does not boot"
fi
echo "install test: ok"
