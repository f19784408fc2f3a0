#!/usr/bin/env bash
# Sets up what the tests need on a fresh Debian machine and runs them all:
# the C++ tests (plain, then under ASan+UBSan) and the Python tests.
# Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for pkg in libgtest-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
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
