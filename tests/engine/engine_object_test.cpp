// The engine object: construction from a configuration, the model lifecycle over generated
// model folders on disk, and the guarantees around its callbacks and concurrent first loads.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "decoding/decoding_test_support.h"
#include "engine/core/model_utilities.h"
#include "engine/core/vevader_error.h"
#include "engine/decoding/text_decoder.h"
#include "engine/zedavev_ove.h"
#include "engine_test_models.h"
#include "log_capture.h"
#include "ml/test_model.h"
#include "support/process_temp_folder.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using StatePair = std::pair<std::optional<ModelState>, ModelState>;

// Taken from the model generator's own constant, so the variant expected in the load test follows
// the width the generated files really have.
constexpr std::int64_t kTestWidth = engine_test::kSmallModelWidth;

// The engine_object prefix keeps names apart from other suites: the language tests also have a
// model called "english", built there without naming a prefill choice.
fs::path generatedModel(const std::string& name, bool englishOnly, bool withPrefill) {
  return engine_test::generatedModel(fs::path("engine_object") / name, englishOnly, withPrefill);
}

// Built with the prefill model included; the construction-load test relies on that when it expects
// prefill data on the decoder.
fs::path multilingualModel() {
  return generatedModel("multilingual", false, true);
}

// An engine that counts its loads and its tokenizer loads.
class TestEngine : public ZedavevOve {
 public:
  // Atomic because ConcurrentFirstUsesLoadOnce may enter loadModels from several threads. If loads
  // did overlap, a plain int would be a data race and could miscount the very failure that test
  // looks for.
  std::atomic<int> loads{0};
  std::atomic<int> tokenizerLoads{0};

  // Counts before delegating, so a load that throws is still counted. Prewarm passes come through
  // the same method and are left out.
  void loadModels(bool prewarmMode) override {
    if (!prewarmMode) ++loads;
    ZedavevOve::loadModels(prewarmMode);
  }
  // Counts only calls that find no tokenizer in place, so a test that sets one beforehand can
  // expect 0 however often this is called.
  void loadTokenizerIfNeeded() override {
    if (!tokenizer()) ++tokenizerLoads;
    ZedavevOve::loadTokenizerIfNeeded();
  }
};

// The load argument has three meanings once a folder is set: absent or true loads during create,
// false leaves the engine unloaded until a test calls a load itself. Download is off so that only
// the given folder can supply models.
ZedavevOveConfig folderConfig(const fs::path& folder, std::optional<bool> load) {
  ZedavevOveConfig config;
  config.modelFolder = folder.string();
  config.load = load;
  config.download = false;
  config.verbose = false;
  return config;
}

TEST(ZedavevOveConfig, StartsWithEveryOptionalFieldAbsent) {
  const ZedavevOveConfig config;
  EXPECT_FALSE(config.model || config.downloadBase || config.modelRepo || config.modelToken ||
               config.modelFolder || config.tokenizerFolder || config.computeOptions ||
               config.audioInputConfig || config.logitsFilters);
  EXPECT_FALSE(config.audioProcessor || config.featureExtractor || config.audioEncoder ||
               config.textDecoder || config.segmentSeeker || config.voiceActivityDetector);
  // Absent is a state of its own here, not another spelling of false: with a folder given, an
  // absent load loads during create and false does not.
  EXPECT_FALSE(config.prewarm.has_value());
  EXPECT_FALSE(config.load.has_value());
}

