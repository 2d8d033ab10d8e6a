#!/usr/bin/env bash
# Installs what the benchmarks measure against: msgpack-c's C++ headers
# (Debian's libmsgpack-cxx-dev) for objects_bench; gRPC's C++ library
# (Debian's libgrpc++-dev) for the gRPC side of grpc_race_bench; and in
# .venv the msgpack and msgspec packages for bench/bench_objects.py and
# grpcio for the server bench/bench_grpc_race.py races against. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."

log() { printf 'setup-bench: %s\n' "$*" >&2; }

missing=()
for p in libmsgpack-cxx-dev libgrpc++-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { log "${missing[*]} missing and not root"; exit 1; }
    sudo=sudo
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[ -x .venv/bin/python ] || { log ".venv missing: run scripts/setup-python.sh"; exit 1; }
.venv/bin/python -m pip install -q --disable-pip-version-check msgpack msgspec grpcio
