// The "MelSpectrogram" network: 16 kHz samples -> log-mel features.
//
//   audio [n_samples] --reflect pad 200--> frames of 400 every 160 (last frame dropped)
//     --periodic Hann--> |rFFT|^2 [frames, 201] --· mel_filtersᵀ--> [frames, n_mels]
//     --log10(max(x, 1e-10)), clamp to max-8, (x+4)/4--> [1, n_mels, 1, frames] float16

#include <algorithm>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>

#include "ml/internal/fft.h"
#include "ml/internal/kernels.h"
#include "ml/internal/network.h"
#include "ml/internal/safetensors.h"
#include "ml/internal/transformer.h"
#include "ml/internal/vector_math.h"

namespace ml::internal {

namespace {

constexpr std::int64_t kFftSize = 400;    // 25 ms at 16 kHz
constexpr std::int64_t kHopLength = 160;  // 10 ms
constexpr std::int64_t kBins = kFftSize / 2 + 1;
constexpr std::int64_t kPadding = kFftSize / 2;  // centred frames
constexpr float kLogFloor = 1e-10f;
constexpr float kDynamicRange = 8.0f;  // log10 units kept below the window's maximum
constexpr float kOffset = 4.0f;
constexpr float kScale = 4.0f;
// A task's power spectra: a row block's.
constexpr std::int64_t kPowerFloats = kBf16RowBlock * kBins;

class MelSpectrogram final : public Network {
 public:
  MelSpectrogram(std::string modelName, const nlohmann::json& parameters,
                 const SafetensorsFile& weights)
      : modelName_(std::move(modelName)), fft_(kFftSize) {
    melCount_ = positiveParameter(modelName_, parameters, "n_mels");
    sampleCount_ = positiveParameter(modelName_, parameters, "n_samples");
    if (sampleCount_ % kHopLength != 0 || sampleCount_ <= kPadding) {
      failModel(modelName_, "\"n_samples\" must be a multiple of 160 above 200");
    }
    frameCount_ = sampleCount_ / kHopLength;
    // mel = power · filtersᵀ, in exact fp32 whatever the encoder's products use.
    filters_.outputs = melCount_;
    filters_.inputs = kBins;
    filters_.weight = weights.read("mel_filters", {melCount_, kBins});
    filterProduct_ = PreparedLinear(filters_, ProductPrecision::fp32);
    window_.resize(kFftSize);
    for (std::int64_t i = 0; i < kFftSize; ++i) {
      // Periodic Hann: the window of a 401-point symmetric one without its last sample.
      window_[i] = static_cast<float>(
          0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kFftSize));
    }
    registerPassArea(0, passFloats() * sizeof(float) +
                            pool_.size() * static_cast<std::size_t>(kPowerFloats) * sizeof(float));
  }

  std::size_t weightBytes() const override { return filters_.bytes(); }

  ModelDescription expectedDescription() const override {
    ModelDescription d;
    d.inputDescriptionsByName.emplace(
        "audio", arrayFeature("audio", {sampleCount_}, MultiArrayDataType::float32));
    d.outputDescriptionsByName.emplace(
        "melspectrogram_features",
        arrayFeature("melspectrogram_features", {1, melCount_, 1, frameCount_},
                     MultiArrayDataType::float16));
    return d;
  }

