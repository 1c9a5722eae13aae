#!/usr/bin/env bash
# End-to-end checks of tokenize: encoding, decoding and chat rendering through a small
# tokenizer folder, and error reporting. Usage: driver_test.sh PATH_TO_TOKENIZE
set -euo pipefail
driver=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

printf '%s' '{"added_tokens": [{"id": 9, "content": "<s>", "special": true}],
  "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2, "<s>": 9}, "merges": ["a b"]}}' \
  >"$work/tokenizer.json"
printf '%s' '{"tokenizer_class": "GPT2Tokenizer", "bos_token": {"content": "<s>"},
  "chat_template": "{{ bos_token }}{% for m in messages %}{{ m.role }}:{{ m.content }}|{{ m.x }};{% endfor %}{% if add_generation_prompt %}>{% endif %}"}' \
  >"$work/tokenizer_config.json"

out=$(printf 'abba<s>a' | "$driver" "$work" encode)
[ "$out" = "2 1 0 9 0" ] || fail "encode: $out"
printf '<s>ab' >"$work/expected"
echo '9 2' | "$driver" "$work" decode >"$work/o1"
cmp -s "$work/o1" "$work/expected" || fail "decode: $(cat "$work/o1")"
out=$(echo '9 2' | "$driver" "$work" decode --skip-special-tokens)
[ "$out" = "ab" ] || fail "decode skipping: $out"

messages='[{"role": "user", "content": "ab", "x": 0.123456789012345}, {"role": "bot", "x": 2.0}]'
"$driver" "$work" chat "$messages" >"$work/o2"
printf '<s>user:ab|0.123456789012345;bot:|2;' >"$work/expected"
cmp -s "$work/o2" "$work/expected" || fail "chat: $(cat "$work/o2")"
out=$("$driver" "$work" chat '[]' --add-generation-prompt)
[ "$out" = "<s>>" ] || fail "generation prompt: $out"

# The render's budgets, as render-template takes them.
"$driver" "$work" chat "$messages" --max-steps 1000 --max-memory 1000000 >"$work/o4"
printf '<s>user:ab|0.123456789012345;bot:|2;' >"$work/expected"
cmp -s "$work/o4" "$work/expected" || fail "chat within budgets: $(cat "$work/o4")"
if "$driver" "$work" chat "$messages" --max-steps 1 >"$work/o5" 2>"$work/e5"; then fail "step budget"; fi
grep -q 'Render takes more steps than its budget of 1 steps' "$work/e5" ||
  fail "step budget message: $(cat "$work/e5")"
if "$driver" "$work" chat '[]' --max-memory 0 2>/dev/null; then fail "zero memory accepted"; fi
if "$driver" "$work" chat '[]' --max-steps 2>/dev/null; then fail "missing value accepted"; fi

for bad in '[{"role": "user"' '{"role": "user"}' '[1]'; do
  if "$driver" "$work" chat "$bad" >"$work/o3" 2>"$work/e3"; then fail "accepted $bad"; fi
  [ -s "$work/e3" ] || fail "no error text for $bad"
  [ ! -s "$work/o3" ] || fail "output on error for $bad"
done
if "$driver" "$work" chat '[]' --bogus 2>/dev/null; then fail "unknown option"; fi
if "$driver" "$work/missing" chat '[]' 2>/dev/null; then fail "missing folder"; fi
if echo 'x' | "$driver" "$work" decode 2>/dev/null; then fail "bad id"; fi
if echo '9 77 2' | "$driver" "$work" decode >"$work/o4" 2>"$work/e4"; then fail "unknown id"; fi
[ "$(cat "$work/e4")" = "unknown token id: 77" ] || fail "unknown id message: $(cat "$work/e4")"
[ ! -s "$work/o4" ] || fail "output for an unknown id"
# A file whose normalizer doubles the text forty times: refused by the text bound, by name.
mkdir "$work/grow"
cp "$work/tokenizer_config.json" "$work/grow/"
doubling='{"type": "Replace", "pattern": {"String": "a"}, "content": "aa"}'
steps=$(printf "$doubling,%.0s" $(seq 39))$doubling
printf '{"normalizer": {"type": "Sequence", "normalizers": [%s]},
  "model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}}' "$steps" >"$work/grow/tokenizer.json"
if printf 'aaaa' | "$driver" "$work/grow" encode >"$work/o5" 2>"$work/e5"; then fail "growth"; fi
grep -q '^Input is too long: the Replace normalizer would bring the text this encode has made to [0-9]* bytes, past its bound of 1049088 bytes$' "$work/e5" ||
  fail "growth message: $(cat "$work/e5")"
# Standard input is read within its bound, and only from a pipe or a regular file.
if timeout 20 "$driver" "$work" encode </dev/zero >"$work/o6" 2>"$work/e6"; then fail "device input"; fi
[ "$(cat "$work/e6")" = "standard input is not a pipe or a regular file" ] ||
  fail "device input: $(cat "$work/e6")"
truncate -s 16777217 "$work/big"
for command in encode decode; do
  if timeout 20 "$driver" "$work" "$command" <"$work/big" >"$work/o7" 2>"$work/e7"; then
    fail "large input to $command"
  fi
  [ "$(cat "$work/e7")" = "standard input is larger than the limit of 8388608 bytes" ] ||
    fail "large input to $command: $(cat "$work/e7")"
done
if head -c 16777217 /dev/zero | timeout 20 "$driver" "$work" encode >"$work/o8" 2>"$work/e8"; then
  fail "large piped input"
fi
[ "$(cat "$work/e8")" = "standard input is larger than the limit of 8388608 bytes" ] ||
  fail "large piped input: $(cat "$work/e8")"
echo "tokenize: all checks passed"
