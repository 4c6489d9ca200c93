#!/usr/bin/env bash
# Checks that a release is something a pack author can verify: first that
# file times a zip cannot hold, and a --pkcs12 naming no file, are refused
# before anything is built. Then it builds the release twice, from two
# copies of the source tree at different paths and one after the other (the
# first with a developer's build folder configured with other flags, and
# compiler flags and zip's options in the environment), and checks that the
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
# Last, the signed program passes the byte table under Wine.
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
env -u LC_ALL LANG=ru_RU.UTF-8 CXXFLAGS=-O1 LDFLAGS=-Wl,--build-id ZIPOPT=-1 "$first/scripts/release.sh" </dev/null >/dev/null \
  2>"$work/first-warnings" || fail "release.sh failed in $first: $(cat "$work/first-warnings")"
# The copies lie inside this repository, whose history is not theirs.
grep -q "inside another git repository" "$work/first-warnings" ||
  fail "release.sh in $first, inside another repository, did not say so: $(cat "$work/first-warnings")"
# Later by a couple of seconds at least, so a leaked build time shows even at zip's 2-second grain.
sleep 2
env -u LC_ALL LANG=ja_JP.UTF-8 "$second/scripts/release.sh" </dev/null >/dev/null || fail "release.sh failed in $second"

zip1=$first/dist/$name zip2=$second/dist/$name
for zip in "$zip1" "$zip2"; do [[ -f $zip ]] || fail "release.sh wrote no $zip"; done
info=${name%.zip}.buildinfo
cmp -s "$first/dist/$info" "$second/dist/$info" || fail "the two builds' $info differ: $(diff "$first/dist/$info" "$second/dist/$info")"
grep -qx "Tree: unknown (no git history of its own)" "$first/dist/$info" || fail "$info does not say that the tree's history is unknown"
grep -q '^ i686-w64-mingw32-g++-posix: ' "$first/dist/$info" || fail "$info does not name the compiler's version"
if ! cmp -s "$zip1" "$zip2"; then
  cmp -l "$zip1" "$zip2" | head -5 >&2 || true
  fail "the two builds of the release differ (bytes above: offset, octal values): $zip1 $zip2;" \
    "the first had a developer's build folder configured with -O2 and CXXFLAGS=-O1 and ZIPOPT=-1 in its environment"
fi
(cd "$first/dist" && sha256sum -c --strict SHA256SUMS) || fail "sha256sum -c SHA256SUMS rejects $first/dist"
for file in "$name" "$info"; do grep -q " $file\$" "$first/dist/SHA256SUMS" || fail "SHA256SUMS does not name $file"; done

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
# being written: sent when the release sorts its sums, its files in dist/
# under their temporary names.
mkdir "$work/stop"
printf '#!/bin/sh\n[ "$1" != "-k" ] || kill -TERM 0\nexec %s "$@"\n' "$(command -v sort)" >"$work/stop/sort"
chmod +x "$work/stop/sort"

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
    PATH=$work/spy:$PATH "$second/scripts/release.sh" --pkcs12 "$keys/signer.p12" \
      --password-file <(printf 'right password\r\n') </dev/null >/dev/null
  else
    # Stopped by the stop above, dist/ as it was; then in full.
    if PATH=$work/stop:$work/spy:$PATH APPEND_FIGURES_SIGN_PASSWORD='right password' \
      setsid -w "$second/scripts/release.sh" --pkcs12 "$keys/signer.p12" </dev/null >/dev/null 2>&1; then
      fail "release.sh went on after a SIGTERM"
    fi
    [[ $(dist_state) == "$signed_before" ]] || fail "a release stopped while it wrote dist/ changed dist/"
    PATH=$work/spy:$PATH APPEND_FIGURES_SIGN_PASSWORD='right password' \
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
for refusal in "${refusals[@]}"; do
  IFS='|' read -r p12 password want <<<"$refusal"
  if output=$("$second/scripts/release.sh" --pkcs12 "$keys/$p12" --password-file "$keys/$password" </dev/null 2>&1 >/dev/null); then
    fail "release.sh signed with $p12, password file $password"
  fi
  [[ $output == *"$want"* ]] || fail "release.sh with $p12, password file $password, did not say '$want': $output"
  [[ $(dist_state) == "$before" ]] || fail "a refused signing with $p12 changed dist/"
done
! compgen -G "$second/build/release-stage.*" >/dev/null || fail "a failed signing left its staging folder"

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
chown 65534:65534 "$work/readonly/dist"
chmod 0755 "$work" "$work/readonly"
output=$(HOME=$work/readonly setpriv --reuid=65534 --regid=65534 --clear-groups \
  "$readonly_tree/scripts/release.sh" --dist "$work/readonly/dist" </dev/null 2>&1 >/dev/null) ||
  fail "release.sh could not release a read-only tree: $output"
