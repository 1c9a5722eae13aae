/*
 * These tests pin down the model-side helpers: variant names and detection, compute options,
 * finding and loading models on disk, tensor filling and reading, and appending PCM audio. Tests
 * that touch the disk run on a fixture that gives each one its own folder, and a helper generates
 * a small real model there for the load and shape checks. A fake wrapper supplies the storage
 * behind the model base class and counts writes to it, which shows when a load or unload reaches
 * that storage. Where a log message is part of the contract, a log capture is alive around the
 * calls and its lines are compared as well.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "engine/core/model_types.h"
#include "engine/core/model_utilities.h"
#include "engine/core/multi_array_helpers.h"
#include "engine/core/pcm_buffer.h"
#include "engine/core/vevader_ml_model.h"
#include "log_capture.h"
#include "ml/test_model.h"

namespace engine {
namespace {

using engine_test::LogCapture;
using Level = Logging::LogLevel;

TEST(ModelVariant, CasesDescriptionsAndLanguages) {
  // The loop below compares by index, so these names must stand in the same order as
  // kAllModelVariants.
  const char* expected[] = {"tiny",   "tiny.en",   "base",  "base.en",  "small",   "small.en",
                            "medium", "medium.en", "large", "large-v2", "large-v3"};
  // This has to be an ASSERT: the loop runs to the size of kAllModelVariants, and a longer variant
  // list would index past the end of expected.
  ASSERT_EQ(kAllModelVariants.size(), std::size(expected));
  for (std::size_t i = 0; i < kAllModelVariants.size(); ++i) {
    EXPECT_EQ(description(kAllModelVariants[i]), expected[i]);
    // The expected flag is derived from the name: "tiny.en" contains ".en" and must not be
    // multilingual, while "large-v2" must be.
    EXPECT_EQ(isMultilingual(kAllModelVariants[i]),
              std::string(expected[i]).find(".en") == std::string::npos);
  }
  EXPECT_EQ(ModelUtilities::tokenizerNameForVariant(ModelVariant::largev2),
            "oravix/vevader-large-v2");
}

TEST(ModelState, Descriptions) {
  EXPECT_EQ(description(ModelState::prewarming), "Specializing");
  EXPECT_EQ(description(ModelState::prewarmed), "Specialized");
  EXPECT_EQ(description(ModelState::unloading), "Unloading");
  EXPECT_EQ(description(ModelState::downloaded), "Downloaded");
  EXPECT_EQ(description(ml::ComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
  EXPECT_EQ(description(ml::ComputeUnits::cpuOnly), "cpuOnly");
  // A value outside the declared enumerators must still give a string.
  EXPECT_EQ(description(static_cast<ml::ComputeUnits>(99)), "unknown");
}

TEST(ModelComputeOptions, DefaultsAndAbsentEncoderChoice) {
  ModelComputeOptions defaults;
  EXPECT_EQ(defaults.melCompute, ml::ComputeUnits::cpuAndGPU);
  EXPECT_EQ(defaults.audioEncoderCompute, ml::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(defaults.textDecoderCompute, ml::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(defaults.prefillCompute, ml::ComputeUnits::cpuOnly);
  // The other three arguments are all, so cpuAndNeuralEngine can only come from the fallback for
  // an absent encoder choice and not from a neighbouring parameter.
  ModelComputeOptions absent(ml::ComputeUnits::all, std::nullopt, ml::ComputeUnits::all,
                             ml::ComputeUnits::all);
  EXPECT_EQ(absent.audioEncoderCompute, ml::ComputeUnits::cpuAndNeuralEngine);
  ModelComputeOptions given(ml::ComputeUnits::all, ml::ComputeUnits::cpuOnly, ml::ComputeUnits::all,
                            ml::ComputeUnits::all);
  EXPECT_EQ(given.audioEncoderCompute, ml::ComputeUnits::cpuOnly);
}

// Gives each test an empty folder whose name joins the process id and the test name, so tests
// running in parallel processes do not meet. TearDown also runs after a fatal assertion, so the
// folder goes away on failure too.
class ScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("quillo_engine_models_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

// The steps build on each other: nothing on disk gives the compiled path as the fallback, a
// package alone gives the model file inside it, and once both exist the compiled path wins.
// Reordering them would change what each check sees.
TEST_F(ScratchFolder, DetectModelUrlPrefersTheCompiledModel) {
  std::filesystem::path compiled = folder_ / "AudioEncoder.mlmodelc";
  std::filesystem::path package =
      folder_ / "AudioEncoder.mlpackage" / "Data" / "com.apple.CoreML" / "model.mlmodel";
  EXPECT_EQ(ModelUtilities::detectModelURL(folder_, "AudioEncoder"), compiled);  // empty folder
  // An ofstream creates the file but not its parent directories, so these must exist first.
  std::filesystem::create_directories(package.parent_path());
  std::ofstream(package) << "x";
  // Called without the ModelUtilities qualifier, so the unqualified name is covered as well.
  EXPECT_EQ(detectModelURL(folder_, "AudioEncoder"), package);
  // An empty directory is enough to win over the package: the choice depends on the path being
  // there, not on its contents.
  std::filesystem::create_directories(compiled);
  EXPECT_EQ(ModelUtilities::detectModelURL(folder_, "AudioEncoder"), compiled);
}

// A minimal concrete wrapper. The base class reaches the model only through these two overrides,
// and every setModel call counts in writes, whatever pointer it passes, so a test can tell "not
// touched" from "set to the same or an empty pointer".
class FakeWrapper : public VevaderMLModel {
 public:
  std::shared_ptr<ml::Model> model() const override { return model_; }
  void setModel(std::shared_ptr<ml::Model> model) override {
    ++writes;
    model_ = std::move(model);
  }
  int writes = 0;

 private:
  std::shared_ptr<ml::Model> model_;
};

TEST_F(ScratchFolder, FailedLoadThrowsAndKeepsTheWrapperUntouched) {
  FakeWrapper wrapper;
  EXPECT_EQ(wrapper.modelState(), ModelState::unloaded);
  // The load must throw before it reaches setModel, which the count of 0 below confirms.
  EXPECT_ANY_THROW(wrapper.loadModel(folder_ / "Missing.mlmodelc", ml::ComputeUnits::cpuOnly,
                                     /*prewarmMode=*/true));
  EXPECT_EQ(wrapper.writes, 0);
  wrapper.unloadModel();
  EXPECT_EQ(wrapper.modelState(), ModelState::unloaded);
  // Unloading writes through setModel even when no model was held, so the count goes from 0 to 1.
  EXPECT_EQ(wrapper.writes, 1);
}

