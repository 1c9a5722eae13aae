/*
 * Drives AudioRecorder against microphones made in memory and checks what it keeps, names and
 * reports, from sample conversion to starts that block, fail or are given up. The early tests call
 * it directly: start, wait until the device has delivered its recording, stop, read. The later
 * ones pass a SerialExecutor as main thread and replace the backend with one that blocks a start
 * or keeps delivering, so that cancelling or destroying falls at a chosen moment. Those waits run
 * on flags guarded by a mutex and are mostly bounded at 20 seconds, so a start that hangs shows as
 * a failed assertion.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "app/audio_recorder.h"
#include "base/executor.h"
#include "platform/fake_audio_capture.h"

namespace quillo {
namespace {

constexpr double kToneHz = 300;
constexpr float kAmplitude = 0.4f;

// A tone of `frames` frames, identical on every channel.
std::vector<float> tone(double rate, int channels, std::size_t frames) {
  std::vector<float> v(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    // The phase comes from the frame index, not from a running sum, so rounding errors do not
    // build up over seconds of audio and the conversion test can compute the same tone
    // independently.
    const float s = kAmplitude *
                    static_cast<float>(std::sin(2 * std::numbers::pi * kToneHz * double(f) / rate));
    // Samples are interleaved: with 2 channels, frame 3 fills v[6] and v[7]. Equal channels mean a
    // mix to mono by averaging gives back the same tone at the same amplitude.
    for (int c = 0; c < channels; ++c) v[f * channels + c] = s;
  }
  return v;
}

// The result is shared because a test keeps its own pointer after handing one to the recorder: it
// waits on the device, arms failures or counts buffers through it while the recorder captures.
std::shared_ptr<platform::FakeAudioCaptureBackend> fakeMic(double rate, int channels,
                                                           std::vector<float> samples) {
  return std::make_shared<platform::FakeAudioCaptureBackend>(std::vector<platform::FakeAudioDevice>{
      {{1, "fake mic", channels, rate}, std::move(samples)}});
}

// Records the fake device's whole recording, then stops.
std::vector<float> recordAll(AudioRecorder& recorder, platform::FakeAudioCaptureBackend& mic) {
  recorder.startRecording();
  // Has to come before the stop, which would otherwise cut the recording at whatever had arrived
  // by then and make the sample counts depend on timing.
  mic.waitUntilDelivered();
  recorder.stopRecording();
  return recorder.getSamples(0);
}

TEST(RecorderFakeDeviceTest, ConvertsEachMicrophoneFormatTo16kMonoWithNothingDuplicatedOrLost) {
  struct Case {
    double rate;
    int channels;
    std::size_t frames;
  };
  // The lengths expected at 16 kHz are 32045 (88323 * 16000 / 44100 = 32044.63, rounded), 32000,
  // 16007 and 16000. Between them the cases cover a fractional ratio, a whole ratio of 3, no rate
  // change, and stereo together with a rate change.
  const Case cases[] = {
      {44100, 2, 44100 * 2 + 123},  // a partial last buffer
      {48000, 1, 48000 * 2},
      {16000, 1, 16000 + 7},
      {22050, 2, 22050},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channels");
    auto mic = fakeMic(c.rate, c.channels, tone(c.rate, c.channels, c.frames));
    AudioRecorder recorder(mic);
    const auto samples = recordAll(recorder, *mic);

    const double expected =
        std::round(double(c.frames) * AudioRecorder::kTargetSampleRate / c.rate);
    // One sample of slack allows for how a converter rounds the end of the stream. A lost or
    // repeated buffer would miss by far more.
    EXPECT_NEAR(double(samples.size()), expected, 1.0);
    EXPECT_EQ(recorder.getSampleCount(), static_cast<std::int64_t>(samples.size()));

    // Every sample where the tone puts it: a repeated or dropped buffer would shift the phase.
    constexpr std::size_t kEdge = 64;
    // Tight enough to catch a shift of a single sample: the tone changes by up to 0.4 * 2 * pi *
    // 300 / 16000 = 0.047 from one sample to the next, almost five times this limit.
    constexpr float kTolerance = 0.01f;
    float worst = 0;
    // The bound is written as a sum because samples.size() - kEdge is unsigned and would wrap to a
    // huge number for a result shorter than 64 samples.
    for (std::size_t k = kEdge; k + kEdge < samples.size(); ++k) {
      const float want =
          kAmplitude * static_cast<float>(std::sin(2 * std::numbers::pi * kToneHz * double(k) /
                                                   AudioRecorder::kTargetSampleRate));
      worst = std::max(worst, std::fabs(samples[k] - want));
    }
    EXPECT_LT(worst, kTolerance);
  }
}

TEST(RecorderFakeDeviceTest, GetSamplesReturnsTheTailOrNothing) {
  // The device already runs at 16 kHz mono, so the samples are expected back unchanged and the
  // vectors below can be compared exactly, without a tolerance.
  auto mic = fakeMic(16000, 1, {0.1f, 0.2f, 0.3f, 0.4f});
  AudioRecorder recorder(mic);
  EXPECT_TRUE(recorder.getSamples(0).empty());
  EXPECT_EQ(recorder.getSampleCount(), 0);
  recordAll(recorder, *mic);
  struct Case {
    std::int64_t from;
    std::vector<float> expected;
  };
  // The argument is the index of the first sample wanted. 4 equals the count and gives an empty
  // tail; a negative index gives nothing either, rather than counting from the end or being
  // clamped to 0. The two extreme values catch index arithmetic that would overflow.
  const Case cases[] = {
      {0, {0.1f, 0.2f, 0.3f, 0.4f}},
      {2, {0.3f, 0.4f}},
      {3, {0.4f}},
      {4, {}},
      {-1, {}},
      {INT64_MIN, {}},
      {INT64_MAX, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(recorder.getSamples(c.from), c.expected) << c.from;
}

TEST(RecorderFakeDeviceTest, StartEmptiesTheLastRecordingAndCleanupEmptiesTheBuffer) {
  auto mic = fakeMic(16000, 1, std::vector<float>(1000, 0.5f));
  AudioRecorder recorder(mic);
  recordAll(recorder, *mic);
  EXPECT_EQ(recorder.getSampleCount(), 1000);
  // If a start appended to the earlier recording, the count after this would be 2000.
  recordAll(recorder, *mic);  // no cleanup in between
  EXPECT_EQ(recorder.getSampleCount(), 1000);
  recorder.cleanup();
  EXPECT_EQ(recorder.getSampleCount(), 0);
}

TEST(RecorderFakeDeviceTest, TheRecordingNamesTheDefaultInputItCameFrom) {
  // The devices carry ids 3 and 4 and different names, so the name expected below, that of the
  // first one listed, cannot come from a fixed id or from the last entry.
  auto mic =
      std::make_shared<platform::FakeAudioCaptureBackend>(std::vector<platform::FakeAudioDevice>{
          {{3, "USB headset", 1, 16000}, std::vector<float>(100, 0.f)},
          {{4, "Built-in", 1, 16000}, std::vector<float>(100, 0.f)}});
  AudioRecorder recorder(mic);
  EXPECT_EQ(recorder.deviceName(), "");
  recordAll(recorder, *mic);
  EXPECT_EQ(recorder.deviceName(), "USB headset");
}

TEST(RecorderFakeDeviceTest, SamplesCanBeReadWhileCaptureGoesOn) {
  auto mic = fakeMic(48000, 2, tone(48000, 2, 48000 * 3));
  AudioRecorder recorder(mic);
  recorder.startRecording();
  std::int64_t last = 0;
  // The loop ends because the three seconds of sound convert to about 48000 samples, three times
  // this threshold. The rest is still to come at that point or has just arrived.
  while (recorder.getSampleCount() < 16000) {
    const std::int64_t now = recorder.getSampleCount();
    EXPECT_GE(now, last);
    last = now;
    // The result is dropped: the call is there to copy from the buffer while the capture may be
    // adding to it. Half of the current count keeps the index inside the recording.
    recorder.getSamples(now / 2);
    std::this_thread::yield();
  }
  mic->waitUntilDelivered();
  recorder.stopRecording();
  EXPECT_NEAR(double(recorder.getSampleCount()), 48000.0, 1.0);
}

TEST(RecorderFakeDeviceTest, DeviceFailuresReachTheCaller) {
  auto mic = fakeMic(16000, 1, std::vector<float>(10, 0.f));
  AudioRecorder recorder(mic);
  mic->failNextOpen("Device unavailable");
  EXPECT_THROW(recorder.startRecording(), platform::AudioCaptureError);
  EXPECT_FALSE(recorder.isCapturing());
  // The same recorder is started again after a failed start, this time failing one step later,
  // once the device has been opened. Each failure has to leave it not capturing.
  mic->failNextStart("Device busy");
  EXPECT_THROW(recorder.startRecording(), platform::AudioCaptureError);
  EXPECT_FALSE(recorder.isCapturing());
  recorder.stopRecording();  // nothing to stop: harmless
}

TEST(RecorderFakeDeviceTest, AFormatTheConverterCannotTakeIsAConverterError) {
  auto mic = fakeMic(44100.5, 1, std::vector<float>(10, 0.f));
  AudioRecorder recorder(mic);
  // A try block instead of EXPECT_THROW, because the kind of the error is checked too. An
  // exception of another type is not caught here and fails the test.
  try {
    recorder.startRecording();
    FAIL() << "expected a RecorderError";
  } catch (const RecorderError& e) {
    EXPECT_EQ(e.kind(), RecorderError::Kind::converterCreationFailed);
  }
  EXPECT_FALSE(recorder.isCapturing());
}

TEST(RecorderFakeDeviceTest, RecorderErrorsDescribeThemselves) {
  const RecorderError format(RecorderError::Kind::formatCreationFailed);
  const RecorderError converter(RecorderError::Kind::converterCreationFailed);
  // The texts are C strings, so they are compared with STREQ; EXPECT_EQ would compare the
  // pointers.
  EXPECT_STREQ(format.what(), "Could not create 16 kHz audio format");
  EXPECT_STREQ(format.caseName(), "formatCreationFailed");
  EXPECT_STREQ(converter.what(), "Could not create audio converter");
  EXPECT_STREQ(converter.caseName(), "converterCreationFailed");
  EXPECT_EQ(format, RecorderError(RecorderError::Kind::formatCreationFailed));
  EXPECT_FALSE(format == converter);
}

TEST(RecorderFakeDeviceTest, DestroyingARecorderWhileCapturingStopsCapture) {
  auto mic = fakeMic(44100, 2, tone(44100, 2, 44100 * 5));
  {
    AudioRecorder recorder(mic);
    recorder.startRecording();
  }
  // Read once the recorder's destructor has returned. A capture still running would raise the
  // count during the sleep that follows.
  const std::size_t delivered = mic->buffersDelivered();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(mic->buffersDelivered(), delivered);
}

// A microphone whose audio system answers a start only when the test lets it (a sound server
// stuck), or once the caller gives the start up.
class GatedBackend final : public platform::AudioCaptureBackend {
 public:
  explicit GatedBackend(std::shared_ptr<platform::FakeAudioCaptureBackend> mic)
      : mic_(std::move(mic)) {}
  std::vector<platform::AudioDevice> devices() override { return mic_->devices(); }
  std::optional<platform::AudioDevice> defaultDevice() override { return mic_->defaultDevice(); }
  std::unique_ptr<platform::AudioCaptureStream> open(std::optional<std::uint32_t> id,
                                                     std::size_t frames) override {
    // An empty stop token can never be triggered, so a start that comes in this way waits until
    // letThrough().
    return openCancellable(id, frames, {});
  }
  std::unique_ptr<platform::AudioCaptureStream> openCancellable(std::optional<std::uint32_t> id,
                                                                std::size_t frames,
                                                                std::stop_token cancel) override {
    {
      // The lock covers only the wait at the gate. It is released before the real open below, so
      // the test can still call letThrough() or read the counters while the device opens.
      std::unique_lock lock(mutex_);
      ++waiting_;
      wake_.notify_all();
      // Returns when the gate opens or a stop is requested on the token. The result is judged by
      // open_ afterwards, so a start cancelled just as the gate opens still goes through.
      wake_.wait(lock, cancel, [this] { return open_; });
      --waiting_;
      wake_.notify_all();
      if (!open_) {
        // Counted under the same lock as the decrement of waiting_. Whoever sees waitForWaiting(0)
        // succeed after a cancel therefore also finds this start in givenUp().
        ++givenUp_;
        throw platform::AudioCaptureError("given up");
      }
    }
    return mic_->open(id, frames);
  }
  void letThrough() {
    std::lock_guard lock(mutex_);
    // The gate stays open from here on: later starts pass without waiting, which the tests use for
    // their second and third recordings.
    open_ = true;
    wake_.notify_all();
  }
  // True once `count` starts wait here.
  bool waitForWaiting(int count) {
    std::unique_lock lock(mutex_);
    // Waits for the exact number, so 1 tells that a start has reached the gate and 0 that it has
    // left it. Returns false after 20 seconds.
    return wake_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ == count; });
  }
  int givenUp() {
    std::lock_guard lock(mutex_);
    return givenUp_;
  }

 private:
  std::shared_ptr<platform::FakeAudioCaptureBackend> mic_;
  std::mutex mutex_;
  // The _any variant is needed because the plain condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any wake_;
  bool open_ = false;
  int waiting_ = 0;
  int givenUp_ = 0;
};

// What a begun start told, on the test's stand-in for the main thread.
struct StartTold {
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  int started = 0;
  std::string error;
  // The callbacks hold a plain pointer to this object, so it has to outlive any run of them.
  std::function<void()> onWaiting() {
    return [this] {
      std::lock_guard lock(mutex);
      ++waiting;
      changed.notify_all();
    };
  }
  std::function<void(std::exception_ptr)> onStarted() {
    return [this](std::exception_ptr e) {
      std::lock_guard lock(mutex);
      ++started;
      // A null pointer means the start succeeded and leaves error empty. Otherwise rethrowing is
      // the way to get at the message inside an exception_ptr.
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& what) {
          error = what.what();
        }
      }
      changed.notify_all();
    };
  }
  template <typename Done>
  bool waitUntil(Done done) {
    std::unique_lock lock(mutex);
    // The predicate runs with the mutex held, so it may read the fields directly but must not lock
    // the mutex itself.
    return changed.wait_for(lock, std::chrono::seconds(20), done);
  }
};

// A recorder on a gated microphone of `samples` samples, with a thread standing in for the main
// thread.
struct GatedRecorder {
  explicit GatedRecorder(std::size_t samples)
      : mic(fakeMic(16000, 1, std::vector<float>(samples, 0.25f))),
        gated(std::make_shared<GatedBackend>(mic)),
        mainThread(std::make_shared<base::SerialExecutor>("main")),
        recorder(gated, mainThread) {}
  std::shared_ptr<platform::FakeAudioCaptureBackend> mic;
  std::shared_ptr<GatedBackend> gated;
  std::shared_ptr<base::SerialExecutor> mainThread;
  // Declared last, so it is built after the backend and executor it is given and destroyed before
  // this struct lets go of them. The tests also unpack the members by position, so a change of
  // order would change what their names refer to.
  AudioRecorder recorder;
};

// A start whose audio system does not answer holds no caller: beginRecording() returns while the
// start waits, the wait is told once it has lasted, and the recording begins once the audio
// system answers.
TEST(RecorderFakeDeviceTest, AStartThatWaitsHoldsNoCallerAndIsToldAsWaiting) {
  GatedRecorder g(5000);
  auto& [mic, gated, mainThread, recorder] = g;
  StartTold told;
  // Called from a separate thread so that the test thread can put a time limit on the call. The
  // inner sync returns only when beginRecording() has.
  auto begun = std::async(std::launch::async, [&] {
    mainThread->sync([&] { recorder.beginRecording(told.onWaiting(), told.onStarted()); });
  });
  // Returns while the audio system still holds the start (it never answers unless let through).
  ASSERT_EQ(begun.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(gated->waitForWaiting(1));
  ASSERT_TRUE(told.waitUntil([&] { return told.waiting == 1; }));
  EXPECT_EQ(told.started, 0);
  mainThread->sync([&] { EXPECT_TRUE(recorder.isStarting()); });
  // The gate is opened only after the waiting notice has been seen; opened earlier, the start
  // could finish before it counted as waiting.
  gated->letThrough();
  ASSERT_TRUE(told.waitUntil([&] { return told.started == 1; }));
  EXPECT_EQ(told.error, "");
  mic->waitUntilDelivered();
  mainThread->sync([&] {
    EXPECT_TRUE(recorder.isCapturing());
    EXPECT_FALSE(recorder.isStarting());
    recorder.stopRecording();
  });
  EXPECT_EQ(recorder.getSampleCount(), 5000);
  EXPECT_EQ(recorder.deviceName(), "fake mic");
}

// A start given up ends its wait at once, tells nothing, keeps nothing; the next one records.
// A failure reaches `started` as the error.
TEST(RecorderFakeDeviceTest, AStartGivenUpEndsItsWaitAndTheNextOneRecords) {
  GatedRecorder g(3000);
  auto& [mic, gated, mainThread, recorder] = g;
  StartTold first;
  mainThread->sync([&] { recorder.beginRecording(first.onWaiting(), first.onStarted()); });
  ASSERT_TRUE(gated->waitForWaiting(1));
  mainThread->sync([&] { recorder.cancelStart(); });
  // The gate is still closed here, so the wait can only have ended through the cancel.
  ASSERT_TRUE(gated->waitForWaiting(0));
  EXPECT_EQ(gated->givenUp(), 1);

  gated->letThrough();
  // A separate record for each start, so that a late callback of the cancelled one would show in
  // first and not be mistaken for the second's.
  StartTold second;
  mainThread->sync([&] { recorder.beginRecording(second.onWaiting(), second.onStarted()); });
  ASSERT_TRUE(second.waitUntil([&] { return second.started == 1; }));
  mic->waitUntilDelivered();
  mainThread->sync([&] { recorder.stopRecording(); });
  EXPECT_EQ(recorder.getSampleCount(), 3000);
  mainThread->sync([] {});  // whatever the first start could still have posted has run
  EXPECT_EQ(first.started, 0);

  // The gate is open by now, so the start reaches the fake device and its message should arrive in
  // the callback word for word.
  mic->failNextOpen("Device unavailable");
  StartTold failing;
  mainThread->sync([&] { recorder.beginRecording(failing.onWaiting(), failing.onStarted()); });
  ASSERT_TRUE(failing.waitUntil([&] { return failing.started == 1; }));
  EXPECT_EQ(failing.error, "Device unavailable");
  mainThread->sync([&] { EXPECT_FALSE(recorder.isCapturing()); });
}

// A microphone whose stream's start is held until the test lets it go, and then, before it
// returns, tells a move and delivers a buffer: a capture that speaks as its start ends.
class HeldStartBackend final : public platform::AudioCaptureBackend {
 public:
  struct Stream final : platform::AudioCaptureStream {
    explicit Stream(HeldStartBackend& backend) : backend(backend) {}
    platform::CaptureFormat format() const override { return {16000, 1}; }
    void start(Callback callback) override {
      backend.holdStart();
      const std::vector<float> samples(1600, 0.5f);
      // Empty unless onMoved() was called before the start, and calling an empty std::function
      // would throw.
      if (moved) moved("another mic");
      // The callback gets a pointer into the local vector, valid only during the call. The 1600
      // samples would show as a count of 1600 if the recorder kept them.
      callback({samples.data(), samples.size(), format()});
      // Signalled after both the move and the buffer have been handed over, so once
      // waitUntilStarted() succeeds the recorder has been told everything.
      backend.startReturns();
    }
    void stop() override {}
    void onMoved(MoveCallback callback) override { moved = std::move(callback); }
    HeldStartBackend& backend;
    MoveCallback moved;
  };

  std::vector<platform::AudioDevice> devices() override { return {device()}; }
  std::optional<platform::AudioDevice> defaultDevice() override { return device(); }
  std::unique_ptr<platform::AudioCaptureStream> open(std::optional<std::uint32_t>,
                                                     std::size_t) override {
    // The stream keeps a reference to the backend, which therefore has to outlive it.
    return std::make_unique<Stream>(*this);
  }
  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return held_; });
  }
  void letGo() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool waitUntilStarted() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return started_; });
  }

 private:
  static platform::AudioDevice device() { return {1, "held mic", 1, 16000}; }
  void holdStart() {
    std::unique_lock lock(mutex_);
    // The flags go from held to released to started and are not reset, so the backend holds a
    // single start; a second one would pass straight through.
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void startReturns() {
    std::lock_guard lock(mutex_);
    started_ = true;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  bool started_ = false;
};

// A start given up while its capture starts: what that capture hears or tells as it starts
// (a buffer, a move) counts for nothing.
TEST(RecorderFakeDeviceTest, ACaptureOfAStartGivenUpAddsAndNamesNothing) {
  auto backend = std::make_shared<HeldStartBackend>();
  auto mainThread = std::make_shared<base::SerialExecutor>("main");
  AudioRecorder recorder(backend, mainThread);
  StartTold told;
  mainThread->sync([&] { recorder.beginRecording(told.onWaiting(), told.onStarted()); });
  // Cancelling only now makes sure that the stream's start is already under way, past the point
  // where giving up could prevent it.
  ASSERT_TRUE(backend->waitUntilHeld());
  mainThread->sync([&] { recorder.cancelStart(); });
  backend->letGo();
  ASSERT_TRUE(backend->waitUntilStarted());
  // An empty job run to its end: anything the cancelled start had queued on the executor before it
  // has run by now, so the checks below do not come too early.
  mainThread->sync([] {});
  EXPECT_EQ(recorder.getSampleCount(), 0);
  EXPECT_EQ(recorder.deviceName(), "");
  EXPECT_EQ(told.started, 0);
}

// A microphone that delivers a buffer every millisecond, on a thread of its own, until stopped.
class EndlessBackend final : public platform::AudioCaptureBackend {
 public:
  struct Stream final : platform::AudioCaptureStream {
    explicit Stream(std::atomic<int>& delivered) : delivered(delivered) {}
    // Joins the thread while the stream is still whole, since its loop calls format() and uses
    // members of this object.
    ~Stream() override { stop(); }
    platform::CaptureFormat format() const override { return {16000, 1}; }
    void start(Callback callback) override {
      thread = std::jthread([this, callback = std::move(callback)](std::stop_token stop) {
        const std::vector<float> samples(16, 0.5f);
        while (!stop.stop_requested()) {
          callback({samples.data(), samples.size(), format()});
          // Counted after the callback has returned, so each count stands for a buffer the
          // recorder has finished with.
          ++delivered;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    void stop() override {
      // Makes a second call harmless: after the join the thread is no longer joinable. The
      // destructor relies on this when the stream was stopped before.
      if (thread.joinable()) {
        thread.request_stop();
        thread.join();
      }
    }
    std::atomic<int>& delivered;
    std::jthread thread;
  };

  std::vector<platform::AudioDevice> devices() override { return {device()}; }
  std::optional<platform::AudioDevice> defaultDevice() override { return device(); }
  std::unique_ptr<platform::AudioCaptureStream> open(std::optional<std::uint32_t>,
                                                     std::size_t) override {
    return std::make_unique<Stream>(delivered);
  }
  std::atomic<int> delivered = 0;

 private:
  static platform::AudioDevice device() { return {1, "endless mic", 1, 16000}; }
};

// A recorder destroyed while its start's hand-over to the main thread is still queued there:
// the capture that start began stops with the recorder, and the job later finds no recorder.
TEST(RecorderFakeDeviceTest, ARecorderDestroyedWhileItsStartIsHandedOverStopsThatCapture) {
  auto backend = std::make_shared<EndlessBackend>();
  auto mainThread = std::make_shared<base::SerialExecutor>("main");
  // Held by pointer so that the test can destroy the recorder at a chosen moment while the backend
  // and the executor live on.
  auto recorder = std::make_unique<AudioRecorder>(backend, mainThread);
  StartTold told;
  // The main thread is busy until the recorder is gone: the hand-over waits in its queue.
  std::mutex mutex;
  std::condition_variable changed;
  bool busy = true;
  mainThread->sync([&] {
    recorder->beginRecording(told.onWaiting(), told.onStarted());
    mainThread->post([&] {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return !busy; });
    });
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Ten buffers prove that the capture runs on its own thread although the main thread is blocked.
  // The deadline turns a capture that never starts into a failure instead of an endless loop.
  while (backend->delivered.load() < 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(backend->delivered.load(), 10) << "the capture did not start";
  recorder.reset();
  const int delivered = backend->delivered.load();
  // At about one buffer a millisecond, a capture left running would add dozens in this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(backend->delivered.load(), delivered);
  {
    // Released only after the recorder is gone, so that the queued jobs run without it.
    std::lock_guard lock(mutex);
    busy = false;
  }
  changed.notify_all();
  // Drains the queue before told is checked, and keeps the mutex, condition and flag in place
  // until the blocking job, which refers to them, has ended.
  mainThread->sync([] {});
  EXPECT_EQ(told.started, 0);
}

}  // namespace
}  // namespace quillo