[[ $output == *"cannot be written: building in"* ]] || fail "release.sh of a read-only tree did not say where it built: $output"
[[ $output == *"dubious ownership"* ]] || fail "release.sh did not say that git refuses a tree of another user: $output"
cmp -s "$work/readonly/dist/$name" "$zip1" || fail "the release of a read-only tree differs from the others"
chmod -R u+w "$readonly_tree"

# Stopped by each signal that ends a process, sent to the whole release as a
# terminal sends Ctrl-C, at three steps of writing dist/: while it packs,
# while its files wait in dist/ under temporary names, and as it renames
# them. dist/ must then hold the old release or the new one, every file
# with its sum, and nothing else. The build is the first copy's, put in
# place by a cmake in front of the real one: it is not what is stopped here.
# Last, a dist/ whose SHA256SUMS went missing: the files without a line are
# checksummed, and said to be.
stops=$work/stops
mkdir -p "$stops/bin" "$stops/dist"
prebuilt=$first/build/release-x86
printf '%s\n' '#!/bin/bash' 'case $1 in' \
  '  --preset) while (($#)); do [[ $1 != -B ]] || mkdir -p "$2"; shift; done ;;' \
  "  --build) cp '$prebuilt/append-figures.exe' '$prebuilt/append-figures.txt' \"\$2/\" ;;" \
  "  *) exec '$(command -v cmake)' \"\$@\" ;;" 'esac' >"$stops/bin/cmake"
for command in zip sort; do
  printf '%s\n' '#!/bin/bash' "[[ \$STOP_AT != $command || \$1 == -v ]] || kill -s \"\$STOP_SIGNAL\" 0" \
    "exec '$(command -v "$command")' \"\$@\"" >"$stops/bin/$command"
done
# perl does the renames: the signal comes while it starts or once it holds signals back.
printf '%s\n' '#!/bin/bash' "[[ \$STOP_AT != perl ]] || { sleep 0.0\$RANDOM; kill -s \"\$STOP_SIGNAL\" 0; } &" \
  "exec '$(command -v perl)' \"\$@\"" >"$stops/bin/perl"
chmod +x "$stops/bin/cmake" "$stops/bin/zip" "$stops/bin/sort" "$stops/bin/perl"
covered() {  # covered WHEN: SHA256SUMS accepts dist/ and names every file there
  (cd "$stops/dist" && sha256sum -c --strict SHA256SUMS >/dev/null 2>&1) || fail "$1: sha256sum -c SHA256SUMS fails: $(ls -A "$stops/dist")"
  [[ $(sed 's/^[0-9a-f]*  //' "$stops/dist/SHA256SUMS" | sort) == "$(ls -A "$stops/dist" | grep -vx SHA256SUMS | sort)" ]] ||
    fail "$1: SHA256SUMS does not name every file in dist/, or names others: $(cat "$stops/dist/SHA256SUMS"); dist/ holds: $(ls -A "$stops/dist")"
}
PATH=$stops/bin:$PATH "$second/scripts/release.sh" --dist "$stops/dist" </dev/null >/dev/null 2>&1 || fail "release.sh into $stops/dist failed"
epoch=$SOURCE_DATE_EPOCH
for signal in HUP INT QUIT ILL TRAP ABRT BUS FPE USR1 SEGV USR2 PIPE ALRM TERM STKFLT XCPU XFSZ VTALRM PROF IO PWR SYS; do
  for step in zip sort perl; do
    # Each release another zip, so that the old and the new differ.
    epoch=$((epoch + 2))
    if STOP_AT=$step STOP_SIGNAL=$signal SOURCE_DATE_EPOCH=$epoch PATH=$stops/bin:$PATH \
      setsid -w "$second/scripts/release.sh" --dist "$stops/dist" </dev/null >/dev/null 2>&1 && [[ $step != perl ]]; then
      fail "release.sh went on after SIG$signal at $step"
    fi
    covered "SIG$signal at $step"
  done
done
cp "$stops/dist/$name" "$stops/dist/append-figures-0.9.0-win32.zip"
rm "$stops/dist/SHA256SUMS"
output=$(PATH=$stops/bin:$PATH "$second/scripts/release.sh" --dist "$stops/dist" </dev/null 2>&1 >/dev/null) ||
  fail "release.sh into a dist/ without SHA256SUMS failed: $output"
[[ $output == *"WARNING: $stops/dist/append-figures-0.9.0-win32.zip had no line in SHA256SUMS"* ]] ||
  fail "release.sh did not say that append-figures-0.9.0-win32.zip had no checksum: $output"
covered "SHA256SUMS gone"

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
