#!/usr/bin/env bash
# Every link of the project's documents must lead somewhere: README.md,
# bench/README.md, tools/README.md and docs/*.md, under ROOT. A link is
# [text](target) outside code (fenced blocks and `spans` are passed over);
# web links (scheme://, mailto:) are not followed. A relative target must name
# a file or folder that exists, from the document's own folder; a #anchor must
# be a heading of the document it points into, named the way the Markdown
# renderers name them (lower case, punctuation dropped, blanks as '-', a
# repeated heading with -1, -2 ...).
#   tests/docs/links.sh ROOT
set -u
root=${1:?usage: links.sh ROOT}
cd "$root" || exit 2

# "LINE<TAB>TARGET" for each link of a document.
links() {
  awk '
    /^[ \t]*(```|~~~)/ { fenced = !fenced; next }
    fenced { next }
    {
      line = $0
      gsub(/`[^`]*`/, "", line)
      while (match(line, /\]\([^)]*\)/)) {
        target = substr(line, RSTART + 2, RLENGTH - 3)
        sub(/[ \t]+"[^"]*"$/, "", target)   # a title after the target
        print NR "\t" target
        line = substr(line, RSTART + RLENGTH)
      }
    }' "$1"
}

# The anchors of a document's headings, one a line.
anchors() {
  awk '
    /^[ \t]*(```|~~~)/ { fenced = !fenced; next }
    fenced || !/^#+[ \t]/ { next }
    {
      h = $0
      sub(/^#+[ \t]+/, "", h); sub(/[ \t]+#*[ \t]*$/, "", h)
      h = tolower(h)
      gsub(/[^a-z0-9 _-]/, "", h)
      gsub(/ /, "-", h)
      n = seen[h]++
      print (n ? h "-" n : h)
    }' "$1"
}

docs=()
for f in README.md bench/README.md tools/README.md docs/*.md; do
  [ -f "$f" ] && docs+=("$f")
done
[ ${#docs[@]} -gt 0 ] || { echo "links: no documents under $root"; exit 2; }

broken=0
checked=0
for doc in "${docs[@]}"; do
  dir=$(dirname "$doc")
  while IFS=$'\t' read -r line target; do
    checked=$((checked + 1))
    case $target in
      *://* | mailto:*) continue ;;
      '') echo "$doc:$line: an empty link"; broken=$((broken + 1)); continue ;;
    esac
    path=${target%%#*}
    anchor=
    [ "$path" != "$target" ] && anchor=${target#*#}
    into=$doc
    if [ -n "$path" ]; then
      into=$dir/$path
      if [ ! -e "$into" ]; then
        echo "$doc:$line: ($target): $into does not exist"
        broken=$((broken + 1))
        continue
      fi
    fi
    if [ -n "$anchor" ]; then
      if [ ! -f "$into" ] || ! anchors "$into" | grep -qxF -- "$anchor"; then
        echo "$doc:$line: ($target): no heading #$anchor in $into"
        broken=$((broken + 1))
      fi
    fi
  done < <(links "$doc")
done

if [ "$broken" -gt 0 ]; then
  echo "links: $broken of $checked link(s) lead nowhere"
  exit 1
fi
echo "links: all $checked link(s) of ${#docs[@]} document(s) resolve"
