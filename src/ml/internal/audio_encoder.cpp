// The "AudioEncoder" network: mel features -> encoder embeddings.
//
//   [1, n_mels, 1, 2T] --conv1 k3 p1 + GELU--> [2T, d] --conv2 k3 s2 p1 + GELU--> [T, d]
//     + positional_embedding --N pre-norm blocks--> ln_post --> [1, d, 1, T] float16
//
// Activations are time-major ([T, d], one row per frame) so every product is one matmul;
// convolutions become products through an im2col matrix whose row t holds the 3-frame
// neighbourhood of every input channel (column c*3 + k), matching the weight's [d, c, k].

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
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
// Query rows per attention task: their scores against 1500 frames (about 0.4 MB) stay in the
// core's L2 cache, and each task's borrowed block is no larger than an MLP row block's.
constexpr std::int64_t kQueryBlock = 64;

struct EncoderBlock {
  LayerNormWeights attentionNorm;
  LayerNormWeights mlpNorm;
};

// The weights of every product, packed for one precision.
struct PreparedBlock {
  PreparedLinear query, key, value, out;
  PreparedMlp mlp;
};

struct PreparedWeights {
  ProductPrecision precision = ProductPrecision::fp32;
  PreparedLinear conv1, conv2;
  std::vector<PreparedBlock> blocks;
};

class AudioEncoder final : public Network {
 public:
  AudioEncoder(std::string modelName, const nlohmann::json& p, const SafetensorsFile& file)
      : modelName_(std::move(modelName)),
        weightsPath_(file.path()),
        weightsType_(file.requiredType()) {
    mels_ = positiveParameter(modelName_, p, "n_mels");
    frames_ = positiveParameter(modelName_, p, "n_audio_ctx");
    width_ = positiveParameter(modelName_, p, "n_audio_state");
    heads_ = positiveParameter(modelName_, p, "n_audio_head");
    layers_ = positiveParameter(modelName_, p, "n_audio_layer");
    if (width_ % heads_ != 0)
      failModel(modelName_, "n_audio_state must be a multiple of n_audio_head");
    const ProductPrecision precision = productPrecision();
    // In the file's order of checks: conv1, conv2, the positions, then layer by layer.
    StoredParts stored{&positions_, &blocks_, &productWeightBytes_};
    prepared_[index(precision)] = prepare(file, precision, &stored);
    finalNorm_ = loadLayerNorm(file, "ln_post", width_);
    // The stored product weights went back to the allocator as they were packed.
    releaseFreedMemory();
  }

  // The weights as stored in the file (the products' weights are held packed instead).
  std::size_t weightBytes() const override {
    std::size_t bytes = productWeightBytes_ + positions_.bytes() + finalNorm_.bytes();
    for (const auto& b : blocks_) bytes += b.attentionNorm.bytes() + b.mlpNorm.bytes();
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
    ArrayMap outputs = encode(inputs);
    // The pass's blocks and operands were freed on many threads, to allocator arenas that
    // would keep them.
    releaseFreedMemory();
    return outputs;
  }

 private:
  static std::size_t index(ProductPrecision precision) {
    return precision == ProductPrecision::bf16 ? 1 : 0;
  }

  // What a load reads beside the products' weights, and the stored bytes of those.
  struct StoredParts {
    Tensor* positions;
    std::vector<EncoderBlock>* blocks;
    std::size_t* productBytes;
  };

