// Model selection and download against the local hub emulator: the model folder mirrored into
// <Documents>/modelhub, the two searches and their errors, the support table read from the
// repository, and the class-level listing operations.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decoding/decoding_test_support.h"
#include "engine/core/constants.h"
#include "engine/core/process_info.h"
#include "engine/core/vevader_error.h"
#include "engine/zedavev_ove.h"
#include "engine_test_models.h"
#include "hub/hub_emulator.h"
#include "hub/hub_test_support.h"
#include "hub/network_monitor.h"
#include "hub/partial_downloads.h"
#include "ml/test_model.h"
#include "platform/network_path_monitor.h"
#include "support/process_temp_folder.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using hub::testing::HubEmulator;

constexpr std::string_view kRepoFolder = "models/dadudevid/zedavevove-coreml";
constexpr std::string_view kModelNotFound =
    "Model not found. Please check the model or repo name and try again.\nError: ";

// Every file of a small generated model folder, relative to the folder.
const std::vector<std::pair<std::string, std::string>>& generatedModelFiles() {
  static const auto files = [] {
    const fs::path folder = quillo_test::processTempFolder() / "engine_download" / "model";
    ml::writeTestModelFolder(folder, engine_test::smallModelOptions());
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      found.emplace_back(entry.path().lexically_relative(folder).string(),
                         hub::testing::readFile(entry.path()));
    }
    return found;
  }();
  return files;
}

// Publishes a generated model as folder `name` of `repoFolder` on the emulator.
void publishModel(const std::string& name, std::string_view repoFolder = kRepoFolder) {
  for (const auto& [relative, bytes] : generatedModelFiles()) {
    HubEmulator::shared().addFile(std::string(repoFolder) + "/" + name + "/" + relative, bytes);
  }
}

// An engine that talks to the emulator (or the hub at `endpoint`) and takes its tokenizer
// from the test.
class EmulatorEngine : public ZedavevOve {
 public:
  explicit EmulatorEngine(std::string endpoint = HubEmulator::shared().endpoint())
      : endpoint_(std::move(endpoint)) {}

  void setupModels(const std::optional<std::string>& model,
                   const std::optional<fs::path>& downloadBase,
                   const std::optional<std::string>& modelRepo,
                   const std::optional<std::string>& modelToken,
                   const std::optional<std::string>& modelFolder, bool download,
                   const std::string& remoteConfigName, const std::string& /*endpoint*/) override {
    ZedavevOve::setupModels(model, downloadBase, modelRepo, modelToken, modelFolder, download,
                            remoteConfigName, endpoint_);
  }

  // The test's tokenizer instead of files; the decoder learns the model's languages as a
  // real load would tell it.
  void loadTokenizerIfNeeded() override {
    if (tokenizer()) return;
    textDecoder()->setIsModelMultilingual(textDecoder()->logitsSize() !=
                                          ZedavevOve::kEnglishOnlyLogitsSize);
    setTokenizer(engine_test::makeTokenizer());
  }

 private:
  std::string endpoint_;
};

class EngineDownload : public ::testing::Test {
 protected:
  EngineDownload()
      : home_("HOME", home.path().string()),
        documents_("XDG_DOCUMENTS_DIR", std::nullopt),
        token_("MH_TOKEN", std::nullopt) {
    // Connected until told otherwise, whatever the machine's own network looks like.
    hub::NetworkMonitor::shared().setPathMonitor(
        std::make_shared<platform::FakeNetworkPathMonitor>());
    hub.setRules("[]");
    hub.clearLog();
  }

  static ZedavevOveConfig downloadConfig(std::optional<std::string> model) {
    ZedavevOveConfig config;
    config.model = std::move(model);
    config.download = true;
    config.verbose = false;
    return config;
  }

  fs::path modelHub() const { return home.path() / "Documents" / "modelhub"; }

  // Content transfers (GET of a file), as opposed to listings and metadata requests.
  std::size_t fileTransfers() const {
    std::size_t count = 0;
    for (const auto& request : hub.requests("/resolve/")) count += request["method"] == "GET";
    return count;
  }

  HubEmulator& hub = HubEmulator::shared();
  hub::testing::TemporaryFolder home;

