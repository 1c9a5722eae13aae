#!/usr/bin/env bash
# Two processes sharing one download cache, against the local hub emulator: two hub-snapshot
# runs, two engine loads (transcribe --model) and one of each, started a moment apart while
# the files come in slowly, with the hub's SHA-256 tags and with 40-digit ones; then the same
# with one or both killed at a random moment and run again. Every run that is not killed ends
# with status 0, and at the end the mirror holds every file whole under its final name and
# nothing else, with no partial file left in the cache.
# Usage: shared_cache_test.sh HUB_SNAPSHOT TRANSCRIBE MAKE_TEST_MODEL HUB_EMULATOR
set -euo pipefail
snapshot=$1
transcribe=$2
make_model=$3
emulator=$4
work=$(mktemp -d)
emulator_pid=
cleanup() {
  if [ -n "$emulator_pid" ]; then kill "$emulator_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

repo=dadudevid/zedavevove-coreml
source="$work/hub/models/$repo/oravix_vevader-shared"
"$make_model" "$source" --width 32 --layers 1 --heads 2 >/dev/null || fail "make-test-model failed"
# A file that takes long enough for the second process to arrive while it comes.
head -c 1500000 /dev/urandom >"$source/extra.bin"
python3 - "$work/a.wav" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
    w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(i * 0.05))) for i in range(8000)))
PY

python3 "$emulator" --root "$work/hub" --port 0 >"$work/port" &
emulator_pid=$!
for _ in $(seq 100); do grep -q PORT "$work/port" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^PORT //p' "$work/port")
[ -n "$port" ] || fail "the hub emulator did not start"
endpoint="http://127.0.0.1:$port"
hub_rules() {
  python3 -c 'import sys, urllib.request
urllib.request.urlopen(urllib.request.Request(sys.argv[1] + "/_control", sys.argv[2].encode(),
                                              {"Content-Type": "application/json"}))' \
    "$endpoint" "$1"
}
sha_rules='[{"match": "/resolve/", "method": "GET", "rate": 3000000}]'
commit_rules='[{"match": "/resolve/", "rate": 3000000,
                "headers": {"ETag": "\"0123456789abcdef0123456789abcdef01234567\""}}]'

# start KIND HOME NAME: one process of KIND (snapshot or engine) in the background; its pid
# goes to pids[NAME], its standard error to HOME/NAME.err.
declare -A pids
start() {
  local kind=$1 home=$2 name=$3
  mkdir -p "$home"
  if [ "$kind" = snapshot ]; then
    HOME="$home" XDG_DOCUMENTS_DIR='' CI_DISABLE_NETWORK_MONITOR=1 \
      "$snapshot" --endpoint "$endpoint" "$repo" '*oravix_vevader-shared/*' \
      >/dev/null 2>"$home/$name.err" &
  else
    HOME="$home" XDG_DOCUMENTS_DIR='' CI_DISABLE_NETWORK_MONITOR=1 MH_ENDPOINT="$endpoint" \
      "$transcribe" --model shared --fallback-count 0 "$work/a.wav" \
      >/dev/null 2>"$home/$name.err" &
  fi
  pids[$name]=$!
}
# finish HOME NAME: waits for the process and fails unless it ended with status 0.
finish() {
  local status=0
  wait "${pids[$2]}" || status=$?
  [ "$status" -eq 0 ] || fail "$2 in $1 ended with status $status: $(cat "$1/$2.err")"
}
check() {
  local home=$1 mirror="$1/Documents/modelhub/models/$repo/oravix_vevader-shared"
  diff -r "$source" "$mirror" >"$home/diff" || fail "the mirror in $home differs: $(cat "$home/diff")"
  local left
  left=$(find "$home/Documents/modelhub/models/$repo/.cache" -type f ! -name '*.metadata')
  [ -z "$left" ] || fail "left in the cache of $home: $left"
}

round=0
# Both at once, 0.3 s apart: every pair with the hub's SHA-256 tags, two with 40-digit ones.
for rules in "$sha_rules" "$commit_rules"; do
  hub_rules "$rules"
  pairs=("snapshot snapshot" "engine engine" "snapshot engine" "engine snapshot")
  [ "$rules" = "$commit_rules" ] && pairs=("snapshot snapshot" "engine snapshot")
  for pair in "${pairs[@]}"; do
    read -r first second <<<"$pair"
    round=$((round + 1))
    home="$work/home$round"
    start "$first" "$home" a
    sleep 0.3
    start "$second" "$home" b
    finish "$home" a
    finish "$home" b
    check "$home"
  done
done

# One or both killed at a random moment, then run again.
hub_rules "$sha_rules"
for pair in "snapshot engine" "engine snapshot" "snapshot snapshot"; do
  read -r first second <<<"$pair"
  round=$((round + 1))
  home="$work/home$round"
  start "$first" "$home" a
  sleep "0.$((RANDOM % 4))"
  start "$second" "$home" b
  sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
  victims=(a b)
  case $((RANDOM % 3)) in
    0) victims=(a) ;;
    1) victims=(b) ;;
  esac
  for victim in "${victims[@]}"; do kill -9 "${pids[$victim]}" 2>/dev/null || true; done
  for name in a b; do
    if [[ " ${victims[*]} " == *" $name "* ]]; then
      wait "${pids[$name]}" 2>/dev/null || true
    else
      finish "$home" "$name"
    fi
  done
  # Resumed: each killed one again, one after the other.
  for victim in "${victims[@]}"; do
    kind=$first
    [ "$victim" = b ] && kind=$second
    start "$kind" "$home" "$victim"
    finish "$home" "$victim"
  done
  check "$home"
done
echo "shared cache: all checks passed"
