#include "tokenizers/pre_trained_tokenizer.h"

#include <array>
#include <iostream>
#include <typeinfo>
#include <utility>

#include "base/regex.h"
#include "tokenizers/bpe_tokenizer.h"
#include "tokenizers/llama_tokenizer.h"
#include "tokenizers/model_support.h"
#include "tokenizers/string_split.h"
#include "tokenizers/tokenizer_error.h"
#include "tokenizers/unigram_tokenizer.h"
#include "tokenizers/wordpiece_tokenizer.h"
#include "tokenizers/work_counters.h"

namespace tokenizers {

namespace internal {
namespace {

template <typename Model>
PreTrainedTokenizerModelFactory modelFactory() {
  return [](const hub::Config& config, const hub::Config& data, const AddedTokens& added) {
    return std::make_shared<Model>(config, data, added);
  };
}

// How the budget names the added-token split of the text, and the tokens of a decode's ids.
constexpr std::string_view kSectionsStep = "the added-token split";
constexpr std::string_view kIdTokensStep = "the tokens of the ids";
constexpr std::string_view kJoinStep = "the decoded text";
// The tokens of a decode's ids are charged whenever this many bytes have gathered, so the
// refusal comes within a batch (and one token) of the bound.
constexpr std::size_t kIdTokensChargeBatch = std::size_t{1} << 16;
// A decode works through parts of about this much token text.
constexpr std::size_t kDecodePartBytes = std::size_t{1} << 16;

// Whether clean-up may cut a text before this byte: no rule's text holds it, so no occurrence
// of a rule runs across the cut, and it begins a character.
bool cleansUpApart(char byte) {
  constexpr std::string_view kRead = " .?!,'ntmsver";
  constexpr unsigned char kMask = 0xC0, kContinuation = 0x80;
  return kRead.find(byte) == std::string_view::npos &&
         (static_cast<unsigned char>(byte) & kMask) != kContinuation;
}

// Where clean-up may cut `text`: before its last byte that cleansUpApart, 0 when none does.
// The bytes before `from` are known to hold none (but the first), so only the rest is read:
// text held back part after part is read once.
std::size_t cleanUpCut(std::string_view text, std::size_t from) {
  const std::size_t first = from > 1 ? from : 1;
  std::size_t read = 0;
  std::size_t cut = 0;
  for (std::size_t at = text.size(); at-- > first;) {
    ++read;
    if (cleansUpApart(text[at])) {
      cut = at;
      break;
    }
  }
  base::internal::countWork(kCleanUpReads, read);
  return cut;
}

// Blanks before punctuation and contractions, removed in this order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kCleanUpRules = {{
    {" .", "."},
    {" ?", "?"},
    {" !", "!"},
    {" ,", ","},
    {" ' ", "'"},
    {" n't", "n't"},
    {" 'm", "'m"},
    {" 's", "'s"},
    {" 've", "'ve"},
    {" 're", "'re"},
}};

}  // namespace
}  // namespace internal

const std::unordered_map<std::string, PreTrainedTokenizerModelFactory>& knownTokenizers() {
  static const std::unordered_map<std::string, PreTrainedTokenizerModelFactory> registry = {
      {"BertTokenizer", internal::modelFactory<BertTokenizer>()},
      {"CodeGenTokenizer", internal::modelFactory<BPETokenizer>()},
      {"CodeLlamaTokenizer", internal::modelFactory<BPETokenizer>()},
      {"CohereTokenizer", internal::modelFactory<BPETokenizer>()},
      {"DistilbertTokenizer", internal::modelFactory<BertTokenizer>()},
      {"DistilBertTokenizer", internal::modelFactory<BertTokenizer>()},
      {"FalconTokenizer", internal::modelFactory<BPETokenizer>()},
      {"GemmaTokenizer", internal::modelFactory<BPETokenizer>()},
      {"GPT2Tokenizer", internal::modelFactory<BPETokenizer>()},
      {"LlamaTokenizer", internal::modelFactory<BPETokenizer>()},
      {"RobertaTokenizer", internal::modelFactory<BPETokenizer>()},
      {"T5Tokenizer", internal::modelFactory<T5Tokenizer>()},
      {"TokenizersBackend", internal::modelFactory<BPETokenizer>()},
      {"PreTrainedTokenizer", internal::modelFactory<BPETokenizer>()},
      {"Qwen2Tokenizer", internal::modelFactory<BPETokenizer>()},
      {"VevaderTokenizer", internal::modelFactory<BPETokenizer>()},
      {"XLMRobertaTokenizer", internal::modelFactory<UnigramTokenizer>()},
  };
  return registry;
}