 private:
  hub::testing::ScopedEnvironment home_;
  hub::testing::ScopedEnvironment documents_;
  hub::testing::ScopedEnvironment token_;
};

std::string thrownMessage(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

TEST_F(EngineDownload, MirrorsTheModelIntoTheDocumentsFolderAndReusesIt) {
  publishModel("oravix_vevader-dlfirst");
  auto config = downloadConfig("dlfirst");
  config.load = true;

  auto engine = ZedavevOve::create<EmulatorEngine>(config);
  const fs::path expected = modelHub() / kRepoFolder / "oravix_vevader-dlfirst";
  EXPECT_EQ(engine->modelFolder(), expected);
  EXPECT_TRUE(fs::exists(expected / "TextDecoder.mlmodelc" / "weights.safetensors"));
  EXPECT_EQ(engine->modelState(), ModelState::loaded);
  EXPECT_EQ(fileTransfers(), generatedModelFiles().size());

  hub.clearLog();
  auto again = ZedavevOve::create<EmulatorEngine>(config);
  EXPECT_EQ(again->modelFolder(), expected);
  EXPECT_EQ(fileTransfers(), 0u);
}

TEST_F(EngineDownload, DownloadWithoutLoadLeavesTheEngineUnloaded) {
  publishModel("oravix_vevader-dlunloaded");
  auto engine = ZedavevOve::create<EmulatorEngine>(downloadConfig("dlunloaded"));
  EXPECT_EQ(engine->modelState(), ModelState::unloaded);
  EXPECT_EQ(engine->modelFolder(), modelHub() / kRepoFolder / "oravix_vevader-dlunloaded");
}

TEST_F(EngineDownload, AGivenFolderWinsOverDownload) {
  auto config = downloadConfig("anything");
  config.modelFolder = "/nowhere/model";
  config.load = false;
  auto engine = ZedavevOve::create<EmulatorEngine>(config);
  EXPECT_EQ(engine->modelFolder(), fs::path("/nowhere/model"));
  EXPECT_TRUE(hub.log().empty());
}

TEST_F(EngineDownload, AnotherMakersFolderWithTheSameEndingLosesToTheOriginal) {
  publishModel("oravix_vevader-dlshared");
  publishModel("acme_vevader-dlshared");
  auto engine = ZedavevOve::create<EmulatorEngine>(downloadConfig("dlshared"));
  EXPECT_EQ(engine->modelFolder(), modelHub() / kRepoFolder / "oravix_vevader-dlshared");
  EXPECT_FALSE(fs::exists(modelHub() / kRepoFolder / "acme_vevader-dlshared"));
}

// The plain engine, as the app builds it, asks the hub MH_ENDPOINT names (an empty one names
// none). A hub that cannot be reached leads the message, then the one folder the model loads
// from without it; no "Model not found".
TEST_F(EngineDownload, MhEndpointPicksTheHubOfThePlainEngine) {
  publishModel("oravix_vevader-dlenv");
  {
    hub::testing::ScopedEnvironment endpoint("MH_ENDPOINT", HubEmulator::shared().endpoint());
    auto engine = ZedavevOve::create(downloadConfig("dlenv"));
    EXPECT_EQ(engine->modelFolder(), modelHub() / kRepoFolder / "oravix_vevader-dlenv");
    EXPECT_EQ(ZedavevOve::mirroredModelFolder("dlenv"), engine->modelFolder());
  }
  hub::testing::ScopedEnvironment endpoint("MH_ENDPOINT", "http://127.0.0.1:1");
  const std::string message =
      thrownMessage([&] { ZedavevOve::create(downloadConfig("dlnowhere")); });
  EXPECT_EQ(message,
            "The model hub http://127.0.0.1:1 cannot be reached: nothing answers there. "
            "Without it, a model loads from its model folder " +
                (modelHub() / kRepoFolder / "oravix_vevader-dlnowhere").string());
}

TEST_F(EngineDownload, FailedSearchesAreWrappedInModelNotFound) {
  publishModel("oravix_vevader-dltwice");
  publishModel("oravix_other-dltwice");
  const std::string repo = " in dadudevid/zedavevove-coreml (models)";
  struct Case {
    std::string variant;
    std::string inner;
  };
  const std::vector<Case> cases = {
      {"dlmissing", "No models found matching \"*oravix*dlmissing/*\"" + repo},
      {"dltwice", "Multiple models found matching \"*oravix*dltwice/*\"" + repo},
  };
  for (const Case& c : cases) {
    try {
      ZedavevOve::create<EmulatorEngine>(downloadConfig(c.variant));
      ADD_FAILURE() << c.variant << ": nothing thrown";
    } catch (const VevaderError& error) {
      EXPECT_EQ(error.kind(), VevaderError::Kind::modelsUnavailable);
      // The hub it asked and the folder the model must be in close the text.
      EXPECT_EQ(error.message(),
                std::string(kModelNotFound) + c.inner + " (hub " +
                    HubEmulator::shared().endpoint() + ", model folder " +
                    (modelHub() / kRepoFolder / ("oravix_vevader-" + c.variant)).string() + ")")
          << c.variant;
    }
  }
  // Two searches per variant, and nothing mirrored.
  EXPECT_EQ(hub.requests("/api/models/").size(), 4u);
  EXPECT_FALSE(fs::exists(modelHub()));
}

TEST_F(EngineDownload, HubFailuresAreWrappedWithTheirOwnText) {
  hub.setRules(R"([{"match": "^/api/", "status": 500}])");
  const std::string message =
      thrownMessage([] { ZedavevOve::create<EmulatorEngine>(downloadConfig("dlbroken")); });
  EXPECT_EQ(message.rfind(kModelNotFound, 0), 0u) << message;
  EXPECT_GT(message.size(), kModelNotFound.size());
}

TEST_F(EngineDownload, AListedFolderNameMustBeOneSafeFolder) {
  for (const std::string name : {"..", ".hidden-dlsafe", ""}) {
    const std::string listing =
        R"({"siblings": [{"rfilename": ")" + name + R"(/dlsafe/model.bin"}]})";
    hub.setRules(R"([{"match": "^/api/", "body": )" + nlohmann::json(listing).dump() + "}]");
    const std::string message = thrownMessage([] {
      ZedavevOve::download("dlsafe", std::nullopt, false, "dadudevid/zedavevove-coreml",
                           std::nullopt, HubEmulator::shared().endpoint());
    });
    EXPECT_NE(message.find("is not a single folder name"), std::string::npos)
        << name << ": " << message;
    EXPECT_TRUE(hub.requests("/resolve/").empty()) << name;
  }
}

TEST_F(EngineDownload, DownloadReportsProgressAndReturnsTheFolder) {
  publishModel("oravix_vevader-dlprogress");
  int reports = 0;
  double last = 0;
  const fs::path folder = ZedavevOve::download(
      "dlprogress", home.path() / "base", false, "dadudevid/zedavevove-coreml", std::nullopt,
      hub.endpoint(), [&](const std::shared_ptr<base::Progress>& progress) {
        ++reports;
        last = progress->fractionCompleted();
      });
  EXPECT_EQ(folder, home.path() / "base" / kRepoFolder / "oravix_vevader-dlprogress");
  EXPECT_GT(reports, 0);
  EXPECT_DOUBLE_EQ(last, 1.0);
}

// Permission bits do not stop root, so root looks as nobody while one of these lives.
struct AsNobody {
  static constexpr uid_t kNobody = 65534;
  AsNobody() {
    if (::geteuid() == 0 && ::seteuid(kNobody) != 0) ADD_FAILURE() << "seteuid";
  }
  ~AsNobody() {
    if (::getuid() == 0 && ::seteuid(0) != 0) ADD_FAILURE() << "seteuid back";
  }
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;
};

// A download that stops part-way, and what loading the model does afterwards.
class EngineInterruptedDownload : public EngineDownload {
 protected:
  static constexpr std::string_view kNoHub = "http://127.0.0.1:1";

  fs::path mirrored(const std::string& model) const {
    return modelHub() / kRepoFolder / ("oravix_vevader-" + model);
  }
  fs::path cacheOf(const std::string& model) const {
    return modelHub() / kRepoFolder / ".cache" / "modelhub" / "download" /
           ("oravix_vevader-" + model);
  }

  // A first download of `model` whose connection drops in the middle of the decoder's weights
  // on every try, as when the network goes: the files before them are whole.
  void interruptFirstDownload(const std::string& model) {
    publishModel("oravix_vevader-" + model);
    hub.setRules(R"([{"match": "/oravix_vevader-)" + model +
                 R"(/TextDecoder\\.mlmodelc/weights", "method": "GET", "drop_after": 64}])");
    auto config = downloadConfig(model);
    config.load = true;
    EXPECT_NE(thrownMessage([&] { ZedavevOve::create<EmulatorEngine>(config); }),
              "(nothing thrown)");
    hub.setRules("[]");
    hub.clearLog();
  }

  // The configuration the app and transcribe use for a model whose folder is on disk.
  static ZedavevOveConfig folderConfig(const fs::path& folder) {
    ZedavevOveConfig config;
    config.modelFolder = folder.string();
    config.download = false;
    config.prewarm = true;
    config.load = true;
    return config;
  }
};

