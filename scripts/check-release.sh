#!/usr/bin/env bash
# Checks that a release is something a pack author can verify: first that
# file times a zip cannot hold, and a --pkcs12 naming no file, are refused
# before anything is built. Then it builds the release twice, from two
# copies of the source tree at different paths, side by side (the
# first with a developer's build folder configured with other flags, and
# compiler flags, a compiler launcher and zip's options in the
# environment), and checks that the
# zips are the same byte for byte, that SHA256SUMS accepts them, what the
# zip holds, that no build path is in it, and that the program's version
# resource carries the project's version. Then a signed release: made with a
# throw-away certificate authority, the password from a pipe ending CR LF or
# from the environment, and once stopped while it writes dist/, its
# signature verifies, without it the program is the unsigned build byte for
# byte; certificates Windows would reject, a wrong password, and timestamp
# servers not there or never answering are refused, saying why, with
# nothing in dist/ changed; an empty password signs. Then a release for
# another group's file beside it, twice at once (named in the zip's name,
# the version resource and the shipped text), after which SHA256SUMS, saved
# before with CR LF line ends, still covers every release file in dist/.
# Then a read-only tree released by another user; the build-info rows (a
# tree edited under assume-unchanged or skip-worktree, or with HEAD
# replaced by a commit of the edit, an ignored header, GIT_DIR, no TMPDIR,
# another user's TMPDIR, another user's tree: refused without
# SOURCE_DATE_EPOCH, not read with it); nothing at a name known beforehand
# in TMPDIR, and no link followed at build/release.lock or in another
# user's dist/; the
# release's last step on a staged release stopped by every signal and
# SIGKILL around each rename, and the whole release stopped while it packs
# and by SIGQUIT to its pid. The checks not about the build take the first
# copy's build. Last, the signed program passes the byte table under Wine.
# Works before a commit: the copies take tracked and untracked, not ignored files.
set -euo pipefail
# The tools' words are read here; the releases below run in other locales.
export LC_ALL=C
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

# Refused before anything is built: file times a zip cannot hold (zip
# would wrap them to another year without a word) or that bash would read
# as octal, and a --pkcs12 naming no file, which must not give an unsigned
# release.
early=(  # SOURCE_DATE_EPOCH | release.sh's arguments | what the message must say
  '0999999999||not a time from 1980 to 2107'
  '315532799||not a time from 1980 to 2107'
  '4354819199||not a time from 1980 to 2107'
  '99999999999||not a time from 1980 to 2107'
  "$SOURCE_DATE_EPOCH|--pkcs12 ''|--pkcs12 names no file"
)
for refusal in "${early[@]}"; do
  IFS='|' read -r epoch arguments want <<<"$refusal"
  eval "arguments=($arguments)"
  if output=$(SOURCE_DATE_EPOCH=$epoch "$second/scripts/release.sh" "${arguments[@]}" </dev/null 2>&1 >/dev/null); then
    fail "release.sh made a release with SOURCE_DATE_EPOCH=$epoch and arguments: ${arguments[*]@Q}"
  fi
  [[ $output == *"$want"* ]] || fail "release.sh with SOURCE_DATE_EPOCH=$epoch, ${arguments[*]@Q}, did not say '$want': $output"
  [[ ! -e $second/dist ]] || fail "a release refused with SOURCE_DATE_EPOCH=$epoch, ${arguments[*]@Q}, made dist/"
done

# Three parts to the version, said before anything is built.
mkdir -p "$work/short-version"
cp -r "$second/CMakeLists.txt" "$second/scripts" "$second/cmake" "$work/short-version/"
sed -i 's/^\(project([^ ]* VERSION \)[0-9.]*/\11.1/' "$work/short-version/CMakeLists.txt"
if output=$("$work/short-version/scripts/release.sh" </dev/null 2>&1 >/dev/null); then
  fail "release.sh made a release of VERSION 1.1"
fi
[[ $output == *"it needs three parts"* ]] || fail "release.sh of VERSION 1.1 did not say that three parts are needed: $output"
output=$(cmake -S "$work/short-version" -B "$work/short-version/build" 2>&1) && fail "CMake configured VERSION 1.1"
[[ $(tr -s '\n ' '  ' <<<"$output") == *"it needs three parts"* ]] || fail "CMake did not say that VERSION 1.1 needs three parts: $output"

# A developer's build folder with flags of its own, and flags in the
# environment, zip's among them: none may reach the release. The two run in
# other languages, objdump's words among what changes.
(cd "$first" && cmake --preset windows-x86 -DCMAKE_CXX_FLAGS_RELEASE=-O2 >/dev/null) ||
  fail "cannot configure a developer's build folder in $first"
# CMake's compiler launcher too, which here lowers the optimisation.
printf '#!/bin/sh\nexec "$@" -O1\n' >"$work/launcher"
chmod +x "$work/launcher"
# The two side by side, one core each.
env -u LC_ALL LANG=ru_RU.UTF-8 CXXFLAGS=-O1 LDFLAGS=-Wl,--build-id ZIPOPT=-1 CMAKE_CXX_COMPILER_LAUNCHER="$work/launcher" \
  "$first/scripts/release.sh" </dev/null >/dev/null 2>"$work/first-warnings" &
