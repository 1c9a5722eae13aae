#!/usr/bin/env bash
# --help and -h of every script in scripts/, of .ci/run, of every tool in tools/ and of the app:
# the usage on standard output, nothing on standard error, exit status 0, and nothing installed,
# built, run or written. Arguments a command does not take are refused, also before all that.
# Usage: help_test.sh PROGRAM...   (the built tools and the app)
set -euo pipefail
# shellcheck source=stubs.sh
. "$(dirname "$0")/stubs.sh"

# Programs a script would install or build with: each one called leaves a mark.
stub_programs 1 cmake ninja sudo apt-get dpkg-query
# Were the app to start instead, it would find no model and ask this hub, which refuses.
export MH_ENDPOINT=http://127.0.0.1:9
unset XDG_CONFIG_HOME XDG_DOCUMENTS_DIR

commands=()
for script in "$root"/scripts/*; do
  [ "$(basename "$script")" = common.sh ] && continue  # sourced by the others, not run
  commands+=("$script")
done
commands+=("$root/.ci/run" "$root/tools/template-fuzzer/build.sh"
  "$root/tools/hub-emulator/hub_emulator.py" "$@")
[ ${#commands[@]} -ge 12 ] || fail "expected five scripts and seven tools, got ${commands[*]}"

for command in "${commands[@]}"; do
  for flag in --help -h; do
    status=0
    PATH="$work/stubs:$PATH" timeout -k 5 60 "$command" "$flag" >"$work/out" 2>"$work/err" \
      </dev/null || status=$?
    name="${command#"$root/"} $flag"
    [ "$status" -ne 124 ] || fail "$name was still running after 60 s: $(cat "$work/out" "$work/err")"
    [ "$status" -eq 0 ] || fail "$name exited with $status: $(cat "$work/err")"
    grep -q '^usage: ' "$work/out" || fail "$name printed no usage on standard output: $(cat "$work/out")"
    [ ! -s "$work/err" ] || fail "$name wrote to standard error: $(cat "$work/err")"
    [ ! -e "$work/called" ] || fail "$name ran $(cat "$work/called")"
    [ -z "$(ls -A "$HOME")" ] || fail "$name wrote into the home folder: $(ls -A "$HOME")"
  done
done
# Arguments a command does not take: refused with a line naming them on standard error and
# status 2, before anything is installed, built, run or written (the app, before the display).
quillo=""
for program in "$@"; do [ "$(basename "$program")" = quillo ] && quillo=$program; done
[ -n "$quillo" ] || fail "the app is not among the programs: $*"
refusals=(
  "$root/scripts/install-deps|--bogus"
  "$root/scripts/run|--bogus"
  "$root/scripts/test|--bogus"
  "$root/scripts/test|-L hub --bogus"
  "$root/scripts/test|hub"
  "$root/scripts/test|-L hub -R"
  "$root/.ci/run|extra"
  "$quillo|--bogus"
  "$quillo|-display"
  "$root/tools/template-fuzzer/build.sh|abc"
  "$root/tools/template-fuzzer/build.sh|0"
  "$root/tools/template-fuzzer/build.sh|60 30 9"
)
for refusal in "${refusals[@]}"; do
  IFS='|' read -r command arguments <<<"$refusal"
  name="${command#"$root/"} $arguments"
  status=0
  # shellcheck disable=SC2086
  PATH="$work/stubs:$PATH" timeout -k 5 60 "$command" $arguments >"$work/out" 2>"$work/err" \
    </dev/null || status=$?
  [ "$status" -eq 2 ] || fail "$name exited with $status: $(cat "$work/out" "$work/err")"
  [ "$(wc -l <"$work/err")" -eq 1 ] && grep -qF "'${arguments##* }'" "$work/err" ||
    fail "$name did not name its argument in one line: $(cat "$work/err")"
  [ ! -e "$work/called" ] || fail "$name ran $(cat "$work/called")"
  [ -z "$(ls -A "$HOME")" ] || fail "$name wrote into the home folder: $(ls -A "$HOME")"
done
echo "PASS: ${#commands[@]} commands"
