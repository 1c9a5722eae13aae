#!/usr/bin/env bash
# README.md as a new user follows it: every shell block, in order, in a fresh home, against the
# local hub emulator; and every table row has its header's cells. Commands run as written from
# a copy of the source tree whose build/release holds this build's programs (so building is a
# no-op: cmake and the package check are stand-ins that do nothing); placeholders become real
# files, /tmp/ a private folder, and <n> the emulator's port. A synopsis line (options in
# brackets) is not run: each option it names must be in the tool's --help. scripts/run must
# run until its Quillo is ready (under this test's X display), and is then ended;
# scripts/test, the whole suite, is not run from inside it.
# Usage: readme_test.sh QUILLO MODEL_FOLDERS MAKE_TEST_MODEL HUB_SNAPSHOT RENDER_TEMPLATE \
#                       TOKENIZE TRANSCRIBE
set -euo pipefail
source_root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The tree: the sources as they are, and this build's programs where the Release build puts them.
root=$work/root
mkdir -p "$root/build/release/src/app"
for entry in scripts tools docs README.md; do ln -s "$source_root/$entry" "$root/$entry"; done
ln -s "$1" "$root/build/release/src/app/quillo"
names=(model-folders make-test-model hub-snapshot render-template tokenize transcribe)
declare -A tool=()
for i in "${!names[@]}"; do
  name=${names[$i]}
  program=${*:$((i + 2)):1}
  mkdir -p "$root/build/release/tools/$name"
  ln -s "$program" "$root/build/release/tools/$name/$name"
  tool[$name]=$program
