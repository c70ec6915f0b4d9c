#!/usr/bin/env bash
# Makes the noisy sample photograph and the README's before/after pictures.
# The noise comes from a fixed seed, so running this again gives the same files.
#   samples/camera-noisy.png   camera.png with Gaussian noise (sigma 20)
#   docs/camera-noisy.png      a 256x256 part of camera.png with noise of the same kind
#   docs/camera-filtered.png   that part filtered by tarsel -r 4
#   docs/astronaut-noisy.png   a 256x256 part of astronaut.png with noise
#   docs/astronaut-guide.png   the same part without noise, as a colour guide
#   docs/astronaut-filtered.png  the noisy part filtered by tarsel, guided by the clean one
#   docs/depth-photo.png       a synthetic scene's left view, the guide
#   docs/depth-truth.png       its true disparity (16-bit grey)
#   docs/depth-measured.png    the disparity with 30 % zero holes and 8 % speckle
#   docs/depth-filled.png      that filled by tarsel -d keep -iv 0, guided by the photo
#   docs/depth-plain.png       the same with -w off: a plain median of the valid pixels
#   docs/depth-fixed-r1.png    the measured disparity filled with -r 1 and the same mask in every pass
#   docs/depth-grown-r1.png    the same with the growing fill, -g all: no hole left that a pass can reach
#   docs/depth-low.png         the true disparity 4 times smaller (a sample at each 4 x 4 block's centre)
#   docs/depth-upsampled.png   that upsampled to the photo's size by tarsel -up 4, guided by the photo
# Builds in build/, or in the folder named by TARSEL_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARSEL_BUILD_DIR:-build}

cmake -S scripts/addNoise -B "$build/addNoise" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/addNoise" >/dev/null
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tarsel -j "$(nproc)" >/dev/null

mkdir -p docs
"$build/addNoise/addNoise" samples/camera.png samples/camera-noisy.png 20 0 1
"$build/addNoise/addNoise" samples/camera.png docs/camera-noisy.png 20 0 1 96 32 256 256
"$build/tool/tarsel" -i docs/camera-noisy.png -o docs/camera-filtered.png -r 4 >/dev/null
"$build/addNoise/addNoise" samples/astronaut.png docs/astronaut-noisy.png 20 0 1 128 16 256 256
"$build/addNoise/addNoise" samples/astronaut.png docs/astronaut-guide.png 0 0 1 128 16 256 256
"$build/tool/tarsel" -i docs/astronaut-noisy.png -f docs/astronaut-guide.png -o docs/astronaut-filtered.png \
  -r 4 -si 20 >/dev/null
"$build/addNoise/depthScene" docs/depth-photo.png docs/depth-truth.png docs/depth-measured.png 0.3 0.08 1
"$build/tool/tarsel" -i docs/depth-measured.png -d keep -iv 0 -f docs/depth-photo.png -r 4 -t 2 -si 30 \
  -o docs/depth-filled.png >/dev/null
"$build/tool/tarsel" -i docs/depth-measured.png -d keep -iv 0 -w off -r 4 -t 2 -o docs/depth-plain.png >/dev/null
"$build/tool/tarsel" -i docs/depth-measured.png -d keep -iv 0 -f docs/depth-photo.png -r 1 -t 1 -si 30 \
  -o docs/depth-fixed-r1.png >/dev/null
"$build/tool/tarsel" -i docs/depth-measured.png -d keep -iv 0 -f docs/depth-photo.png -r 1 -t 10 -g all -si 30 \
  -o docs/depth-grown-r1.png >/dev/null
"$build/addNoise/sampleBlocks" docs/depth-truth.png docs/depth-low.png 4
"$build/tool/tarsel" -i docs/depth-low.png -d keep -f docs/depth-photo.png -up 4 -r 4 -si 30 \
  -o docs/depth-upsampled.png >/dev/null
ls -l samples/camera-noisy.png docs/camera-*.png docs/astronaut-*.png docs/depth-*.png
