#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing:
# GoogleTest, clang and its sanitizer runtime (for the fuzz run),
# clang-format and clang-tidy (for tools/lint.sh), and the compression
# libraries the engine reads gzip, zstd, xz and bzip2 with.
set -euo pipefail

missing=()
for pkg in libgtest-dev clang libclang-rt-14-dev clang-format clang-tidy zlib1g-dev libzstd-dev \
    liblzma-dev libbz2-dev pkg-config; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
