# shellcheck shell=bash
# Shared by the tests of the scripts (sourced, not run): the source root, a work folder removed
# at exit, an empty home in it, fail, and stand-ins for the programs a script installs or
# builds with.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export HOME="$work/home"
mkdir -p "$HOME" "$work/stubs"

# Writes a stand-in into $work/stubs for each PROGRAM: called, it adds a line "PROGRAM ARGS"
# to $work/called and exits with STATUS.
# Usage: stub_programs STATUS PROGRAM...
stub_programs() {
  local status=$1 program
  shift
  for program in "$@"; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/called"\nexit %s\n' "$program" "$work" "$status" \
      >"$work/stubs/$program"
    chmod +x "$work/stubs/$program"
  done
}
