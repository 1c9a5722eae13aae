// transcribe: the speech engine's command line. Builds an engine from a model folder (or, with
// --model, from the hub's download road), transcribes each file through the engine's file
// entry point and prints one line of text per file, or writes JSON, SRT or WebVTT files.
//
//   transcribe --model-folder DIR [--language CODE] [--task transcribe|translate]
//              [--word-timestamps] [--without-timestamps] [--chunking vad] [--temperature T]
//              [--fallback-count N] [--workers N] [--format text|json|srt|vtt]
//              [--output-dir DIR] [--max-audio-duration SECONDS] [--keep-special-tokens]
//              [--] FILE...
//   transcribe --model NAME ... FILE...        (hub endpoint: MH_ENDPOINT, else the default)
//
// After "--" every argument is a file, so a name may begin with a dash.
//
// Text, SRT and WebVTT hold the words only; --keep-special-tokens keeps the model's special
// tokens ("<|en|>", "<|0.00|>", ...) in them. JSON holds what the engine returns.
//
// A file that fails prints its error's text on standard error and, in text format, an empty
// line on standard output, so line N is still the N-th file; the exit status is then 1. What a
// file's load warns of (audio left out where the file breaks off, samples read as silence) is
// printed on standard error as a "warning: " line, and the file is still transcribed. Two
// files that would write the same result file (talk.wav and talk.mp3 both give talk.srt) are
// refused before anything is transcribed. Usage errors exit with 2.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "app/download_progress.h"
#include "base/number_format.h"
#include "engine/audio/audio_processor.h"
#include "engine/audio/result_writers.h"
#include "engine/audio/transcription_utilities.h"
#include "engine/core/decoding_options.h"
#include "engine/core/vevader_error.h"
#include "engine/zedavev_ove.h"
#include "hub/hub_api.h"
#include "platform/audio_file_reader.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

enum class Format { text, json, srt, vtt };

struct Arguments {
  std::optional<std::string> modelFolder;
  std::optional<std::string> model;
  engine::DecodingOptions options;
  Format format = Format::text;
  std::string outputDir = ".";
  double maxAudioDuration = engine::kDefaultMaxAudioSeconds;
  bool keepSpecialTokens = false;
  std::vector<std::string> files;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The usage text: on standard error after `problem`, or on standard output (exit 0) when asked
// for with --help (`problem` null).
int usage(const char* problem) {
  constexpr double kSecondsPerHour = 3600;
  constexpr int kDigits = 15;  // whole seconds print without an exponent
  const std::string defaultDuration =
      base::formatGeneral(engine::kDefaultMaxAudioSeconds, kDigits) + ", " +
      base::formatGeneral(engine::kDefaultMaxAudioSeconds / kSecondsPerHour, kDigits) + " hours";
  if (problem != nullptr) std::fprintf(stderr, "transcribe: %s\n", problem);
  std::fprintf(problem != nullptr ? stderr : stdout,
               "usage: transcribe (--model-folder DIR | --model NAME) [--language CODE]\n"
               "       [--task transcribe|translate] [--word-timestamps] [--without-timestamps]\n"
               "       [--chunking vad] [--temperature T] [--fallback-count N] [--workers N]\n"
               "       [--format text|json|srt|vtt] [--output-dir DIR] [--keep-special-tokens]\n"
               "       [--max-audio-duration SECONDS (default %s)] [--] FILE...\n"
               "Text, srt and vtt hold the words only unless --keep-special-tokens is given;\n"
               "json holds what the engine returns.\n",
               defaultDuration.c_str());
  return problem != nullptr ? kUsage : 0;
}

// The whole of `text` as a number, or a usage error naming the flag.
std::int64_t integerArgument(const std::string& flag, const std::string& text) {
  std::size_t used = 0;
  std::int64_t value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) throw UsageError(flag + " needs a whole number");
  return value;
}

// Read with "." whatever the locale.
float floatArgument(const std::string& flag, const std::string& text) {
  float value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    throw UsageError(flag + " needs a finite number");
  }
  return value;
}

