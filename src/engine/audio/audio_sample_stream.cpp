/*
 * Producer and consumer share one mutex-guarded state: yield() queues a buffer and wakes next(),
 * which takes buffers oldest first, while finish() and the stream's destructor both end in
 * terminate(), where the first call decides the outcome.
 */
#include "engine/audio/audio_sample_stream.h"

namespace engine {

namespace internal {

void SampleStreamState::terminate(std::exception_ptr failure) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex);
    if (finished) return;
    finished = true;
    error = std::move(failure);
    // Taken out under the lock but run after it is released, so a handler that calls finish()
    // again returns early instead of deadlocking on this mutex.
    handler = std::move(onTermination);
  }
  changed.notify_all();
  if (handler) handler();
}

}  // namespace internal

void AudioSampleContinuation::yield(std::vector<float> samples) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished) return;
    state_->pending.push_back(std::move(samples));
  }
  state_->changed.notify_one();
}

void AudioSampleContinuation::finish(std::exception_ptr error) const {
  state_->terminate(std::move(error));
}

void AudioSampleContinuation::setOnTermination(std::function<void()> handler) const {
  std::lock_guard lock(state_->mutex);
  state_->onTermination = std::move(handler);
}

std::pair<AudioSampleStream, AudioSampleContinuation> AudioSampleStream::make() {
  auto state = std::make_shared<internal::SampleStreamState>();
  return {AudioSampleStream(state), AudioSampleContinuation(state)};
}

AudioSampleStream::~AudioSampleStream() {
  // A moved-from stream holds no state, so only the object that now owns it ends the stream.
  if (state_) state_->terminate(nullptr);
}

std::optional<std::vector<float>> AudioSampleStream::next() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return !state_->pending.empty() || state_->finished; });
  if (!state_->pending.empty()) {
    std::vector<float> buffer = std::move(state_->pending.front());
    state_->pending.pop_front();
    return buffer;
  }
  // The exchange clears the error, so it is thrown once and later calls return nullopt.
  if (state_->error) std::rethrow_exception(std::exchange(state_->error, nullptr));
  return std::nullopt;
}

}  // namespace engine
