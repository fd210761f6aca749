#!/bin/sh
# Installs what the benchmarks need when it is missing: Google Benchmark
# and the parsers the reader is measured against. Safe to run again.
set -eu
packages="g++ cmake make pkg-config python3 libbenchmark-dev libpugixml-dev librapidxml-dev libtinyxml2-dev"
. "$(dirname "$0")/../scripts/install_packages.sh"
# shellcheck disable=SC2086
install_packages $packages
