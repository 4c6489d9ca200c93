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
#   release.sh [--group-file NAME] [--dist DIR] [--pkcs12 FILE [--password-file FILE] [--timestamp URL]]
#
# --group-file: the group file the program reads (default group19_figures.txt);
#   a release for another group has the file's name in the zip's name, spelt
#   so that it reads back (see cmake/group_file.cmake), so each group's
#   release has a name of its own.
# --dist: where the release goes (default dist/ in this tree); the folder
#   that holds it must be writable too: the new one is made beside it.
# --pkcs12: signs the program in the zip with this certificate and key; its
#   password comes from --password-file, else from APPEND_FIGURES_SIGN_PASSWORD.
#   dist/ then also holds the program unsigned, append-figures-...-unsigned.exe.
#   --timestamp: an RFC 3161 timestamp server.
#   The password file's first line is the password, without its line end
#   (LF, or CR LF as Notepad writes it); it is read once, so a pipe will do.
# Beside the zip, append-figures-...-win32.buildinfo: the commit, whether the
# tree was clean, and the tools' versions it was built with.
# dist/SHA256SUMS covers every release file in dist/, from this run and earlier
# ones. dist/ changes only once everything is built, in one atomic exchange
# (scripts/release-publish.sh): whatever ends a run, SIGKILL and power loss
# included, dist/ is the old release or the new one, each with its sums.
set -euo pipefail
# The tools' words are read (objdump's, git's, zip's): in the C locale.
export LC_ALL=C
# Files given on the command line are the caller's, relative to where it stands.
caller=$PWD
cd "$(dirname "$0")/.."
tree=$PWD
warn() { echo "release.sh: warning: $*" >&2; }

