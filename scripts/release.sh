#!/usr/bin/env bash
# Builds the 32-bit Windows program and packs it for pack authors:
#   dist/append-figures-<version>-win32.zip
#     Installer/append-figures.exe
#     Installer/append-figures.txt   (what it does, its exit status, messages)
set -euo pipefail
cd "$(dirname "$0")/.."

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

mkdir -p dist
zip=$PWD/dist/append-figures-$version-win32.zip
rm -f "$zip"
(cd "$stage" && cmake -E tar cf "$zip" --format=zip Installer)
echo "$zip"
