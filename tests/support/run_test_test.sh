#!/usr/bin/env bash
# The test wrapper end to end: output kept on a hang and on a signal, nothing left behind.
#   run_test_test.sh PATH/TO/run_test.sh
set -u
wrapper=$1
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
failures=0
# Durations unique to this run, so that processes are told apart from a run going on beside it.
hang=$((300 + RANDOM % 10000))
linger=$((30 + RANDOM % 10000))
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A hanging program is stopped by the wrapper's own limit, with what it printed and what was
# still running, and its child (which holds no output) goes with it.
start=$(date +%s)
out=$(TMPDIR=$tmp QUILLO_TEST_TIMEOUT=2 "$wrapper" sh -c "echo before-hang; sleep $hang & wait")
status=$?
elapsed=$(( $(date +%s) - start ))
[ "$status" -ne 0 ] || fail "a hang ended with status 0"
[ "$elapsed" -lt 60 ] || fail "a hang with a 2 s limit took ${elapsed} s"
grep -q '^before-hang$' <<<"$out" || fail "a hang lost its output: $out"
grep -q 'stopped after 2 s' <<<"$out" || fail "a hang was not reported: $out"
grep -q "sleep $hang" <<<"$out" || fail "what was still running was not listed: $out"
pgrep -f "^sleep $hang\$" >/dev/null && fail "the hanging program's child outlived it"

# A program a signal ends is reported with the signal.
out=$(TMPDIR=$tmp "$wrapper" sh -c 'echo before-crash; kill -SEGV $$')
status=$?
[ "$status" -eq $((128 + 11)) ] || fail "a crash gave status $status"
grep -q '^before-crash$' <<<"$out" || fail "a crash lost its output: $out"
grep -q 'ended by signal SIGSEGV' <<<"$out" || fail "the signal was not named: $out"

# A passing program: its output and status as they are, and no word of the wrapper's.
out=$(TMPDIR=$tmp "$wrapper" sh -c 'echo fine; exit 3')
status=$?
[ "$status" -eq 3 ] || fail "status 3 came back as $status"
[ "$out" = "fine" ] || fail "a plain run printed: $out"

# A program that leaves a process behind holding its output is not waited for.
start=$(date +%s)
TMPDIR=$tmp "$wrapper" sh -c "sleep $linger &" | cat >/dev/null
elapsed=$(( $(date +%s) - start ))
[ "$elapsed" -lt 25 ] || fail "a process left behind held the wrapper ${elapsed} s"
pkill -f "^sleep $linger\$"

leftovers=$(ls -A "$tmp")
[ -z "$leftovers" ] || fail "left in the temporary folder: $leftovers"

[ "$failures" -eq 0 ] && echo "run_test.sh: all cases passed"
exit $((failures > 0))
