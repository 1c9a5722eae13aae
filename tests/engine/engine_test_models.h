#pragma once
// The small generated model folders the engine tests run on: narrow, one layer, two heads, so a
// whole engine loads and decodes in a moment. A folder is written on first use in the test
// process's own temporary folder and reused by later tests of the same process only: a model
// an earlier run (or an older generator) wrote is never picked up.
//
//   const auto folder = engine_test::generatedModel("engine_x/english", /*englishOnly=*/true);

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "ml/test_model.h"
#include "support/process_temp_folder.h"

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

// `relative` under the process's temporary folder, holding a small generated model.
inline std::filesystem::path generatedModel(const std::filesystem::path& relative,
                                            bool englishOnly = false, bool withPrefill = true) {
  const auto folder = quillo_test::processTempFolder() / relative;
  if (!std::filesystem::exists(folder / "TextDecoder.mlmodelc")) {
    ml::writeTestModelFolder(folder, smallModelOptions(englishOnly, withPrefill));
  }
  return folder;
}

}  // namespace engine_test
