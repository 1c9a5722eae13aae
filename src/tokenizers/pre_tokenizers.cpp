/*
 * Cuts text into the pieces that the model will tokenize. Pieces are kept as one shared text
 * buffer plus ranges into it, and each pre-tokenizer adds its own through appendPieces, which must
 * respect that the buffer may already hold earlier pieces. pieces() runs this on an empty buffer
 * and charges the result to the budget, and preTokenize() turns it into separate strings. A
 * sequence feeds the pieces of one stage into the next. The factory builds the objects and gives
 * each the step name under which its memory is charged.
 */
#include "tokenizers/pre_tokenizers.h"

#include "tokenizers/byte_level_scanner.h"
#include "tokenizers/byte_level_table.h"
#include "tokenizers/config_reading.h"
#include "tokenizers/held_bytes_budget.h"
#include "tokenizers/tokenizer_error.h"

namespace tokenizers {

namespace internal {
namespace {

// The two alternatives are complements, so every character, blanks included, belongs to a run:
// "a,,b" gives "a", ",," and "b". The ASCII ranges are listed because symbols such as $ and + are
// not in \p{P}.
constexpr std::string_view kPunctuationPattern =
    R"([^\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E]+|[\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E]+)";
// White space is in neither alternative and so falls between the matches. Punctuation has no plus
// sign here, so "a,, b" gives "a", ",", "," and "b".
constexpr std::string_view kBertPattern =
    R"([^\s\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E]+|[\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E])";
// The \d has to stay last, because DigitsPreTokenizer may append a plus sign that must apply to it
// alone.
constexpr std::string_view kDigitsPattern = R"([^\d]+|\d)";
constexpr std::string_view kWhitespacePattern = R"(\S+)";

// Appends the byte-level spelling of `piece` to `out`.
void appendByteEncoded(std::string_view piece, std::string& out) {
  const auto& encoder = byteEncoder();
  // Every table character is one or two UTF-8 bytes; pushing them avoids a copy call each.
  for (const char byte : piece) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise become negative
    // indexes.
    const std::string& character = encoder[static_cast<unsigned char>(byte)];
    out.push_back(character[0]);
    if (character.size() > 1) out.push_back(character[1]);
  }
}

MetaspacePreTokenizer::PrependScheme prependSchemeFrom(const std::optional<std::string>& text) {
  using Scheme = MetaspacePreTokenizer::PrependScheme;
  // An absent text compares unequal to both names and falls through to the default.
  if (text == "first") return Scheme::first;
  if (text == "never") return Scheme::never;
  return Scheme::always;  // absent, or a text that names no scheme
}

}  // namespace
}  // namespace internal

std::vector<std::string> TextPieces::strings() const {
  std::vector<std::string> result;
  result.reserve(ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) result.emplace_back((*this)[i]);
  return result;
}

// The charge made here is still open when the pieces are returned, so whoever takes them has to
// release it, as preTokenize() does.
TextPieces PreTokenizer::pieces(std::string_view text, const PreTokenizerOptions& options) const {
  TextPieces out;
  appendPieces(text, options, out);
  HeldBytesBudget::charge(out.heldBytes(), step_);
  return out;
}

std::vector<std::string> PreTokenizer::preTokenize(std::string_view text,
                                                   const PreTokenizerOptions& options) const {
  const TextPieces found = pieces(text, options);
  std::vector<std::string> result = found.strings();
  // Gives back the amount pieces() charged, which is the same because `found` has not changed
  // since. Afterwards only the returned strings remain charged.
  HeldBytesBudget::release(found.heldBytes());
  HeldBytesBudget::charge(result, step_);
  return result;
}

// Joins the pieces of all texts in order, without marking where one text ends. The same options go
// to every text, so firstSection, when set, applies to each of them.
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
  // Reading the type again is sound because build() returns null when there is none. The name
  // comes from the configuration, so "Whitespace" and "WhitespaceSplit" are told apart in charges
  // although they share a class.
  if (made) made->step_ = "the " + *internal::componentType(config) + " pre-tokenizer";
  return made;
}

// Nested stages are made by fromConfig() and not by this method directly, since only fromConfig()
// sets their step names.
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
    // An entry without a "type" text yields null and is skipped, so appendPieces() can use every
    // stored stage unchecked.
    if (auto stage = PreTokenizerFactory::fromConfig(entry))
      preTokenizers_.push_back(std::move(stage));
  }
}

