#pragma once
// Small text, list, path and number helpers used around tokens, file names and results, and
// the script-based dominant-language guess used when splitting tokens into words.
//
//   trimmingFromEnd("abc...", ".", 2) == "abc."
//   trimmingSpecialTokenCharacters("<|en|>") == "en"
//   normalized("Hello, World - Again!") == "hello world again"
//   matching({"a.mlmodelc", "config.json"}, "*.mlmodelc") == {"a.mlmodelc"}
//   rounded(3.14159f, 2) == 3.14f
//   dominantLanguage("こんにちは世界") == "ja"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task_group.h"
#include "engine/core/segments.h"
#include "engine/core/transcription_result.h"

namespace engine {

// `text` without up to `count` trailing copies of the character (grapheme) `character`.
std::string trimmingFromEnd(std::string_view text, std::string_view character, std::int64_t count);

// `text` without the characters of Constants::specialTokenCharacters at either end.
std::string trimmingSpecialTokenCharacters(std::string_view text);

// The comparison form: lower-cased, "-" turned into blanks, punctuation removed, runs of
// blanks collapsed to one, white space and newlines trimmed at both ends.
std::string normalized(std::string_view text);

// The elements that match the shell wildcard `glob` (fnmatch with no flags), in order.
std::vector<std::string> matching(const std::vector<std::string>& elements,
                                  const std::string& glob);

using TranscriptionResults = std::vector<std::shared_ptr<TranscriptionResult>>;

// Each success replaced by its value, each failure by nullopt; order and length kept.
std::vector<std::optional<TranscriptionResults>> toOptionalArrays(
    const std::vector<base::TaskResult<TranscriptionResults>>& outcomes);

// Whether any element starts where `segment` starts (only `start` is compared).
bool contains(const std::vector<TranscriptionSegment>& segments,
              const TranscriptionSegment& segment);

// `value` rounded to `places` decimal places, halves away from zero, in float arithmetic.
float rounded(float value, std::int64_t places);

// A leading "~" expanded to the home folder; a relative result appended to the current
// directory. Dot components are not resolved and nothing is checked on disk.
std::string resolveAbsolutePath(std::string_view path);

// The dominant language of `text` judged by the scripts of its letters: "ja" (kana, with or
// without Han), "yue" (Han alone with a character only written Cantonese uses, as 嘅 or 咗),
// "zh" (other Han text), "th", "lo" or "my"; nullopt when other scripts dominate or there are
// no letters. These are the only languages whose words are not split at blanks.
std::optional<std::string> dominantLanguage(std::string_view text);

}  // namespace engine
