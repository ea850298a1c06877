#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, then the
# fuzz targets for a short bounded time where clang's fuzzer runtime exists.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
# Light optimisation without debug information compiles fastest here, and the
# library's own assertions catch out-of-bounds access in every test.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g0 -D_GLIBCXX_ASSERTIONS"
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300

fuzz_runtime=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | head -1 || true)
if command -v clang++ >/dev/null && [ -n "$fuzz_runtime" ]; then
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" -DCORVANE_FUZZ=ON
  fuzz_targets=$(cmake --build build/fuzz --target help | sed -n 's/^\([a-z_]*_fuzz\):.*/\1/p')
  cmake --build build/fuzz -j "$jobs" --target $fuzz_targets
  seconds=${CORVANE_FUZZ_SECONDS:-20}
  for fuzzer in $(find build/fuzz -type f -name '*_fuzz' -perm -u+x | sort); do
    echo "Fuzzing $(basename "$fuzzer") for ${seconds}s"
    corpus="build/fuzz/corpus/$(basename "$fuzzer")"
    mkdir -p "$corpus"
    log="build/fuzz/$(basename "$fuzzer").log"
    if ! "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix=build/fuzz/ \
         "$corpus" >"$log" 2>&1; then
      tail -60 "$log"
      echo "$(basename "$fuzzer") found a failure; the input is saved under build/fuzz/." >&2
      exit 1
    fi
    grep -E '^Done [0-9]+ runs' "$log" || tail -1 "$log"
  done
else
  echo "Skipping fuzz targets: clang's fuzzer runtime is not installed."
fi
echo "All tests passed."