TEST_F(EngineInterruptedDownload, LoadingTheFolderAgainFinishesItsDownload) {
  interruptFirstDownload("dlresume");
  const fs::path folder = mirrored("dlresume");
  ASSERT_TRUE(fs::exists(folder / "AudioEncoder.mlmodelc" / "weights.safetensors"));
  EXPECT_EQ(ZedavevOve::modelFolderState(folder), ZedavevOve::ModelFolderState::incomplete);
  ASSERT_FALSE(hub::partialDownloads(cacheOf("dlresume")).empty());
  // A partial file begun under an entity tag the hub no longer gives goes as well.
  const fs::path stale = cacheOf("dlresume") / "tokenizer.json.0123abcd.incomplete";
  hub::testing::writeFile(stale, "old");

  auto engine = ZedavevOve::create<EmulatorEngine>(folderConfig(folder));
  EXPECT_EQ(engine->modelState(), ModelState::loaded);
  EXPECT_EQ(engine->modelFolder(), folder);
  EXPECT_EQ(ZedavevOve::modelFolderState(folder), ZedavevOve::ModelFolderState::complete);
  EXPECT_TRUE(hub::partialDownloads(cacheOf("dlresume")).empty());
  // Only what was missing travelled again.
  EXPECT_GE(fileTransfers(), 1u);
  EXPECT_LT(fileTransfers(), generatedModelFiles().size());

  // Complete now: the next load does not ask the hub.
  hub.clearLog();
  ZedavevOve::create<EmulatorEngine>(folderConfig(folder), std::string(kNoHub));
  EXPECT_TRUE(hub.log().empty());
}

