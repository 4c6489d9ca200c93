#!/usr/bin/env bash
# Signs a Windows program with Authenticode (SHA-256) and checks that the
# signature is the only difference: removing it must give back the input
# byte for byte, so a signed release stays comparable with a rebuild.
#   sign-exe.sh PKCS12 IN OUT [TIMESTAMP-URL]
# The PKCS#12 file's password comes from the file named by
# APPEND_FIGURES_SIGN_PASSWORD_FILE, else from APPEND_FIGURES_SIGN_PASSWORD;
# never from the command line, where any user's ps would show it.
set -euo pipefail
pkcs12=$1 in=$2 out=$3 timestamp=${4:-}
fail() { echo "sign-exe.sh: $*" >&2; exit 1; }

[[ -f $pkcs12 ]] || fail "no PKCS#12 file $pkcs12"
if [[ -n ${APPEND_FIGURES_SIGN_PASSWORD_FILE:-} ]]; then
  [[ -r $APPEND_FIGURES_SIGN_PASSWORD_FILE ]] || fail "cannot read the password file $APPEND_FIGURES_SIGN_PASSWORD_FILE"
  password_file=$APPEND_FIGURES_SIGN_PASSWORD_FILE
elif [[ -v APPEND_FIGURES_SIGN_PASSWORD ]]; then
  # printf is built in, so the password reaches osslsigncode through a pipe
  # and is in no process's arguments.
  exec 3< <(printf '%s' "$APPEND_FIGURES_SIGN_PASSWORD")
  password_file=/dev/fd/3
else
  fail "no password for $pkcs12: set APPEND_FIGURES_SIGN_PASSWORD or APPEND_FIGURES_SIGN_PASSWORD_FILE"
fi
options=(-pkcs12 "$pkcs12" -readpass "$password_file" -h sha256 -n append-figures)
# RFC 3161, the timestamp Windows keeps trusting after the certificate expires.
[[ -z $timestamp ]] || options+=(-ts "$timestamp")

rm -f "$out"
if ! report=$(osslsigncode sign "${options[@]}" -in "$in" -out "$out" 2>&1); then
  rm -f "$out"
  printf '%s\n' "$report" >&2
  fail "cannot sign $in with $pkcs12: a wrong password, or no code-signing key and certificate in it (osslsigncode's words above)"
fi
stripped=$out.unsigned
trap 'rm -f "$stripped"' EXIT
osslsigncode remove-signature -in "$out" -out "$stripped" >/dev/null ||
  { rm -f "$out"; fail "osslsigncode cannot remove the signature it made from $out"; }
cmp -s "$in" "$stripped" || { rm -f "$out"; fail "$out without its signature is not $in byte for byte"; }