usage() { echo "usage: release.sh [--group-file NAME] [--dist DIR] [--pkcs12 FILE [--password-file FILE] [--timestamp URL]]" >&2; exit 2; }
group=group19_figures.txt pkcs12='' password_file='' timestamp='' unsigned='' sign='' dist=''
while (($#)); do
  (($# >= 2)) || usage
  case $1 in
    --group-file) group=$2 ;;
    --dist) dist=$2 ;;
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
[[ -z $dist || $dist == /* ]] || dist=$caller/$dist
dist=${dist:-$PWD/dist}

# Every temporary file in a folder of the release's own, removed by any stop:
# no name in a shared folder that another user could guess and lay a link at.
private='' stage=''
cleanup() { [[ -z $private ]] || rm -rf -- "$private"; }
source scripts/stop-signals.sh
on_stop cleanup
# Whoever may rename entries in a folder on the way to the private one
# could swap it: each folder up to / must be this user's or root's, and not
# writable by others unless sticky.
private_enough() {
  local folder owner mode
  folder=$(realpath -e -- "$1" 2>/dev/null) && [[ -d $folder && -w $folder ]] || return 1
  while :; do
    read -r owner mode < <(stat -c '%u %a' -- "$folder") || return 1
    [[ $owner == "$EUID" || $owner == 0 ]] && (((8#$mode & 8#022) == 0 || (8#$mode & 8#1000) != 0)) || return 1
    [[ $folder != / ]] || return 0
    folder=$(dirname -- "$folder")
  done
}
tmp=${TMPDIR:-/tmp}
if private_enough "$tmp"; then
  tmp=$(realpath -e -- "$tmp")
else
  warn "TMPDIR=$tmp is not a folder it can write to that only it or root can change: temporary files go to /tmp"
  tmp=/tmp
fi
private=$(mktemp -d "$tmp/append-figures-release.XXXXXX")
# The tools' temporary files too.
export TMPDIR=$private
if [[ -n $password_file ]]; then
  # Read once, as sign-exe.sh reads a password file, for its two runs below.
  [[ -r $password_file ]] || { echo "release.sh: cannot read the password file $password_file" >&2; exit 1; }
  IFS= read -r APPEND_FIGURES_SIGN_PASSWORD <"$password_file" || true
  export APPEND_FIGURES_SIGN_PASSWORD=${APPEND_FIGURES_SIGN_PASSWORD%$'\r'}
  unset APPEND_FIGURES_SIGN_PASSWORD_FILE
fi
# Only what the release needs: no Wine, no test libraries, no locales.
deps=(release)
[[ -z $pkcs12 ]] || deps+=(signing)
scripts/install-deps.sh "${deps[@]}"

# The environment keeps what -D would trim, so a bad name is refused as given.
# It prints what the release's names add for the group.
tag=$(APPEND_FIGURES_GROUP_FILE=$group cmake -P cmake/group_file.cmake)
version=$(sed -n 's/^project([^ ]* VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  { echo "release.sh: project() VERSION in CMakeLists.txt is '$version': it needs three parts, MAJOR.MINOR.PATCH" >&2; exit 1; }

# Where the source comes from. Only a git repository whose top is this tree
# speaks for it: a source tarball unpacked inside another repository would
# take that one's commit and time. Git reads this tree's own history,
# whatever the environment names; another user's repository is not read.
for variable in GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_OBJECT_DIRECTORY GIT_ALTERNATE_OBJECT_DIRECTORIES GIT_COMMON_DIR GIT_NAMESPACE; do
  [[ -z ${!variable+set} ]] ||
    warn "$variable=${!variable} from the environment ignored: the release reads the history of the tree it builds, $tree"
  unset "$variable"
done
# git replace would show HEAD as another commit's tree under HEAD's name.
export GIT_NO_REPLACE_OBJECTS=1
git=(git -c core.fsmonitor=false -c core.untrackedCache=false)
# Whether the files here differ from the commit, by their bytes: git status
# trusts the index, which assume-unchanged and skip-worktree mark as
# unchanged whatever the file holds. Untracked files count as changes, and
# ignored ones where the build reads them (an ignored header is included
# all the same).
tree_differs() {
  local entry meta path paths=() sums=() now=() i
  while IFS= read -r -d '' entry; do
    meta=${entry%%$'\t'*} path=${entry#*$'\t'}
    read -r mode _ sum <<<"$meta"
    case $mode in
      100644 | 100755)
        [[ -f $path && ! -L $path && $path != *$'\n'* ]] || return 0
        paths+=("$path") sums+=("$sum") ;;
      120000)
        [[ -L $path && $(printf %s "$(readlink -- "$path")" | "${git[@]}" hash-object --stdin) == "$sum" ]] || return 0 ;;
    esac
  done < <("${git[@]}" ls-tree -r -z HEAD)
  ((${#paths[@]} == 0)) || mapfile -t now < <(printf '%s\n' "${paths[@]}" | "${git[@]}" hash-object --no-filters --stdin-paths)
  ((${#now[@]} == ${#sums[@]})) || return 0
  for i in "${!sums[@]}"; do [[ ${now[i]} == "${sums[i]}" ]] || return 0; done
  [[ -n $("${git[@]}" ls-files --others --exclude-standard | head -c 1) ||
    -n $("${git[@]}" ls-files --others -- Installer cmake ':(glob)*' | head -c 1) ]]
}
commit='' clean='' foreign=''
if ! top=$("${git[@]}" rev-parse --show-toplevel 2>&1); then
  if [[ $top == *"dubious ownership"* ]]; then
    # Git let into another user's repository obeys its settings, and some
    # run programs (gpg.program, a pager): it is not read at all.
    foreign=yes
    [[ -n ${SOURCE_DATE_EPOCH:-} ]] || {
      echo "release.sh: git calls this tree another user's (\"dubious ownership\"); its commit and time are not read, since its git settings could run that user's programs. Set SOURCE_DATE_EPOCH to the commit's time (the owner's git log -1 --format=%ct), or release as the tree's owner" >&2
      exit 1
    }
    warn "git calls this tree another user's (\"dubious ownership\"): its commit and tree are not read; the build-info file says so"
  fi
  top=''
fi
if [[ -n $top ]]; then
  if [[ $(realpath "$top") != "$(realpath "$tree")" ]]; then
    warn "this source lies inside another git repository ($top), whose history is not its own: no commit taken from it"
  else
    commit=$("${git[@]}" rev-parse -q --verify HEAD 2>/dev/null) || commit=''
    if [[ -n $commit ]]; then
      if tree_differs; then
        clean=no
        warn "the tree's files differ from commit $commit (or files not in it are there): this release is not that commit's (git status says which, unless a file is marked assume-unchanged or skip-worktree)"
      else
        clean=yes
      fi
    fi
  fi
fi
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  if [[ -n $commit ]]; then
    # No signature checked: gpg.program is a program the settings name,
    # and may be another user's where safe.directory lets git in.
    SOURCE_DATE_EPOCH=$("${git[@]}" log -1 --no-show-signature --format=%ct)
  else
    # 1980-01-01, the earliest time a zip entry can hold.
    SOURCE_DATE_EPOCH=315532800
    warn "no SOURCE_DATE_EPOCH and no git history of this tree; file times set to 1980-01-01"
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

# A certificate Windows would reject, or a wrong password, is told before the build.
[[ -z $pkcs12 ]] || scripts/sign-exe.sh --check "$pkcs12" || { echo "release.sh: not signed; dist/ left as it was" >&2; exit 1; }

mkdir -p "$dist" 2>/dev/null && [[ -w $dist ]] ||
  { echo "release.sh: cannot write to $dist; name another folder with --dist DIR" >&2; exit 1; }
dist=$(realpath "$dist")
# The new dist/ is made beside it, then swapped in.
[[ -w $(dirname "$dist") ]] ||
  { echo "release.sh: cannot write to $(dirname "$dist"), where the new $dist is made before it takes its place; name another folder with --dist DIR" >&2; exit 1; }
# The build folder is in the tree, or, where the tree cannot be written, in
# a temporary folder.
# Another user's tree is not built in: its owner could swap build/ for a
# link to a folder of root's.
if [[ -O $tree && ! -L build ]] && mkdir -p build 2>/dev/null && [[ -O build && ! -L build && -w build ]]; then
  builds=$tree/build
  # One release at a time in this tree: two would share the build folder.
  # The lock is on the folder itself, opened for reading: no file is made,
  # followed or truncated.
  exec 8<build
  flock -n 8 || { echo "release.sh: waiting for another release in this tree to finish" >&2; flock 8; }
else
  builds=$private/build
  mkdir "$builds"
  if [[ -O $tree ]]; then
    echo "release.sh: this source tree's build folder is a link, another user's, or cannot be written: building in $builds" >&2
  else
    echo "release.sh: this source tree is another user's, or cannot be written: building in $builds" >&2
  fi
fi
base=append-figures-$version$tag
name=$base-win32.zip
info=$base-win32.buildinfo
unsigned=$base-win32-unsigned.exe

# A folder of the release's own, made afresh: a developer's build folder may
# hold other flags, and compiler flags in the environment would reach a new
# one, as would CMake's own variables (a compiler launcher, a toolchain).
for variable in $(compgen -e | grep '^CMAKE_' || true); do
  warn "$variable=${!variable} from the environment ignored: it would change the build"
  unset "$variable"
done
build=$builds/release-x86$tag
rm -rf "$build"
env -u CFLAGS -u CXXFLAGS -u CPPFLAGS -u LDFLAGS -u RCFLAGS \
  cmake --preset windows-x86 -B "$build" "-DAPPEND_FIGURES_GROUP_FILE=$group" >/dev/null
cmake --build "$build" --target append-figures
scripts/check-windows-exe.sh "$build/append-figures.exe" pei-i386

stage=$private/stage
mkdir -p "$stage/Installer" "$stage/out"
if [[ -n $pkcs12 ]]; then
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

# Info-ZIP, not cmake -E tar: the latter's zip entries carry each file's
# inode change time, which no tool can set. -X leaves out uid/gid and the
# extra time fields, -D directory entries; the files go in in this order.
# zip takes options from ZIP and ZIPOPT in the environment too.
(cd "$stage" && env -u ZIP -u ZIPOPT zip -X -D -q "$name" Installer/append-figures.exe Installer/append-figures.txt)
files=("$name")
[[ -z $pkcs12 ]] || files+=("$unsigned")

# Where the release came from, as a Debian .buildinfo says it: the same
# commit built with the same tools' versions gives the same zip. Tools by
# their own word and by Debian's package version, where dpkg knows them.
tool() { printf ' %s: %s\n' "$1" "$("$@" 2>&1 | grep -m1 .)"; }
package() { dpkg-query -W -f ' ${Package} ${Version}\n' "$@" 2>/dev/null || true; }
{
  echo "Source: append-figures"
  echo "Version: $version"
  echo "Group-File: $group"
  if [[ -n $foreign ]]; then
    echo "Commit: unknown (not read: the tree belongs to another user)"
  else
    echo "Commit: ${commit:-unknown}"
  fi
  case $clean in
    yes) echo "Tree: clean" ;;
    no) echo "Tree: changed since the commit" ;;
    *) [[ -n $foreign ]] && echo "Tree: unknown (not read: the tree belongs to another user)" ||
      echo "Tree: unknown (no git history of its own)" ;;
  esac
  echo "Source-Date-Epoch: $SOURCE_DATE_EPOCH"
  echo "Signed: $([[ -n $pkcs12 ]] && echo "yes, the program in the zip; $unsigned unsigned" || echo no)"
  echo "Build-Tools:"
  tool cmake --version
  tool i686-w64-mingw32-g++-posix --version
  tool i686-w64-mingw32-ld --version
  tool i686-w64-mingw32-windres --version
  printf ' zip: %s\n' "$(env -u ZIP -u ZIPOPT zip -v | sed -n 's/^This is //p')"
  [[ -z $pkcs12 ]] || tool osslsigncode --version
  echo "Packages:"
  package cmake g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix-runtime binutils-mingw-w64-i686 mingw-w64-i686-dev zip \
    ${pkcs12:+osslsigncode}
  echo "Checksums-Sha256:"
  (cd "$stage" && sha256sum "${files[@]}" | sed 's/^/ /')
} >"$stage/$info"
files+=("$info")

for file in "${files[@]}"; do cp "$stage/$file" "$stage/out/"; done
# A signed release's unsigned program goes with an unsigned release of the same name.
gone=()
[[ -n $pkcs12 ]] || gone+=("$unsigned")
scripts/release-publish.sh "$dist" "$stage/out" "${gone[@]}"
echo "$dist/$name"
