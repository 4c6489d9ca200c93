# Sourced by the test command: a Wine prefix of our own, one wineserver kept
# alive for the whole run, and the variables that make the end-to-end tests
# run the Windows build too.
wine_dir=/usr/lib/wine
export WINEPREFIX=$PWD/build/wine-prefix
export WINEDEBUG=-all
# No prompts to install Wine's optional .NET and HTML runtimes.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
mkdir -p "$WINEPREFIX"
"$wine_dir/wineserver" -p
trap '"$wine_dir/wineserver" -k 2>/dev/null || true' EXIT
# The first start builds the prefix. Its helper processes stay around and
# would hold any pipe they inherit, so give them none.
scratch=$(mktemp -d)
mkdir "$scratch/Installer"
(cd "$scratch/Installer" && "$wine_dir/wine64" "$OLDPWD/build/windows-x64/append-figures.exe") </dev/null >/dev/null 2>&1 || true
rm -rf "$scratch"

export APPEND_FIGURES_WINE=$wine_dir/wine64
export APPEND_FIGURES_WINDOWS_EXE=$PWD/build/windows-x64/append-figures.exe
export APPEND_FIGURES_WINDOWS_HOLDER=$PWD/build/windows-x64/hold-file.exe
