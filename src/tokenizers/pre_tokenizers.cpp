#include "tokenizers/pre_tokenizers.h"

#include "tokenizers/byte_level_scanner.h"
#include "tokenizers/byte_level_table.h"
#include "tokenizers/config_reading.h"
#include "tokenizers/text_budget.h"
#include "tokenizers/tokenizer_error.h"

namespace tokenizers {

namespace internal {
namespace {

constexpr std::string_view kPunctuationPattern =
    R"([^\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E]+|[\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E]+)";
constexpr std::string_view kBertPattern =
    R"([^\s\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E]+|[\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E])";
constexpr std::string_view kDigitsPattern = R"([^\d]+|\d)";
constexpr std::string_view kWhitespacePattern = R"(\S+)";

std::string byteEncoded(std::string_view piece) {
  const auto& encoder = byteEncoder();
  std::string result;
  result.reserve(piece.size() * 2);
  // Every table character is one or two UTF-8 bytes; pushing them avoids a copy call each.
  for (const char byte : piece) {
    const std::string& character = encoder[static_cast<unsigned char>(byte)];
    result.push_back(character[0]);
    if (character.size() > 1) result.push_back(character[1]);
  }
  return result;
}

MetaspacePreTokenizer::PrependScheme prependSchemeFrom(const std::optional<std::string>& text) {
  using Scheme = MetaspacePreTokenizer::PrependScheme;
  if (text == "first") return Scheme::first;
  if (text == "never") return Scheme::never;
  return Scheme::always;  // absent, or a text that names no scheme
}

}  // namespace
}  // namespace internal

std::vector<std::string> PreTokenizer::preTokenize(std::string_view text,
                                                   const PreTokenizerOptions& options) const {
  const std::size_t spentBefore = TextBudget::spent();
  std::vector<std::string> pieces = preTokenizeText(text, options);
  TextBudget::chargeRest(TextBudget::heldSize(pieces), spentBefore, step_);
  return pieces;
}

std::vector<std::string> PreTokenizer::preTokenize(const std::vector<std::string>& texts,
                                                   const PreTokenizerOptions& options) const {
  std::vector<std::string> pieces;
  for (const auto& text : texts) {
    auto more = preTokenize(text, options);
    pieces.insert(pieces.end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
  }
  return pieces;
}

std::shared_ptr<PreTokenizer> PreTokenizerFactory::fromConfig(const hub::Config& config) {
  std::shared_ptr<PreTokenizer> made = build(config);
  if (made) made->step_ = "the " + *internal::componentType(config) + " pre-tokenizer";
  return made;
}

std::shared_ptr<PreTokenizer> PreTokenizerFactory::build(const hub::Config& config) {
  const auto type = internal::componentType(config);
  if (!type) return nullptr;
  if (*type == "Sequence") return std::make_shared<PreTokenizerSequence>(config);
  if (*type == "ByteLevel") return std::make_shared<ByteLevelPreTokenizer>(config);
  if (*type == "Punctuation") return std::make_shared<PunctuationPreTokenizer>(config);
  if (*type == "Digits") return std::make_shared<DigitsPreTokenizer>(config);
  if (*type == "Split") return std::make_shared<SplitPreTokenizer>(config);
  if (*type == "Whitespace" || *type == "WhitespaceSplit") {
    return std::make_shared<WhitespacePreTokenizer>(config);
  }
  if (*type == "Metaspace") return std::make_shared<MetaspacePreTokenizer>(config);
  if (*type == "BertPreTokenizer") return std::make_shared<BertPreTokenizer>(config);
  throw TokenizerConfigError("Unsupported PreTokenizer type: " + *type);
}

// --- Sequence ------------------------------------------------------------------------------

PreTokenizerSequence::PreTokenizerSequence(const hub::Config& config) {
  const auto list = config["pretokenizers"].array();
  if (!list) throw TokenizerConfigError("No pretokenizers in Sequence");
  for (const auto& entry : *list) {
    if (auto stage = PreTokenizerFactory::fromConfig(entry))
      preTokenizers_.push_back(std::move(stage));
  }
}

std::vector<std::string> PreTokenizerSequence::preTokenizeText(
    std::string_view text, const PreTokenizerOptions& options) const {
  std::vector<std::string> current{std::string(text)};
  for (const auto& stage : preTokenizers_) current = (*stage)(current, options);
  return current;
}

// --- ByteLevel -----------------------------------------------------------------------------

ByteLevelPreTokenizer::ByteLevelPreTokenizer(const hub::Config& config)
    : addPrefixSpace_(internal::readFlag(config, "addPrefixSpace", false)),
      trimOffsets_(internal::readFlag(config, "trimOffsets", true)),
      useRegex_(internal::readFlag(config, "useRegex", true)) {}

std::string_view ByteLevelPreTokenizer::RE() {
  return internal::kByteLevelSplitPattern;
}

std::vector<std::string> ByteLevelPreTokenizer::preTokenizeText(
    std::string_view text, const PreTokenizerOptions& /*options*/) const {
  std::vector<std::string> pieces;
  if (useRegex_) {
    for (const auto& range : internal::byteLevelSplitRanges(text)) {
      pieces.emplace_back(text.substr(range.begin, range.size()));
    }
  } else {
    pieces.emplace_back(text);
  }
  for (auto& piece : pieces) {
    if (addPrefixSpace_ && !piece.starts_with(' ')) piece.insert(piece.begin(), ' ');
    piece = internal::byteEncoded(piece);
  }
  return pieces;
}

// --- pattern pre-tokenizers ----------------------------------------------------------------

PatternPreTokenizer::PatternPreTokenizer(std::string re)
    : re_(std::move(re)), pattern_(re_, CompareOptions::regularExpression) {}

std::vector<std::string> PatternPreTokenizer::preTokenizeText(
    std::string_view text, const PreTokenizerOptions& /*options*/) const {
  std::vector<std::string> pieces;
  for (const auto& range : ranges(text, pattern_)) {
    pieces.emplace_back(text.substr(range.begin, range.size()));
  }
  return pieces;
}

PunctuationPreTokenizer::PunctuationPreTokenizer(const hub::Config& /*config*/)
    : PatternPreTokenizer(std::string(internal::kPunctuationPattern)) {}

DigitsPreTokenizer::DigitsPreTokenizer(const hub::Config& config)
    : PatternPreTokenizer(std::string(internal::kDigitsPattern) +
                          (internal::readFlag(config, "individualDigits", false) ? "" : "+")) {}

WhitespacePreTokenizer::WhitespacePreTokenizer(const hub::Config& /*config*/)
    : PatternPreTokenizer(std::string(internal::kWhitespacePattern)) {}

BertPreTokenizer::BertPreTokenizer(const hub::Config& /*config*/)
    : PatternPreTokenizer(std::string(internal::kBertPattern)) {}

// --- Split ---------------------------------------------------------------------------------

std::optional<StringSplitPattern> StringSplitPattern::from(const hub::Config& config) {
  const hub::Config& pattern = config["pattern"];
  if (auto text = pattern["String"].string()) return StringSplitPattern{Kind::string, *text};
  if (auto text = pattern["Regex"].string()) return StringSplitPattern{Kind::regexp, *text};
  return std::nullopt;
}

SplitPreTokenizer::SplitPreTokenizer(const hub::Config& config)
    : pattern_(StringSplitPattern::from(config)),
      invert_(internal::readFlag(config, "invert", false)) {
  if (!pattern_) return;
  // An expression that does not compile is refused here, as a Replace's is: matching
  // nowhere would hand the model pieces it was never trained on.
  if (pattern_->kind == StringSplitPattern::Kind::regexp) {
    search_.emplace(SearchPattern::configured(pattern_->pattern));
  } else {
    search_.emplace(pattern_->pattern, CompareOptions::literal);
  }
}

std::vector<std::string> SplitPreTokenizer::preTokenizeText(
    std::string_view text, const PreTokenizerOptions& /*options*/) const {
  if (!pattern_) return {std::string(text)};
  // A literal separator is kept unless inverted; a regular expression's always is.
  const bool includeSeparators = pattern_->kind == StringSplitPattern::Kind::regexp || !invert_;
  return split(text, *search_, includeSeparators, true);
}

// --- Metaspace -----------------------------------------------------------------------------

MetaspacePreTokenizer::MetaspacePreTokenizer(const hub::Config& config)
    : addPrefixSpace_(internal::readFlag(config, "addPrefixSpace", false)),
      replacement_(config["replacement"].string(" ")),
      stringReplacement_(config["strRep"].string(replacement_)),
      prependScheme_(internal::prependSchemeFrom(config["prependScheme"].string())),
      replacementPattern_(SearchPattern::configured(replacement_)) {}

std::vector<std::string> MetaspacePreTokenizer::preTokenizeText(
    std::string_view text, const PreTokenizerOptions& options) const {
  // One replacement text from the file for every blank: charged before it is built.
  TextBudget::charge(replacedSize(text, " ", stringReplacement_) + stringReplacement_.size(),
                     step());
  const std::string marked = replacingOccurrences(text, " ", stringReplacement_);
  std::string prefix;
  if (addPrefixSpace_ && !marked.starts_with(replacement_)) {
    switch (prependScheme_) {
      case PrependScheme::always:
        prefix = stringReplacement_;
        break;
      case PrependScheme::first:
        if (options.contains(PreTokenizerOption::firstSection)) prefix = stringReplacement_;
        break;
      case PrependScheme::never:
        break;
    }
  }
  return split(prefix + marked, replacementPattern_, SplitDelimiterBehavior::mergedWithNext);
}

}  // namespace tokenizers
