#!/usr/bin/env bash
# Builds the 32-bit Windows program and packs it for pack authors:
#   dist/append-figures-<version>-win32.zip
#     Installer/append-figures.exe
#     Installer/append-figures.txt   (what it does, its exit status, messages)
#   dist/SHA256SUMS                  (for: cd dist && sha256sum -c SHA256SUMS)
# The zip is the same byte for byte wherever and whenever it is built from the
# same commit: it is built in a folder of its own made afresh, whatever a
# developer configured before; its file times are SOURCE_DATE_EPOCH (from the
# environment, else the last commit's time), its order and permissions are fixed.
#
#   release.sh [--group-file NAME] [--pkcs12 FILE [--password-file FILE] [--timestamp URL]]
#
# --group-file: the group file the program reads (default group19_figures.txt);
#   a release for another group has the file's name and a short hash of it in
#   the zip's name, so each group's release has a name of its own.
# --pkcs12: signs the program in the zip with this certificate and key; its
#   password comes from --password-file, else from APPEND_FIGURES_SIGN_PASSWORD.
#   dist/ then also holds the program unsigned, append-figures-...-unsigned.exe.
#   --timestamp: an RFC 3161 timestamp server.
#   The password file's first line is the password, without its line end
#   (LF, or CR LF as Notepad writes it); it is read once, so a pipe will do.
# dist/SHA256SUMS covers every release file in dist/, from this run and earlier
# ones. dist/ changes only once everything is built: a failed run leaves it as
# it was.
set -euo pipefail
# Files given on the command line are the caller's, relative to where it stands.
caller=$PWD
cd "$(dirname "$0")/.."

usage() { echo "usage: release.sh [--group-file NAME] [--pkcs12 FILE [--password-file FILE] [--timestamp URL]]" >&2; exit 2; }
group=group19_figures.txt pkcs12='' password_file='' timestamp='' unsigned='' sign=''
while (($#)); do
  (($# >= 2)) || usage
  case $1 in
    --group-file) group=$2 ;;
    --pkcs12) pkcs12=$2 sign=yes ;;
    --password-file) password_file=$2 ;;
    --timestamp) timestamp=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[[ -n $sign || -z $timestamp$password_file ]] || usage
