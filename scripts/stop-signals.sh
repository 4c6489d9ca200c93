# Sourced by the release's scripts: on every signal whose default ends a
# process, run the caller's cleanup and end by that same signal.
#   on_stop CLEANUP-FUNCTION
# A signal to the shell alone (kill PID) would otherwise end it without the
# EXIT trap. A signal the shell was started with ignored (bash ignores INT
# and QUIT for a command started with & by a script) cannot be trapped:
# bash leaves it ignored. Bash runs the trap once the command in the
# foreground ends.
stops=(HUP INT QUIT ILL TRAP ABRT BUS FPE USR1 SEGV USR2 PIPE ALRM TERM STKFLT XCPU XFSZ VTALRM PROF IO PWR SYS)
on_stop() {
  local signal
  trap "$1" EXIT
  for signal in "${stops[@]}"; do
    # shellcheck disable=SC2064
    trap "stopped_by $signal $1" "$signal"
  done
}
stopped_by() {  # stopped_by SIGNAL CLEANUP-FUNCTION
  trap - EXIT "${stops[@]}"
  "$2"
  # bash itself ignores QUIT, even with its trap reset: perl, in its place,
  # takes the signal's default action, so the caller sees this signal.
  exec perl -MPOSIX -MConfig -e 'my $name = shift; my %number;
    @number{split " ", $Config{sig_name}} = split " ", $Config{sig_num};
    $SIG{$name} = "DEFAULT"; sigprocmask(SIG_UNBLOCK, POSIX::SigSet->new($number{$name}));
    kill $name, $$; exit 128 + $number{$name}' "$1"
}
