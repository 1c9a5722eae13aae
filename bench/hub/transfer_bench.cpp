// The hub client's transfer and hashing against their bare baselines, in one binary:
//
//   download:  Downloader fetching a 200 MB file from the local hub emulator, against libcurl
//              writing the same response straight to a file (goal: client >= 80 % of it);
//              also with the file's SHA-256 stated, as the hub's files are fetched, so that
//              the partial file is hashed while it grows and checked before the move
//   hash:      HubApi::computeFileHash of the file, against one SHA-256 call over the whole
//              file mapped into memory (goal: >= 80 %)
//   throttled: the same download with and without its SHA-256 stated, with the emulator
//              sending at 50, 100 and 200 MB/s, a real network's speeds: checking must cost no
//              wall time there (goal: checked / unchecked time <= 1.02), where over loopback
//              the hash may set the pace
//
// The ratios (baseline time / client time, so 1.0 is parity) are printed at the end. The
// baseline writes each piece libcurl hands over with write(2), with the same receive buffer.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "hub/downloader.h"
#include "hub/hub_api.h"
#include "hub/hub_emulator.h"
#include "ratio_reporter.h"

namespace {

constexpr std::size_t kFileBytes = 200 * 1000 * 1000;
// The baseline gets the client's receive buffer, so only the client's own work differs.
constexpr long kReceiveBufferBytes = 512 * 1024;
constexpr const char* kRepo = "models/bench/transfer";
constexpr const char* kDownloadBaseline = "BM_DownloadBareCurl";
constexpr const char* kDownloadClient = "BM_DownloadClient";
constexpr const char* kDownloadVerified = "BM_DownloadClientVerified";
constexpr const char* kHashBaseline = "BM_HashMappedOneShot";
constexpr const char* kHashClient = "BM_ComputeFileHash";

hub::testing::HubEmulator& emulator() {
  static hub::testing::HubEmulator& hub = [&]() -> hub::testing::HubEmulator& {
    auto& shared = hub::testing::HubEmulator::shared();
    std::string content(kFileBytes, '\0');
    std::mt19937_64 generator(7);
    for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
      const auto word = generator();
      std::memcpy(content.data() + i, &word, sizeof word);
    }
    shared.addFile(std::string(kRepo) + "/weights.bin", content);
    return shared;
  }();
  return hub;
}

std::string fileUrl() {
  return emulator().endpoint() + "/bench/transfer/resolve/main/weights.bin";
}
std::filesystem::path servedFile() {
  return emulator().root() / kRepo / "weights.bin";
}

std::filesystem::path scratch(const std::string& name) {
  const auto folder = std::filesystem::temp_directory_path() / "quillo-bench-hub";
  std::filesystem::create_directories(folder);
  return folder / name;
}

size_t writeToFile(char* data, size_t size, size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  const ssize_t written = ::write(fd, data, size * count);
  return written < 0 ? 0 : static_cast<size_t>(written);
}

void BM_DownloadBareCurl(benchmark::State& state) {
  const std::string url = fileUrl();
  const auto target = scratch("bare.bin");
  CURL* curl = curl_easy_init();
  for (auto _ : state) {
    // As for the client, dropping the previous copy is not timed.
    state.PauseTiming();
    std::filesystem::remove(target);
    state.ResumeTiming();
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("transfer failed");
    ::close(fd);
  }
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void downloadWithClient(benchmark::State& state, const std::optional<std::string>& sha256) {
  const std::string url = fileUrl();
  const auto destination = scratch("client.bin");
  const auto partial = scratch("client.bin.incomplete");
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(destination);
    {
      std::FILE* empty = std::fopen(partial.c_str(), "wb");
      std::fclose(empty);
    }
    state.ResumeTiming();
    hub::Downloader downloader(destination, partial);
    auto states = downloader.download(url, std::nullopt, {}, static_cast<std::int64_t>(kFileBytes),
                                      10, 5, {}, sha256);
    for (;;) {
      const auto next = states.next();
      if (next->kind == hub::Downloader::DownloadState::Kind::completed) break;
      if (next->kind == hub::Downloader::DownloadState::Kind::failed) {
        state.SkipWithError("download failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_DownloadClient(benchmark::State& state) {
  downloadWithClient(state, std::nullopt);
}

void BM_DownloadClientVerified(benchmark::State& state) {
  static const std::string sha256 = hub::HubApi::computeFileHash(servedFile());
  downloadWithClient(state, sha256);
}

// The download at `bytesPerSecond` from the emulator, checked against its SHA-256 or not.
void downloadThrottled(benchmark::State& state, std::int64_t bytesPerSecond, bool checked) {
  static const std::string sha256 = hub::HubApi::computeFileHash(servedFile());
  emulator().setRules(R"([{"match": "/resolve/", "rate": )" + std::to_string(bytesPerSecond) +
                      "}]");
  downloadWithClient(state, checked ? std::optional<std::string>(sha256) : std::nullopt);
  emulator().setRules("[]");
}

constexpr std::int64_t kThrottles[] = {50, 100, 200};  // MB/s

std::string throttledName(std::int64_t megabytes, bool checked) {
  return "BM_Throttled" + std::to_string(megabytes) + (checked ? "Checked" : "Unchecked");
}

void BM_HashMappedOneShot(benchmark::State& state) {
  const auto path = servedFile();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct stat status {};
    ::fstat(fd, &status);
    const auto size = static_cast<std::size_t>(status.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(mapped, size, digest, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
    ::munmap(mapped, size);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_ComputeFileHash(benchmark::State& state) {
  const auto path = servedFile();
  for (auto _ : state) benchmark::DoNotOptimize(hub::HubApi::computeFileHash(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

BENCHMARK(BM_DownloadBareCurl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadClientVerified)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashMappedOneShot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ComputeFileHash)->Unit(benchmark::kMillisecond)->UseRealTime();

void printSpeedRatio(const RatioReporter& reporter, const char* label, const char* baseline,
                     const char* client) {
  // Speeds are inverse times: baseline time / client time.
  if (const auto ratio = reporter.timeRatio(baseline, client)) {
    std::printf("%s: client speed / baseline speed = %.2f (goal >= 0.80)\n", label, *ratio);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const std::int64_t megabytes : kThrottles) {
    for (const bool checked : {false, true}) {
      benchmark::RegisterBenchmark(throttledName(megabytes, checked).c_str(),
                                   [=](benchmark::State& state) {
                                     downloadThrottled(state, megabytes * 1000 * 1000, checked);
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(2);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  emulator();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printSpeedRatio(reporter, "download 200 MB", kDownloadBaseline, kDownloadClient);
  printSpeedRatio(reporter, "download 200 MB, SHA-256 checked", kDownloadBaseline,
                  kDownloadVerified);
  printSpeedRatio(reporter, "SHA-256 of 200 MB", kHashBaseline, kHashClient);
  if (const auto ratio = reporter.timeRatio(kDownloadVerified, kDownloadClient)) {
    std::printf("download 200 MB over loopback: checked / unchecked wall time = %.2f\n", *ratio);
  }
  for (const std::int64_t megabytes : kThrottles) {
    if (const auto ratio =
            reporter.timeRatio(throttledName(megabytes, true), throttledName(megabytes, false))) {
      std::printf(
          "download 200 MB at %lld MB/s: checked / unchecked wall time = %.3f (goal <= 1.02)\n",
          static_cast<long long>(megabytes), *ratio);
    }
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) {
    std::printf("load average at the end: %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  }
  std::filesystem::remove_all(scratch("").parent_path());
  benchmark::Shutdown();
  return 0;
}
