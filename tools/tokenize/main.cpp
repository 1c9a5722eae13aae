// tokenize: tries a tokenizer folder from the command line.
//
//   tokenize FOLDER encode                           text on standard input -> ids
//   tokenize FOLDER decode [--skip-special-tokens]   ids on standard input -> text
//   tokenize FOLDER chat MESSAGES_JSON [--add-generation-prompt] [--max-memory BYTES]
//                                      [--max-steps N]
//                                                    messages -> rendered chat template
//
// --max-memory and --max-steps replace the render's default budgets (templates/limits.h).
// FOLDER holds "tokenizer.json" and "tokenizer_config.json". Ids are written separated by
// blanks; an id the vocabulary lacks is an error. Decoded text and the rendered template are
// written with nothing added; decoded text is written as it is made, so a decode refused midway
// may have written part of it before its error (exit status 1). MESSAGES_JSON is a JSON array of
// message objects; its numbers reach the template at full width (whole numbers as integers).
// Standard input must be a pipe or a regular file, of at most kMaxInputBytes. Errors go to standard
// error with exit status 1.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/checked.h"
#include "base/files.h"
#include "templates/json_reader.h"
#include "templates/limits.h"
#include "templates/render_limit_options.h"
#include "tokenizers/auto_tokenizer.h"
#include "tokenizers/held_bytes_budget.h"
#include "tokenizers/pre_trained_tokenizer.h"

namespace {

constexpr int kFailure = 1;

int usage(std::ostream& out = std::cerr) {
  out << "usage: tokenize FOLDER encode\n"
         "       tokenize FOLDER decode [--skip-special-tokens]\n"
         "       tokenize FOLDER chat MESSAGES_JSON [--add-generation-prompt] "
      << templates::kRenderLimitOptionsUsage << "\n";
  return &out == &std::cerr ? kFailure : 0;
}

// The most text standard input may give: an encode may make TextLimits' bytes per input byte
// of it, so this much input already allows a gigabyte of text.
constexpr std::size_t kMaxInputBytes =
    (std::size_t{1} << 30) / tokenizers::TextLimits::kDefaultBytesPerInputByte;

std::string readInput() {
  return base::readBoundedStandardInput(kMaxInputBytes);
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

// JSON as chat values, read in one linear pass: objects keep their key order, numbers their
// JSON kind (whole floating-point numbers read as integers, as JSON readers hand them to
// templates elsewhere). Lists and messages stay open until they find their place, so the
// top-level array's messages can be taken out as they are.
struct ChatNode;
struct ChatNodeList {
  std::vector<ChatNode> items;
};
struct ChatNode {
  std::variant<tokenizers::ChatValue, ChatNodeList, tokenizers::ChatMessage> node;
};

tokenizers::ChatValue chatValue(ChatNode&& node) {
  if (auto* message = std::get_if<tokenizers::ChatMessage>(&node.node))
    return tokenizers::ChatValue(std::move(*message));
  if (auto* list = std::get_if<ChatNodeList>(&node.node)) {
    tokenizers::ChatValue::List items;
    items.reserve(list->items.size());
    for (ChatNode& item : list->items) items.push_back(chatValue(std::move(item)));
    return tokenizers::ChatValue(std::move(items));
  }
  return std::move(std::get<tokenizers::ChatValue>(node.node));
}

struct ChatTree {
  using Node = ChatNode;
  using List = std::vector<ChatNode>;
  using Object = tokenizers::ChatMessage;

  // The top-level array and the messages come before a message's own values.
  std::size_t maxDepth = templates::kMaxValueDepth + 2;

  static Node scalar(tokenizers::ChatValue value) { return Node{std::move(value)}; }
  static Node null() { return scalar(nullptr); }
  static Node boolean(bool value) { return scalar(value); }
  static Node integer(std::int64_t value) { return scalar(value); }
  static Node unsignedInteger(std::uint64_t value) {
    if (const auto fitting = base::unsignedToInt64(value)) return scalar(*fitting);
    return scalar(static_cast<double>(value));
  }
  static Node floating(double value) {
    if (const auto whole = base::wholeToInt64(value)) return scalar(*whole);
    return scalar(value);
  }
  static Node string(std::string&& value) { return scalar(std::move(value)); }
  static Node list(List&& list) { return Node{ChatNodeList{std::move(list)}}; }
  static Node object(Object&& object) { return Node{std::move(object)}; }
  static void append(List& list, Node&& node) { list.push_back(std::move(node)); }
  static void set(Object& object, std::string&& key, Node&& node) {
    object.set(std::move(key), chatValue(std::move(node)));
  }
  [[noreturn]] static void tooDeep() {
    throw std::invalid_argument("MESSAGES_JSON is nested too deeply");
  }
};

tokenizers::Tokenizer::Messages readMessages(const std::string& text) {
  ChatTree tree;
  ChatNode root = templates::internal::parseJsonTree(text, tree);
  auto* list = std::get_if<ChatNodeList>(&root.node);
  if (!list) throw std::invalid_argument("MESSAGES_JSON must be a JSON array");
  tokenizers::Tokenizer::Messages messages;
  for (ChatNode& item : list->items) {
    auto* message = std::get_if<tokenizers::ChatMessage>(&item.node);
    if (!message) throw std::invalid_argument("MESSAGES_JSON must hold message objects only");
    messages.push_back(std::move(*message));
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
    const auto ids = tokenizer->encode(readInput());
    for (std::size_t i = 0; i < ids.size(); ++i) std::cout << (i ? " " : "") << ids[i];
    std::cout << '\n';
    return 0;
  }
  if (command == "decode" &&
      (options.empty() || (options.size() == 1 && options[0] == "--skip-special-tokens"))) {
    const auto tokenizer = tokenizers::AutoTokenizer::from(folder, hub::HubApi(), true);
    const auto ids = readIds(readInput());
    // Decoding leaves such ids out without a word; asked by hand, the answer is that the id
    // is wrong. The tokens are looked at, not copied.
    const auto& pretrained = dynamic_cast<const tokenizers::PreTrainedTokenizer&>(*tokenizer);
    for (const tokenizers::TokenId id : ids) {
      if (!pretrained.model().tokenView(id))
        throw std::invalid_argument("unknown token id: " + std::to_string(id));
    }
    // The text is written as it is decoded, so a long one is never held whole.
    pretrained.decode(ids, !options.empty(), [](std::string_view part) {
      std::cout.write(part.data(), static_cast<std::streamsize>(part.size()));
    });
    return 0;
  }
  if (command == "chat" && !options.empty()) {
    bool addGenerationPrompt = false;
    templates::RenderLimits limits;
    for (std::size_t i = 1; i < options.size(); ++i) {
      if (templates::readRenderLimitOption(options, i, limits)) continue;
      if (options[i] != "--add-generation-prompt") return usage();
      addGenerationPrompt = true;
    }
    // Read the messages first: a malformed argument fails before the folder is loaded.
    const auto messages = readMessages(options[0]);
    const auto tokenizer = tokenizers::AutoTokenizer::from(folder, hub::HubApi(), true);
    const auto& pretrained = dynamic_cast<const tokenizers::PreTrainedTokenizer&>(*tokenizer);
    std::cout << pretrained.renderChatTemplate(messages, std::nullopt, addGenerationPrompt,
                                               std::nullopt, std::nullopt, limits);
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      return usage(std::cout);
    }
  }
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << error.what() << '\n';
    return kFailure;
  }
}
