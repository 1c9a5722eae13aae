#!/usr/bin/env bash
# What the set-up scripts cost before they build: scripts/install-deps asks dpkg once for all
# its packages and installs only the missing ones (all of them on a fresh machine), and
# scripts/make-test-model refuses a model name it does not know before it installs or builds
# anything, and scripts/test hands ctest its options. Package tools, cmake and ctest are
# stand-ins that log how they were called.
# Usage: scripts_test.sh
set -euo pipefail
# shellcheck source=stubs.sh
. "$(dirname "$0")/stubs.sh"

# dpkg-query logs the packages asked about and answers from two lists: packages it does not
# know ($work/absent, or all of them when $work/fresh exists), and packages removed with their
# configuration left ($work/removed); every other one is installed.
cat >"$work/stubs/dpkg-query" <<STUB
#!/usr/bin/env bash
names=()
for p in "\$@"; do case \$p in -*) ;; *) names+=("\$p") ;; esac; done
echo "dpkg-query \${names[*]}" >>"$work/called"
status=0
for p in "\${names[@]}"; do
  if [ -e "$work/fresh" ] || grep -qx "\$p" "$work/absent"; then
    echo "dpkg-query: no packages found matching \$p" >&2
    status=1
  elif grep -qx "\$p" "$work/removed"; then
    echo "\$p deinstall ok config-files"
  else
    echo "\$p install ok installed"
  fi
done
exit \$status
STUB
stub_programs 0 apt-get cmake ninja
printf '#!/bin/sh\nexec "$@"\n' >"$work/stubs/sudo"
chmod +x "$work/stubs"/*
export PATH="$work/stubs:$PATH"

# Runs scripts/$1 with the rest as its arguments; sets status, and calls to what it ran.
run() {
  local script=$1
  shift
  : >"$work/called"
  status=0
  "$root/scripts/$script" "$@" >"$work/out" 2>"$work/err" </dev/null || status=$?
  calls=$(cat "$work/called")
}

# install-deps: (machine, packages dpkg does not know, packages removed, what is installed).
cases=(
  "everything installed||"
  "fresh machine|*|"
  "two missing|cmake|sox"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name absent removed <<<"$case"
  rm -f "$work/fresh"
  [ "$absent" = '*' ] && : >"$work/fresh" && absent=""
  tr ' ' '\n' <<<"$absent" >"$work/absent"
  tr ' ' '\n' <<<"$removed" >"$work/removed"
  run install-deps
  [ "$status" -eq 0 ] || fail "$name: exit status $status: $(cat "$work/err")"
  [ "$(grep -c '^dpkg-query ' <<<"$calls")" -eq 1 ] || fail "$name: not one dpkg-query: $calls"
  asked=$(sed -n 's/^dpkg-query //p' <<<"$calls")
  [ "$(wc -w <<<"$asked")" -ge 40 ] || fail "$name: asked about too few packages: $calls"
  case $name in
    everything*) expected="" ;;
    fresh*) expected=$asked ;;
    *) expected="cmake sox" ;;
  esac
  installs=$(grep -v '^dpkg-query ' <<<"$calls" || true)
  if [ -z "$expected" ]; then
    [ -z "$installs" ] || fail "$name: ran $installs"
  else
    [ "$installs" = "apt-get update -q
apt-get install -y -q --no-install-recommends $expected" ] || fail "$name: ran $installs"
  fi
done

# make-test-model: a name that is no model is refused at once, naming the ones that are.
for model in huge Base "base small" "base "; do
  run make-test-model "$model"
  [ "$status" -eq 1 ] || fail "make-test-model '$model': exit status $status"
  [ "$(cat "$work/err")" = "scripts/make-test-model: unknown model '$model' (base small large-v3_turbo)" ] ||
    fail "make-test-model '$model' said: $(cat "$work/err")"
  [ -z "$calls" ] || fail "make-test-model '$model' ran $calls"
done
# test: ctest's options reach ctest as they are, after the build (a copy of the script in a
# root of its own, whose install-deps is a stand-in too); its refusals are in help_test.sh.
mkdir -p "$work/test-root/scripts" "$work/test-root/build/test"
cp "$root/scripts/test" "$work/test-root/scripts/"
stub_programs 0 ctest
printf '#!/bin/sh\necho "install-deps $*" >>"%s/called"\n' "$work" >"$work/test-root/scripts/install-deps"
chmod +x "$work/test-root/scripts/install-deps"
for arguments in "" "-L hub" "-R regex -E -slow" "-j 4" "-j4 --output-on-failure" \
  "--repeat until-fail:5 -LE app" "-N --show-only=json-v1" "--timeout 60 --stop-on-failure -V"; do
  : >"$work/called"
  status=0
  # shellcheck disable=SC2086
  "$work/test-root/scripts/test" $arguments >"$work/out" 2>"$work/err" </dev/null || status=$?
  [ "$status" -eq 0 ] || fail "test $arguments: exit status $status: $(cat "$work/err")"
  ran=$(cat "$work/called")
  [ "$(head -1 <<<"$ran")" = "install-deps " ] || fail "test $arguments: did not install first: $ran"
  [ "$(tail -1 <<<"$ran")" = "ctest --output-on-failure -j $(nproc)${arguments:+ $arguments}" ] ||
    fail "test $arguments: ran $ran"
done
echo "PASS: install-deps, make-test-model and test"