first_release=$!
# Later by a couple of seconds at least, so a leaked build time shows even at zip's 2-second grain.
sleep 2
env -u LC_ALL LANG=ja_JP.UTF-8 "$second/scripts/release.sh" </dev/null >/dev/null || fail "release.sh failed in $second"
wait "$first_release" || fail "release.sh failed in $first: $(cat "$work/first-warnings")"
# The copies lie inside this repository, whose history is not theirs.
grep -q "inside another git repository" "$work/first-warnings" ||
  fail "release.sh in $first, inside another repository, did not say so: $(cat "$work/first-warnings")"

zip1=$first/dist/$name zip2=$second/dist/$name
for zip in "$zip1" "$zip2"; do [[ -f $zip ]] || fail "release.sh wrote no $zip"; done
info=${name%.zip}.buildinfo
cmp -s "$first/dist/$info" "$second/dist/$info" || fail "the two builds' $info differ: $(diff "$first/dist/$info" "$second/dist/$info")"
grep -qx "Tree: unknown (no git history of its own)" "$first/dist/$info" || fail "$info does not say that the tree's history is unknown"
grep -q '^ i686-w64-mingw32-g++-posix: ' "$first/dist/$info" || fail "$info does not name the compiler's version"
if ! cmp -s "$zip1" "$zip2"; then
  cmp -l "$zip1" "$zip2" | head -5 >&2 || true
  fail "the two builds of the release differ (bytes above: offset, octal values): $zip1 $zip2;" \
    "the first had a developer's build folder configured with -O2 and CXXFLAGS=-O1, ZIPOPT=-1 and a compiler launcher in its environment"
fi
(cd "$first/dist" && sha256sum -c --strict SHA256SUMS) || fail "sha256sum -c SHA256SUMS rejects $first/dist"
for file in "$name" "$info"; do grep -q " $file\$" "$first/dist/SHA256SUMS" || fail "SHA256SUMS does not name $file"; done

# The release's build, for the checks below that are not about the build: a
# cmake in front of the real one puts the first copy's in place.
standin=$work/standin
mkdir "$standin"
prebuilt=$first/build/release-x86
printf '%s\n' '#!/bin/bash' 'case $1 in' \
  '  --preset) while (($#)); do [[ $1 != -B ]] || mkdir -p "$2"; shift; done ;;' \
  "  --build) cp '$prebuilt/append-figures.exe' '$prebuilt/append-figures.txt' \"\$2/\" ;;" \
  "  *) exec '$(command -v cmake)' \"\$@\" ;;" 'esac' >"$standin/cmake"
chmod +x "$standin/cmake"

listing=$(cmake -E tar tf "$zip1")
expected=$'Installer/append-figures.exe\nInstaller/append-figures.txt'
[[ $listing == "$expected" ]] || fail "$name holds, in this order:"$'\n'"$listing"$'\n'"instead of:"$'\n'"$expected"

unpacked=$work/unpacked
mkdir "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$zip1")
exe=$unpacked/Installer/append-figures.exe
cmp -s "$exe" "$first/build/release-x86/append-figures.exe" || fail "the program in $name is not the one built"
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


# Signing, with a certificate authority of the test's own: nothing secret
# is kept anywhere.
# "{}" in the path, as sign-exe.sh marks where the password goes.
keys=$work/keys{}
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
  # One with an empty password, as some exports are.
  openssl pkcs12 -export -inkey signer.key -in signer.pem -passout pass: -out empty.p12
  # Certificates Windows would reject a signature by: one for servers only,
  # one with a key for encryption only, one expired, one not valid yet.
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' >server.ext
  openssl x509 -req -days 2 -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile server.ext -out server.pem
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,keyEncipherment\nextendedKeyUsage=codeSigning\n' >encipher.ext
  openssl x509 -req -days 2 -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile encipher.ext -out encipher.pem
  # Only openssl ca sets a certificate's dates.
  printf '[ca]\ndefault_ca=test\n[test]\ndatabase=index.txt\nnew_certs_dir=.\nunique_subject=no\nserial=serial\ndefault_md=sha256\npolicy=any\n[any]\ncommonName=supplied\n' >ca.cnf
  : >index.txt
  echo 01 >serial
  openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -extfile signer.ext -notext -in signer.csr \
    -startdate 20200101000000Z -enddate 20200201000000Z -out expired.pem
  openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -extfile signer.ext -notext -in signer.csr \
    -startdate 20990101000000Z -enddate 20990201000000Z -out early.pem
  for certificate in server encipher expired early; do
    openssl pkcs12 -export -inkey signer.key -in $certificate.pem -passout file:password -out $certificate.p12
  done
) >/dev/null 2>&1 || fail "openssl could not make the throw-away certificates"

# osslsigncode as the release starts it, its arguments noted: the password
# must be in none of them, where any user's ps would show it.
mkdir "$work/spy"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\nexec %s "$@"\n' "$work/spy/arguments" "$(command -v osslsigncode)" \
  >"$work/spy/osslsigncode"
chmod +x "$work/spy/osslsigncode"
# A stop, SIGTERM to the whole run as Ctrl-C sends SIGINT, while dist/ is
# being written: sent when the release writes the new dist/ to disk, made
# whole beside the old one and not yet swapped in.
mkdir "$work/stop"
printf '#!/bin/sh\nkill -TERM 0\nexec %s "$@"\n' "$(command -v sync)" >"$work/stop/sync"
chmod +x "$work/stop/sync"

