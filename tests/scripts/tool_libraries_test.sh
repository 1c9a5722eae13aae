#!/usr/bin/env bash
# What every tool and the app load before their first line runs: the shared libraries ldd
# lists for each program, held to the most it may load. A program links our libraries
# statically and takes from them only the objects its code calls; a tool that reads tokenizers
# must not start FFmpeg, X11, PulseAudio, oneDNN or Qt with them (each costs start time and
# memory on every call). The sanitizers' own runtimes are not counted.
# Usage: tool_libraries_test.sh NAME=BINARY...
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

# The most libraries each program may load: what each loaded with our libraries compiled file by
# file, on Debian 12; the programs that link audio capture (transcribe, model-folders and the app,
# through engine::AudioProcessor) 9 more, for PulseAudio, which capture asks for the input's name.
declare -A most=(
  [render-template]=9
  [make-test-model]=6
  [tokenize]=39
  [hub-snapshot]=39
  [transcribe]=161
  [model-folders]=165
  [quillo]=176
)

[ $# -gt 0 ] || fail "no programs given"
failures=0
for argument in "$@"; do
  name=${argument%%=*}
  binary=${argument#*=}
  [ -n "${most[$name]:-}" ] || fail "no bound for $name"
  [ -x "$binary" ] || fail "$name: no program at $binary"
  listing=$(ldd "$binary") || fail "$name: ldd failed"
  if grep -q 'not found' <<<"$listing"; then fail "$name: $(grep 'not found' <<<"$listing")"; fi
  count=$(grep -cvE '^\s*lib(asan|ubsan)\.so' <<<"$listing")
  if [ "$count" -le "${most[$name]}" ]; then
    echo "ok: $name loads $count shared libraries (at most ${most[$name]})"
  else
    echo "FAIL: $name loads $count shared libraries, more than ${most[$name]}:" >&2
    awk '{print "  " $1}' <<<"$listing" >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || exit 1
echo "PASS: $# programs"
