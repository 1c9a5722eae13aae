// render-template: renders a template file with a JSON object as its context.
//
//   render-template [--trim-blocks] [--lstrip-blocks] [--max-memory BYTES] [--max-steps N]
//                   TEMPLATE_FILE CONTEXT_JSON_FILE
//
// --max-memory and --max-steps replace the render's default budgets (templates/limits.h).
// Both files must be regular files; the template may hold at most kMaxTemplateBytes, the
// context kMaxValueBytes.
// The output goes to standard output byte for byte, nothing added. Context objects keep their
// written key order; whole numbers are integers, other numbers doubles; null is none. Any
// error is written to standard error and the exit status is 1.

#include <cstddef>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "templates/json_reader.h"
#include "templates/limits.h"
#include "templates/render_limit_options.h"
#include "templates/template.h"

namespace {

constexpr std::string_view kUsage =
    "usage: render-template [--trim-blocks] [--lstrip-blocks] [--max-memory BYTES] "
    "[--max-steps N] TEMPLATE_FILE CONTEXT_JSON_FILE\n";

// Host data beyond the largest value a render may hold is no context a template could use.
constexpr std::size_t kMaxContextBytes = templates::kMaxValueBytes;

int run(int argc, char** argv) {
  templates::Template::Options options;
  templates::RenderLimits limits;
  std::vector<std::string> files;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& argument : args) {
    if (argument == "--help" || argument == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view argument = args[i];
    if (templates::readRenderLimitOption(args, i, limits)) continue;
    if (argument == "--trim-blocks") {
      options.trimBlocks = true;
    } else if (argument == "--lstrip-blocks") {
      options.lstripBlocks = true;
    } else if (argument.starts_with("--")) {
      throw std::runtime_error("unknown option " + std::string(argument) + "\n" +
                               std::string(kUsage));
    } else {
      files.emplace_back(argument);
    }
  }
  if (files.size() != 2) throw std::runtime_error(std::string(kUsage));
  const templates::Template compiled(base::readBoundedFile(files[0], templates::kMaxTemplateBytes),
                                     options);
  const templates::Value context =
      templates::valueFromJsonText(base::readBoundedFile(files[1], kMaxContextBytes));
  if (!context.isObject()) throw std::runtime_error("the context must be a JSON object");
  const std::string output = compiled.render(context.asObject(), nullptr, limits);
  std::fwrite(output.data(), 1, output.size(), stdout);
  if (std::fflush(stdout) != 0) throw std::runtime_error("cannot write the output");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::string text = error.what();
    if (!text.empty() && text.back() != '\n') text += '\n';
    std::fputs(text.c_str(), stderr);
    return 1;
  }
}
