#!/usr/bin/env bash
# Installs what the benchmarks measure against: msgpack-c's C++ headers
# (Debian's libmsgpack-cxx-dev) for objects_bench, and the msgpack and
# msgspec packages in .venv for bench/bench_objects.py. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."

log() { printf 'setup-bench: %s\n' "$*" >&2; }

if ! dpkg-query -W -f='${Status}' libmsgpack-cxx-dev 2>/dev/null | grep -q 'install ok installed'; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { log "libmsgpack-cxx-dev missing and not root"; exit 1; }
    sudo=sudo
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends libmsgpack-cxx-dev
fi

[ -x .venv/bin/python ] || { log ".venv missing: run scripts/setup-python.sh"; exit 1; }
.venv/bin/python -m pip install -q --disable-pip-version-check msgpack msgspec
