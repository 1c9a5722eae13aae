#pragma once
// Pre-tokenizers: cut one section of normalized text into the pieces the model tokenizes.
//
// PreTokenizerFactory::fromConfig builds one from its "pre_tokenizer" node by "type":
//
//   "Sequence"         PreTokenizerSequence     "pretokenizers" (list, required)
//   "ByteLevel"        ByteLevelPreTokenizer    "addPrefixSpace" false, "trimOffsets" true,
//                                               "useRegex" true
//   "Punctuation"      PunctuationPreTokenizer
//   "Digits"           DigitsPreTokenizer       "individualDigits" false
//   "Split"            SplitPreTokenizer        "pattern" {"String" | "Regex"}, "invert" false
//   "Whitespace", "WhitespaceSplit"  WhitespacePreTokenizer
//   "Metaspace"        MetaspacePreTokenizer    "addPrefixSpace" false, "replacement" " ",
//                                               "strRep" = replacement, "prependScheme" always
//   "BertPreTokenizer" BertPreTokenizer
//
// A node without a "type" text gives no pre-tokenizer (nullptr); any other type text is
// rejected with TokenizerConfigError. Pre-tokenizers are immutable and thread-safe, and
// pre-tokenizing never fails. Only Metaspace looks at the options.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"
#include "hub/config.h"
#include "tokenizers/string_split.h"

namespace tokenizers {

// Pieces of text as ranges into one text: a list of pieces holds its text once and two offsets
// a piece, where a string a piece would hold 32 bytes more for each.
//
//   text "Hello world"   ranges [0, 5) [5, 11)   ->   "Hello", " world"
struct TextPieces {
  std::string text;
  std::vector<base::TextRange> ranges;

  std::size_t size() const { return ranges.size(); }
  std::string_view operator[](std::size_t index) const {
    return std::string_view(text).substr(ranges[index].begin, ranges[index].size());
  }
  void append(std::string_view piece) {
    ranges.push_back({text.size(), text.size() + piece.size()});
    text.append(piece);
  }
  // What the list holds: its text and a range a piece.
  std::size_t heldBytes() const { return text.size() + ranges.size() * sizeof(base::TextRange); }
  std::vector<std::string> strings() const;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;

  // The pieces, as ranges into one text. Their heldBytes() are charged to the open HeldBytesBudget;
  // the caller gives them back (HeldBytesBudget::release) when it lets the pieces go.
  TextPieces pieces(std::string_view text, const PreTokenizerOptions& options = {}) const;
  // The pieces as strings, charged to the open HeldBytesBudget.
  std::vector<std::string> preTokenize(std::string_view text,
                                       const PreTokenizerOptions& options = {}) const;
  // The concatenation of preTokenize over each text, in order.
  std::vector<std::string> preTokenize(const std::vector<std::string>& texts,
                                       const PreTokenizerOptions& options = {}) const;

  std::vector<std::string> operator()(std::string_view text,
                                      const PreTokenizerOptions& options = {}) const {
    return preTokenize(text, options);
  }
  std::vector<std::string> operator()(const std::vector<std::string>& texts,
                                      const PreTokenizerOptions& options = {}) const {
    return preTokenize(texts, options);
  }
  // How errors name this step: "the Metaspace pre-tokenizer".
  const std::string& step() const { return step_; }

 protected:
  // Appends the pieces of `text` to `out`. What it appends is charged by the caller; what
  // the step holds besides while it works it charges and gives back itself.
  virtual void appendPieces(std::string_view text, const PreTokenizerOptions& options,
                            TextPieces& out) const = 0;

 private:
  friend struct PreTokenizerFactory;
  friend class PreTokenizerSequence;
  std::string step_ = "a pre-tokenizer";
};

struct PreTokenizerFactory {
  // nullptr when the node has no "type" text; throws TokenizerConfigError on a bad node.
  static std::shared_ptr<PreTokenizer> fromConfig(const hub::Config& config);

 private:
  static std::shared_ptr<PreTokenizer> build(const hub::Config& config);
};

class PreTokenizerSequence final : public PreTokenizer {
 public:
  explicit PreTokenizerSequence(const hub::Config& config);
  const std::vector<std::shared_ptr<PreTokenizer>>& preTokenizers() const { return preTokenizers_; }

 protected:
  void appendPieces(std::string_view text, const PreTokenizerOptions& options,
                    TextPieces& out) const override;

 private:
  std::vector<std::shared_ptr<PreTokenizer>> preTokenizers_;
};

class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  explicit ByteLevelPreTokenizer(const hub::Config& config);

  bool addPrefixSpace() const { return addPrefixSpace_; }
  bool trimOffsets() const { return trimOffsets_; }
  bool useRegex() const { return useRegex_; }
  // The byte-level split pattern.
  static std::string_view RE();

 protected:
  void appendPieces(std::string_view text, const PreTokenizerOptions& options,
                    TextPieces& out) const override;

 private:
  bool addPrefixSpace_;
  bool trimOffsets_;  // kept from the configuration; changes nothing in the output
  bool useRegex_;
};

// The shared behaviour of the pattern pre-tokenizers: the successive matches of `re`, text
// no match covers dropped.
class PatternPreTokenizer : public PreTokenizer {
 public:
  const std::string& re() const { return re_; }

 protected:
  explicit PatternPreTokenizer(std::string re);
  void appendPieces(std::string_view text, const PreTokenizerOptions& options,
                    TextPieces& out) const override;

 private:
  std::string re_;
  SearchPattern pattern_;
};

class PunctuationPreTokenizer final : public PatternPreTokenizer {
 public:
  explicit PunctuationPreTokenizer(const hub::Config& config);
};

class DigitsPreTokenizer final : public PatternPreTokenizer {
 public:
  explicit DigitsPreTokenizer(const hub::Config& config);
};

class WhitespacePreTokenizer final : public PatternPreTokenizer {
 public:
  explicit WhitespacePreTokenizer(const hub::Config& config);
};

class BertPreTokenizer final : public PatternPreTokenizer {
 public:
  explicit BertPreTokenizer(const hub::Config& config);
};

struct StringSplitPattern {
  enum class Kind { regexp, string };
  Kind kind;
  std::string pattern;

  // "String" wins over "Regex" in the node's "pattern"; nullopt when it holds neither.
  static std::optional<StringSplitPattern> from(const hub::Config& config);
};

class SplitPreTokenizer final : public PreTokenizer {
 public:
  explicit SplitPreTokenizer(const hub::Config& config);

  const std::optional<StringSplitPattern>& pattern() const { return pattern_; }
  bool invert() const { return invert_; }

 protected:
  void appendPieces(std::string_view text, const PreTokenizerOptions& options,
                    TextPieces& out) const override;

 private:
  std::optional<StringSplitPattern> pattern_;
  bool invert_;
  std::optional<SearchPattern> search_;
};

class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  enum class PrependScheme { first, never, always };

  explicit MetaspacePreTokenizer(const hub::Config& config);

  bool addPrefixSpace() const { return addPrefixSpace_; }
  const std::string& replacement() const { return replacement_; }
  const std::string& stringReplacement() const { return stringReplacement_; }
  PrependScheme prependScheme() const { return prependScheme_; }

 protected:
  void appendPieces(std::string_view text, const PreTokenizerOptions& options,
                    TextPieces& out) const override;

 private:
  bool addPrefixSpace_;
  std::string replacement_;
  std::string stringReplacement_;
  PrependScheme prependScheme_;
  SearchPattern replacementPattern_;  // the replacement read as a regular expression
};

}  // namespace tokenizers
