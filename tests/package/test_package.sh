#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds and runs a
# tiny consumer against it, once with CMake and once with pkg-config.
# Usage: test_package.sh <build-dir> <consumer-source-dir>
set -euo pipefail
build=$1
consumer=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

cmake -S "$consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH=$prefix/lib "$work/cmake/consumer"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046
c++ -std=c++20 "$consumer/main.cpp" -o "$work/pkgconfig-consumer" \
  $(pkg-config --cflags --libs QELSysMainThreadMQ)
LD_LIBRARY_PATH=$prefix/lib "$work/pkgconfig-consumer"
