#!/usr/bin/env bash
# Checks the sources' formatting, builds with warnings as errors (the API reference
# included) and runs every test; then builds again under
# AddressSanitizer and UndefinedBehaviorSanitizer and runs the tests there too (all but
# the long exhaustive sweeps, which run once, in the optimised build), and the chunk engine's
# tests under ThreadSanitizer.  Last, each fuzz target runs for a short fixed time
# (KELMORA_FUZZ_SECONDS each, 30 by default; KELMORA_SKIP_FUZZ=1 skips them); scripts/fuzz.sh
# runs them longer.  KELMORA_JOBS sets the build and test parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=${KELMORA_JOBS:-$(nproc)}

# Every C and C++ source as the repository's .clang-format lays it out.
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

cmake -S . -B _build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELMORA_WERROR=ON \
      -DKELMORA_BUILD_BENCH=ON >/dev/null
cmake --build _build/test -j "$jobs"
ctest --test-dir _build/test -j "$jobs" --output-on-failure

if [ "${KELMORA_SKIP_SANITIZERS:-0}" != 1 ]; then
    cmake -S . -B _build/sanitize -DCMAKE_BUILD_TYPE=Debug -DKELMORA_WERROR=ON \
          -DKELMORA_SANITIZE=ON >/dev/null
    cmake --build _build/sanitize -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir _build/sanitize -j "$jobs" --output-on-failure -LE "exhaustive|install"
fi

# The chunk engine's tests once more under ThreadSanitizer (its worker threads).
if [ "${KELMORA_SKIP_SANITIZERS:-0}" != 1 ]; then
    cmake -S . -B _build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELMORA_WERROR=ON \
          -DKELMORA_TSAN=ON -DKELMORA_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build _build/tsan -j "$jobs" --target test_chunks_nc
    # die_after_fork=0: the fork() cases start threads in children of a threaded process.
    TSAN_OPTIONS="halt_on_error=1 die_after_fork=0" _build/tsan/tests/test_chunks_nc
fi

if [ "${KELMORA_SKIP_FUZZ:-0}" != 1 ]; then
    KELMORA_JOBS=$jobs scripts/fuzz.sh "${KELMORA_FUZZ_SECONDS:-30}"
fi