Arguments parse(int argc, char** argv) {
  Arguments args;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded) {
      args.files.push_back(arg);
      continue;
    }
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(arg + " needs a value");
      return argv[++i];
    };
    // An empty name is no folder and no model (the engine would take any model for it).
    auto name = [&]() -> std::string {
      std::string text = value();
      if (text.empty()) throw UsageError(arg + " needs a value");
      return text;
    };
    if (arg == "--model-folder") {
      args.modelFolder = name();
    } else if (arg == "--model") {
      args.model = name();
    } else if (arg == "--language") {
      args.options.language = value();
    } else if (arg == "--task") {
      const std::string task = value();
      if (task == "transcribe") {
        args.options.task = engine::DecodingTask::transcribe;
      } else if (task == "translate") {
        args.options.task = engine::DecodingTask::translate;
      } else {
        throw UsageError("--task is transcribe or translate");
      }
    } else if (arg == "--word-timestamps") {
      args.options.wordTimestamps = true;
    } else if (arg == "--without-timestamps") {
      args.options.withoutTimestamps = true;
    } else if (arg == "--chunking") {
      if (value() != "vad") throw UsageError("--chunking takes vad");
      args.options.chunkingStrategy = engine::ChunkingStrategy::vad;
    } else if (arg == "--temperature") {
      args.options.temperature = floatArgument(arg, value());
    } else if (arg == "--fallback-count") {
      const auto count = integerArgument(arg, value());
      if (count < 0) throw UsageError("--fallback-count cannot be negative");
      args.options.temperatureFallbackCount = count;  // 0: no temperature fallback
    } else if (arg == "--workers") {
      const auto count = integerArgument(arg, value());
      if (count < 0) throw UsageError("--workers cannot be negative");
      args.options.concurrentWorkerCount = count;  // 0: every chunk at once
    } else if (arg == "--format") {
      const std::string format = value();
      if (format == "text") {
        args.format = Format::text;
      } else if (format == "json") {
        args.format = Format::json;
      } else if (format == "srt") {
        args.format = Format::srt;
      } else if (format == "vtt") {
        args.format = Format::vtt;
      } else {
        throw UsageError("--format is text, json, srt or vtt");
      }
    } else if (arg == "--output-dir") {
      args.outputDir = value();
    } else if (arg == "--max-audio-duration") {
      const std::string text = value();
      double seconds = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
          seconds <= 0) {
        throw UsageError("--max-audio-duration needs a positive number of seconds");
      }
      args.maxAudioDuration = seconds;
    } else if (arg == "--keep-special-tokens") {
      args.keepSpecialTokens = true;
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw UsageError("unknown option " + arg);
    } else {
      args.files.push_back(arg);
    }
  }
  if (args.modelFolder.has_value() == args.model.has_value()) {
    throw UsageError("give exactly one of --model-folder and --model");
  }
  if (args.files.empty()) throw UsageError("no audio files given");
  if (args.format != Format::text) {
    // One result file per stem: a second file of the same stem would replace the first's.
    std::unordered_map<std::string, std::string> byStem;
    for (const std::string& file : args.files) {
      const auto [at, added] = byStem.emplace(std::filesystem::path(file).stem().string(), file);
      if (!added) {
        throw UsageError(at->second + " and " + file + " would both write " + at->first +
                         " results; transcribe them in separate runs or rename one");
      }
    }
  }
  // The words only, unless asked otherwise; JSON keeps the engine's own text.
  if (args.format != Format::json) args.options.skipSpecialTokens = !args.keepSpecialTokens;
  return args;
}

// The download road talks to the hub the hub client would choose by itself: MH_ENDPOINT when
// set, else its default. This lets the command line reach a local hub as well.
class CommandLineEngine : public engine::ZedavevOve {
 public:
  void setupModels(const std::optional<std::string>& model,
                   const std::optional<std::filesystem::path>& downloadBase,
                   const std::optional<std::string>& modelRepo,
                   const std::optional<std::string>& modelToken,
                   const std::optional<std::string>& modelFolder, bool download,
                   const std::string& remoteConfigName, const std::string& /*endpoint*/) override {
    ZedavevOve::setupModels(model, downloadBase, modelRepo, modelToken, modelFolder, download,
                            remoteConfigName, hub::HubApi::hubEndpointFromEnv());
  }
};

