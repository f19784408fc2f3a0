#!/usr/bin/env bash
# Builds the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan) and runs them; with --tsan, builds them with ThreadSanitizer
# instead (build-tsan), which is what the multi-threaded tests are for.
#   tools/sanitize.sh [--tsan]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

if [ "${1:-}" = "--tsan" ]; then
  build="$root/build-tsan"
  cmake -S "$root" -B "$build" "${generator[@]}" -DCUBEFLAT_TESTS=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
  cmake --build "$build" -j2
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir "$build" --output-on-failure -j2
else
  build="$root/build-asan"
  # Debug by default with CUBEFLAT_SANITIZE: unoptimised, every check in place.
  cmake -S "$root" -B "$build" "${generator[@]}" -DCUBEFLAT_TESTS=ON \
    -DCUBEFLAT_SANITIZE=ON -DCUBEFLAT_WERROR=ON -DCMAKE_BUILD_TYPE=Debug
  cmake --build "$build" -j2
  ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "$build" --output-on-failure -j2
fi
