#!/usr/bin/env bash
# Checks that a release is something a pack author can verify: builds it
# twice, from two copies of the source tree at different paths and one after
# the other, and checks that the zips are the same byte for byte, that
# SHA256SUMS accepts them, what the zip holds, that no build path is in it,
# and that the program's version resource carries the project's version.
# Then a release for another group's file (named in the zip's name, the
# version resource and the shipped text), and a signed release: made with a
# throw-away certificate authority, its signature verifies, without it the
# program is the unsigned build byte for byte, a wrong password changes
# nothing in dist/, and the signed program passes the byte table under Wine.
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


# A release for another group: the name, with a space, goes into the file
# names and texts as it is.
group="group7 figures.txt"
group_name=append-figures-$version-group7_figures-win32.zip
"$first/scripts/release.sh" --group-file "$group" </dev/null >/dev/null || fail "release.sh --group-file failed"
group_zip=$first/dist/$group_name
[[ -f $group_zip ]] || fail "release.sh --group-file wrote no $group_zip"
(cd "$first/dist" && sha256sum -c --strict SHA256SUMS >/dev/null) || fail "SHA256SUMS does not accept $group_name"
grep -q " $group_name\$" "$first/dist/SHA256SUMS" || fail "SHA256SUMS does not name $group_name"
grouped=$work/grouped
mkdir "$grouped"
(cd "$grouped" && cmake -E tar xf "$group_zip")
[[ $(cmake -E tar tf "$group_zip") == "$expected" ]] || fail "$group_name does not hold the two files in order"
text=$grouped/Installer/append-figures.txt
grep -qF "beside $group" "$text" || fail "the shipped text of $group_name does not name $group"
! grep -q group19_figures "$text" || fail "the shipped text of $group_name names group19_figures.txt"
grep -qaF "$group" "$grouped/Installer/append-figures.exe" || fail "the program in $group_name does not hold $group"
resources=$(i686-w64-mingw32-windres -J coff -O rc -i "$grouped/Installer/append-figures.exe")
expect "a FileDescription naming $group" "VALUE \"FileDescription\", \"[^\"]*$group[^\"]*\""

# Signing, with a certificate authority of the test's own: nothing secret
# is kept anywhere.
keys=$work/keys
mkdir "$keys"
(
  cd "$keys"
  printf 'right password\n' >password
  printf 'wrong password\n' >wrong
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Throw-away test CA" -keyout ca.key -out ca.pem \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -newkey rsa:2048 -nodes -subj "/CN=Throw-away test signer" -keyout signer.key -out signer.csr
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
  openssl x509 -req -days 2 -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile signer.ext -out signer.pem
  openssl pkcs12 -export -inkey signer.key -in signer.pem -passout file:password -out signer.p12
) >/dev/null 2>&1 || fail "openssl could not make the throw-away certificates"

# osslsigncode as the release starts it, its arguments noted: the password
# must be in none of them, where any user's ps would show it.
mkdir "$work/spy"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\nexec %s "$@"\n' "$work/spy/arguments" "$(command -v osslsigncode)" \
  >"$work/spy/osslsigncode"
chmod +x "$work/spy/osslsigncode"

# The reproducible unsigned build of this commit, from the other copy.
unsigned_build=$first/build/windows-x86/append-figures.exe
unsigned_name=append-figures-$version-win32-unsigned.exe
signed=$work/signed
for password_from in file environment; do
  if [[ $password_from == file ]]; then
    PATH=$work/spy:$PATH "$second/scripts/release.sh" --pkcs12 "$keys/signer.p12" --password-file "$keys/password" </dev/null >/dev/null
  else
    PATH=$work/spy:$PATH APPEND_FIGURES_SIGN_PASSWORD='right password' "$second/scripts/release.sh" --pkcs12 "$keys/signer.p12" \
      </dev/null >/dev/null
  fi || fail "release.sh could not sign with the password from the $password_from"
  (cd "$second/dist" && sha256sum -c --strict SHA256SUMS >/dev/null) || fail "SHA256SUMS does not accept the signed release"
  [[ $(sed 's/^[0-9a-f]*  //' "$second/dist/SHA256SUMS") == "$name"$'\n'"$unsigned_name" ]] ||
    fail "SHA256SUMS of a signed release must name the zip and the unsigned program: $(cat "$second/dist/SHA256SUMS")"
  cmp -s "$second/dist/$unsigned_name" "$unsigned_build" || fail "$unsigned_name is not the unsigned build"
  rm -rf "$signed"
  mkdir "$signed"
  (cd "$signed" && cmake -E tar xf "$second/dist/$name")
  osslsigncode verify -CAfile "$keys/ca.pem" -in "$signed/Installer/append-figures.exe" >/dev/null ||
    fail "the signature of the program in the signed $name does not verify against the test's CA"
  osslsigncode remove-signature -in "$signed/Installer/append-figures.exe" -out "$signed/stripped.exe" >/dev/null
  cmp -s "$signed/stripped.exe" "$unsigned_build" ||
    fail "the signed program without its signature is not the unsigned build of this commit"
done
grep -q '^sign ' "$work/spy/arguments" || fail "release.sh did not sign through osslsigncode"
! grep -q 'right password' "$work/spy/arguments" || fail "the password is in osslsigncode's arguments"

# A wrong password: a clear message, and dist/ as it was.
before=$(cd "$second/dist" && ls -l --time-style=+%s.%N && sha256sum -- *)
if output=$(APPEND_FIGURES_SIGN_PASSWORD='wrong password' "$second/scripts/release.sh" --pkcs12 "$keys/signer.p12" \
  </dev/null 2>&1 >/dev/null); then
  fail "release.sh signed with a wrong password"
fi
[[ $output == *"wrong password"* ]] || fail "a wrong password gave no clear message: $output"
[[ $(cd "$second/dist" && ls -l --time-style=+%s.%N && sha256sum -- *) == "$before" ]] ||
  fail "a failed signing changed dist/"
! compgen -G "$second/build/release-stage.*" >/dev/null || fail "a failed signing left its staging folder"

# The signed program under Wine. Where this machine cannot start 32-bit
# programs, the 64-bit build signed the same way stands in for it.
(
  source scripts/wine-env.sh
  if [[ $APPEND_FIGURES_WINDOWS_BUILD != */windows-x86 ]]; then
    [[ -f build/windows-x64/CMakeCache.txt ]] || cmake --preset windows-x64 >/dev/null
    cmake --build build/windows-x64 --target append-figures >/dev/null
    APPEND_FIGURES_SIGN_PASSWORD='right password' scripts/sign-exe.sh "$keys/signer.p12" \
      build/windows-x64/append-figures.exe "$signed/Installer/append-figures.exe"
    osslsigncode verify -CAfile "$keys/ca.pem" -in "$signed/Installer/append-figures.exe" >/dev/null ||
      fail "the signed 64-bit program does not verify against the test's CA"
  fi
  [[ -f build/default/CMakeCache.txt ]] || cmake --preset default >/dev/null
  cmake --build build/default --target program_test >/dev/null
  result=$(APPEND_FIGURES_WINDOWS_BUILD=$signed/Installer build/default/tests/program_test \
    --gtest_filter='Builds/ProgramTest.AllByteCases/Wine*' --gtest_brief=1) && [[ $result == *"PASSED  ] 1 test."* ]] ||
    fail "the signed program fails the byte table under Wine:"$'\n'"$result"
) || exit 1

rm -rf "$work"
echo "release $name: two builds identical, SHA256SUMS accepted, version resource $version;" \
  "for another group $group_name; signed, verified, and the unsigned build once the signature is removed"
