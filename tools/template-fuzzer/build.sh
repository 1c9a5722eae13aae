#!/bin/sh
# Builds the template and text fuzzers with clang 14 (AddressSanitizer + UBSan) in their own
# build directory (only the libraries they test) and, given a number of seconds, runs each on a
# scratch copy of its seed corpus: the template fuzzer for that long, the text fuzzer for the
# second number (half the first, rounded up, when it is left out).
#
#   tools/template-fuzzer/build.sh          # build only
#   tools/template-fuzzer/build.sh 60       # build, then fuzz templates 60 s and text 30 s
#   tools/template-fuzzer/build.sh 60 60    # ... and text 60 s
set -eu
case "${1:-}" in
  -h|--help)
    echo "usage: tools/template-fuzzer/build.sh [SECONDS [TEXT_SECONDS]]"
    sed -n '2,9s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
esac
# libFuzzer takes a time it cannot read, or 0, for no limit at all: such a run would never end.
if [ $# -gt 2 ]; then
  echo "tools/template-fuzzer/build.sh: unknown argument '$3': it takes two numbers of seconds at most" >&2
  exit 2
fi
for seconds in "$@"; do
  case $seconds in
    '' | *[!0-9]* | 0*)
      echo "tools/template-fuzzer/build.sh: seconds are a whole number above 0, not '$seconds'" >&2
      exit 2
      ;;
  esac
done
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build/templates-fuzzer}

# Optimised for speed of both building and fuzzing; line tables for the sanitizers' reports.
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DQUILLO_SANITIZE=ON -DQUILLO_APP=OFF -DQUILLO_TESTS=OFF -DQUILLO_TEMPLATE_FUZZER=ON >/dev/null
cmake --build "$build" --target template_fuzzer text_fuzzer -j "$(nproc)"

# Runs fuzzer $1 for $2 seconds on a fresh copy of the seeds in $3 with the dictionary $4. The
# random seed is fixed (FUZZ_SEED, 1 unless set), so a run explores the same inputs in the same
# order on every machine, a slower machine fewer of them: CI fails only on what a longer run
# here can find first.
fuzz() {
  corpus="$build/corpus-$1"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp "$3"/* "$corpus"/
  set -- "$build/tools/template-fuzzer/$1" -max_total_time="$2" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -seed="${FUZZ_SEED:-1}" -print_funcs=0 -print_final_stats=1 ${4:+-dict="$4"} "$corpus"
  "$@"
}

if [ $# -gt 0 ]; then
  fuzz template_fuzzer "$1" "$here/seeds" "$here/template.dict"
  fuzz text_fuzzer "${2:-$(( ($1 + 1) / 2 ))}" "$here/text-seeds" ""
fi