// A mel model is the smallest real model (one filter bank): enough to load, unload and read
// feature shapes from.
std::filesystem::path writeMelModel(const std::filesystem::path& folder) {
  ml::TestModelOptions options;
  // Becomes dimension 1 of the output feature; DimensionsOfNamedFeatures expects this 8, and also
  // the 1600 samples and 10 frames that follow from the next option.
  options.mels = 8;
  options.samples = 1600;  // 10 frames of 160 samples
  std::filesystem::path model = folder / "MelSpectrogram.mlmodelc";
  ml::writeTestMelSpectrogram(model, options);
  return model;
}

TEST_F(ScratchFolder, LoadPrewarmAndUnloadARealModel) {
  std::filesystem::path url = writeMelModel(folder_);
  FakeWrapper wrapper;
  wrapper.loadModel(url, ml::ComputeUnits::cpuAndGPU, /*prewarmMode=*/true);
  EXPECT_EQ(wrapper.modelState(), ModelState::unloaded);  // prewarming releases the model
  // One write for the whole prewarm. Storing the model first and clearing it afterwards would
  // count 2.
  EXPECT_EQ(wrapper.writes, 1);

  wrapper.loadModel(url, ml::ComputeUnits::cpuAndGPU, /*prewarmMode=*/false);
  // Must stop the test on failure, because the next line dereferences the model.
  ASSERT_EQ(wrapper.modelState(), ModelState::loaded);
  EXPECT_EQ(wrapper.model()->configuration().computeUnits, ml::ComputeUnits::cpuAndGPU);
  // Holding this pointer keeps the first model alive, so the comparison after the failed load
  // tests identity and cannot be fooled by a new model at a reused address.
  std::shared_ptr<ml::Model> loaded = wrapper.model();

  EXPECT_ANY_THROW(wrapper.loadModel(folder_ / "Missing.mlmodelc", ml::ComputeUnits::cpuOnly,
                                     /*prewarmMode=*/false));
  EXPECT_EQ(wrapper.model(), loaded);  // a failed load keeps the old model

  wrapper.loadModel(url, ml::ComputeUnits::cpuOnly, /*prewarmMode=*/true);
  EXPECT_EQ(wrapper.modelState(), ModelState::unloaded);  // prewarm on a loaded wrapper
  // Unloading a wrapper that prewarming has already left unloaded is allowed and keeps the state.
  wrapper.unloadModel();
  EXPECT_EQ(wrapper.modelState(), ModelState::unloaded);
}

