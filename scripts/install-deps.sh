#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# apt-get is only called when something is missing.
set -euo pipefail
PKGS=(
  cmake g++ ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n qt6-gtk-platformtheme
  zlib1g-dev
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  googletest libgtest-dev
  clang libclang-rt-14-dev
  xvfb xauth wine wine64 shellcheck lintian procps desktop-file-utils dpkg tar gzip binutils e2fsprogs
  fonts-noto-cjk
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
