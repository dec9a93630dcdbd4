#!/usr/bin/env bash
# Installs the peer libraries of the benchmark suite (and Google Benchmark
# itself) as Debian packages. Every peer is optional for the build: the
# benchmarks' CMake uses what it finds and prints what it left out.
#
#   bench/install-peers.sh            # as root, or through sudo
#   PLOT=0 bench/install-peers.sh     # without matplotlib for bench/report
set -euo pipefail

packages=(
  libbenchmark-dev        # Google Benchmark
  libboost-dev            # Boost.Asio (header-only)
  libuv1-dev              # libuv
  libglib2.0-dev          # GLib
  qt6-base-dev            # Qt 6 Core
  libevent-dev            # libevent (with its pthreads support)
  libconcurrentqueue-dev  # moodycamel ConcurrentQueue (header-only)
  pkg-config
)
if [[ "${PLOT:-1}" != 0 ]]; then
  packages+=(python3-matplotlib)  # the throughput plot of bench/report
fi

SUDO=()
if [[ "$(id -u)" != 0 ]]; then SUDO=(sudo); fi

export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update
"${SUDO[@]}" apt-get install -y --no-install-recommends "${packages[@]}"
