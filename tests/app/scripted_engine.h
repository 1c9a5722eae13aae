#pragma once
// A speech engine for tests: answers each transcription from a script instead of a model, and
// remembers what it was asked. A held engine keeps every call waiting until the test answers
// it, so a test can act while a transcription is "inside the engine".
//
//   auto engine = std::make_shared<ScriptedEngine>();
//   engine->hold();
//   ... start something that transcribes ...
//   ASSERT_TRUE(engine->waitForCalls(1));
//   engine->answer({"Hello"});   // the waiting call returns one result "Hello"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/speech_engine.h"

namespace quillo::testing {

class ScriptedEngine final : public SpeechEngine {
 public:
  struct Reply {
    Reply(std::vector<std::string> texts = {}, std::string error = {})
        : texts(std::move(texts)), error(std::move(error)) {}
    std::vector<std::string> texts;  // one result per text
    std::string error;               // thrown instead, when not empty
  };
  struct Call {
    std::size_t sampleCount = 0;
    engine::DecodingOptions options;
  };

  // Every later call waits for an answer; answers given before a call are used in order.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // Undoes hold(): the call waiting now and later calls take the answers given, then the default.
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // The reply of the next call (or of the call waiting now).
  void answer(Reply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
    changed_.notify_all();
  }
  // Without hold(): what every call answers once the scripted replies are used up.
  void setDefault(Reply reply) {
    std::lock_guard lock(mutex_);
    default_ = std::move(reply);
  }
  // In place of the default: a reply made from the audio of each call, as a model hears it.
  void setHearing(std::function<Reply(const std::vector<float>&)> hearing) {
    std::lock_guard lock(mutex_);
    hearing_ = std::move(hearing);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // How often the engine was asked to give back its kept memory.
  int releases() const {
    std::lock_guard lock(mutex_);
    return releases_;
  }
  bool waitForCalls(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
  }

  std::vector<std::shared_ptr<engine::TranscriptionResult>> transcribe(
      const std::vector<float>& audioArray, const engine::DecodingOptions& options) override {
    std::unique_lock lock(mutex_);
    calls_.push_back({audioArray.size(), options});
    changed_.notify_all();
    // Bounded: a test that fails before it answers must not leave the controller's worker
    // waiting here, which would hang the test's teardown (it joins that worker) for good.
    constexpr auto kAnswerTimeout = std::chrono::seconds(60);
    if (held_ &&
        !changed_.wait_for(lock, kAnswerTimeout, [&] { return !held_ || !replies_.empty(); })) {
      throw std::runtime_error("the test gave the scripted engine no answer");
    }
    Reply reply = default_;
    if (!replies_.empty()) {
      reply = std::move(replies_.front());
      replies_.pop_front();
    } else if (hearing_) {
      reply = hearing_(audioArray);
    }
    lock.unlock();
    if (!reply.error.empty()) throw std::runtime_error(reply.error);
    std::vector<std::shared_ptr<engine::TranscriptionResult>> results;
    for (const std::string& text : reply.texts) {
      results.push_back(std::make_shared<engine::TranscriptionResult>(
          text, std::vector<engine::TranscriptionSegment>{}, "en", engine::TranscriptionTimings{}));
    }
    return results;
  }

  void releaseKeptMemory() override {
    std::lock_guard lock(mutex_);
    ++releases_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::deque<Reply> replies_;
  Reply default_;
  std::function<Reply(const std::vector<float>&)> hearing_;
  std::vector<Call> calls_;
  int releases_ = 0;
};

// Lines a component prints, collected from any thread.
class CapturedLines {
 public:
  LinePrinter printer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> get() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quillo::testing
