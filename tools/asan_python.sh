#!/usr/bin/env bash
# Builds the Python module with AddressSanitizer and UndefinedBehaviorSanitizer
# into its own virtual environment (build-asan-py/venv) and runs the Python
# tests against it. The interpreter itself is not instrumented, so the ASan
# runtime must be loaded first (LD_PRELOAD); leak checking is off because the
# interpreter keeps memory until exit by design.
#   tools/asan_python.sh [pytest args...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-asan-py"
venv="$build/venv"
python="${PYTHON:-python3}"

[ -x "$venv/bin/python" ] || "$python" -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check \
  -r "$root/tests/python/requirements.txt"
"$venv/bin/python" -m pip install -q --disable-pip-version-check "$root" \
  --config-settings=build-dir="$build/wheel" \
  --config-settings=cmake.define.CUBEFLAT_SANITIZE=ON \
  --config-settings=cmake.build-type=RelWithDebInfo

cd "$root"
LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
ASAN_OPTIONS=detect_leaks=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