TEST_F(EngineInterruptedDownload, WithoutItsHubTheFolderIsNamedIncomplete) {
  interruptFirstDownload("dlstopped");
  const fs::path folder = mirrored("dlstopped");
  const std::string expected =
      "The model folder " + folder.string() +
      " is incomplete: its download stopped before the end, and the model hub " +
      std::string(kNoHub) +
      " cannot be reached to finish it: nothing answers there. Load the model again once the "
      "hub answers to finish it, or remove the folder and its partial files in " +
      cacheOf("dlstopped").string() + ".";
  // From its folder, as the app and transcribe load a model on disk, and by its name.
  EXPECT_EQ(thrownMessage([&] {
              ZedavevOve::create<EmulatorEngine>(folderConfig(folder), std::string(kNoHub));
            }),
            expected);
  EXPECT_EQ(thrownMessage([&] {
              ZedavevOve::create<EmulatorEngine>(downloadConfig("dlstopped"), std::string(kNoHub));
            }),
            expected);
  EXPECT_EQ(ZedavevOve::modelFolderState(folder), ZedavevOve::ModelFolderState::incomplete);
}

// Without a partial file: the download stopped between two files, after the decoder's
// description and before its weights (a stop just before the weights' partial file was made,
// which the failed fetch here leaves behind and the test removes). The folder still says it
// is unfinished.
TEST_F(EngineInterruptedDownload, ADownloadStoppedBetweenFilesIsIncompleteToo) {
  publishModel("oravix_vevader-dlbetween");
  hub.setRules(
      R"([{"match": "/oravix_vevader-dlbetween/TextDecoder\\.mlmodelc/weights", "method": "GET", "status": 500}])");
  EXPECT_NE(thrownMessage([&] { ZedavevOve::create<EmulatorEngine>(downloadConfig("dlbetween")); }),
            "(nothing thrown)");
  hub.setRules("[]");
  const fs::path folder = mirrored("dlbetween");
  ASSERT_TRUE(fs::exists(folder / "TextDecoder.mlmodelc" / "model.json"));
  for (const fs::path& partial : hub::partialDownloads(cacheOf("dlbetween"))) fs::remove(partial);
  EXPECT_EQ(ZedavevOve::modelFolderState(folder), ZedavevOve::ModelFolderState::incomplete);

  auto engine = ZedavevOve::create<EmulatorEngine>(folderConfig(folder));
  EXPECT_EQ(engine->modelState(), ModelState::loaded);
  EXPECT_EQ(ZedavevOve::modelFolderState(folder), ZedavevOve::ModelFolderState::complete);
}

