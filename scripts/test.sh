#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, then the
# fuzz targets for a short bounded time where clang's fuzzer runtime exists.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300

fuzz_runtime=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | head -1 || true)
if command -v clang++ >/dev/null && [ -n "$fuzz_runtime" ]; then
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON
  cmake --build build/fuzz -j "$jobs"
  seconds=${CORVANE_FUZZ_SECONDS:-20}
  for fuzzer in $(find build/fuzz -type f -name '*_fuzz' -perm -u+x | sort); do
    echo "Fuzzing $(basename "$fuzzer") for ${seconds}s"
    corpus="build/fuzz/corpus/$(basename "$fuzzer")"
    mkdir -p "$corpus"
    "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>&1 | tail -3
  done
else
  echo "Skipping fuzz targets: clang's fuzzer runtime is not installed."
fi
echo "All tests passed."
