#!/usr/bin/env bash
# Installs the native build dependencies from Debian's packages. Idempotent;
# run as root. On Debian 12 it adds bookworm-backports (ngtcp2 1.11) and
# builds libcrypto 3.5 once from Debian's trixie source package into a
# cache outside the work tree.
set -euo pipefail

QZ_DEPS_CACHE=${QZ_DEPS_CACHE:-/var/cache/qz-deps}
OPENSSL_PREFIX="$QZ_DEPS_CACHE/openssl-3.5"

log() { printf 'setup-deps: %s\n' "$*" >&2; }

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then exec sudo -E "$0" "$@"; fi
  log "must run as root"; exit 1
fi

. /etc/os-release
codename=${VERSION_CODENAME:-unknown}
export DEBIAN_FRONTEND=noninteractive

apt_updated=0
apt_update() {
  if [ "$apt_updated" = 0 ]; then apt-get update -qq; apt_updated=1; fi
}

add_source() { # file content
  local f=/etc/apt/sources.list.d/$1
  if [ ! -f "$f" ] || [ "$(cat "$f")" != "$2" ]; then
    printf '%s\n' "$2" > "$f"
    apt_updated=0
  fi
}

missing() { # prints the packages of "$@" that are not installed
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

base_pkgs=(g++ cmake ninja-build pkg-config make libzstd-dev libmimalloc-dev
           libxxhash-dev libgtest-dev libbenchmark-dev clang libclang-rt-dev)

case "$codename" in
  bookworm)
    add_source qz-bookworm-backports.sources "Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
    add_source qz-trixie-src.sources "Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
    # Keep trixie's binaries out of reach: only its source is wanted.
    need=$(missing "${base_pkgs[@]}" dpkg-dev perl)
    if [ -n "$need" ]; then apt_update; apt-get install -y -qq --no-install-recommends $need; fi
    if ! dpkg --compare-versions "$(dpkg-query -W -f='${Version}' libngtcp2-dev 2>/dev/null || echo 0)" ge 1.11; then
      apt_update
      apt-get install -y -qq --no-install-recommends -t bookworm-backports libngtcp2-dev
    fi
    need_openssl_build=1
    ;;
  *)
    need=$(missing "${base_pkgs[@]}" libngtcp2-dev libssl-dev)
    if [ -n "$need" ]; then apt_update; apt-get install -y -qq --no-install-recommends $need; fi
    if dpkg --compare-versions "$(dpkg-query -W -f='${Version}' libssl-dev)" ge 3.5; then
      need_openssl_build=0
    else
      need_openssl_build=1
    fi
    ;;
esac

openssl_cached() {
  [ -f "$OPENSSL_PREFIX/lib/libcrypto.a" ] &&
    grep -Eq 'OPENSSL_VERSION_MINOR +([5-9]|[1-9][0-9])' "$OPENSSL_PREFIX/include/openssl/opensslv.h" 2>/dev/null
}

if [ "$need_openssl_build" = 1 ] && ! openssl_cached; then
  need=$(missing dpkg-dev perl make gcc)
  if [ -n "$need" ]; then apt_update; apt-get install -y -qq --no-install-recommends $need; fi
  apt_update
  work=$(mktemp -d "$QZ_DEPS_CACHE.build.XXXXXX" 2>/dev/null || { mkdir -p "$(dirname "$QZ_DEPS_CACHE")"; mktemp -d "$QZ_DEPS_CACHE.build.XXXXXX"; })
  trap 'rm -rf "$work"' EXIT
  cd "$work"
  # The index may name versions whose files are not on the mirror yet:
  # try the listed 3.5 versions, newest first.
  versions=$(apt-cache showsrc openssl | awk '/^Version:/ {print $2}' | sort -uVr | grep -E '^3\.5\.' || true)
  got=""
  for v in $versions; do
    log "fetching openssl $v source"
    if apt-get source -qq --download-only "openssl=$v" >/dev/null 2>&1; then got=$v; break; fi
    rm -f ./*.dsc ./*.tar.* 2>/dev/null || true
  done
  [ -n "$got" ] || { log "no openssl 3.5 source package could be downloaded"; exit 1; }
  dpkg-source -x --no-check ./openssl_*.dsc src >/dev/null
  cd src
  log "building libcrypto $got into $OPENSSL_PREFIX (a few minutes)"
  ./Configure linux-x86_64 --prefix="$OPENSSL_PREFIX" --libdir=lib \
      --openssldir="$OPENSSL_PREFIX/ssl" no-shared no-module no-tests no-docs \
      no-legacy no-engine >/dev/null
  make -j"$(nproc)" build_generated >/dev/null
  make -j"$(nproc)" libcrypto.a >/dev/null
  rm -rf "$OPENSSL_PREFIX"
  mkdir -p "$OPENSSL_PREFIX/lib" "$OPENSSL_PREFIX/include"
  cp libcrypto.a "$OPENSSL_PREFIX/lib/"
  cp -r include/openssl "$OPENSSL_PREFIX/include/"
  printf '%s\n' "$got" > "$OPENSSL_PREFIX/VERSION"
  log "libcrypto $got ready"
fi
exit 0
