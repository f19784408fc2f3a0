#!/usr/bin/env bash
# Lints the C++ sources: clang-format (.clang-format) must leave every *.h
# and *.cpp under src and tests as it is, and clang-tidy (.clang-tidy) must
# find nothing in the sources under src that the compile database lists:
# the engine and utils always, the binding when pybind11's CMake files are
# found (the database then has its sources; otherwise it is skipped, as its
# headers would be missing). Exits non-zero on any finding.
#   tools/lint.sh [BUILD_DIR]     (default build/lint, for the database)
# clang-format and clang-tidy come from Debian (scripts/system_packages.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${1:-build/lint}"
status=0

echo "== clang-format"
mapfile -t formatted < <(find src tests -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
clang-format --dry-run -Werror "${formatted[@]}" || status=1

echo "== clang-tidy"
configure=(-DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
command -v ninja >/dev/null && configure+=(-G Ninja)
if pybind11_dir="$(python3 -m pybind11 --cmakedir 2>/dev/null)"; then
  configure+=(-DCUBEFLAT_MODULE=ON "-Dpybind11_DIR=$pybind11_dir")
else
  echo "pybind11 not found: the binding is skipped"
fi
cmake -S . -B "$build" "${configure[@]}" >/dev/null
# Only the project's own sources under src; nothing needs building first.
mapfile -t sources < <(python3 - "$build/compile_commands.json" "$root/src/" <<'PY'
import json, os, sys
entries = json.load(open(sys.argv[1]))
files = {os.path.normpath(os.path.join(e["directory"], e["file"])) for e in entries}
print("\n".join(sorted(f for f in files if f.startswith(sys.argv[2]))))
PY
)
printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P 2 clang-tidy -p "$build" --quiet --warnings-as-errors='*' \
  2> >(grep -Ev '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2) ||
  status=1

if [ "$status" -ne 0 ]; then
  echo "tools/lint.sh: findings above" >&2
fi
exit "$status"
