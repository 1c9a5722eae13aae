#!/usr/bin/env bash
# End-to-end checks of render-template: byte-exact output, context conversion, options and
# error reporting. Usage: driver_test.sh PATH_TO_RENDER_TEMPLATE
set -euo pipefail
driver=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

printf '{%% for k, v in ctx.items() %%}{{ k }}={{ v }};{%% endfor %%}|{{ n }} {{ f }} {{ z is none }}' \
  >"$work/t1"
printf '{"ctx": {"b": 1, "a": [1, "x"]}, "n": 2.0, "f": 2.5, "z": null}' >"$work/c1"
out=$("$driver" "$work/t1" "$work/c1")
[ "$out" = "b=1;a=[1, 'x'];|2 2.5 true" ] || fail "context conversion: $out"

# No newline is added, and trailing newlines of the template are kept.
printf 'x\n\n' >"$work/t2"
printf '{}' >"$work/c2"
"$driver" "$work/t2" "$work/c2" >"$work/o2"
cmp -s "$work/o2" "$work/t2" || fail "output is not byte for byte"

printf '  {%% if true %%}\nyes\n  {%% endif %%}\n' >"$work/t3"
out=$("$driver" --trim-blocks --lstrip-blocks "$work/t3" "$work/c2")
[ "$out" = "yes" ] || fail "block options: $out"

printf '{{ 1 / 0 }}' >"$work/t4"
if "$driver" "$work/t4" "$work/c2" >"$work/o4" 2>"$work/e4"; then fail "error exit status"; fi
[ "$(cat "$work/e4")" = "Runtime error: Division by zero" ] || fail "error text: $(cat "$work/e4")"
[ ! -s "$work/o4" ] || fail "output on error"

# The built-in filters work on the context as a chat template uses them.
printf "{{ messages | selectattr('role', 'equalto', 'user') | map(attribute='content') | join(', ') | upper }}|{{ messages[0] | tojson }}" \
  >"$work/t6"
printf '{"messages": [{"role": "user", "content": "hi"}, {"role": "assistant", "content": "yo"}, {"role": "user", "content": "bye"}]}' \
  >"$work/c6"
out=$("$driver" "$work/t6" "$work/c6")
[ "$out" = 'HI, BYE|{"role":"user","content":"hi"}' ] || fail "filters: $out"

# A hostile template meets the render's budgets: steps, then memory.
printf '{%% for i in range(2000000) %%}{%% for j in range(2000000) %%}{%% endfor %%}{%% endfor %%}' \
  >"$work/t7"
if "$driver" --max-steps 50000 "$work/t7" "$work/c2" >"$work/o7" 2>"$work/e7"; then fail "step budget"; fi
[ "$(cat "$work/e7")" = "Runtime error: Render takes more steps than its budget of 50000 steps" ] ||
  fail "step budget text: $(cat "$work/e7")"
printf "{%% set ns = namespace(l=[]) %%}{%% for i in range(40) %%}{%% set ns.l = ns.l + [('x' * 600000) ~ i] %%}{%% endfor %%}{{ ns.l | length }}" \
  >"$work/t8"
if "$driver" --max-memory 4000000 "$work/t8" "$work/c2" >"$work/o8" 2>"$work/e8"; then fail "memory budget"; fi
[ "$(cat "$work/e8")" = "Runtime error: Render needs more memory than its budget of 4000000 bytes" ] ||
  fail "memory budget text: $(cat "$work/e8")"
out=$("$driver" "$work/t8" "$work/c2")
[ "$out" = "40" ] || fail "default memory budget: $out"
# Text rendered inside macros and blocks is charged too, and filters applied per element count.
printf "{%% macro f(n) %%}{%% set s %%}{{ 'x' * 600000 }}{{ f(n+1) if n < 20 }}{%% endset %%}{{ s|length }}{%% endmacro %%}{{ f(0) }}" \
  >"$work/t9"
if "$driver" --max-memory 4000000 "$work/t9" "$work/c2" >"$work/o9" 2>"$work/e9"; then fail "text budget"; fi
[ "$(cat "$work/e9")" = "Runtime error: Render needs more memory than its budget of 4000000 bytes" ] ||
  fail "text budget text: $(cat "$work/e9")"
# Mapping a thousand ints through int takes some 2500 steps, and 1000 more for the thousand
# filter calls: only those calls take it past 3000.
printf "{{ range(1000) | map('int') | list | length }}" >"$work/t10"
out=$("$driver" --max-steps 4000 "$work/t10" "$work/c2")
[ "$out" = "1000" ] || fail "map within steps: $out"
if "$driver" --max-steps 3000 "$work/t10" "$work/c2" >"$work/o10" 2>"$work/e10"; then fail "map steps"; fi
[ "$(cat "$work/e10")" = "Runtime error: Render takes more steps than its budget of 3000 steps" ] ||
  fail "map steps text: $(cat "$work/e10")"
head -c 1048577 /dev/zero | tr '\0' 'x' >"$work/t11"
if "$driver" "$work/t11" "$work/c2" >"$work/o11" 2>"$work/e11"; then fail "template size"; fi
[ "$(cat "$work/e11")" = "$work/t11 is larger than the limit of 1048576 bytes" ] ||
  fail "template size text: $(cat "$work/e11")"
# Inputs are read within their bounds, and only from regular files: a device or a folder is
# refused before anything is read, a file past its bound after one byte more.
for input in /dev/zero "$work"; do
  if timeout 20 "$driver" "$input" "$work/c2" >"$work/o12" 2>"$work/e12"; then fail "template $input"; fi
  [ "$(cat "$work/e12")" = "$input is not a regular file" ] || fail "template $input: $(cat "$work/e12")"
  [ ! -s "$work/o12" ] || fail "output for template $input"
done
if timeout 20 "$driver" "$work/t2" /dev/urandom >"$work/o13" 2>"$work/e13"; then fail "device context"; fi
[ "$(cat "$work/e13")" = "/dev/urandom is not a regular file" ] || fail "device context: $(cat "$work/e13")"
truncate -s 67108865 "$work/c14"
if timeout 20 "$driver" "$work/t2" "$work/c14" >"$work/o14" 2>"$work/e14"; then fail "context size"; fi
[ "$(cat "$work/e14")" = "$work/c14 is larger than the limit of 67108864 bytes" ] ||
  fail "context size: $(cat "$work/e14")"
if "$driver" --max-steps 0 "$work/t2" "$work/c2" 2>/dev/null; then fail "zero steps accepted"; fi
if "$driver" --max-memory 12x "$work/t2" "$work/c2" 2>/dev/null; then fail "bad number accepted"; fi

if "$driver" "$work/t1" "$work/missing" 2>/dev/null; then fail "missing context file"; fi
if "$driver" "$work/t1" 2>/dev/null; then fail "missing argument"; fi
printf '[1]' >"$work/c5"
if "$driver" "$work/t2" "$work/c5" 2>/dev/null; then fail "non-object context"; fi
echo "render-template: all checks passed"
