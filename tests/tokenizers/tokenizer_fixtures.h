/*
 * Builds complete tokenizer definitions and their configs as JSON values in memory, so a test
 * needs no model files. A definition is assembled from its vocabulary, merges or scores and
 * pipeline components, and tree() turns such a value into the hub::Config form that tokenizers are
 * constructed from. Many ids come from running counters or list positions, so reordering or
 * inserting an entry shifts the ids after it and whatever expectations rest on them. Each config
 * repeats token texts or settings of its definition, and the two have to agree.
 */
#pragma once
// Hand-made tokenizer files for the tokenizer tests, written as JSON the way the model
// folders hold them:
//   - engineDefinition(): byte-level BPE shaped like the speech engine's, with its special
//     tokens at the engine's ids (50257 and up);
//   - llamaDefinition(): "▁" pieces with "<0xHH>" byte fallback, legacy normalizer;
//   - bertDefinition(): BERT-style WordPiece with [CLS]/[SEP] template processing;
//   - unigramDefinition(): a SentencePiece-style unigram vocabulary with Metaspace.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "hub/config.h"
#include "hub/config_json.h"
#include "tokenizers/byte_level_table.h"

namespace tokenizers::testing {

using Json = nlohmann::json;

// Goes through JSON text instead of converting node by node, so the result is parsed by the hub's
// own reader. dump() throws on strings that are not valid UTF-8, so raw partial bytes cannot be
// put in a fixture.
inline hub::Config tree(const Json& json) {
  return hub::bomPreservingJsonObject(json.dump());
}

inline Json addedToken(std::int64_t id, const std::string& content, bool special = true) {
  return {{"id", id},        {"content", content},  {"special", special},  {"lstrip", false},
          {"rstrip", false}, {"normalized", false}, {"single_word", false}};
}

inline constexpr std::int64_t kEndOfText = 50257;
inline constexpr std::int64_t kStartOfTranscript = 50258;
inline constexpr std::int64_t kEnglish = 50259;
inline constexpr std::int64_t kTranscribe = 50359;
inline constexpr std::int64_t kNoTimestamps = 50363;
inline constexpr std::int64_t kFirstTimestamp = 50364;
// Indices run from 0 to 1500, so the texts span "<|0.00|>" to "<|30.00|>" and the last id is 50364
// + 1500 = 51864.
inline constexpr int kTimestampCount = 1501;
// Has to match the factor 2 (hundredths per index) in timestampToken, which does not read this
// constant.
inline constexpr double kTimestampStep = 0.02;

// Hundredths in integers: the text must not follow the process locale.
inline std::string timestampToken(int index) {
  // Index 51 gives 102, printed as "<|1.02|>"; the %02d keeps the zero. The index must not be
  // negative, since the remainder would then carry its own minus sign into the text.
  const int hundredths = index * 2;
  char text[32];
  std::snprintf(text, sizeof text, "<|%d.%02d|>", hundredths / 100, hundredths % 100);
  return text;
}

// Byte-level words the merges build, in merge order.
inline const std::vector<std::string>& engineWords() {
  // Order sets both merge rank and ids in engineDefinition, so new words belong at the end.
  static const std::vector<std::string> words = {
      " the",   " quick", " brown", " fox", " jumps", " over", " lazy", " dog",  "Hello",
      " world", " and",   " of",    " to",  " in",    "ing",   " is",   " that", " it"};
  return words;
}

inline std::string byteLevel(const std::string& text) {
  std::string out;
  // The unsigned loop variable matters: with a signed char, bytes from 0x80 up would become
  // negative indices.
  for (const unsigned char byte : text) out += byteEncoder()[byte];
  return out;
}

// Vocabulary: the 256 byte characters (ids 0..255), every prefix merge of engineWords, then
// the special tokens at the engine's ids.
inline Json engineDefinition() {
  Json vocab = Json::object();
  for (int byte = 0; byte < 256; ++byte)
    vocab[byteEncoder()[static_cast<std::size_t>(byte)]] = byte;
  Json merges = Json::array();
  // Merged pieces are numbered as they first appear: " t" is 256, " th" 257, " the" 258, then " q"
  // 259.
  std::int64_t next = 256;
  for (const std::string& word : engineWords()) {
    std::string prefix = byteLevel(word.substr(0, 1));
    for (std::size_t i = 1; i < word.size(); ++i) {
      const std::string letter = byteLevel(word.substr(i, 1));
      // Words share prefixes: " to" finds " t" already made by " the" and adds only " to". Without
      // the check the merge would be listed twice and the piece would get a second id.
      if (!vocab.contains(prefix + letter)) {
        // The blank separates the two halves, which works because byteLevel has already replaced
        // the word's own space.
        merges.push_back(prefix + " " + letter);
        vocab[prefix + letter] = next++;
      }
      prefix += letter;
    }
  }
  Json added = Json::array();
  // Records the token in both places, so that the vocabulary and added_tokens cannot disagree
  // about its id.
  const auto special = [&](std::int64_t id, const std::string& text) {
    vocab[text] = id;
    added.push_back(addedToken(id, text));
  };
  special(kEndOfText, "<|endoftext|>");
  special(kStartOfTranscript, "<|startoftranscript|>");
  special(kEnglish, "<|en|>");
  special(kEnglish + 1, "<|de|>");
  special(kTranscribe, "<|transcribe|>");
  special(kNoTimestamps, "<|notimestamps|>");
  for (int i = 0; i < kTimestampCount; ++i) special(kFirstTimestamp + i, timestampToken(i));
  // One value serves as pre-tokenizer, post-processor and decoder, so changing a flag here changes
  // all three.
  const Json byteLevelComponent = {{"type", "ByteLevel"},
                                   {"add_prefix_space", false},
                                   {"trim_offsets", true},
                                   {"use_regex", true}};
  return {{"version", "1.0"},
          {"added_tokens", added},
          {"normalizer", nullptr},
          {"pre_tokenizer", byteLevelComponent},
          {"post_processor", byteLevelComponent},
          {"decoder", byteLevelComponent},
          {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
}

// Start, end and unknown token are all the same text, which engineDefinition places at kEndOfText.
inline Json engineConfig() {
  return {{"tokenizer_class", "VevaderTokenizer"},
          {"bos_token", "<|endoftext|>"},
          {"eos_token", "<|endoftext|>"},
          {"unk_token", "<|endoftext|>"},
          {"model_max_length", 1024},
          {"clean_up_tokenization_spaces", true}};
}

// Llama-style: "▁" word marks, byte fallback tokens for what the vocabulary lacks.
inline Json llamaDefinition() {
  Json vocab = {{"<unk>", 0}, {"<s>", 1}, {"</s>", 2}};
  for (int byte = 0; byte < 256; ++byte) {
    char text[8];
    std::snprintf(text, sizeof text, "<0x%02X>", byte);
    // Byte tokens fill ids 3 to 258; "<0x0A>" is 3 + 10 = 13.
    vocab[text] = 3 + byte;
  }
  std::int64_t next = 259;
  Json merges = Json::array();
  // Single characters take ids 259 ("▁") to 266 ("d"); the merges below continue at 267.
  for (const char* piece : {"\u2581", "H", "e", "l", "o", "w", "r", "d"}) vocab[piece] = next++;
  // Both halves of a pair must already be in the vocabulary, so longer pieces follow their parts.
  // "▁Hello" ends up as 271 and "▁world" as 276, which makes "Hello world" two tokens.
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{{"\u2581", "H"},
                                                                             {"e", "l"},
                                                                             {"el", "l"},
                                                                             {"ell", "o"},
                                                                             {"\u2581H", "ello"},
                                                                             {"\u2581", "w"},
                                                                             {"o", "r"},
                                                                             {"\u2581w", "or"},
                                                                             {"l", "d"},
                                                                             {"\u2581wor", "ld"}}) {
    merges.push_back(a + " " + b);
    vocab[a + b] = next++;
  }
  // Prepend runs before Replace: "Hello world" becomes "▁Hello world", then "▁Hello▁world".
  const Json normalizer = {
      {"type", "Sequence"},
      {"normalizers",
       {{{"type", "Prepend"}, {"prepend", "\u2581"}},
        {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\u2581"}}}}};
  // Fuse has to come before Strip, so that one leading space is taken from the whole text.
  // Stripping " Hello" and " world" separately would give "Helloworld".
  const Json decoder = {
      {"type", "Sequence"},
      {"decoders",
       {{{"type", "Replace"}, {"pattern", {{"String", "\u2581"}}}, {"content", " "}},
        {{"type", "ByteFallback"}},
        {{"type", "Fuse"}},
        {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}}}};
  return {{"added_tokens", {addedToken(0, "<unk>"), addedToken(1, "<s>"), addedToken(2, "</s>")}},
          {"normalizer", normalizer},
          {"pre_tokenizer", nullptr},
          {"post_processor", nullptr},
          {"decoder", decoder},
          {"model",
           {{"type", "BPE"},
            {"vocab", vocab},
            {"merges", merges},
            {"byte_fallback", true},
            {"unk_token", "<unk>"}}}};
}

// The definition has no post-processor, so the wish for a leading "<s>" and no closing "</s>" is
// stated only by these two flags.
inline Json llamaConfig() {
  return {{"tokenizer_class", "LlamaTokenizerFast"},
          {"bos_token", "<s>"},
          {"eos_token", "</s>"},
          {"unk_token", "<unk>"},
          {"add_bos_token", true},
          {"add_eos_token", false}};
}

// Ids are explicit and sparse, so code that takes an id for a position fails here. "Hello, world!"
// lowercases to 7592, 1010, 2088, 999, which the template wraps in 101 and 102; "unaffable" splits
// into 4895, 10354, 3085.
inline Json bertDefinition() {
  const Json vocab = {{"[PAD]", 0},    {"[UNK]", 100},  {"[CLS]", 101},   {"[SEP]", 102},
                      {"[MASK]", 103}, {"hello", 7592}, {",", 1010},      {"world", 2088},
                      {"!", 999},      {"un", 4895},    {"##aff", 10354}, {"##able", 3085}};
  return {{"added_tokens",
           {addedToken(0, "[PAD]"), addedToken(100, "[UNK]"), addedToken(101, "[CLS]"),
            addedToken(102, "[SEP]"), addedToken(103, "[MASK]")}},
          {"normalizer", {{"type", "BertNormalizer"}, {"lowercase", true}}},
          {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
          {"post_processor",
           {{"type", "TemplateProcessing"},
            {"single",
             {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}},
              {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
              {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}}},
            {"pair", Json::array()}}},
          {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
          {"model", {{"type", "WordPiece"}, {"vocab", vocab}, {"unk_token", "[UNK]"}}}};
}

// Repeats the normalizer's lowercase setting; change both together.
inline Json bertConfig() {
  return {{"tokenizer_class", "BertTokenizer"}, {"do_lower_case", true}};
}

// The highest sum of scores wins: "▁the" at -3 beats "▁t" + "he" at -9, so "the cat" gives ids 4
// and 10.
inline Json unigramDefinition() {
  // Pieces in id order: a piece's id is its position.
  const std::vector<std::pair<std::string, double>> vocab = {
      {"<unk>", 0},      {"<s>", 0}, {"</s>", 0}, {"\u2581", -2}, {"\u2581the", -3},
      {"\u2581t", -5},   {"he", -4}, {"h", -6},   {"e", -6},      {"t", -6},
      {"\u2581cat", -4}, {"c", -7},  {"a", -7}};
  Json pieces = Json::array();
  // As pieces is an array, the braces append a [piece, score] pair; on an object, nlohmann would
  // insert a key and value instead.
  for (const auto& [piece, score] : vocab) pieces.push_back({piece, score});
  return {
      {"added_tokens", {addedToken(0, "<unk>"), addedToken(1, "<s>"), addedToken(2, "</s>")}},
      {"pre_tokenizer",
       {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}}},
      {"decoder", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}}},
      {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", pieces}}}};
}

}  // namespace tokenizers::testing
