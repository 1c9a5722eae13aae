// The "TextDecoder" (one step with key/value cache) and "TextDecoderContextPrefill"
// networks. Both run the same pre-norm decoder blocks on one token at a time:
//
//   x = token_embedding[token] + positional_embedding[position]
//   per block: x += SelfAttn(LN x) over the cache; x += CrossAttn(LN x) over the encoder
//              output (decoder only); x += MLP(LN x)
//   logits = LN(x) · token_embeddingᵀ
//
// Cache layout (the engine's): [1, N*d, 1, S], row l*d + c holds channel c of layer l's
// keys (or values), one column per position. A step reads layer l's d x S block, puts its
// own key/value into the column(s) whose update-mask element is 1, and attends over all S
// columns with the padding mask added to the scores.
//
// Cross-attention keys and values depend only on the encoder output; they are computed once
// per distinct encoder output (compared byte for byte) and kept in float16 head-major blocks
// [head][frame][channel] so that a step's dot products run over contiguous memory.
//
// A step reads every weight once, in the precision it is held in, and is bound by memory
// bandwidth; what costs on a busy machine is each parallel loop waiting for its slowest
// thread. So a layer runs as five loops, each ending in a few microseconds of serial work on
// the calling thread (residual sums, layer norms of one row):
//
//   1. q, k, v rows              2. per head: self-attention, then its share of the output
//   3. cross-attention query     4. per head: cross-attention, then its share of the output
//   5. per block of hidden rows: MLP up, GELU, then that block's share of MLP down
//
// "Share of the output" is a partial product over the head's (or block's) input columns;
// the serial step adds the partials in index order, so results do not depend on which or how
// many threads ran them. The thread count of a step is chosen by measurement (StepWidth).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "ml/internal/kernels.h"
#include "ml/internal/network.h"
#include "ml/internal/step_width.h"
#include "ml/internal/stored_kernels.h"
#include "ml/internal/transformer.h"

namespace ml::internal {

namespace {

constexpr std::int64_t kPrefillLength = 3;  // start of transcript, language, task
constexpr float kExcludedScore = -INFINITY;
constexpr std::int64_t kRowGrain = 16;
// Hidden rows per task of the fused MLP loop: one partial output per block is summed in
// block order, so the block size must not depend on the thread count.
constexpr std::int64_t kMlpBlockRows = 64;
// Vocabulary rows per task of the logits product.
constexpr std::int64_t kLogitRowGrain = 64;

struct DecoderBlock {
  LayerNormWeights selfNorm;
  AttentionWeights self;
  LayerNormWeights crossNorm;  // empty in the prefill network
  AttentionWeights cross;
  LayerNormWeights mlpNorm;
  MlpWeights mlp;
};

// Cross-attention keys and values for one encoder output.
struct CrossCache {
  std::vector<std::byte> source;  // the encoder output's bytes this was computed from
  std::vector<Tensor> keys;       // per layer, float16 [heads][frames][headWidth]
  std::vector<Tensor> values;     // per layer, same layout
};

// Per-step view of the self-attention cache, supplied by the caller and read in place; the
// step converts one head's rows at a time and puts its own key and value into the update
// columns of that copy.
struct SelfCache {
  std::int64_t length = 0;                  // S
  const float* padding = nullptr;           // [S], added to the scores
  const std::vector<std::uint8_t>* update;  // [S], 1 where the step's key/value goes
  const Half* keys = nullptr;               // [N*d][S]
  const Half* values = nullptr;             // [N*d][S]
};

struct StepOutputs {
  float* keys = nullptr;       // [N*d]
  float* values = nullptr;     // [N*d]
  float* alignment = nullptr;  // [frames] or null
  float* logits = nullptr;     // [vocab] or null
};

class DecoderCore {
 public:
  DecoderCore(const std::string& modelName, const nlohmann::json& p, const SafetensorsFile& file,
              bool withCross)
      : modelName_(modelName), withCross_(withCross) {
    vocab_ = positiveParameter(modelName, p, "n_vocab");
    contextLength_ = positiveParameter(modelName, p, "n_text_ctx");
    width_ = positiveParameter(modelName, p, "n_text_state");
    heads_ = positiveParameter(modelName, p, "n_text_head");
    layers_ = positiveParameter(modelName, p, "n_text_layer");
    if (width_ % heads_ != 0)
      failModel(modelName, "n_text_state must be a multiple of n_text_head");
    headWidth_ = width_ / heads_;
    tokenEmbedding_ = file.read("token_embedding", {vocab_, width_});
    positions_ = file.read("positional_embedding", {contextLength_, width_});
    for (std::int64_t l = 0; l < layers_; ++l) {
      const std::string prefix = "blocks." + std::to_string(l);
      DecoderBlock block;
      block.selfNorm = loadLayerNorm(file, prefix + ".attn_ln", width_);
      block.self = loadAttention(file, prefix + ".attn", width_);
      if (withCross) {
        block.crossNorm = loadLayerNorm(file, prefix + ".cross_attn_ln", width_);
        block.cross = loadAttention(file, prefix + ".cross_attn", width_);
      }
      block.mlpNorm = loadLayerNorm(file, prefix + ".mlp_ln", width_);
      block.mlp = loadMlp(file, prefix + ".mlp", width_);
      blocks_.push_back(std::move(block));
    }
    finalNorm_ = loadLayerNorm(file, "ln", width_);
  }