TEST_F(ScratchFolder, DimensionsOfNamedFeatures) {
  std::shared_ptr<const ml::Model> model = ml::Model::load(writeMelModel(folder_));
  // One lookup: input picks the side of the model to search, and expected is nullopt when the name
  // is not on that side or the position lies outside the shape.
  struct Case {
    bool input;
    const char* name;
    std::int64_t position;
    std::optional<std::int64_t> expected;
  };
  // The audio input has the single dimension 1600, so position 0 is the only one that answers. The
  // output holds the 8 mels at position 1 and the 10 frames at position 3.
  const Case cases[] = {
      {true, "audio", 0, 1600},
      {true, "audio", 1, std::nullopt},  // beyond the rank
      {true, "audio", -1, std::nullopt},
      {false, "melspectrogram_features", 1, 8},
      {false, "melspectrogram_features", 3, 10},
      {false, "audio", 0, std::nullopt},  // an input is no output
      {true, "logits", 2, std::nullopt},
  };
  for (const Case& c : cases) {
    // Both functions share one signature, so the conditional yields a plain function pointer and
    // one loop serves inputs and outputs.
    auto read =
        c.input ? ModelUtilities::getModelInputDimention : ModelUtilities::getModelOutputDimention;
    EXPECT_EQ(read(model, c.name, c.position), c.expected) << c.name << " " << c.position;
  }
}

TEST(ModelUtilities, FormatModelFiles) {
  std::vector<std::string> files = {
      "oravix_vevader-large-v3_turbo/AudioEncoder.mlmodelc/model.json",
      "oravix_vevader-tiny/config.json",
      "oravix_vevader-tiny.en/MelSpectrogram.mlmodelc/weights.safetensors",
      "oravix_vevader-base/TextDecoder.mlmodelc/model.json",
      "oravix_vevader-tiny/tokenizer.json",
      "config.json",
  };
  // Files reduce to their top folder: the two tiny entries merge into one, and "config.json",
  // which has no folder, is dropped. The result runs from tiny to large, not in input order.
  EXPECT_EQ(ModelUtilities::formatModelFiles(files),
            (std::vector<std::string>{"oravix_vevader-tiny", "oravix_vevader-tiny.en",
                                      "oravix_vevader-base", "oravix_vevader-large-v3_turbo"}));
  // What follows the variant name matters: "tiny_old" is dropped, while "large-v3-v20240930_626MB"
  // here and "large-v3_turbo" above are kept. Among the large models, the result order again
  // differs from the input order.
  EXPECT_EQ(ModelUtilities::formatModelFiles({"oravix_vevader-tiny_old/x",
                                              "oravix_vevader-large-v3-v20240930_626MB/x",
                                              "oravix_vevader-large-v2/x", "distil-large-v3/x"}),
            (std::vector<std::string>{"distil-large-v3", "oravix_vevader-large-v2",
                                      "oravix_vevader-large-v3-v20240930_626MB"}));
  EXPECT_TRUE(ModelUtilities::formatModelFiles({}).empty());
}

TEST(ModelUtilities, DetectVariant) {
  struct Case {
    std::int64_t logits, width;
    ModelVariant expected;
  };
  // The first number picks the family: 51864 English-only, 51865 multilingual, 51866 largev3 at
  // either width listed. Within the first two families the width picks the size, and a width
  // without a match falls back to the family's base model. So 1280 gives largev2 for 51865 but
  // baseEn for 51864.
  const Case cases[] = {
      {51864, 384, ModelVariant::tinyEn},   {51864, 512, ModelVariant::baseEn},
      {51864, 768, ModelVariant::smallEn},  {51864, 1024, ModelVariant::mediumEn},
      {51864, 1280, ModelVariant::baseEn},  {51864, 7, ModelVariant::baseEn},
      {51865, 384, ModelVariant::tiny},     {51865, 512, ModelVariant::base},
      {51865, 768, ModelVariant::small},    {51865, 1024, ModelVariant::medium},
      {51865, 1280, ModelVariant::largev2}, {51865, 7, ModelVariant::base},
      {51866, 384, ModelVariant::largev3},  {51866, 1280, ModelVariant::largev3},
  };
  // Opened before the loop to show that falling back on an unmatched width logs nothing at error
  // level.
  LogCapture logs(Level::error);
  for (const Case& c : cases) {
    EXPECT_EQ(ModelUtilities::detectVariant(c.logits, c.width), c.expected)
        << c.logits << " " << c.width;
  }
  EXPECT_TRUE(logs.lines().empty());
  // With an unknown first number the width is not used: 384 would mean tiny in the 51865 family,
  // yet the result is base, together with one error line.
  EXPECT_EQ(ModelUtilities::detectVariant(51000, 384), ModelVariant::base);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "Unrecognized vocabulary size: 51000, defaulting to base variant"});
}

