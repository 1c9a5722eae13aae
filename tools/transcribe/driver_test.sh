#!/usr/bin/env bash
# End-to-end checks of transcribe on a generated model: one line per file, the result files,
# failures on standard error with status 1, usage errors with status 2, and the download road
# against the local hub emulator.
# Usage: driver_test.sh PATH_TO_TRANSCRIBE PATH_TO_MAKE_TEST_MODEL PATH_TO_HUB_EMULATOR
#        [PATH_TO_TOKENIZE]
set -euo pipefail
driver=$1
make_model=$2
emulator=$3
tokenize=${4:-}
work=$(mktemp -d)
emulator_pid=
gone_pid=
cleanup() {
  for pid in $emulator_pid $gone_pid; do kill "$pid" 2>/dev/null || true; done
  # The small disks of the room checks, when a failure left them mounted.
  awk -v work="$work" 'index($2, work) == 1 { print $2 }' /proc/mounts | xargs -r umount 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$make_model" "$work/model" --width 32 --layers 1 --heads 2 >"$work/made" ||
  fail "make-test-model failed"
# make-test-model says what it wrote: the folder, its shape and the models in it.
grep -qF "make-test-model: wrote $work/model (width 32, layers 1, heads 2," "$work/made" ||
  fail "make-test-model did not name what it wrote: $(cat "$work/made")"
grep -qx "  TextDecoder.mlmodelc" "$work/made" || fail "make-test-model's list: $(cat "$work/made")"
# A number make-test-model cannot read whole is named, and nothing is written.
for option in "--width abc" "--width 32x" "--layers 99999999999999999999" "--seed -1" \
  "--alignment-heads 0:x"; do
  status=0
  # shellcheck disable=SC2086
  "$make_model" "$work/refused" $option >/dev/null 2>"$work/err" || status=$?
  [ "$status" -eq 1 ] || fail "make-test-model $option: status $status"
  [ "$(cat "$work/err")" = "make-test-model: ${option% *} needs a whole number, not '${option##*[ :]}'" ] ||
    fail "make-test-model $option said: $(cat "$work/err")"
  [ ! -e "$work/refused" ] || fail "make-test-model $option wrote a folder"
done
# 16-bit mono WAV files of tones: 3 s, 2 s and 40 s (the last one is chunked at silences).
python3 - "$work" <<'PY'
import math, struct, sys, wave
def tone(path, seconds, rate=16000):
    with wave.open(path, "wb") as w:
        w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
        frames = bytearray()
        for i in range(int(seconds * rate)):
            t = i / rate
            gate = 1.0 if (t % 5.0) < 3.5 else 0.0
            frames += struct.pack("<h", int(8000 * gate * math.sin(2 * math.pi * 220 * t)))
        w.writeframes(bytes(frames))
tone(sys.argv[1] + "/a.wav", 3)
tone(sys.argv[1] + "/b.wav", 2)
tone(sys.argv[1] + "/long.wav", 40)
PY

# Text: one line per file, in argument order, nothing on standard error.
"$driver" --model-folder "$work/model" --fallback-count 0 "$work/a.wav" "$work/b.wav" \
  >"$work/out" 2>"$work/err" || fail "text run failed: $(cat "$work/err")"
[ "$(wc -l <"$work/out")" -eq 2 ] || fail "expected two lines: $(cat "$work/out")"
[ ! -s "$work/err" ] || fail "standard error on success: $(cat "$work/err")"

# Every decoding flag is accepted; chunking turns the long file into one line all the same.
"$driver" --model-folder "$work/model" --language de --task translate --word-timestamps \
  --temperature 0.3 --fallback-count 1 --workers 2 --chunking vad "$work/long.wav" \
  >"$work/out" 2>"$work/err" || fail "flags run failed: $(cat "$work/err")"
[ "$(wc -l <"$work/out")" -eq 1 ] || fail "chunked file is not one line: $(cat "$work/out")"
"$driver" --model-folder "$work/model" --without-timestamps --fallback-count 0 "$work/b.wav" \
  >/dev/null || fail "--without-timestamps"

# Result files named by the file's stem.
for format in json srt vtt; do
  "$driver" --model-folder "$work/model" --fallback-count 0 --format "$format" \
    --output-dir "$work/results" "$work/a.wav" >"$work/out" || fail "$format run failed"
  [ -f "$work/results/a.$format" ] || fail "no a.$format written"
  [ ! -s "$work/out" ] || fail "$format printed text"
done
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert "text" in d and "segments" in d' \
  "$work/results/a.json" || fail "a.json is not a transcription result"
[ "$(head -n1 "$work/results/a.vtt")" = "WEBVTT" ] || fail "a.vtt header"

# A failed file: its error on standard error, an empty line in its place, the others still
# transcribed, status 1.
"$driver" --model-folder "$work/model" --fallback-count 0 "$work/a.wav" >"$work/good"
if "$driver" --model-folder "$work/model" --fallback-count 0 "$work/missing.wav" "$work/a.wav" \
  >"$work/out" 2>"$work/err"; then fail "missing file gave status 0"; fi
[ "$(wc -l <"$work/out")" -eq 2 ] || fail "not one line per file: $(cat "$work/out")"
[ -z "$(head -n1 "$work/out")" ] || fail "the failed file's line is not empty"
[ "$(sed -n 2p "$work/out")" = "$(cat "$work/good")" ] || fail "the good file's line moved"
grep -q "missing.wav" "$work/err" || fail "error text does not name the file: $(cat "$work/err")"
[ "$(grep -o "missing.wav" "$work/err" | wc -l)" -eq 1 ] ||
  fail "error text names the file more than once: $(cat "$work/err")"

# A writer's error is not built for the file, and names it in front even when the file's name
# happens to stand inside the message ("t" in "Cannot create ... Not a directory").
cp "$work/a.wav" "$work/t"
: >"$work/ro"
if (cd "$work" && "$driver" --model-folder "$work/model" --fallback-count 0 --format srt \
  --output-dir ro t >/dev/null 2>"$work/err"); then fail "a writer's failure gave status 0"; fi
grep -q "^t: " "$work/err" || fail "a writer's error does not name the file: $(cat "$work/err")"

# PCM samples under a header whose sub-format names MP3 decode to nothing: refused with the
# file named, never an empty transcript with status 0.
python3 - "$work/a.wav" "$work/mislabelled.wav" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
samples = data[data.index(b"data") + 8:]
guid_tail = bytes.fromhex("000000001000800000aa00389b71")
fmt = struct.pack("<HHIIHHHHI", 0xFFFE, 1, 16000, 32000, 2, 16, 22, 16, 0)
fmt += struct.pack("<H", 0x55) + guid_tail
body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
body += b"data" + struct.pack("<I", len(samples)) + samples
open(sys.argv[2], "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)
PY
status=0
"$driver" --model-folder "$work/model" --fallback-count 0 "$work/mislabelled.wav" \
  >/dev/null 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "an undecodable file gave status $status"
[ "$(cat "$work/err")" = \
  "The audio file $work/mislabelled.wav cannot be decoded: Invalid data found when processing input" ] ||
  fail "an undecodable file's error: $(cat "$work/err")"

# A partly damaged AAC stream (frames whose headers name no sample rate) is transcribed from
# what decodes; FFmpeg's complaints about the damage go to the engine's log, not the terminal.
ffmpeg -nostdin -v error -i "$work/a.wav" -c:a aac -f adts "$work/damaged.aac"
python3 - "$work/damaged.aac" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
at = 0
for frame in range(40):
    length = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
    if 10 <= frame < 30:
        data[at + 2] = (data[at + 2] & 0xC3) | (15 << 2)
    at += length
open(sys.argv[1], "wb").write(data)
PY
"$driver" --model-folder "$work/model" --fallback-count 0 "$work/damaged.aac" \
  >/dev/null 2>"$work/err" || fail "a partly damaged file failed: $(cat "$work/err")"
[ ! -s "$work/err" ] || fail "a partly damaged file printed: $(head -3 "$work/err")"

# A recording with junk after its audio (an Ogg stream padded with zeros) is transcribed to where
# it breaks off, and a float sample that is no number is read as silence: each told in one
# warning on standard error, the files' lines still there and status 0.
ffmpeg -nostdin -v error -i "$work/a.wav" -c:a libopus "$work/padded.opus"
head -c 102400 /dev/zero >>"$work/padded.opus"
python3 - "$work/nan.wav" <<'PY'
import math, struct, sys
rate = 16000
samples = [0.25 * math.sin(2 * math.pi * 220 * i / rate) for i in range(2 * rate)]
samples[100] = float("nan")
data = struct.pack(f"<{len(samples)}f", *samples)
fmt = struct.pack("<HHIIHH", 3, 1, rate, rate * 4, 4, 32)
open(sys.argv[1], "wb").write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
                              struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(data)) + data)
