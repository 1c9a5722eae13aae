/*
 * Adjusts a tokenizer definition before the base class reads it, then prepares text to match. The
 * constructor sends the tokenizer data through llamaDefinition, which swaps entries according to
 * the legacy flag and takes a new post-processor from maybeUpdatePostProcessor when that returns
 * one. The same flag is kept in isLegacy_, so tokenize and the definition given to the base agree
 * about which mode is in use.
 */
#include "tokenizers/llama_tokenizer.h"

#include "tokenizers/model_support.h"
#include "tokenizers/string_split.h"
#include "tokenizers/tokenizer_error.h"

namespace tokenizers {

namespace internal {
namespace {

constexpr std::string_view kMetaspace = "\u2581";

// Without a boolean value the answer is true, so the non-legacy path has to be asked for.
bool readLegacy(const hub::Config& tokenizerConfig) {
  return tokenizerConfig["legacy"].boolean().value_or(true);
}

// The definition with the non-legacy pre-tokenizer and the updated post-processor.
hub::Config llamaDefinition(const hub::Config& tokenizerConfig, const hub::Config& tokenizerData) {
  std::vector<hub::Config::Dictionary::Entry> entries;
  if (const auto object = tokenizerData.dictionary())
    entries.assign(object->begin(), object->end());
  if (!readLegacy(tokenizerConfig)) {
    // The entry has to be erased here: appending a second one could only replace its value, not
    // take the key away.
    std::erase_if(entries, [](const auto& entry) {
      return entry.first == hub::BinaryDistinctString("normalizer");
    });
    // Appended after the copied entries, so it wins over a "pre_tokenizer" already present.
    entries.emplace_back("pre_tokenizer", hub::Config(hub::Config::Dictionary{
                                              {"type", "Metaspace"},
                                              {"replacement", std::string(kMetaspace)},
                                              {"add_prefix_space", true},
                                              {"prepend_scheme", "first"},
                                          }));
  }
  std::optional<hub::Config> processor;
  if (const hub::Config* member = tokenizerData.optionalMember("postProcessor"))
    processor = *member;
  // A nullopt leaves the copied post-processor entry as it was.
  if (auto updated = maybeUpdatePostProcessor(tokenizerConfig, processor))
    entries.emplace_back("post_processor", std::move(*updated));
  // A key given twice keeps its first position and takes the later value.
  return hub::Config(hub::Config::Dictionary(std::move(entries)));
}

// For example ("Sequence", "A", 0) gives {"Sequence": {"id": "A", "type_id": 0}}.
hub::Config templateItem(const char* kind, const std::string& id, std::int64_t typeId) {
  return hub::Config(hub::Config::Dictionary{
      {kind, hub::Config(hub::Config::Dictionary{{"id", id}, {"type_id", typeId}})}});
}

}  // namespace
}  // namespace internal

std::optional<hub::Config> maybeUpdatePostProcessor(
    const hub::Config& tokenizerConfig, const std::optional<hub::Config>& processorConfig) {
  // A null result also fails the cast below, so it leads on to building a template.
  const auto existing = PostProcessorFactory::fromConfig(processorConfig.value_or(hub::Config()));
  if (dynamic_cast<const TemplateProcessing*>(existing.get())) return std::nullopt;

  const bool addBos = tokenizerConfig["addBosToken"].boolean().value_or(false);
  const auto bos = internal::tokenText(tokenizerConfig["bosToken"]);
  // This check is what allows *bos to be dereferenced below; a missing token is accepted while its
  // flag is off.
  if (addBos && !bos)
    throw TokenizerError::mismatchedConfig("add_bos_token is True but bos_token is nil");
  const bool addEos = tokenizerConfig["addEosToken"].boolean().value_or(false);
  const auto eos = internal::tokenText(tokenizerConfig["eosToken"]);
  if (addEos && !eos)
    throw TokenizerError::mismatchedConfig("add_eos_token is True but eos_token is nil");

  const auto sequence = [&](const char* id, std::int64_t typeId) {
    std::vector<hub::Config> items;
    if (addBos) items.push_back(internal::templateItem("SpecialToken", *bos, typeId));
    items.push_back(internal::templateItem("Sequence", id, typeId));
    if (addEos) items.push_back(internal::templateItem("SpecialToken", *eos, typeId));
    return items;
  };
  std::vector<hub::Config> single = sequence("A", 0);
  // The pair starts as a copy of the single form. With both flags set it reads bos A eos bos B
  // eos, the first three items with type id 0 and the last three with 1.
  std::vector<hub::Config> pair = single;
  for (hub::Config& item : sequence("B", 1)) pair.push_back(std::move(item));
  return hub::Config(hub::Config::Dictionary{
      {"type", "TemplateProcessing"},
      {"single", hub::Config(std::move(single))},
      {"pair", hub::Config(std::move(pair))},
  });
}

// The base is constructed before isLegacy_, so llamaDefinition reads the flag from the
// configuration and not from the member.
LlamaPreTrainedTokenizer::LlamaPreTrainedTokenizer(const hub::Config& tokenizerConfig,
                                                   const hub::Config& tokenizerData, bool strict)
    : PreTrainedTokenizer(tokenizerConfig,
                          internal::llamaDefinition(tokenizerConfig, tokenizerData), strict),
      isLegacy_(internal::readLegacy(tokenizerConfig)) {}

std::vector<std::string> LlamaPreTrainedTokenizer::tokenize(std::string_view text) const {
  // Empty text goes straight to the base, so no marker is added to it.
  if (isLegacy_ || text.empty()) return PreTrainedTokenizer::tokenize(text);
  const std::string prepared =
      std::string(internal::kMetaspace) + replacingOccurrences(text, internal::kMetaspace, " ");
  std::vector<std::string> tokens = PreTrainedTokenizer::tokenize(prepared);
  // The tokens "▁", "<s>", "x" become "<s>", "x" if "<s>" is special. The size test guards
  // tokens[1] and leaves a lone "▁" in place.
  if (tokens.size() >= 2 && tokens[0] == internal::kMetaspace &&
      specialTokens().contains(tokens[1]))
    tokens.erase(tokens.begin());
  return tokens;
}

}  // namespace tokenizers