  // Every product's weights read from `file` and packed for `precision`, each stored tensor
  // dropped once packed, so that the stored and the packed weights are never held whole at
  // once. At load (`stored` given) the other tensors are read in between, in the file's
  // order of checks.
  std::shared_ptr<const PreparedWeights> prepare(const SafetensorsFile& file,
                                                 ProductPrecision precision,
                                                 StoredParts* stored) const {
    auto prepared = std::make_shared<PreparedWeights>();
    prepared->precision = precision;
    std::size_t bytes = 0;
    const auto pack = [&](const Linear& linear) {
      bytes += linear.bytes();
      return PreparedLinear(linear, precision);
    };
    const auto convolution = [&](const char* name, std::int64_t channels) {
      Linear linear;
      linear.outputs = width_;
      linear.inputs = channels * kKernel;
      linear.weight = file.read(std::string(name) + ".weight", {width_, channels, kKernel});
      linear.bias = file.read(std::string(name) + ".bias", {width_});
      return pack(linear);
    };
    prepared->conv1 = convolution("conv1", mels_);
    prepared->conv2 = convolution("conv2", width_);
    if (stored != nullptr)
      *stored->positions = file.read("positional_embedding", {frames_, width_});
    prepared->blocks.resize(static_cast<std::size_t>(layers_));
    for (std::int64_t l = 0; l < layers_; ++l) {
      const std::string prefix = "blocks." + std::to_string(l);
      PreparedBlock& p = prepared->blocks[l];
      EncoderBlock norms;
      if (stored != nullptr) norms.attentionNorm = loadLayerNorm(file, prefix + ".attn_ln", width_);
      {
        const AttentionWeights attention = loadAttention(file, prefix + ".attn", width_);
        p.query = pack(attention.query);
        p.key = pack(attention.key);
        p.value = pack(attention.value);
        p.out = pack(attention.out);
      }
      if (stored != nullptr) norms.mlpNorm = loadLayerNorm(file, prefix + ".mlp_ln", width_);
      const MlpWeights mlp = loadMlp(file, prefix + ".mlp", width_);
      p.mlp.up = pack(mlp.up);
      p.mlp.down = pack(mlp.down);
      if (stored != nullptr) stored->blocks->push_back(std::move(norms));
    }
    if (stored != nullptr) *stored->productBytes = bytes;
    return prepared;
  }

  // The weights packed at load. When the precision has changed since (tests and benchmarks
  // force fp32), they are read again from the weights file and packed for it too, once, and
  // kept beside the first; a file changed or gone since the load fails that pass.
  std::shared_ptr<const PreparedWeights> preparedFor(ProductPrecision precision) const {
    std::lock_guard<std::mutex> lock(preparedMutex_);
    auto& prepared = prepared_[index(precision)];
    if (!prepared) {
      const SafetensorsFile file(weightsPath_, modelName_, weightsType_);
      prepared = prepare(file, precision, nullptr);
    }
    return prepared;
  }

  ArrayMap encode(const ArrayMap& inputs) const {
    const std::shared_ptr<const PreparedWeights> prepared = preparedFor(productPrecision());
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
    linearRows(pool_, inFrames, columns1.data(), prepared->conv1, hidden1.data(), false);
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
    linearRows(pool_, frames_, columns2.data(), prepared->conv2, x.data(), false);
    columns2 = FloatBuffer();
    gelu(pool_, frames_ * width_, x.data());
    pool_.parallelFor(frames_, kRowGrain, [&](std::int64_t begin, std::int64_t end) {
      storedAxpy(1.0f, positions_.span().offset(begin * width_), x.data() + begin * width_,
                 (end - begin) * width_);
    });

    Scratch scratch(frames_, width_, heads_, prepared->precision,
                    std::max(static_cast<std::size_t>(kQueryBlock * frames_),
                             static_cast<std::size_t>(kBf16RowBlock * kMlpExpansion * width_)));
    for (std::size_t l = 0; l < blocks_.size(); ++l) {
      runBlock(blocks_[l], prepared->blocks[l], x, scratch);
    }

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

  // A pass's per-layer activations, [T x d] each. The attention context reuses `normed`,
  // which is no longer read once q, k and v are computed. The keys become product operands
  // before the values are computed, so the values reuse `key`. Tasks borrow `blocks` for one
  // query block's scores or one row block's MLP hidden rows, which are never held whole.
  struct Scratch {
    Scratch(std::int64_t frames, std::int64_t width, std::int64_t heads, ProductPrecision precision,
            std::size_t blockFloats)
        : precision(precision),
          normed(frames * width),
          query(frames * width),
          key(frames * width),
          blocks(blockFloats),
          keys(heads),
          values(heads) {}
    ProductPrecision precision;
    FloatBuffer normed, query, key;
    ScratchBlocks blocks;
    std::vector<ProductOperand> keys, values;  // per head
  };

  void runBlock(const EncoderBlock& block, const PreparedBlock& prepared, FloatBuffer& x,
                Scratch& s) const {
    const std::int64_t T = frames_;
    const std::int64_t d = width_;
    const std::int64_t headWidth = d / heads_;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));

