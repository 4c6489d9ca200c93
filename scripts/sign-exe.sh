#!/usr/bin/env bash
# Signs a Windows program with Authenticode (SHA-256) and checks that the
# signature is the only difference: removing it must give back the input
# byte for byte, so a signed release stays comparable with a rebuild.
#   sign-exe.sh PKCS12 IN OUT [TIMESTAMP-URL]
#   sign-exe.sh --check PKCS12   (only the certificate check below)
# The PKCS#12 file's password comes from the file named by
# APPEND_FIGURES_SIGN_PASSWORD_FILE, else from APPEND_FIGURES_SIGN_PASSWORD;
# never from the command line, where any user's ps would show it. The file's
# first line is the password, without its line end (LF, or CR LF as Notepad
# writes it): openssl and osslsigncode would each read the file their own way.
#
# Before signing, the signer's certificate is checked as Windows checks it,
# since osslsigncode signs with any certificate and the signature then fails
# only on the user's machine: its extended key usage, where it has one,
# must include code signing; its key usage, where it has one, digital
# signatures; and now must lie within its validity period.
set -euo pipefail
# openssl's and osslsigncode's words are read.
export LC_ALL=C
fail() { echo "sign-exe.sh: $*" >&2; exit 1; }
check_only=''
if [[ ${1:-} == --check ]]; then
  check_only=yes
  shift
fi
pkcs12=$1 in=${2:-} out=${3:-} timestamp=${4:-}

[[ -f $pkcs12 ]] || fail "no PKCS#12 file $pkcs12"
# Not to be taken for a wrong password below.
{ : <"$pkcs12"; } 2>/dev/null || fail "cannot read the PKCS#12 file $pkcs12 (its permissions?)"
if [[ -n ${APPEND_FIGURES_SIGN_PASSWORD_FILE:-} ]]; then
  [[ -r $APPEND_FIGURES_SIGN_PASSWORD_FILE ]] || fail "cannot read the password file $APPEND_FIGURES_SIGN_PASSWORD_FILE"
  # Read once: the file may be a pipe.
  IFS= read -r password <"$APPEND_FIGURES_SIGN_PASSWORD_FILE" || true
  password=${password%$'\r'}
elif [[ -v APPEND_FIGURES_SIGN_PASSWORD ]]; then
  password=$APPEND_FIGURES_SIGN_PASSWORD
else
  fail "no password for $pkcs12: set APPEND_FIGURES_SIGN_PASSWORD or APPEND_FIGURES_SIGN_PASSWORD_FILE"
fi
# Each reader gets the password afresh through a pipe fed by the built-in
# printf, so it is in no process's arguments. Neither tool reads an empty
# password from a pipe; an empty one is no secret and goes as an argument.
# Only whole arguments are placeholders: a path may hold "{}".
with_password() {  # with_password COMMAND... (openssl's -passin file:{}, osslsigncode's -readpass {})
  local argument arguments=()
  for argument; do
    if [[ -z $password ]]; then
      case $argument in
        'file:{}') argument=pass: ;;
        -readpass) argument=-pass ;;
        '{}') argument='' ;;
      esac
    else
      case $argument in
        'file:{}') argument=file:/dev/fd/3 ;;
        '{}') argument=/dev/fd/3 ;;
      esac
    fi
    arguments+=("$argument")
  done
  "${arguments[@]}" 3< <(printf '%s' "$password")
}

# The certificates that come with a key in the file: the signer's.
# Certificate authorities' older files need OpenSSL's legacy algorithms.
if ! certificate=$(with_password openssl pkcs12 -in "$pkcs12" -passin 'file:{}' -nokeys -clcerts 2>&1) &&
  ! certificate=$(with_password openssl pkcs12 -legacy -in "$pkcs12" -passin 'file:{}' -nokeys -clcerts 2>&1); then
  printf '%s\n' "$certificate" >&2
  fail "cannot open $pkcs12: a wrong password, or not a PKCS#12 file (openssl's words above)"