  ArrayMap run(const ArrayMap& inputs) const override {
    // Contiguous fp32 audio is read in place: a window's copy would be fresh pages every call.
    const MultiArray& input = inputs.find("audio")->second;
    FloatBuffer converted;
    const float* audio = nullptr;
    if (input.isContiguous() && input.dataType() == MultiArrayDataType::float32) {
      checkValues(modelName_, "audio", input, &pool_);
      audio = input.dataAs<float>();
    } else {
      converted = FloatBuffer(static_cast<std::size_t>(sampleCount_));
      readFloats(modelName_, "audio", input, converted.data(), &pool_);
      audio = converted.data();
    }

    // Per block of frames: the power spectra, held only in the task's cache, then their mel
    // energies and logarithms. The mel energies and features, and a task's power spectra, are
    // mapped blocks: freed, they are kept for the next window, whose pass lands on the pages
    // this one faulted in (see buffer.h).
    FloatBuffer pass(passFloats(), Placement::mapped);
    float* mel = pass.data();
    float* features = mel + frameCount_ * melCount_;
    ScratchBlocks powerBlocks(kPowerFloats);
    powerBlocks.reserve(pool_.size());  // as many as the last pass kept, however many ran
    const std::int64_t blocks = (frameCount_ + kBf16RowBlock - 1) / kBf16RowBlock;
    pool_.parallelFor(blocks, 1, [&](std::int64_t begin, std::int64_t end) {
      RealFft::Work work(fft_);
      ScratchBlocks::Loan power(powerBlocks);
      for (std::int64_t block = begin; block < end; ++block) {
        const std::int64_t first = block * kBf16RowBlock;
        const std::int64_t rows = std::min(kBf16RowBlock, frameCount_ - first);
        for (std::int64_t r = 0; r < rows; ++r) {
          windowedFrame(audio, first + r, work.frame());
          fft_.powerSpectrum(work, power.data() + r * kBins);
        }
        float* energies = mel + first * melCount_;
        filterProduct_.apply(rows, power.data(), energies, false);
        const std::int64_t count = rows * melCount_;
        for (std::int64_t i = 0; i < count; ++i) energies[i] = std::max(energies[i], kLogFloor);
        vectorLog10(energies, count);
      }
    });
    float maximum = -INFINITY;
    for (std::int64_t i = 0; i < frameCount_ * melCount_; ++i) maximum = std::max(maximum, mel[i]);
    const float floor = maximum - kDynamicRange;
    // [frames, n_mels] -> [n_mels, frames], the output's channel-major layout.
    for (std::int64_t t = 0; t < frameCount_; ++t) {
      for (std::int64_t m = 0; m < melCount_; ++m) {
        features[m * frameCount_ + t] =
            (std::max(mel[t * melCount_ + m], floor) + kOffset) / kScale;
      }
    }
    ArrayMap outputs;
    outputs.emplace("melspectrogram_features", halfArray({1, melCount_, 1, frameCount_}, features));
    return outputs;
  }

 private:
  // Frame `index` of the reflect-padded signal, multiplied by the window.
  void windowedFrame(const float* audio, std::int64_t index, float* out) const {
    const std::int64_t start = index * kHopLength - kPadding;
    if (start >= 0 && start + kFftSize <= sampleCount_) {
      for (std::int64_t i = 0; i < kFftSize; ++i) out[i] = audio[start + i] * window_[i];
      return;
    }
    for (std::int64_t i = 0; i < kFftSize; ++i) {
      std::int64_t j = start + i;
      if (j < 0) j = -j;
      if (j >= sampleCount_) j = 2 * (sampleCount_ - 1) - j;
      out[i] = audio[j] * window_[i];
    }
  }

  // A pass's mel energies and features.
  std::size_t passFloats() const { return static_cast<std::size_t>(2 * frameCount_ * melCount_); }

  std::string modelName_;
  std::int64_t melCount_ = 0;
  std::int64_t sampleCount_ = 0;
  std::int64_t frameCount_ = 0;
  Linear filters_;
  std::vector<float> window_;
  RealFft fft_;
  PreparedLinear filterProduct_;
  mutable ThreadPool pool_;
};

}  // namespace

std::unique_ptr<Network> makeMelSpectrogram(const std::string& modelName,
                                            const nlohmann::json& hyperparameters,
                                            const SafetensorsFile& weights) {
  return std::make_unique<MelSpectrogram>(modelName, hyperparameters, weights);
}

}  // namespace ml::internal
