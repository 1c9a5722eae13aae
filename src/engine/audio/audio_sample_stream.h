#pragma once
// A stream of captured sample buffers with the continuation that feeds it: capture yields each
// buffer into the continuation (from the audio thread), a consumer pulls them with next(), and
// the stream ends once the continuation finishes, with or without an error.
//
//   auto [stream, continuation] = AudioSampleStream::make();
//   continuation.yield(samples);          // producer
//   while (auto buffer = stream.next()) use(*buffer);   // consumer; rethrows a finishing error
//
// Buffering is unbounded: nothing yielded is dropped. The termination handler runs once, on
// whichever thread ends the stream first: the producer finishing it, or the consumer dropping
// its stream object. It must not be called from inside a capture callback that the handler
// itself waits for (stopping capture from there would wait on itself).

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace engine {

namespace internal {

struct SampleStreamState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<float>> pending;
  bool finished = false;
  std::exception_ptr error;
  std::function<void()> onTermination;

  // Marks the stream finished and runs the handler (outside the lock) the first time.
  void terminate(std::exception_ptr failure);
};

}  // namespace internal

class AudioSampleContinuation {
 public:
  // Queues one buffer; ignored once the stream has ended.
  void yield(std::vector<float> samples) const;
  // Ends the stream; the consumer sees the queued buffers, then the end (or `error`).
  void finish(std::exception_ptr error = nullptr) const;
  // Runs when the stream ends or its consumer goes away. Set before producing.
  void setOnTermination(std::function<void()> handler) const;

 private:
  friend class AudioSampleStream;
  explicit AudioSampleContinuation(std::shared_ptr<internal::SampleStreamState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<internal::SampleStreamState> state_;
};

class AudioSampleStream {
 public:
  static std::pair<AudioSampleStream, AudioSampleContinuation> make();

  AudioSampleStream(AudioSampleStream&&) = default;
  AudioSampleStream& operator=(AudioSampleStream&&) = default;
  // Dropping the stream ends it for the producer too.
  ~AudioSampleStream();

  // The next buffer, waiting for one; absent at the end. Rethrows the finishing error once
  // every queued buffer has been taken.
  std::optional<std::vector<float>> next();

 private:
  explicit AudioSampleStream(std::shared_ptr<internal::SampleStreamState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<internal::SampleStreamState> state_;
};

}  // namespace engine
