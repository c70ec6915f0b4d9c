#!/usr/bin/env bash
# The test command, in stages. Without arguments it installs what is missing
# and runs every stage in this order:
#   format      the formatting of the C++ sources (clang-format), first since it takes a second
#   release     a Release build in build/ (with the Python module) and its whole test suite
#   headers     every header of filter/ and tool/ compiled alone (target tarsel_headers in build/)
#   scalar      the engine's scalar roads (TARSEL_SCALAR: no SSE2, no AVX2) in build-scalar/, and the suite
#   sanitizers  the suite under AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/
#   tsan        the concurrency tests under ThreadSanitizer in build-tsan/
#   fuzz        each fuzz target for 20 s from its seed corpus in build-fuzz/ (clang's libFuzzer)
#   pip         pip install . into a fresh virtual environment, offline, and one filter call from
#               outside the checkout (scripts/pip-check.sh; its CMake build lives in build-pip/)
#   windows     the library and the tool compiled for Windows, and the platform layer's test run
#               under Wine (scripts/windows-check.sh)
# With arguments it runs the stages named, in the order given; `quick` is the
# release stage alone, the loop of everyday work:
#   bash scripts/test.sh quick
#   bash scripts/test.sh format headers
# Builds run with as many jobs as there are cores, or TARSEL_JOBS. The summary
# ends with the time each stage took. Exits non-zero if any stage fails.
set -uo pipefail
cd "$(dirname "$0")/.."

stages=(format release headers scalar sanitizers tsan fuzz pip windows)
if [ $# -eq 0 ]; then
  chosen=("${stages[@]}")
else
  chosen=()
  for stage in "$@"; do
    case " quick ${stages[*]} " in
      *" $stage "*) ;;
      *)
        echo "unknown stage: $stage (stages: quick ${stages[*]})" >&2
        exit 2
        ;;
    esac
    [ "$stage" = quick ] && stage=release
    chosen+=("$stage")
  done
fi

bash scripts/install-deps.sh || exit 1
jobs=${TARSEL_JOBS:-$(nproc)}
failed=()
summary=()
times=()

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

release_flags=(-DCMAKE_BUILD_TYPE=Release -DTARSEL_BUILD_TESTS=ON -DTARSEL_BUILD_PYTHON=ON)

stage_format() {
  echo "=== Formatting"
  local sources
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t sources < <(git ls-files -- 'filter/*.cpp' 'filter/*.h' 'tool/*.cpp' 'tool/*.h' 'tests/*.cpp' \
      'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'python/*.cpp' 'python/*.h')
  else
    mapfile -t sources < <(find filter tool tests bench python \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null | sort)
  fi
  if clang-format --dry-run --Werror "${sources[@]}"; then
    summary+=("Formatting: ${#sources[@]} files clean")
  else
    summary+=("Formatting: needs clang-format")
    failed+=("formatting")
  fi
}

stage_release() {
  suite "Release" build "${release_flags[@]}"
}

# Each header in a translation unit of its own; build/ is configured as the
# release stage configures it, but only this target is built.
stage_headers() {
  echo "=== Headers: each alone, in build"
  local log
  log=$(mktemp)
  if cmake -S . -B build "${release_flags[@]}" >"$log" 2>&1 &&
    cmake --build build --target tarsel_headers -j "$jobs" 2>&1 | tee -a "$log" && [ "${PIPESTATUS[0]}" -eq 0 ]; then
    summary+=("Headers: $(find build/headerCheck -name '*.cpp' | wc -l) compile alone")
  else
    cat "$log"
    summary+=("Headers: some do not compile alone")
    failed+=("headers")
  fi
  rm -f "$log"
}

stage_scalar() {
  suite "Scalar roads" build-scalar -DCMAKE_BUILD_TYPE=Release -DTARSEL_BUILD_TESTS=ON -DTARSEL_SCALAR=ON \
    -DTARSEL_BUILD_PYTHON=OFF -DTARSEL_BUILD_BENCH=OFF
}

stage_sanitizers() {
  suite "Sanitizers" build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARSEL_BUILD_TESTS=ON -DTARSEL_SANITIZE=ON \
    -DTARSEL_BUILD_PYTHON=OFF -DTARSEL_BUILD_BENCH=OFF
}

stage_tsan() {
  suite "ThreadSanitizer" build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARSEL_TSAN=ON
}

# The fuzz targets run side by side, 20 s each (scripts/fuzz.sh runs them longer).
stage_fuzz() {
  suite "Fuzzing" build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DTARSEL_FUZZ=ON \
    -DTARSEL_FUZZ_SECONDS=20
}

stage_pip() {
  echo "=== pip install"
  if CMAKE_BUILD_PARALLEL_LEVEL=$jobs bash scripts/pip-check.sh; then
    summary+=("pip install: a fresh venv imports and runs tarsel")
  else
    failed+=("pip install")
  fi
}

# Every library and tool source compiled for Windows (a compile, not a run),
# and the platform layer's test run under Wine.
stage_windows() {
  echo "=== Windows compile and platform test"
  local log line
  log=$(mktemp)
  bash scripts/windows-check.sh 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || failed+=("Windows check")
  while IFS= read -r line; do
    summary+=("$line")
  done < <(grep -E '^Windows (compile|run): ' "$log" | tail -n 2)
  rm -f "$log"
}

for stage in "${chosen[@]}"; do
  started=$SECONDS
  "stage_$stage"
  times+=("$stage $((SECONDS - started)) s")
done

echo
echo "=== Summary"
printf '%s\n' "${summary[@]}"
(IFS=,; echo "Times: ${times[*]}" | sed 's/,/, /g')
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All passed."
