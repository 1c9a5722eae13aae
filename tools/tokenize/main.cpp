// tokenize: tries a tokenizer folder from the command line.
//
//   tokenize FOLDER encode                           text on standard input -> ids
//   tokenize FOLDER decode [--skip-special-tokens]   ids on standard input -> text
//   tokenize FOLDER chat MESSAGES_JSON [--add-generation-prompt]
//                                                    messages -> rendered chat template
//
// FOLDER holds "tokenizer.json" and "tokenizer_config.json". Ids are written separated by
// blanks; decoded text and the rendered template are written with nothing added. MESSAGES_JSON
// is a JSON array of message objects; its numbers reach the template at full width (whole
// numbers as integers). Errors go
// to standard error with exit status 1.

#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "templates/limits.h"
#include "tokenizers/auto_tokenizer.h"
#include "tokenizers/pre_trained_tokenizer.h"

namespace {

constexpr int kFailure = 1;

int usage() {
  std::cerr << "usage: tokenize FOLDER encode\n"
               "       tokenize FOLDER decode [--skip-special-tokens]\n"
               "       tokenize FOLDER chat MESSAGES_JSON [--add-generation-prompt]\n";
  return kFailure;
}

std::string readAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<tokenizers::TokenId> readIds(const std::string& text) {
  std::vector<tokenizers::TokenId> ids;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    std::size_t used = 0;
    long long id = 0;
    try {
      id = std::stoll(word, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != word.size()) throw std::invalid_argument("not a token id: " + word);
    ids.push_back(id);
  }
  return ids;
}

using Json = nlohmann::ordered_json;

// A JSON value as a chat value: objects keep their key order, numbers their JSON kind.
tokenizers::ChatValue chatValue(const Json& json, std::size_t depth) {
  if (depth > templates::kMaxValueDepth)
    throw std::invalid_argument("MESSAGES_JSON is nested too deeply");
  switch (json.type()) {
    case Json::value_t::string:
      return json.get<std::string>();
    case Json::value_t::boolean:
      return json.get<bool>();
    case Json::value_t::number_integer:
      return json.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto value = json.get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<double>(value);
      return static_cast<std::int64_t>(value);
    }
    case Json::value_t::number_float: {
      // Whole numbers read as integers, as JSON readers hand them to templates elsewhere.
      const double value = json.get<double>();
      constexpr double kTwoTo63 = 9223372036854775808.0;
      if (value >= -kTwoTo63 && value < kTwoTo63 && value == std::trunc(value))
        return static_cast<std::int64_t>(value);
      return value;
    }
    case Json::value_t::array: {
      tokenizers::ChatValue::List items;
      for (const Json& item : json) items.push_back(chatValue(item, depth + 1));
      return items;
    }
    case Json::value_t::object: {
      tokenizers::ChatMessage message;
      for (const auto& [key, value] : json.items()) message.set(key, chatValue(value, depth + 1));
      return message;
    }
    default:
      return nullptr;
  }
}

tokenizers::Tokenizer::Messages readMessages(const std::string& text) {
  const Json json = Json::parse(text);
  if (!json.is_array()) throw std::invalid_argument("MESSAGES_JSON must be a JSON array");
  tokenizers::Tokenizer::Messages messages;
  for (const Json& item : json) {
    if (!item.is_object())
      throw std::invalid_argument("MESSAGES_JSON must hold message objects only");
    tokenizers::ChatMessage message;
    for (const auto& [key, value] : item.items()) message.set(key, chatValue(value, 1));
    messages.push_back(std::move(message));
  }
  return messages;
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage();
  const std::filesystem::path folder = args[0];
  const std::string& command = args[1];
  const std::vector<std::string> options(args.begin() + 2, args.end());

  if (command == "encode" && options.empty()) {
    const auto tokenizer = tokenizers::AutoTokenizer::from(folder, hub::HubApi(), true);
    const auto ids = tokenizer->encode(readAll(std::cin));
    for (std::size_t i = 0; i < ids.size(); ++i) std::cout << (i ? " " : "") << ids[i];
    std::cout << '\n';
    return 0;
  }
  if (command == "decode" &&
      (options.empty() || (options.size() == 1 && options[0] == "--skip-special-tokens"))) {
    const auto tokenizer = tokenizers::AutoTokenizer::from(folder, hub::HubApi(), true);
    std::cout << tokenizer->decode(readIds(readAll(std::cin)), !options.empty());
    return 0;
  }
  if (command == "chat" &&
      (options.size() == 1 || (options.size() == 2 && options[1] == "--add-generation-prompt"))) {
    // Read the messages first: a malformed argument fails before the folder is loaded.
    const auto messages = readMessages(options[0]);
    const auto tokenizer = tokenizers::AutoTokenizer::from(folder, hub::HubApi(), true);
    const auto& pretrained = dynamic_cast<const tokenizers::PreTrainedTokenizer&>(*tokenizer);
    std::cout << pretrained.renderChatTemplate(messages, std::nullopt, options.size() == 2,
                                               std::nullopt, std::nullopt);
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << error.what() << '\n';
    return kFailure;
  }
}
