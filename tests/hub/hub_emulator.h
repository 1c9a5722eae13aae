#pragma once
// Runs tools/hub-emulator on 127.0.0.1 for the hub client's tests: a local hub serving the
// repositories under root(), with switches (rules) for failures and a log of the requests.
//
//   HubEmulator& hub = HubEmulator::shared();
//   hub.addFile("models/owner/repo/config.json", "{}");
//   hub.setRules(R"([{"match": "/resolve/", "status": 404}])");
//   HubApi api({.downloadBase = base, .endpoint = hub.endpoint()});

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "hub/http.h"

extern char** environ;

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
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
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
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = QUILLO_HUB_EMULATOR;
    const std::string rootText = root_.string();
    std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                               const_cast<char*>("--root"), const_cast<char*>(rootText.c_str()),
                               nullptr};
    if (::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the hub emulator");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    FILE* output = ::fdopen(out[0], "r");
    char line[64] = {};
    if (!std::fgets(line, sizeof line, output) || std::sscanf(line, "PORT %d", &port_) != 1) {
      throw std::runtime_error("the hub emulator did not start");
    }
    std::fclose(output);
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

  std::filesystem::path root_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string endpoint_;
};

}  // namespace hub::testing
