#!/usr/bin/env bash
# Runs one test program (with its arguments) and prints its output once it has ended.
#
#   QUILLO_TEST_TIMEOUT=1140 run_test.sh PROGRAM [ARGUMENTS...]
#
# CTest waits until every process holding a test's output has closed it, not only for the test
# program: a server or daemon that a test started and that outlived it (a crash, a daemon
# spawned by a library) would keep CTest waiting for good. Here the output goes to a file, so
# only the program itself is waited for.
#
# The program also gets a time limit of its own, set below CTest's: CTest kills a test that
# outruns it without a word of what the test printed, where this stops the program's whole
# process group, lists what was still running, and prints the output so far. A program that a
# signal ended is reported with the signal's name.
set -u

limit=${QUILLO_TEST_TIMEOUT:-1140}
# Time the program gets to end after SIGTERM before it is killed outright.
readonly grace_seconds=10

log=$(mktemp "${TMPDIR:-/tmp}/quillo-test-XXXXXX.log") || exit 1
trap 'rm -f "$log"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Job control gives the program and the watcher process groups of their own, so each can be
# stopped with everything it started.
set -m
"$@" >"$log" 2>&1 &
program=$!
(
  sleep "$limit"
  {
    echo
    echo "run_test.sh: stopped after ${limit} s without ending; still running then:"
    ps -e -o pgid=,pid=,etime=,args= --sort=start_time | awk -v group="$program" '$1 == group' 
  } >>"$log" 2>&1
  kill -TERM -- "-$program" 2>/dev/null
  sleep "$grace_seconds"
  kill -KILL -- "-$program" 2>/dev/null
) </dev/null >/dev/null 2>&1 &
watcher=$!
set +m

wait "$program"
status=$?
kill -KILL -- "-$watcher" 2>/dev/null
wait "$watcher" 2>/dev/null

cat "$log"
if [ "$status" -gt 128 ]; then
  signal=$(kill -l "$((status - 128))" 2>/dev/null || echo "$((status - 128))")
  echo "run_test.sh: $1 ended by signal SIG${signal}"
fi
exit "$status"
