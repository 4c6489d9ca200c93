#!/usr/bin/env bash
# Runs a command where 32-bit x86 programs start through qemu-i386, for a
# kernel that cannot start them itself, without touching the machine: the
# command runs in namespaces of its own (user, mount, process), with a
# binfmt_misc of its own where qemu-i386 is registered. The machine's
# /proc/sys/fs/binfmt_misc is never written, nor mounted; the registration
# goes with the namespaces, and when the command ends, or is stopped, every
# process it started in them ends too (the kernel kills what is left); so
# does it when the process that started this script ends, however.
#   with-qemu-i386.sh COMMAND [ARG...]
# Needs qemu-user (scripts/install-deps.sh wine32) and a kernel that lets
# a user namespace mount binfmt_misc (Linux 6.7 and later); says why not
# and ends with status 125 where it cannot.
set -euo pipefail
(($#)) || { echo "usage: with-qemu-i386.sh COMMAND [ARG...]" >&2; exit 2; }
qemu=$(command -v qemu-i386) || { echo "with-qemu-i386.sh: no qemu-i386 (scripts/install-deps.sh wine32 installs qemu-user)" >&2; exit 125; }

# Flags O and C so that qemu gets the program open and its set-user-ID
# rights, F so that the handler is found wherever the program runs.
# shellcheck disable=SC2016
inside='
  magic="\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
  mask="\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null &&
    printf "%s" ":qemu-i386:M::$magic:$mask:$0:OCF" >/proc/sys/fs/binfmt_misc/register 2>/dev/null || {
    echo "with-qemu-i386.sh: this kernel gives a user namespace no binfmt_misc of its own (Linux 6.7 or later does)" >&2
    exit 125
  }
  exec "$@"'
# --kill-child: a stop of unshare itself ends the command too; --mount-proc
# gives the new process namespace its own /proc, where binfmt_misc goes.
# setpriv --pdeathsig: unshare, and so the command, ends when whoever
# started this script ends, even by SIGKILL.
exec setpriv --pdeathsig KILL unshare --user --map-root-user --mount --pid --fork --kill-child --mount-proc \
  bash -c "$inside" "$qemu" "$@"
