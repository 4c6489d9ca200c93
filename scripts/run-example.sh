#!/usr/bin/env bash
# Builds the program and runs it on a scratch copy of the sample pack,
# showing the figure list before and after.
set -euo pipefail
cd "$(dirname "$0")/.."

"$(dirname "$0")/install-deps.sh" build
cmake --preset default >/dev/null
cmake --build build/default --target append-figures >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -R examples/. "$scratch/"

show() { echo "== figure_list.txt $1 (^M$ marks a CR LF line end):"; cat -A "$scratch/figure_list.txt"; echo; }
show before
(cd "$scratch/Installer" && "$OLDPWD/build/default/append-figures") && status=0 || status=$?
echo "== exit status: $status"
show after