# The reproducible unsigned build of this commit, from the other copy.
unsigned_build=$first/build/release-x86/append-figures.exe
unsigned_name=append-figures-$version-win32-unsigned.exe
signed=$work/signed
dist_state() { (cd "$second/dist" && ls -lA --time-style=+%s.%N && sha256sum -- *); }
for password_from in pipe environment; do
  signed_before=$(dist_state)
  if [[ $password_from == pipe ]]; then
    # As a password manager gives it, the line ended CR LF as Notepad ends
    # it: read once, for both the certificate check and the signing.
    PATH=$standin:$work/spy:$PATH "$second/scripts/release.sh" --pkcs12 "$keys/signer.p12" \
      --password-file <(printf 'right password\r\n') </dev/null >/dev/null
  else
    # Stopped by the stop above, dist/ as it was; then in full.
    if PATH=$work/stop:$standin:$work/spy:$PATH APPEND_FIGURES_SIGN_PASSWORD='right password' \
      setsid -w "$second/scripts/release.sh" --pkcs12 "$keys/signer.p12" </dev/null >/dev/null 2>&1; then
      fail "release.sh went on after a SIGTERM"
    fi
    [[ $(dist_state) == "$signed_before" ]] || fail "a release stopped while it wrote dist/ changed dist/"
    PATH=$standin:$work/spy:$PATH APPEND_FIGURES_SIGN_PASSWORD='right password' \
      "$second/scripts/release.sh" --pkcs12 "$keys/signer.p12" </dev/null >/dev/null
  fi || fail "release.sh could not sign with the password from the $password_from"
  (cd "$second/dist" && sha256sum -c --strict SHA256SUMS >/dev/null) || fail "SHA256SUMS does not accept the signed release"
  [[ $(sed 's/^[0-9a-f]*  //' "$second/dist/SHA256SUMS" | sort) == "$unsigned_name"$'\n'"$info"$'\n'"$name" ]] ||
    fail "SHA256SUMS of a signed release must name the zip, its build information and the unsigned program: $(cat "$second/dist/SHA256SUMS")"
  grep -q '^Signed: yes' "$second/dist/$info" && grep -q '^ osslsigncode: ' "$second/dist/$info" ||
    fail "$info of a signed release does not say it is signed, with which osslsigncode"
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

# Certificates Windows would reject, and a wrong password: refused before
# the build, saying why, and dist/ as it was.
before=$(dist_state)
refusals=(  # PKCS#12 file | password file | what the message must say
  'server.p12|password|extended key usage (TLS Web Server Authentication) lacks Code Signing'
  'encipher.p12|password|key usage (Key Encipherment) lacks Digital Signature'
  'expired.p12|password|expired at 2020-02-01'
  'early.p12|password|not valid before 2099-01-01'
  'signer.p12|wrong|wrong password'
)
mkdir "$work/tmp"
for refusal in "${refusals[@]}"; do
  IFS='|' read -r p12 password want <<<"$refusal"
  if output=$(TMPDIR=$work/tmp "$second/scripts/release.sh" --pkcs12 "$keys/$p12" --password-file "$keys/$password" </dev/null 2>&1 >/dev/null); then
    fail "release.sh signed with $p12, password file $password"
  fi
  [[ $output == *"$want"* ]] || fail "release.sh with $p12, password file $password, did not say '$want': $output"
  [[ $(dist_state) == "$before" ]] || fail "a refused signing with $p12 changed dist/"
done
[[ -z $(ls -A "$work/tmp") ]] || fail "a failed signing left its temporary files: $(ls -A "$work/tmp")"