// Starts with the whole text as one piece and lets each stage cut every piece of the stage before.
// With no stages the text comes out as that single piece.
void PreTokenizerSequence::appendPieces(std::string_view text, const PreTokenizerOptions& options,
                                        TextPieces& out) const {
  // Each stage's pieces are held while the next stage cuts them, then let go.
  TextPieces current;
  current.append(text);
  HeldBytesBudget::charge(current.heldBytes(), step());
  for (const auto& stage : preTokenizers_) {
    TextPieces next;
    for (std::size_t i = 0; i < current.size(); ++i) stage->appendPieces(current[i], options, next);
    // The new pieces are charged before the old ones are released, so the budget sees both while
    // both exist.
    HeldBytesBudget::charge(next.heldBytes(), stage->step());
    HeldBytesBudget::release(current.heldBytes());
    current = std::move(next);
  }
  // The final pieces are released too, because the caller charges `out` itself: pieces() does so,
  // and so does an enclosing sequence. Keeping this charge would count them twice.
  HeldBytesBudget::release(current.heldBytes());
  // The buffer can be taken over whole only when `out` is empty. Otherwise, as for a later piece
  // inside a nested sequence, the ranges would refer to the wrong text, so the pieces are appended
  // one at a time.
  if (out.ranges.empty() && out.text.empty()) {
    out = std::move(current);
    return;
  }
  for (std::size_t i = 0; i < current.size(); ++i) out.append(current[i]);
}

// --- ByteLevel -----------------------------------------------------------------------------

ByteLevelPreTokenizer::ByteLevelPreTokenizer(const hub::Config& config)
    : addPrefixSpace_(internal::readFlag(config, "addPrefixSpace", false)),
      trimOffsets_(internal::readFlag(config, "trimOffsets", true)),
      useRegex_(internal::readFlag(config, "useRegex", true)) {}

std::string_view ByteLevelPreTokenizer::RE() {
  return internal::kByteLevelSplitPattern;
}

void ByteLevelPreTokenizer::appendPieces(std::string_view text,
                                         const PreTokenizerOptions& /*options*/,
                                         TextPieces& out) const {
  const auto append = [&](std::string_view piece) {
    // Encoding can lengthen the text, so a piece's range is measured in the output buffer and not
    // taken from the input.
    const std::size_t begin = out.text.size();
    // The test is made for each piece, not once for the text: with the flag set, every piece that
    // does not begin with a space gets one.
    if (addPrefixSpace_ && !piece.starts_with(' ')) internal::appendByteEncoded(" ", out.text);
    internal::appendByteEncoded(piece, out.text);
    out.ranges.push_back({begin, out.text.size()});
  };
  if (!useRegex_) {
    // The whole text becomes one piece, and an empty text still adds a range.
    append(text);
    return;
  }
  // The matches are held while their pieces are written.
  const std::vector<base::TextRange> matches = internal::byteLevelSplitRanges(text);
  HeldBytesCharge held(step());
  held.charge(matches.size() * sizeof(base::TextRange));
  for (const auto& range : matches) append(text.substr(range.begin, range.size()));
}

// --- pattern pre-tokenizers ----------------------------------------------------------------

PatternPreTokenizer::PatternPreTokenizer(std::string re)
    : re_(std::move(re)), pattern_(re_, CompareOptions::regularExpression) {}

// Only the ranges reported for the pattern become pieces. Text outside them is dropped, which is
// how the Whitespace and Bert patterns lose their blanks.
void PatternPreTokenizer::appendPieces(std::string_view text,
                                       const PreTokenizerOptions& /*options*/,
                                       TextPieces& out) const {
  forEachRange(text, pattern_, [&](const base::TextRange& range) {
    out.append(text.substr(range.begin, range.size()));
  });
}

PunctuationPreTokenizer::PunctuationPreTokenizer(const hub::Config& /*config*/)
    : PatternPreTokenizer(std::string(internal::kPunctuationPattern)) {}

// By default the added plus sign makes the pattern [^\d]+|\d+, so "a12" gives "a" and "12"; with
// individualDigits it gives "a", "1" and "2".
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
  // "String" is tried first and wins if a node has both members; with neither, the result is empty
  // and the split leaves its text whole.
  if (auto text = pattern["String"].string()) return StringSplitPattern{Kind::string, *text};
  if (auto text = pattern["Regex"].string()) return StringSplitPattern{Kind::regexp, *text};
  return std::nullopt;
}

