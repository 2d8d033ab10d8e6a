#!/usr/bin/env bash
# Creates .venv-ft, the test environment of the free-threaded build: a
# CPython 3.13 configured with --disable-gil (python3.13t), built once from
# Debian's trixie source package into a cache outside the work tree, with
# pytest, hypothesis and the wheel build tools. Debian ships no
# free-threaded interpreter, hence the build. Idempotent: a complete cached
# interpreter is reused; building it needs root (sudo is used when present).
set -euo pipefail
cd "$(dirname "$0")/.."

QZ_DEPS_CACHE=${QZ_DEPS_CACHE:-/var/cache/qz-deps}
FT_PREFIX="$QZ_DEPS_CACHE/python3.13t"
FT_PY="$FT_PREFIX/bin/python3.13t"
VENV=${QZ_FT_VENV:-.venv-ft}

log() { printf 'setup-python-ft: %s\n' "$*" >&2; }

# VERSION is written last, so a build that stopped halfway is redone.
ft_cached() {
  [ -f "$FT_PREFIX/VERSION" ] && [ -x "$FT_PY" ] &&
    "$FT_PY" -c 'import sys, sysconfig, ssl, zlib, pip
sys.exit(sys.version_info[:2] != (3, 13) or not sysconfig.get_config_var("Py_GIL_DISABLED"))' 2>/dev/null
}

build_ft() {
  export DEBIAN_FRONTEND=noninteractive
  local apt_updated=0 need p
  apt_update() { if [ "$apt_updated" = 0 ]; then apt-get update -qq; apt_updated=1; fi; }

  # ssl and zlib are what pip needs to fetch and unpack wheels.
  need=""
  for p in gcc make pkg-config dpkg-dev xz-utils zlib1g-dev libssl-dev libffi-dev libbz2-dev liblzma-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need="$need $p"
  done
  if [ -n "$need" ]; then apt_update; apt-get install -y -qq --no-install-recommends $need; fi

  # Only trixie's source is wanted; the entry is the one setup-deps.sh adds
  # on Debian 12, and it is added here when no source of 3.13 is listed.
  if ! apt-cache showsrc python3.13 2>/dev/null | grep -q '^Version: 3\.13\.'; then
    local f=/etc/apt/sources.list.d/qz-trixie-src.sources
    [ -f "$f" ] || printf '%s\n' "Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" > "$f"
    apt_updated=0
    apt_update
  fi

  mkdir -p "$QZ_DEPS_CACHE"
  ft_work=$(mktemp -d "$QZ_DEPS_CACHE/python3.13t.build.XXXXXX")
  trap 'rm -rf "$ft_work"' EXIT
  cd "$ft_work"
  # The index may name versions whose files are not on the mirror yet:
  # try the listed 3.13 versions, newest first.
  local versions got="" v
  versions=$(apt-cache showsrc python3.13 | awk '/^Version:/ {print $2}' | sort -uVr | grep -E '^3\.13\.' || true)
  for v in $versions; do
    log "fetching python3.13 $v source"
    if apt-get source -qq --download-only "python3.13=$v" >/dev/null 2>&1; then got=$v; break; fi
    rm -f ./*.dsc ./*.tar.* 2>/dev/null || true
  done
  [ -n "$got" ] || { log "no python3.13 source package could be downloaded"; exit 1; }
  # Upstream's tree as released: Debian's patches fit its own /usr layout
  # and turn off ensurepip outside a virtual environment.
  dpkg-source -x --no-check --skip-patches ./python3.13_*.dsc src >/dev/null
  cd src
  log "building free-threaded CPython $got into $FT_PREFIX (a few minutes)"
  ./configure --disable-gil --prefix="$FT_PREFIX" --without-ensurepip >configure.log 2>&1 ||
    { tail -30 configure.log; exit 1; }
  make -j"$(nproc)" >make.log 2>&1 || { tail -40 make.log; exit 1; }
  rm -rf "$FT_PREFIX"
  make install >install.log 2>&1 || { tail -40 install.log; exit 1; }
  "$FT_PY" -m ensurepip >ensurepip.log 2>&1 || { tail -20 ensurepip.log; exit 1; }
  printf '%s\n' "$got" > "$FT_PREFIX/VERSION"
  log "python3.13t $got ready"
}

if [ "${1:-}" = --build-only ]; then
  ft_cached || build_ft
  exit 0
fi

if ! ft_cached; then
  if [ "$(id -u)" -eq 0 ]; then
    (build_ft)
  elif command -v sudo >/dev/null 2>&1; then
    sudo -E bash "$PWD/scripts/setup-python-ft.sh" --build-only
  else
    log "python3.13t is not built and building it needs root"; exit 1
  fi
  ft_cached || { log "python3.13t build did not produce a working interpreter"; exit 1; }
fi

if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import pytest' 2>/dev/null ||
   [ "$(readlink -f "$VENV/bin/python")" != "$(readlink -f "$FT_PY")" ]; then
  rm -rf "$VENV"
  "$FT_PY" -m venv "$VENV"
fi
# The newest hypothesis has no wheel for 3.13t and would build a Rust part:
# only a released wheel is taken. Cheap when already satisfied.
"$VENV/bin/python" -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.10" "cmake>=3.25" ninja pytest
"$VENV/bin/python" -m pip install -q --disable-pip-version-check --only-binary :all: hypothesis
