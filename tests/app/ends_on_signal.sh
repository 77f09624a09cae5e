#!/usr/bin/env bash
# Starts the program offscreen and asks it at once to end, with each signal it answers: it must
# close its start-up warning and its window, and exit with status 0. Usage: ends_on_signal.sh PROGRAM
set -euo pipefail
program=$1

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$scratch/runtime"
export DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/purgewell-test-bus"
unset DISPLAY WAYLAND_DISPLAY
mkdir -m 700 "$XDG_RUNTIME_DIR"

# The signal is blocked before the program starts and sent before it could take it over, so it
# waits for the program instead of racing it. The time limit only ends a program that never
# answers; nothing is measured.
signal_at_start() {
    timeout --kill-after=10 60 perl -MPOSIX -e '
        my ($name, @command) = @ARGV;
        my $signal = eval "POSIX::SIG$name()" or die "no signal $name\n";
        sigprocmask(SIG_BLOCK, POSIX::SigSet->new($signal)) or die "sigprocmask: $!\n";
        defined(my $child = fork) or die "fork: $!\n";
        if ($child == 0) { exec @command; die "exec $command[0]: $!\n"; }
        kill($signal, $child) or die "kill: $!\n";
        waitpid($child, 0) == $child or die "waitpid: $!\n";
        exit(($? & 127) ? 128 + ($? & 127) : $? >> 8);
    ' "$@"
}

failed=0
for signal in TERM INT HUP; do
    status=0
    signal_at_start "$signal" "$program" >"$scratch/output" 2>&1 || status=$?
    if [ "$status" -eq 0 ]; then
        echo "ok: SIG$signal at start: exit status 0"
    else
        echo "FAILED: SIG$signal at start: exit status $status"
        cat "$scratch/output"
        failed=1
    fi
done
exit "$failed"