PY
"$driver" --model-folder "$work/model" --fallback-count 0 "$work/padded.opus" "$work/nan.wav" \
  >"$work/out" 2>"$work/err" || fail "files with warnings failed: $(cat "$work/err")"
[ "$(wc -l <"$work/out")" -eq 2 ] || fail "files with warnings: not one line each: $(cat "$work/out")"
printf '%s\n' \
  "warning: The audio file $work/padded.opus is damaged after 3.00 s; the audio before it is kept" \
  "warning: The audio file $work/nan.wav holds 1 sample that is not a finite number; it is read as silence" \
  >"$work/expected"
cmp -s "$work/expected" "$work/err" || fail "the warnings: $(cat "$work/err")"

# Two files whose results would share a name are refused before any work.
cp "$work/a.wav" "$work/results/a.wav"
status=0
"$driver" --model-folder "$work/model" --format srt --output-dir "$work/same" "$work/a.wav" \
  "$work/results/a.wav" >/dev/null 2>"$work/err" || status=$?
[ "$status" -eq 2 ] || fail "same-stem files gave status $status"
grep -q "would both write" "$work/err" || fail "same-stem error: $(cat "$work/err")"
[ ! -e "$work/same/a.srt" ] || fail "a same-stem run wrote a result"

# The generator's defaults give a model that turns speech into text; on it a language without
# a token decodes as English, and subtitles hold the words only unless asked otherwise.
"$make_model" "$work/default" >/dev/null
espeak-ng -w "$work/speech22.wav" "hello world, this is a test of the dictation" 2>/dev/null
sox "$work/speech22.wav" -r 16000 -c 1 -b 16 "$work/talk.wav"
"$driver" --model-folder "$work/default" --fallback-count 0 --language en "$work/talk.wav" \
  >"$work/en" || fail "default model run failed"
