/*
 * Converts lists of tokens and ids by running the single-item conversion on each element, for both
 * Tokenizer and TokenizingModel. The four list methods share one helper, so a result keeps the
 * length and order of its input, with nullopt in the slot of an item that has no conversion.
 */
#include "tokenizers/tokenizer.h"

namespace tokenizers {

namespace internal {
namespace {

// Applies `convert` to every element in order, keeping absent results in place.
template <typename Result, typename Input, typename Convert>
std::vector<Result> mapEach(const std::vector<Input>& inputs, Convert convert) {
  std::vector<Result> results;
  results.reserve(inputs.size());
  for (const auto& input : inputs) results.push_back(convert(input));
  return results;
}

}  // namespace
}  // namespace internal

std::vector<std::optional<TokenId>> Tokenizer::convertTokensToIds(
    const std::vector<std::string>& tokens) const {
  return internal::mapEach<std::optional<TokenId>>(
      tokens, [this](const std::string& token) { return convertTokenToId(token); });
}

std::vector<std::optional<std::string>> Tokenizer::convertIdsToTokens(
    const std::vector<TokenId>& ids) const {
  return internal::mapEach<std::optional<std::string>>(
      ids, [this](TokenId id) { return convertIdToToken(id); });
}

std::vector<std::optional<TokenId>> TokenizingModel::convertTokensToIds(
    const std::vector<std::string>& tokens) const {
  return internal::mapEach<std::optional<TokenId>>(
      tokens, [this](const std::string& token) { return convertTokenToId(token); });
}

std::vector<std::optional<std::string>> TokenizingModel::convertIdsToTokens(
    const std::vector<TokenId>& ids) const {
  return internal::mapEach<std::optional<std::string>>(
      ids, [this](TokenId id) { return convertIdToToken(id); });
}

std::optional<std::string_view> TokenizingModel::tokenView(TokenId id) const {
  // One buffer per thread serves all models: the next successful call on the same thread
  // overwrites the text behind an earlier view, so copy it to keep it. A failed lookup returns
  // before touching the buffer.
  thread_local std::string copy;
  auto token = convertIdToToken(id);
  if (!token) return std::nullopt;
  copy = std::move(*token);
  return std::string_view(copy);
}

}  // namespace tokenizers