TEST(ZedavevOve, DefaultsWithoutFolderOrDownload) {
  ZedavevOveConfig config;
  config.download = false;
  config.verbose = false;
  config.logLevel = Logging::LogLevel::debug;
  auto engine = ZedavevOve::create(config);

  // Turning verbose off wins over the debug level requested above. The level belongs to the shared
  // logger, so creating an engine changes it for the whole process.
  EXPECT_EQ(Logging::shared().logLevel(), Logging::LogLevel::none);
  EXPECT_EQ(engine->modelState(), ModelState::unloaded);
  EXPECT_EQ(engine->modelVariant(), ModelVariant::tiny);
  EXPECT_FALSE(engine->modelFolder());
  EXPECT_FALSE(engine->tokenizerFolder());
  EXPECT_FALSE(engine->tokenizer());
  EXPECT_FALSE(engine->voiceActivityDetector());
  EXPECT_EQ(engine->modelCompute(), ModelComputeOptions{});
  EXPECT_EQ(engine->audioInputConfig().channelMode, ChannelMode{});
  EXPECT_TRUE(engine->audioProcessor() && engine->featureExtractor() && engine->audioEncoder() &&
              engine->textDecoder() && engine->segmentSeeker());
  EXPECT_TRUE(engine->progress());
  EXPECT_EQ(engine->currentTimings(), TranscriptionTimings{});
  // The configuration left the filters absent, yet the decoder ends up with a list. An explicitly
  // empty list is a different request, which the next test expects to be kept empty.
  EXPECT_TRUE(engine->textDecoder()->logitsFilters().has_value());
}

TEST(ZedavevOve, ConfigurationChoicesAreTaken) {
  ZedavevOveConfig config;
  config.download = false;
  config.verbose = true;
  config.logLevel = Logging::LogLevel::error;
  config.downloadBase = "/tmp/base";
  config.logitsFilters = ZedavevOveConfig::LogitsFilterList{};
  config.textDecoder = std::make_shared<TextDecoder>();
  config.useBackgroundDownloadSession = true;
  config.computeOptions = ModelComputeOptions(ml::ComputeUnits::cpuOnly, ml::ComputeUnits::cpuOnly,
                                              ml::ComputeUnits::cpuOnly, ml::ComputeUnits::cpuOnly);
  auto engine = ZedavevOve::create(config);

  EXPECT_EQ(Logging::shared().logLevel(), Logging::LogLevel::error);
  // The shared logger outlives this engine, so the level is put back by hand for the tests that
  // follow. It has to come after the check above, which reads the level the engine set.
  Logging::shared().setLogLevel(Logging::LogLevel::none);
  // No tokenizer folder was configured, so the download base takes its place.
  EXPECT_EQ(engine->tokenizerFolder(), fs::path("/tmp/base"));
  // Compares the shared pointers, so the engine must hold the very decoder it was given and not a
  // copy.
  EXPECT_EQ(engine->textDecoder(), config.textDecoder);
  EXPECT_EQ(engine->textDecoder()->logitsFilters(), ZedavevOveConfig::LogitsFilterList{});
  EXPECT_TRUE(engine->useBackgroundDownloadSession());
  EXPECT_EQ(engine->modelCompute(), *config.computeOptions);
}

TEST(ZedavevOve, LoadsAtConstructionWhenAFolderIsGivenAndLoadIsAbsent) {
  const auto folder = multilingualModel();
  auto engine = ZedavevOve::create<TestEngine>(folderConfig(folder, std::nullopt));

  EXPECT_EQ(engine->modelState(), ModelState::loaded);
  // The override is reached although the load happens during create. A virtual call from the base
  // constructor would not dispatch to TestEngine, so the load has to run once the derived object
  // is complete; moving it into the base constructor would leave this count at 0.
  EXPECT_EQ(engine->loads, 1);
  EXPECT_EQ(engine->modelFolder(), folder);
  ASSERT_TRUE(engine->tokenizer());
  EXPECT_EQ(engine->textDecoder()->tokenizer(), engine->tokenizer());
  EXPECT_TRUE(engine->textDecoder()->isModelMultilingual());
  EXPECT_TRUE(engine->textDecoder()->prefillData());
  // Computed through detectVariant rather than written out, so it stays right if the generator's
  // width changes.
  EXPECT_EQ(engine->modelVariant(), ModelUtilities::detectVariant(51865, kTestWidth));

  const auto timings = engine->currentTimings();
  EXPECT_GT(timings.decoderLoadTime, 0);
  EXPECT_GT(timings.encoderLoadTime, 0);
  // The total also covers work outside the two component loads, so it may exceed their sum but
  // never fall below it.
  EXPECT_GE(timings.modelLoading, timings.decoderLoadTime + timings.encoderLoadTime);
  // Specialization time is booked by a prewarm pass only, and none ran here.
  EXPECT_EQ(timings.decoderSpecializationTime, 0);
  EXPECT_GT(timings.tokenizerLoadTime, 0);

  // The generated folder carries its tokenizer files, so no hub is asked.
  auto wrapper = std::dynamic_pointer_cast<const VevaderTokenizerWrapper>(engine->tokenizer());
  // Stops the test here on a failed cast, because the next line dereferences the wrapper.
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper->tokenizerFolder(), folder);
  EXPECT_EQ(engine->tokenizer()->specialTokens().endToken, 50257);
}