# sign-exe.sh on its own, with the build of this commit. A timestamp
# server that is not there, or that takes the request and never answers, is
# named with what went wrong, the password not blamed, and nothing left;
# an empty password is a password like any other.
# The server that never answers: a socket listening, never read, in perl,
# which every Debian system has (perl-base).
exec {silent}< <(exec perl -MSocket -e 'socket(my $s, PF_INET, SOCK_STREAM, 0) or die "$!\n";
  bind($s, pack_sockaddr_in(0, INADDR_LOOPBACK)) && listen($s, 5) or die "$!\n";
  my ($port) = unpack_sockaddr_in(getsockname($s)); $| = 1; print "$port\n"; sleep')
silent_server=$!
trap 'kill "$silent_server" 2>/dev/null || true' EXIT
read -r silent_port <&"$silent" || fail "perl could not listen on a port of 127.0.0.1"
signings=(  # PKCS#12 file | password | timestamp server | what the message must say, or "ok"
  'empty.p12|||ok'
  'signer.p12|right password|http://127.0.0.1:9/|no timestamp from the server http://127.0.0.1:9/: Connection refused'
  "signer.p12|right password|http://127.0.0.1:$silent_port/|no timestamp from the server http://127.0.0.1:$silent_port/: no answer in 5 seconds"
)
for signing in "${signings[@]}"; do
  IFS='|' read -r p12 password server want <<<"$signing"
  rm -f "$work/timestamped.exe"
  # Bounded here only so that a signing that waits for ever fails the check.
  status=0
  output=$(APPEND_FIGURES_SIGN_PASSWORD=$password APPEND_FIGURES_TIMESTAMP_TIMEOUT=5 timeout -s KILL 600 \
    scripts/sign-exe.sh "$keys/$p12" "$unsigned_build" "$work/timestamped.exe" $server 2>&1) || status=$?
  if [[ $want == ok ]]; then
    ((status == 0)) || fail "sign-exe.sh could not sign with $p12 and the password '$password': $output"
    osslsigncode verify -CAfile "$keys/ca.pem" -in "$work/timestamped.exe" >/dev/null ||
      fail "the signature with $p12 does not verify"
    continue
  fi
  ((status == 1)) || fail "sign-exe.sh with the timestamp server $server: status $status, not 1: $output"
  [[ $output == *"$want"* && $output != *password* ]] ||
    fail "sign-exe.sh with the timestamp server $server did not say '$want', or blamed the password: $output"
  [[ ! -e $work/timestamped.exe ]] || fail "a signing without its timestamp from $server left its output"
done
kill "$silent_server"
trap - EXIT

# A release for another group beside the signed one: the name, with a
# space, goes into the file names and texts as it is.
group="group7 figures.txt"
# The space spelt %20, which keeps it apart from group7_figures.txt.
group_name=append-figures-$version-group7%20figures.txt-win32.zip
signed_sums=$(cat "$second/dist/SHA256SUMS")
# SHA256SUMS as a Windows editor may save it: CR LF line ends, none after the last line.
printf '%s' "${signed_sums//$'\n'/$'\r\n'}" >"$second/dist/SHA256SUMS"
# Twice side by side, as two shells may start it: they share the build
# folder and SHA256SUMS, so one waits for the other.
"$second/scripts/release.sh" --group-file "$group" </dev/null >/dev/null 2>"$work/side-by-side" &
side_by_side=$!
"$second/scripts/release.sh" --group-file "$group" </dev/null >/dev/null || fail "release.sh --group-file failed"
wait "$side_by_side" || fail "release.sh --group-file failed when run beside another:"$'\n'"$(cat "$work/side-by-side")"
group_zip=$second/dist/$group_name
[[ -f $group_zip ]] || fail "release.sh --group-file wrote no $group_zip"
# SHA256SUMS covers every release file in dist/, the signed release's lines as they were.
(cd "$second/dist" && sha256sum -c --strict SHA256SUMS >/dev/null) || fail "SHA256SUMS does not accept dist/ after $group_name"
[[ $(sed 's/^[0-9a-f]*  //' "$second/dist/SHA256SUMS" | LC_ALL=C sort) == "$(cd "$second/dist" && ls | grep -vx SHA256SUMS | LC_ALL=C sort)" ]] ||
  fail "SHA256SUMS does not name every release file in dist/, or names others: $(cat "$second/dist/SHA256SUMS"); dist/ holds: $(ls "$second/dist")"
grep -qvxF -f "$second/dist/SHA256SUMS" <<<"$signed_sums" && fail "the signed release's sums changed: $(cat "$second/dist/SHA256SUMS")"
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

# A PKCS#12 file the signer cannot read is said to be unreadable, not a
# wrong password (as another user: root reads any file).
chmod 0600 "$keys/signer.p12"
chmod 0755 "$keys"
output=$(APPEND_FIGURES_SIGN_PASSWORD='right password' setpriv --reuid=65534 --regid=65534 --clear-groups \
  scripts/sign-exe.sh --check "$keys/signer.p12" 2>&1) && fail "sign-exe.sh went on with a file it cannot read"
[[ $output == *"cannot read the PKCS#12 file"* && $output != *password* ]] ||
  fail "sign-exe.sh did not say that it cannot read $keys/signer.p12: $output"

# A read-only tree owned by another user, as an unpacked source may be:
# built in a temporary folder, the same zip, and git's refusal of the tree said.
readonly_tree=$work/readonly/src
mkdir -p "$readonly_tree" "$work/readonly/dist"
cp -a "$second/." "$readonly_tree/"
rm -rf "$readonly_tree/build" "$readonly_tree/dist"
chmod -R a-w "$readonly_tree"
# The new dist/ is made beside it.
chown 65534:65534 "$work/readonly/dist" "$work/readonly"
chmod 0755 "$work" "$work/readonly"
output=$(HOME=$work/readonly setpriv --reuid=65534 --regid=65534 --clear-groups \
  "$readonly_tree/scripts/release.sh" --dist "$work/readonly/dist" </dev/null 2>&1 >/dev/null) ||
  fail "release.sh could not release a read-only tree: $output"
[[ $output == *"cannot be written: building in"* ]] || fail "release.sh of a read-only tree did not say where it built: $output"
[[ $output == *"dubious ownership"* ]] || fail "release.sh did not say that git refuses a tree of another user: $output"
cmp -s "$work/readonly/dist/$name" "$zip1" || fail "the release of a read-only tree differs from the others"
chmod -R u+w "$readonly_tree"

# The build-info file is true, or the release says why not: a tree with a
# history of its own (the second copy, committed here at a known time),
# released with the first copy's build and no SOURCE_DATE_EPOCH, so the
# file times must come from the commit. Each row: a tree whose files differ
# from the commit where git status sees nothing, git pointed elsewhere by
# the environment, no TMPDIR, a TMPDIR another user could swap folders in,
# and the tree another user's: refused without SOURCE_DATE_EPOCH (its git
# settings could run that user's programs), with it not read at all.
history=$work/history/src
mkdir -p "$history"
cp -a "$second/." "$history/"
rm -rf "$history/build" "$history/dist"
(cd "$history" && git init -q && git add -A &&
  GIT_AUTHOR_DATE=@1700000000 GIT_COMMITTER_DATE=@1700000000 git -c user.name=check -c user.email=check@invalid \
    -c commit.gpgsign=false commit -q -m release) || fail "cannot commit a copy of the tree in $history"
commit=$(git -C "$history" rev-parse HEAD)
this_git=$(git rev-parse --absolute-git-dir)
chmod 0755 "$work" "$work/history"
others_tmp=$work/history/others-tmp
mkdir "$others_tmp"
chown 65534:65534 "$others_tmp"
unread='unknown (not read: the tree belongs to another user)'
infos=(  # row | its Tree line | what the release must say ("" for nothing)
  'clean|clean|'
  'assume-unchanged|changed since the commit|differ from commit'
  'skip-worktree|changed since the commit|differ from commit'
  'replaced|changed since the commit|differ from commit'
  'ignored header|changed since the commit|differ from commit'
  'GIT_DIR|clean|GIT_DIR='
  'TMPDIR|clean|TMPDIR=/nonexistent'
  "TMPDIR another user's|clean|TMPDIR=$others_tmp"
  "another user|$unread|dubious ownership"
)
for row in "${infos[@]}"; do
  IFS='|' read -r case tree_line want <<<"$row"
  out=$work/history/out-${case// /-}
  mkdir -p "$out"
  as=() vars=() date_env=(-u SOURCE_DATE_EPOCH) commit_line="Commit: $commit"
  case $case in
    assume-unchanged | skip-worktree)
      printf '// edited\n' >>"$history/Installer/main.cpp"
      git -C "$history" update-index --"$case" Installer/main.cpp
      [[ -z $(git -C "$history" status --porcelain) ]] || fail "git status sees the edit marked $case: the row shows nothing"
      ;;
    replaced)
      # HEAD shown, under its own name, as a commit of the edited file.
      printf '// edited\n' >>"$history/Installer/main.cpp"
      (cd "$history" && export GIT_INDEX_FILE=$PWD/.git/replaced-index && git read-tree HEAD &&
        git update-index --add Installer/main.cpp &&
        git replace "$commit" "$(GIT_COMMITTER_DATE=@1700000000 git -c user.name=check -c user.email=check@invalid \
          commit-tree -m release "$(git write-tree)")") || fail "cannot replace $commit"
      ;;
    'ignored header')
      printf '#pragma once\n' >"$history/Installer/extra.h"
      echo Installer/extra.h >>"$history/.git/info/exclude"
      ;;
    GIT_DIR) vars=(GIT_DIR="$this_git") ;;
    TMPDIR) vars=(TMPDIR=/nonexistent) ;;
    "TMPDIR another user's") vars=(TMPDIR="$others_tmp") ;;
    'another user')
      chown 65534:65534 "$out"
      as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
      vars=(HOME="$out")
      output=$(cd "$out" && "${as[@]}" env -u SOURCE_DATE_EPOCH PATH="$standin:$PATH" "${vars[@]}" \
        "$history/scripts/release.sh" --dist "$out/dist" </dev/null 2>&1 >/dev/null) &&
        fail "release.sh read another user's tree without SOURCE_DATE_EPOCH: $output"
      [[ $output == *"dubious ownership"*"Set SOURCE_DATE_EPOCH"* && ! -e $out/dist ]] ||
        fail "release.sh refused another user's tree without saying why, or wrote $out/dist: $output"
      date_env=(SOURCE_DATE_EPOCH=1700000000)
      commit_line="Commit: $unread"
      ;;
  esac
  output=$(cd "$out" && "${as[@]}" env "${date_env[@]}" PATH="$standin:$PATH" "${vars[@]}" \
    "$history/scripts/release.sh" --dist "$out/dist" </dev/null 2>&1 >/dev/null) || fail "release.sh, $case: $output"
  built=$out/dist/$info
  grep -qx "$commit_line" "$built" && grep -qx "Tree: $tree_line" "$built" && grep -qx 'Source-Date-Epoch: 1700000000' "$built" ||
    fail "release.sh, $case: the build-info file does not say $commit_line, tree $tree_line, time 1700000000: $(cat "$built")"
  if [[ -z $want ]]; then
    [[ -z $output ]] || fail "release.sh, $case, said: $output"
  else
    [[ $output == *"$want"* ]] || fail "release.sh, $case, did not say '$want': $output"
  fi
  case $case in
    assume-unchanged | skip-worktree)
      git -C "$history" update-index --no-"$case" Installer/main.cpp
      git -C "$history" checkout -q Installer/main.cpp
      ;;
    replaced)
      git -C "$history" replace -d "$commit" >/dev/null
      rm "$history/.git/replaced-index"
      git -C "$history" checkout -q Installer/main.cpp
      ;;
    'ignored header')
      rm "$history/Installer/extra.h"
      sed -i '$d' "$history/.git/info/exclude"
      ;;
    "TMPDIR another user's") [[ -z $(ls -A "$others_tmp") ]] || fail "the release used a TMPDIR of another user's" ;;
    'another user')
      cmp -s "$out/dist/$name" "$work/history/out-clean/dist/$name" ||
        fail "another user's release of the tree, with its commit's time, differs from its owner's"
      ;;
  esac
