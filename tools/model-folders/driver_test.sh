#!/usr/bin/env bash
# model-folders end to end, and the scripts that read it: the settings file and the model
# chosen there, each model's folder state, and scripts/run's choice to start Quillo or stop.
# Usage: driver_test.sh PATH_TO_MODEL_FOLDERS PATH_TO_MAKE_TEST_MODEL
set -euo pipefail
tool=$1
make_model=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

export HOME="$work/home"
unset XDG_CONFIG_HOME XDG_DOCUMENTS_DIR MH_ENDPOINT
mkdir -p "$HOME"
repo="$HOME/Documents/modelhub/models/dadudevid/zedavevove-coreml"
settings="$HOME/.config/quillo/quillo.conf"

# Nothing chosen and nothing on disk.
out=$("$tool") || fail "model-folders failed"
expected="settings $settings
chosen base
base absent $repo/oravix_vevader-base
small absent $repo/oravix_vevader-small
large-v3_turbo absent $repo/oravix_vevader-large-v3_turbo"
[ "$out" = "$expected" ] || fail "empty home: $out"
status=0
"$tool" extra >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "an argument gave status $status"

# The menu chose a model that has no folder; 'base' loads, a download of 'small' stopped.
mkdir -p "$(dirname "$settings")"
printf '[General]\nmodel=large-v3_turbo\n' >"$settings"
"$make_model" "$repo/oravix_vevader-base" --width 32 --layers 1 --heads 2 >/dev/null ||
  fail "make-test-model failed"
mkdir -p "$repo/oravix_vevader-small" "$repo/.cache/modelhub/download/oravix_vevader-small"
: >"$repo/.cache/modelhub/download/oravix_vevader-small/tokenizer.json.0123.incomplete"
out=$("$tool") || fail "model-folders failed"
expected="settings $settings
chosen large-v3_turbo
base complete $repo/oravix_vevader-base
small incomplete $repo/oravix_vevader-small
large-v3_turbo absent $repo/oravix_vevader-large-v3_turbo"
[ "$out" = "$expected" ] || fail "chosen large: $out"

# scripts/run's check, on this build's model-folders.
# shellcheck source=../../scripts/common.sh
. "$root/scripts/common.sh"
release_build=$(dirname "$(dirname "$(dirname "$tool")")")
[ "$release_build/tools/model-folders/model-folders" -ef "$tool" ] || fail "build layout"
# The names a script checks before it builds anything are the menu's, in its order.
read_model_folders || fail "read_model_folders failed"
[ "${model_names[*]}" = "${models[*]}" ] ||
  fail "scripts/common.sh knows the models ${model_names[*]}, model-folders ${models[*]}"
run_check() {
  status=0
  (check_models) 2>"$work/said" || status=$?
}

# Another model loads: start, naming the settings file and what is on disk.
run_check
[ "$status" -eq 0 ] || fail "refused with base on disk: $(cat "$work/said")"
expected="scripts/run: the model 'large-v3_turbo' is the one chosen in $settings (the default when none is),
and it has no folder yet: $repo/oravix_vevader-large-v3_turbo
Also on disk: 'base' (complete) in $repo/oravix_vevader-base
Also on disk: 'small' (incomplete) in $repo/oravix_vevader-small
Starting Quillo all the same: choose a complete model in its Model menu."
[ "$(cat "$work/said")" = "$expected" ] || fail "with base on disk: $(cat "$work/said")"

# Nothing loads and no hub: stop, with a way to get the chosen model.
rm -rf "$repo/oravix_vevader-base"
run_check
[ "$status" -eq 1 ] || fail "started with nothing to load"
grep -qx "  scripts/make-test-model large-v3_turbo && scripts/run" "$work/said" ||
  fail "no way to a model: $(cat "$work/said")"
grep -q "'small' (incomplete)" "$work/said" || fail "the incomplete folder is not listed"

# A hub to download from: start.
MH_ENDPOINT=http://127.0.0.1:1 run_check
[ "$status" -eq 0 ] || fail "refused with a hub: $(cat "$work/said")"
grep -qx "Starting Quillo: it asks the hub at http://127.0.0.1:1 for the model." "$work/said" ||
  fail "with a hub: $(cat "$work/said")"

# The chosen model's folder is incomplete and nothing else loads: how to finish or remove it.
printf '[General]\nmodel=small\n' >"$settings"
run_check
[ "$status" -eq 1 ] || fail "started with only an incomplete folder"
grep -q "and its folder is incomplete (its download stopped before the end): $repo/oravix_vevader-small" \
  "$work/said" || fail "incomplete chosen folder: $(cat "$work/said")"
grep -q "^Set MH_ENDPOINT to the hub it came from to finish it, or remove the folder" "$work/said" ||
  fail "no way to finish or remove: $(cat "$work/said")"

