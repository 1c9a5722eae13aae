// The "AudioEncoder" network: mel features -> encoder embeddings.
//
//   [1, n_mels, 1, 2T] --conv1 k3 p1 + GELU--> [2T, d] --conv2 k3 s2 p1 + GELU--> [T, d]
//     + positional_embedding --N pre-norm blocks--> ln_post --> [1, d, 1, T] float16
//
// Activations are time-major ([T, d], one row per frame) so every product is one sgemm;
// convolutions become products through an im2col matrix whose row t holds the 3-frame
// neighbourhood of every input channel (column c*3 + k), matching the weight's [d, c, k].

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "ml/internal/kernels.h"
#include "ml/internal/network.h"
#include "ml/internal/products.h"
#include "ml/internal/stored_kernels.h"
#include "ml/internal/transformer.h"

namespace ml::internal {

namespace {

constexpr std::int64_t kKernel = 3;
constexpr std::int64_t kConvPadding = 1;
constexpr std::int64_t kConv2Stride = 2;
constexpr std::int64_t kRowGrain = 16;
// Query rows per attention task: their scores against 1500 frames (about 0.8 MB) fit the
// core's L2 cache.
constexpr std::int64_t kQueryBlock = 128;

struct EncoderBlock {
  LayerNormWeights attentionNorm;
  AttentionWeights attention;
  LayerNormWeights mlpNorm;
  MlpWeights mlp;
};

class AudioEncoder final : public Network {
 public:
  AudioEncoder(std::string modelName, const nlohmann::json& p, const SafetensorsFile& file)
      : modelName_(std::move(modelName)) {
    mels_ = positiveParameter(modelName_, p, "n_mels");
    frames_ = positiveParameter(modelName_, p, "n_audio_ctx");
    width_ = positiveParameter(modelName_, p, "n_audio_state");
    heads_ = positiveParameter(modelName_, p, "n_audio_head");
    layers_ = positiveParameter(modelName_, p, "n_audio_layer");
    if (width_ % heads_ != 0)
      failModel(modelName_, "n_audio_state must be a multiple of n_audio_head");
    conv1_.outputs = width_;
    conv1_.inputs = mels_ * kKernel;
    conv1_.weight = file.read("conv1.weight", {width_, mels_, kKernel});
    conv1_.bias = file.read("conv1.bias", {width_});
    conv2_.outputs = width_;
    conv2_.inputs = width_ * kKernel;
    conv2_.weight = file.read("conv2.weight", {width_, width_, kKernel});
    conv2_.bias = file.read("conv2.bias", {width_});
    positions_ = file.read("positional_embedding", {frames_, width_});
    for (std::int64_t l = 0; l < layers_; ++l) {
      const std::string prefix = "blocks." + std::to_string(l);
      EncoderBlock block;
      block.attentionNorm = loadLayerNorm(file, prefix + ".attn_ln", width_);
      block.attention = loadAttention(file, prefix + ".attn", width_);
      block.mlpNorm = loadLayerNorm(file, prefix + ".mlp_ln", width_);
      block.mlp = loadMlp(file, prefix + ".mlp", width_);
      blocks_.push_back(std::move(block));
    }
    finalNorm_ = loadLayerNorm(file, "ln_post", width_);
  }

  std::size_t weightBytes() const override {
    std::size_t bytes = conv1_.bytes() + conv2_.bytes() + positions_.bytes() + finalNorm_.bytes();
    for (const auto& b : blocks_) {
      bytes += b.attentionNorm.bytes() + b.attention.bytes() + b.mlpNorm.bytes() + b.mlp.bytes();
    }
    return bytes;
  }

  ModelDescription expectedDescription() const override {
    ModelDescription d;
    d.inputDescriptionsByName.emplace(
        "melspectrogram_features",
        arrayFeature("melspectrogram_features", {1, mels_, 1, kConv2Stride * frames_},
                     MultiArrayDataType::float16));
    d.outputDescriptionsByName.emplace(
        "encoder_output_embeds", arrayFeature("encoder_output_embeds", {1, width_, 1, frames_},
                                              MultiArrayDataType::float16));
    return d;
  }