[ -n "$(cat "$work/en")" ] || fail "the default model gives no text"
for language in xx english; do
  "$driver" --model-folder "$work/default" --fallback-count 0 --language "$language" \
    "$work/talk.wav" >"$work/other" || fail "--language $language failed"
  cmp -s "$work/en" "$work/other" || fail "--language $language is not decoded as English"
done
grep -q '<|' "$work/en" && fail "text holds special tokens: $(cat "$work/en")"
# JSON names the language the file was decoded in, not the code asked for.
for language in xx de; do
  "$driver" --model-folder "$work/default" --fallback-count 0 --language "$language" \
    --format json --output-dir "$work/lang-$language" "$work/talk.wav" || fail "json $language"
done
python3 - "$work/lang-xx/talk.json" en "$work/lang-de/talk.json" de <<'PY' || fail "json language"
import json, sys
for path, expected in zip(sys.argv[1::2], sys.argv[2::2]):
    language = json.load(open(path))["language"]
    assert language == expected, f"{path}: language {language!r}, expected {expected!r}"
PY
# Word timing keeps every segment and word inside the audio (a few seconds in a 30 s window).
"$driver" --model-folder "$work/default" --fallback-count 0 --word-timestamps --format json \
  --output-dir "$work/timed" "$work/talk.wav" || fail "timed run failed"
