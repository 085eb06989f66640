#!/usr/bin/env bash
# Tests and benchmarks stand the driver up through its own start-up pieces
# and reach each state the way the driver does (ExitBootServices signalled
# through the simulated firmware, the switch to virtual addressing, a failed
# start-up's release); they never set the driver's module-wide items by hand.
# So no file under tests/ or bench/ may write gModule:
#   - an assignment to one of its items (or to an element or member of one):
#     gModule.X = ..., gModule.X[i] = ..., gModule.X.Y |= ..., ++gModule.X,
#     gModule.X--;
#   - the whole record filled or copied over: memset/memcpy/memmove/SetMem/
#     CopyMem/std::fill... with &gModule as destination;
#   - the address of the record or of an item handed to a call that could
#     write through it (any call but the few that only read, listed below);
#   - a pointer or reference bound to the record or an item without const, the
#     way to write it under another name (ModuleGlobals &m = gModule;
#     auto *p = &gModule.State; ...).
# Reading is fine, and so are the driver's own functions (ResetDriverImage,
# the start-up pieces), which write gModule as the driver does.
#
#   check_driver_globals.sh [SOURCE_ROOT]   exit 0 when no test or bench file writes gModule
set -u
FOLDERS=(tests bench)

root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root" || exit 2

present=()
for folder in "${FOLDERS[@]}"; do [ -d "$folder" ] && present+=("$folder"); done

# An item, with any index or member after it: gModule.X, gModule.X[2].Base.
item='gModule(\.[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])*)+'
assign="$item[[:space:]]*([-+*/%&|^]|<<|>>)?=[^=]"
step="($item[[:space:]]*(\+\+|--))|((\+\+|--)[[:space:]]*$item)"
fill='(memset|memcpy|memmove|SetMem|CopyMem|ZeroMem|std::fill|std::fill_n|std::copy|std::memset|std::memcpy|std::memmove)[[:space:]]*\([[:space:]]*(\([^)]*\)[[:space:]]*)?&[[:space:]]*gModule\b'
# A call handed &gModule...: its name, an opening parenthesis, and the address
# as one of its arguments (or the first of a braced list handed as one). The
# calls that only read what they are handed (comparisons and assertions, the
# casts that make a pointer comparable, the size of an item, memory
# accounting) are the exceptions.
call='([A-Za-z_][A-Za-z0-9_:]*)[[:space:]]*\(([^()]*,)?[[:space:]]*(\([^()]*\)[[:space:]]*)?\{?[[:space:]]*&[[:space:]]*gModule\b'
readers='^(EXPECT_[A-Z_]+|ASSERT_[A-Z_]+|memcmp|std::memcmp|CompareMem|static_cast|reinterpret_cast|sizeof|address|Bits|AsAddress)$'
# A pointer or reference bound to the record or an item, without const.
alias="(^|[^A-Za-z0-9_])[A-Za-z_][A-Za-z0-9_:<>]*[[:space:]]*(&[[:space:]]*(const[[:space:]]+)?[A-Za-z_][A-Za-z0-9_]*[[:space:]]*(=|\\{|\\()[[:space:]]*gModule\\b|\\*+[[:space:]]*(const[[:space:]]+)?[A-Za-z_][A-Za-z0-9_]*[[:space:]]*(=|\\{|\\()[[:space:]]*&[[:space:]]*gModule\\b)"

faults=0
say() {
  echo "$1:$2: $3"
  faults=$((faults + 1))
}

while IFS= read -r file; do
  # Comments say what a line does; they are not code.
  code=$(sed -E 's://.*$::' "$file")
  while IFS= read -r hit; do
    [ -n "$hit" ] && say "$file" "${hit%%:*}" "assigns a driver global; reach the state through the driver's own functions"
  done < <(grep -nE "$assign|$step" <<<"$code")
  while IFS= read -r hit; do
    [ -n "$hit" ] && say "$file" "${hit%%:*}" "fills or copies over the driver's globals"
  done < <(grep -nE "$fill" <<<"$code")
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    line=${hit#*:}
    # Every call on the line that is handed an address in gModule.
    while IFS= read -r callee; do
      [ -n "$callee" ] || continue
      name=$(sed -E 's/[[:space:]]*\(.*$//' <<<"$callee")
      grep -qE "$readers" <<<"$name" && continue
      grep -qE "$fill" <<<"$callee" && continue
      say "$file" "${hit%%:*}" "hands $name the address of a driver global to write"
    done < <(grep -oE "$call" <<<"$line")
  done < <(grep -nE "$call" <<<"$code")
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    line=${hit#*:}
    # const on the pointee (const T *p, const T &r, T const *p) only reads.
    grep -qE "(^|[^A-Za-z0-9_])const[[:space:]]+[A-Za-z_][A-Za-z0-9_:<>]*[[:space:]]*[*&]|[A-Za-z_][A-Za-z0-9_:<>]*[[:space:]]+const[[:space:]]*[*&]" <<<"$line" &&
      continue
    say "$file" "${hit%%:*}" "binds a pointer or reference to a driver global, through which it can be written"
  done < <(grep -nE "$alias" <<<"$code")
done < <(find "${present[@]}" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.cc' -o -name '*.c' \) | sort)

if [ "$faults" -gt 0 ]; then
  echo "driver globals check: $faults place(s) in tests/ or bench/ write gModule by hand"
  exit 1
fi
echo "driver globals check: no test or benchmark writes gModule; they reach its states through the driver"
