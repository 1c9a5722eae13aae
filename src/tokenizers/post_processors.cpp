/*
 * Turns the model's tokens into the final token list by adding special tokens and, where the class
 * supports it, joining a second sequence. The factory picks a class from the node's "type", and
 * the constructors read and check the configuration, so a missing entry is refused before any
 * tokens are processed. The copying overload collects its output in a charged list, while the
 * overload that takes the tokens over tries to reuse their storage; both must give the same tokens
 * for the same input. A sequence hands the list from one processor to the next and builds its
 * members through the same factory, so sequences can nest.
 */
#include "tokenizers/post_processors.h"

#include "base/graphemes.h"
#include "base/text.h"
#include "base/utf.h"
#include "tokenizers/config_reading.h"
#include "tokenizers/held_bytes_budget.h"
#include "tokenizers/tokenizer_error.h"

namespace tokenizers {

namespace internal {
namespace {

char32_t firstScalarOf(std::string_view character) {
  std::size_t offset = 0;
  return base::decodeUtf8(character, offset);
}

// Only the first scalar of a grapheme decides, so a carriage return with its line feed, one
// grapheme under the Unicode rules, counts as one white-space character.
bool isWhitespaceCharacter(std::string_view character) {
  return base::isWhitespace(firstScalarOf(character));
}

// The special tokens of Roberta and Bert: "sep" first, then "cls".
std::pair<hub::Config::TokenValue, hub::Config::TokenValue> readSepAndCls(
    const hub::Config& config) {
  // With both entries missing, the error names `sep`, because it is checked first. Both values
  // have the same type, so swapping them here would still compile but would exchange the two
  // tokens in the std::tie calls of the constructors.
  auto sep = config["sep"].token();
  if (!sep) throw TokenizerConfigError("Missing `sep` processor configuration");
  auto cls = config["cls"].token();
  if (!cls) throw TokenizerConfigError("Missing `cls` processor configuration");
  return {std::move(*sep), std::move(*cls)};
}

// cls A sep, made in place: the special tokens put around the tokens, within the budget.
TokenList betweenClsAndSep(TokenList&& tokens, const std::string& cls, const std::string& sep) {
  // Charged before the list is touched: two empty tokens plus the bytes of both texts. If the
  // charge throws, the caller's tokens have not yet been changed here.
  HeldBytesBudget::charge(2 * HeldBytesBudget::tokenBytes(0) + cls.size() + sep.size(),
                          kPostProcessorStep);
  tokens.insert(tokens.begin(), cls);
  tokens.push_back(sep);
  // The parameter is a reference to the caller's list, so the move hands its storage to the
  // returned list instead of copying each string.
  return std::move(tokens);
}

}  // namespace
}  // namespace internal

// A "Sequence" comes back here for each of its entries through the SequenceProcessing constructor,
// so an unsupported type deep inside a nested sequence makes the whole construction throw.
std::shared_ptr<PostProcessor> PostProcessorFactory::fromConfig(const hub::Config& config) {
  const auto type = internal::componentType(config);
  if (!type) return nullptr;
  if (*type == "TemplateProcessing") return std::make_shared<TemplateProcessing>(config);
  if (*type == "ByteLevel") return std::make_shared<ByteLevelPostProcessor>(config);
  if (*type == "RobertaProcessing") return std::make_shared<RobertaProcessing>(config);
  if (*type == "BertProcessing") return std::make_shared<BertProcessing>(config);
  if (*type == "Sequence") return std::make_shared<SequenceProcessing>(config);
  throw TokenizerConfigError("Unsupported PostProcessor type: " + *type);
}

// --- TemplateProcessing --------------------------------------------------------------------

TemplateProcessing::TemplateProcessing(const hub::Config& config) {
  const auto single = config["single"].array();
  if (!single) throw TokenizerConfigError("Missing `single` processor configuration");
  // The pair template is required even if no pair is ever passed, so its absence shows at
  // construction and not at the first pair.
  const auto pair = config["pair"].array();
  if (!pair) throw TokenizerConfigError("Missing `pair` processor configuration");
  single_ = *single;
  pair_ = *pair;
}

TokenList TemplateProcessing::postProcess(const TokenList& tokens,
                                          const std::optional<TokenList>& tokensPair,
                                          bool addSpecialTokens) const {
  return build(tokens, nullptr, tokensPair, addSpecialTokens);
}

TokenList TemplateProcessing::postProcess(TokenList&& tokens,
                                          const std::optional<TokenList>& tokensPair,
                                          bool addSpecialTokens) const {
  return build(tokens, &tokens, tokensPair, addSpecialTokens);
}

// Walks the template once and writes through `output`. `owned` is either null, and every "A" is
// copied, or it points to the same list as `tokens`. With owned tokens x y and the template CLS A
// SEP, `before` gets CLS, `after` gets SEP, and the result is CLS x y SEP.
TokenList TemplateProcessing::build(const TokenList& tokens, TokenList* owned,
                                    const std::optional<TokenList>& tokensPair,
                                    bool addSpecialTokens) const {
  // The presence of the pair decides, not its length: an empty pair still selects the pair
  // template and so brings in that template's special tokens.
  const hub::Config::Array& items = tokensPair ? pair_ : single_;
  // Owned tokens become the result at the first "A": what comes before is put in front of
  // them, what comes after is appended, each charged before it is stored.
  ChargedTextList before(kPostProcessorStep);
  ChargedTextList* output = &before;
  TokenList result;
  ChargedTextList after(kPostProcessorStep);
  bool adopted = false;
  for (const auto& item : items) {
    if (auto special = item["SpecialToken"]["id"].string()) {
      // Without special tokens the item is still consumed here, so it never reaches the sequence
      // test below.
      if (addSpecialTokens) output->take(std::move(*special));
      continue;
    }
    const auto sequence = item["Sequence"]["id"].string();
    // An item with no sequence id compares unequal to both names and adds nothing. A "B" in the
    // single template is skipped as well, since no pair exists then.
    if (sequence == "A") {
      if (owned && !adopted) {
        adopted = true;
        // Only the first "A" switches the output. A later one fails the test on `adopted` and is
        // copied into `after`, which keeps the template's order.
        output = &after;
        continue;
      }
      output->add(tokens);
    } else if (sequence == "B" && tokensPair) {
      output->add(*tokensPair);
    }
  }
  // Reached with nothing adopted when the tokens are not owned or the template has no "A"; then
  // `before` already holds the complete result.
  if (!adopted) return before.release();
  // The move has to wait until the loop is over, because a second "A" reads the same list through
  // `tokens` and would find it emptied.
  result = std::move(*owned);
  TokenList front = before.release();
  result.insert(result.begin(), std::make_move_iterator(front.begin()),
                std::make_move_iterator(front.end()));
  TokenList back = after.release();
  result.insert(result.end(), std::make_move_iterator(back.begin()),
                std::make_move_iterator(back.end()));
  return result;
}

// --- ByteLevel -----------------------------------------------------------------------------

TokenList ByteLevelPostProcessor::postProcess(const TokenList& tokens,
                                              const std::optional<TokenList>& /*tokensPair*/,
                                              bool /*addSpecialTokens*/) const {
  // Neither the pair nor the flag has any influence: only the first sequence is returned.
  return tokens;
}

TokenList ByteLevelPostProcessor::postProcess(TokenList&& tokens,
                                              const std::optional<TokenList>& /*tokensPair*/,
                                              bool /*addSpecialTokens*/) const {
  return std::move(tokens);
}

// --- Roberta -------------------------------------------------------------------------------

RobertaProcessing::RobertaProcessing(const hub::Config& config)
    : trimOffset_(internal::readFlag(config, "trimOffset", true)),
      addPrefixSpace_(internal::readFlag(config, "addPrefixSpace", true)) {
  std::tie(sep_, cls_) = internal::readSepAndCls(config);
}

// Returns the token with its outer white space shortened or removed, never longer than it was. The
// two modes differ in what survives: with the prefix space one character of each outer run is
// kept, otherwise the blanks go entirely.
std::string RobertaProcessing::trimmed(const std::string& token) const {
  if (addPrefixSpace_) {
    // Of a leading white-space run only its last character stays, of a trailing run only its
    // first. A token of white space only keeps nothing.
    const std::vector<std::string_view> characters = base::graphemes(token);
    const std::size_t count = characters.size();
    std::size_t leading = 0;
    while (leading < count && internal::isWhitespaceCharacter(characters[leading])) ++leading;
    // All characters were white space, or there were none. A single white-space character is
    // returned as it is, while two or more give an empty string, as does an empty token.
    if (leading == count) return count == 1 ? token : std::string();
    std::size_t trailing = 0;
    while (trailing < count && internal::isWhitespaceCharacter(characters[count - 1 - trailing])) {
      ++trailing;
    }
    // For two spaces, "ab" and two spaces, count is 6 and both runs are 2, so first is 1 and last
    // is 5, one past the final character kept. The result is "ab" with one space on each side.
    const std::size_t first = leading == 0 ? 0 : leading - 1;
    const std::size_t last = trailing == 0 ? count : count - (trailing - 1);
    // The graphemes are views into `token` in order, so the kept stretch is contiguous and one
    // copy from the first to the end of the last is enough.
    const char* begin = characters[first].data();
    const char* end = characters[last - 1].data() + characters[last - 1].size();
    return std::string(begin, end);
  }
  // Without the prefix space: blanks (Zs and tab) are removed on both sides, not line breaks.
  return std::string(base::trimBlanks(token));
}

TokenList RobertaProcessing::postProcess(const TokenList& tokens,
                                         const std::optional<TokenList>& tokensPair,
                                         bool /*addSpecialTokens*/) const {
  auto prepared = [&](const TokenList& list) {
    // The lambda returns a list by value, so this branch yields a copy and the caller's tokens
    // stay as they are.
    if (!trimOffset_) return list;
    TokenList result;
    result.reserve(list.size());
    for (const auto& token : list) result.push_back(trimmed(token));
    return result;
  };
  ChargedTextList output(kPostProcessorStep);
  output.add(cls_.second);
  output.add(prepared(tokens));
  output.add(sep_.second);
  // An empty pair is treated like an absent one: no second separator is written, unlike in the
  // template, where an empty pair counts.
  if (tokensPair && !tokensPair->empty()) {
    output.add(sep_.second);
    output.add(prepared(*tokensPair));
    output.add(sep_.second);
  }
  return output.release();
}

TokenList RobertaProcessing::postProcess(TokenList&& tokens,
                                         const std::optional<TokenList>& tokensPair,
                                         bool addSpecialTokens) const {
  // A non-empty pair goes to the copying overload. The cast selects it; passing the list on with
  // std::move would call this overload again without end.
  if (tokensPair && !tokensPair->empty())
    return postProcess(static_cast<const TokenList&>(tokens), tokensPair, addSpecialTokens);
  // cls A sep: the tokens trimmed where they are, the special tokens put around them.
  if (trimOffset_) {
    for (std::string& token : tokens) token = trimmed(token);
  }
  return internal::betweenClsAndSep(std::move(tokens), cls_.second, sep_.second);
}

// --- Bert ----------------------------------------------------------------------------------

BertProcessing::BertProcessing(const hub::Config& config) {
  std::tie(sep_, cls_) = internal::readSepAndCls(config);
}

TokenList BertProcessing::postProcess(const TokenList& tokens,
                                      const std::optional<TokenList>& tokensPair,
                                      bool addSpecialTokens) const {
  ChargedTextList output(kPostProcessorStep);
  // Without special tokens the two sequences are simply concatenated, with nothing marking where
  // the second begins.
  if (!addSpecialTokens) {
    output.add(tokens);
    if (tokensPair) output.add(*tokensPair);
    return output.release();
  }
  output.add(cls_.second);
  output.add(tokens);
  output.add(sep_.second);
  // One separator stands between the sequences, where Roberta puts two. An empty pair leaves cls A
  // sep, without a second separator.
  if (tokensPair && !tokensPair->empty()) {
    output.add(*tokensPair);
    output.add(sep_.second);
  }
  return output.release();
}

TokenList BertProcessing::postProcess(TokenList&& tokens,
                                      const std::optional<TokenList>& tokensPair,
                                      bool addSpecialTokens) const {
  // Only a call without a pair can keep the storage. Any pair, even an empty one, takes the
  // copying path, and with neither pair nor special tokens the list goes back unchanged and
  // uncharged.
  if (tokensPair || !addSpecialTokens) {
    if (!tokensPair) return std::move(tokens);
    return postProcess(static_cast<const TokenList&>(tokens), tokensPair, addSpecialTokens);
  }
  return internal::betweenClsAndSep(std::move(tokens), cls_.second, sep_.second);
}

// --- Sequence ------------------------------------------------------------------------------

SequenceProcessing::SequenceProcessing(const hub::Config& config) {
  const auto list = config["processors"].array();
  if (!list) throw TokenizerConfigError("Missing `processors` configuration");
  for (const auto& entry : *list) {
    // Entries without a "type" text give nullptr and are left out, so the stored pointers are
    // never null and the loops below need no check.
    if (auto processor = PostProcessorFactory::fromConfig(entry)) {
      processors_.push_back(std::move(processor));
    }
  }
}

// The first processor gets the caller's tokens and the pair; each later one takes over the
// previous result as a single sequence. A Bert stage in second place therefore puts its cls and
// sep around the already joined list.
TokenList SequenceProcessing::postProcess(const TokenList& tokens,
                                          const std::optional<TokenList>& tokensPair,
                                          bool addSpecialTokens) const {
  // With no processors the first sequence comes back unchanged, and a pair has no effect.
  if (processors_.empty()) return tokens;
  TokenList current = processors_.front()->postProcess(tokens, tokensPair, addSpecialTokens);
  for (std::size_t i = 1; i < processors_.size(); ++i) {
    current = processors_[i]->postProcess(std::move(current), std::nullopt, addSpecialTokens);
  }
  return current;
}

TokenList SequenceProcessing::postProcess(TokenList&& tokens,
                                          const std::optional<TokenList>& tokensPair,
                                          bool addSpecialTokens) const {
  if (processors_.empty()) return std::move(tokens);
  TokenList current =
      processors_.front()->postProcess(std::move(tokens), tokensPair, addSpecialTokens);
  for (std::size_t i = 1; i < processors_.size(); ++i) {
    // The old list is given up to the stage and replaced by what it returns, so a stage that keeps
    // the tokens does not copy them between steps.
    current = processors_[i]->postProcess(std::move(current), std::nullopt, addSpecialTokens);
  }
  return current;
}

}  // namespace tokenizers
