#!/usr/bin/env bash
# Builds the program and runs it on a scratch copy of the sample pack,
# showing the figure list before and after. Says each step as it starts;
# the build shows its own progress.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== checking for a C++ compiler and CMake (installed if missing, as root on Debian)"
"$(dirname "$0")/install-deps.sh" build
echo "== configuring the build in build/default (cmake --preset default)"
cmake --preset default >/dev/null
echo "== building the program (cmake --build build/default); the first time takes a minute or so"
cmake --build build/default --target append-figures

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
echo "== copying examples/ to $scratch and running the program in its Installer folder"
cp -R examples/. "$scratch/"

show() { echo "== figure_list.txt $1 (^M$ marks a CR LF line end):"; cat -A "$scratch/figure_list.txt"; echo; }
show before
(cd "$scratch/Installer" && "$OLDPWD/build/default/append-figures") && status=0 || status=$?
echo "== exit status: $status"
show after