TEST_F(EngineInterruptedDownload, FolderStates) {
  using State = ZedavevOve::ModelFolderState;
  const fs::path repo = home.path() / "states" / "models" / "owner" / "repo";
  const fs::path cache = repo / ".cache" / "modelhub" / "download";
  const auto writeModel = [](const fs::path& folder) {
    for (const auto& [relative, bytes] : generatedModelFiles()) {
      hub::testing::writeFile(folder / relative, bytes);
    }
  };
  // A model made by hand, but for the file or folder at `relative`.
  const auto without = [&](const std::string& relative) {
    return [=](const fs::path& folder) {
      writeModel(folder);
      fs::remove_all(folder / relative);
    };
  };
  const std::string weights = "TextDecoder.mlmodelc/weights.safetensors";
  const std::string prefillWeights = "TextDecoderContextPrefill.mlmodelc/weights.safetensors";
  const std::string otherSha(64, 'a');
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder)> make;
    State state;
    bool unfinished = false;
  };
  const std::vector<Case> cases = {
      {"absent", [](const fs::path&) {}, State::absent},
      {"hand-made", writeModel, State::complete},
      {"empty", [](const fs::path& f) { fs::create_directories(f); }, State::lacksModels},
      {"hand-made-without-tokenizer", without("tokenizer.json"), State::lacksModels},
      {"hand-made-without-decoder-weights", without(weights), State::lacksModels},
      {"mirrored",
       [&](const fs::path& f) {
         writeModel(f);
         hub::testing::writeFile(cache / "mirrored" / "tokenizer.json.metadata", "x");
       },
       State::complete},
      // A download that stopped after every required file came: complete, to be finished.
      {"marked",
       [&](const fs::path& f) {
         writeModel(f);
         hub::testing::writeFile(f / ".download-unfinished", "");
       },
       State::complete, true},
      // A partial file of a file that is not required and missing.
      {"partial",
       [&](const fs::path& f) {
         writeModel(f);
         hub::testing::writeFile(cache / "partial" / "a" / "b.bin.0123.incomplete", "");
       },
       State::complete, true},
      // A stale partial file of a required file that is whole (left by another revision's
      // download, or before the model was copied in by hand): it does not count, and goes once
      // the hub is asked.
      {"stale-partial",
       [&](const fs::path& f) {
         writeModel(f);
         hub::testing::writeFile(cache / "stale-partial" / (weights + ".0123.incomplete"), "");
       },
       State::complete, true},
      // The prefill model is loaded whenever its folder is there: its files are required then.
      {"hand-made-without-prefill-weights", without(prefillWeights), State::lacksModels},
      {"mirrored-without-prefill-weights",
       [&](const fs::path& f) {
         writeModel(f);
         fs::remove(f / prefillWeights);
         hub::testing::writeFile(cache / "mirrored-without-prefill-weights" / "x.metadata", "x");
       },
       State::incomplete},
      {"hand-made-without-prefill", without("TextDecoderContextPrefill.mlmodelc"), State::complete},
      {"partial-of-a-missing-required-file",
       [&](const fs::path& f) {
         writeModel(f);
         fs::remove(f / weights);
         hub::testing::writeFile(
             cache / "partial-of-a-missing-required-file" / (weights + ".0123.incomplete"), "");
       },
       State::incomplete, true},
      // The copy's record holds a SHA-256 it was never checked against, and does not hash to.
      {"partial-beside-an-unchecked-copy",
       [&](const fs::path& f) {
         writeModel(f);
         const fs::path own = cache / "partial-beside-an-unchecked-copy";
         hub::testing::writeFile(own / (weights + ".metadata"),
                                 "c\n" + otherSha + "\n1700000000.0\n");
         hub::testing::writeFile(own / (weights + "." + otherSha + ".incomplete"), "");
       },
       State::incomplete, true},
      {"mirrored-without-decoder",
       [&](const fs::path& f) {
         writeModel(f);
         fs::remove_all(f / "TextDecoder.mlmodelc");
         hub::testing::writeFile(cache / "mirrored-without-decoder" / "x.metadata", "x");
       },
       State::incomplete},
      {"marked-without-tokenizer",
       [&](const fs::path& f) {
         writeModel(f);
         fs::remove(f / "tokenizer_config.json");
         hub::testing::writeFile(f / ".download-unfinished", "");
       },
       State::incomplete, true},
  };
  for (const Case& c : cases) {
    const fs::path folder = repo / c.name;
    c.make(folder);
    EXPECT_EQ(ZedavevOve::modelFolderState(folder), c.state) << c.name;
    EXPECT_EQ(ZedavevOve::modelFolderState(folder.string() + "/"), c.state) << c.name;
    EXPECT_EQ(ZedavevOve::inspectModelFolder(folder).unfinished, c.unfinished) << c.name;
  }
  // A folder that no download began is not downloaded: loading it names what is missing.
  hub.clearLog();
  EXPECT_EQ(thrownMessage([&] {
              ZedavevOve::create<EmulatorEngine>(folderConfig(repo / "empty"));
            }).rfind("Model file not found at ", 0),
            0u);
  EXPECT_TRUE(hub.log().empty());
  // An incomplete folder outside the mirror the engine downloads into is not finished by it.
  const fs::path incomplete = repo / "partial-of-a-missing-required-file";
  EXPECT_EQ(thrownMessage([&] { ZedavevOve::create<EmulatorEngine>(folderConfig(incomplete)); }),
            "The model folder " + incomplete.string() +
                " is incomplete: its download stopped before the end. Finish it with the tool "
                "that began it, or remove the folder and its partial files in " +
                (cache / incomplete.filename()).string() + ".");
  EXPECT_TRUE(hub.log().empty());
  // A complete folder with a stopped download outside the mirror loads as it is.
  auto engine = ZedavevOve::create<EmulatorEngine>(folderConfig(repo / "marked"));
  EXPECT_EQ(engine->modelState(), ModelState::loaded);
  EXPECT_TRUE(hub.log().empty());
}