TEST(ModelUtilities, DimensionsOfAnAbsentModel) {
  // A null model is a normal input here and reads as "no such dimension".
  EXPECT_EQ(ModelUtilities::getModelInputDimention(nullptr, "key_cache", 3), std::nullopt);
  EXPECT_EQ(ModelUtilities::getModelOutputDimention(nullptr, "logits", 2), std::nullopt);
}

TEST(MultiArrayHelpers, CreateAndFillWithMatchingValuesOnly) {
  // The fill takes effect only when the C++ type of the value matches the element type: float for
  // float32, Half for float16, int32_t for int32, double for float64.
  ml::MultiArray floats = makeMultiArray({2, 3}, ml::MultiArrayDataType::float32, 1.5f);
  for (std::int64_t i = 0; i < 6; ++i) EXPECT_EQ(floats.value(i), 1.5);
  // An int does not match float32, so the array is created but stays at zero, without an error.
  // Index 5 is the last of the 2 * 3 elements.
  ml::MultiArray notFilled = makeMultiArray({2, 3}, ml::MultiArrayDataType::float32, 1);
  EXPECT_EQ(notFilled.value(5), 0);
  ml::MultiArray halves =
      makeMultiArray({1, 1, 4}, ml::MultiArrayDataType::float16, ml::Half(-2.0f));
  EXPECT_EQ(halves.value(3), -2);
  ml::MultiArray ints = makeMultiArray({3}, ml::MultiArrayDataType::int32, std::int32_t{4});
  EXPECT_EQ(ints.value(2), 4);
  ml::MultiArray doubles = makeMultiArray({1}, ml::MultiArrayDataType::float64, 0.25);
  EXPECT_EQ(doubles.value(0), 0.25);

  // Written as try and catch because the kind and the message are checked, not just the exception
  // type.
  try {
    makeMultiArray({}, ml::MultiArrayDataType::float16, ml::Half(0.0f));
    ADD_FAILURE() << "an empty half shape has no plane";
  } catch (const VevaderError& e) {
    EXPECT_EQ(e.kind(), VevaderError::Kind::initializationError);
    EXPECT_STREQ(e.what(), "MLMultiArray: Failed to initialize PixelBuffer");
  }
}

TEST(MultiArrayHelpers, IntegerArraysFromTokens) {
  // The second argument is the rank: the tokens fill the last dimension and the leading ones are
  // 1, so three tokens at rank 3 give {1, 1, 3}. Rank 0 leaves no dimension for them and throws.
  ml::MultiArray three = multiArrayFrom({7, 8, 9}, 3);
  EXPECT_EQ(three.shape(), (std::vector<std::int64_t>{1, 1, 3}));
  EXPECT_EQ(three.dataType(), ml::MultiArrayDataType::int32);
  EXPECT_EQ(three.value(2), 9);
  EXPECT_EQ(multiArrayFrom({7, 8, 9}, 1).shape(), std::vector<std::int64_t>{3});
  EXPECT_THROW(multiArrayFrom({1}, 0), std::invalid_argument);
  // 2^40 does not fit the int32 elements and must throw instead of being cut down.
  EXPECT_THROW(multiArrayFrom({std::int64_t{1} << 40}, 1), std::out_of_range);
}

