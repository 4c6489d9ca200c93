#!/usr/bin/env bash
# Installs, from Debian's packages, what the named parts of the build need:
#   build    compiler and CMake: all the program needs
#   native   the same, and GoogleTest, RapidCheck, clang-format for the tests
#   windows  MinGW-w64 cross compilers, Wine (64-bit and 32-bit), zip, the
#            glibc locales the console tests run Wine in, and a virtual X
#            server with xdotool for the console window test
#   release  what scripts/release.sh needs and nothing more: CMake, the
#            32-bit MinGW-w64 cross compiler and its binutils, zip (no Wine,
#            no test libraries, no locales)
#   wine32   where the kernel cannot start 32-bit programs: qemu-user, whose
#            qemu-i386 starts 32-bit Wine inside namespaces of the test's own
#            (scripts/with-qemu-i386.sh); nothing is registered for the machine
#   clang    clang with its sanitizer and libFuzzer runtimes
#   bench    hyperfine, strace, GNU time
#   signing  osslsigncode and openssl, for signed releases and their test
# Does nothing when everything is already there.
set -euo pipefail
# Reads locale -a and dpkg.
export LC_ALL=C

packages=()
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
    release)
      need cmake cmake
      need i686-w64-mingw32-g++-posix g++-mingw-w64-i686-posix
      need i686-w64-mingw32-objdump binutils-mingw-w64-i686
      need zip zip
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
      # Only where the kernel cannot start 32-bit programs itself.
      /usr/lib/wine/wine --version >/dev/null 2>&1 || need qemu-i386 qemu-user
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

install() {  # install PACKAGE...
  echo "installing: $*"
  # 32-bit Wine comes from Debian's i386 architecture.
  if [[ " $* " == *:i386\ * ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

if ((${#packages[@]} + ${#locales[@]})); then
  if [[ $(id -u) != 0 ]]; then
    {
      echo "install-deps.sh: missing: ${packages[*]} ${locales[*]/%/.UTF-8 locale}"
      echo "install them as root with: sudo $(realpath "$0") $*"
    } >&2
    exit 1
  fi
  ((${#packages[@]} == 0)) || install "${packages[@]}"
  for language in "${locales[@]}"; do
    echo "generating the $language.UTF-8 locale"
    localedef -i "$language" -f UTF-8 "$language.UTF-8"
  done
fi
