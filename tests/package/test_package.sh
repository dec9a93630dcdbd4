#!/usr/bin/env bash
# The project as other projects use it, one way per run:
#   prefix        installs the build tree into a private prefix;
#   usr           configures the sources afresh as a Debian package build
#                 would (prefix /usr, here without GoogleTest), builds, and
#                 installs into a DESTDIR staging tree;
#   subdirectory  builds the consumer with the sources as a subdirectory.
# Each installed tree is consumed with the CMake package and with pkg-config,
# the loop adapters named too (each by a program of its own), and its mtmq
# must run with no library path set.
# Usage: test_package.sh prefix|usr|subdirectory <build-dir> <source-dir> <consumer-dir> <version>
#          [<adapters>]   (QELHostGlib, QELHostQt, separated by ',')
# CMAKE_GENERATOR and CXX come from the build under test.
set -euo pipefail
mode=$1
build=$2
source=$3
consumer=$4
version=$5
IFS=',' read -r -a adapters <<<"${6:-}"
adapter_list=${6//,/;}  # as a CMake list
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cxx=${CXX:-c++}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# consume <prefix>: builds and runs the consumer against an installed tree.
consume() {
  local prefix=$1
  local pc
  pc=$(find "$prefix" -name QELSysMainThreadMQ.pc)
  [ -n "$pc" ] || fail "no QELSysMainThreadMQ.pc under $prefix"
  local libdir
  libdir=$(dirname "$(dirname "$pc")")

  cmake -S "$consumer" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DQEL_ADAPTERS="$adapter_list" >/dev/null
  cmake --build "$work/cmake-consumer" >/dev/null
  # CMake records where the imported libraries are: no library path needed.
  "$work/cmake-consumer/consumer"
  local adapter toolkit
  for adapter in "${adapters[@]}"; do
    toolkit=$(toolkit_of "$adapter")
    "$work/cmake-consumer/consumer_$toolkit" || fail "the $adapter consumer (CMake package) failed"
  done

  local flags flag dir
  flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs QELSysMainThreadMQ)
  for flag in $flags; do
    case $flag in
      -I* | -L*) dir=${flag:2} ;;
      *) continue ;;
    esac
    [ -d "$dir" ] || fail "pkg-config names $dir, which does not exist"
    case $(realpath "$dir") in
      "$(realpath "$prefix")"/*) ;;
      *) fail "pkg-config names $dir, outside the installed tree $prefix" ;;
    esac
  done
  # shellcheck disable=SC2086
  "$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Wconversion -Werror "$consumer/main.cpp" \
    -o "$work/pkgconfig-consumer" $flags
  LD_LIBRARY_PATH=$libdir "$work/pkgconfig-consumer"
  for adapter in "${adapters[@]}"; do
    toolkit=$(toolkit_of "$adapter")
    [ -f "$libdir/pkgconfig/$adapter.pc" ] || fail "no $adapter.pc in $libdir/pkgconfig"
    flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs "$adapter")
    # shellcheck disable=SC2086
    "$cxx" -std=c++20 -Wall -Wextra -Werror "$consumer/$toolkit.cpp" \
      -o "$work/pkgconfig-consumer-$toolkit" $flags
    LD_LIBRARY_PATH=$libdir "$work/pkgconfig-consumer-$toolkit" ||
      fail "the $adapter consumer (pkg-config) failed"
  done

  local mtmq=$prefix/bin/mtmq
  local said
  said=$(env -u LD_LIBRARY_PATH "$mtmq" --version) || fail "installed mtmq --version failed"
  [ "$said" = "mtmq $version" ] || fail "mtmq --version said '$said', not 'mtmq $version'"
  # Found through its own RUNPATH, in this tree, not elsewhere on the machine.
  local loaded
  loaded=$(env -u LD_LIBRARY_PATH ldd "$mtmq" | awk '$1 ~ /^libQELSysMainThreadMQ[.]so/ { print $3 }')
  if [ -z "$loaded" ] || [ "$(realpath "$(dirname "$loaded")")" != "$(realpath "$libdir")" ]; then
    fail "installed mtmq loads '$loaded', not the library of $libdir"
  fi
  echo "consumed $prefix: ok"
}

# toolkit_of QELHostGlib → glib: the name of an adapter's consumer program.
toolkit_of() {
  local name=${1#QELHost}
  echo "${name,,}"
}

case $mode in
  prefix)
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    consume "$work/prefix"
    ;;
  usr)
    cmake -S "$source" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr \
      -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/configure.log" 2>&1 ||
      { cat "$work/configure.log"; fail "configure without GoogleTest"; }
    grep -q "GoogleTest was not found" "$work/configure.log" ||
      fail "configure did not say that GoogleTest is missing"
    cmake --build "$work/build" >/dev/null
    # The test run must say it too, and fail.
    if ctest --test-dir "$work/build" -R '^googletest_missing$' --output-on-failure \
      >"$work/ctest.log" 2>&1; then
      fail "the test run passed without GoogleTest"
    fi
    grep -q "apt-get install libgtest-dev" "$work/ctest.log" ||
      fail "the test run did not say how to install GoogleTest"

    DESTDIR=$work/stage cmake --install "$work/build" >/dev/null
    # Debian's /usr puts libraries one level deeper: the case to cover.
    multiarch=$("$cxx" -print-multiarch 2>/dev/null || true)
    if [ -n "$multiarch" ]; then
      [ -f "$work/stage/usr/lib/$multiarch/pkgconfig/QELSysMainThreadMQ.pc" ] ||
        fail "no pkg-config file in usr/lib/$multiarch"
    fi
    consume "$work/stage/usr"
    ;;
  subdirectory)
    cmake -S "$consumer" -B "$work/subdirectory" -DQEL_SOURCE_DIR="$source" \
      -DQEL_ADAPTERS="$adapter_list" >/dev/null
    for option in QEL_WERROR QEL_BUILD_TESTS QEL_BUILD_EXAMPLES; do
      grep -q "^$option:BOOL=OFF$" "$work/subdirectory/CMakeCache.txt" ||
        fail "$option is not OFF in a project that adds this one"
    done
    cmake --build "$work/subdirectory" >/dev/null
    "$work/subdirectory/consumer"
    for adapter in "${adapters[@]}"; do
      "$work/subdirectory/consumer_$(toolkit_of "$adapter")" ||
        fail "the $adapter consumer (subdirectory) failed"
    done
    ;;
  *)
    fail "unknown mode '$mode'"
    ;;
esac