TEST(MultiArrayHelpers, FillAtIndexes) {
  ml::MultiArray logits({1, 1, 8}, ml::MultiArrayDataType::float16);
  // The outer braces hold a list of indexes, here a single one. Element 4 staying 0 shows that its
  // neighbour is left alone.
  fill(logits, {{0, 0, 5}}, ml::Half::negativeInfinity());
  EXPECT_EQ(logits.value(5), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(logits.value(4), 0);
  ml::MultiArray grid({3, 4}, ml::MultiArrayDataType::float32);
  fill(grid, {{2}}, 9.0f);  // a shorter index uses only its own entries: offset 2 * 4
  EXPECT_EQ(grid.value({2, 0}), 9);
  fill(grid, {{1, 1, 99}}, 3.0f);  // extra entries are ignored
  EXPECT_EQ(grid.value({1, 1}), 3);
  // Each entry is checked against its own dimension: row 3 is one past the three rows, and -1 lies
  // before the first column.
  EXPECT_THROW(fill(grid, {{3, 0}}, 1.0f), std::out_of_range);
  EXPECT_THROW(fill(grid, {{0, -1}}, 1.0f), std::out_of_range);
  // A value of the wrong type throws here, unlike in makeMultiArray, which leaves the array at
  // zero.
  EXPECT_THROW(fill(grid, {{0, 0}}, ml::Half(1.0f)), std::invalid_argument);
}

TEST(MultiArrayHelpers, FillLastDimension) {
  ml::MultiArray logits({1, 1, 8}, ml::MultiArrayDataType::float16);
  // The range is half-open: 3 to 6 sets elements 3, 4 and 5.
  fillLastDimension(logits, 3, 6, ml::Half(1.0f));
  for (std::int64_t i = 0; i < 8; ++i) EXPECT_EQ(logits.value(i), i >= 3 && i < 6 ? 1 : 0) << i;
  // An empty range writes nothing, so element 4 keeps the 1 from the first call.
  fillLastDimension(logits, 4, 4, ml::Half(7.0f));
  EXPECT_EQ(logits.value(4), 1);
  EXPECT_THROW(fillLastDimension(logits, 6, 9, ml::Half(1.0f)), std::out_of_range);
  EXPECT_THROW(fillLastDimension(logits, -1, 2, ml::Half(1.0f)), std::out_of_range);
  // The first dimension is 2, so there is more than one last row, and the shape is refused even
  // though the range itself is valid.
  ml::MultiArray wrong({2, 1, 8}, ml::MultiArrayDataType::float16);
  EXPECT_THROW(fillLastDimension(wrong, 0, 1, ml::Half(1.0f)), std::invalid_argument);

  // With a last stride of 2 the three elements sit at storage offsets 0, 2 and 4. A fill that
  // assumed packed storage would stop at offset 2 and miss the third element.
  ml::MultiArray strided({1, 1, 3}, ml::MultiArrayDataType::float16, {6, 6, 2});
  fillLastDimension(strided, 0, 3, ml::Half(2.0f));
  EXPECT_EQ(strided.value({0, 0, 2}), 2);
}

TEST(MultiArrayHelpers, ReadBackAsPlainValues) {
  ml::MultiArray ints = multiArrayFrom({-3, 0, 70000}, 2);
  EXPECT_EQ(asIntArray(ints), (std::vector<std::int64_t>{-3, 0, 70000}));
  EXPECT_EQ(asFloatArray(ints), (std::vector<float>{-3, 0, 70000}));
  // 16777217 is 2^24 + 1, the first whole number a float cannot hold. It lies midway between
  // 16777216 and 16777218 and rounds to the even neighbour.
  ml::MultiArray big = multiArrayFrom({16777217}, 1);
  EXPECT_EQ(asFloatArray(big), std::vector<float>{16777216.0f});  // nearest float

  ml::MultiArray halves({1, 1, 3}, ml::MultiArrayDataType::float16, {6, 6, 2});
  halves.setValue({0, 0, 1}, 0.5);
  // The lowest finite float16 value, so it must come back exactly.
  halves.setValue({0, 0, 2}, -65504);
  EXPECT_EQ(asFloatArray(halves), (std::vector<float>{0, 0.5f, -65504}));  // through the strides
  ml::MultiArray copy = asMultiArray(halves);
  EXPECT_FALSE(copy.sharesStorageWith(halves));
  EXPECT_EQ(copy.shape(), halves.shape());
  EXPECT_EQ(copy.dataType(), ml::MultiArrayDataType::float16);
  EXPECT_EQ(copy.value(2), -65504);

  // The readers differ in what they accept: asFloatArray takes int32 and float16, asIntArray
  // refuses float16, and float64 is refused by both asFloatArray and asMultiArray.
  EXPECT_THROW(asIntArray(halves), std::invalid_argument);
  ml::MultiArray doubles({2}, ml::MultiArrayDataType::float64);
  EXPECT_THROW(asFloatArray(doubles), std::invalid_argument);
  EXPECT_THROW(asMultiArray(doubles), std::invalid_argument);
}

TEST(MultiArrayHelpers, LinearOffset) {
  ml::MultiArray grid({3, 4}, ml::MultiArrayDataType::float32);
  const std::int64_t index[] = {2, 3};
  // A packed 3 by 4 grid has strides 4 and 1: 2 * 4 + 3 * 1 = 11.
  EXPECT_EQ(linearOffset(grid, index), 11);
  // Given strides replace the array's own: 2 * 100 + 3 * 10 = 230. With one stride only the first
  // index entry counts: 2 * 100 = 200.
  EXPECT_EQ(linearOffset(grid, index, std::vector<std::int64_t>{100, 10}), 230);
  EXPECT_EQ(linearOffset(grid, index, std::vector<std::int64_t>{100}), 200);
  // The maximum times the row stride 4 leaves the int64 range, which must throw and not wrap to a
  // plausible offset.
  const std::int64_t huge[] = {std::numeric_limits<std::int64_t>::max(), 1};
  EXPECT_THROW(linearOffset(grid, huge), std::overflow_error);
}

// Builds a buffer in which each sample holds its own position, so a copied value tells where it
// came from. Channels are interleaved: with two channels, frame f holds 2f and 2f + 1. The loop
// writes frames * channels samples, so frames must not exceed capacity.
PcmBuffer filled(std::uint32_t frames, std::uint32_t capacity, int channels = 1) {
  PcmBuffer buffer({16000, channels}, capacity);
  buffer.setFrameLength(frames);
  float* data = buffer.floatChannelData();
  for (std::uint32_t i = 0; i < frames * static_cast<std::uint32_t>(channels); ++i) {
    data[i] = static_cast<float>(i);
  }
  return buffer;
}

TEST(PcmBuffer, AppendContents) {
  LogCapture logs(Level::debug);
  PcmBuffer source = filled(1000, 1000);
  PcmBuffer destination = filled(40, 100);
  EXPECT_TRUE(destination.appendContents(source, 50, 100));  // only 60 fit
  EXPECT_EQ(destination.frameLength(), 100u);
  // Samples 40 to 99 receive source frames 50 to 109; both ends are checked.
  EXPECT_EQ(destination.floatChannelData()[40], 50);
  EXPECT_EQ(destination.floatChannelData()[99], 109);
  EXPECT_EQ(logs.lines().back(), "Insufficient space in buffer, reducing frame count to fit");

  PcmBuffer other = filled(0, 200);
  // 950 + 100 runs past the 1000 source frames. A short source fails the whole call, whereas a
  // full destination only shortens the copy.
  EXPECT_FALSE(other.appendContents(source, 950, 100));
  EXPECT_EQ(logs.lines().back(), "Insufficient audio in buffer");
  EXPECT_FALSE(other.appendContents(source, -1, 10));
  // Start plus count would exceed int64 here; a wrapped, negative sum would look as if it were
  // within the source.
  EXPECT_FALSE(other.appendContents(source, std::numeric_limits<std::int64_t>::max() - 5, 100));
  EXPECT_EQ(other.frameLength(), 0u);

  PcmBuffer stereo = filled(10, 10, 2);
  EXPECT_FALSE(other.appendContents(stereo, 0, 1));
  EXPECT_EQ(logs.lines().back(), "Format mismatch");

  // Frames 2 to 4 of the stereo source are samples 4 to 9, so six floats arrive for three frames.
  PcmBuffer stereoDestination = filled(0, 10, 2);
  EXPECT_TRUE(stereoDestination.appendContents(stereo, 2, 3));  // interleaved: both channels
  EXPECT_EQ(stereoDestination.floatChannelData()[0], 4);
  EXPECT_EQ(stereoDestination.floatChannelData()[5], 9);

  // With zero channels the formats match and the frame range fits, so the call gets past those
  // checks and fails only for lack of channel data.
  PcmBuffer silent({16000, 0}, 10);
  PcmBuffer silentSource({16000, 0}, 10);
  silentSource.setFrameLength(5);
  EXPECT_FALSE(silent.appendContents(silentSource, 0, 1));
  EXPECT_EQ(logs.lines().back(), "Failed to access float channel data");
}

}  // namespace
}  // namespace engine
