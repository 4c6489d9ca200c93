#!/usr/bin/env bash
# Builds the 32-bit Windows program and packs it for pack authors:
#   dist/append-figures-<version>-win32.zip
#     Installer/append-figures.exe
#     Installer/append-figures.txt   (what it does, its exit status, messages)
#   dist/SHA256SUMS                  (for: cd dist && sha256sum -c SHA256SUMS)
# The zip is the same byte for byte wherever and whenever it is built from the
# same commit: its file times are SOURCE_DATE_EPOCH (from the environment, else
# the last commit's time), its order and permissions are fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  if ! SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || [[ -z $SOURCE_DATE_EPOCH ]]; then
    # 1980-01-01, the earliest time a zip entry can hold.
    SOURCE_DATE_EPOCH=315532800
    echo "release.sh: warning: no SOURCE_DATE_EPOCH and no git history; file times set to 1980-01-01" >&2
  fi
fi
[[ $SOURCE_DATE_EPOCH =~ ^[0-9]+$ ]] && ((SOURCE_DATE_EPOCH >= 315532800)) ||
  { echo "release.sh: SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH is not a time from 1980 on, in seconds" >&2; exit 1; }
export SOURCE_DATE_EPOCH
# Zip entries hold local time.
export TZ=UTC

scripts/install-deps.sh native windows
cmake --preset windows-x86 >/dev/null
cmake --build build/windows-x86 --target append-figures
scripts/check-windows-exe.sh build/windows-x86/append-figures.exe pei-i386

version=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/Installer"
cp build/windows-x86/append-figures.exe "$stage/Installer/"
# Windows line ends, for Notepad.
sed 's/$/\r/' docs/append-figures.txt >"$stage/Installer/append-figures.txt"
chmod 0755 "$stage/Installer/append-figures.exe"
chmod 0644 "$stage/Installer/append-figures.txt"
touch -d "@$SOURCE_DATE_EPOCH" "$stage/Installer/append-figures.exe" "$stage/Installer/append-figures.txt"

mkdir -p dist
name=append-figures-$version-win32.zip
zip=$PWD/dist/$name
rm -f "$zip" dist/SHA256SUMS
# Info-ZIP, not cmake -E tar: the latter's zip entries carry each file's
# inode change time, which no tool can set. -X leaves out uid/gid and the
# extra time fields, -D directory entries; the files go in in this order.
(cd "$stage" && zip -X -D -q "$zip" Installer/append-figures.exe Installer/append-figures.txt)
(cd dist && sha256sum "$name" >SHA256SUMS)
echo "$zip"
