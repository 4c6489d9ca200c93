# Sourced by the test command: a Wine prefix of our own, one wineserver kept
# alive for the whole run, and the variables that make the end-to-end tests
# run the Windows build too.
#
# The 32-bit program is the one that ships, so it is the one tested. A kernel
# built without 32-bit support (or booted with it off) cannot start any 32-bit
# program, Wine's included: there the 64-bit build of the same sources runs
# the suite, and scripts/check-wine32.sh runs the shipped program through a
# table of its own under qemu-i386, registered only inside namespaces of its
# own (scripts/with-qemu-i386.sh), never for the machine
# (APPEND_FIGURES_WINE32=emulated; native where the kernel starts 32-bit
# programs itself; none where neither works, or where
# APPEND_FIGURES_NO_EMULATOR=1 says not to, APPEND_FIGURES_WINE32_WHY then
# saying why). APPEND_FIGURES_EMULATE_32BIT=1 takes the emulated way on a
# kernel that starts 32-bit programs too, to try it where the kernel does.
wine_dir=/usr/lib/wine
export WINEPREFIX=$PWD/build/wine-prefix
# Quiet, but for Wine's own failure to set up a new process's memory, which
# happens now and then at start-up and must not pass for the program's
# silent failure: the tests start such a run again.
export WINEDEBUG=-all,err+virtual
# No prompts to install Wine's optional .NET and HTML runtimes.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
# binfmt_misc's handlers come before the kernel's own loader: with one for
# 32-bit x86 programs enabled (by someone else: the test command registers
# none for the machine), every such program runs through the emulator.
i386_through_qemu() {
  local entry
  grep -qsx enabled /proc/sys/fs/binfmt_misc/status || return 1
  for entry in /proc/sys/fs/binfmt_misc/*; do
    [[ $(head -n 1 "$entry" 2>/dev/null) == enabled ]] && grep -qs '^interpreter .*/qemu-i386' "$entry" && return 0
  done
  return 1
}
export APPEND_FIGURES_WINE32_WHY=''
if [[ ${APPEND_FIGURES_EMULATE_32BIT:-} != 1 ]] && ! i386_through_qemu && "$wine_dir/wine" --version >/dev/null 2>&1; then
  export APPEND_FIGURES_WINE32=native
elif [[ ${APPEND_FIGURES_NO_EMULATOR:-} == 1 ]]; then
  export APPEND_FIGURES_WINE32=none APPEND_FIGURES_WINE32_WHY="APPEND_FIGURES_NO_EMULATOR=1 says not to run qemu-i386"
elif ! why=$(scripts/with-qemu-i386.sh "$wine_dir/wine" --version 2>&1 >/dev/null); then
  export APPEND_FIGURES_WINE32=none APPEND_FIGURES_WINE32_WHY=${why:-"32-bit Wine does not start even through qemu-i386"}
else
  export APPEND_FIGURES_WINE32=emulated
fi
case $APPEND_FIGURES_WINE32 in
  emulated) echo "NOTICE: this machine starts 32-bit programs only through qemu-i386 (registered in namespaces of the test's own, never for the machine): the 64-bit Windows build runs under Wine, the shipped 32-bit program a table of its own (scripts/check-wine32.sh)" >&2 ;;
  none) echo "NOTICE: this machine cannot start 32-bit programs, and the shipped 32-bit program will not run under Wine here ($APPEND_FIGURES_WINE32_WHY); the 64-bit Windows build runs under Wine instead" >&2 ;;
esac
if [[ $APPEND_FIGURES_WINE32 == native ]]; then
  export APPEND_FIGURES_WINE=$wine_dir/wine
  export APPEND_FIGURES_WINDOWS_BUILD=$PWD/build/windows-x86
else
  export APPEND_FIGURES_WINE=$wine_dir/wine64
  export APPEND_FIGURES_WINDOWS_BUILD=$PWD/build/windows-x64
fi
mkdir -p "$WINEPREFIX"
"$wine_dir/wineserver" -p
trap '"$wine_dir/wineserver" -k 2>/dev/null || true' EXIT
# The first start builds the prefix. Its helper processes stay around and
# would hold any pipe they inherit, so give them none.
scratch=$(mktemp -d)
mkdir "$scratch/Installer"
(cd "$scratch/Installer" && "$APPEND_FIGURES_WINE" "$APPEND_FIGURES_WINDOWS_BUILD/append-figures.exe") </dev/null >/dev/null 2>&1 || true
rm -rf "$scratch"
