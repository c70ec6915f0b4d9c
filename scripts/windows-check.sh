#!/usr/bin/env bash
# The Windows check: compiles every C++ source of the library (filter/) and the
# tool (tool/) for 64-bit Windows with MinGW-w64, to objects, against the
# installed OpenCV headers, with the project's warnings as errors. Also checks
# that no source outside the tool's platform layer includes a POSIX or Windows
# system header, and that none uses GCC's builtins, which MSVC lacks. This proves that the sources compile for Windows; it runs
# nothing there (no OpenCV Windows libraries are at hand to link against).
# Then builds the test of the platform layer for Windows and runs it under
# Wine (below). Prints a summary line for the compile and one for the run, the
# run's last; exits non-zero on any error or warning.
set -uo pipefail
cd "$(dirname "$0")/.."

compiler=${TARSEL_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
opencv=${TARSEL_OPENCV_INCLUDE:-/usr/include/opencv4}
if ! command -v "$compiler" >/dev/null; then
  echo "Windows compile: $compiler not found (scripts/install-deps.sh installs g++-mingw-w64-x86-64-posix)"
  exit 1
fi
if [ ! -f "$opencv/opencv2/core.hpp" ]; then
  echo "Windows compile: no OpenCV headers in $opencv"
  exit 1
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files -co --exclude-standard -- 'filter/*.cpp' 'tool/*.cpp')
else
  mapfile -t sources < <(find filter tool -name '*.cpp' | sort)
fi
if [ ${#sources[@]} -eq 0 ]; then
  echo "Windows compile: no sources found"
  exit 1
fi

objects=$(mktemp -d)
trap 'rm -rf "$objects"' EXIT
failed=()
# The library's own float flag as in its build; a few sources at a time.
compile() {
  local source=$1 extra=()
  case $source in filter/*) extra=(-ffp-contract=off) ;; esac
  "$compiler" -std=c++17 -O2 -Wall -Wextra -Wpedantic -Werror "${extra[@]}" -I"$opencv" -Ifilter -Itool \
    -c "$source" -o "$objects/$(echo "$source" | tr / _).o"
}
export -f compile
export compiler opencv objects
log=$objects/log
if ! printf '%s\n' "${sources[@]}" | xargs -P 4 -I{} bash -c 'compile "$1" || echo "FAILED $1"' _ {} >"$log" 2>&1; then
  failed+=("xargs")
fi
cat "$log"
mapfile -t broken < <(sed -n 's/^FAILED //p' "$log")

# System headers belong to the platform layer (tool/platform*.cpp) alone.
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(unistd|fcntl|signal|csignal|pthread|windows|shellapi|io|direct|dirent|sys/[a-z_]+)\.?h?>'
mapfile -t headers < <(find filter tool -name '*.h' | sort)
mapfile -t leaks < <(grep -nE "$pattern" "${sources[@]}" "${headers[@]}" | grep -v '^tool/platform')
for leak in "${leaks[@]}"; do
  echo "system header outside the platform layer: $leak"
done
# MinGW is GCC and takes GCC's builtins and attributes; MSVC, the other Windows
# compiler, does not. Bit scans go through filter/engine/bitScan.h; the vector
# sums of filter/engine/vectorSums.h exist for GCC and Clang alone, behind their
# own guard.
mapfile -t gccOnly < <(grep -nE '__builtin_|__attribute__' "${sources[@]}" "${headers[@]}" |
  grep -vE '^filter/engine/(bitScan|vectorSums).h:')
for use in "${gccOnly[@]}"; do
  echo "GCC-only builtin or attribute (MSVC has none; use filter/engine/bitScan.h or plain C++): $use"
done
leaks+=("${gccOnly[@]}")

if [ ${#broken[@]} -ne 0 ] || [ ${#leaks[@]} -ne 0 ] || [ ${#failed[@]} -ne 0 ]; then
  echo "Windows compile: FAILED (${#broken[@]} of ${#sources[@]} sources, ${#leaks[@]} system headers or GCC builtins out of place)"
  exit 1
fi
echo "Windows compile: ${#sources[@]} sources of filter/ and tool/ clean ($compiler)"

# The platform layer, run: tests/windows/platformWindows_test.cpp and
# tool/platformWindows.cpp (which needs no OpenCV) linked into one static
# executable and run under Wine, in a prefix of its own inside the build folder
# (kept between runs: a new one takes several seconds). Wine needs no display
# here; a Unix locale in UTF-8 lets it map non-ASCII file names. The test
# prints its own summary line, and without that line the run counts as failed,
# so a Wine that starts nothing cannot pass. The wineserver it started is ended
# on the way out, however the run ends.
windowsBuild=${TARSEL_WINDOWS_BUILD:-build/windows}
wine=${TARSEL_WINE:-/usr/lib/wine/wine64}
wineserver=${TARSEL_WINESERVER:-/usr/lib/wine/wineserver}
if [ ! -x "$wine" ] || [ ! -x "$wineserver" ]; then
  echo "Windows run: $wine or $wineserver not found (scripts/install-deps.sh installs wine64)"
  exit 1
fi
mkdir -p "$windowsBuild/work" || exit 1
windowsBuild=$(cd "$windowsBuild" && pwd)
program=$windowsBuild/platformWindows_test.exe
if ! "$compiler" -std=c++17 -O2 -Wall -Wextra -Wpedantic -Werror -static -Itool \
  tests/windows/platformWindows_test.cpp tool/platformWindows.cpp -o "$program"; then
  echo "Windows run: FAILED (the platform test does not build)"
  exit 1
fi

export WINEPREFIX=$windowsBuild/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
# One run at a time per prefix: each ends the prefix's wineserver.
exec 9>"$windowsBuild/wine.lock"
flock 9
stopWine() {
  "$wineserver" -k 2>/dev/null
  "$wineserver" -w 2>/dev/null
}
trap 'stopWine; rm -rf "$objects"' EXIT
wineVersion=$("$wine" --version 2>&1 | head -n 1)
runLog=$windowsBuild/platformWindows_test.log
(cd "$windowsBuild/work" && timeout 300 "$wine" "$program") </dev/null >"$runLog" 2>&1
status=$?
# The C runtime writes text with CRLF line ends.
sed -i 's/\r$//' "$runLog"
cat "$runLog"
if [ $status -ne 0 ] || ! grep -q '^Windows platform test (under Wine): passed$' "$runLog"; then
  if ! grep -q '^Windows platform test' "$runLog"; then
    echo "Windows run: Wine did not run the platform test (exit status $status; $wineVersion, prefix $WINEPREFIX)"
  fi
  echo "Windows run: FAILED (the platform test under Wine, exit status $status)"
  exit 1
fi
echo "Windows run: the platform test passed under Wine ($wineVersion)"
