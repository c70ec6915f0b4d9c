#!/bin/sh
# Builds the benchmark in a Release tree, runs it, and refreshes docs/bench.csv
# and docs/bench.png.  Usage: scripts/bench.sh [build directory]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARSEL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target tarsel_bench tarsel_baseline -j"$(nproc)"
mkdir -p "$root/docs"
"$build/bench/tarsel_bench" "$root/docs/bench.csv"
gnuplot -e "csv='$root/docs/bench.csv'" -e "png='$root/docs/bench.png'" "$root/bench/plot.gp"
echo "wrote $root/docs/bench.png"