    layerNormRows(pool_, T, d, x.data(), s.normed.data(), block.attentionNorm);
    linearRows(pool_, T, s.normed.data(), prepared.query, s.query.data(), false);
    linearRows(pool_, T, s.normed.data(), prepared.key, s.key.data(), false);
    float* context = s.normed.data();
    // Each head's keys and values as product operands, shared by its query blocks.
    auto& keys = s.keys;
    auto& values = s.values;
    pool_.parallelFor(heads_, 1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t h = begin; h < end; ++h) {
        keys[h].fill(s.key.data() + h * headWidth, T, headWidth, d, true, s.precision);
      }
    });
    linearRows(pool_, T, s.normed.data(), prepared.value, s.key.data(), false);
    pool_.parallelFor(heads_, 1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t h = begin; h < end; ++h) {
        values[h].fill(s.key.data() + h * headWidth, headWidth, T, d, false, s.precision);
      }
    });
    // One task per (head, block of query rows): its scores [rows x T] stay in the core's
    // own cache between the two products and the softmax.
    const std::int64_t blocks = (T + kQueryBlock - 1) / kQueryBlock;
    pool_.parallelFor(heads_ * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
      ScratchBlocks::Loan block(s.blocks);
      float* scores = block.data();
      for (std::int64_t task = begin; task < end; ++task) {
        const std::int64_t h = task / blocks, column = h * headWidth;
        const std::int64_t first = (task % blocks) * kQueryBlock;
        const std::int64_t rows = std::min(kQueryBlock, T - first);
        // Unscaled into contiguous rows: the library's fast path; the softmax scales.
        keys[h].multiply(rows, s.query.data() + first * d + column, d, scores, T, false);
        for (std::int64_t r = 0; r < rows; ++r) softmax(scores + r * T, T, scale);
        values[h].multiply(rows, scores, T, context + first * d + column, d, false);
      }
    });
    linearRows(pool_, T, context, prepared.out, x.data(), true);

    layerNormRows(pool_, T, d, x.data(), s.normed.data(), block.mlpNorm);
    mlpRows(pool_, T, s.normed.data(), prepared.mlp, x.data(), s.blocks);
  }

  std::string modelName_;
  std::int64_t mels_ = 0, frames_ = 0, width_ = 0, heads_ = 0, layers_ = 0;
  Tensor positions_;
  std::vector<EncoderBlock> blocks_;
  LayerNormWeights finalNorm_;
  mutable ThreadPool pool_;
  mutable std::mutex preparedMutex_;
  std::filesystem::path weightsPath_;
  std::optional<TensorType> weightsType_;
  std::size_t productWeightBytes_ = 0;  // stored bytes of the products' weights
  // Per precision (fp32, bf16); conv1 and conv2 as Linear layers over the im2col rows:
  // [d, channels * 3].
  mutable std::shared_ptr<const PreparedWeights> prepared_[2];
};

}  // namespace

std::unique_ptr<Network> makeAudioEncoder(const std::string& modelName,
                                          const nlohmann::json& hyperparameters,
                                          const SafetensorsFile& weights) {
  return std::make_unique<AudioEncoder>(modelName, hyperparameters, weights);
}

}  // namespace ml::internal
