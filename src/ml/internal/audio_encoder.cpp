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
#include "ml/internal/vector_math.h"

namespace ml::internal {

namespace {

constexpr std::int64_t kKernel = 3;
constexpr std::int64_t kConvPadding = 1;
constexpr std::int64_t kConv2Stride = 2;
constexpr std::int64_t kRowGrain = 16;
// Query rows per attention task: their scores against 1500 frames (about 0.4 MB, and the
// weights rounded to bf16 beside them) stay in the core's L2 cache.
constexpr std::int64_t kQueryBlock = 64;

// Floats of an attention task's block: the scores, and their weights as bf16.
std::int64_t attentionBlockFloats(std::int64_t frames) {
  return kQueryBlock * frames + (kQueryBlock * frames + 1) / 2;
}

struct EncoderBlock {
  LayerNormWeights attentionNorm;
  LayerNormWeights mlpNorm;
};

// A layer norm's weights as fp32, for the loops that norm rows as they finish them.
struct FloatNorm {
  FloatBuffer gamma, beta;

  static FloatNorm of(const LayerNormWeights& norm) {
    return {norm.gamma.toFloat(), norm.beta.toFloat()};
  }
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
    shape_ = TransformerShape::read(modelName_, p, "audio");
    const ProductPrecision precision = productPrecision();
    // In the file's order of checks: conv1, conv2, the positions, then layer by layer.
    StoredParts stored{&positions_, &blocks_, &productWeightBytes_};
    prepared_[index(precision)] = prepare(file, precision, &stored);
    finalNorm_ = loadLayerNorm(file, "ln_post", shape_.width);
    for (const auto& b : blocks_) {
      norms_.push_back(FloatNorm::of(b.attentionNorm));
      norms_.push_back(FloatNorm::of(b.mlpNorm));
    }
    norms_.push_back(FloatNorm::of(finalNorm_));
    // The stored product weights went back to the allocator as they were packed.
    releaseFreedMemory();
    registerPassArea(Workspace::areaBytes(*this, precision), 0);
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
        "encoder_output_embeds",
        arrayFeature("encoder_output_embeds", {1, shape_.width, 1, frames_},
                     MultiArrayDataType::float16));
    return d;
  }

