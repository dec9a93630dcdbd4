#!/usr/bin/env bash
# The project as other projects use it, one way per run, each through the
# README's own snippets (taken from README.md, so that they are tested as
# the README writes them):
#   prefix        installs the build tree into a private prefix;
#   usr           builds the sources afresh as the README's packaging
#                 snippet does (prefix /usr, into a DESTDIR staging tree),
#                 then configures that build again without GoogleTest;
#   subdirectory  builds the consumer with the sources as a subdirectory.
# Each installed tree is consumed with the CMake package and with pkg-config,
# the loop adapters named too (each by a program of its own); its
# pkg-config files must give normalised paths, its examples must build
# against it and run, and its mtmq must run with no library path set.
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
adapter_list=${6:-}
readme=$source/README.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cxx=${CXX:-c++}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# readme_block <language> <text>: the first fenced block of the README in
# that language which holds the text.
readme_block() {
  awk -v fence="\`\`\`$1" -v text="$2" '
    $0 == fence { inside = 1; block = ""; next }
    inside && $0 == "```" {
      inside = 0
      if (index(block, text)) { printf "%s", block; found = 1; exit }
      next
    }
    inside { block = block $0 "\n" }
    END { exit !found }' "$readme" || fail "README.md has no $1 block with '$2'"
}

# toolkit_of QELHostGlib → glib: the name of an adapter's consumer program.
toolkit_of() {
  local name=${1#QELHost}
  echo "${name,,}"
}

# snippet_consumer <name> <program> <snippet> [<configure options>...]:
# builds the program as the CMake snippet says (consumer/CMakeLists.txt
# makes it the snippet's `app`) in $work/<name>, and runs it.
snippet_consumer() {
  local name=$1 program=$2 snippet=$3
  shift 3
  local dir=$work/$name
  mkdir -p "$dir"
  cp "$consumer/CMakeLists.txt" "$consumer/$program" "$dir/"
  printf '%s' "$snippet" >"$dir/snippet.cmake"
  cmake -S "$dir" -B "$dir/build" -DQEL_APP_SOURCE="$program" "$@" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; fail "the $name consumer did not configure"; }
  cmake --build "$dir/build" >"$dir/build.log" 2>&1 ||
    { cat "$dir/build.log"; fail "the $name consumer did not build"; }
  "$dir/build/app" || fail "the $name consumer failed"
}

# check_pc_paths <pkgconfig-dir> <package> <prefix>: the file names the
# prefix it was installed for, and every directory it gives is normalised.
check_pc_paths() {
  local dir=$1 package=$2 prefix=$3
  local said variable flag
  said=$(PKG_CONFIG_PATH=$dir pkg-config --variable=prefix "$package")
  [ "$said" = "$prefix" ] || fail "$package.pc gives the prefix '$said', not '$prefix'"
  for variable in libdir includedir; do
    said=$(PKG_CONFIG_PATH=$dir pkg-config --variable=$variable "$package")
    [ -z "$said" ] || check_normalised "$package.pc's $variable" "$said"
  done
  for flag in $(PKG_CONFIG_PATH=$dir pkg-config --cflags --libs "$package"); do
    case $flag in
      -I* | -L*) check_normalised "$package.pc's $flag" "${flag:2}" ;;
    esac
  done
}