// One line of text however many results or lines the transcription has.
std::string oneLine(const std::string& text) {
  std::string line;
  for (const char c : text) {
    const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (space && (line.empty() || line.back() == ' ')) continue;
    line += space ? ' ' : c;
  }
  if (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::unique_ptr<engine::ResultWriting> writerFor(Format format, const std::string& folder) {
  switch (format) {
    case Format::json:
      return std::make_unique<engine::WriteJSON>(folder);
    case Format::srt:
      return std::make_unique<engine::WriteSRT>(folder);
    case Format::vtt:
      return std::make_unique<engine::WriteVTT>(folder);
    case Format::text:
      break;
  }
  return nullptr;
}

// The error once with the file's name. The engine's errors about an audio file carry the path
// they concern and name it in their message; every other message (a writer's, a decoder's)
// gets the name in front.
std::string errorNamingFile(const std::string& file, const std::exception& error) {
  const std::string message = error.what();
  if (const auto* engineError = dynamic_cast<const engine::VevaderError*>(&error);
      engineError != nullptr && engineError->path() == file) {
    return message;
  }
  if (const auto* fileError = dynamic_cast<const platform::AudioFileError*>(&error);
      fileError != nullptr && fileError->path() == file) {
    return message;
  }
  return file + ": " + message;
}

// Transcribes one file and prints or writes it; throws what the engine or the writer fails with.
void transcribeFile(engine::ZedavevOve& engine, const Arguments& args, const std::string& file) {
  const engine::TranscriptionResults results = engine.transcribe(file, args.options);
  // Only a chunked file whose every chunk failed comes back empty.
  if (results.empty()) throw std::runtime_error("No transcription results");
  std::vector<std::shared_ptr<const engine::TranscriptionResult>> parts(results.begin(),
                                                                        results.end());
  // A file chunked at silences comes back as one result per chunk.
  const auto result = parts.size() == 1
                          ? std::const_pointer_cast<engine::TranscriptionResult>(results.front())
                          : engine::mergeTranscriptionResults(parts);
  const auto writer = writerFor(args.format, args.outputDir);
  if (!writer) {
    std::printf("%s\n", oneLine(result->text()).c_str());
    std::fflush(stdout);
    return;
  }
  const auto written = writer->write(*result, std::filesystem::path(file).stem().string());
  if (!written.ok()) std::rethrow_exception(written.error());
}

// "base, small", or "none".
std::string listed(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "none" : text;
}

// The models of the folders named kModelFolderPrefix + <model>.
std::set<std::string> modelNames(const std::vector<std::string>& folders) {
  const std::string_view prefix = engine::ZedavevOve::kModelFolderPrefix;
  std::set<std::string> names;
  for (const std::string& folder : folders) {
    if (folder.size() > prefix.size() && folder.starts_with(prefix)) {
      names.insert(folder.substr(prefix.size()));
    }
  }
  return names;
}

// What a failed first download of `model` says, the engine's message being `engineMessage`.
// Only a name that is nowhere (no folder of that name on disk, and the hub answered without it)
// is called unknown, with the names there are. Otherwise the engine's own message stands, as
// the app shows it: it tells why the download failed (the hub cannot be reached, the folder
// it left is incomplete). When the hub could not be asked and no folder on disk has that name,
// the models on disk follow it.
std::string downloadFailure(const std::string& model, const std::string& engineMessage) {
  // The folder every model's folder is in, whatever `model` holds ("../x", "a/b").
  const std::filesystem::path repoFolder =
      engine::ZedavevOve::mirroredModelFolder(std::string()).parent_path();
  std::vector<std::string> folders;
  std::error_code error;
  for (std::filesystem::directory_iterator it(repoFolder, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code kind;
    if (it->is_directory(kind)) folders.push_back(it->path().filename().string());
  }
  const std::set<std::string> onDiskNames = modelNames(folders);
  // A download of it began (and left its folder): the engine's message is about that folder.
  if (onDiskNames.contains(model)) return engineMessage;
  const std::string onDisk = listed(onDiskNames) + " (in " + repoFolder.string() + ")";
  const std::string endpoint = hub::HubApi::hubEndpointFromEnv();
  std::vector<std::string> files;
  try {
    hub::HubApiOptions options;
    options.endpoint = endpoint;
    const hub::HubApi api(std::move(options));
    files = api.getFilenames(
        hub::Repo{std::string(engine::ZedavevOve::kDefaultModelRepo), hub::RepoType::models},
        std::string(engine::ZedavevOve::kDefaultRevision), {});
  } catch (const std::exception&) {
    // Whether the name exists is not known: the engine's message says what went wrong.
    return engineMessage + (engineMessage.ends_with('.') ? " " : ". ") + "The models on disk are " +
           onDisk + ".";
  }
  folders.clear();
  for (const std::string& file : files) {
    const auto slash = file.find('/');
    if (slash == std::string::npos) continue;
    folders.push_back(file.substr(0, slash));
    // The engine's search: any folder whose name ends in the model's.
    if (folders.back().ends_with(model)) return engineMessage;
  }
  return "No model named '" + model + "' exists: the models on disk are " + onDisk +
         ", the models on the hub " + endpoint + " are " + listed(modelNames(folders)) + ".";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      return usage(nullptr);
    }
  }
  Arguments args;
  try {
    args = parse(argc, argv);
  } catch (const UsageError& error) {
    return usage(error.what());
  }
  if (args.format != Format::text) {
    std::error_code ignored;
    std::filesystem::create_directories(args.outputDir, ignored);
  }

  std::shared_ptr<engine::ZedavevOve> engine;
  bool downloading = false;
  try {
    engine::ZedavevOveConfig config;
    config.verbose = false;
    config.logLevel = engine::Logging::LogLevel::none;
    config.modelFolder = args.modelFolder;
    config.model = args.model;
    if (args.model) {
      // A model mirrored before loads from its folder without the hub, as the app does; the
      // engine first finishes a download of it that stopped.
      const auto mirrored = engine::ZedavevOve::mirroredModelFolder(*args.model);
      std::error_code absent;
      if (std::filesystem::exists(mirrored, absent)) config.modelFolder = mirrored.string();
    }
    config.download = args.model.has_value() && !config.modelFolder;
    downloading = config.download;
    // A download shows how it goes on standard error, as hub-snapshot does.
    auto lines = std::make_shared<quillo::DownloadProgressLines>(
        "Downloading model '" + args.model.value_or(std::string()) + "'",
        [](std::string_view line) {
          std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        });
    if (args.model) {
      config.downloadProgress = [lines](const std::shared_ptr<base::Progress>& progress) {
        lines->report(*progress);
      };
    }
    config.audioInputConfig = engine::AudioInputConfig{.maxAudioDuration = args.maxAudioDuration};
    engine = engine::ZedavevOve::create<CommandLineEngine>(config);
  } catch (const std::exception& error) {
    const std::string message =
        args.model && downloading ? downloadFailure(*args.model, error.what()) : error.what();
    std::fprintf(stderr, "%s\n", message.c_str());
    return kFailed;
  }

  // What a load warns of (a file read only to where it breaks off, samples read as silence)
  // goes to standard error; the engine's own log stays off.
  engine::AudioProcessor::setLoadWarningHandler(
      [](const std::string& line) { std::fprintf(stderr, "warning: %s\n", line.c_str()); });
  int status = 0;
  for (const std::string& file : args.files) {
    try {
      transcribeFile(*engine, args, file);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", errorNamingFile(file, error).c_str());
      if (args.format == Format::text) {
        std::printf("\n");  // line N stays the N-th file's
        std::fflush(stdout);
      }
      status = kFailed;
    }
  }
  return status;
}
