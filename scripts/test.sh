#!/usr/bin/env bash
# Installs what is missing, builds the tree once and runs every test program,
# then each fuzz target from its seed corpus for its share of one time budget.
#
# With clang and its fuzzer runtime (scripts/install-deps.sh installs both) the
# one build is sanitized (AddressSanitizer, UBSan) with libraries instrumented
# for the fuzz targets; without them it is a plain build with the default
# compiler and no fuzz targets. CORVANE_FUZZ_BUDGET is the total number of
# seconds the fuzz targets get, shared among them (default 60, 0 skips them).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
fuzz_runtime=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | head -1 || true)
if command -v clang++ >/dev/null && [ -n "$fuzz_runtime" ]; then
  build=build/test
  export CC=clang CXX=clang++
  flavour=(-DCORVANE_SANITIZE=ON)
else
  echo "clang's fuzzer runtime is not installed: a plain build, without sanitizers or fuzz targets."
  build=build/test-plain
  flavour=()
fi

# Light optimisation without debug information compiles fastest (the
# sanitized build compiles the tree's own code without any, see
# cmake/Sanitizers.cmake); the library's assertions catch out-of-bounds
# access that the sanitizers can't. The sanitized build of the whole tree
# takes about 5 GiB (it links its libraries shared, so that its two hundred
# programs don't each carry a copy of them); 8 leaves room for either.
space=8
scripts/need-space.sh "$build" "$space"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g0 -D_GLIBCXX_ASSERTIONS" "${flavour[@]}"
cmake --build "$build" -j "$jobs"

# Any sanitizer report fails its test (the build makes UBSan's fatal too).
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300

manifest="$build/fuzz_targets.tsv"
budget=${CORVANE_FUZZ_BUDGET:-60}
if [ ! -s "$manifest" ] || [ "$budget" -le 0 ]; then
  [ -s "$manifest" ] || echo "No fuzz targets in this build."
  echo "All tests passed."
  exit 0
fi

# Each target starts from a scratch copy of its seed corpus and of the inputs
# that once made it fail, so the tree is never written; the targets run side
# by side, each for its share of the budget.
count=$(wc -l <"$manifest")
share=$((budget / count))
((share >= 1)) || share=1
echo "Fuzzing $count targets for ${share}s each (CORVANE_FUZZ_BUDGET=${budget}s in all)."
names=()
while IFS=$'\t' read -r name program folder; do
  work="$build/fuzz/$name"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  for inputs in "$folder/fuzz_corpus/$name" "$folder/fuzz_regressions/$name"; do
    if [ -d "$inputs" ]; then cp -R "$inputs/." "$work/corpus/"; fi
  done
  echo "$folder" >"$work/folder"
  "$program" -max_total_time="$share" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1 &
  echo $! >"$work/pid"
  names+=("$name")
done <"$manifest"

failed=0
for name in "${names[@]}"; do
  work="$build/fuzz/$name"
  if wait "$(cat "$work/pid")"; then
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$work/log" | tail -1)
    edges=$(grep -o 'cov: [0-9]*' "$work/log" | tail -1 | cut -d' ' -f2)
    corpus=$(grep -o 'corp: [0-9]*' "$work/log" | tail -1 | cut -d' ' -f2)
    echo "$name: ${runs:-?} runs, ${edges:-?} edges covered (cov), ${corpus:-?} inputs in its corpus"
  else
    failed=1
    tail -60 "$work/log"
    folder=$(cat "$work/folder")
    echo "$name failed on the input saved in $work/artifacts/." >&2
    echo "Keep it as a test: copy it to $folder/fuzz_regressions/$name/, then fix the fault." >&2
  fi
done
((failed == 0)) || exit 1
echo "All tests passed."