done
mkdir -p "$work/stubs"
printf '#!/bin/sh\nexit 0\n' >"$work/stubs/cmake"
cat >"$work/stubs/dpkg-query" <<'STUB'
#!/bin/sh
for p; do case $p in -*) ;; *) echo "$p install ok installed" ;; esac; done
STUB
printf '#!/bin/sh\necho "the README test installs nothing" >&2\nexit 1\n' >"$work/stubs/apt-get"
chmod +x "$work/stubs"/*
export PATH="$work/stubs:$PATH"

export HOME=$work/home
mkdir -p "$HOME" "$work/tmp" "$work/files"
unset XDG_CONFIG_HOME XDG_DOCUMENTS_DIR MH_ENDPOINT MH_TOKEN
export CI_DISABLE_NETWORK_MONITOR=1
model_folder=$HOME/Documents/modelhub/models/dadudevid/zedavevove-coreml/oravix_vevader-base

# Placeholders: a template and its context, a message list (the README makes its own audio).
printf 'Hello {{ name }}!' >"$work/files/template.txt"
printf '{"name": "README"}' >"$work/files/context.json"
substitute() {
  local text=$1
  text=${text//\/tmp\//$work/tmp/}
  text=${text//<n>/$port}
  text=${text//TEMPLATE_FILE/$work/files/template.txt}
  text=${text//CONTEXT_JSON_FILE/$work/files/context.json}
  text=${text//MESSAGES_JSON/\'[{\"role\": \"user\", \"content\": \"Hi\"\}]\'}
  text=${text//FOLDER/$model_folder}
  printf '%s' "$text"
}

# Each block's commands, continuation lines joined, as "<block>\t<command>".
commands=$(awk '
  /^```sh$/ { inside = 1; block++; next }
  /^```/ { inside = 0; next }
  inside {
    line = $0
    if (pending != "") { sub(/^ +/, "", line); line = pending " " line }
    if (line ~ /\\$/) { sub(/ *\\$/, "", line); pending = line; next }
    pending = ""
    print block "\t" line
  }' "$source_root/README.md")
[ -n "$commands" ] || fail "no shell block found in README.md"

# Every row of a table has as many cells as its header.
uneven=$(awk '
  /^ *\|/ {
    line = $0
    cells = gsub(/\|/, "|", line) - 1
    if (!inside) { inside = 1; header = cells; start = NR; next }
    if (cells != header) print "line " NR ": " cells " cells in the table of line " start ", whose header has " header
    next
  }
  { inside = 0 }' "$source_root/README.md")
[ -z "$uneven" ] || fail "README.md: $uneven"

# Until the README starts its own hub, hub commands ask a hub of the test's, which serves the
# same generated model: nothing reaches the network.
mkdir -p "$work/testhub/models/dadudevid/zedavevove-coreml"
"${tool[make-test-model]}" "$work/testhub/models/dadudevid/zedavevove-coreml/oravix_vevader-base" \
  >/dev/null || fail "make-test-model failed"
python3 "$source_root/tools/hub-emulator/hub_emulator.py" --root "$work/testhub" --port 0 \
  >"$work/testhub.log" 2>&1 &
started+=("$!")
for _ in $(seq 100); do grep -q '^PORT ' "$work/testhub.log" && break; sleep 0.1; done
endpoint=http://127.0.0.1:$(sed -n 's/^PORT //p' "$work/testhub.log")
[ "$endpoint" != http://127.0.0.1: ] || fail "the test's hub did not start: $(cat "$work/testhub.log")"

port=""
ran=0
run_app() {  # scripts/run: runs until its model is ready (the README writes or downloads one first)
  local command=$1 log=$work/app.log
  # The hub it asks is the one the command names, if any.
  (cd "$root" && unset MH_ENDPOINT && exec setsid bash -c "$command") >"$log" 2>&1 &
  local pid=$!
  started+=("$pid")
  local waited=0
  while kill -0 "$pid" 2>/dev/null; do
    if grep -q "^\[Quillo\] Model 'base' ready" "$log"; then break; fi
    if grep -q '^\[Quillo\] Model load failed' "$log"; then break; fi
    [ $waited -lt 1200 ] || fail "$command: no model ready after 120 s: $(cat "$log")"
    sleep 0.1
    waited=$((waited + 1))
  done
  if ! kill -0 "$pid" 2>/dev/null; then
    local status=0
    wait "$pid" || status=$?
    fail "$command ended with $status before its model was ready: $(cat "$log")"
  fi
  grep -q "^\[Quillo\] Model 'base' ready" "$log" || fail "$command: $(cat "$log")"
  if [[ $command == *MH_ENDPOINT=* ]]; then
    grep -q "^\[Quillo\] Downloading model 'base' (first use)" "$log" ||
      fail "$command did not download from the hub: $(cat "$log")"
    grep -qE "^\[Quillo\] Downloading model 'base': 100% \(([0-9.]+ of [0-9.]+ [kMG]B|[0-9]+ of [0-9]+ bytes)\) of [0-9]+ files" "$log" ||
      fail "$command told no download progress: $(cat "$log")"
  fi
  kill -- "-$pid"  # its own process group: the script and the app it started
  wait "$pid" 2>/dev/null || true
  echo "ok (ready): $command"
}

while IFS=$'\t' read -r block command; do
  trimmed=${command%%#*}
  [[ $trimmed =~ [^[:space:]] ]] || continue
  if [[ $command == *" ["* ]]; then
    # A synopsis: every option it names is one the tool knows.
    program=${command%% *}
    name=${program##*/}
    [ -n "${tool[$name]:-}" ] || fail "block $block: synopsis of an unknown tool: $command"
    usage=$("${tool[$name]}" --help) || fail "$name --help failed"
    for option in $(grep -o -- '--[a-z][a-z-]*' <<<"$command"); do
      grep -q -- "$option" <<<"$usage" || fail "$name --help lacks $option, named in: $command"
    done
    echo "ok (synopsis): $command"
    continue
  fi
  if [[ ${command%%#*} == scripts/test* ]]; then
    echo "not run (the whole suite): $command"
    continue
  fi
  command=$(substitute "$command")
  if [[ ${command%%#*} == *scripts/run* ]]; then
    run_app "${command%%#*}"
  elif [[ ${command%%#*} =~ \&[[:space:]]*$ ]]; then
    # The hub emulator, in the background: its first line names its port.
    background=${command%%#*}
    background=${background%&*}
    (cd "$root" && exec bash -c "exec $background") >"$work/background.log" 2>&1 &
    started+=("$!")
    for _ in $(seq 100); do grep -q '^PORT ' "$work/background.log" && break; sleep 0.1; done
    port=$(sed -n 's/^PORT //p' "$work/background.log")
    [ -n "$port" ] || fail "block $block: no port from: $command: $(cat "$work/background.log")"
    endpoint=http://127.0.0.1:$port  # every later hub command asks this hub
    echo "ok (port $port): $command"
  else
    status=0
    (cd "$root" && MH_ENDPOINT=$endpoint bash -c "$command") >"$work/out" 2>&1 || status=$?
    [ "$status" -eq 0 ] || fail "block $block: exit status $status: $command
$(cat "$work/out")"
    echo "ok: $command"
  fi
  ran=$((ran + 1))
done <<<"$commands"
[ "$ran" -ge 20 ] || fail "only $ran README commands ran"

# What the blocks promise, seen on disk.
[ -f "$model_folder/model.json" ] || [ -d "$model_folder" ] || fail "no model folder at $model_folder"
[ -d "$work/tmp/hub-documents/modelhub/models/dadudevid/zedavevove-coreml/oravix_vevader-base" ] ||
  fail "the app did not download its model into its own documents folder"
echo "PASS: $ran README commands"