// A mirrored folder whose every required file is there and whole loads without its hub, beside
// a stale partial file or with the mark of a download under way; with its hub, the stopped
// download is finished first.
TEST_F(EngineInterruptedDownload, AFolderWithEveryRequiredFileLoadsWithoutItsHub) {
  publishModel("oravix_vevader-dlwhole");
  ZedavevOve::create<EmulatorEngine>(downloadConfig("dlwhole"));
  const fs::path folder = mirrored("dlwhole");
  const fs::path stale =
      cacheOf("dlwhole") / "TextDecoder.mlmodelc" / "weights.safetensors.0123abcd.incomplete";
  const fs::path mark = folder / ".download-unfinished";
  struct Case {
    std::string name;
    std::vector<fs::path> left;
  };
  for (const Case& c :
       std::vector<Case>{{"stale partial", {stale}}, {"mark", {mark}}, {"both", {stale, mark}}}) {
    for (const fs::path& file : c.left) hub::testing::writeFile(file, "");
    EXPECT_EQ(ZedavevOve::modelFolderState(folder), ZedavevOve::ModelFolderState::complete)
        << c.name;
    auto engine = ZedavevOve::create<EmulatorEngine>(folderConfig(folder), std::string(kNoHub));
    EXPECT_EQ(engine->modelState(), ModelState::loaded) << c.name;
    EXPECT_EQ(engine->modelFolder(), folder) << c.name;
  }
  // With the hub the stopped download is finished: nothing travels, and what stopped
  // downloads left goes: the mark, and partial files and metadata temporaries no process
  // holds, also without the mark.
  const fs::path temporary = cacheOf("dlwhole") / ".tokenizer.json.metadata.Ab12Cd";
  for (const bool withMark : {false, true}) {
    hub::testing::writeFile(stale, "");
    hub::testing::writeFile(temporary, "");
    if (withMark) hub::testing::writeFile(mark, "");
    EXPECT_TRUE(ZedavevOve::inspectModelFolder(folder).unfinished) << withMark;
    hub.clearLog();
    auto engine = ZedavevOve::create<EmulatorEngine>(folderConfig(folder));
    EXPECT_EQ(engine->modelState(), ModelState::loaded) << withMark;
    EXPECT_EQ(fileTransfers(), 0u) << withMark;
    EXPECT_FALSE(fs::exists(mark)) << withMark;
    EXPECT_FALSE(fs::exists(stale)) << withMark;
    EXPECT_FALSE(fs::exists(temporary)) << withMark;
    EXPECT_FALSE(ZedavevOve::inspectModelFolder(folder).unfinished) << withMark;
  }
}