done

# Nothing the release makes directly in TMPDIR or /tmp is at a name another
# user could lay a link or a folder at beforehand: each is made anew there
# (mkdir, or open with O_EXCL), as strace sees it; and a link to a file of
# root's and a folder at each name it used changes nothing and does not
# stop it.
watch=$work/watch
mkdir -m 1777 "$watch"
printf 'root'"'"'s\n' >"$work/victim"
traced() {  # traced TRACE: a release with TMPDIR=$watch, its file calls in TRACE
  PATH=$standin:$PATH TMPDIR=$watch strace -f -qq -e trace=open,openat,creat,mkdir,mkdirat -e signal=none -o "$1" \
    "$second/scripts/release.sh" --dist "$work/watch-dist" </dev/null >/dev/null 2>"$work/watch-errors" ||
    fail "release.sh under strace failed: $(cat "$work/watch-errors")"
}
# A link at the old lock file's name, as the tree's owner could lay it,
# leads nowhere: the lock opens no file.
ln -sfn "$work/victim" "$second/build/release.lock"
traced "$work/trace"
[[ $(cat "$work/victim") == "root's" ]] || fail "the release's lock wrote through a link at build/release.lock"
rm "$second/build/release.lock"
top=$(grep -E "\"($watch|/tmp)/[^/\"]+\"" "$work/trace" | grep -E 'O_CREAT|mkdir' | grep -Ev ' = -1 ' || true)
[[ -n $top ]] || fail "strace saw the release make nothing in $watch: the check below checks nothing"
! grep -E 'O_CREAT' <<<"$top" | grep -v O_EXCL || fail "the release opens a file directly in a shared folder without O_EXCL: $top"
mapfile -t used < <(grep -oE "\"($watch|/tmp)/[^/\"]+\"" <<<"$top" | tr -d '"' | sort -u)
for layer in link folder; do
  for path in "${used[@]}"; do
    if [[ $layer == link ]]; then ln -sfn "$work/victim" "$path"; else rm -f "$path"; mkdir "$path"; fi
  done
  traced "$work/trace-$layer"
  [[ $(cat "$work/victim") == "root's" ]] || fail "a link at a name the release used in $watch changed the file it points to"
  for path in "${used[@]}"; do rm -rf "$path"; done
