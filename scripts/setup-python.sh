#!/usr/bin/env bash
# Creates the project's virtual environments: .venv with the newest
# interpreter >= 3.12 found (3.13 preferred) and, when a 3.12 interpreter is
# present as well, .venv312, so that the one abi3 wheel is tested on both.
set -euo pipefail
cd "$(dirname "$0")/.."

find_python() { # minor version -> path of an interpreter, or nothing
  local minor=$1 c
  for c in "$(command -v "python3.$minor" 2>/dev/null || true)" \
           /usr/bin/python3."$minor" /usr/local/bin/python3."$minor" \
           "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3."$minor".*/bin/python3."$minor"; do
    [ -n "$c" ] && [ -x "$c" ] || continue
    if "$c" -c "import sys, venv; sys.exit(sys.version_info[:2] != (3, $minor))" 2>/dev/null; then
      echo "$c"; return 0
    fi
  done
  return 1
}

make_venv() { # dir python packages...
  local dir=$1 py=$2; shift 2
  if [ ! -x "$dir/bin/python" ] || ! "$dir/bin/python" -c 'import pytest' 2>/dev/null; then
    rm -rf "$dir"
    "$py" -m venv "$dir"
    "$dir/bin/python" -m pip install -q --upgrade pip
  fi
  # Cheap when already satisfied.
  "$dir/bin/python" -m pip install -q --disable-pip-version-check "$@"
}

main=""
for minor in 13 14 12; do
  if main=$(find_python "$minor"); then break; fi
done
[ -n "$main" ] || { echo "setup-python: no Python >= 3.12 found" >&2; exit 1; }
make_venv .venv "$main" "scikit-build-core>=0.10" "cmake>=3.25" ninja pytest hypothesis
if py312=$(find_python 12) && [ "$py312" != "$main" ]; then
  make_venv .venv312 "$py312" pytest hypothesis
fi
