#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang-19 (AddressSanitizer and
# UBSan) into build/fuzz and runs each of them: first over its checked-in
# seed corpus, every input once, then for SECONDS of new inputs (default 20;
# 0 runs the corpora only). New inputs go to build/fuzz/found/<target>, a
# failing input to build/fuzz/crashes/<target>-crash-<sha1>.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]      (TARGET without fuzz_, e.g. gzip_body)
#
# Prints libFuzzer's final figures per target (executions, cov, ft) and
# exits non-zero when any target failed to build or found a fault.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${1:-20}
shift $(($# > 0 ? 1 : 0))
build=build/fuzz
mkdir -p "$build"

echo "== build: fuzz targets (clang-19)"
if ! { cmake -S fuzz -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null &&
       cmake --build "$build"; } >"$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log"
  echo "build of the fuzz targets failed"
  exit 1
fi

if (($#)); then
  names=("$@")
else
  names=()
  for f in fuzz/fuzz_*.cpp; do
    n=$(basename "$f" .cpp)
    names+=("${n#fuzz_}")
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
failed=()
for name in "${names[@]}"; do
  program="$build/fuzz_$name"
  corpus="fuzz/corpus/$name"
  found="$build/found/$name"
  mkdir -p "$corpus" "$found" "$build/crashes"
  log="$build/$name.log"
  options=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$build/crashes/$name-" -print_final_stats=1)

  echo "== fuzz: $name (corpus, then ${seconds}s)"
  if ! "$program" "${options[@]}" -runs=0 "$corpus" >"$log" 2>&1; then
    grep -E "ERROR|property violated|runtime error|Test unit written" "$log" | head -n 8
    failed+=("$name (corpus)")
    continue
  fi
  if ((seconds > 0)); then
    if ! "$program" "${options[@]}" -max_total_time="$seconds" "$found" "$corpus" >"$log" 2>&1; then
      grep -E "ERROR|property violated|runtime error|Test unit written" "$log" | head -n 8
      failed+=("$name")
      continue
    fi
  fi
  # "#<runs> DONE cov: <edges> ft: <features> ..." and the final stats.
  grep -E "^#[0-9]+[[:space:]]+DONE|^stat::(new_units_added|peak_rss_mb)" "$log" | tr -s ' \t\n' ' ' | sed 's/^/   /'
  echo
done

if ((${#failed[@]})); then
  printf 'FAILED: fuzz %s\n' "${failed[@]}"
  exit 1
fi
echo "all fuzz targets passed"