  ArrayMap run(const ArrayMap& inputs) const override {
    const std::int64_t inFrames = kConv2Stride * frames_;
    FloatBuffer mel(static_cast<std::size_t>(mels_ * inFrames));
    readFloats(modelName_, "melspectrogram_features",
               inputs.find("melspectrogram_features")->second, mel.data(), &pool_);

    // conv1 over the channel-major mel input.
    FloatBuffer columns1(static_cast<std::size_t>(inFrames * mels_ * kKernel));
    pool_.parallelFor(inFrames, kRowGrain, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t t = begin; t < end; ++t) {
        float* row = columns1.data() + t * mels_ * kKernel;
        for (std::int64_t c = 0; c < mels_; ++c) {
          for (std::int64_t k = 0; k < kKernel; ++k) {
            const std::int64_t source = t + k - kConvPadding;
            row[c * kKernel + k] =
                source >= 0 && source < inFrames ? mel[c * inFrames + source] : 0.0f;
          }
        }
      }
    });
    FloatBuffer hidden1(static_cast<std::size_t>(inFrames * width_));
    linearRows(pool_, inFrames, columns1.data(), conv1_, hidden1.data(), false);
    columns1 = FloatBuffer();
    gelu(pool_, inFrames * width_, hidden1.data());

    // conv2, stride 2, over the time-major hidden1.
    const std::int64_t span = width_ * kKernel;
    FloatBuffer columns2(static_cast<std::size_t>(frames_ * span));
    pool_.parallelFor(frames_, kRowGrain, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t t = begin; t < end; ++t) {
        float* row = columns2.data() + t * span;
        for (std::int64_t k = 0; k < kKernel; ++k) {
          const std::int64_t source = kConv2Stride * t + k - kConvPadding;
          const bool inside = source >= 0 && source < inFrames;
          const float* in = hidden1.data() + source * width_;
          for (std::int64_t c = 0; c < width_; ++c) {
            row[c * kKernel + k] = inside ? in[c] : 0.0f;
          }
        }
      }
    });
    hidden1 = FloatBuffer();
    FloatBuffer x(static_cast<std::size_t>(frames_ * width_));
    linearRows(pool_, frames_, columns2.data(), conv2_, x.data(), false);
    columns2 = FloatBuffer();
    gelu(pool_, frames_ * width_, x.data());
    pool_.parallelFor(frames_, kRowGrain, [&](std::int64_t begin, std::int64_t end) {
      storedAxpy(1.0f, positions_.span().offset(begin * width_), x.data() + begin * width_,
                 (end - begin) * width_);
    });

    Scratch scratch(frames_, width_);
    for (const auto& block : blocks_) runBlock(block, x, scratch);

    layerNormRows(pool_, frames_, width_, x.data(), x.data(), finalNorm_);
    FloatBuffer channelMajor(x.size());
    pool_.parallelFor(width_, kRowGrain, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t c = begin; c < end; ++c) {
        for (std::int64_t t = 0; t < frames_; ++t) {
          channelMajor[c * frames_ + t] = x[t * width_ + c];
        }
      }
    });
    ArrayMap outputs;
    outputs.emplace("encoder_output_embeds",
                    halfArray({1, width_, 1, frames_}, channelMajor.data()));
    return outputs;
  }

 private:
  struct Scratch {
    Scratch(std::int64_t frames, std::int64_t width)
        : normed(frames * width),
          query(frames * width),
          key(frames * width),
          value(frames * width),
          context(frames * width),
          hidden(frames * width * kMlpExpansion) {}
    FloatBuffer normed, query, key, value, context, hidden;
  };

  void runBlock(const EncoderBlock& block, FloatBuffer& x, Scratch& s) const {
    const std::int64_t T = frames_;
    const std::int64_t d = width_;
    const std::int64_t headWidth = d / heads_;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));

    layerNormRows(pool_, T, d, x.data(), s.normed.data(), block.attentionNorm);
    const auto& a = block.attention;
    linearRows(pool_, T, s.normed.data(), a.query, s.query.data(), false);
    linearRows(pool_, T, s.normed.data(), a.key, s.key.data(), false);
    linearRows(pool_, T, s.normed.data(), a.value, s.value.data(), false);
    // One task per (head, block of query rows): its scores [rows x T] stay in the core's
    // own cache between the two products and the softmax.
    const std::int64_t blocks = (T + kQueryBlock - 1) / kQueryBlock;
    if (productPrecision() == ProductPrecision::bf16) {
      // Each head's keys and values as bf16 product operands, shared by its query blocks.
      std::vector<Bf16Operand> keys(heads_), values(heads_);
      pool_.parallelFor(2 * heads_, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t task = begin; task < end; ++task) {
          const std::int64_t h = task / 2, column = h * headWidth;
          if (task % 2 == 0) {
            keys[h] = Bf16Operand::fromFloat(s.key.data() + column, T, headWidth, d, true);
          } else {
            values[h] = Bf16Operand::fromFloat(s.value.data() + column, headWidth, T, d, false);
          }
        }
      });
      pool_.parallelFor(heads_ * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
        FloatBuffer scores(static_cast<std::size_t>(kQueryBlock * T));
        for (std::int64_t task = begin; task < end; ++task) {
          const std::int64_t h = task / blocks, column = h * headWidth;
          const std::int64_t first = (task % blocks) * kQueryBlock;
          const std::int64_t rows = std::min(kQueryBlock, T - first);
          keys[h].multiply(rows, s.query.data() + first * d + column, d, scores.data(), T, false,
                           scale);
          for (std::int64_t r = 0; r < rows; ++r) softmax(scores.data() + r * T, T);
          values[h].multiply(rows, scores.data(), T, s.context.data() + first * d + column, d,
                             false);
        }
      });
    } else {
      pool_.parallelFor(heads_ * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
        FloatBuffer scores(static_cast<std::size_t>(kQueryBlock * T));
        for (std::int64_t task = begin; task < end; ++task) {
          const std::int64_t column = (task / blocks) * headWidth;
          const std::int64_t first = (task % blocks) * kQueryBlock;
          const std::int64_t rows = std::min(kQueryBlock, T - first);
          matmulTransposed(rows, T, headWidth, s.query.data() + first * d + column, d,
                           s.key.data() + column, d, scores.data(), T, false, scale);
          for (std::int64_t r = 0; r < rows; ++r) softmax(scores.data() + r * T, T);
          matmul(rows, headWidth, T, scores.data(), T, s.value.data() + column, d,
                 s.context.data() + first * d + column, d);
        }
      });
    }
    linearRows(pool_, T, s.context.data(), a.out, x.data(), true);

    layerNormRows(pool_, T, d, x.data(), s.normed.data(), block.mlpNorm);
    const std::int64_t hiddenWidth = kMlpExpansion * d;
    linearRows(pool_, T, s.normed.data(), block.mlp.up, s.hidden.data(), false);
    gelu(pool_, T * hiddenWidth, s.hidden.data());
    linearRows(pool_, T, s.hidden.data(), block.mlp.down, x.data(), true);
  }

  std::string modelName_;
  std::int64_t mels_ = 0, frames_ = 0, width_ = 0, heads_ = 0, layers_ = 0;
  Linear conv1_, conv2_;  // as Linear layers over the im2col rows: [d, channels * 3]
  Tensor positions_;
  std::vector<EncoderBlock> blocks_;
  LayerNormWeights finalNorm_;
  mutable ThreadPool pool_;
};

}  // namespace

std::unique_ptr<Network> makeAudioEncoder(const std::string& modelName,
                                          const nlohmann::json& hyperparameters,
                                          const SafetensorsFile& weights) {
  return std::make_unique<AudioEncoder>(modelName, hyperparameters, weights);
}

}  // namespace ml::internal
