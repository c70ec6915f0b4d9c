#!/usr/bin/env bash
# Runs the fuzz targets for longer than the test command does: each target
# for SECONDS (default 600) on one core, all of them side by side.
#   bash scripts/fuzz.sh [-k] [SECONDS] [TARGET...]
# Targets are the names in tests/fuzz/CMakeLists.txt (default: all). Each run
# starts from the seed corpus in tests/fuzz/corpus/TARGET and the inputs of
# earlier runs in build-fuzz/tests/fuzz/fuzz-corpus/TARGET, where it adds what
# it finds. A finding stops its target and is saved in
# build-fuzz/tests/fuzz/fuzz-findings/; with -k the target goes on after
# findings (libFuzzer's fork mode) and saves each of them. At the end, one line
# per target: executions, coverage (cov: edges, ft: features) and findings.
# Exits non-zero if any target found something.
set -uo pipefail
cd "$(dirname "$0")/.."

keepGoing=0
if [ "${1:-}" = "-k" ]; then
  keepGoing=1
  shift
fi
seconds=${1:-600}
shift || true
case "$seconds" in
  '' | *[!0-9]*) echo "usage: $0 [-k] [SECONDS] [TARGET...]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh || exit 1
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DTARSEL_FUZZ=ON \
  -DTARSEL_FUZZ_SECONDS=20 >/dev/null || exit 1
cmake --build build-fuzz -j "$(nproc)" || exit 1

fuzzDir=$PWD/build-fuzz/tests/fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(cd "$fuzzDir" && ls fuzz_* | sed 's/^fuzz_//')
fi
logs=$fuzzDir/fuzz-logs
mkdir -p "$logs" "$fuzzDir/fuzz-findings"

start=$(mktemp)
pids=()
for target in "${targets[@]}"; do
  [ -x "$fuzzDir/fuzz_$target" ] || { echo "no fuzz target $target" >&2; exit 2; }
  mkdir -p "$fuzzDir/fuzz-corpus/$target"
  mode=()
  [ $keepGoing -eq 1 ] && mode=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  echo "fuzz.sh: $target for $seconds s, log in $logs/$target.log"
  "$fuzzDir/fuzz_$target" "${mode[@]}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$fuzzDir/fuzz-findings/$target-" \
    "$fuzzDir/fuzz-corpus/$target" "$PWD/tests/fuzz/corpus/$target" >"$logs/$target.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || status=1
done

echo
for target in "${targets[@]}"; do
  log=$logs/$target.log
  last=$(grep -E '^#[0-9]+:?[[:space:]].*cov: ' "$log" | tail -n 1)
  execs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' | tail -n 1)
  [ -n "$execs" ] || execs=$(echo "$last" | sed -E 's/^#([0-9]+).*/\1/')
  coverage=$(echo "$last" | grep -oE 'cov: [0-9]+ ft: [0-9]+')
  findings=$(find "$fuzzDir/fuzz-findings" -name "$target-*" -newer "$start" | wc -l)
  echo "$target: ${execs:-?} executions, ${coverage:-no coverage line}, $findings findings saved"
  [ "$findings" -eq 0 ] || status=1
done
rm -f "$start"
exit $status