# check_normalised <what> <path>: an absolute path with no empty, '.' or
# '..' step in it.
check_normalised() {
  case $2 in
    /*) ;;
    *) fail "$1 is not an absolute path: '$2'" ;;
  esac
  case $2/ in
    *//* | */./* | */../*) fail "$1 is not normalised: '$2'" ;;
  esac
}

# run_examples <build-dir> <examples-dir>: every installed example was
# built, or its configure named it as left out, and every one built runs to
# success (as the tests of their CMakeLists.txt).
run_examples() {
  local built=$1 examples=$2 example
  for example in "$examples"/*.cpp; do
    example=$(basename "$example" .cpp)
    [ -x "$built/$example" ] || grep -q "Left out: $example " "$work/package/configure.log" ||
      fail "the installed example $example was neither built nor said to be left out"
  done
  ctest --test-dir "$built" --output-on-failure >"$work/examples.log" 2>&1 ||
    { cat "$work/examples.log"; fail "the installed examples failed"; }
}

# consume <tree> <prefix>: builds and runs the consumers against an installed
# tree, installed for <prefix> (the tree itself, or /usr for a staging tree).
consume() {
  local tree=$1 prefix=$2
  local pc
  pc=$(find "$tree" -name QELSysMainThreadMQ.pc)
  [ -n "$pc" ] || fail "no QELSysMainThreadMQ.pc under $tree"
  local libdir pcdir
  libdir=$(dirname "$(dirname "$pc")")
  pcdir=$libdir/pkgconfig
  local adapter toolkit
  check_pc_paths "$pcdir" QELSysMainThreadMQ "$prefix"
  for adapter in "${adapters[@]}"; do
    [ -f "$pcdir/$adapter.pc" ] || fail "no $adapter.pc in $pcdir"
    check_pc_paths "$pcdir" "$adapter" "$prefix"
    # Its users link the library too; the adapter itself does not.
    if readelf -d "$libdir/lib$adapter.so" | grep -q 'NEEDED.*libQELSysMainThreadMQ'; then
      fail "lib$adapter.so depends on libQELSysMainThreadMQ"
    fi
  done
  # A staging tree is not where its files say: a copy of them that names it.
  if [ "$tree" != "$prefix" ]; then
    mkdir "$work/pkgconfig"
    for pc in "$pcdir"/*.pc; do
      sed "s|^prefix=$prefix\$|prefix=$tree|" "$pc" >"$work/pkgconfig/$(basename "$pc")"
    done
    pcdir=$work/pkgconfig
  fi

  # CMake records where the imported libraries are: no library path needed.
  # The installed examples build in the same configure as the first snippet.
  local examples=$tree/share/doc/QELSysMainThreadMQ/examples
  [ -f "$examples/CMakeLists.txt" ] || fail "no CMakeLists.txt with the installed examples"
  local snippet
  snippet=$(readme_block cmake "find_package(QELSysMainThreadMQ CONFIG REQUIRED)")
  snippet_consumer package main.cpp "$snippet" -DCMAKE_PREFIX_PATH="$tree" \
    -DQEL_EXAMPLES_DIR="$examples"
  run_examples "$work/package/build/examples" "$examples"
  # The README's snippet for the loop adapters names GLib's; Qt's is the same
  # with its name.
  snippet=$(readme_block cmake "COMPONENTS QELHostGlib")
  for adapter in "${adapters[@]}"; do
    toolkit=$(toolkit_of "$adapter")
    snippet_consumer "$toolkit" "$toolkit.cpp" "${snippet//QELHostGlib/$adapter}" \
      -DCMAKE_PREFIX_PATH="$tree"
  done

  local flags flag dir
  flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs QELSysMainThreadMQ)
  for flag in $flags; do
    case $flag in
      -I* | -L*) dir=${flag:2} ;;
      *) continue ;;
    esac
    [ -d "$dir" ] || fail "pkg-config names $dir, which does not exist"
    case $(realpath "$dir") in
      "$(realpath "$tree")"/*) ;;
      *) fail "pkg-config names $dir, outside the installed tree $tree" ;;
    esac
  done
  # The README's pkg-config snippet, in a directory of its own with its app.cpp.
  snippet=$(readme_block sh "pkg-config --cflags --libs QELSysMainThreadMQ")
  snippet=${snippet//\/opt\/qel\/lib\/pkgconfig/$pcdir}
  snippet=${snippet//\/opt\/qel\/lib/$libdir}
  snippet=${snippet//\/opt\/qel/$tree}
  mkdir "$work/pkgconfig-consumer"
  cp "$consumer/main.cpp" "$work/pkgconfig-consumer/app.cpp"
  (cd "$work/pkgconfig-consumer" && bash -euo pipefail -c "$snippet") ||
    fail "the README's pkg-config snippet failed"
  for adapter in "${adapters[@]}"; do
    toolkit=$(toolkit_of "$adapter")
    flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs "$adapter")
    # shellcheck disable=SC2086
    "$cxx" -std=c++20 -Wall -Wextra -Werror "$consumer/$toolkit.cpp" \
      -o "$work/pkgconfig-consumer-$toolkit" $flags
    LD_LIBRARY_PATH=$libdir "$work/pkgconfig-consumer-$toolkit" ||
      fail "the $adapter consumer (pkg-config) failed"
  done

  local mtmq=$tree/bin/mtmq
  local said
  said=$(env -u LD_LIBRARY_PATH "$mtmq" --version) || fail "installed mtmq --version failed"
  [ "$said" = "mtmq $version" ] || fail "mtmq --version said '$said', not 'mtmq $version'"
  # Found through its own RUNPATH, in this tree, not elsewhere on the machine.
  local loaded
  loaded=$(env -u LD_LIBRARY_PATH ldd "$mtmq" | awk '$1 ~ /^libQELSysMainThreadMQ[.]so/ { print $3 }')
  if [ -z "$loaded" ] || [ "$(realpath "$(dirname "$loaded")")" != "$(realpath "$libdir")" ]; then
    fail "installed mtmq loads '$loaded', not the library of $libdir"
  fi
  echo "consumed $tree: ok"
}

case $mode in
  prefix)
    # With a trailing slash, as a user may type it: the files still give it
    # without one.
    cmake --install "$build" --prefix "$work/prefix/" >/dev/null
    consume "$work/prefix" "$work/prefix"
    ;;
  usr)
    # The README's packaging snippet, with its build and staging
    # directories in this test's own.
    snippet=$(readme_block sh "DESTDIR=")
    snippet=${snippet//build\/usr/$work/build}
    snippet=${snippet//\/tmp\/stage/$work/stage}
    (cd "$source" && bash -euo pipefail -c "$snippet") >"$work/packaging.log" 2>&1 ||
      { cat "$work/packaging.log"; fail "the README's packaging snippet failed"; }
    # Configure says which adapters it builds, against which version.
    for adapter in "${adapters[@]}"; do
      case $adapter in
        QELHostGlib) said="GLib adapter: yes ($(pkg-config --modversion glib-2.0))" ;;
        QELHostQt) said="Qt adapter: yes ($(pkg-config --modversion Qt6Core))" ;;
      esac
      grep -qF -- "-- $said" "$work/packaging.log" || fail "configure did not say '$said'"
    done
    # Debian's /usr puts libraries one level deeper: the case to cover.
    multiarch=$("$cxx" -print-multiarch 2>/dev/null || true)
    if [ -n "$multiarch" ]; then
      [ -f "$work/stage/usr/lib/$multiarch/pkgconfig/QELSysMainThreadMQ.pc" ] ||
        fail "no pkg-config file in usr/lib/$multiarch"
    fi
    consume "$work/stage/usr" /usr

    # The same build with its tests, without GoogleTest: configure says
    # that it is missing, and the test run says it too, and fails.
    cmake -S "$source" -B "$work/build" -DQEL_BUILD_TESTS=ON \
      -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/configure.log" 2>&1 ||
      { cat "$work/configure.log"; fail "configure without GoogleTest"; }
    grep -q "GoogleTest was not found" "$work/configure.log" ||
      fail "configure did not say that GoogleTest is missing"
    cmake --build "$work/build" >/dev/null
    if ctest --test-dir "$work/build" -R '^googletest_missing$' --output-on-failure \
      >"$work/ctest.log" 2>&1; then
      fail "the test run passed without GoogleTest"
    fi
    grep -q "apt-get install libgtest-dev" "$work/ctest.log" ||
      fail "the test run did not say how to install GoogleTest"
    ;;
  subdirectory)
    # The README's snippet adds the sources from third_party/; each adapter
    # is linked by its QELSysMainThreadMQ:: name alone, by a program of its own.
    mkdir -p "$work/subdirectory/third_party"
    ln -s "$source" "$work/subdirectory/third_party/QELSysMainThreadMQ"
    for adapter in "${adapters[@]}"; do
      cp "$consumer/$(toolkit_of "$adapter").cpp" "$work/subdirectory/"
    done
    snippet=$(readme_block cmake "add_subdirectory(")
    snippet_consumer subdirectory main.cpp "$snippet" -DQEL_ALIAS_ADAPTERS="${adapter_list//,/;}"
    for option in QEL_WERROR QEL_BUILD_TESTS QEL_BUILD_EXAMPLES; do
      grep -q "^$option:BOOL=OFF$" "$work/subdirectory/build/CMakeCache.txt" ||
        fail "$option is not OFF in a project that adds this one"
    done
    for adapter in "${adapters[@]}"; do
      "$work/subdirectory/build/app_$(toolkit_of "$adapter")" ||
        fail "the $adapter consumer (subdirectory) failed"
    done
    ;;
  *)
    fail "unknown mode '$mode'"
    ;;
esac
