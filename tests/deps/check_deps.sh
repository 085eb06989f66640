#!/usr/bin/env bash
# Every library and program the CMake files look for comes from a package that
# .ci/install-deps installs, so that a fresh machine builds at the first try.
# Each find_package, pkg_check_modules module and find_program of the tree
# must have a line below naming its Debian package, and that package must be
# on .ci/install-deps' list.
#
#   check_deps.sh [SOURCE_ROOT]     exit 0 when the list covers every find
set -u
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root" || exit 2

# What CMake looks for -> the Debian package that brings it.
declare -A PROVIDER=(
  [find_package:GTest]=libgtest-dev
  [find_package:benchmark]=libbenchmark-dev
  [find_package:nlohmann_json]=nlohmann-json3-dev
  [find_package:PkgConfig]=pkgconf
  [pkg_check_modules:fuse3]=libfuse3-dev
  [find_program:clang++]=clang
  [find_program:clang]=clang
  [find_program:lld-link]=lld
)

mapfile -t listed < <(.ci/install-deps --list)
[ ${#listed[@]} -gt 0 ] || { echo "deps check: .ci/install-deps --list printed no package"; exit 2; }
declare -A on_list=()
for package in "${listed[@]}"; do on_list[$package]=1; done

# The tree's CMake files, not those a build directory holds.
mapfile -t files < <(find . -name .git -prune -o -type d -exec test -e '{}/CMakeCache.txt' ';' -prune -o \
                          -type f \( -name CMakeLists.txt -o -name '*.cmake' \) -print | sort)
[ ${#files[@]} -gt 0 ] || { echo "deps check: no CMake file under $root"; exit 2; }

faults=0
finds=0
check() {  # FILE KIND NAME
  local key="$2:$3" package
  finds=$((finds + 1))
  package=${PROVIDER[$key]:-}
  if [ -z "$package" ]; then
    echo "${1#./}: $2($3): no package is known to bring it; add its package to .ci/install-deps and to tests/deps/check_deps.sh"
    faults=$((faults + 1))
  elif [ -z "${on_list[$package]:-}" ]; then
    echo "${1#./}: $2($3) needs package $package, which .ci/install-deps does not install"
    faults=$((faults + 1))
  fi
}

for file in "${files[@]}"; do
  # One call a line, comments dropped, whatever its line breaks were.
  calls=$(sed 's/#.*//' "$file" | tr '\n' ' ' |
          grep -oiE '(find_package|pkg_check_modules|pkg_search_module|find_program)[[:space:]]*\([^)]*\)')
  while read -r call; do
    [ -n "$call" ] || continue
    kind=$(sed -E 's/[[:space:]]*\(.*//' <<<"$call" | tr 'A-Z' 'a-z')
    read -ra args <<<"$(sed -E 's/^[^(]*\(//; s/\)$//' <<<"$call")"
    case "$kind" in
      find_package) check "$file" find_package "${args[0]}" ;;
      find_program)
        # find_program(VAR name) or find_program(VAR NAMES name...): the first name.
        name=${args[1]:-}
        [ "$name" = NAMES ] && name=${args[2]:-}
        check "$file" find_program "$name" ;;
      pkg_check_modules|pkg_search_module)
        # The modules follow the prefix and the keywords; a version bound
        # (fuse3>=3.10) is no part of the name.
        for arg in "${args[@]:1}"; do
          case "$arg" in REQUIRED|QUIET|NO_CMAKE_PATH|NO_CMAKE_ENVIRONMENT_PATH|IMPORTED_TARGET|GLOBAL) continue ;; esac
          check "$file" pkg_check_modules "${arg%%[<>=]*}"
        done ;;
    esac
  done <<<"$calls"
done

if [ "$faults" -gt 0 ]; then
  echo "deps check: $faults of $finds finds have no package on .ci/install-deps' list"
  exit 1
fi
echo "deps check: the $finds finds of ${#files[@]} CMake files all come from packages .ci/install-deps installs"