// A required file cut short or grown since its download, or a folder in its place, makes a
// mirrored folder incomplete: without the hub loading it names it so, with the hub the file is
// fetched again. One that cannot be read makes it unreadable, naming the file.
TEST_F(EngineInterruptedDownload, DamagedRequiredFilesAreNotComplete) {
  using State = ZedavevOve::ModelFolderState;
  publishModel("oravix_vevader-dldamaged");
  ZedavevOve::create<EmulatorEngine>(downloadConfig("dldamaged"));
  const fs::path folder = mirrored("dldamaged");
  const fs::path weights = folder / "TextDecoder.mlmodelc" / "weights.safetensors";
  const std::string whole = hub::testing::readFile(weights);
  ASSERT_EQ(ZedavevOve::modelFolderState(folder), State::complete);
  struct Case {
    std::string name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"cut short", [&] { fs::resize_file(weights, whole.size() / 2); }},
      {"grown", [&] { hub::testing::writeFile(weights, whole + "x"); }},
      {"a folder",
       [&] {
         fs::remove(weights);
         hub::testing::writeFile(weights / "x", "");
       }},
  };
  for (const Case& c : cases) {
    c.damage();
    EXPECT_EQ(ZedavevOve::modelFolderState(folder), State::incomplete) << c.name;
    EXPECT_EQ(thrownMessage([&] {
                ZedavevOve::create<EmulatorEngine>(folderConfig(folder), std::string(kNoHub));
              }).rfind("The model folder " + folder.string() + " is incomplete: ", 0),
              0u)
        << c.name;
    hub.clearLog();
    auto engine = ZedavevOve::create<EmulatorEngine>(folderConfig(folder));
    EXPECT_EQ(engine->modelState(), ModelState::loaded) << c.name;
    EXPECT_EQ(hub::testing::readFile(weights), whole) << c.name;
    EXPECT_EQ(fileTransfers(), 1u) << c.name;
    EXPECT_EQ(ZedavevOve::modelFolderState(folder), State::complete) << c.name;
  }
  fs::permissions(weights, fs::perms::none);
  ZedavevOve::ModelFolderReport report;
  std::string message;
  {
    AsNobody nobody;
    report = ZedavevOve::inspectModelFolder(folder);
    message = thrownMessage([&] { ZedavevOve::create<EmulatorEngine>(folderConfig(folder)); });
  }
  fs::permissions(weights, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(report.state, State::unreadable);
  EXPECT_EQ(report.unreadablePath, weights);
  EXPECT_EQ(message, "The model folder " + folder.string() + " cannot be checked: the file " +
                         weights.string() + " cannot be read (Permission denied)");
}

