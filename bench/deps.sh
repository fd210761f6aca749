#!/bin/sh
# Installs what the benchmarks need when it is missing: Google Benchmark
# and the parsers the reader is measured against. Safe to run again.
set -eu
packages="g++ cmake make pkg-config python3 libbenchmark-dev libpugixml-dev librapidxml-dev libtinyxml2-dev"
missing=""
for p in $packages; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq -o DPkg::Lock::Timeout=600 $missing
