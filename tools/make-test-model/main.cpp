// make-test-model: writes a speech-model folder with seeded random weights and matching
// tokenizer files (with a small chat template), for tests, benchmarks and trying the app
// without downloads.
//
//   make-test-model OUT_DIR [--width N] [--layers N] [--heads N] [--mels 80|128]
//                   [--alignment-heads L:H,...] [--english-only] [--no-prefill]
//                   [--seed N] [--dtype f16|f32|bf16]
//
// On success it prints the folder, the model's shape and the entries written there.
//
// The defaults (width 64, one layer, two heads, seed 1) give a model that turns speech into
// (meaningless) text, so the whole road from microphone to typed text can be tried; many
// other random models decode every window to the end token at once and type nothing.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "ml/test_model.h"

namespace {

// One line per message, so `tokenize FOLDER chat ...` has something to render.
constexpr const char* kChatTemplate =
    "{% for message in messages %}{{ message['role'] }}: {{ message['content'] }}\n"
    "{% endfor %}{% if add_generation_prompt %}assistant: {% endif %}";

void addChatTemplate(const std::string& folder) {
  const std::string path = folder + "/tokenizer_config.json";
  nlohmann::ordered_json config = nlohmann::ordered_json::parse(std::ifstream(path));
  config["chat_template"] = kChatTemplate;
  std::ofstream out(path, std::ios::trunc);
  out << config.dump(2) << '\n';
  if (!out) throw std::runtime_error("cannot write " + path);
}

// What was written: the folder, the model's shape and the entries the folder now holds.
void printWritten(const std::string& folder, const ml::TestModelOptions& options,
                  const std::string& dtype) {
  std::string alignment;
  for (const auto& [layer, head] : options.alignmentHeads) {
    if (!alignment.empty()) alignment += ',';
    alignment += std::to_string(layer);
    alignment += ':';
    alignment += std::to_string(head);
  }
  std::printf(
      "make-test-model: wrote %s (width %lld, layers %lld, heads %lld, mels %lld, alignment heads "
      "%s, %s, %s, seed %llu, dtype %s)\n",
      folder.c_str(), static_cast<long long>(options.width), static_cast<long long>(options.layers),
      static_cast<long long>(options.heads), static_cast<long long>(options.mels),
      alignment.c_str(), options.englishOnly ? "English only" : "multilingual",
      options.withPrefill ? "with prefill" : "no prefill",
      static_cast<unsigned long long>(options.seed), dtype.c_str());
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    entries.push_back(entry.path().filename().string());
  }
  std::sort(entries.begin(), entries.end());
  for (const std::string& entry : entries) std::printf("  %s\n", entry.c_str());
}

// The whole of `text` as a number of type Number, or an error naming `option`.
template <typename Number>
Number wholeNumber(const std::string& option, const std::string& text) {
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument(option + " needs a whole number, not '" + text + "'");
  }
  return value;
}

int usage(std::FILE* out = stderr) {
  std::fprintf(out,
               "usage: make-test-model OUT_DIR [--width N] [--layers N] [--heads N] [--mels N]\n"
               "       [--alignment-heads L:H,...] [--english-only] [--no-prefill] [--seed N]\n"
               "       [--dtype f16|f32|bf16]\n"
               "defaults: --width 64 --layers 1 --heads 2 --mels 80 --seed 1 --dtype f16\n");
  return out == stderr ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      return usage(stdout);
    }
  }
  ml::TestModelOptions options;
  options.layers = 1;  // see the defaults above
  std::string folder;
  std::string dtype = "f16";  // see the defaults above
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "--width") {
        options.width = wholeNumber<std::int64_t>(arg, value());
      } else if (arg == "--layers") {
        options.layers = wholeNumber<std::int64_t>(arg, value());
      } else if (arg == "--heads") {
        options.heads = wholeNumber<std::int64_t>(arg, value());
      } else if (arg == "--mels") {
        options.mels = wholeNumber<std::int64_t>(arg, value());
      } else if (arg == "--seed") {
        options.seed = wholeNumber<std::uint64_t>(arg, value());
      } else if (arg == "--english-only") {
        options.englishOnly = true;
      } else if (arg == "--no-prefill") {
        options.withPrefill = false;
      } else if (arg == "--dtype") {
        const std::string type = value();
        dtype = type;
        if (type == "f16") {
          options.weightType = ml::TestWeightType::f16;
        } else if (type == "f32") {
          options.weightType = ml::TestWeightType::f32;
        } else if (type == "bf16") {
          options.weightType = ml::TestWeightType::bf16;
        } else {
          return usage();
        }
      } else if (arg == "--alignment-heads") {
        options.alignmentHeads.clear();
        std::string list = value();
        std::size_t start = 0;
        while (start < list.size()) {
          std::size_t comma = list.find(',', start);
          if (comma == std::string::npos) comma = list.size();
          const std::string pair = list.substr(start, comma - start);
          const std::size_t colon = pair.find(':');
          if (colon == std::string::npos) return usage();
          options.alignmentHeads.emplace_back(
              wholeNumber<std::int64_t>(arg, pair.substr(0, colon)),
              wholeNumber<std::int64_t>(arg, pair.substr(colon + 1)));
          start = comma + 1;
        }
      } else if (!arg.empty() && arg[0] == '-') {
        return usage();
      } else {
        folder = arg;
      }
    }
    if (folder.empty()) return usage();
    if (options.width <= 0 || options.layers <= 0 || options.heads <= 0 || options.mels <= 0) {
      return usage();
    }
    ml::writeTestModelFolder(folder, options);
    addChatTemplate(folder);
    printWritten(folder, options, dtype);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-test-model: %s\n", e.what());
    return 1;
  }
  return 0;
}