// A folder that cannot be read makes no tool abort: its state says so and names the folder,
// and loading it fails with that. Permission bits do not stop root, so root looks as nobody.
TEST_F(EngineInterruptedDownload, AnUnreadableFolderIsReportedNotThrown) {
  const fs::path repo = home.path() / "unreadable" / "models" / "owner" / "repo";
  const fs::path folder = repo / "model";
  for (const auto& [relative, bytes] : generatedModelFiles()) {
    hub::testing::writeFile(folder / relative, bytes);
  }
  const fs::path locked = repo / ".cache" / "modelhub" / "download" / "model" / "sub";
  hub::testing::writeFile(locked / "x.bin.0123.incomplete", "");
  fs::permissions(locked, fs::perms::none);
  ZedavevOve::ModelFolderReport report;
  std::string message;
  {
    AsNobody nobody;
    report = ZedavevOve::inspectModelFolder(folder);
    message = thrownMessage([&] { ZedavevOve::create<EmulatorEngine>(folderConfig(folder)); });
  }
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(report.state, ZedavevOve::ModelFolderState::unreadable);
  EXPECT_EQ(report.unreadablePath, locked);
  EXPECT_EQ(report.problem, "Permission denied");
  EXPECT_EQ(message, "The model folder " + folder.string() + " cannot be checked: the folder " +
                         locked.string() + " cannot be read (Permission denied)");
}

// A repository whose own support table recommends a model for this very device.
class EngineSupportTable : public EngineDownload {
 protected:
  static constexpr std::string_view kRepo = "tester/dlsupport";
  static constexpr std::string_view kFolder = "models/tester/dlsupport";

  EngineSupportTable() {
    const nlohmann::json table = {
        {"name", "tester-table"},  // not part of the compiled table's name: no merge
        {"version", "1"},
        {"device_support",
         {{{"identifiers", {ProcessInfo::hwModel()}},
           {"models",
            {{"default", "oravix_vevader-dlrecommended"},
             {"supported",
              {"oravix_vevader-dlrecommended", "oravix_vevader-tiny", "oravix_vevader-base",
               "oravix_vevader-base.en"}}}}}}}};
    hub.addFile(std::string(kFolder) + "/config.json", table.dump());
    publishModel("oravix_vevader-dlrecommended", kFolder);
  }
};

TEST_F(EngineSupportTable, NoModelNamedDownloadsTheRecommendedOne) {
  auto config = downloadConfig(std::nullopt);
  config.modelRepo = std::string(kRepo);
  auto engine = ZedavevOve::create<EmulatorEngine>(config);
  EXPECT_EQ(engine->modelFolder(), modelHub() / kFolder / "oravix_vevader-dlrecommended");
}

TEST_F(EngineSupportTable, RemoteRecommendationAndAvailableModels) {
  const auto support = ZedavevOve::recommendedRemoteModels(
      std::string(kRepo), std::nullopt, std::nullopt, "config.json", hub.endpoint());
  EXPECT_EQ(support.defaultModel, "oravix_vevader-dlrecommended");

  // Overlapping globs give each name once, in model-size order.
  const auto available =
      ZedavevOve::fetchAvailableModels(std::string(kRepo), {"*base*", "*-base", "*tiny"},
                                       std::nullopt, std::nullopt, "config.json", hub.endpoint());
  EXPECT_EQ(available, (std::vector<std::string>{"oravix_vevader-tiny", "oravix_vevader-base",
                                                 "oravix_vevader-base.en"}));
  EXPECT_TRUE(ZedavevOve::fetchAvailableModels(std::string(kRepo), {}, std::nullopt, std::nullopt,
                                               "config.json", hub.endpoint())
                  .empty());
}

TEST_F(EngineDownload, UnreachableTablesFallBackToTheCompiledOne) {
  hub.setRules(R"([{"match": "^/api/", "status": 404}])");
  EXPECT_EQ(ZedavevOve::fetchModelSupportConfig("tester/none", std::nullopt, std::nullopt,
                                                "config.json", hub.endpoint()),
            Constants::fallbackModelSupportConfig());
  EXPECT_EQ(ZedavevOve::recommendedRemoteModels("tester/none", std::nullopt, std::nullopt,
                                                "config.json", hub.endpoint()),
            ZedavevOve::recommendedModels());
}

TEST(ZedavevOveStatics, DeviceAndFormattingHelpers) {
  EXPECT_FALSE(ZedavevOve::isRunningOnSimulator);
  EXPECT_EQ(ZedavevOve::deviceName(), ProcessInfo::hwModel());
  EXPECT_EQ(ZedavevOve::formatModelFiles(
                {"oravix_vevader-large-v3_turbo/a", "oravix_vevader-tiny/b", "config.json"}),
            (std::vector<std::string>{"oravix_vevader-tiny", "oravix_vevader-large-v3_turbo"}));
}

}  // namespace
}  // namespace engine
