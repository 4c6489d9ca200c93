#!/usr/bin/env bash
# Checks that a release is something a pack author can verify: builds it
# twice, from two copies of the source tree at different paths and one after
# the other, and checks that the zips are the same byte for byte, that
# SHA256SUMS accepts them, what the zip holds, that no build path is in it,
# and that the program's version resource carries the project's version.
# Works before a commit: the copies take tracked and untracked, not ignored files.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  printf '\ncheck-release.sh: FAILED: %s\n' "$*" >&2
  exit 1
}

# The copies have no history of their own: both builds take the file times from here.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export SOURCE_DATE_EPOCH
version=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || fail "no x.y.z version in CMakeLists.txt's project(): '$version'"
numbers="${BASH_REMATCH[1]}, ${BASH_REMATCH[2]}, ${BASH_REMATCH[3]}, 0"
name=append-figures-$version-win32.zip

work=$PWD/build/release-check
rm -rf "$work"
# Different names and lengths, so a leaked path changes the bytes.
first=$work/one/append-figures
second=$work/second-copy/src
for copy in "$first" "$second"; do
  mkdir -p "$copy"
  git ls-files -z -co --exclude-standard | while IFS= read -r -d '' file; do
    # Tracked files deleted in the worktree are listed too.
    [[ -e $file ]] && printf '%s\0' "$file"
  done | xargs -0 cp -P --parents -t "$copy"
done

"$first/scripts/release.sh" </dev/null >/dev/null || fail "release.sh failed in $first"
# Later by a couple of seconds at least, so a leaked build time shows even at zip's 2-second grain.
sleep 2
"$second/scripts/release.sh" </dev/null >/dev/null || fail "release.sh failed in $second"

zip1=$first/dist/$name zip2=$second/dist/$name
for zip in "$zip1" "$zip2"; do [[ -f $zip ]] || fail "release.sh wrote no $zip"; done
if ! cmp -s "$zip1" "$zip2"; then
  cmp -l "$zip1" "$zip2" | head -5 >&2 || true
  fail "the two builds of the release differ (bytes above: offset, octal values): $zip1 $zip2"
fi
(cd "$first/dist" && sha256sum -c --strict SHA256SUMS) || fail "sha256sum -c SHA256SUMS rejects $first/dist"
grep -q " $name\$" "$first/dist/SHA256SUMS" || fail "SHA256SUMS does not name $name"

listing=$(cmake -E tar tf "$zip1")
expected=$'Installer/append-figures.exe\nInstaller/append-figures.txt'
[[ $listing == "$expected" ]] || fail "$name holds, in this order:"$'\n'"$listing"$'\n'"instead of:"$'\n'"$expected"

unpacked=$work/unpacked
mkdir "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$zip1")
exe=$unpacked/Installer/append-figures.exe
cmp -s "$exe" "$first/build/windows-x86/append-figures.exe" || fail "the program in $name is not the one built"
for copy in "$first" "$second"; do
  ! grep -qaF "$copy" "$zip1" "$exe" || fail "a build path ($copy) is in the release"
done
scripts/check-windows-exe.sh "$exe" pei-i386 || fail "the program in $name is not a bare-Windows console program"
# The PE header's TimeDateStamp, 8 bytes into the header that e_lfanew points to: no link time.
pe_header=$(($(od -An -tu4 -j 60 -N 4 "$exe")))
link_time=$(($(od -An -tu4 -j $((pe_header + 8)) -N 4 "$exe")))
((link_time == 0)) || fail "the program's header holds a link time ($link_time): link with --no-insert-timestamp"

# windres reads the resources back out of the program and prints them as a resource script.
resources=$(i686-w64-mingw32-windres -J coff -O rc -i "$exe") || fail "windres cannot read the resources of $exe"
expect() {  # expect WHAT LINE-PATTERN
  grep -qE "^[[:space:]]*$2[[:space:]]*\$" <<<"$resources" ||
    fail "the version resource lacks $1 (want a line matching '$2'); it reads:"$'\n'"$resources"
}
expect "FILEVERSION $numbers" "FILEVERSION $numbers"
expect "PRODUCTVERSION $numbers" "PRODUCTVERSION $numbers"
expect "FileVersion $version" "VALUE \"FileVersion\", \"$version\""
expect "ProductVersion $version" "VALUE \"ProductVersion\", \"$version\""
expect "OriginalFilename append-figures.exe" 'VALUE "OriginalFilename", "append-figures\.exe"'
expect "InternalName" 'VALUE "InternalName", "append-figures"'
expect "ProductName" 'VALUE "ProductName", "append-figures"'
expect "a FileDescription" 'VALUE "FileDescription", "[^"]+"'
expect "the manifest (resource 1, type 24)" '1 24 /\* RT_MANIFEST \*/'
grep -q 'requestedExecutionLevel level=""asInvoker""' <<<"$resources" || fail "the manifest in $exe does not ask for asInvoker"

rm -rf "$work"
echo "release $name: two builds identical, SHA256SUMS accepted, version resource $version"
