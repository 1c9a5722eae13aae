#pragma once
// Runs tools/hub-emulator on 127.0.0.1 for the hub client's tests: a local hub serving the
// repositories under root(), with switches (rules) for failures and a log of the requests.
//
//   HubEmulator& hub = HubEmulator::shared();
//   hub.addFile("models/owner/repo/config.json", "{}");
//   hub.setRules(R"([{"match": "/resolve/", "status": 404}])");
//   HubApi api({.downloadBase = base, .endpoint = hub.endpoint()});

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "hub/http.h"
#include "support/child_process.h"

namespace hub::testing {

// Used by the tests and the benchmarks alike, so it needs nothing of GoogleTest.
class HubEmulator {
 public:
  // One emulator for the whole test program, started on first use.
  static HubEmulator& shared() {
    static HubEmulator emulator;
    return emulator;
  }

  ~HubEmulator() {
    process_.stop();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  const std::string& endpoint() const { return endpoint_; }
  int port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }

  // Writes a file of a repository: "models/<owner>/<name>/<file>".
  void addFile(const std::string& relative, const std::string& content) const {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // Replaces the switches; "[]" clears them.
  void setRules(const std::string& rulesJson) const { post("/_control", rulesJson); }
  void clearLog() const { post("/_log/clear", ""); }
  // Every request since the last clearLog(): {"method", "path", "headers"}.
  nlohmann::json log() const {
    internal::HttpRequest request;
    request.url = endpoint_ + "/_log";
    return nlohmann::json::parse(internal::exchange(request, {}, {}).body);
  }
  // The requests whose path contains `part`.
  std::vector<nlohmann::json> requests(const std::string& part) const {
    std::vector<nlohmann::json> found;
    for (const auto& entry : log()) {
      if (entry["path"].get<std::string>().find(part) != std::string::npos) found.push_back(entry);
    }
    return found;
  }

 private:
  HubEmulator() {
    root_ = std::filesystem::temp_directory_path() /
            ("quillo-hub-emulator-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    // It prints "PORT <n>" once it listens; its errors reach the test log.
    if (!process_.start({.arguments = {"python3", QUILLO_HUB_EMULATOR, "--root", root_.string()},
                         .standardError = quillo_test::ChildProcess::kInherit,
                         .announcementFd = STDOUT_FILENO})) {
      throw std::runtime_error("cannot start the hub emulator");
    }
    const auto line = process_.readAnnouncement(kStartTimeout);
    if (!line || std::sscanf(line->c_str(), "PORT %d", &port_) != 1) {
      throw std::runtime_error("the hub emulator did not start");
    }
    endpoint_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  void post(const std::string& path, const std::string& body) const {
    internal::HttpRequest request;
    request.method = "POST";
    request.url = endpoint_ + path;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    const auto response = internal::exchange(request, {}, {});
    if (response.statusCode != 200) throw std::runtime_error("the hub emulator refused " + path);
  }

  static constexpr std::chrono::seconds kStartTimeout{60};

  std::filesystem::path root_;
  quillo_test::ChildProcess process_;
  int port_ = 0;
  std::string endpoint_;
};

}  // namespace hub::testing
