#!/usr/bin/env bash
# The release's last step, run by release.sh: puts the files of a staged
# release into the dist folder, with SHA256SUMS.
#   release-publish.sh DIST STAGE [NAME-TO-REMOVE...]
# Every regular file in STAGE goes into DIST under its name; the names after
# STAGE are removed from DIST. The next DIST is made whole in a hidden folder
# beside it, .DIST.release-XXXXXX (a copy of DIST: its files hard links, this
# release's files and SHA256SUMS new), written to disk, then swapped with
# DIST in one atomic exchange (renameat2 RENAME_EXCHANGE). So whatever ends
# this, a signal, SIGKILL or the power, DIST is the old folder or the new
# one, each with its sums. A hidden folder left by such an end is removed by
# the next release into DIST.
set -euo pipefail
export LC_ALL=C
(($# >= 2)) || { echo "usage: release-publish.sh DIST STAGE [NAME-TO-REMOVE...]" >&2; exit 2; }
dist=$1 stage=$2
shift 2
parent=$(dirname "$dist") base=$(basename "$dist")
here=$(dirname "$0")

next=''
cleanup() { [[ -z $next ]] || rm -rf --one-file-system -- "$next"; }
# shellcheck source=scripts/stop-signals.sh
source "$here/stop-signals.sh"
on_stop cleanup

# One release at a time into a dist folder: each writes SHA256SUMS from what
# it read before. The lock is on the folder itself; once the holder has
# swapped it, the path names another folder, so a waiter locks again.
while :; do
  exec 9<"$dist"
  flock -n 9 || { echo "release.sh: waiting for another release into $dist to finish" >&2; flock 9; }
  [[ $(stat -L -c %d:%i /dev/fd/9) != "$(stat -c %d:%i "$dist")" ]] || break
done

# Left by a release ended by SIGKILL or the power; the lock says none is running.
shopt -s nullglob dotglob
# Not into a file system mounted inside it.
for stale in "$parent/.$base.release-"*; do rm -rf --one-file-system -- "$stale"; done

# The releasing user's own, 0700 (mktemp -d), while it is written: DIST's
# owner, if another user, gets it only just before the swap.
next=$(mktemp -d "$parent/.$base.release-XXXXXX")
# Held open: where the parent is another user's, its name could be made to
# lead elsewhere (a link to a folder of root's) by the time of the chown.
exec 7<"$next"
# Hard links where the file system has them: the exchange leaves the files
# themselves as they are.
if [[ -n $(ls -A -- "$dist") ]]; then
  cp -a --link -- "$dist/." "$next/" 2>/dev/null || {
    find "$next" -mindepth 1 -delete
    cp -a -- "$dist/." "$next/"
  }
fi
# A linked file is shared with DIST: replaced by name, never written into.
files=()
for file in "$stage"/*; do
  [[ -f $file ]] || continue
  files+=("${file##*/}")
  cp --remove-destination -- "$file" "$next/${file##*/}"
done
for name in "$@"; do rm -f -- "$next/$name"; done
# The temporary names of the release as it was before this design, left by
# a SIGKILL: those exactly, not an author's file that looks alike.
find "$next" -maxdepth 1 -type f -regextype posix-extended \
  -regex '.*/\.(SHA256SUMS|append-figures-.+-win32(\.zip|\.buildinfo|-unsigned\.exe))\.new-[0-9]+' -delete

# SHA256SUMS: this release's lines, and those of every other file still
# there as they were written, so that a file changed since keeps failing
# the check. A file with no line is checksummed as it is, and said loudly.
# Names are compared as sha256sum writes them (a name with "\" or a line
# end is escaped, and its line starts with "\"), one line per file.
(cd "$next" && perl -e '
  my $dist = shift;
  my %own = map { $_ => 1 } @ARGV;
  my $parse = sub {  # line -> (name as written, with its "\" mark; sum)
    my $line = shift;
    $line =~ s/\r?\n\z//;
    # As sha256sum --tag writes it, too.
    $line =~ /\A(\\?)SHA256 \((.+)\) = ([0-9a-fA-F]{64})\z/s and return ("$1$2", lc $3);
    $line =~ /\A(\\?)([0-9a-fA-F]{64}) [ *](.+)\z/s or return;
    return ("$1$3", lc $2);
  };
  my %old;
  if (open my $sums, "<", "SHA256SUMS") {
    while (my $line = <$sums>) {
      my ($name, $sum) = $parse->($line);
      $old{$name} //= $sum if defined $name;
    }
  }
  use Fcntl;
  # Made anew below, never through a link that DIST held at that name.
  unlink ".SHA256SUMS.new";
  opendir my $folder, "." or die "$!\n";
  my @files = sort grep { $_ ne "SHA256SUMS" && !/\A\.\.?\z/ && -f } readdir $folder;
  open my $fresh, "-|", "sha256sum", "--", @files or die "sha256sum: $!\n";
  sysopen my $out, ".SHA256SUMS.new", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644 or die "$!\n";
  for my $file (@files) {
    my ($name, $sum) = $parse->(scalar <$fresh>) or die "sha256sum said nothing of $file\n";
    if (!$own{$file}) {
      if (defined $old{$name}) {
        $sum = $old{$name};
      } else {
        print STDERR "release.sh: WARNING: $dist/$file had no line in SHA256SUMS; its sum is now",
          " taken from the file as it is, which says nothing of where it came from\n";
      }
    }
    my ($mark, $written) = $name =~ /\A(\\?)(.*)\z/s;
    print $out "$mark$sum  $written\n";
  }
  close $fresh or die "sha256sum failed\n";
  close $out or die "$!\n";
  # By name: SHA256SUMS may be a link to the one in DIST.
  rename ".SHA256SUMS.new", "SHA256SUMS" or die "$!\n";
' "$dist" "${files[@]}")

# On disk before the exchange: the power may go at any moment after it.
find "$next" -maxdepth 1 -type f -exec sync -- {} +
# DIST's owner and mode, now that nothing more is written into it.
chmod --reference="$dist" -- /dev/fd/7
chown --reference="$dist" -- /dev/fd/7 2>/dev/null || true
sync -- "$next"
# One system call swaps the two folders. perl (perl-base, on every Debian
# system) makes it, since coreutils 9.1's mv has no --exchange; renameat2's
# number by the architecture perl was built for.
why=$(perl -MConfig -e '
  my %renameat2 = (x86_64 => 316, i386 => 353, i486 => 353, i586 => 353, i686 => 353,
    aarch64 => 276, riscv64 => 276, arm => 382, powerpc64 => 357, powerpc64le => 357, s390x => 347);
  my ($arch) = $Config{archname} =~ /\A([^-]+)/;
  $arch = "arm" if $arch =~ /\Aarm/;
  my $number = $renameat2{$arch} // die "no renameat2 number known for $arch\n";
  # AT_FDCWD, RENAME_EXCHANGE
  syscall($number, -100, $ARGV[0], -100, $ARGV[1], 2) == 0 or die "$!\n";
' "$next" "$dist" 2>&1) || {
  echo "release.sh: cannot swap $dist for the new release in one step (${why%$'\n'}); $dist left as it was" >&2
  exit 1
}
# $next now holds the old folder. The release is out: what cannot be
# removed (a mount inside the old dist/) is said, not failed on.
rm -rf --one-file-system -- "$next" ||
  echo "release.sh: warning: the old $dist, now $next, could not be removed whole" >&2
next=''
sync -- "$parent"
