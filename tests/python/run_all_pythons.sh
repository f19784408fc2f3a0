#!/usr/bin/env bash
# Builds and tests the Python module once per interpreter given, each in its
# own virtual environment, so that nothing depends on one Python version.
#
#   tests/python/run_all_pythons.sh python3 ~/.pyenv/versions/3.13.0/bin/python
#
# Each interpreter gets build/venv-<major.minor>; `pip install .` there builds
# the module for that interpreter (in build/<wheel tag>), then pytest runs the
# suite against the installed module. Extra pytest arguments may follow `--`.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"

interpreters=()
while [[ $# -gt 0 && "$1" != "--" ]]; do
  interpreters+=("$1")
  shift
done
[[ "${1:-}" == "--" ]] && shift
if [[ ${#interpreters[@]} -eq 0 ]]; then
  echo "usage: $0 PYTHON [PYTHON...] [-- PYTEST_ARGS...]" >&2
  exit 2
fi

for python in "${interpreters[@]}"; do
  version="$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  venv="build/venv-$version"
  echo "=== Python $version ($python) in $venv"
  if [[ ! -x "$venv/bin/python" ]]; then
    "$python" -m venv "$venv"
  fi
  "$venv/bin/python" -m pip install --quiet -r tests/python/requirements.txt
  "$venv/bin/python" -m pip install --quiet --force-reinstall --no-deps .
  # Run from the tests folder's parent with the venv's interpreter, so the
  # module comes from the venv's site-packages, not from the source tree.
  "$venv/bin/python" -m pytest tests/python "$@"
done
