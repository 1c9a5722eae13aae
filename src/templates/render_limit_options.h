#pragma once
// The command-line spelling of a render's budgets, shared by the tools that render templates
// (render-template, and tokenize for a chat template):
//
//   --max-memory BYTES   replaces RenderLimits::memoryBytes
//   --max-steps N        replaces RenderLimits::steps
//
// Each takes a whole positive number as the next argument.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "templates/limits.h"

namespace templates {

inline constexpr std::string_view kRenderLimitOptionsUsage = "[--max-memory BYTES] [--max-steps N]";

// When args[at] is one of the options, reads its value (args[at + 1]) into `limits`, moves `at`
// onto that value and answers true; answers false for any other argument. Throws
// std::invalid_argument for a missing value or one that is not a whole positive number.
bool readRenderLimitOption(const std::vector<std::string>& args, std::size_t& at,
                           RenderLimits& limits);

}  // namespace templates