PreTrainedTokenizer::PreTrainedTokenizer(const hub::Config& tokenizerConfig,
                                         const hub::Config& tokenizerData, bool strict,
                                         const TextLimits& limits)
    : textLimits_(limits) {
  // Added tokens: text -> id for entries with both; every entry with text joins the matcher.
  AddedTokens addedTokenIds;
  std::vector<AddedTokenEntry> matcherEntries;
  for (const hub::Config& entry : tokenizerData["addedTokens"].array(hub::Config::Array{})) {
    const auto content = entry["content"].string();
    if (!content) continue;
    matcherEntries.push_back({*content, entry["lstrip"].boolean().value_or(false),
                              entry["rstrip"].boolean().value_or(false)});
    const auto id = entry["id"].integer();
    if (!id) continue;
    addedTokenIds.insert_or_assign(*content, *id);
    if (entry["special"].boolean().value_or(false)) specialTokens_.insert_or_assign(*content, *id);
  }
  addedTokensMatcher_ = AddedTokenMatcher::make(matcherEntries);
  for (const auto& [content, id] : addedTokenIds) addedTokens_.insert(content);
  for (const auto& [content, id] : specialTokens_) specialTokenIds_.insert(id);

  preTokenizer_ = PreTokenizerFactory::fromConfig(tokenizerData["preTokenizer"]);
  normalizer_ = NormalizerFactory::fromConfig(tokenizerData["normalizer"]);
  postProcessor_ = PostProcessorFactory::fromConfig(tokenizerData["postProcessor"]);
  decoder_ = DecoderFactory::fromConfig(
      tokenizerData["decoder"], std::vector<std::string>(addedTokens_.begin(), addedTokens_.end()));

  cleanUpTokenizationSpaces_ =
      tokenizerConfig["cleanUpTokenizationSpaces"].boolean().value_or(true);
  tokenizerConfig_ = tokenizerConfig;

  const auto className = internal::tokenizerClassName(tokenizerConfig);
  if (!className) throw TokenizerError::missingTokenizerClassInConfig();
  const std::string& name = *className;
  const auto& registry = knownTokenizers();
  const auto found = registry.find(name);
  PreTrainedTokenizerModelFactory factory;
  if (found != registry.end()) {
    factory = found->second;
  } else if (strict) {
    throw TokenizerError::unsupportedTokenizer(name);
  } else {
    std::cout << "Warning: Tokenizer model class " << name
              << " is not registered, falling back to a standard BPE implementation." << std::endl;
    factory = registry.at("PreTrainedTokenizer");
  }
  model_ = factory(tokenizerConfig, tokenizerData, addedTokenIds);
}

PreTrainedTokenizer::~PreTrainedTokenizer() = default;

std::vector<std::string> PreTrainedTokenizer::preTokenize(
    std::string_view text, const PreTokenizerOptions& options) const {
  if (!preTokenizer_) return {std::string(text)};
  return preTokenizer_->preTokenize(text, options);
}

std::string PreTrainedTokenizer::normalize(std::string_view text) const {
  if (!normalizer_) return std::string(text);
  return normalizer_->normalize(text);
}

std::vector<std::string> PreTrainedTokenizer::postProcess(std::vector<std::string> tokens,
                                                          bool addSpecialTokens) const {
  if (!postProcessor_) return tokens;
  // Post-processors that add texts charge them as they go; what one gives back beyond that
  // is charged here.
  // The post-processor takes the model's tokens over and charges what it adds or copies;
  // what it gives back beyond that is charged here, in place of the model's tokens.
  const std::size_t modelTokens = HeldBytesBudget::tokensSize(tokens);
  const std::size_t spentBefore = HeldBytesBudget::spent();
  std::vector<std::string> processed =
      postProcessor_->postProcess(std::move(tokens), std::nullopt, addSpecialTokens);
  const std::size_t chargedByStep = HeldBytesBudget::spent() - spentBefore;
  HeldBytesBudget::release(modelTokens);
  const std::size_t held = HeldBytesBudget::tokensSize(processed);
  if (held > chargedByStep) HeldBytesBudget::charge(held - chargedByStep, kPostProcessorStep);
  return processed;
}

std::vector<std::string> PreTrainedTokenizer::decodeTokens(
    const std::vector<std::string>& tokens) const {
  if (!decoder_) return tokens;
  return decoder_->decode(tokens);
}

std::string PreTrainedTokenizer::cleanUp(std::string_view text) const {
  std::string result(text);
  if (!cleanUpTokenizationSpaces_) return result;
  for (const auto& [occurrence, replacement] : internal::kCleanUpRules) {
    if (result.find(occurrence) != std::string::npos)
      result = replacingOccurrences(result, occurrence, replacement);
  }
  return result;
}