TEST(ZedavevOve, ConvenienceArgumentsCopyIntoTheSameFieldsAndLeaveThreeAbsent) {
  ZedavevOveArguments arguments;
  arguments.model = "base";
  arguments.downloadBase = "/tmp/base";
  arguments.modelRepo = "maker/models";
  arguments.tokenizerFolder = "/tmp/tokenizers";
  arguments.textDecoder = std::make_shared<TextDecoder>();
  arguments.logitsFilters = ZedavevOveConfig::LogitsFilterList{};
  arguments.verbose = false;
  arguments.logLevel = Logging::LogLevel::debug;
  // Prewarm false and load true are both set explicitly, since a field lost in the copy would come
  // out absent and compare unequal to either value.
  arguments.prewarm = false;
  arguments.load = true;
  arguments.download = false;
  arguments.useBackgroundDownloadSession = true;
  const ZedavevOveConfig config = arguments.config();
  EXPECT_EQ(config.model, arguments.model);
  EXPECT_EQ(config.downloadBase, arguments.downloadBase);
  EXPECT_EQ(config.modelRepo, arguments.modelRepo);
  EXPECT_EQ(config.tokenizerFolder, arguments.tokenizerFolder);
  EXPECT_EQ(config.textDecoder, arguments.textDecoder);
  EXPECT_EQ(config.logitsFilters, arguments.logitsFilters);
  EXPECT_EQ(config.verbose, false);
  EXPECT_EQ(config.logLevel, Logging::LogLevel::debug);
  EXPECT_EQ(config.prewarm, false);
  EXPECT_EQ(config.load, true);
  EXPECT_EQ(config.download, false);
  EXPECT_TRUE(config.useBackgroundDownloadSession);
  EXPECT_FALSE(config.modelToken || config.audioInputConfig || config.voiceActivityDetector);

  // Built through the convenience form, an engine loads from its folder like any other.
  ZedavevOveArguments fromFolder;
  fromFolder.modelFolder = multilingualModel().string();
  fromFolder.download = false;
  fromFolder.verbose = false;
  // The arguments go straight to create, without a call to config(). Load was left absent, so the
  // folder alone triggers the load.
  auto engine = ZedavevOve::create<TestEngine>(fromFolder);
  EXPECT_EQ(engine->modelState(), ModelState::loaded);
  EXPECT_EQ(engine->loads, 1);
  EXPECT_EQ(engine->audioInputConfig().channelMode, ChannelMode{});
  EXPECT_FALSE(engine->voiceActivityDetector());
}

TEST(ZedavevOve, LoadFalseNeverLoads) {
  auto engine = ZedavevOve::create<TestEngine>(folderConfig(multilingualModel(), false));
  EXPECT_EQ(engine->modelState(), ModelState::unloaded);
  EXPECT_EQ(engine->loads, 0);
}

TEST(ZedavevOve, StateCallbackSeesEveryAssignmentInPairs) {
  // Load is false so that the callback can be installed before the first transition; a load during
  // create would be over by then.
  auto engine = ZedavevOve::create<TestEngine>(folderConfig(multilingualModel(), false));
  std::vector<StatePair> seen;
  // Reading the engine from inside the callback would deadlock if it ran under the lock.
  engine->setModelStateCallback([&](std::optional<ModelState> old, ModelState now) {
    // The new state is already stored when the callback runs, so a reader sees the value it was
    // just told about.
    EXPECT_EQ(engine->modelState(), now);
    seen.emplace_back(old, now);
  });
  engine->loadModels(false);
  engine->unloadModels();
  // Unloading an engine that holds nothing is no shortcut: it still passes through unloading and
  // back to unloaded. That gives the last two of the six pairs, two for each of the three calls.
  engine->unloadModels();
  EXPECT_EQ(seen, (std::vector<StatePair>{{ModelState::unloaded, ModelState::loading},
                                          {ModelState::loading, ModelState::loaded},
                                          {ModelState::loaded, ModelState::unloading},
                                          {ModelState::unloading, ModelState::unloaded},
                                          {ModelState::unloaded, ModelState::unloading},
                                          {ModelState::unloading, ModelState::unloaded}}));
  auto decoder = std::dynamic_pointer_cast<TextDecoder>(engine->textDecoder());
  ASSERT_TRUE(decoder);
  EXPECT_FALSE(decoder->model());
  EXPECT_TRUE(engine->tokenizer()) << "unloading keeps the tokenizer";
}