  std::int64_t vocab() const { return vocab_; }
  std::int64_t contextLength() const { return contextLength_; }
  std::int64_t width() const { return width_; }
  std::int64_t heads() const { return heads_; }
  std::int64_t layers() const { return layers_; }
  ThreadPool& pool() const { return pool_; }

  std::size_t weightBytes() const {
    std::size_t bytes = tokenEmbedding_.bytes() + positions_.bytes() + finalNorm_.bytes();
    for (const auto& b : blocks_) {
      bytes += b.selfNorm.bytes() + b.self.bytes() + b.crossNorm.bytes() + b.cross.bytes() +
               b.mlpNorm.bytes() + b.mlp.bytes();
    }
    return bytes;
  }

  // `encoder` [d][T] is taken over: once transposed, it holds each projection in turn.
  std::shared_ptr<const CrossCache> buildCrossCache(FloatBuffer encoder,
                                                    std::int64_t frames) const {
    auto cache = std::make_shared<CrossCache>();
    FloatBuffer timeMajor(static_cast<std::size_t>(frames * width_));
    pool_.parallelFor(frames, kRowGrain, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t t = begin; t < end; ++t) {
        for (std::int64_t c = 0; c < width_; ++c) {
          timeMajor[t * width_ + c] = encoder[c * frames + t];
        }
      }
    });
    FloatBuffer projected = std::move(encoder);
    for (const auto& block : blocks_) {
      for (int which = 0; which < 2; ++which) {
        const Linear& linear = which == 0 ? block.cross.key : block.cross.value;
        linearRows(pool_, frames, timeMajor.data(), linear, projected.data(), false);
        Tensor headMajor(TensorType::f16, {heads_, frames, headWidth_});
        auto* halves = static_cast<Half*>(headMajor.data());
        pool_.parallelFor(heads_, 1, [&](std::int64_t begin, std::int64_t end) {
          for (std::int64_t h = begin; h < end; ++h) {
            for (std::int64_t t = 0; t < frames; ++t) {
              convertFloatToHalf(projected.data() + t * width_ + h * headWidth_,
                                 halves + (h * frames + t) * headWidth_,
                                 static_cast<std::size_t>(headWidth_));
            }
          }
        });
        (which == 0 ? cache->keys : cache->values).push_back(std::move(headMajor));
      }
    }
    return cache;
  }

  void step(std::int64_t token, std::int64_t position, const SelfCache& self,
            const CrossCache* cross, std::int64_t frames,
            const std::vector<std::pair<std::int64_t, std::int64_t>>& alignmentHeads,
            const StepOutputs& out) const {
    const std::size_t width = stepWidth_.pick();
    const auto started = std::chrono::steady_clock::now();
    runStep(token, position, self, cross, frames, alignmentHeads, out, width);
    stepWidth_.record(width, std::chrono::steady_clock::now() - started);
  }

