// Numbers the runtime writes and reads, under a comma-decimal process locale (as a desktop
// program adopting LANG=de_DE.UTF-8 runs it): they keep their "." and the models run alike.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>

#include "ml/model.h"
#include "ml/test_support.h"
#include "support/comma_locale.h"

namespace ml {
namespace {

TEST(CommaLocaleTest, WrittenNumbersKeepTheirDecimalPoint) {
  const auto folder = testing::freshFolder("comma_tokenizer");
  // Everything after this line depends on the comma locale being in force, so a machine where it
  // cannot be set skips the test instead of passing it without having tested anything.
  quillo_test::ScopedCommaDecimalLocale german;
  if (!german.active()) GTEST_SKIP() << german.failure();

  // A message naming a value that fits no int32 element.
  MultiArray ids({1}, MultiArrayDataType::int32);
  try {
    // The value is above 2147483647, so the write throws, and its fraction forces the message to
    // print a decimal separator, which a whole number would not do.
    ids.setValue(0, 3000000000.5);
    ADD_FAILURE() << "no error for a value beyond int32";
  } catch (const std::invalid_argument& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("3000000000.5 does not fit"), std::string::npos) << message;
  }

  // The generated tokenizer's timestamp tokens.
  writeTestTokenizer(folder, false);
  std::ifstream in(folder / "tokenizer.json");
  const auto tokenizer = nlohmann::json::parse(in);
  std::set<std::string> contents;
  for (const auto& token : tokenizer.at("added_tokens")) {
    contents.insert(token.at("content").get<std::string>());
  }
  // The contents are in a set, so a count of 1 means present and 0 means missing or spelled with
  // another separator.
  for (const char* expected : {"<|0.00|>", "<|0.02|>", "<|1.24|>", "<|30.00|>"}) {
    EXPECT_EQ(contents.count(expected), 1u) << expected;
  }
  // This covers every added token, not just the four looked up above.
  for (const auto& content : contents) EXPECT_EQ(content.find(','), std::string::npos) << content;
}

TEST(CommaLocaleTest, ModelsLoadAndComputeAsInTheCLocale) {
  TestModelOptions o;
  o.mels = 8;
  o.width = 16;
  o.heads = 2;
  o.layers = 1;
  o.audioFrames = 20;
  // 2 * 20 * 160 gives 6400 samples, which at 160 samples per frame is 40 mel frames, twice
  // audioFrames as the encoder takes them.
  o.samples = 2 * o.audioFrames * 160;
  const auto folder = testing::freshFolder("comma_models");
  writeTestMelSpectrogram(folder / "MelSpectrogram.mlmodelc", o);
  writeTestAudioEncoder(folder / "AudioEncoder.mlmodelc", o);
  const MultiArray audio = [&] {
    MultiArray a({o.samples}, MultiArrayDataType::float32);
    for (std::int64_t i = 0; i < o.samples; ++i) a.setValue(i, 0.25 * std::sin(0.01 * i));
    return a;
  }();
  // Each call loads both models again, so reading the model files is exercised under the locale of
  // that call as well as the computing. The values of both stages are returned, so a difference in
  // the mel features shows even if the encoder were to hide it.
  const auto run = [&] {
    auto mel = Model::load(folder / "MelSpectrogram.mlmodelc");
    auto encoder = Model::load(folder / "AudioEncoder.mlmodelc");
    auto features = mel->predict(DictionaryFeatureProvider({{"audio", audio}}));
    const MultiArray melFeatures =
        *features->featureValue("melspectrogram_features")->multiArrayValue();
    auto embeds =
        encoder->predict(DictionaryFeatureProvider({{"melspectrogram_features", melFeatures}}));
    return std::pair{
        testing::valuesOf(melFeatures),
        testing::valuesOf(*embeds->featureValue("encoder_output_embeds")->multiArrayValue())};
  };
  // The baseline has to be taken before the locale object exists, since a program starts in the C
  // locale and leaves it on the next line.
  const auto inC = run();
  quillo_test::ScopedCommaDecimalLocale german;
  if (!german.active()) GTEST_SKIP() << german.failure();
  // Compared exactly, with no tolerance: the same files and the same input must give the same
  // values.
  EXPECT_EQ(run(), inC);
}

}  // namespace
}  // namespace ml
