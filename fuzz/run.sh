#!/usr/bin/env bash
# Builds the libFuzzer target (clang, ASan+UBSan) and fuzzes the engine for
# SECONDS (default 60) on one core. Seeds: fuzz/corpus plus the shared real
# PX samples, read in place. New inputs go to build-fuzz/corpus; a crash
# leaves its input in build-fuzz/artifacts/ and makes the script fail.
#   fuzz/run.sh [SECONDS] [extra libFuzzer flags...]
# clang and libFuzzer's runtime come from Debian; the script installs them
# when clang++ is missing.
set -euo pipefail
seconds="${1:-60}"
shift || true
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
# The tests' sample folder: beside the project, or where CUBEFLAT_SAMPLES says.
samples="${CUBEFLAT_SAMPLES:-$root/../shared/px-samples}"

if ! command -v clang++ >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
fi
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$root/fuzz" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j2

mkdir -p "$build/corpus" "$build/artifacts"
seeds=("$root/fuzz/corpus")
[ -d "$samples" ] && seeds+=("$samples")
# Inputs are short: the target itself pads the data section across the
# 65536-byte read boundary. Real samples are cut to max_len when loaded.
# Run from the build folder: with -jobs libFuzzer writes fuzz-N.log to cwd.
cd "$build"
status=0
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
ASAN_OPTIONS=detect_leaks=1 \
"$build/fuzz_convert" "$build/corpus" "${seeds[@]}" \
  -dict="$root/fuzz/px.dict" -max_len=16384 -timeout=10 -rss_limit_mb=4096 \
  -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$build/artifacts/" "$@" >"$build/fuzz.log" 2>&1 || status=$?
# libFuzzer logs every new input; show the end only.
if [ "$status" -ne 0 ]; then
  tail -n 80 "$build/fuzz.log"
  echo "fuzz/run.sh: the fuzz target failed (log: $build/fuzz.log)" >&2
  exit "$status"
fi
grep -E ' cov: ' "$build/fuzz.log" | tail -n 1 || true
grep -E '^(Done|stat::)' "$build/fuzz.log" || true