 private:
  void runStep(std::int64_t token, std::int64_t position, const SelfCache& self,
               const CrossCache* cross, std::int64_t frames,
               const std::vector<std::pair<std::int64_t, std::int64_t>>& alignmentHeads,
               const StepOutputs& out, std::size_t width) const {
    const std::int64_t d = width_;
    const std::int64_t hw = headWidth_;
    const std::int64_t S = self.length;
    const std::int64_t hiddenWidth = kMlpExpansion * d;
    const std::int64_t mlpBlocks = (hiddenWidth + kMlpBlockRows - 1) / kMlpBlockRows;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hw));
    std::vector<float> x(d), normed(d), qkv(3 * d), context(d), hidden(hiddenWidth);
    std::vector<float> partials(static_cast<std::size_t>(std::max(heads_, mlpBlocks) * d));
    std::vector<float> scores(static_cast<std::size_t>(heads_ * std::max(S, frames)));
    std::vector<float> alignmentSum(out.alignment != nullptr ? frames : 0, 0.0f);
    const auto run = [&](std::int64_t n, std::int64_t grain, const ThreadPool::Body& body) {
      pool_.parallelFor(n, grain, body, width);
    };
    // x += partials[0] + ... + partials[count - 1] + bias, in that order.
    const auto addPartials = [&](std::int64_t count, const Tensor& bias) {
      for (std::int64_t p = 0; p < count; ++p) axpy(1.0f, partials.data() + p * d, x.data(), d);
      if (!bias.empty()) storedAxpy(1.0f, bias.span(), x.data(), d);
    };
    // partials[index][r] = W[r, columns first ..< first + n] · input for every output row r.
    const auto partialProduct = [&](const Linear& linear, std::int64_t first, std::int64_t n,
                                    const float* input, std::int64_t index) {
      const StoredSpan w = linear.weight.span();
      float* partial = partials.data() + index * d;
      for (std::int64_t r = 0; r < linear.outputs; ++r) {
        partial[r] = storedDot(w.offset(r * linear.inputs + first), input, n);
      }
    };

    tokenEmbedding_.span().toFloat(token * d, d, x.data());
    positions_.span().toFloat(position * d, d, normed.data());
    for (std::int64_t c = 0; c < d; ++c) x[c] += normed[c];

    for (std::int64_t l = 0; l < layers_; ++l) {
      const DecoderBlock& block = blocks_[l];
      // 1. Masked self-attention: q, k and v rows.
      layerNormRow(x.data(), normed.data(), d, block.selfNorm.gamma.span(),
                   block.selfNorm.beta.span());
      const Linear* projections[3] = {&block.self.query, &block.self.key, &block.self.value};
      run(3 * d, kRowGrain, [&](std::int64_t begin, std::int64_t end) {
        for (int j = 0; j < 3; ++j) {
          const std::int64_t from = std::max(begin, j * d) - j * d;
          const std::int64_t to = std::min(end, (j + 1) * d) - j * d;
          if (from >= to) continue;
          storedMatrixVector(projections[j]->weight.span(), d, d, normed.data(), from, to,
                             qkv.data() + j * d, projections[j]->bias.span());
        }
      });
      const float* query = qkv.data();
      const float* key = qkv.data() + d;
      const float* value = qkv.data() + 2 * d;
      std::copy_n(key, d, out.keys + l * d);
      std::copy_n(value, d, out.values + l * d);
      // 2. Per head: attention over the cache, then the head's share of the out projection.
      const Half* layerKeys = self.keys + l * d * S;
      const Half* layerValues = self.values + l * d * S;
      run(heads_, 1, [&](std::int64_t begin, std::int64_t end) {
        // This head's rows of the cache as fp32, own key and value in the update columns.
        FloatBuffer headKeys(static_cast<std::size_t>(hw * S));
        FloatBuffer headValues(headKeys.size());
        for (std::int64_t h = begin; h < end; ++h) {
          const std::int64_t first = h * hw;
          const auto size = static_cast<std::size_t>(hw * S);
          convertHalfToFloat(layerKeys + first * S, headKeys.data(), size);
          convertHalfToFloat(layerValues + first * S, headValues.data(), size);
          for (std::int64_t p = 0; p < S; ++p) {
            if ((*self.update)[p] == 0) continue;
            for (std::int64_t c = 0; c < hw; ++c) {
              headKeys[c * S + p] = key[first + c];
              headValues[c * S + p] = value[first + c];
            }
          }
          float* row = scores.data() + h * S;
          std::fill(row, row + S, 0.0f);
          for (std::int64_t c = 0; c < hw; ++c) {
            axpy(query[first + c], headKeys.data() + c * S, row, S);
          }
          for (std::int64_t p = 0; p < S; ++p) row[p] = row[p] * scale + self.padding[p];
          softmax(row, S);
          for (std::int64_t c = 0; c < hw; ++c) {
            context[first + c] = dot(row, headValues.data() + c * S, S);
          }
          partialProduct(block.self.out, first, hw, context.data() + first, h);
        }
      });
      addPartials(heads_, block.self.out.bias);

      if (cross != nullptr) {
        // 3. Cross-attention query.
        layerNormRow(x.data(), normed.data(), d, block.crossNorm.gamma.span(),
                     block.crossNorm.beta.span());
        float* crossQuery = qkv.data();
        run(d, kRowGrain, [&](std::int64_t begin, std::int64_t end) {
          storedMatrixVector(block.cross.query.weight.span(), d, d, normed.data(), begin, end,
                             crossQuery, block.cross.query.bias.span());
        });
        // 4. Per head: attention over the encoder frames, then the head's share of the out
        // projection.
        const StoredSpan keys = cross->keys[l].span();
        const StoredSpan values = cross->values[l].span();
        run(heads_, 1, [&](std::int64_t begin, std::int64_t end) {
          for (std::int64_t h = begin; h < end; ++h) {
            float* row = scores.data() + h * frames;
            const float* q = crossQuery + h * hw;
            const StoredSpan headKeys = keys.offset(h * frames * hw);
            for (std::int64_t t = 0; t < frames; ++t) {
              row[t] = storedDot(headKeys.offset(t * hw), q, hw) * scale;
            }
            softmax(row, frames);
            float* c = context.data() + h * hw;
            std::fill(c, c + hw, 0.0f);
            const StoredSpan headValues = values.offset(h * frames * hw);
            for (std::int64_t t = 0; t < frames; ++t) {
              storedAxpy(row[t], headValues.offset(t * hw), c, hw);
            }
            partialProduct(block.cross.out, h * hw, hw, c, h);
          }
        });
        if (out.alignment != nullptr) {
          for (const auto& [layer, head] : alignmentHeads) {
            if (layer != l) continue;
            const float* row = scores.data() + head * frames;
            for (std::int64_t t = 0; t < frames; ++t) alignmentSum[t] += row[t];
          }
        }
        addPartials(heads_, block.cross.out.bias);
      }

      // 5. Per block of hidden rows: MLP up, GELU, and the block's share of MLP down.
      layerNormRow(x.data(), normed.data(), d, block.mlpNorm.gamma.span(),
                   block.mlpNorm.beta.span());
      run(mlpBlocks, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t b = begin; b < end; ++b) {
          const std::int64_t first = b * kMlpBlockRows;
          const std::int64_t last = std::min(hiddenWidth, first + kMlpBlockRows);
          storedMatrixVector(block.mlp.up.weight.span(), d, d, normed.data(), first, last,
                             hidden.data(), block.mlp.up.bias.span());
          geluRow(hidden.data() + first, last - first);
          partialProduct(block.mlp.down, first, last - first, hidden.data() + first, b);
        }
      });
      addPartials(mlpBlocks, block.mlp.down.bias);
    }
    if (out.alignment != nullptr) {
      const float share = 1.0f / static_cast<float>(alignmentHeads.size());
      for (std::int64_t t = 0; t < frames; ++t) out.alignment[t] = alignmentSum[t] * share;
    }
    if (out.logits != nullptr) {
      layerNormRow(x.data(), normed.data(), d, finalNorm_.gamma.span(), finalNorm_.beta.span());
      run(vocab_, kLogitRowGrain, [&](std::int64_t begin, std::int64_t end) {
        storedMatrixVector(tokenEmbedding_.span(), d, d, normed.data(), begin, end, out.logits,
                           StoredSpan());
      });
    }
  }

  std::string modelName_;
  bool withCross_;
  std::int64_t vocab_ = 0, contextLength_ = 0, width_ = 0, heads_ = 0, layers_ = 0;
  std::int64_t headWidth_ = 0;
  Tensor tokenEmbedding_, positions_;
  std::vector<DecoderBlock> blocks_;
  LayerNormWeights finalNorm_;
  mutable ThreadPool pool_;
  mutable StepWidth stepWidth_{pool_.size()};
};

