#!/bin/sh
# Builds the template fuzzer with clang 14 (AddressSanitizer + UBSan) in its own build
# directory and, given a number of seconds, runs it on a scratch copy of the seed corpus:
#
#   tools/template-fuzzer/build.sh          # build only
#   tools/template-fuzzer/build.sh 60       # build, then fuzz for 60 seconds
set -eu
case ${1:-} in
  --help | -h)
    echo "usage: tools/template-fuzzer/build.sh [SECONDS]   build the fuzzer; given SECONDS, fuzz that long"
    exit 0
    ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build/templates-fuzzer}

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLO_SANITIZE=ON -DQUILLO_APP=OFF -DQUILLO_TESTS=OFF \
  -DQUILLO_TEMPLATE_FUZZER=ON
cmake --build "$build" --target template_fuzzer -j3

if [ $# -gt 0 ]; then
  corpus="$build/corpus"
  mkdir -p "$corpus"
  cp "$here"/seeds/* "$corpus"/
  "$build/tools/template-fuzzer/template_fuzzer" -max_total_time="$1" -max_len=4096 \
    -timeout=10 -rss_limit_mb=2048 -dict="$here/template.dict" "$corpus"
fi