  ArrayMap run(const ArrayMap& inputs) const override {
    // The last window's cross-attention cache is done with: its block becomes this pass's area.
    reclaimIdleBlocks();
    const std::shared_ptr<const PreparedWeights> prepared = preparedFor(productPrecision());
    Workspace w(*this, prepared->precision);
    return encode(inputs, *prepared, w);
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
      linear.outputs = shape_.width;
      linear.inputs = channels * kKernel;
      linear.weight = file.read(std::string(name) + ".weight", {shape_.width, channels, kKernel});
      linear.bias = file.read(std::string(name) + ".bias", {shape_.width});
      return pack(linear);
    };
    prepared->conv1 = convolution("conv1", mels_);
    prepared->conv2 = convolution("conv2", shape_.width);
    if (stored != nullptr)
      *stored->positions = file.read("positional_embedding", {frames_, shape_.width});
    prepared->blocks.resize(static_cast<std::size_t>(shape_.layers));
    for (std::int64_t l = 0; l < shape_.layers; ++l) {
      const std::string prefix = "blocks." + std::to_string(l);
      PreparedBlock& p = prepared->blocks[l];
      EncoderBlock norms;
      if (stored != nullptr)
        norms.attentionNorm = loadLayerNorm(file, prefix + ".attn_ln", shape_.width);
      {
        const AttentionWeights attention = loadAttention(file, prefix + ".attn", shape_.width);
        p.query = pack(attention.query);
        p.key = pack(attention.key);
        p.value = pack(attention.value);
        p.out = pack(attention.out);
      }
      if (stored != nullptr) norms.mlpNorm = loadLayerNorm(file, prefix + ".mlp_ln", shape_.width);
      const MlpWeights mlp = loadMlp(file, prefix + ".mlp", shape_.width);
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

  // A pass's buffers, in one shared block (see buffer.h: the decoder's cross-attention cache
  // takes turns on its pages) that the pass gives back at its end, so that a model between
  // passes holds only its weights:
  //   x        the mel input [n_mels][2T], then the activations [T x d]
  //   staging  conv1's output [2T x d] (read while conv2 runs), then a layer's normed rows and
  //            its keys, values or queries (two [T x d] halves; the attention context reuses
  //            the normed rows), then the final norm's rows and the channel-major output
  //   blocks   one per thread, lent to tasks for one row block's im2col rows, one query
  //            block's scores or one row block's MLP hidden rows, which are never held whole
  //   operands each head's keys and values as product operands, refilled layer after layer
  struct Workspace {
    Workspace(const AudioEncoder& e, ProductPrecision precision)
        : layout(e, precision),
          area(layout.total, Placement::shared),
          blocks(layout.blockFloats, area.data() + layout.xFloats + layout.stagingFloats,
                 e.pool_.size()),
          keys(static_cast<std::size_t>(e.shape_.heads)),
          values(static_cast<std::size_t>(e.shape_.heads)) {}
    float* x() { return area.data(); }
    float* staging() { return area.data() + layout.xFloats; }
    // Head h's keys (which 0) or values (which 1) storage.
    void* operand(int which, std::int64_t h) {
      return area.data() + layout.operandsAt +
             (2 * h + which) * std::max(layout.keyFloats, layout.valueFloats);
    }

    // Floats of each part, rounded up to whole cache lines.
    struct Layout {
      Layout(const AudioEncoder& e, ProductPrecision precision)
          : xFloats(
                aligned(std::max(e.frames_ * e.shape_.width, e.mels_ * kConv2Stride * e.frames_))),
            stagingFloats(aligned(kConv2Stride * e.frames_ * e.shape_.width)),
            blockFloats(aligned(std::max(
                {attentionBlockFloats(e.frames_), kBf16RowBlock * kMlpExpansion * e.shape_.width,
                 kBf16RowBlock * kKernel * e.mels_, kBf16RowBlock * kKernel * e.shape_.width}))),
            keyFloats(operandFloats(e.frames_, e.shape_.width / e.shape_.heads, precision)),
            valueFloats(operandFloats(e.shape_.width / e.shape_.heads, e.frames_, precision)),
            operandsAt(xFloats + stagingFloats + e.pool_.size() * blockFloats),
            total(operandsAt + 2 * static_cast<std::size_t>(e.shape_.heads) *
                                   std::max(keyFloats, valueFloats)) {}
      std::size_t xFloats, stagingFloats, blockFloats, keyFloats, valueFloats, operandsAt, total;
    };
    static std::size_t aligned(std::int64_t floats) {
      constexpr std::int64_t kLine = kBufferAlignment / sizeof(float);
      return static_cast<std::size_t>((floats + kLine - 1) / kLine * kLine);
    }
    static std::size_t operandFloats(std::int64_t n, std::int64_t k, ProductPrecision precision) {
      const std::size_t bytes = ProductOperand::storageBytes(n, k, precision);
      return aligned(static_cast<std::int64_t>((bytes + sizeof(float) - 1) / sizeof(float)));
    }
    static std::size_t areaBytes(const AudioEncoder& e, ProductPrecision precision) {
      return Layout(e, precision).total * sizeof(float);
    }

    Layout layout;
    FloatBuffer area;
    ScratchBlocks blocks;
    std::vector<ProductOperand> keys, values;
  };

  // A convolution of kernel 3 and padding 1, then GELU, as a product over im2col rows built a
  // row block at a time: output row t's im2col row holds at column c*3 + k input channel c of
  // input row stride·t + k - 1 (zero outside the input), which is at
  // input[c * channelPitch + row * framePitch].
  void convolution(const PreparedLinear& linear, const float* input, std::int64_t inFrames,
                   std::int64_t channels, std::int64_t channelPitch, std::int64_t framePitch,
                   std::int64_t stride, std::int64_t outFrames, float* output,
                   ScratchBlocks& blocks) const {
    const std::int64_t span = channels * kKernel;
    const std::int64_t rowBlocks = (outFrames + kBf16RowBlock - 1) / kBf16RowBlock;
    pool_.parallelFor(rowBlocks, 1, [&](std::int64_t begin, std::int64_t end) {
      ScratchBlocks::Loan block(blocks);
      float* columns = block.data();
      for (std::int64_t b = begin; b < end; ++b) {
        const std::int64_t first = b * kBf16RowBlock;
        const std::int64_t rows = std::min(kBf16RowBlock, outFrames - first);
        for (std::int64_t r = 0; r < rows; ++r) {
          float* row = columns + r * span;
          for (std::int64_t k = 0; k < kKernel; ++k) {
            const std::int64_t source = stride * (first + r) + k - kConvPadding;
            const bool inside = source >= 0 && source < inFrames;
            for (std::int64_t c = 0; c < channels; ++c) {
              row[c * kKernel + k] = inside ? input[c * channelPitch + source * framePitch] : 0.0f;
            }
          }
        }
        float* out = output + first * shape_.width;
        linear.apply(rows, columns, out, false, Activation::gelu);
      }
    });
  }

  ArrayMap encode(const ArrayMap& inputs, const PreparedWeights& prepared, Workspace& w) const {
    const std::int64_t inFrames = kConv2Stride * frames_;
    float* mel = w.x();
    readFloats(modelName_, "melspectrogram_features",
               inputs.find("melspectrogram_features")->second, mel, &pool_);
    // conv1 over the channel-major mel input, conv2 (stride 2) over the time-major hidden1.
    float* hidden1 = w.staging();
    convolution(prepared.conv1, mel, inFrames, mels_, inFrames, 1, 1, inFrames, hidden1, w.blocks);
    float* x = w.x();  // the mel input is read no more
    convolution(prepared.conv2, hidden1, inFrames, shape_.width, 1, shape_.width, kConv2Stride,
                frames_, x, w.blocks);
    const std::int64_t activations = frames_ * shape_.width;
    const Scratch scratch{prepared.precision, w.staging(), w.staging() + activations, &w};
    // Each loop that finishes rows of x norms them for the next one (here the first layer's
    // attention) while they are in cache: no loop of its own, no pass over x from memory.
    pool_.parallelFor(frames_, kRowGrain, [&](std::int64_t begin, std::int64_t end) {
      storedAxpy(1.0f, positions_.span().offset(begin * shape_.width), x + begin * shape_.width,
                 (end - begin) * shape_.width);
      normRows(norms_[0], begin, end - begin, x, scratch.normed);
    });
    for (std::size_t l = 0; l < prepared.blocks.size(); ++l) {
      runBlock(l, prepared.blocks[l], x, scratch);
    }

    // The last layer left the final norm's rows in `normed`.
    float* channelMajor = scratch.projected;
    pool_.parallelFor(shape_.width, kRowGrain, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t c = begin; c < end; ++c) {
        for (std::int64_t t = 0; t < frames_; ++t) {
          channelMajor[c * frames_ + t] = scratch.normed[t * shape_.width + c];
        }
      }
    });
    ArrayMap outputs;
    outputs.emplace("encoder_output_embeds",
                    halfArray({1, shape_.width, 1, frames_}, channelMajor));
    return outputs;
  }

  // A layer's activations, [T x d] each, in the workspace's staging block: the normed rows,
  // and `projected` for the keys, then the values, then the queries (each packed or used
  // before the next is computed). The attention context reuses `normed`, which is read no
  // more once the queries are computed.
  struct Scratch {
    ProductPrecision precision;
    float* normed;
    float* projected;
    Workspace* workspace;
  };

  // y rows [first, first + rows) = norm(x rows), on the calling thread.
  void normRows(const FloatNorm& norm, std::int64_t first, std::int64_t rows, const float* x,
                float* y) const {
    layerNormBlock(rows, shape_.width, x + first * shape_.width, y + first * shape_.width,
                   norm.gamma.data(), norm.beta.data());
  }

  // Layer `l`, whose attention norm of x is in s.normed; leaves the next norm's (the next
  // layer's attention norm, or the final one) there.
  void runBlock(std::size_t l, const PreparedBlock& prepared, float* x, const Scratch& s) const {
    const std::int64_t T = frames_;
    const std::int64_t d = shape_.width;
    const std::int64_t headWidth = d / shape_.heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));

    // Each head's keys and values as product operands, shared by its query blocks.
    Workspace& w = *s.workspace;
    auto& keys = w.keys;
    auto& values = w.values;
    linearRows(pool_, T, s.normed, prepared.key, s.projected, false);
    pool_.parallelFor(shape_.heads, 1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t h = begin; h < end; ++h) {
        keys[h].fill(s.projected + h * headWidth, T, headWidth, d, true, s.precision,
                     w.operand(0, h));
      }
    });
    linearRows(pool_, T, s.normed, prepared.value, s.projected, false);
    pool_.parallelFor(shape_.heads, 1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t h = begin; h < end; ++h) {
        values[h].fill(s.projected + h * headWidth, headWidth, T, d, false, s.precision,
                       w.operand(1, h));
      }
    });
    const float* query = s.projected;
    linearRows(pool_, T, s.normed, prepared.query, s.projected, false);
    float* context = s.normed;
    // One task per (head, block of query rows): its scores [rows x T] stay in the core's
    // own cache between the two products and the softmax. The softmax leaves its division
    // to the context rows, headWidth wide where the scores are T, and for bf16 products
    // writes its weights rounded as the second product takes them.
    const std::int64_t blocks = (T + kQueryBlock - 1) / kQueryBlock;
    const bool rounded = s.precision == ProductPrecision::bf16;
    pool_.parallelFor(shape_.heads * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
      ScratchBlocks::Loan block(s.workspace->blocks);
      float* scores = block.data();
      auto* weights = reinterpret_cast<std::uint16_t*>(scores + kQueryBlock * T);
      float factors[kQueryBlock];
      for (std::int64_t task = begin; task < end; ++task) {
        const std::int64_t h = task / blocks, column = h * headWidth;
        const std::int64_t first = (task % blocks) * kQueryBlock;
        const std::int64_t rows = std::min(kQueryBlock, T - first);
        // Unscaled into contiguous rows: the library's fast path; the softmax scales.
        keys[h].multiply(rows, query + first * d + column, d, scores, T, false);
        for (std::int64_t r = 0; r < rows; ++r) {
          factors[r] =
              softmaxNumerators(scores + r * T, T, scale, rounded ? weights + r * T : nullptr);
        }
        float* out = context + first * d + column;
        if (rounded) {
          values[h].multiplyRounded(rows, weights, out, d, {});
        } else {
          values[h].multiply(rows, scores, T, out, d, false);
        }
        for (std::int64_t r = 0; r < rows; ++r) vectorScale(out + r * d, headWidth, factors[r]);
      }
    });
    // x += out(context) and the MLP norm of the same rows, a row block per task (a block's
    // context rows are read before its normed rows overwrite them).
    const std::int64_t rowBlocks = (T + kBf16RowBlock - 1) / kBf16RowBlock;
    pool_.parallelFor(rowBlocks, 1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t b = begin; b < end; ++b) {
        const std::int64_t first = b * kBf16RowBlock, rows = std::min(kBf16RowBlock, T - first);
        prepared.out.apply(rows, context + first * d, x + first * d, true);
        normRows(norms_[2 * l + 1], first, rows, x, s.normed);
      }
    });
    mlpRows(pool_, T, s.normed, prepared.mlp, x, s.workspace->blocks,
            [&](std::int64_t first, std::int64_t rows) {
              normRows(norms_[2 * l + 2], first, rows, x, s.normed);
            });
  }

  std::string modelName_;
  std::int64_t mels_ = 0, frames_ = 0;
  TransformerShape shape_;
  Tensor positions_;
  std::vector<EncoderBlock> blocks_;
  LayerNormWeights finalNorm_;
  // Every layer's attention and MLP norms in turn, then the final one, as fp32.
  std::vector<FloatNorm> norms_;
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