std::int64_t scalarInput(const ArrayMap& inputs, const char* name) {
  return static_cast<std::int64_t>(inputs.find(name)->second.value(0));
}

class TextDecoder final : public Network {
 public:
  TextDecoder(std::string modelName, const nlohmann::json& p, const SafetensorsFile& file)
      : modelName_(std::move(modelName)), core_(modelName_, p, file, true) {
    frames_ = positiveParameter(modelName_, p, "n_audio_ctx");
    cacheLength_ = positiveParameter(modelName_, p, "kv_cache_length");
    auto heads = p.find("alignment_heads");
    if (heads != p.end()) {
      if (!heads->is_array()) failModel(modelName_, "\"alignment_heads\" must be an array");
      std::set<std::pair<std::int64_t, std::int64_t>> seen;
      for (const auto& pair : *heads) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() ||
            !pair[1].is_number_integer()) {
          failModel(modelName_, "each alignment head must be a [layer, head] pair");
        }
        const auto layer = pair[0].get<std::int64_t>();
        const auto head = pair[1].get<std::int64_t>();
        if (layer < 0 || layer >= core_.layers() || head < 0 || head >= core_.heads()) {
          failModel(modelName_, "alignment head [" + std::to_string(layer) + ", " +
                                    std::to_string(head) + "] is outside the model");
        }
        if (seen.insert({layer, head}).second) alignmentHeads_.emplace_back(layer, head);
      }
    }
  }

  std::size_t weightBytes() const override { return core_.weightBytes(); }

  ModelDescription expectedDescription() const override {
    const std::int64_t rows = core_.layers() * core_.width();
    ModelDescription d;
    auto in = [&](const char* name, std::vector<std::int64_t> shape, MultiArrayDataType type) {
      d.inputDescriptionsByName.emplace(name, arrayFeature(name, std::move(shape), type));
    };
    auto out = [&](const char* name, std::vector<std::int64_t> shape) {
      d.outputDescriptionsByName.emplace(
          name, arrayFeature(name, std::move(shape), MultiArrayDataType::float16));
    };
    using T = MultiArrayDataType;
    in("input_ids", {1}, T::int32);
    in("cache_length", {1}, T::int32);
    in("key_cache", {1, rows, 1, cacheLength_}, T::float16);
    in("value_cache", {1, rows, 1, cacheLength_}, T::float16);
    in("kv_cache_update_mask", {1, cacheLength_}, T::int32);
    in("encoder_output_embeds", {1, core_.width(), 1, frames_}, T::float16);
    in("decoder_key_padding_mask", {1, cacheLength_}, T::float16);
    out("logits", {1, 1, core_.vocab()});
    out("key_cache_updates", {1, rows, 1, 1});
    out("value_cache_updates", {1, rows, 1, 1});
    if (!alignmentHeads_.empty()) out("alignment_heads_weights", {1, frames_});
    return d;
  }

  ArrayMap run(const ArrayMap& inputs) const override {
    const std::int64_t token = scalarInput(inputs, "input_ids");
    if (token < 0 || token >= core_.vocab()) {
      failInput(modelName_, "input_ids",
                "holds token " + std::to_string(token) + " outside the vocabulary of " +
                    std::to_string(core_.vocab()));
    }
    const std::int64_t position = scalarInput(inputs, "cache_length");
    if (position < 0 || position >= core_.contextLength()) {
      failInput(modelName_, "cache_length",
                "holds position " + std::to_string(position) + " outside 0 ..< " +
                    std::to_string(core_.contextLength()));
    }
    const MultiArray& mask = inputs.find("kv_cache_update_mask")->second;
    std::vector<std::uint8_t> update(static_cast<std::size_t>(cacheLength_));
    for (std::int64_t p = 0; p < cacheLength_; ++p) {
      const double m = mask.value(p);
      if (m != 0.0 && m != 1.0) {
        failInput(modelName_, "kv_cache_update_mask",
                  "holds " + std::to_string(static_cast<std::int64_t>(m)) + " at position " +
                      std::to_string(p) + "; only 0 and 1 are allowed");
      }
      update[p] = m == 1.0 ? 1 : 0;
    }
    std::vector<float> padding(static_cast<std::size_t>(cacheLength_));
    // -inf is a valid exclusion; NaN or +inf would turn every weight into NaN.
    readFloats(modelName_, "decoder_key_padding_mask",
               inputs.find("decoder_key_padding_mask")->second, padding.data(), nullptr,
               Infinities::negativeAllowed);

    auto cross = crossCacheFor(inputs.find("encoder_output_embeds")->second);

    const std::int64_t d = core_.width();
    const std::int64_t rows = core_.layers() * d;
    const MultiArray keyCache = contiguous(inputs.find("key_cache")->second);
    const MultiArray valueCache = contiguous(inputs.find("value_cache")->second);
    checkValues(modelName_, "key_cache", keyCache, &core_.pool());
    checkValues(modelName_, "value_cache", valueCache, &core_.pool());
    SelfCache self;
    self.length = cacheLength_;
    self.padding = padding.data();
    self.update = &update;
    self.keys = keyCache.dataAs<Half>();
    self.values = valueCache.dataAs<Half>();

    std::vector<float> keys(rows), values(rows), logits(core_.vocab());
    std::vector<float> alignment(alignmentHeads_.empty() ? 0 : frames_);
    StepOutputs out{keys.data(), values.data(),
                    alignmentHeads_.empty() ? nullptr : alignment.data(), logits.data()};
    core_.step(token, position, self, cross.get(), frames_, alignmentHeads_, out);

    ArrayMap outputs;
    outputs.emplace("logits", halfArray({1, 1, core_.vocab()}, logits.data()));
    outputs.emplace("key_cache_updates", halfArray({1, rows, 1, 1}, keys.data()));
    outputs.emplace("value_cache_updates", halfArray({1, rows, 1, 1}, values.data()));
    if (!alignmentHeads_.empty()) {
      outputs.emplace("alignment_heads_weights", halfArray({1, frames_}, alignment.data()));
    }
    return outputs;
  }

 private:
  static MultiArray contiguous(const MultiArray& array) {
    return array.isContiguous() ? array : array.clone();
  }

  std::shared_ptr<const CrossCache> crossCacheFor(const MultiArray& encoderOutput) const {
    const MultiArray encoder = contiguous(encoderOutput);
    const auto* bytes = static_cast<const std::byte*>(encoder.data());
    const std::size_t size = static_cast<std::size_t>(encoder.count()) * sizeof(Half);
    {
      std::lock_guard<std::mutex> lock(crossMutex_);
      if (cross_ && cross_->source.size() == size &&
          std::memcmp(cross_->source.data(), bytes, size) == 0) {
        return cross_;
      }
    }
    FloatBuffer values(static_cast<std::size_t>(encoder.count()));
    readFloats(modelName_, "encoder_output_embeds", encoder, values.data(), &core_.pool());
    auto built = core_.buildCrossCache(std::move(values), frames_);
    std::const_pointer_cast<CrossCache>(built)->source.assign(bytes, bytes + size);
    releaseFreedMemory();  // the projections' operands, freed on the pool's threads
    std::lock_guard<std::mutex> lock(crossMutex_);
    cross_ = built;
    return built;
  }

  std::string modelName_;
  DecoderCore core_;
  std::int64_t frames_ = 0;
  std::int64_t cacheLength_ = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> alignmentHeads_;
  mutable std::mutex crossMutex_;
  mutable std::shared_ptr<const CrossCache> cross_;
};

