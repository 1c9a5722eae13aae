#!/bin/sh
# Runs one test program (with its arguments) and prints its output once it has ended.
#
# CTest waits until every process holding a test's output has closed it, not only for the test
# program: a server or daemon that a test started and that outlived it (a crash, a daemon
# spawned by a library) would keep CTest waiting for good. Here the output goes to a file, so
# only the program itself is waited for.
log=$(mktemp "${TMPDIR:-/tmp}/quillo-test-XXXXXX.log") || exit 1
"$@" >"$log" 2>&1
status=$?
cat "$log"
rm -f "$log"
exit "$status"