python3 - "$work/timed/talk.json" "$(soxi -D "$work/talk.wav")" <<'PY' || fail "times past the audio"
import json, sys
result, seconds = json.load(open(sys.argv[1])), float(sys.argv[2])
words = 0
for segment in result["segments"]:
    for piece in [segment] + segment.get("words", []):
        assert 0 <= piece["start"] <= piece["end"] <= seconds, (piece["start"], piece["end"], seconds)
    words += len(segment.get("words", []))
assert words > 0, "no words were timed"
PY
for format in srt vtt; do
  "$driver" --model-folder "$work/default" --fallback-count 0 --format "$format" \
    --output-dir "$work/words" "$work/talk.wav" || fail "$format words run failed"
  grep -q '<|' "$work/words/talk.$format" && fail "talk.$format holds special tokens"
  # Every cue holds text; SRT numbers them 1, 2, 3, ...
  python3 - "$work/words/talk.$format" <<'PY' || fail "talk.$format has a cue without text"
import sys
text = open(sys.argv[1]).read()
blocks = [b for b in text.split("\n\n") if b and b != "WEBVTT"]
assert blocks, "no cues"
numbers = []
for block in blocks:
    lines = block.split("\n")
    if "-->" not in lines[0]:
        numbers.append(int(lines[0]))
        lines = lines[1:]
    assert "-->" in lines[0] and len(lines) > 1 and lines[1].strip(), repr(block)
assert numbers in ([], list(range(1, len(blocks) + 1))), numbers
PY
  "$driver" --model-folder "$work/default" --fallback-count 0 --format "$format" \
    --keep-special-tokens --output-dir "$work/special" "$work/talk.wav" || fail "$format kept"
  grep -q '<|' "$work/special/talk.$format" || fail "--keep-special-tokens lost them in $format"
done
"$driver" --model-folder "$work/default" --fallback-count 0 --format json \
  --output-dir "$work/words" "$work/talk.wav" || fail "json run failed"
grep -q '<|' "$work/words/talk.json" || fail "json lost the engine's special tokens"

# The generated folder carries a chat template that tokenize can render.
if [ -n "$tokenize" ]; then
  chat=$("$tokenize" "$work/default" chat '[{"role": "user", "content": "Hi"}]' \
    --add-generation-prompt) || fail "tokenize chat on a generated folder failed"
  [ "$chat" = "$(printf 'user: Hi\nassistant: ')" ] || fail "chat rendered: $chat"
fi

# Audio longer than --max-audio-duration is refused by name; the file within it still runs.
status=0
"$driver" --model-folder "$work/model" --fallback-count 0 --max-audio-duration 2.5 \
  "$work/a.wav" "$work/b.wav" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "over-long file status $status"
alone=$("$driver" --model-folder "$work/model" --fallback-count 0 "$work/b.wav") ||
  fail "the file within the limit failed alone"
# The refused file keeps its line, empty, so the second line is the file within the limit.
[ "$(cat "$work/out")" = "$(printf '\n%s' "$alone")" ] ||
  fail "the file within the limit was not printed in its place: $(cat "$work/out")"
# The engine's message names the file already: it is not named twice.
[ "$(cat "$work/err")" = \
  "Audio file $work/a.wav is longer than the maximum audio duration of 2.5 seconds" ] ||
  fail "over-long file error: $(cat "$work/err")"

# After "--" a name that begins with a dash is a file; before it, an unknown option.
cp "$work/a.wav" "$work/-take 1.wav"
(cd "$work" && "$driver" --model-folder model --fallback-count 0 -- "-take 1.wav" a.wav \
  >"$work/out" 2>"$work/err") || fail "a name with a leading dash after --: $(cat "$work/err")"