class TextDecoderContextPrefill final : public Network {
 public:
  TextDecoderContextPrefill(std::string modelName, const nlohmann::json& p,
                            const SafetensorsFile& file)
      : modelName_(std::move(modelName)), core_(modelName_, p, file, false) {
    startOfTranscript_ = tokenParameter(p, "start_of_transcript");
    transcribe_ = tokenParameter(p, "transcribe");
    translate_ = tokenParameter(p, "translate");
    if (core_.contextLength() < kPrefillLength) {
      failModel(modelName_, "n_text_ctx must hold the three prompt positions");
    }
  }

  std::size_t weightBytes() const override { return core_.weightBytes(); }

  ModelDescription expectedDescription() const override {
    const std::int64_t rows = core_.layers() * core_.width();
    ModelDescription d;
    for (const char* name : {"task", "language"}) {
      d.inputDescriptionsByName.emplace(name, arrayFeature(name, {1}, MultiArrayDataType::int32));
    }
    for (const char* name : {"key_cache_prefill", "value_cache_prefill"}) {
      d.outputDescriptionsByName.emplace(
          name, arrayFeature(name, {1, rows, 1, kPrefillLength}, MultiArrayDataType::float16));
    }
    return d;
  }

  ArrayMap run(const ArrayMap& inputs) const override {
    const std::int64_t task = scalarInput(inputs, "task");
    if (task != 0 && task != 1) {
      failInput(modelName_, "task",
                "holds " + std::to_string(task) + "; 0 means transcribe and 1 translate");
    }
    const std::int64_t language = scalarInput(inputs, "language");
    if (language < 0 || language >= core_.vocab()) {
      failInput(modelName_, "language",
                "holds token " + std::to_string(language) + " outside the vocabulary of " +
                    std::to_string(core_.vocab()));
    }
    const std::int64_t tokens[kPrefillLength] = {startOfTranscript_, language,
                                                 task == 1 ? translate_ : transcribe_};
    const std::int64_t d = core_.width();
    const std::int64_t rows = core_.layers() * d;
    // Running caches [N*d][3], filled one position per step, in float16 as the decoder's
    // own caches are.
    std::vector<Half> keyCache(static_cast<std::size_t>(rows * kPrefillLength));
    std::vector<Half> valueCache(keyCache.size());
    std::vector<float> keys(rows), values(rows);
    for (std::int64_t t = 0; t < kPrefillLength; ++t) {
      std::vector<float> padding(kPrefillLength);
      std::vector<std::uint8_t> update(kPrefillLength, 0);
      for (std::int64_t p = 0; p < kPrefillLength; ++p) {
        padding[p] = p <= t ? 0.0f : kExcludedScore;
      }
      update[t] = 1;
      SelfCache self;
      self.length = kPrefillLength;
      self.padding = padding.data();
      self.update = &update;
      self.keys = keyCache.data();
      self.values = valueCache.data();
      StepOutputs out{keys.data(), values.data(), nullptr, nullptr};
      core_.step(tokens[t], t, self, nullptr, 0, {}, out);
      for (std::int64_t r = 0; r < rows; ++r) {
        keyCache[r * kPrefillLength + t] = Half(keys[r]);
        valueCache[r * kPrefillLength + t] = Half(values[r]);
      }
    }
    ArrayMap outputs;
    for (auto [name, cache] : {std::pair{"key_cache_prefill", &keyCache},
                               std::pair{"value_cache_prefill", &valueCache}}) {
      MultiArray array({1, rows, 1, kPrefillLength}, MultiArrayDataType::float16);
      std::copy(cache->begin(), cache->end(), array.dataAs<Half>());
      outputs.emplace(name, std::move(array));
    }
    return outputs;
  }

 private:
  std::int64_t tokenParameter(const nlohmann::json& p, const char* key) const {
    auto it = p.find(key);
    if (it == p.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0 ||
        it->get<std::int64_t>() >= core_.vocab()) {
      failModel(modelName_, std::string("hyper-parameter \"") + key +
                                "\" must be a token id inside the vocabulary");
    }
    return it->get<std::int64_t>();
  }

  std::string modelName_;
  DecoderCore core_;
  std::int64_t startOfTranscript_ = 0, transcribe_ = 0, translate_ = 0;
};

}  // namespace

std::unique_ptr<Network> makeTextDecoder(const std::string& modelName,
                                         const nlohmann::json& hyperparameters,
                                         const SafetensorsFile& weights) {
  return std::make_unique<TextDecoder>(modelName, hyperparameters, weights);
}

std::unique_ptr<Network> makeTextDecoderContextPrefill(const std::string& modelName,
                                                       const nlohmann::json& hyperparameters,
                                                       const SafetensorsFile& weights) {
  return std::make_unique<TextDecoderContextPrefill>(modelName, hyperparameters, weights);
}

}  // namespace ml::internal