# The chosen model loads: start without a word.
"$make_model" "$repo/oravix_vevader-large-v3_turbo" --width 32 --layers 1 --heads 2 >/dev/null
printf '[General]\nmodel=large-v3_turbo\n' >"$settings"
run_check
[ "$status" -eq 0 ] && [ ! -s "$work/said" ] || fail "chosen model on disk: $(cat "$work/said")"
# A setting that is not recognised is told on standard error; standard output carries only
# the lines the scripts read.
printf '[General]\nmodel=[Quillo]\n' >"$settings"
out=$("$tool" 2>"$work/err") || fail "model-folders failed with a bad setting"
[ "$(sed -n 2p <<<"$out")" = "chosen base" ] && [ "$(wc -l <<<"$out")" -eq 5 ] ||
  fail "bad setting, standard output: $out"
grep -q 'Unrecognised setting model="\[Quillo\]"' "$work/err" || fail "no warning: $(cat "$work/err")"

# A folder without its tokenizer files does not load: hand-made, it lacks them; mirrored,
# it is incomplete.
"$make_model" "$repo/oravix_vevader-base" --width 32 --layers 1 --heads 2 >/dev/null
rm "$repo/oravix_vevader-base/tokenizer.json"
grep -qx "base lacks-models $repo/oravix_vevader-base" <<<"$("$tool" 2>/dev/null)" ||
  fail "without tokenizer.json: $("$tool" 2>/dev/null)"
mkdir -p "$repo/.cache/modelhub/download/oravix_vevader-base"
grep -qx "base incomplete $repo/oravix_vevader-base" <<<"$("$tool" 2>/dev/null)" ||
  fail "mirrored without tokenizer.json: $("$tool" 2>/dev/null)"

# A folder that cannot be read: its state says so, standard error names it, nothing aborts.
# Permission bits do not stop root, so root runs the tool as nobody.
locked="$repo/.cache/modelhub/download/oravix_vevader-base/sub"
mkdir -p "$locked"
chmod 000 "$locked"
chmod 755 "$work"
as_user=()
[ "$(id -u)" -eq 0 ] && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
status=0
out=$("${as_user[@]}" "$tool" 2>"$work/err") || status=$?
chmod 755 "$locked"
[ "$status" -eq 0 ] || fail "an unreadable folder gave status $status: $(cat "$work/err")"
grep -qx "base unreadable $repo/oravix_vevader-base" <<<"$out" || fail "unreadable: $out"
grep -qF "$locked cannot be read (Permission denied)" "$work/err" ||
  fail "unreadable folder not named: $(cat "$work/err")"
# Damaged required files: mirrored, a folder whose decoder weights were cut short or grown
# since their download record, are a folder, or whose prefill model lacks its weights (the
# loader reads them whenever its folder is there), is incomplete and finished from the hub;
# made by hand, it lacks models. One that cannot be read makes it unreadable, the file named.
small="$repo/oravix_vevader-small"
small_cache="$repo/.cache/modelhub/download/oravix_vevader-small"
weights=TextDecoder.mlmodelc/weights.safetensors
state_of_small() { "${as_user[@]}" "$tool" 2>"$work/err" | sed -n 's/^small \([a-z-]*\) .*/\1/p'; }
while IFS='|' read -r what damage mirrored expected; do
  rm -rf "$small" "$small_cache"
  "$make_model" "$small" --width 32 --layers 1 --heads 2 >/dev/null
  if [ "$mirrored" = yes ]; then
    mkdir -p "$small_cache/TextDecoder.mlmodelc"
    printf 'c\n%s\n1700000000.0\n' "$(sha256sum <"$small/$weights" | cut -d' ' -f1)" \
      >"$small_cache/$weights.metadata"
  fi
  eval "$damage"
  [ "$(state_of_small)" = "$expected" ] || fail "$what: $(state_of_small), expected $expected"
done <<'TABLE'
whole, mirrored|:|yes|complete
cut short, mirrored|truncate -s 100 "$small/$weights"|yes|incomplete
grown, mirrored|echo x >>"$small/$weights"|yes|incomplete
a folder in its place, mirrored|rm "$small/$weights"; mkdir "$small/$weights"|yes|incomplete
without prefill weights, mirrored|rm "$small/TextDecoderContextPrefill.mlmodelc/weights.safetensors"|yes|incomplete
a folder in its place, by hand|rm "$small/$weights"; mkdir "$small/$weights"|no|lacks-models
without prefill weights, by hand|rm "$small/TextDecoderContextPrefill.mlmodelc/weights.safetensors"|no|lacks-models
without the prefill model, by hand|rm -r "$small/TextDecoderContextPrefill.mlmodelc"|no|complete
unreadable, mirrored|chmod 000 "$small/$weights"|yes|unreadable
TABLE
grep -qF "$small/$weights cannot be read (Permission denied)" "$work/err" ||
  fail "unreadable file not named: $(cat "$work/err")"
echo "model-folders: all checks passed"
