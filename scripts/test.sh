#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# a Release build in build/ (with the Python module), and a build in
# build-sanitize/ under AddressSanitizer and UndefinedBehaviorSanitizer. Then
# the concurrency tests under ThreadSanitizer (build-tsan/), and each fuzz
# target for a short while from its seed corpus (build-fuzz/, clang's
# libFuzzer), and compiles the library and the tool for Windows and runs the
# platform layer's test under Wine (scripts/windows-check.sh). Last, checks the formatting of the C++ sources.
# Exits non-zero if any step fails.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh || exit 1
jobs=$(nproc)
failed=()
summary=()

# Configures, builds and runs ctest in one build folder; the ctest summary
# line is kept for the report at the end.
suite() {
  local name=$1 folder=$2
  shift 2
  echo "=== $name: build in $folder"
  if ! cmake -S . -B "$folder" "$@" || ! cmake --build "$folder" -j "$jobs"; then
    failed+=("$name (build)")
    return
  fi
  echo "=== $name: ctest"
  local log
  log=$(mktemp)
  (cd "$folder" && ctest --output-on-failure -j "$jobs") 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  summary+=("$name: $(grep -E 'tests passed|No tests were found' "$log" | tail -n 1)")
  [ "$status" -eq 0 ] || failed+=("$name (tests)")
  # An older build folder may have been configured without the tests.
  if grep -q 'No tests were found' "$log"; then
    failed+=("$name (no tests ran)")
  fi
  rm -f "$log"
}

suite "Release" build -DCMAKE_BUILD_TYPE=Release -DTARSEL_BUILD_TESTS=ON -DTARSEL_BUILD_PYTHON=ON
suite "Sanitizers" build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARSEL_BUILD_TESTS=ON -DTARSEL_SANITIZE=ON \
  -DTARSEL_BUILD_PYTHON=OFF -DTARSEL_BUILD_BENCH=OFF
suite "ThreadSanitizer" build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARSEL_TSAN=ON
# The fuzz targets run side by side, 20 s each (scripts/fuzz.sh runs them longer).
suite "Fuzzing" build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DTARSEL_FUZZ=ON \
  -DTARSEL_FUZZ_SECONDS=20

# pip install . into a fresh virtual environment, offline, and one filter call
# from outside the checkout (its CMake build lives in build-pip/).
echo "=== pip install"
if CMAKE_BUILD_PARALLEL_LEVEL=$jobs bash scripts/pip-check.sh; then
  summary+=("pip install: a fresh venv imports and runs tarsel")
else
  failed+=("pip install")
fi

# Every library and tool source compiled for Windows (a compile, not a run),
# and the platform layer's test run under Wine.
echo "=== Windows compile and platform test"
windowsLog=$(mktemp)
bash scripts/windows-check.sh 2>&1 | tee "$windowsLog"
[ "${PIPESTATUS[0]}" -eq 0 ] || failed+=("Windows check")
while IFS= read -r line; do
  summary+=("$line")
done < <(grep -E '^Windows (compile|run): ' "$windowsLog" | tail -n 2)
rm -f "$windowsLog"

echo "=== Formatting"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files -- 'filter/*.cpp' 'filter/*.h' 'tool/*.cpp' 'tool/*.h' 'tests/*.cpp' \
    'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'python/*.cpp' 'python/*.h')
else
  mapfile -t sources < <(find filter tool tests bench python -name '*.cpp' -o -name '*.h' 2>/dev/null | sort)
fi
if clang-format --dry-run --Werror "${sources[@]}"; then
  summary+=("Formatting: ${#sources[@]} files clean")
else
  summary+=("Formatting: needs clang-format")
  failed+=("formatting")
fi

echo
echo "=== Summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All passed."