done

# A dist/ of another user's, who lays a link to a file of root's at the
# name the sums are written under: the last step writes through no link,
# and dist/ keeps its owner and mode.
others_dist=$work/others/dist
mkdir -p "$others_dist" "$work/others-stage"
cp "$first/dist/$name" "$first/dist/$info" "$work/others-stage/"
ln -s "$work/victim" "$others_dist/.SHA256SUMS.new"
chown -hR 65534:65534 "$work/others"
chmod 0750 "$others_dist"
"$second/scripts/release-publish.sh" "$others_dist" "$work/others-stage" 2>/dev/null || fail "the last step into another user's dist/ failed"
[[ $(cat "$work/victim") == "root's" ]] || fail "the last step wrote through a link another user laid in dist/"
[[ $(stat -c %u:%a "$others_dist") == 65534:750 ]] || fail "another user's dist/ lost its owner or mode: $(stat -c %U:%a "$others_dist")"
(cd "$others_dist" && sha256sum -c --strict SHA256SUMS >/dev/null) || fail "SHA256SUMS does not accept another user's dist/"

# The release's last step (scripts/release-publish.sh), on a staged release
# built once, stopped by each signal that ends a process and by SIGKILL,
# sent to its whole group as a terminal sends Ctrl-C, before each of its
# renames and after the last: now the new dist/ is copied beside the old
# one (its files hard links) but its sums are not written, then it is
# whole on disk and not swapped in, then swapped. A library preloaded into
# every process of the step, built here, counts the renames and sends the
# signal before or after the one named. Each time SHA256SUMS must accept dist/ and name
# exactly its files; a hidden folder left beside it (by SIGKILL alone) must
# be gone after the next release.
stops=$work/stops
mkdir -p "$stops/dist" "$stops/A" "$stops/B"
cat >"$stops/stop.c" <<'EOF'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// STOP_RENAME_LOG: a file that grows a byte per rename, in every process.
// STOP_RENAME=N, STOP_WHEN=before|after, STOP_SIGNAL=number: the signal to
// the process group (or to STOP_PID) before or after the N-th rename.
static long count(void) {
  const char *log = getenv("STOP_RENAME_LOG");
  if (!log) return 0;
  int fd = open(log, O_WRONLY | O_APPEND | O_CREAT, 0600);
  struct stat st;
  if (fd < 0 || write(fd, "r", 1) != 1 || fstat(fd, &st) != 0) abort();
  close(fd);
  return st.st_size;
}
static void stop(long n, const char *when) {
  const char *at = getenv("STOP_RENAME"), *w = getenv("STOP_WHEN");
  if (!at || !w || atol(at) != n || strcmp(w, when) != 0) return;
  const char *pid = getenv("STOP_PID");
  kill(pid ? atoi(pid) : 0, atoi(getenv("STOP_SIGNAL")));
}
#define AROUND(call) \
  long n = count(); \
  stop(n, "before"); \
  long r = (call); \
  stop(n, "after"); \
  return r;
