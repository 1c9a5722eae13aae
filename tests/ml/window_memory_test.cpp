// What the runtime keeps from one window to the next: the encoder's working area and the
// decoder's cross-attention cache take turns on one block, and all of it goes back to the
// system when the app goes idle, with the same outputs afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "ml/internal/buffer.h"
#include "ml/model.h"
#include "ml/step_inputs.h"
#include "ml/test_support.h"

namespace ml {
namespace {

// An encoder and a decoder of a small model, and one window through both: the encoder's
// output for a mel input, and the logits of a decoder step over it.
class Window {
 public:
  Window() : o_(testing::smallPairOptions()) {
    const auto folder = testing::freshFolder("window_memory");
    writeTestAudioEncoder(folder / "AudioEncoder.mlmodelc", o_);
    writeTestTextDecoder(folder / "TextDecoder.mlmodelc", o_);
    encoder_ = Model::load(folder / "AudioEncoder.mlmodelc");
    decoder_ = Model::load(folder / "TextDecoder.mlmodelc");
  }

  MultiArray encode(unsigned seed) const {
    const MultiArray mel = testing::randomHalfArray({1, o_.mels, 1, 2 * o_.audioFrames}, seed, 1.0);
    return *encoder_->predict(DictionaryFeatureProvider({{"melspectrogram_features", mel}}))
                ->featureValue("encoder_output_embeds")
                ->multiArrayValue();
  }

  testing::Vector step(const MultiArray& embeds) const {
    auto out = decoder_->predict(testing::stepInputs(o_, embeds, 2, 50300));
    return testing::valuesOf(*out->featureValue("logits")->multiArrayValue());
  }

 private:
  TestModelOptions o_;
  std::shared_ptr<Model> encoder_, decoder_;
};

TEST(WindowMemoryTest, AnEncoderPassTakesTheLastWindowsCacheBlockRatherThanMappingAnother) {
  releaseIdleMemory();
  const Window window;
  const MultiArray first = window.encode(1);
  const testing::Vector firstLogits = window.step(first);
  // The decoder holds the window's cache in the one shared block.
  EXPECT_EQ(internal::mappedBytes().shared, internal::sharedAreaBytes());
  const std::size_t held = internal::mappedBytes().now;
  internal::resetMappedPeak();
  const MultiArray second = window.encode(2);
  EXPECT_LT(internal::mappedBytes().peak, held + internal::sharedAreaBytes())
      << "a second shared block was mapped";
  window.step(second);
  EXPECT_EQ(internal::mappedBytes().shared, internal::sharedAreaBytes());
  EXPECT_LT(internal::mappedBytes().peak, held + internal::sharedAreaBytes());
  // The first window's cache went for the encoder pass; its output decodes as before.
  EXPECT_EQ(window.step(first), firstLogits);
}

TEST(WindowMemoryTest, GoingIdleGivesBackEveryKeptBlockAndCacheAndChangesNoOutput) {
  const Window window;
  const MultiArray embeds = window.encode(1);
  const testing::Vector logits = window.step(embeds);
  EXPECT_GT(internal::keptMappedBytes(), 0u);
  EXPECT_GT(internal::mappedBytes().shared, 0u);
  releaseIdleMemory();
  EXPECT_EQ(internal::keptMappedBytes(), 0u);
  EXPECT_EQ(internal::mappedBytes().shared, 0u) << "the decoder kept its cross-attention cache";
  EXPECT_EQ(window.step(embeds), logits);
  EXPECT_EQ(testing::valuesOf(window.encode(1)), testing::valuesOf(embeds));
}

}  // namespace
}  // namespace ml