TEST(ZedavevOve, PrewarmThenLoadCountsThePrewarmIn) {
  auto config = folderConfig(multilingualModel(), false);
  // Prewarm is true while load is false, so create stops at the prewarmed state.
  config.prewarm = true;
  auto engine = ZedavevOve::create<TestEngine>(config);

  EXPECT_EQ(engine->modelState(), ModelState::prewarmed);
  EXPECT_FALSE(engine->tokenizer());
  // Prewarming does not keep what it loads: the decoder has no model afterwards, and a real load
  // is still needed.
  EXPECT_FALSE(std::dynamic_pointer_cast<TextDecoder>(engine->textDecoder())->model());
  const auto prewarmed = engine->currentTimings();
  EXPECT_GT(prewarmed.prewarmLoadTime, 0);
  EXPECT_GT(prewarmed.decoderSpecializationTime, 0);
  EXPECT_GT(prewarmed.encoderSpecializationTime, 0);
  // The prewarm pass books its decoder time as specialization, so the load time stays zero until a
  // real load.
  EXPECT_EQ(prewarmed.decoderLoadTime, 0);

  engine->loadModels(false);
  EXPECT_EQ(engine->modelState(), ModelState::loaded);
  // The total carries the earlier prewarm time along, so it can't be smaller than that figure even
  // if the second load is very quick.
  EXPECT_GE(engine->currentTimings().modelLoading, prewarmed.prewarmLoadTime);
}

TEST(ZedavevOve, EnglishOnlyVocabularyMakesAMonolingualDecoder) {
  const auto folder = generatedModel("english", true, false);
  auto engine = ZedavevOve::create<TestEngine>(folderConfig(folder, true));
  EXPECT_FALSE(engine->textDecoder()->isModelMultilingual());
  // The prefill model is optional: its absence neither fails the load nor leaves data behind.
  EXPECT_FALSE(engine->textDecoder()->prefillData()) << "no prefill model, nothing assigned";
}

// Folders whose model files exist only as empty folders: the checks fail before any load.
TEST(ZedavevOve, MissingModelFilesAreReportedInCheckOrder) {
  // The names in present are created in the folder; missing is the one file the error has to name.
  struct Case {
    std::vector<std::string> present;
    std::string missing;
  };
  // Only the last case lacks several files, and there MelSpectrogram must be named first. In the
  // third, the prefill model's presence must not pass for the TextDecoder, although its name
  // begins the same way.
  const std::vector<Case> cases = {
      {{"AudioEncoder", "TextDecoder"}, "MelSpectrogram"},
      {{"MelSpectrogram", "TextDecoder"}, "AudioEncoder"},
      {{"MelSpectrogram", "AudioEncoder", "TextDecoderContextPrefill"}, "TextDecoder"},
      {{}, "MelSpectrogram"},
  };
  int index = 0;
  for (const auto& c : cases) {
    const auto folder =
        quillo_test::processTempFolder() / "engine_object" / ("missing" + std::to_string(index++));
    // A model folder left over from an earlier run would make the missing file present, so each
    // case starts from an empty folder.
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& name : c.present) fs::create_directories(folder / (name + ".mlmodelc"));
    // Load is false so that create succeeds and the error comes from the explicit call inside the
    // try block.
    auto engine = ZedavevOve::create<TestEngine>(folderConfig(folder, false));
    try {
      engine->loadModels(false);
      ADD_FAILURE() << c.missing;
    } catch (const VevaderError& error) {
      EXPECT_EQ(error.kind(), VevaderError::Kind::modelsUnavailable);
      EXPECT_EQ(std::string(error.what()),
                "Model file not found at " + (folder / (c.missing + ".mlmodelc")).string());
    }
    // A failed load does not roll the state back; callers find the engine still in loading, not
    // unloaded.
    EXPECT_EQ(engine->modelState(), ModelState::loading);
  }
}