int rename(const char *a, const char *b) {
  int (*real)(const char *, const char *) = dlsym(RTLD_NEXT, "rename");
  AROUND(real(a, b))
}
int renameat(int fa, const char *a, int fb, const char *b) {
  int (*real)(int, const char *, int, const char *) = dlsym(RTLD_NEXT, "renameat");
  AROUND(real(fa, a, fb, b))
}
int renameat2(int fa, const char *a, int fb, const char *b, unsigned flags) {
  int (*real)(int, const char *, int, const char *, unsigned) = dlsym(RTLD_NEXT, "renameat2");
  AROUND(real(fa, a, fb, b, flags))
}
long syscall(long number, ...) {
  long (*real)(long, ...) = dlsym(RTLD_NEXT, "syscall");
  va_list list;
  long a[6];
  va_start(list, number);
  for (int i = 0; i < 6; i++) a[i] = va_arg(list, long);
  va_end(list);
  if (number != SYS_renameat2 && number != SYS_renameat && number != SYS_rename)
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  AROUND(real(number, a[0], a[1], a[2], a[3], a[4], a[5]))
}
EOF
cc -shared -fPIC -O2 -o "$stops/stop.so" "$stops/stop.c" -ldl || fail "cannot build the preloaded stop library"
# Two staged releases of the same names, one zip and build-info pair each:
# the last step takes them as bytes.
for file in "$name" "$info"; do
  cp "$first/dist/$file" "$stops/A/"
  { cat "$first/dist/$file"; printf 'another build'; } >"$stops/B/$file"
done
publish() {  # publish A|B [VARIABLE=VALUE...]: the last step of release A or B into $stops/dist
  local which=$1
  shift
  # Signals as at a terminal, whatever this check was started with (nohup
  # ignores HUP; a script's & ignores INT and QUIT).
  env "$@" perl -e '$SIG{$_} = "DEFAULT" for keys %SIG; exec @ARGV' \
    setsid -w "$second/scripts/release-publish.sh" "$stops/dist" "$stops/$which" </dev/null 2>>"$stops/errors"
}
listed() {  # the names SHA256SUMS gives, as sha256sum writes them
  sed 's/^\(\\\?\)[0-9a-f]\{64\}  /\1/' "$stops/dist/SHA256SUMS" | LC_ALL=C sort
}
present() {  # the files in dist/, named as sha256sum writes them
  (cd "$stops/dist" && find . -mindepth 1 -maxdepth 1 ! -name SHA256SUMS -printf '%P\0' | xargs -0 -r sha256sum --) |
    sed 's/^\(\\\?\)[0-9a-f]\{64\}  /\1/' | LC_ALL=C sort
}
covered() {  # covered WHEN: SHA256SUMS accepts dist/ and names exactly its files, once each
  (cd "$stops/dist" && sha256sum -c --strict SHA256SUMS >/dev/null 2>&1) || fail "$1: sha256sum -c SHA256SUMS fails: $(ls -A "$stops/dist")"
  [[ $(listed) == "$(present)" ]] ||
    fail "$1: SHA256SUMS does not name exactly the files in dist/: $(cat "$stops/dist/SHA256SUMS"); dist/ holds: $(ls -A "$stops/dist")"
}
hidden() { find "$stops" -maxdepth 1 -name '.dist.*'; }
publish A || fail "the last step of a release into $stops/dist failed: $(cat "$stops/errors")"
# The step's renames, counted.
: >"$stops/renames"
publish B STOP_RENAME_LOG="$stops/renames" LD_PRELOAD="$stops/stop.so" || fail "the last step failed with the stop library"
renames=$(stat -c %s "$stops/renames")
((renames >= 2)) || fail "the last step made $renames renames, not the sums into the new dist/ and the swap: the table below stops it at neither"
points=()
for ((at = 1; at <= renames; at++)); do points+=("before $at"); done
points+=("after $renames")
# Files of the author's own, with their lines (one as sha256sum --tag
# writes it), and one from before this design's time: a temporary name of
# the release's left by a SIGKILL, which the author's hidden file only
# looks like.
printf 'notes\n' >"$stops/dist/my notes.txt"
printf 'notes\n' >"$stops/dist/.notes.new-2024"
(cd "$stops/dist" && sha256sum --tag -- "my notes.txt" >>SHA256SUMS && sha256sum -- .notes.new-2024 >>SHA256SUMS)
printf 'half\n' >"$stops/dist/.$name.new-4242"
: >"$stops/errors"
publish B || fail "the last step failed: $(cat "$stops/errors")"
[[ ! -e $stops/dist/.$name.new-4242 ]] || fail "a temporary name of an earlier release is still in dist/"
[[ -e $stops/dist/.notes.new-2024 ]] || fail "the author's .notes.new-2024 was taken for a temporary name and deleted"
! grep -q 'had no line' "$stops/errors" || fail "a line written by sha256sum --tag was taken for none: $(cat "$stops/errors")"
# Gone, and its line with it, before the stops below.
rm "$stops/dist/.notes.new-2024"
publish A || fail "the last step failed: $(cat "$stops/errors")"
release=A
for signal in HUP INT QUIT ILL TRAP ABRT BUS FPE USR1 SEGV USR2 PIPE ALRM TERM STKFLT XCPU XFSZ VTALRM PROF IO PWR SYS KILL; do
  for stop in "${points[@]}"; do
    read -r when at <<<"$stop"
    release=$([[ $release == A ]] && echo B || echo A)
    : >"$stops/renames"
    if publish $release STOP_RENAME_LOG="$stops/renames" LD_PRELOAD="$stops/stop.so" STOP_RENAME="$at" STOP_WHEN="$when" \
      STOP_SIGNAL="$(kill -l "$signal")" 2>/dev/null; then
      fail "the last step went on after SIG$signal $when rename $at"
    fi
    covered "SIG$signal $when rename $at"
    if [[ $signal == KILL ]]; then
      publish $release || fail "the last step after a SIGKILL failed: $(cat "$stops/errors")"
      covered "the release after SIGKILL $when rename $at"
    fi
    [[ -z $(hidden) ]] || fail "SIG$signal $when rename $at: left beside dist/, after the next release if a SIGKILL: $(hidden)"
  done
