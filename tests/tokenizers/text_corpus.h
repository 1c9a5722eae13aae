/*
 * Builds two kinds of test input from the same word lists: running text, and tokenizer definitions
 * whose vocabularies are derived from the words in that text. corpusText draws words and
 * characters from the lists with a generator seeded by the kind. shapeDefinition feeds the same
 * lists into a vocabulary, numbers its tokens and wraps them in the pipeline stages of one shape,
 * while shapeConfig gives the configuration that goes with it. The lists are function-local
 * statics, built on first use and then shared by reference. Adding, removing or moving a word
 * therefore changes both the generated texts and the token ids.
 */
#pragma once
// Ordinary text of every kind a user has, and tokenizer files of the common shapes, generated
// for the tests: the gate every bound on encoding must pass.
//
//   corpusText(TextKind::csv, 1 << 20)     a megabyte of comma-separated digits
//   shapeDefinition(Shape::unigram)        tokenizer.json of a Unigram file with Metaspace
//
// Texts are made by a seeded generator, so a kind of text is the same on every run, and a
// shorter text of a kind is a prefix of a longer one.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/graphemes.h"
#include "base/utf.h"
#include "tokenizers/byte_level_table.h"
#include "tokenizers/tokenizer_fixtures.h"

namespace tokenizers::testing {

// The position of an enumerator is part of the seed in corpusText, so moving one changes the text
// of each kind whose position shifts.
enum class TextKind { prose, code, csv, digits, cjk, emoji, mixed };
// Kept by hand beside the enumeration: a kind missing here still compiles, but a loop over this
// list passes it by.
inline constexpr TextKind kTextKinds[] = {TextKind::prose,  TextKind::code, TextKind::csv,
                                          TextKind::digits, TextKind::cjk,  TextKind::emoji,
                                          TextKind::mixed};

inline const char* kindName(TextKind kind) {
  switch (kind) {
    case TextKind::prose:
      return "prose";
    case TextKind::code:
      return "code";
    case TextKind::csv:
      return "CSV";
    case TextKind::digits:
      return "digits";
    case TextKind::cjk:
      return "CJK";
    case TextKind::emoji:
      return "emoji";
    case TextKind::mixed:
      return "mixed scripts";
  }
  // Reached only by a value outside the enumeration. Leaving out a default lets a compiler that
  // warns about unhandled enumerators point at a kind without a name.
  return "?";
}

// Each word must be non-empty ASCII and begin with a lower-case letter: corpusText capitalizes the
// first letter by arithmetic, and the byte-fallback shape splits the words byte by byte.
inline const std::vector<std::string>& englishWords() {
  static const std::vector<std::string> words = {
      "the",  "of",    "and",  "to",    "in",     "is",     "that",  "it",   "was",  "for",
      "on",   "are",   "with", "as",    "his",    "they",   "be",    "at",   "one",  "have",
      "this", "from",  "by",   "hot",   "word",   "but",    "what",  "some", "we",   "can",
      "out",  "other", "were", "all",   "there",  "when",   "up",    "use",  "your", "how",
      "said", "an",    "each", "she",   "which",  "do",     "their", "time", "if",   "will",
      "way",  "about", "many", "then",  "them",   "write",  "would", "like", "so",   "these",
      "her",  "long",  "make", "thing", "see",    "him",    "two",   "has",  "look", "more",
      "day",  "could", "go",   "come",  "did",    "number", "sound", "no",   "most", "people",
      "my",   "over",  "know", "water", "than",   "call",   "first", "who",  "may",  "down",
      "side", "been",  "now",  "find",  "speech", "voice",  "record"};
  return words;
}

// Some of these, such as "for" and "if", are also in englishWords(), so code that numbers tokens
// from both lists has to skip repeats.
inline const std::vector<std::string>& codeWords() {
  static const std::vector<std::string> words = {
      "int",     "return", "const",  "auto",  "for",    "while",  "if",     "else", "std",
      "string",  "vector", "size_t", "void",  "class",  "struct", "public", "true", "false",
      "nullptr", "value",  "index",  "count", "result", "buffer", "text",   "data", "size"};
  return words;
}

// Common CJK characters, kana and CJK punctuation.
inline const std::vector<std::string>& cjkCharacters() {
  static const std::vector<std::string> characters = [] {
    std::vector<std::string> made;
    // Takes 160 consecutive ideographs; with the 40 kana and two punctuation marks below, the list
    // has 202 distinct entries, each three bytes in UTF-8. The entries must stay distinct, because
    // the byte-fallback shape numbers them without looking for repeats.
    for (char32_t c = 0x4E00; c < 0x4E00 + 160; ++c) {
      std::string text;
      base::appendUtf8(text, c);
      made.push_back(text);
    }
    for (char32_t c = 0x3041; c < 0x3041 + 40; ++c) {
      std::string text;
      base::appendUtf8(text, c);
      made.push_back(text);
    }
    made.push_back("\u3002");
    made.push_back("\u3001");
    return made;
  }();
  return characters;
}

// Emoji of one scalar, with skin tones, joined families and flags.
inline const std::vector<std::string>& emojiCharacters() {
  static const std::vector<std::string> characters = [] {
    std::vector<std::string> made;
    for (char32_t c = 0x1F600; c < 0x1F600 + 64; ++c) {
      std::string text;
      base::appendUtf8(text, c);
      made.push_back(text);
    }
    // From here on an entry is several scalars that make up one visible character, so code that
    // walks scalars and code that walks graphemes see different lengths. The family below is five
    // scalars and 18 bytes.
    made.push_back("\U0001F44D\U0001F3FD");                        // thumbs up, skin tone
    made.push_back("\U0001F469\u200D\U0001F4BB");                  // woman technologist
    made.push_back("\U0001F468\u200D\U0001F469\u200D\U0001F467");  // family
    made.push_back("\U0001F1E9\U0001F1EA");                        // flag
    made.push_back("\u2764\uFE0F");                                // heart with presentation
    return made;
  }();
  return characters;
}

// Words of other scripts: Cyrillic, Greek, Arabic, Hebrew, Devanagari, Hangul, Thai (without
// blanks between its words), a decomposed accent.
inline const std::vector<std::string>& mixedWords() {
  static const std::vector<std::string> words = {
      "\u043f\u0440\u0438\u0432\u0435\u0442",
      "\u043c\u0438\u0440",
      "\u03ba\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1",
      "\u0645\u0631\u062d\u0628\u0627",
      "\u05e9\u05dc\u05d5\u05dd",
      "\u0928\u092e\u0938\u094d\u0924\u0947",
      "\uc548\ub155\ud558\uc138\uc694",
      "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35\u0e04\u0e23\u0e31\u0e1a\u0e1c\u0e21",
      "cafe\u0301",
      "na\u00efve",
      "Stra\u00dfe",
      "\u00e9t\u00e9"};
  return words;
}

// `bytes` of ordinary text of `kind` (cut before a character that would pass the size).
inline std::string corpusText(TextKind kind, std::size_t bytes) {
  // A fixed seed per kind, from 1 for prose upwards, makes the text repeatable. The standard
  // library decides how a distribution maps engine output to a range, and the compiler may choose
  // the order of several picks inside one expression, so a test should not spell out the expected
  // text.
  std::mt19937 random(static_cast<unsigned>(kind) + 1);
  // Returns a reference into the list, which is sound because the lists are statics. The list must
  // not be empty, or size() - 1 would wrap to a huge upper bound.
  const auto pick = [&](const std::vector<std::string>& list) -> const std::string& {
    return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(random)];
  };
  // Uniform over 0 to n - 1, so below(12) == 0 holds about once in twelve draws; n must be at
  // least 1.
  const auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  std::string text;
  text.reserve(bytes + 64);
  // Counts the words of the current sentence for prose and the digits written so far for CSV; the
  // other kinds leave it alone.
  std::size_t line = 0;
  // Nothing in the body looks at the requested size, which is what makes a shorter text a prefix
  // of a longer one: the same draws are made and the loop merely stops sooner. A branch on the
  // bytes still to fill would break that. The last piece may run past the size and is cut after
  // the loop.
  while (text.size() < bytes) {
    switch (kind) {
      case TextKind::prose: {
        std::string word = pick(englishWords());
        if (line == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        text += word;
        ++line;
        // A sentence ends after about one word in twelve, and a quarter of those ends are a
        // question mark with a line break. Setting the counter to zero makes the next word start
        // with a capital.
        if (below(12) == 0) {
          text += below(4) == 0 ? "?\n" : ". ";
          line = 0;
        } else {
          text += below(10) == 0 ? ", " : " ";
        }
        break;
      }
      case TextKind::code: {
        // Indents by 0, 2, 4 or 6 blanks, which gives the text runs of blanks of different
        // lengths.
        text += std::string(static_cast<std::size_t>(2 * below(4)), ' ');
        switch (below(4)) {
          case 0:
            text += "for (" + pick(codeWords()) + " i = 0; i < " + pick(codeWords()) +
                    ".size(); ++i) {\n";
            break;
          case 1:
            text += pick(codeWords()) + "_" + pick(codeWords()) + " = " +
                    std::to_string(below(100000)) + " * " + pick(codeWords()) + ";\n";
            break;
          case 2:
            text += "return std::" + pick(codeWords()) + "(\"" + pick(englishWords()) + "\", 0x" +
                    std::to_string(below(256)) + ");\n";
            break;
          default:
            text += "}\n\n";
        }
        break;
      }
      case TextKind::csv:
        text += static_cast<char>('0' + below(10));
        // The counter goes up before the test, so every twentieth digit is followed by a line
        // break: a full line is 20 digits, 19 commas and the break, 40 bytes.
        text += ++line % 20 == 0 ? '\n' : ',';
        break;
      case TextKind::digits:
        text += static_cast<char>('0' + below(10));
        text += ' ';
        break;
      case TextKind::cjk:
        text += pick(cjkCharacters());
        break;
      case TextKind::emoji:
        text += pick(emojiCharacters());
        if (below(4) == 0) text += ' ';
        break;
      case TextKind::mixed:
        text += below(3) == 0 ? pick(englishWords()) : pick(mixedWords());
        text += below(8) == 0 ? ". " : " ";
        break;
    }
  }
  // Cut at the last character boundary (a byte that begins a scalar) within the size.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// Splits into grapheme clusters, so a letter stays with its combining marks. The views are copied
// into strings, and the result does not depend on the lifetime of the argument.
inline std::vector<std::string> charactersOf(std::string_view text) {
  const std::vector<std::string_view> characters = base::graphemes(text);
  return {characters.begin(), characters.end()};
}

// --- the common shapes of tokenizer files ---------------------------------------------------

enum class Shape { byteLevelSplit, byteLevel, wordPiece, unigram, byteFallback };
// Also kept by hand: a new shape needs an entry here as well as a case in shapeName,
// shapeDefinition and shapeConfig.
inline constexpr Shape kShapes[] = {Shape::byteLevelSplit, Shape::byteLevel, Shape::wordPiece,
                                    Shape::unigram, Shape::byteFallback};

inline const char* shapeName(Shape shape) {
  switch (shape) {
    case Shape::byteLevelSplit:
      return "byte-level BPE with a Split stage";
    case Shape::byteLevel:
      return "byte-level BPE with a normalizer";
    case Shape::wordPiece:
      return "WordPiece";
    case Shape::unigram:
      return "Unigram with Metaspace";
    case Shape::byteFallback:
      return "BPE with byte fallback and normalizers";
  }
  return "?";
}

// The order of the alternatives matters. The lookahead makes a run of blanks give up its last one
// to the word after it: "a", three blanks and "b" split into "a", two blanks, and " b". The final
// \s+ takes what the lookahead refuses, such as a single line break right before a letter.
inline constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// The words the merges of a BPE vocabulary spell, each merged from its first character on.
inline std::vector<std::string> mergedWords() {
  // English words go in both bare and with a leading blank, since a word in the middle of a text
  // carries its blank with it. Repeats between the lists do no harm, because byteLevelVocabulary
  // skips a spelling it already has. No entry may be empty, as that function reads the first
  // character unconditionally.
  std::vector<std::string> words;
  for (const auto& word : englishWords()) {
    words.push_back(word);
    words.push_back(" " + word);
  }
  for (const auto& word : codeWords()) words.push_back(word);
  for (const auto& word : mixedWords()) words.push_back(" " + word);
  for (const auto& character : cjkCharacters()) words.push_back(character);
  for (const auto& character : emojiCharacters()) words.push_back(character);
  for (int n = 0; n < 100; ++n) words.push_back(std::to_string(n));
  for (const char* more : {"    ", "  ", "\n\n", "();\n", " = ", "++", "::", ", ", ". "})
    words.push_back(more);
  return words;
}

inline Json templateOf(const std::vector<std::string>& before,
                       const std::vector<std::string>& after) {
  Json single = Json::array();
  for (const auto& special : before)
    single.push_back({{"SpecialToken", {{"id", special}, {"type_id", 0}}}});
  single.push_back({{"Sequence", {{"id", "A"}, {"type_id", 0}}}});
  for (const auto& special : after)
    single.push_back({{"SpecialToken", {{"id", special}, {"type_id", 0}}}});
  // The pair template is the same list as the single one and names only sequence A, so it has no
  // place for a second text.
  return {{"type", "TemplateProcessing"}, {"single", single}, {"pair", single}};
}

// A byte-level BPE vocabulary: the 256 byte characters, then the merges of mergedWords().
inline void byteLevelVocabulary(Json& vocab, Json& merges) {
  // Both arguments are overwritten, whatever they held before.
  vocab = Json::object();
  merges = Json::array();
  for (int byte = 0; byte < 256; ++byte)
    vocab[byteEncoder()[static_cast<std::size_t>(byte)]] = byte;
  // Ids 0 to 255 belong to the bytes, so merged tokens start at 256. The first word, "the", makes
  // "th" 256 and "the" 257; the same word with its blank then takes 258 to 260, one id for each
  // added character.
  std::int64_t next = 256;
  for (const std::string& word : mergedWords()) {
    const std::string spelled = byteLevel(word);
    // Byte-level characters are one or two UTF-8 bytes each.
    std::vector<std::string> characters;
    for (std::size_t at = 0; at < spelled.size();) {
      const std::size_t length = (static_cast<unsigned char>(spelled[at]) < 0x80) ? 1 : 2;
      characters.push_back(spelled.substr(at, length));
      at += length;
    }
    std::string prefix = characters[0];
    for (std::size_t i = 1; i < characters.size(); ++i) {
      // Words share beginnings, so a prefix may already be a token; it then gets neither a second
      // id nor a second merge. Either way the prefix is in the vocabulary before the next
      // character is joined to it, so each merge has a left side that exists. The position in the
      // list is the rank of a merge, so the order of the words decides which merges win.
      if (!vocab.contains(prefix + characters[i])) {
        merges.push_back(prefix + " " + characters[i]);
        vocab[prefix + characters[i]] = next++;
      }
      prefix += characters[i];
    }
  }
}

// In each shape the ids run from 0 without gaps, and the special tokens in added_tokens must carry
// the same ids as in the vocabulary. Changing the order in which tokens are added means checking
// both places.
inline Json shapeDefinition(Shape shape) {
  switch (shape) {
    case Shape::byteLevelSplit:
    case Shape::byteLevel: {
      Json vocab, merges;
      byteLevelVocabulary(vocab, merges);
      // The ids so far are dense, so the size of the vocabulary is the first free id. It has to be
      // read before the two special tokens are inserted.
      const std::int64_t bos = static_cast<std::int64_t>(vocab.size());
      vocab["<|bos|>"] = bos;
      vocab["<|eos|>"] = bos + 1;
      const Json added = {addedToken(bos, "<|bos|>"), addedToken(bos + 1, "<|eos|>")};
      const Json model = {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}};
      if (shape == Shape::byteLevelSplit) {
        // The Split stage does all the cutting, so ByteLevel runs with use_regex off and only maps
        // bytes to their characters. The other byte-level shape leaves the cutting to ByteLevel
        // itself.
        return {{"added_tokens", added},
                {"normalizer", nullptr},
                {"pre_tokenizer",
                 {{"type", "Sequence"},
                  {"pretokenizers",
                   {{{"type", "Split"},
                     {"pattern", {{"Regex", std::string(kByteLevelPattern)}}},
                     {"behavior", "Isolated"},
                     {"invert", false}},
                    {{"type", "ByteLevel"},
                     {"add_prefix_space", false},
                     {"trim_offsets", true},
                     {"use_regex", false}}}}}},
                {"post_processor", templateOf({"<|bos|>"}, {})},
                {"decoder", {{"type", "ByteLevel"}}},
                {"model", model}};
      }
      return {{"added_tokens", added},
              {"normalizer", {{"type", "NFC"}}},
              {"pre_tokenizer",
               {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", true}}},
              {"post_processor",
               {{"type", "RobertaProcessing"},
                {"sep", {"<|eos|>", bos + 1}},
                {"cls", {"<|bos|>", bos}}}},
              {"decoder", {{"type", "ByteLevel"}}},
              {"model", model}};
    }
    case Shape::wordPiece: {
      Json vocab = {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}};
      std::int64_t next = 4;
      const auto add = [&](const std::string& token) {
        // The id advances only when a token is new, which keeps the numbering dense. The check is
        // needed: "for" is in both word lists, and "##s" is already there from the loop over
        // single characters when the suffixes are added.
        if (!vocab.contains(token)) vocab[token] = next++;
      };
      // Every printable ASCII character goes in both as the start of a word and as a continuation,
      // so an ASCII word that is not listed can still be spelled out instead of becoming [UNK].
      for (char c = '!'; c <= '~'; ++c) {
        add(std::string(1, c));
        add("##" + std::string(1, c));
      }
      for (const auto& word : englishWords()) add(word);
      for (const auto& word : codeWords()) add(word);
      for (const char* suffix : {"##ing", "##ed", "##s", "##er", "##ly"}) add(suffix);
      for (const auto& character : cjkCharacters()) add(character);
      for (const auto& word : mixedWords()) {
        for (const auto& character : charactersOf(word)) {
          add(character);
          add("##" + character);
        }
      }
      return {{"added_tokens",
               {addedToken(0, "[PAD]"), addedToken(1, "[UNK]"), addedToken(2, "[CLS]"),
                addedToken(3, "[SEP]")}},
              {"normalizer", {{"type", "BertNormalizer"}, {"lowercase", true}}},
              {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
              {"post_processor", templateOf({"[CLS]"}, {"[SEP]"})},
              {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
              {"model", {{"type", "WordPiece"}, {"vocab", vocab}, {"unk_token", "[UNK]"}}}};
    }
    case Shape::unigram: {
      // A piece's id is its position here, so the first three must stay in step with added_tokens
      // and unk_id. The explicit Json::array is needed: a plain braced list of pairs that each
      // begin with a string would be read as an object, and the positions would be lost.
      Json pieces = Json::array({Json::array({"<unk>", 0}), Json::array({"<s>", 0}),
                                 Json::array({"</s>", 0}), Json::array({"\u2581", -2})});
      // Serves as a set of the pieces already added. The first score given to a piece stands, so a
      // Latin letter met again in mixedWords() keeps its -8.
      Json seen = Json::object();
      const auto add = [&](const std::string& piece, double score) {
        if (seen.contains(piece)) return;
        seen[piece] = true;
        pieces.push_back(Json::array({piece, score}));
      };
      for (char c = '!'; c <= '~'; ++c) add(std::string(1, c), -8);
      // Longer words score a little lower: "the" gets -5.3 and "speech" -5.6. Both are far above
      // spelling the word letter by letter at -8 each, so the best path takes the whole word.
      for (const auto& word : englishWords())
        add("\u2581" + word, -5 - 0.1 * static_cast<double>(word.size()));
      for (const auto& word : codeWords()) add(word, -6);
      for (const auto& character : cjkCharacters()) add(character, -7);
      // Joins every third character with its neighbour. A pair scores -9 against -14 for its two
      // characters apart, so the segmentation has a real choice wherever the two meet in a text.
      // Testing i + 1 keeps the second index inside the list.
      for (std::size_t i = 0; i + 1 < cjkCharacters().size(); i += 3)
        add(cjkCharacters()[i] + cjkCharacters()[i + 1], -9);
      for (const auto& character : emojiCharacters()) add(character, -9);
      for (const auto& word : mixedWords()) {
        add("\u2581" + word, -7);
        for (const auto& character : charactersOf(word)) add(character, -9);
      }
      return {
          {"added_tokens", {addedToken(0, "<unk>"), addedToken(1, "<s>"), addedToken(2, "</s>")}},
          {"normalizer", {{"type", "NFKC"}}},
          {"pre_tokenizer",
           {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}}},
          {"post_processor", templateOf({}, {"</s>"})},
          {"decoder",
           {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}}},
          {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", pieces}}}};
    }
    case Shape::byteFallback: {
      Json vocab = {{"<unk>", 0}, {"<s>", 1}, {"</s>", 2}};
      for (int byte = 0; byte < 256; ++byte) {
        // Six characters and the terminating null fit in the eight bytes. The byte tokens take ids
        // 3 to 258, which is why numbering goes on at 259.
        char text[8];
        std::snprintf(text, sizeof text, "<0x%02X>", byte);
        vocab[text] = 3 + byte;
      }
      std::int64_t next = 259;
      Json merges = Json::array();
      for (char c = ' ' + 1; c <= '~'; ++c) vocab[std::string(1, c)] = next++;
      vocab["\u2581"] = next++;
      for (const auto& character : cjkCharacters()) vocab[character] = next++;
      for (const auto& word : englishWords()) {
        std::string prefix = "\u2581";
        for (const char c : word) {
          const std::string letter(1, c);
          if (!vocab.contains(prefix + letter)) {
            merges.push_back(prefix + " " + letter);
            vocab[prefix + letter] = next++;
          }
          prefix += letter;
        }
      }
      return {
          {"added_tokens", {addedToken(0, "<unk>"), addedToken(1, "<s>"), addedToken(2, "</s>")}},
          {"normalizer",
           {{"type", "Sequence"},
            {"normalizers",
             {{{"type", "Prepend"}, {"prepend", "\u2581"}},
              {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\u2581"}}}}}},
          {"pre_tokenizer", nullptr},
          {"post_processor", templateOf({"<s>"}, {})},
          {"decoder",
           {{"type", "Sequence"},
            {"decoders",
             {{{"type", "Replace"}, {"pattern", {{"String", "\u2581"}}}, {"content", " "}},
              {{"type", "ByteFallback"}},
              {{"type", "Fuse"}},
              {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}}}}},
          {"model",
           {{"type", "BPE"},
            {"vocab", vocab},
            {"merges", merges},
            {"byte_fallback", true},
            {"unk_token", "<unk>"}}}};
    }
  }
  return {};
}

// Goes with shapeDefinition for the same shape: an unk_token or eos_token named here must be
// spelled as in that shape's vocabulary.
inline Json shapeConfig(Shape shape) {
  switch (shape) {
    case Shape::byteLevelSplit:
    case Shape::byteLevel:
      return {{"tokenizer_class", "GPT2Tokenizer"}, {"clean_up_tokenization_spaces", false}};
    case Shape::wordPiece:
      return {{"tokenizer_class", "BertTokenizer"}, {"unk_token", "[UNK]"}};
    case Shape::unigram:
      return {{"tokenizer_class", "T5Tokenizer"}, {"eos_token", "</s>"}};
    case Shape::byteFallback:
      return {{"tokenizer_class", "GPT2Tokenizer"}, {"unk_token", "<unk>"}};
  }
  return {};
}

}  // namespace tokenizers::testing