std::vector<std::string> PreTrainedTokenizer::fuseUnknown(std::vector<std::string> tokens) const {
  if (!model_->fuseUnknownTokens()) return tokens;
  const std::optional<TokenId> unknownId = model_->unknownTokenId();
  std::size_t kept = 0;
  bool previousUnknown = false;
  for (std::size_t index = 0; index < tokens.size(); ++index) {
    const bool unknown = model_->convertTokenToId(tokens[index]) == unknownId;
    if (!(unknown && previousUnknown)) {
      if (kept != index) tokens[kept] = std::move(tokens[index]);
      ++kept;
    }
    previousUnknown = unknown;
  }
  tokens.resize(kept);
  return tokens;
}

std::vector<std::string> PreTrainedTokenizer::sections(std::string_view text) const {
  if (!addedTokensMatcher_) return {std::string(text)};
  return addedTokensMatcher_->sections(text);
}

std::vector<std::string> PreTrainedTokenizer::tokenize(std::string_view text) const {
  // Every pattern pass of this text draws from one budget, and all the text its steps make
  // from another (unless encode opened them already).
  const base::RegexBudget budget(text.size());
  const HeldBytesBudget heldBytes(HeldBytesBudget::Operation::encode, text.size(), textLimits_);
  // A class of another's making may have its own normalize() and preTokenize(); this class and
  // the Llama class take the steps as the components give them.
  const bool ownSteps = typeid(*this) == typeid(PreTrainedTokenizer) ||
                        typeid(*this) == typeid(LlamaPreTrainedTokenizer);
  std::vector<std::string> tokens;
  const std::vector<std::string> parts = sections(text);
  HeldBytesBudget::charge(parts, internal::kSectionsStep);
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const std::string& section = parts[index];
    if (addedTokens_.contains(section)) {
      HeldBytesBudget::charge(HeldBytesBudget::tokenBytes(section.size()), internal::kSectionsStep);
      tokens.push_back(section);
      continue;
    }
    PreTokenizerOptions options;
    if (index == 0) options.insert(PreTokenizerOption::firstSection);
    // Each token the model makes is charged before it is stored, and the pieces are held
    // until the model has tokenized them all.
    ChargedTextList modelTokens(kModelStep);
    if (!ownSteps) {
      const std::string normalized = normalize(section);
      const std::size_t spentBefore = HeldBytesBudget::spent();
      const std::vector<std::string> pieces = preTokenize(normalized, options);
      const std::size_t piecesCharged = HeldBytesBudget::spent() - spentBefore;
      for (const std::string& piece : pieces) model_->tokenizeInto(piece, modelTokens);
      HeldBytesBudget::release(piecesCharged);
    } else {
      // The library's own steps: pieces as ranges into one text, no copy without a normalizer.
      const std::string normalized = normalizer_ ? normalize(section) : std::string();
      const std::string_view text = normalizer_ ? std::string_view(normalized) : section;
      if (!preTokenizer_) {
        model_->tokenizeInto(text, modelTokens);
      } else {
        const TextPieces pieces = preTokenizer_->pieces(text, options);
        for (std::size_t piece = 0; piece < pieces.size(); ++piece)
          model_->tokenizeInto(pieces[piece], modelTokens);
        HeldBytesBudget::release(pieces.heldBytes());
      }
    }
    std::vector<std::string> sectionTokens = fuseUnknown(modelTokens.release());
    if (tokens.empty()) {
      tokens = std::move(sectionTokens);
    } else {
      tokens.insert(tokens.end(), std::make_move_iterator(sectionTokens.begin()),
                    std::make_move_iterator(sectionTokens.end()));
    }
  }
  return tokens;
}

std::vector<TokenId> PreTrainedTokenizer::encode(std::string_view text,
                                                 bool addSpecialTokens) const {
  const base::RegexBudget budget(text.size());
  const HeldBytesBudget heldBytes(HeldBytesBudget::Operation::encode, text.size(), textLimits_);
  const std::vector<std::string> tokens = postProcess(tokenize(text), addSpecialTokens);
  std::vector<TokenId> ids;
  ids.reserve(tokens.size());
  for (const std::string& token : tokens) {
    // No invented id: a token the model cannot give one is left out.
    if (const auto id = model_->convertTokenToId(token)) ids.push_back(*id);
  }
  return ids;
}

std::string PreTrainedTokenizer::decode(const std::vector<TokenId>& ids,
                                        bool skipSpecialTokens) const {
  std::string text;
  decode(ids, skipSpecialTokens, [&](std::string_view part) { text.append(part); });
  return text;
}