SplitPreTokenizer::SplitPreTokenizer(const hub::Config& config)
    : pattern_(StringSplitPattern::from(config)),
      invert_(internal::readFlag(config, "invert", false)) {
  // search_ stays empty here, so appendPieces() has to test pattern_ before it uses search_.
  if (!pattern_) return;
  // An expression that does not compile is refused here, as a Replace's is: matching
  // nowhere would hand the model pieces it was never trained on.
  if (pattern_->kind == StringSplitPattern::Kind::regexp) {
    search_.emplace(SearchPattern::configured(pattern_->pattern));
  } else {
    search_.emplace(pattern_->pattern, CompareOptions::literal);
  }
}

void SplitPreTokenizer::appendPieces(std::string_view text, const PreTokenizerOptions& /*options*/,
                                     TextPieces& out) const {
  if (!pattern_) {
    out.append(text);
    return;
  }
  // A literal separator is kept unless inverted; a regular expression's always is.
  const bool includeSeparators = pattern_->kind == StringSplitPattern::Kind::regexp || !invert_;
  // For the literal "-", the text "a-b" gives "a", "-" and "b", or just "a" and "b" when inverted.
  forEachSplitRange(text, *search_, includeSeparators, [&](const base::TextRange& range) {
    out.append(text.substr(range.begin, range.size()));
  });
}

// --- Metaspace -----------------------------------------------------------------------------

MetaspacePreTokenizer::MetaspacePreTokenizer(const hub::Config& config)
    : addPrefixSpace_(internal::readFlag(config, "addPrefixSpace", false)),
      replacement_(config["replacement"].string(" ")),
      stringReplacement_(config["strRep"].string(replacement_)),
      prependScheme_(internal::prependSchemeFrom(config["prependScheme"].string())),
      replacementPattern_(SearchPattern::configured(replacement_)) {}

// Replaces each blank with the marker, may put one more in front, and cuts so that a marker opens
// the piece it precedes. With "_" as marker and a prefix wanted, "a b" becomes "_a_b" and then
// "_a" and "_b".
void MetaspacePreTokenizer::appendPieces(std::string_view text, const PreTokenizerOptions& options,
                                         TextPieces& out) const {
  // One replacement text from the file for every blank: asked for before it is built.
  const std::size_t markedSize = replacedSize(text, " ", stringReplacement_);
  // The extra marker length is for the one that may be inserted in front; whether it is needed is
  // not known yet.
  HeldBytesBudget::require(markedSize + stringReplacement_.size(), step());
  // The marked text is written where its pieces go, and cut there.
  const std::size_t begin = out.text.size();
  out.text.reserve(begin + stringReplacement_.size() + markedSize);
  std::size_t start = 0;
  for (std::size_t at = text.find(' '); at != std::string_view::npos; at = text.find(' ', start)) {
    out.text.append(text.substr(start, at - start));
    out.text.append(stringReplacement_);
    start = at + 1;
  }
  // Copies what follows the last blank, or the whole text if it has none.
  out.text.append(text.substr(start));
  // Looks only at the part written by this call, since earlier pieces may stand before `begin`. A
  // text that already starts with the marker, for example because it began with a blank, gets no
  // second one.
  if (addPrefixSpace_ && !std::string_view(out.text).substr(begin).starts_with(replacement_)) {
    const bool prepend = prependScheme_ == PrependScheme::always ||
                         (prependScheme_ == PrependScheme::first &&
                          options.contains(PreTokenizerOption::firstSection));
    // Inserting at `begin` shifts only this call's text, so the ranges of earlier pieces stay
    // valid.
    if (prepend) out.text.insert(begin, stringReplacement_);
  }
  // The view is taken after the insertion, which changes the text and could move the buffer. From
  // here on only the ranges grow, so the view remains valid during the cut.
  const std::string_view marked = std::string_view(out.text).substr(begin);
  forEachMergedWithNextRange(marked, replacementPattern_, [&](const base::TextRange& range) {
    // The reported positions count from the start of `marked`, so `begin` is added to make them
    // positions in the shared buffer.
    out.ranges.push_back({begin + range.begin, begin + range.end});
  });
}

}  // namespace tokenizers
