// tokenize: tries a tokenizer folder from the command line.
//
//   tokenize FOLDER encode                           text on standard input -> ids
//   tokenize FOLDER decode [--skip-special-tokens]   ids on standard input -> text
//
// FOLDER holds "tokenizer.json" and "tokenizer_config.json". Ids are written separated by
// blanks; decoded text is written with nothing added. Errors go to standard error with exit
// status 1.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tokenizers/auto_tokenizer.h"

namespace {

constexpr int kFailure = 1;

int usage() {
  std::cerr << "usage: tokenize FOLDER encode\n"
               "       tokenize FOLDER decode [--skip-special-tokens]\n";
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