fi
[[ $certificate == *'BEGIN CERTIFICATE'* ]] || fail "$pkcs12 holds no certificate with a key to sign with"
refuse() { fail "Windows would reject a signature by the certificate in $pkcs12 ($subject): $*"; }
subject=$(openssl x509 -noout -subject -nameopt oneline <<<"$certificate" | sed 's/^subject=//')
# Without extensions it says so on standard error, and gives nothing.
extensions=$(openssl x509 -noout -ext extendedKeyUsage,keyUsage <<<"$certificate" 2>/dev/null) || true
usage() {  # usage EXTENSION: its values, one a line, or nothing when the certificate lacks it
  sed -n "/^X509v3 $1:/,/^[^ ]/{/^ /p}" <<<"$extensions" | tr ',' '\n' | sed 's/^ *//'
}
extended=$(usage 'Extended Key Usage')
if [[ -n $extended ]] && ! grep -qx 'Code Signing' <<<"$extended"; then
  refuse "its extended key usage ($(paste -sd, <<<"$extended" | sed 's/,/, /g')) lacks Code Signing"
fi
key_usage=$(usage 'Key Usage')
if [[ -n $key_usage ]] && ! grep -qx 'Digital Signature' <<<"$key_usage"; then
  refuse "its key usage ($(paste -sd, <<<"$key_usage" | sed 's/,/, /g')) lacks Digital Signature"
fi
dates=$(openssl x509 -noout -startdate -enddate -dateopt iso_8601 <<<"$certificate")
not_before=$(sed -n 's/^notBefore=//p' <<<"$dates") not_after=$(sed -n 's/^notAfter=//p' <<<"$dates")
now=$(date +%s)
(($(date -d "$not_before" +%s) <= now)) || refuse "it is not valid before $not_before"
(($(date -d "$not_after" +%s) >= now)) || refuse "it expired at $not_after"
[[ -z $check_only ]] || exit 0

# RFC 3161, the timestamp Windows keeps trusting after the certificate expires.
options=(-pkcs12 "$pkcs12" -readpass '{}' -h sha256 -n append-figures)
# osslsigncode waits for a timestamp server's answer without end. In the
# foreground, so that a Ctrl-C reaches it.
wait_for_server=${APPEND_FIGURES_TIMESTAMP_TIMEOUT:-120}
rm -f "$out"
status=0
report=$(with_password timeout --foreground "$wait_for_server" osslsigncode sign "${options[@]}" ${timestamp:+-ts "$timestamp"} \
  -in "$in" -out "$out" 2>&1) || status=$?
if ((status != 0)); then
  rm -f "$out"
  printf '%s\n' "$report" >&2
  # The key and password were good above: if signing without the timestamp
  # works, the server is to blame.
  if [[ -n $timestamp ]] && with_password osslsigncode sign "${options[@]}" -in "$in" -out "$out" >/dev/null 2>&1; then
    rm -f "$out"
    # OpenSSL's first error line: pid:error:code:library:function:reason:file:line:details
    reason=$(grep -m1 -E '^[0-9A-F]+:error:' <<<"$report" | cut -d: -f6,9- | sed 's/^system lib://; s/:$//; s/:/: /') || true
    ((status != 124)) || reason="no answer in $wait_for_server seconds"
    fail "no timestamp from the server $timestamp: ${reason:-as osslsigncode says above}"
  fi
  fail "cannot sign $in with $pkcs12: osslsigncode's words above"
fi
stripped=$out.unsigned
trap 'rm -f "$stripped"' EXIT
osslsigncode remove-signature -in "$out" -out "$stripped" >/dev/null ||
  { rm -f "$out"; fail "osslsigncode cannot remove the signature it made from $out"; }
cmp -s "$in" "$stripped" || { rm -f "$out"; fail "$out without its signature is not $in byte for byte"; }