done
cmp -s "$stops/dist/$name" "$stops/$release/$name" || fail "dist/ does not hold the last release whole"
# Two releases more: the name with a space keeps its one line, nothing said.
: >"$stops/errors"
publish A && publish B || fail "the last step failed: $(cat "$stops/errors")"
[[ $(grep -c ' my notes\.txt$' "$stops/dist/SHA256SUMS") == 1 && ! -s $stops/errors ]] ||
  fail "after two releases SHA256SUMS has other than one line for \"my notes.txt\", or the release said: $(cat "$stops/errors"); $(cat "$stops/dist/SHA256SUMS")"
covered "two releases beside my notes.txt"
# Names with bytes sha256sum escapes: one line each, and kept.
odd=$'back\\slash and\nline end.txt'
printf 'odd\n' >"$stops/dist/$odd"
publish A 2>/dev/null || fail "the last step failed beside a name holding a line end"
publish B || fail "the last step failed beside a name holding a line end"
covered "a name holding \\ and a line end"
(($(wc -l <"$stops/dist/SHA256SUMS") == 4)) || fail "SHA256SUMS has other than four lines: $(cat -A "$stops/dist/SHA256SUMS")"
rm "$stops/dist/$odd"
# Last, a dist/ whose SHA256SUMS went missing: the files without a line are
# checksummed, and said to be.
cp "$stops/dist/$name" "$stops/dist/append-figures-0.9.0-win32.zip"
rm "$stops/dist/SHA256SUMS"
: >"$stops/errors"
publish A || fail "the last step into a dist/ without SHA256SUMS failed: $(cat "$stops/errors")"
grep -qF "WARNING: $stops/dist/append-figures-0.9.0-win32.zip had no line in SHA256SUMS" "$stops/errors" ||
  fail "the release did not say that append-figures-0.9.0-win32.zip had no checksum: $(cat "$stops/errors")"
covered "SHA256SUMS gone"

# The whole release, its build the first copy's (a cmake in front of the
# real one puts it in place): stopped by each signal, and SIGKILL, to its
# group while it packs, which must leave dist/ as it was and nothing of the
# release's in its temporary folder; and SIGQUIT to the release's own pid
# as its last step swaps dist/, after which the release ends by SIGQUIT with
# the new release whole in dist/.
mkdir -p "$stops/zip-stop" "$stops/tmp"
printf '%s\n' '#!/bin/bash' '[[ $1 == -v ]] || kill -s "$STOP_SIGNAL" 0' "exec '$(command -v zip)' \"\$@\"" >"$stops/zip-stop/zip"
chmod +x "$stops/zip-stop/zip"
whole_release() {  # whole_release VARIABLE=VALUE...: the release, its build the first copy's, into $stops/dist
  env PATH="$standin:$PATH" TMPDIR="$stops/tmp" SOURCE_DATE_EPOCH="$epoch" "$@" \
    perl -e '$SIG{$_} = "DEFAULT" for keys %SIG; exec @ARGV' setsid -w bash -c 'export STOP_PID=$$; exec "$@"' - \
    "$second/scripts/release.sh" --dist "$stops/dist" </dev/null >/dev/null 2>>"$stops/errors"
}
epoch=$SOURCE_DATE_EPOCH
for signal in HUP INT QUIT ILL TRAP ABRT BUS FPE USR1 SEGV USR2 PIPE ALRM TERM STKFLT XCPU XFSZ VTALRM PROF IO PWR SYS KILL; do
  before=$(cd "$stops/dist" && ls -lA --time-style=+%s.%N)
  # Each release another zip.
  epoch=$((epoch + 2))
  whole_release PATH="$stops/zip-stop:$standin:$PATH" STOP_SIGNAL="$signal" 2>/dev/null && fail "release.sh went on after SIG$signal while it packed"
  [[ $(cd "$stops/dist" && ls -lA --time-style=+%s.%N) == "$before" ]] || fail "SIG$signal while the release packed changed dist/"
  [[ $signal == KILL || -z $(ls -A "$stops/tmp") ]] || fail "SIG$signal while the release packed left $(ls -A "$stops/tmp")"
  rm -rf "$stops/tmp"/*
done
# The last step writes the new dist/ to disk just before the swap; the pid
# is the release's, which bash -c keeps through exec.
mkdir "$stops/quit"
printf '%s\n' '#!/bin/bash' 'kill -s QUIT "$STOP_PID"' "exec '$(command -v sync)' \"\$@\"" >"$stops/quit/sync"
chmod +x "$stops/quit/sync"
epoch=$((epoch + 2))
status=0
whole_release PATH="$stops/quit:$standin:$PATH" 2>/dev/null || status=$?
((status == 128 + $(kill -l QUIT))) || fail "SIGQUIT to release.sh as it swapped dist/: status $status, not an end by SIGQUIT"
covered "SIGQUIT to the release's pid"
grep -qx "Source-Date-Epoch: $epoch" "$stops/dist/$info" && [[ -z $(ls -A "$stops/tmp") && -z $(hidden) ]] ||
  fail "after a SIGQUIT to release.sh the new release is not whole in dist/, or it left files behind"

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
  "signed, verified, and the unsigned build once the signature is removed; certificates Windows rejects," \
  "a wrong password and timestamp servers not there or silent refused; for another group $group_name beside it, every file checksummed"
