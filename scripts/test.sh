#!/usr/bin/env bash
# Sets up what the tests need on a fresh Debian machine and runs them all:
# the C++ tests (plain, then under ASan+UBSan), the Python tests against an
# ASan+UBSan module, a short fuzz run, and the Python tests on the default
# interpreter and on the newest other one pyenv has. Exits non-zero when any
# test fails.
#   scripts/test.sh [--no-fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for pkg in libgtest-dev clang libclang-rt-14-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
python3 -m pip install -q --disable-pip-version-check cmake ninja

echo "== C++ tests"
cmake -S . -B build/cpp -G Ninja -DCUBEFLAT_TESTS=ON -DCUBEFLAT_WERROR=ON
cmake --build build/cpp -j2
ctest --test-dir build/cpp --output-on-failure -j2

echo "== C++ tests under ASan+UBSan"
cmake -S . -B build/asan -G Ninja -DCUBEFLAT_TESTS=ON -DCUBEFLAT_WERROR=ON \
  -DCUBEFLAT_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build/asan -j2
ctest --test-dir build/asan --output-on-failure -j2

echo "== Python tests against a module built with ASan+UBSan"
bash tools/asan_python.sh

if [[ "${1:-}" != "--no-fuzz" ]]; then
  echo "== Fuzz smoke run"
  bash fuzz/run.sh 60
fi

echo "== Python tests"
pythons=(python3)
default_version="$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
newest="$(ls -d "$HOME"/.pyenv/versions/3.* 2>/dev/null | sort -V | tail -n 1 || true)"
if [[ -n "$newest" && -x "$newest/bin/python" ]] &&
   [[ "$("$newest/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" != "$default_version" ]]; then
  pythons+=("$newest/bin/python")
fi
bash tests/python/run_all_pythons.sh "${pythons[@]}" -- -q
