#!/usr/bin/env bash
# Installs what is missing, builds tarsel (Release, in build/) and filters the
# bundled noisy photograph.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build --target tarsel -j "$(nproc)"

mkdir -p build/demo
input=samples/camera-noisy.png
output=build/demo/camera-filtered.png
./build/tool/tarsel -i "$input" -o "$output" -r 4
echo "Filtered $input into $(pwd)/$output"