[ "$(sed -n 1p "$work/out")" = "$(cat "$work/good")" ] || fail "the dashed file's line"
[ "$(wc -l <"$work/out")" -eq 2 ] || fail "not one line per file: $(cat "$work/out")"
status=0
(cd "$work" && "$driver" --model-folder model "-take 1.wav" >/dev/null 2>&1) || status=$?
[ "$status" -eq 2 ] || fail "a dashed name before -- gave status $status"

# The usage text shows the engine's own default duration.
"$driver" >/dev/null 2>"$work/err" || true
grep -qF -- "--max-audio-duration SECONDS (default 14400, 4 hours)" "$work/err" ||
  fail "usage text: $(cat "$work/err")"
"$driver" --model-folder "$work/model" --workers -3 "$work/a.wav" >/dev/null 2>"$work/err" || true
grep -q "^transcribe: --workers cannot be negative$" "$work/err" ||
  fail "negative workers: $(cat "$work/err")"

# A model folder without models fails before any file, with status 1.
mkdir -p "$work/empty"
status=0
"$driver" --model-folder "$work/empty" "$work/a.wav" >/dev/null 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "empty model folder status $status"
grep -q "Model file not found at " "$work/err" || fail "empty folder error: $(cat "$work/err")"

# Usage errors exit with 2.
for args in "" "--model-folder $work/model" "--model x --model-folder $work/model $work/a.wav" \
  "--model-folder $work/model --task sing $work/a.wav" \
  "--model-folder $work/model --workers two $work/a.wav" \
  "--model-folder $work/model --workers -3 $work/a.wav" \
  "--model-folder $work/model --fallback-count -1 $work/a.wav" \
  "--model-folder $work/model --format doc $work/a.wav" \
  "--model-folder $work/model --max-audio-duration 0 $work/a.wav" \
  "--model-folder $work/model --max-audio-duration 1,5 $work/a.wav" \
  "--model-folder $work/model --bogus $work/a.wav"; do
  status=0
  # shellcheck disable=SC2086
  "$driver" $args >/dev/null 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "usage error '$args' gave status $status"
done

# An empty model name or folder is no value: refused, not taken for any model or the current folder.
for flag in --model --model-folder; do
  status=0
  "$driver" "$flag" "" "$work/a.wav" >/dev/null 2>"$work/err" || status=$?
  [ "$status" -eq 2 ] || fail "an empty $flag gave status $status"
  grep -q "^transcribe: $flag needs a value$" "$work/err" || fail "an empty $flag: $(cat "$work/err")"
done

# The download road: the model folder mirrored from a local hub into ~/Documents/modelhub.
mkdir -p "$work/hub/models/dadudevid/zedavevove-coreml" "$work/home"
cp -r "$work/model" "$work/hub/models/dadudevid/zedavevove-coreml/oravix_vevader-drivertest"
python3 "$emulator" --root "$work/hub" --port 0 >"$work/port" &
emulator_pid=$!
for _ in $(seq 50); do grep -q PORT "$work/port" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^PORT //p' "$work/port")
[ -n "$port" ] || fail "the hub emulator did not start"
HOME="$work/home" XDG_DOCUMENTS_DIR= MH_ENDPOINT="http://127.0.0.1:$port" \
  CI_DISABLE_NETWORK_MONITOR=1 "$driver" --model drivertest --fallback-count 0 "$work/b.wav" \
  >"$work/out" 2>"$work/err" || fail "download run failed: $(cat "$work/err")"
mirrored="$work/home/Documents/modelhub/models/dadudevid/zedavevove-coreml/oravix_vevader-drivertest"
[ -f "$mirrored/TextDecoder.mlmodelc/model.json" ] || fail "model not mirrored to $mirrored"
# Mirrored once, the model loads from its folder when no hub answers, as the app's does.
HOME="$work/home" XDG_DOCUMENTS_DIR= MH_ENDPOINT="http://127.0.0.1:1" \
  CI_DISABLE_NETWORK_MONITOR=1 "$driver" --model drivertest --fallback-count 0 "$work/b.wav" \
  >"$work/out" 2>"$work/err" || fail "mirrored model without a hub failed: $(cat "$work/err")"
