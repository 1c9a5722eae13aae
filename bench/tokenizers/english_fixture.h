#pragma once
// English text and a Llama-style byte-fallback tokenizer for it, shared by the tokenizer
// benchmarks: "▁word" tokens for the paragraph's words, the words bare for the first of a text,
// and <0xHH> byte tokens for blanks and punctuation, decoded by the Replace, ByteFallback, Fuse
// and Strip decoders.
//
//   const nlohmann::json definition = bench::byteFallbackDefinition();
//   const std::vector<std::int64_t> ids = bench::byteFallbackIds(definition, 2 << 20);

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline constexpr const char* kEnglish =
    "The quick brown fox jumps over the lazy dog while the committee considers whether the "
    "new schedule, announced on Tuesday, gives everyone enough time to finish their reports. "
    "It's not the first time they've argued about it; most people would rather get started "
    "than wait another week for a decision that nobody really expects to change anything. "
    "Meanwhile, the weather has turned cold again, and the trains are running late because "
    "of maintenance work near the station, so several colleagues joined the meeting from home "
    "and said they would send their notes afterwards. ";

inline constexpr std::string_view kWordMark = "\u2581";

namespace internal {

inline bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline std::string byteToken(unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "<0x%02X>", byte);
  return text;
}

// The paragraph as tokens: a word after a blank takes the blank as its mark, any other blank
// or punctuation is a byte token.
inline std::vector<std::string> englishTokens() {
  std::vector<std::string> tokens;
  const std::string_view text = kEnglish;
  for (std::size_t at = 0; at < text.size();) {
    const bool marked = text[at] == ' ' && at + 1 < text.size() && isLetter(text[at + 1]);
    std::size_t end = at + (marked ? 1 : 0);
    while (end < text.size() && isLetter(text[end])) ++end;
    if (end == at) {
      tokens.push_back(byteToken(static_cast<unsigned char>(text[at])));
      ++at;
      continue;
    }
    tokens.push_back(marked
                         ? std::string(kWordMark) + std::string(text.substr(at + 1, end - at - 1))
                         : std::string(text.substr(at, end - at)));
    at = end;
  }
  return tokens;
}

}  // namespace internal

inline nlohmann::json byteFallbackDefinition() {
  using Json = nlohmann::json;
  Json vocab = {{"<unk>", 0}, {"<s>", 1}, {"</s>", 2}};
  for (int byte = 0; byte < 256; ++byte)
    vocab[internal::byteToken(static_cast<unsigned char>(byte))] = 3 + byte;
  std::int64_t next = 259;
  for (const std::string& token : internal::englishTokens()) {
    if (!vocab.contains(token)) vocab[token] = next++;
  }
  Json added = Json::array();
  for (const auto& [id, text] : {std::pair{0, "<unk>"}, {1, "<s>"}, {2, "</s>"}})
    added.push_back({{"id", id}, {"content", text}, {"special", true}});
  const Json normalizer = {
      {"type", "Sequence"},
      {"normalizers",
       {{{"type", "Prepend"}, {"prepend", kWordMark}},
        {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", kWordMark}}}}};
  const Json decoder = {
      {"type", "Sequence"},
      {"decoders",
       {{{"type", "Replace"}, {"pattern", {{"String", kWordMark}}}, {"content", " "}},
        {{"type", "ByteFallback"}},
        {{"type", "Fuse"}},
        {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}}}};
  return {{"added_tokens", added},
          {"normalizer", normalizer},
          {"decoder", decoder},
          {"model",
           {{"type", "BPE"},
            {"vocab", vocab},
            {"merges", Json::array()},
            {"byte_fallback", true},
            {"unk_token", "<unk>"}}}};
}

inline nlohmann::json byteFallbackConfig() {
  return {{"tokenizer_class", "LlamaTokenizerFast"},
          {"bos_token", "<s>"},
          {"eos_token", "</s>"},
          {"unk_token", "<unk>"}};
}

// The ids of the paragraph repeated until it gives at least `bytes` bytes of text.
inline std::vector<std::int64_t> byteFallbackIds(const nlohmann::json& definition,
                                                 std::size_t bytes) {
  std::vector<std::int64_t> paragraph;
  for (const std::string& token : internal::englishTokens())
    paragraph.push_back(definition["model"]["vocab"][token].get<std::int64_t>());
  std::vector<std::int64_t> ids;
  for (std::size_t made = 0; made < bytes; made += std::string_view(kEnglish).size())
    ids.insert(ids.end(), paragraph.begin(), paragraph.end());
  return ids;
}

}  // namespace bench
