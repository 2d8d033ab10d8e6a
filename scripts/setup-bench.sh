#!/usr/bin/env bash
# Installs what the benchmarks measure against: msgpack-c's C++ headers
# (Debian's libmsgpack-cxx-dev) for objects_bench; gRPC's C++ library
# (Debian's libgrpc++-dev) for the gRPC side of grpc_race_bench; and in
# .venv the msgpack and msgspec packages for bench/bench_objects.py and
# grpcio for the server bench/bench_grpc_race.py races against; and, when
# the project's libcrypto is the static one in the dependency cache, a
# libssl.a of the same OpenSSL source beside it for handshake_bench's TLS 1.3
# reference. Idempotent.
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

# handshake_bench compares our handshake with TLS 1.3 from the same OpenSSL.
# setup-deps.sh builds only libcrypto.a into the cache: build libssl.a from
# the same source version, configured the same way, and add it (with any
# header the cache lacks; present headers are left alone so no build sees
# them change).
QZ_DEPS_CACHE=${QZ_DEPS_CACHE:-/var/cache/qz-deps}
OPENSSL_PREFIX="$QZ_DEPS_CACHE/openssl-3.5"
if [ -f "$OPENSSL_PREFIX/lib/libcrypto.a" ] && [ ! -f "$OPENSSL_PREFIX/lib/libssl.a" ]; then
  version=$(cat "$OPENSSL_PREFIX/VERSION" 2>/dev/null || true)
  [ -n "$version" ] || { log "$OPENSSL_PREFIX/VERSION missing: cannot tell which libssl to build"; exit 1; }
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { log "libssl.a missing and not root"; exit 1; }
    sudo=sudo
  fi
  for tool in dpkg-source perl make gcc; do
    command -v "$tool" >/dev/null 2>&1 || { log "$tool missing: run scripts/setup-deps.sh"; exit 1; }
  done
  # setup-deps.sh added the deb-src entry; the index may predate it.
  if ! apt-cache showsrc openssl 2>/dev/null | grep -qx "Version: $version"; then
    $sudo apt-get update -qq
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (
    cd "$work"
    log "fetching openssl $version source for libssl.a"
    apt-get source -qq --download-only "openssl=$version" >/dev/null
    dpkg-source -x --no-check ./openssl_*.dsc src >/dev/null
    cd src
    log "building libssl $version (a few minutes)"
    ./Configure linux-x86_64 --prefix="$OPENSSL_PREFIX" --libdir=lib \
        --openssldir="$OPENSSL_PREFIX/ssl" no-shared no-module no-tests no-docs \
        no-legacy no-engine >/dev/null
    make -j"$(nproc)" build_generated >/dev/null
    make -j"$(nproc)" libssl.a >/dev/null
    $sudo cp -rn include/openssl "$OPENSSL_PREFIX/include/"
    $sudo cp libssl.a "$OPENSSL_PREFIX/lib/libssl.a.tmp"
    $sudo mv "$OPENSSL_PREFIX/lib/libssl.a.tmp" "$OPENSSL_PREFIX/lib/libssl.a"
  )
  log "libssl $version ready in $OPENSSL_PREFIX/lib"
fi