# A first run without a hub is told so, with the folder the model must be in and the models on
# disk (none yet); that the hub cannot be reached is no sign the name is wrong.
status=0
HOME="$work/first-home" XDG_DOCUMENTS_DIR= MH_ENDPOINT="http://127.0.0.1:1" \
  CI_DISABLE_NETWORK_MONITOR=1 "$driver" --model drivertest "$work/b.wav" \
  >/dev/null 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "a first run without a hub: status $status"
first_repo="$work/first-home/Documents/modelhub/models/dadudevid/zedavevove-coreml"
[ "$(cat "$work/err")" = "The model hub http://127.0.0.1:1 cannot be reached: nothing answers \
there. Without it, a model loads from its model folder $first_repo/oravix_vevader-drivertest. \
The models on disk are none (in $first_repo)." ] || fail "a first run without a hub: $(cat "$work/err")"
# Quit during a first download: transcribe is killed while the decoder's weights come (the
# hub stalls part-way through them), or the decoder prefill model's, which the loader reads
# whenever its folder is there. Without the hub the folder is named incomplete, with
# instructions; with the hub the download is finished and the model loads.
hub_rules() {
  python3 -c 'import sys, urllib.request
urllib.request.urlopen(urllib.request.Request(sys.argv[1] + "/_control", sys.argv[2].encode(),
                                              {"Content-Type": "application/json"}))' \
    "http://127.0.0.1:${2:-$port}" "$1"
}
for stalled in TextDecoder TextDecoderContextPrefill; do
  name="killed-$stalled"
  cp -r "$work/model" "$work/hub/models/dadudevid/zedavevove-coreml/oravix_vevader-$name"
  hub_rules '[{"match": "/oravix_vevader-'"$name/$stalled"'\\.mlmodelc/weights", "method": "GET",
               "stall_after": 16, "stall_seconds": 30}]'
  killed="${mirrored%drivertest}$name"
  killed_cache="${mirrored%oravix_vevader-drivertest}.cache/modelhub/download/oravix_vevader-$name"
  HOME="$work/home" XDG_DOCUMENTS_DIR= MH_ENDPOINT="http://127.0.0.1:$port" \
    CI_DISABLE_NETWORK_MONITOR=1 "$driver" --model "$name" "$work/b.wav" >/dev/null 2>&1 &
  download_pid=$!
  for _ in $(seq 600); do
    compgen -G "$killed_cache/$stalled.mlmodelc/weights.safetensors.*.incomplete" >/dev/null && break
    sleep 0.1
  done
  kill -9 "$download_pid" 2>/dev/null || fail "the download ended before it could be killed ($stalled)"
  wait "$download_pid" 2>/dev/null || true
  hub_rules '[]'
  [ -f "$killed/AudioEncoder.mlmodelc/weights.safetensors" ] || fail "nothing came before the kill"
  status=0
  HOME="$work/home" XDG_DOCUMENTS_DIR= MH_ENDPOINT="http://127.0.0.1:1" \
    CI_DISABLE_NETWORK_MONITOR=1 "$driver" --model "$name" "$work/b.wav" \
    >/dev/null 2>"$work/err" || status=$?
  [ "$status" -eq 1 ] || fail "incomplete folder without a hub ($stalled): status $status"
  [ "$(cat "$work/err")" = "The model folder $killed is incomplete: its download stopped before \
the end, and the model hub http://127.0.0.1:1 cannot be reached to finish it: nothing answers \
there. Load the model again once the hub answers to finish it, or remove the folder and its \
partial files in $killed_cache." ] || fail "incomplete folder error ($stalled): $(cat "$work/err")"
  HOME="$work/home" XDG_DOCUMENTS_DIR= MH_ENDPOINT="http://127.0.0.1:$port" \
    CI_DISABLE_NETWORK_MONITOR=1 "$driver" --model "$name" --fallback-count 0 "$work/b.wav" \
    >"$work/out" 2>"$work/err" || fail "finishing the download failed ($stalled): $(cat "$work/err")"
  cmp -s "$killed/$stalled.mlmodelc/weights.safetensors" \
    "$work/model/$stalled.mlmodelc/weights.safetensors" || fail "the $stalled weights differ"
  compgen -G "$killed_cache/*/*.incomplete" >/dev/null && fail "partial files stayed ($stalled)"
