#!/usr/bin/env bash
# The link check must catch what it is there for. On a copy of the project's
# documents with one link pointing at a file that is not there and one at a
# heading that is not there, it must name both and fail; links inside code
# (a fenced block, a `span`) and web links are no links to follow; and the
# copy as it is, unbroken, must pass.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/docs" "$work/bench" "$work/tools"
cp "$root/README.md" "$work/"
cp "$root"/docs/*.md "$work/docs/"
cp "$root/bench/README.md" "$work/bench/"
cp "$root/tools/README.md" "$work/tools/"

out=$("$here/links.sh" "$work")
rc=$?
[ "$rc" -eq 0 ] || { echo "$out"; echo "FAIL: the unbroken copy did not pass"; exit 1; }

# What is not a link to follow, beside the links that are.
cat >> "$work/README.md" <<'END'

```
[in a fenced block](docs/no-such-file.md)
```
A `[span](docs/no-such-span.md)` and [the web](https://example.org/no-such-page).
[A good anchor](docs/format.md#10-the-reclaim) and [another](#layout).
END
out=$("$here/links.sh" "$work")
rc=$?
[ "$rc" -eq 0 ] || { echo "$out"; echo "FAIL: code, web links or good anchors were taken for broken links"; exit 1; }

# One missing file, one missing heading.
echo '[the format](docs/formats.md)' >> "$work/README.md"
echo '[the sweep](testing.md#no-such-heading)' >> "$work/docs/design.md"
out=$("$here/links.sh" "$work")
rc=$?
echo "$out"
[ "$rc" -ne 0 ] || { echo "FAIL: the check passed broken links"; exit 1; }
grep -q '^README.md:[0-9]*: (docs/formats.md): ./docs/formats.md does not exist' <<<"$out" ||
  { echo "FAIL: the link to a missing file was not named"; exit 1; }
grep -q '^docs/design.md:[0-9]*: (testing.md#no-such-heading): no heading #no-such-heading in docs/testing.md' <<<"$out" ||
  { echo "FAIL: the link to a missing heading was not named"; exit 1; }
echo "PASS"
