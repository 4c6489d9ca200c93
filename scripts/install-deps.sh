#!/usr/bin/env bash
# Installs, from Debian's packages, what the named parts of the build need:
#   build    compiler and CMake: all the program needs
#   native   the same, and GoogleTest, RapidCheck, clang-format for the tests
#   windows  MinGW-w64 cross compilers, Wine (64-bit and 32-bit), zip, the
#            glibc locales the console tests run Wine in, and a virtual X
#            server with xdotool for the console window test
#   wine32   where the kernel cannot start 32-bit programs: qemu-user, and
#            qemu-i386 registered with binfmt_misc as their handler, so that
#            32-bit Wine runs the shipped program (for the test command; the
#            release needs no Wine)
#   clang    clang with its sanitizer and libFuzzer runtimes
#   bench    hyperfine, strace, GNU time
#   signing  osslsigncode and openssl, for signed releases and their test
# Does nothing when everything is already there.
set -euo pipefail

packages=() wine32=''
need() {  # need COMMAND-OR-FILE PACKAGE...
  if [[ $1 == /* ]]; then [[ -e $1 ]] && return; else command -v "$1" >/dev/null && return; fi
  shift
  packages+=("$@")
}
locales=()
need_locale() {  # need_locale LANGUAGE_TERRITORY, in UTF-8
  locale -a 2>/dev/null | grep -qix "$1.utf8" || locales+=("$1")
}

for part in "$@"; do
  case $part in
    build)
      need g++ g++
      need cmake cmake
      ;;
    native)
      need g++ g++
      need cmake cmake
      need clang-format clang-format
      need /usr/include/gtest/gtest.h libgtest-dev googletest
      # The chaos run's scenarios: generated, shrunk to the smallest failing
      # one and replayed by seed, which a property-based testing library does
      # and a hand-written generator would only copy.
      need /usr/include/rapidcheck.h librapidcheck-dev
      ;;
    windows)
      need i686-w64-mingw32-g++-posix g++-mingw-w64-i686-posix
      need x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix
      need i686-w64-mingw32-windres binutils-mingw-w64-i686
      need x86_64-w64-mingw32-objdump binutils-mingw-w64-x86-64
      need /usr/lib/wine/wine64 wine64
      need /usr/lib/wine/wine wine32:i386
      # release.sh packs with it: the only zip maker at hand whose output is reproducible.
      need zip zip
      # Wine shows a console's text in a terminal in the terminal's charset,
      # which takes the glibc locale: without it every character outside
      # ASCII comes out as "?". The console tests run in these languages.
      need /usr/share/i18n/locales/ru_RU locales
      for language in ru_RU pt_BR ja_JP; do need_locale "$language"; done
      # Closing a console window and Ctrl-Break reach a program only through
      # a real console window: Wine draws one on an X display, and the
      # console window test closes it and types into it with xdotool.
      need Xvfb xvfb
      need xdotool xdotool
      ;;
    wine32)
      need /usr/lib/wine/wine wine32:i386
      wine32=yes
      ;;
    clang)
      need clang clang
      need /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a libclang-rt-14-dev
      ;;
    signing)
      # Signs Windows programs (Authenticode) from Linux, and removes and
      # verifies signatures; nothing else in Debian does.
      need osslsigncode osslsigncode
      # Makes the throw-away certificates the signing test signs with.
      need openssl openssl
      ;;
    bench)
      need hyperfine hyperfine
      need strace strace
      need /usr/bin/time time
      ;;
    *) echo "install-deps.sh: unknown part: $part" >&2; exit 2 ;;
  esac
done

# The 32-bit Wine loader, or the emulator registered for it, answers.
starts_wine32() { /usr/lib/wine/wine --version >/dev/null 2>&1; }

install() {  # install PACKAGE...
  echo "installing: $*"
  # 32-bit Wine comes from Debian's i386 architecture.
  if [[ " $* " == *:i386\ * ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# A kernel built or booted without 32-bit support starts no 32-bit program,
# Wine's loader included. qemu-i386, registered with binfmt_misc as the
# handler of 32-bit x86 programs, starts them instead (slowly): flags O and
# C so that it gets the program open and its set-user-ID rights, F so that
# the handler is found wherever the program runs.
emulate_i386() {
  local misc=/proc/sys/fs/binfmt_misc
  local magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  local mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  # Only root may; the test command's NOTICE says what runs instead.
  [[ $(id -u) == 0 ]] || return 0
  command -v qemu-i386 >/dev/null || install qemu-user
  # One that is there but does not start Wine (switched off, or a stale path) goes.
  [[ ! -e $misc/qemu-i386 ]] || echo -1 >"$misc/qemu-i386" 2>/dev/null || true
  if { [[ -e $misc/register ]] || mount -t binfmt_misc binfmt_misc "$misc" 2>/dev/null; } &&
    printf '%s' ":qemu-i386:M::$magic:$mask:$(command -v qemu-i386):OCF" >"$misc/register" 2>/dev/null &&
    starts_wine32; then
    echo "this kernel cannot start 32-bit programs: qemu-i386 now starts them (binfmt_misc), so 32-bit Wine runs through it"
  else
    # A handler that does not start Wine must not make the tests believe it does.
    [[ ! -e $misc/qemu-i386 ]] || echo -1 >"$misc/qemu-i386" 2>/dev/null || true
    echo "NOTICE: this kernel cannot start 32-bit programs and refused qemu-i386 as their handler; the shipped program will not run under Wine here" >&2
  fi
}

if ((${#packages[@]} + ${#locales[@]})); then
  if [[ $(id -u) != 0 ]]; then
    echo "install-deps.sh: missing, install them as root: ${packages[*]} ${locales[*]/%/.UTF-8}" >&2
    exit 1
  fi
  ((${#packages[@]} == 0)) || install "${packages[@]}"
  for language in "${locales[@]}"; do
    echo "generating the $language.UTF-8 locale"
    localedef -i "$language" -f UTF-8 "$language.UTF-8"
  done
fi
if [[ -n $wine32 ]] && ! starts_wine32; then emulate_i386; fi