done
# The hub goes away in the middle of a first download (a second hub, stopped while the decoder's
# weights come): the error names the folder it left incomplete, as a later load without the hub
# does, and does not take the model for one that does not exist.
python3 "$emulator" --root "$work/hub" --port 0 >"$work/gone-port" &
gone_pid=$!
for _ in $(seq 50); do grep -q PORT "$work/gone-port" 2>/dev/null && break; sleep 0.1; done
gone_port=$(sed -n 's/^PORT //p' "$work/gone-port")
[ -n "$gone_port" ] || fail "the second hub emulator did not start"
hub_rules '[{"match": "/oravix_vevader-drivertest/TextDecoder\\.mlmodelc/weights", "method": "GET",
             "stall_after": 16, "stall_seconds": 30}]' "$gone_port"
gone_repo="$work/gone-home/Documents/modelhub/models/dadudevid/zedavevove-coreml"
gone_cache="$gone_repo/.cache/modelhub/download/oravix_vevader-drivertest"
HOME="$work/gone-home" XDG_DOCUMENTS_DIR= MH_ENDPOINT="http://127.0.0.1:$gone_port" \
  CI_DISABLE_NETWORK_MONITOR=1 "$driver" --model drivertest "$work/b.wav" \
  >/dev/null 2>"$work/err" &
download_pid=$!
for _ in $(seq 600); do
  compgen -G "$gone_cache/TextDecoder.mlmodelc/weights.safetensors.*.incomplete" >/dev/null && break
  sleep 0.1
done
compgen -G "$gone_cache/TextDecoder.mlmodelc/weights.safetensors.*.incomplete" >/dev/null ||
  fail "the download did not reach the decoder's weights: $(cat "$work/err")"
kill -9 "$gone_pid"
wait "$gone_pid" 2>/dev/null || true
gone_pid=
status=0
wait "$download_pid" || status=$?
[ "$status" -eq 1 ] || fail "the hub gone during a first download: status $status"
error=$(grep -v "^Downloading model 'drivertest': " "$work/err" || true)
[[ "$error" == "The model folder $gone_repo/oravix_vevader-drivertest is incomplete: its \
download stopped before the end, and "*". Load the model again once the hub answers to finish it, \
or remove the folder and its partial files in $gone_cache." ]] ||
  fail "the hub gone during a first download: $(cat "$work/err")"

# On a slow link the download tells how far it got about once a second on standard error: a
# line at least every 2 s, the percentage of the bytes never going back, ending at 100 %.
cp -r "$work/model" "$work/hub/models/dadudevid/zedavevove-coreml/oravix_vevader-slow"
hub_rules '[{"match": "/oravix_vevader-slow/TextDecoder\\.mlmodelc/weights", "method": "GET",
             "rate": 1000000}]'
HOME="$work/home" XDG_DOCUMENTS_DIR= MH_ENDPOINT="http://127.0.0.1:$port" \
  CI_DISABLE_NETWORK_MONITOR=1 python3 - "$driver" --model slow --fallback-count 0 "$work/b.wav" \
  <<'PY' || fail "progress on a slow link"
import re, subprocess, sys, time
process = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
lines = [(time.monotonic(), line.rstrip("\n")) for line in process.stderr]
assert process.wait() == 0, lines
shape = re.compile(r"Downloading model 'slow': (\d+)% \(([0-9.]+) of ([0-9.]+) MB\) of \d+ files")
assert len(lines) >= 3, lines
last = (0, 0.0)
for (when, line), (before, _) in zip(lines, [lines[0]] + lines):
    match = shape.match(line)
    assert match, line
    now = (int(match[1]), float(match[2]))
    assert now >= last, (line, last)
    assert when - before <= 2.0, (line, when - before)
    last = now