TEST(ZedavevOve, LoadWithoutFolderFailsAndStaysLoading) {
  ZedavevOveConfig config;
  config.download = false;
  config.verbose = false;
  auto engine = ZedavevOve::create(config);
  try {
    engine->loadModels(false);
    ADD_FAILURE();
  } catch (const VevaderError& error) {
    EXPECT_EQ(std::string(error.what()), "Model folder is not set.");
  }
  // The state is assigned before the folder is checked, so it has moved on although nothing was
  // loaded.
  EXPECT_EQ(engine->modelState(), ModelState::loading);
  // Being stuck in loading does not block a prewarm: it enters its own state and then fails in
  // turn.
  EXPECT_THROW(engine->prewarmModels(), VevaderError);
  EXPECT_EQ(engine->modelState(), ModelState::prewarming);
}

TEST(ZedavevOve, TokenizerAlreadySetIsKeptAndClearingReachesTheDecoder) {
  auto engine = ZedavevOve::create<TestEngine>(folderConfig(multilingualModel(), false));
  auto tokenizer = engine_test::makeTokenizer();
  engine->setTokenizer(tokenizer);
  engine->loadModels(false);
  EXPECT_EQ(engine->tokenizerLoads, 0);
  EXPECT_EQ(engine->tokenizer(), tokenizer);
  EXPECT_EQ(engine->modelVariant(), ModelVariant::tiny) << "variant is read only for a new load";

  // Passing null must clear the decoder's tokenizer as well as the engine's, or the two would
  // disagree.
  engine->setTokenizer(nullptr);
  EXPECT_FALSE(engine->textDecoder()->tokenizer());
}

TEST(ZedavevOve, ConcurrentFirstUsesLoadOnce) {
  auto engine = ZedavevOve::create<TestEngine>(folderConfig(multilingualModel(), false));
  constexpr int kUsers = 4;
  std::vector<std::jthread> users;
  std::atomic<int> loadedSeen{0};
  for (int i = 0; i < kUsers; ++i) {
    users.emplace_back([&] {
      engine->loadModelsIfNeeded();
      // Each user checks the state right after its own call returns. A caller that came back while
      // another thread was still loading would not be counted, so this tests the waiting as well
      // as the single load.
      if (engine->modelState() == ModelState::loaded) ++loadedSeen;
    });
  }
  // Destroying a jthread joins it, so every user has finished before the counters are read.
  // Without this line the checks would run against threads still at work.
  users.clear();
  EXPECT_EQ(engine->loads, 1);
  EXPECT_EQ(loadedSeen, kUsers);
}

TEST(ZedavevOve, ClearStateResetsTimings) {
  auto engine = ZedavevOve::create<TestEngine>(folderConfig(multilingualModel(), true));
  // Shows that the load did record timings; otherwise the comparison after clearing would pass
  // without proving anything.
  EXPECT_NE(engine->currentTimings(), TranscriptionTimings{});
  engine->clearState();
  EXPECT_EQ(engine->currentTimings(), TranscriptionTimings{});
}

TEST(ZedavevOve, LoadAndUnloadReportsAtInfoLevel) {
  auto engine = ZedavevOve::create<TestEngine>(folderConfig(multilingualModel(), false));
  // Starts after create, because building an engine with verbose off sets the shared log level to
  // none.
  engine_test::LogCapture logs(Logging::LogLevel::info);
  engine->loadModels(false);
  engine->unloadModels();
  const auto lines = logs.lines();
  // Must hold before the lines are indexed, and also shows that nothing else is reported at this
  // level.
  ASSERT_EQ(lines.size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // duration after "in " varies from run to run.
  EXPECT_EQ(lines[0].rfind("Loaded models for vevader size: " +
                               std::string(description(engine->modelVariant())) + " in ",
                           0),
            0u);
  EXPECT_EQ(lines[1], "Unloaded all models");
}

}  // namespace
}  // namespace engine