void PreTrainedTokenizer::decode(const std::vector<TokenId>& ids, bool skipSpecialTokens,
                                 const std::function<void(std::string_view)>& sink) const {
  // The input is the ids: a few ids of a long token must not be turned into gigabytes of
  // text before anything is charged.
  const std::size_t bytes = ids.size() * sizeof(TokenId);
  const base::RegexBudget budget(bytes);
  const HeldBytesBudget heldBytes(HeldBytesBudget::Operation::decode, bytes, textLimits_);
  const auto kept = [&](TokenId id) {
    return !(skipSpecialTokens && specialTokenIds_.contains(id));
  };
  // Every token the ids stand for, charged from its size before any is made (in batches: a
  // budget lookup per id costs more than the id). A decoder that is never cut decodes the whole
  // list in one part, asking no token where to cut, and makes nothing before it has them all:
  // its tokens are charged as they are gathered, in the same batches, without a pass of their own.
  const bool cuts = !decoder_ || decoder_->cutsSomewhere();
  std::size_t pending = 0;
  const auto chargeToken = [&](std::size_t size) {
    pending += HeldBytesBudget::heldBytes(size);
    if (pending >= internal::kIdTokensChargeBatch) {
      HeldBytesBudget::charge(pending, internal::kIdTokensStep);
      pending = 0;
    }
  };
  const auto chargePending = [&] {
    HeldBytesBudget::charge(pending, internal::kIdTokensStep);
    pending = 0;
  };
  if (cuts) {
    for (const TokenId id : ids) {
      if (!kept(id)) continue;
      if (const auto token = model_->tokenView(id)) chargeToken(token->size());
    }
    chargePending();
  }

  // The decoded text is charged as it is handed over; a part's pieces, and the text held back
  // for the clean-up, only while they are held.
  std::string held;  // decoded, not yet cleaned up and handed over
  std::size_t heldCharged = 0;
  std::vector<std::string> part;
  if (!cuts) part.reserve(ids.size());  // the one part holds every token
  std::size_t partBytes = 0;
  bool first = true;
  const auto decodePart = [&](bool last) {
    const std::size_t spentBefore = HeldBytesBudget::spent();
    const std::size_t unread = held.size();  // held back, with no cut after its first byte
    {
      const std::vector<std::string> pieces =
          !decoder_ ? std::move(part)
                    : (first ? decodeTokens(part) : decoder_->decodeFollowing(part));
      std::size_t joinedBytes = 0;
      for (const std::string& piece : pieces) joinedBytes += piece.size();
      HeldBytesBudget::charge(joinedBytes, internal::kJoinStep);
      held.reserve(held.size() + joinedBytes);
      for (const std::string& piece : pieces) held += piece;
    }
    part.clear();
    partBytes = 0;
    first = false;
    HeldBytesBudget::release(HeldBytesBudget::spent() - spentBefore);
    const auto holding = [&] {
      HeldBytesBudget::release(heldCharged);
      HeldBytesBudget::charge(held.size(), internal::kJoinStep);
      heldCharged = held.size();
    };
    holding();
    // Clean-up may cut the text only where no rule reads across the cut; the rest is held
    // back for the next part.
    const std::size_t cut =
        last || !cleanUpTokenizationSpaces_ ? held.size() : internal::cleanUpCut(held, unread);
    if (cut == 0) return;
    std::string text;
    if (cleanUpTokenizationSpaces_) {
      text = cleanUp(std::string_view(held).substr(0, cut));
      held.erase(0, cut);
    } else {
      text = std::move(held);
      held.clear();
    }
    HeldBytesBudget::charge(text.size(), internal::kJoinStep);
    holding();
    sink(text);
  };
  base::internal::WorkSteps questions(internal::kCutQuestions);
  const auto cutsBefore = [&](std::string_view token) {
    if (!decoder_) return true;
    ++questions;
    return decoder_->cutsBefore(token);
  };
  for (const TokenId id : ids) {
    if (!kept(id)) continue;
    const auto token = model_->tokenView(id);
    if (!token) continue;
    if (!cuts) {
      chargeToken(token->size());
    } else if (partBytes >= internal::kDecodePartBytes && cutsBefore(*token)) {
      decodePart(false);
    }
    part.emplace_back(*token);
    partBytes += token->size();
  }
  chargePending();
  decodePart(true);
}

std::optional<TokenId> PreTrainedTokenizer::convertTokenToId(std::string_view token) const {
  return model_->convertTokenToId(token);
}

std::optional<std::string> PreTrainedTokenizer::convertIdToToken(TokenId id) const {
  return model_->convertIdToToken(id);
}

}  // namespace tokenizers