assert lines[-1][1].startswith("Downloading model 'slow': 100% ("), lines[-1]
PY
hub_rules '[]'

# A model name that is nowhere (none is "tiny", names are told apart by case, and one that
# climbs out of its folder or holds a "/" is none either): the error says so and lists the names
# there are, on disk (in the folder of every model) and on the hub. Without the hub, whether the
# name exists is not known: the error says the hub cannot be reached and lists the models on disk.
repo_folder="${mirrored%/oravix_vevader-drivertest}"
on_disk="drivertest, killed-TextDecoder, killed-TextDecoderContextPrefill, slow"
for name in tiny Base ../x a/b; do
  status=0
  HOME="$work/home" XDG_DOCUMENTS_DIR= MH_ENDPOINT="http://127.0.0.1:$port" \
    CI_DISABLE_NETWORK_MONITOR=1 "$driver" --model "$name" "$work/b.wav" \
    >/dev/null 2>"$work/err" || status=$?
  [ "$status" -eq 1 ] || fail "unknown model '$name' status $status"
  [ "$(cat "$work/err")" = "No model named '$name' exists: the models on disk are $on_disk (in \
$repo_folder), the models on the hub http://127.0.0.1:$port are $on_disk." ] ||
    fail "unknown model '$name' error: $(cat "$work/err")"
  status=0
  HOME="$work/home" XDG_DOCUMENTS_DIR= MH_ENDPOINT="http://127.0.0.1:1" \
    CI_DISABLE_NETWORK_MONITOR=1 "$driver" --model "$name" "$work/b.wav" \
    >/dev/null 2>"$work/err" || status=$?
  [ "$status" -eq 1 ] || fail "unknown model '$name' without a hub: status $status"
  [ "$(cat "$work/err")" = "The model hub http://127.0.0.1:1 cannot be reached: nothing answers \
there. Without it, a model loads from its model folder $repo_folder/oravix_vevader-$name. The \
models on disk are $on_disk (in $repo_folder)." ] ||
    fail "unknown model '$name' without a hub: $(cat "$work/err")"
done

# A download refused for lack of room says which disk lacks it and how much, and that room is
# what finishes it: when the whole documents folder is on a small disk, and when only the model
# folder is (its files are copied there from the cache: checked before the first byte, not
# found full at the move). Mounting takes root.
cp -r "$work/model" "$work/hub/models/dadudevid/zedavevove-coreml/oravix_vevader-small"
small_documents="$work/small-documents"
small="${mirrored%drivertest}small"
mkdir -p "$small_documents" "$small"
if mount -t tmpfs -o size=64k tmpfs "$small_documents" 2>/dev/null; then
  mount -t tmpfs -o size=64k tmpfs "$small" || fail "the second mount"
  : >"$small/.download-unfinished"  # a download of it began
  for documents in "$small_documents" "$work/home/Documents"; do
    status=0
    HOME="$work/home" XDG_DOCUMENTS_DIR="$documents" MH_ENDPOINT="http://127.0.0.1:$port" \
      CI_DISABLE_NETWORK_MONITOR=1 "$driver" --model small "$work/b.wav" \
      >/dev/null 2>"$work/err" || status=$?
    [ "$status" -eq 1 ] || fail "a download without room in $documents: status $status"
    grep -q "was refused: not enough free space on $documents/[^:]*: [0-9]* bytes needed, [0-9]* bytes free\. Make room on that disk and load the model again to finish it" \
      "$work/err" || fail "a download without room in $documents: $(cat "$work/err")"
    grep -q "once the hub answers\|No space left" "$work/err" &&
      fail "the room was not what the error is about: $(cat "$work/err")"
  done
  umount "$small" "$small_documents"
fi
echo "transcribe: all checks passed"
