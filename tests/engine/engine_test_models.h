#pragma once
// The small generated model folders the engine tests run on: narrow, one layer, two heads, so a
// whole engine loads and decodes in a moment. A folder under the test temp dir is written on
// first use and reused by later tests of the same run.
//
//   const auto folder = engine_test::generatedModel("engine_x/english", /*englishOnly=*/true);

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "ml/test_model.h"

namespace engine_test {

constexpr std::int64_t kSmallModelWidth = 32;

inline ml::TestModelOptions smallModelOptions(bool englishOnly = false, bool withPrefill = true) {
  ml::TestModelOptions options;
  options.width = kSmallModelWidth;
  options.layers = 1;
  options.heads = 2;
  options.englishOnly = englishOnly;
  options.withPrefill = withPrefill;
  return options;
}

// `relative` under the test temp dir, holding a small generated model.
inline std::filesystem::path generatedModel(const std::filesystem::path& relative,
                                            bool englishOnly = false, bool withPrefill = true) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / relative;
  if (!std::filesystem::exists(folder / "TextDecoder.mlmodelc")) {
    ml::writeTestModelFolder(folder, smallModelOptions(englishOnly, withPrefill));
  }
  return folder;
}

}  // namespace engine_test
