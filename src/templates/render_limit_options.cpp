/*
 * Matches one command-line argument against the two budget options and parses the number after it,
 * leaving `at` on that number so that a caller's loop steps past both with its usual increment.
 */
#include "templates/render_limit_options.h"

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace templates {

namespace {

// A whole positive number, all of `text`.
template <typename Number>
Number parseCount(std::string_view option, std::string_view text) {
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // For an unsigned Number, std::from_chars takes no sign and reports overflow as an error. The
  // end check turns away tails: '10k' stops after 10 and fails.
  if (error != std::errc() || end != text.data() + text.size() || value == 0) {
    throw std::invalid_argument(std::string(option) + " needs a whole positive number, not '" +
                                std::string(text) + "'");
  }
  return value;
}

}  // namespace

bool readRenderLimitOption(const std::vector<std::string>& args, std::size_t& at,
                           RenderLimits& limits) {
  const std::string_view option = args[at];
  if (option != "--max-memory" && option != "--max-steps") return false;
  if (at + 1 == args.size()) throw std::invalid_argument(std::string(option) + " needs a value");
  const std::string_view value = args[++at];
  if (option == "--max-memory") {
    limits.memoryBytes = parseCount<std::size_t>(option, value);
  } else {
    limits.steps = parseCount<std::uint64_t>(option, value);
  }
  return true;
}

}  // namespace templates