# An empty name, say from a variable never set, must not give an unsigned release.
[[ -z $sign || -n $pkcs12 ]] || { echo "release.sh: --pkcs12 names no file" >&2; exit 2; }
[[ -z $pkcs12 || $pkcs12 == /* ]] || pkcs12=$caller/$pkcs12
[[ -z $password_file || $password_file == /* ]] || password_file=$caller/$password_file
if [[ -n $password_file ]]; then
  # Read once, as sign-exe.sh reads a password file, for its two runs below.
  [[ -r $password_file ]] || { echo "release.sh: cannot read the password file $password_file" >&2; exit 1; }
  IFS= read -r APPEND_FIGURES_SIGN_PASSWORD <"$password_file" || true
  export APPEND_FIGURES_SIGN_PASSWORD=${APPEND_FIGURES_SIGN_PASSWORD%$'\r'}
  unset APPEND_FIGURES_SIGN_PASSWORD_FILE
fi
# The environment keeps what -D would trim, so a bad name is refused as given.
# It prints what the release's names add for the group.
tag=$(APPEND_FIGURES_GROUP_FILE=$group cmake -P cmake/group_file.cmake)

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  if ! SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || [[ -z $SOURCE_DATE_EPOCH ]]; then
    # 1980-01-01, the earliest time a zip entry can hold.
    SOURCE_DATE_EPOCH=315532800
    echo "release.sh: warning: no SOURCE_DATE_EPOCH and no git history; file times set to 1980-01-01" >&2
  fi
fi
# A zip entry's time runs from 1980 to 2107-12-31 23:59:58 (zip rounds an odd
# second up); past that zip silently wraps it to another year. Leading zeros
# would make bash read the number as octal.
[[ $SOURCE_DATE_EPOCH =~ ^[1-9][0-9]{0,9}$ ]] && ((SOURCE_DATE_EPOCH >= 315532800 && SOURCE_DATE_EPOCH <= 4354819198)) ||
  { echo "release.sh: SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH is not a time from 1980 to 2107, in seconds" >&2; exit 1; }
export SOURCE_DATE_EPOCH
# Zip entries hold local time.
export TZ=UTC

deps=(native windows)
[[ -z $pkcs12 ]] || deps+=(signing)
scripts/install-deps.sh "${deps[@]}"
# A certificate Windows would reject, or a wrong password, is told before the build.
[[ -z $pkcs12 ]] || scripts/sign-exe.sh --check "$pkcs12" || { echo "release.sh: not signed; dist/ left as it was" >&2; exit 1; }

# One release at a time in this tree: two would share the build folder and
# each write SHA256SUMS from what it read before the other's.
mkdir -p build
exec 9>build/release.lock
flock -n 9 || { echo "release.sh: waiting for another release in this tree to finish" >&2; flock 9; }

version=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
base=append-figures-$version$tag
# A folder of the release's own, made afresh: a developer's build folder may
# hold other flags, and compiler flags in the environment would reach a new one.
build=build/release-x86$tag
rm -rf "$build"
env -u CFLAGS -u CXXFLAGS -u CPPFLAGS -u LDFLAGS -u RCFLAGS \
  cmake --preset windows-x86 -B "$build" "-DAPPEND_FIGURES_GROUP_FILE=$group" >/dev/null
cmake --build "$build" --target append-figures
scripts/check-windows-exe.sh "$build/append-figures.exe" pei-i386

stage=$(mktemp -d build/release-stage.XXXXXX)
trap 'rm -rf "$stage"' EXIT
# A signal to this shell alone (kill PID) would end it without the EXIT
# trap; with these it runs.
trap 'exit 130' INT
trap 'exit 143' TERM HUP
mkdir "$stage/Installer"
if [[ -n $pkcs12 ]]; then
  unsigned=$base-win32-unsigned.exe
  cp "$build/append-figures.exe" "$stage/$unsigned"
  scripts/sign-exe.sh "$pkcs12" "$stage/$unsigned" "$stage/Installer/append-figures.exe" "$timestamp" ||
    { echo "release.sh: not signed; dist/ left as it was" >&2; exit 1; }
else
  cp "$build/append-figures.exe" "$stage/Installer/"
fi
# Generated by the build, naming the group file the program reads.
cp "$build/append-figures.txt" "$stage/Installer/append-figures.txt"
chmod 0755 "$stage/Installer/append-figures.exe"
chmod 0644 "$stage/Installer/append-figures.txt"
touch -d "@$SOURCE_DATE_EPOCH" "$stage/Installer/append-figures.exe" "$stage/Installer/append-figures.txt"

name=$base-win32.zip
# Info-ZIP, not cmake -E tar: the latter's zip entries carry each file's
# inode change time, which no tool can set. -X leaves out uid/gid and the
# extra time fields, -D directory entries; the files go in in this order.
# zip takes options from ZIP and ZIPOPT in the environment too.
(cd "$stage" && env -u ZIP -u ZIPOPT zip -X -D -q "$name" Installer/append-figures.exe Installer/append-figures.txt)
(cd "$stage" && sha256sum "$name" ${unsigned:+"$unsigned"} >sums)

# Each rename replaces a file whole; the checksums go last, so they never
# name a file that is not there yet. A stop in between would leave the
# files without their sums: the few renames finish first.
trap '' INT TERM HUP
mkdir -p dist
mv "$stage/$name" dist/
if [[ -n $pkcs12 ]]; then
  mv "$stage/$unsigned" dist/
else
  rm -f "dist/$base-win32-unsigned.exe"
fi
# This release's sums, and those of the other releases still in dist/ as
# they were written: a file changed since keeps failing the check.
{
  cat "$stage/sums"
  if [[ -f dist/SHA256SUMS ]]; then
    # Lines as sha256sum writes them, and as an editor may leave them: CR LF
    # ends, no end on the last, "*" before a name checked in binary mode.
    while read -r sum file || [[ -n $sum ]]; do
      file=${file%$'\r'} file=${file#\*}
      [[ $file == "$name" || $file == "$base-win32-unsigned.exe" || ! -f dist/$file ]] ||
        printf '%s  %s\n' "$sum" "$file"
    done <dist/SHA256SUMS
  fi
} | LC_ALL=C sort -k 2 >"$stage/SHA256SUMS"
mv "$stage/SHA256SUMS" dist/
echo "$PWD/dist/$name"
