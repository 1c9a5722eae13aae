// The "TextDecoder" (one step with key/value cache) and "TextDecoderContextPrefill"
// networks. Both run the same pre-norm decoder blocks on one token at a time:
//
//   x = token_embedding[token] + positional_embedding[position]
//   per block: x += SelfAttn(LN x) over the cache; x += CrossAttn(LN x) over the encoder
//              output (decoder only); x += MLP(LN x)
//   logits = LN(x) · token_embeddingᵀ
//
// Cache layout (the engine's): [1, N*d, 1, S], row l*d + c holds channel c of layer l's
// keys (or values), one column per position. A step attends over the visible columns: those
// up to the last whose padding is not an exclusion (see visibleColumns()), which for the
// engine's masks is position + 1; its own key/value stands in for the column(s) whose
// update-mask element is 1.
//
// Cross-attention keys and values depend only on the encoder output; they are computed once
// per encoder output, known by its content stamp (storage and write count, not a byte
// comparison; a few are kept for windows decoded at once), and kept in float16, channel-major per
// head and block of frames
// ([head][frame block][channel][frame]) so that a step streams each block once.
//
// A step reads every weight once, each row whole and in order, in the precision it is held
// in, and is bound by memory bandwidth. A layer runs three parallel loops: self-attention and
// cross-attention per head (the head's query, key and value rows, its attention, and its share
// of the output projection: the projection's columns of that head), and the MLP per chunk of
// hidden rows (those rows with GELU, and their share of MLP down). Between the loops the
// calling thread adds the shares in a fixed order and takes the next layer norm, a few
// microseconds of serial work. Every value (and every share) is computed by one task, and the
// heads and chunks do not depend on the thread count, so neither do the results; the threads
// claim heads and chunks as they come free. The cross-attention of a head runs per frame block
// with a partial softmax whose parts are combined in block order. The thread count of a step
// is chosen by measurement (StepWidth).

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "ml/internal/kernels.h"
#include "ml/internal/network.h"
#include "ml/internal/step_kernels.h"
#include "ml/internal/step_width.h"
#include "ml/internal/stored_kernels.h"
#include "ml/internal/transformer.h"

namespace ml::internal {

namespace {

constexpr std::int64_t kPrefillLength = 3;  // start of transcript, language, task
constexpr float kExcludedScore = -INFINITY;
// A column whose padding lies this far or further below the largest padding has a weight
// of exp(-10000) or less: none at all in float. The engine pads with -10000.
constexpr float kExclusionGap = 10000.0f;
// Bytes of weight rows per task of a product loop: long enough to stream, short enough
// that the threads share a product evenly.
constexpr std::int64_t kChunkBytes = 32 * 1024;
// Chunks of a step's MLP hidden rows.
constexpr std::int64_t kMlpChunks = 32;
// Frames per block of the cross-attention cache (blocks are made equal, at most this long).
constexpr std::int64_t kFrameBlock = 512;
// Cache rows per task of the input check.
constexpr std::int64_t kCheckRows = 256;

// The weights are held as loaded for the model's life, packed into huge pages (a step reads
// every one), with the output projections and MLP down input-major: a step takes a head's or
// a chunk's share of them (see Linear).
constexpr WeightHolding kDecoderWeights{Placement::packed, true};

struct DecoderBlock {
  LayerNormWeights selfNorm;
  AttentionWeights self;
  LayerNormWeights crossNorm;  // empty in the prefill network
  AttentionWeights cross;
  LayerNormWeights mlpNorm;
  MlpWeights mlp;
};

// Frame blocks of the cross-attention cache: `count` near-equal blocks of at most
// kFrameBlock frames.
struct FrameBlocks {
  std::int64_t frames = 0, count = 0;
  explicit FrameBlocks(std::int64_t t) : frames(t), count((t + kFrameBlock - 1) / kFrameBlock) {}
  std::int64_t start(std::int64_t b) const { return frames * b / count; }
  std::int64_t length(std::int64_t b) const { return start(b + 1) - start(b); }
};

// Cross-attention keys and values for one encoder output.
struct CrossCache {
  ContentStamp source;  // the encoder output's stamp and layout
  std::vector<std::int64_t> sourceStrides;
  // Float16 [2][layers][heads][hw][T]: every layer's keys, then its values, in one block (of
  // huge pages: a step reads all of it); head h, block b of a layer's keys or values at
  // h*hw*T + hw*start(b), [hw][length(b)].
  Tensor storage;
  // Where layer `layer`'s keys (which 0) or values (which 1) start in `storage`.
  std::int64_t offset(int which, std::int64_t layer) const {
    const auto& shape = storage.shape();
    return (which * shape[1] + layer) * shape[2] * shape[3] * shape[4];
  }
  const Half* keys(std::int64_t layer) const {
    return static_cast<const Half*>(storage.data()) + offset(0, layer);
  }
  const Half* values(std::int64_t layer) const {
    return static_cast<const Half*>(storage.data()) + offset(1, layer);
  }
};

// Every layer's cross-attention key and value projections, packed for one precision.
struct CrossProjections {
  ProductPrecision precision = ProductPrecision::fp32;
  std::vector<std::array<PreparedLinear, 2>> layers;  // key, value
};

// Per-step view of the self-attention cache, supplied by the caller and read in place.
struct SelfCache {
  std::int64_t length = 0;                  // S, the row pitch
  std::int64_t visible = 0;                 // columns [0, visible) are attended to
  const float* padding = nullptr;           // [S], added to the scores
  const std::vector<std::uint8_t>* update;  // [S], 1 where the step's key/value goes
  const Half* keys = nullptr;               // [N*d][S]
  const Half* values = nullptr;             // [N*d][S]
};

// The columns a step attends to: up to the last one whose padding is within kExclusionGap of
// the largest. Beyond it every weight is exactly 0, so those columns are not read.
std::int64_t visibleColumns(const float* padding, std::int64_t length) {
  float largest = -INFINITY;
  for (std::int64_t p = 0; p < length; ++p) largest = std::max(largest, padding[p]);
  if (largest == -INFINITY) return 0;
  const float excluded = largest - kExclusionGap;
  std::int64_t visible = 0;
  for (std::int64_t p = 0; p < length; ++p) {
    if (padding[p] > excluded) visible = p + 1;
  }
  return visible;
}

struct StepOutputs {
  float* keys = nullptr;       // [N*d]
  float* values = nullptr;     // [N*d]
  float* alignment = nullptr;  // [frames] or null
  float* logits = nullptr;     // [vocab] or null
};

// Hidden rows per chunk of a step's MLP: a fixed number of chunks (so that the threads share
// the loop evenly), each a multiple of the row kernels' groups of four.
std::int64_t mlpChunkRows(std::int64_t hiddenWidth) {
  return (hiddenWidth + kMlpChunks * 4 - 1) / (kMlpChunks * 4) * 4;
}

// Rows per task of a product over rows of `linear`'s shape.
std::int64_t rowGrain(std::int64_t cols, TensorType type) {
  const auto rowBytes = cols * static_cast<std::int64_t>(elementBytes(type));
  return std::max<std::int64_t>(4, kChunkBytes / std::max<std::int64_t>(rowBytes, 1) / 4 * 4);
}

class DecoderCore {
 public:
  DecoderCore(const std::string& modelName, const nlohmann::json& p, const SafetensorsFile& file,
              bool withCross)
      : modelName_(modelName), weightsPath_(file.path()), weightsType_(file.requiredType()) {
    vocab_ = positiveParameter(modelName, p, "n_vocab");
    contextLength_ = positiveParameter(modelName, p, "n_text_ctx");
    shape_ = TransformerShape::read(modelName, p, "text");
    tokenEmbedding_ = file.read("token_embedding", {vocab_, shape_.width},
                                SafetensorsFile::Layout::asStored, kDecoderWeights.placement);
    positions_ = file.read("positional_embedding", {contextLength_, shape_.width},
                           SafetensorsFile::Layout::asStored, kDecoderWeights.placement);
    for (std::int64_t l = 0; l < shape_.layers; ++l) {
      const std::string prefix = "blocks." + std::to_string(l);
      DecoderBlock block;
      block.selfNorm = loadLayerNorm(file, prefix + ".attn_ln", shape_.width, kDecoderWeights);
      block.self = loadAttention(file, prefix + ".attn", shape_.width, kDecoderWeights);
      if (withCross) {
        // The key and value projections are kept packed instead (see crossProjections_).
        block.crossNorm =
            loadLayerNorm(file, prefix + ".cross_attn_ln", shape_.width, kDecoderWeights);
        block.cross.query = loadLinear(file, prefix + ".cross_attn.query", shape_.width,
                                       shape_.width, true, kDecoderWeights);
        block.cross.out = loadLinear(file, prefix + ".cross_attn.out", shape_.width, shape_.width,
                                     true, kDecoderWeights, true);
      }
      block.mlpNorm = loadLayerNorm(file, prefix + ".mlp_ln", shape_.width, kDecoderWeights);
      block.mlp = loadMlp(file, prefix + ".mlp", shape_.width, kDecoderWeights);
      blocks_.push_back(std::move(block));
    }
    finalNorm_ = loadLayerNorm(file, "ln", shape_.width, kDecoderWeights);
    if (withCross) crossProjections_ = packCrossProjections(file, productPrecision());
  }

  std::int64_t vocab() const { return vocab_; }
  std::int64_t contextLength() const { return contextLength_; }
  std::int64_t width() const { return shape_.width; }
  std::int64_t heads() const { return shape_.heads; }
  std::int64_t layers() const { return shape_.layers; }
  ThreadPool& pool() const { return pool_; }

  // Floats of a cache build's block per task: a chunk's frame-major rows and their projections.
  std::int64_t buildBlockFloats() const { return 2 * kBf16RowBlock * shape_.width; }

  std::size_t weightBytes() const {
    std::size_t bytes = tokenEmbedding_.bytes() + positions_.bytes() + finalNorm_.bytes();
    for (const auto& b : blocks_) {
      bytes += b.selfNorm.bytes() + b.self.bytes() + b.crossNorm.bytes() + b.cross.bytes() +
               b.mlpNorm.bytes() + b.mlp.bytes();
    }
    if (crossProjections_ != nullptr) {
      for (const auto& layer : crossProjections_->layers) {
        bytes += layer[0].bytes() + layer[1].bytes();
      }
    }
    return bytes;
  }

  // `encoder` is the contiguous float16 output [d][T], checked for non-finite values. The
  // keys and values go into `reused`'s storage when it is given (a cache no step holds any
  // more, built for as many frames), else into a shared block (the encoder pass's, which
  // is done), so that a new window maps no new memory.
  std::shared_ptr<CrossCache> buildCrossCache(const Half* encoder, std::int64_t frames,
                                              std::shared_ptr<CrossCache> reused) const {
    const std::vector<std::int64_t> shape{2, shape_.layers, shape_.heads, shape_.headWidth(),
                                          frames};
    const bool reuse = reused != nullptr && reused->storage.shape() == shape;
    auto cache = reuse ? std::move(reused) : std::make_shared<CrossCache>();
    if (!reuse) cache->storage = Tensor(TensorType::f16, shape, Placement::shared);
    // One block per thread, all made up front: from the blocks the last build kept, whatever
    // the number of its tasks that ran at once (see buffer.h).
    ScratchBlocks buildBlocks(static_cast<std::size_t>(buildBlockFloats()));
    buildBlocks.reserve(pool_.size());
    const std::int64_t d = shape_.width, hw = shape_.headWidth();
    const FrameBlocks blocks(frames);
    const std::int64_t chunks = (frames + kBf16RowBlock - 1) / kBf16RowBlock;
    const std::shared_ptr<const CrossProjections> packed = crossProjectionsFor(productPrecision());
    for (std::size_t l = 0; l < blocks_.size(); ++l) {
      const auto& projections = packed->layers[l];
      Half* halves[2];
      for (int which = 0; which < 2; ++which) {
        halves[which] = static_cast<Half*>(cache->storage.data()) +
                        cache->offset(which, static_cast<std::int64_t>(l));
      }
      // Per chunk of frames: its frame-major fp32 rows (a blocked transpose), their
      // projections, and those spread to the cache's heads and frame blocks.
      pool_.parallelFor(chunks, 1, [&](std::int64_t begin, std::int64_t end) {
        ScratchBlocks::Loan block(buildBlocks);
        float* rows = block.data();
        float* projected = rows + kBf16RowBlock * d;
        for (std::int64_t chunk = begin; chunk < end; ++chunk) {
          const std::int64_t first = chunk * kBf16RowBlock;
          const std::int64_t count = std::min(kBf16RowBlock, frames - first);
          transposeHalfToFloat(encoder + first, frames, d, count, rows, d);
          for (int which = 0; which < 2; ++which) {
            projections[which].apply(count, rows, projected, false);
            for (std::int64_t b = 0; b < blocks.count; ++b) {
              const std::int64_t start = blocks.start(b), length = blocks.length(b);
              const std::int64_t from = std::max(first, start);
              const std::int64_t to = std::min(first + count, start + length);
              if (from >= to) continue;
              for (std::int64_t h = 0; h < shape_.heads; ++h) {
                transposeToHalf(projected + (from - first) * d + h * hw, d, to - from, hw,
                                halves[which] + h * hw * frames + hw * start + (from - start),
                                length);
              }
            }
          }
        }
      });
    }
    return cache;
  }

  // Runs body(width) with the thread count chosen for a step, timed for that choice. Every
  // loop of the step runs at that width, its input checks too: a loop over the whole pool
  // would wake the threads a narrower step leaves asleep, at every step, unseen by the choice.
  template <typename Body>
  void timedStep(const Body& body) const {
    const std::size_t width = stepWidth_.pick();
    const auto started = std::chrono::steady_clock::now();
    body(width);
    stepWidth_.record(width, std::chrono::steady_clock::now() - started);
  }

  // One step on `width` threads.
  void step(std::int64_t token, std::int64_t position, const SelfCache& self,
            const CrossCache* cross, std::int64_t frames,
            const std::vector<std::pair<std::int64_t, std::int64_t>>& alignmentHeads,
            const StepOutputs& out, std::size_t width) const {
    StepRun run(*this, self, cross, frames, alignmentHeads, out, width);
    run.embed(token, position);
    // A layer is three parallel loops: self-attention, cross-attention (each per head: the
    // head's query (key, value) rows, its attention, and its share of the output
    // projection) and the MLP (per chunk of hidden rows: those rows with GELU, and their
    // share of MLP down). Shares are added in a fixed order on the calling thread, with the
    // layer norms.
    for (std::int64_t l = 0; l < shape_.layers; ++l) {
      const DecoderBlock& block = blocks_[l];
      run.selfAttention(block, l);
      if (cross != nullptr) run.crossAttention(block, l);
      run.mlp(block);
    }
    run.finish();
  }

 private:
  // The buffers of one step and its parts, in the order step() runs them.
  class StepRun {
   public:
    StepRun(const DecoderCore& core, const SelfCache& self, const CrossCache* cross,
            std::int64_t frames,
            const std::vector<std::pair<std::int64_t, std::int64_t>>& alignmentHeads,
            const StepOutputs& out, std::size_t width)
        : core_(core),
          self_(self),
          cross_(cross),
          frames_(frames),
          alignmentHeads_(alignmentHeads),
          out_(out),
          width_(width),
          d_(core.shape_.width),
          hw_(core.shape_.headWidth()),
          heads_(core.shape_.heads),
          hiddenWidth_(kMlpExpansion * d_),
          chunkRows_(mlpChunkRows(hiddenWidth_)),
          chunks_((hiddenWidth_ + chunkRows_ - 1) / chunkRows_),
          scale_(1.0f / std::sqrt(static_cast<float>(hw_))),
          blocks_(cross != nullptr ? frames : 0),
          x_(d_),
          normed_(d_),
          qkv_(3 * d_),
          context_(d_),
          hidden_(hiddenWidth_),
          scores_(static_cast<std::size_t>(heads_ * std::max(self.visible, frames))),
          selfWeights_(static_cast<std::size_t>(heads_ * self.visible)),
          partials_(static_cast<std::size_t>(std::max(heads_, chunks_) * d_)),
          blockMaxima_(heads_ * blocks_.count),
          blockSums_(heads_ * blocks_.count),
          blockContext_(heads_ * blocks_.count * hw_),
          blockFactors_(heads_ * blocks_.count),
          alignmentSum_(out.alignment != nullptr ? frames : 0, 0.0f) {
      for (std::int64_t p = 0; p < self.visible; ++p) {
        if ((*self.update)[p] != 0) ownColumns_.push_back(p);
      }
    }

    // x = the token's embedding + its position's.
    void embed(std::int64_t token, std::int64_t position) {
      core_.tokenEmbedding_.span().toFloat(token * d_, d_, x_.data());
      core_.positions_.span().toFloat(position * d_, d_, normed_.data());
      for (std::int64_t c = 0; c < d_; ++c) x_[c] += normed_[c];
    }

    // x += SelfAttn(LN x) over the visible columns of layer l's cache, per head.
    void selfAttention(const DecoderBlock& block, std::int64_t l) {
      normalize(block.selfNorm);
      parallel(heads_, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t h = begin; h < end; ++h) selfAttentionHead(block, l, h);
      });
      addParts(block.self.out, heads_);
    }

    // x += CrossAttn(LN x) over layer l's cross-attention cache, per head; the alignment
    // heads of the layer add their weights to the alignment.
    void crossAttention(const DecoderBlock& block, std::int64_t l) {
      normalize(block.crossNorm);
      const Half* keys = cross_->keys(l);
      const Half* values = cross_->values(l);
      parallel(heads_, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t h = begin; h < end; ++h) {
          const std::int64_t first = h * hw_;
          float* q = qkv_.data() + first;
          rows(block.cross.query, normed_.data(), first, first + hw_, qkv_.data());
          for (std::int64_t c = 0; c < hw_; ++c) q[c] *= scale_;
          core_.crossAttention(keys, values, frames_, blocks_, h, q, scores_.data() + h * frames_,
                               blockMaxima_.data(), blockSums_.data(), blockContext_.data(),
                               blockFactors_.data(), context_.data() + first);
          columns(block.cross.out, first, hw_, context_.data() + first, partials_.data() + h * d_);
        }
      });
      addParts(block.cross.out, heads_);
      for (const auto& [layer, head] : alignmentHeads_) {
        if (layer != l || out_.alignment == nullptr) continue;
        for (std::int64_t b = 0; b < blocks_.count; ++b) {
          const std::int64_t start = blocks_.start(b);
          axpy(blockFactors_[head * blocks_.count + b], scores_.data() + head * frames_ + start,
               alignmentSum_.data() + start, blocks_.length(b));
        }
      }
    }

    // x += MLP(LN x), per chunk of hidden rows.
    void mlp(const DecoderBlock& block) {
      normalize(block.mlpNorm);
      const Linear& up = block.mlp.up;
      parallel(chunks_, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t chunk = begin; chunk < end; ++chunk) {
          const std::int64_t first = chunk * chunkRows_;
          const std::int64_t count = std::min(chunkRows_, hiddenWidth_ - first);
          rows(up, normed_.data(), first, first + count, hidden_.data());
          geluRow(hidden_.data() + first, count);
          columns(block.mlp.down, first, count, hidden_.data() + first,
                  partials_.data() + chunk * d_);
        }
      });
      addParts(block.mlp.down, chunks_);
    }

    // The alignment (the mean of the alignment heads' weights) and the logits, where asked.
    void finish() {
      if (out_.alignment != nullptr) {
        const float share = 1.0f / static_cast<float>(alignmentHeads_.size());
        for (std::int64_t t = 0; t < frames_; ++t) out_.alignment[t] = alignmentSum_[t] * share;
      }
      if (out_.logits != nullptr) {
        normalize(core_.finalNorm_);
        const Tensor& embedding = core_.tokenEmbedding_;
        const std::int64_t vocab = core_.vocab_;
        const std::int64_t grain = rowGrain(d_, embedding.type());
        parallel((vocab + grain - 1) / grain, [&](std::int64_t begin, std::int64_t end) {
          rowProducts(embedding.span(), d_, d_, normed_.data(), begin * grain,
                      std::min(vocab, end * grain), out_.logits);
        });
      }
    }

   private:
    // One head of the self-attention: its query, key and value rows, its attention over the
    // cache's visible columns (its own key and value standing in for the updated ones), and
    // its share of the output projection.
    void selfAttentionHead(const DecoderBlock& block, std::int64_t l, std::int64_t h) {
      const std::int64_t S = self_.length;
      const std::int64_t visible = self_.visible;
      const std::int64_t first = h * hw_;
      float* q = qkv_.data() + first;
      float* key = qkv_.data() + d_ + first;
      float* value = qkv_.data() + 2 * d_ + first;
      rows(block.self.query, normed_.data(), first, first + hw_, qkv_.data());
      rows(block.self.key, normed_.data(), first, first + hw_, qkv_.data() + d_);
      rows(block.self.value, normed_.data(), first, first + hw_, qkv_.data() + 2 * d_);
      std::copy_n(key, hw_, out_.keys + l * d_ + first);
      std::copy_n(value, hw_, out_.values + l * d_ + first);
      for (std::int64_t c = 0; c < hw_; ++c) q[c] *= scale_;
      // Attention over the visible columns of the cache.
      float* row = scores_.data() + h * visible;
      columnProducts(StoredSpan(TensorType::f16, self_.keys + l * d_ * S + first * S), hw_, S,
                     visible, q, row);
      for (std::int64_t p : ownColumns_) row[p] = dot(q, key, hw_);
      for (std::int64_t p = 0; p < visible; ++p) row[p] += self_.padding[p];
      softmax(row, visible);
      // The cache's columns, then the own value with its column's weight.
      const float* weights = row;
      if (!ownColumns_.empty()) {
        float* copy = selfWeights_.data() + h * visible;
        std::copy_n(row, visible, copy);
        for (std::int64_t p : ownColumns_) copy[p] = 0.0f;
        weights = copy;
      }
      float* headContext = context_.data() + first;
      rowProducts(StoredSpan(TensorType::f16, self_.values + l * d_ * S + first * S), visible, S,
                  weights, 0, hw_, headContext);
      for (std::int64_t p : ownColumns_) axpy(row[p], value, headContext, hw_);
      columns(block.self.out, first, hw_, headContext, partials_.data() + h * d_);
    }

    void parallel(std::int64_t n, const ThreadPool::Body& body) const {
      core_.pool_.parallelFor(n, 1, body, width_);
    }

    // normed = LN x.
    void normalize(const LayerNormWeights& norm) {
      layerNormRow(x_.data(), normed_.data(), d_, norm.gamma.span(), norm.beta.span());
    }

    // y[r] = W[r] · input + b[r] for rows [begin, end) of `linear`.
    static void rows(const Linear& linear, const float* input, std::int64_t begin, std::int64_t end,
                     float* y) {
      rowProducts(linear.weight.span(), linear.inputs, linear.inputs, input, begin, end, y,
                  linear.bias.span());
    }

    // partial[r] = W[r][columns first .. first + count) · input, for every row r of `linear`
    // (held input-major: rows first .. first + count of its weight, read whole).
    static void columns(const Linear& linear, std::int64_t first, std::int64_t count,
                        const float* input, float* partial) {
      columnProducts(linear.weight.span().offset(first * linear.outputs), count, linear.outputs,
                     linear.outputs, input, partial);
    }

    // x += b + the parts' shares, summed in part order.
    void addParts(const Linear& linear, std::int64_t parts) {
      linear.bias.span().toFloat(0, d_, normed_.data());
      for (std::int64_t part = 0; part < parts; ++part) {
        const float* share = partials_.data() + part * d_;
        for (std::int64_t c = 0; c < d_; ++c) normed_[c] += share[c];
      }
      for (std::int64_t c = 0; c < d_; ++c) x_[c] += normed_[c];
    }

    const DecoderCore& core_;
    const SelfCache& self_;
    const CrossCache* cross_;
    const std::int64_t frames_;
    const std::vector<std::pair<std::int64_t, std::int64_t>>& alignmentHeads_;
    const StepOutputs& out_;
    const std::size_t width_;
    const std::int64_t d_, hw_, heads_, hiddenWidth_, chunkRows_, chunks_;
    const float scale_;
    const FrameBlocks blocks_;
    std::vector<float> x_, normed_, qkv_, context_, hidden_;
    std::vector<float> scores_;
    std::vector<float> selfWeights_;
    // Per head (or hidden chunk): its share of an output projection (or of MLP down), [d].
    std::vector<float> partials_;
    // Per (head, frame block): the block's largest score, its sum of weights, its context,
    // and its share of the head's weights.
    std::vector<float> blockMaxima_, blockSums_, blockContext_, blockFactors_;
    std::vector<float> alignmentSum_;
    // The visible columns the step's own key/value stands in for.
    std::vector<std::int64_t> ownColumns_;
  };

  // One head's cross-attention over the encoder output: per frame block, the scores, the
  // weights relative to the block's largest score and the block's context (kept per head and
  // block), then the blocks combined in block order into `context` [hw], with each block's
  // share of the head's weights in `factors`. `row` [frames] keeps the blocks' weights.
  void crossAttention(const Half* keys, const Half* values, std::int64_t frames,
                      const FrameBlocks& blocks, std::int64_t h, const float* q, float* row,
                      float* maxima, float* sums, float* blockContext, float* factors,
                      float* context) const {
    const std::int64_t hw = shape_.headWidth();
    const std::int64_t part = h * blocks.count;
    for (std::int64_t b = 0; b < blocks.count; ++b) {
      const std::int64_t start = blocks.start(b), length = blocks.length(b);
      const std::int64_t offset = h * hw * frames + hw * start;
      float* weights = row + start;
      columnProducts(StoredSpan(TensorType::f16, keys + offset), hw, length, length, q, weights);
      float largest = -INFINITY;
      for (std::int64_t t = 0; t < length; ++t) largest = std::max(largest, weights[t]);
      if (largest == INFINITY || largest == -INFINITY) {
        // Overflowed scores share the weight, as softmax() does; no scores, no weight.
        for (std::int64_t t = 0; t < length; ++t) weights[t] = weights[t] == INFINITY ? 1.0f : 0.0f;
      } else {
        for (std::int64_t t = 0; t < length; ++t) weights[t] -= largest;
        expInPlace(weights, length);
      }
      float sum = 0.0f;
      for (std::int64_t t = 0; t < length; ++t) sum += weights[t];
      maxima[part + b] = largest;
      sums[part + b] = sum;
      rowProducts(StoredSpan(TensorType::f16, values + offset), length, length, weights, 0, hw,
                  blockContext + (part + b) * hw);
    }
    float largest = -INFINITY;
    for (std::int64_t b = 0; b < blocks.count; ++b) largest = std::max(largest, maxima[part + b]);
    float total = 0.0f;
    for (std::int64_t b = 0; b < blocks.count; ++b) {
      factors[part + b] = maxima[part + b] == largest ? 1.0f : std::exp(maxima[part + b] - largest);
      total += sums[part + b] * factors[part + b];
    }
    const float norm = total > 0.0f ? 1.0f / total : 0.0f;
    std::fill(context, context + hw, 0.0f);
    for (std::int64_t b = 0; b < blocks.count; ++b) {
      factors[part + b] *= norm;
      axpy(factors[part + b], blockContext + (part + b) * hw, context, hw);
    }
  }

  std::shared_ptr<const CrossProjections> packCrossProjections(const SafetensorsFile& file,
                                                               ProductPrecision precision) const {
    auto packed = std::make_shared<CrossProjections>();
    packed->precision = precision;
    for (std::int64_t l = 0; l < shape_.layers; ++l) {
      const std::string prefix = "blocks." + std::to_string(l) + ".cross_attn";
      packed->layers.push_back(
          {PreparedLinear(loadLinear(file, prefix + ".key", shape_.width, shape_.width, false),
                          precision),
           PreparedLinear(loadLinear(file, prefix + ".value", shape_.width, shape_.width, true),
                          precision)});
    }
    return packed;
  }

  std::shared_ptr<const CrossProjections> crossProjectionsFor(ProductPrecision precision) const {
    if (crossProjections_->precision == precision) return crossProjections_;
    const SafetensorsFile file(weightsPath_, modelName_, weightsType_);
    return packCrossProjections(file, precision);
  }

  std::string modelName_;
  std::int64_t vocab_ = 0, contextLength_ = 0;
  TransformerShape shape_;
  Tensor tokenEmbedding_, positions_;
  std::vector<DecoderBlock> blocks_;
  LayerNormWeights finalNorm_;
  mutable ThreadPool pool_;
  mutable StepWidth stepWidth_{pool_.size()};
  // The cross-attention key and value projections of every layer, packed at load for the
  // products' precision then (in place of the stored tensors: as many bytes for bf16, and no
  // packing nor fresh pages per window). Another precision forced later is packed from the
  // weights file for each build.
  std::shared_ptr<const CrossProjections> crossProjections_;
  std::filesystem::path weightsPath_;
  std::optional<TensorType> weightsType_;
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
    // The cache holds one column per position, and positions end at the text context: a
    // longer cache would only let model.json size the caches a step is handed.
    if (cacheLength_ > core_.contextLength()) {
      failModel(modelName_, "hyper-parameter \"kv_cache_length\" (" + std::to_string(cacheLength_) +
                                ") must not exceed n_text_ctx (" +
                                std::to_string(core_.contextLength()) + ")");
    }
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
    const std::size_t cacheBytes =
        2 * static_cast<std::size_t>(core_.layers() * core_.width() * frames_) * sizeof(Half);
    const std::size_t buildBytes =
        core_.pool().size() * static_cast<std::size_t>(core_.buildBlockFloats()) * sizeof(float);
    registerPassArea(cacheBytes, buildBytes);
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
    struct InFlight {
      std::atomic<int>& count;
      explicit InFlight(std::atomic<int>& c) : count(c) { ++count; }
      ~InFlight() { --count; }
    } inFlight(inFlight_);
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
    const std::int64_t visible = visibleColumns(padding.data(), cacheLength_);

    auto cross = crossCacheFor(inputs.find("encoder_output_embeds")->second);

    const std::int64_t d = core_.width();
    const std::int64_t rows = core_.layers() * d;
    const MultiArray keyCache = contiguous(inputs.find("key_cache")->second);
    const MultiArray valueCache = contiguous(inputs.find("value_cache")->second);
    SelfCache self;
    self.length = cacheLength_;
    self.visible = visible;
    self.padding = padding.data();
    self.update = &update;
    self.keys = keyCache.dataAs<Half>();
    self.values = valueCache.dataAs<Half>();

    std::vector<float> keys(rows), values(rows), logits(core_.vocab());
    std::vector<float> alignment(alignmentHeads_.empty() ? 0 : frames_);
    StepOutputs out{keys.data(), values.data(),
                    alignmentHeads_.empty() ? nullptr : alignment.data(), logits.data()};
    core_.timedStep([&](std::size_t width) {
      checkVisible(keyCache, valueCache, visible, width);
      core_.step(token, position, self, cross.get(), frames_, alignmentHeads_, out, width);
    });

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

  // NaN or an infinity in the columns a step reads would spread through every later value;
  // the columns it does not read cannot matter. Rows are checked on the step's threads; the
  // first bad element of the first cache is named.
  void checkVisible(const MultiArray& keys, const MultiArray& values, std::int64_t visible,
                    std::size_t width) const {
    const std::int64_t rows = core_.layers() * core_.width();
    const Half* caches[2] = {keys.dataAs<Half>(), values.dataAs<Half>()};
    std::int64_t firstBad[2] = {-1, -1};
    std::mutex mutex;
    core_.pool().parallelFor(
        2 * rows, kCheckRows,
        [&](std::int64_t begin, std::int64_t end) {
          for (std::int64_t i = begin; i < end; ++i) {
            const int which = i < rows ? 0 : 1;
            const std::int64_t r = i - which * rows;
            const std::int64_t bad = firstNonFinite(caches[which] + r * cacheLength_, visible);
            if (bad < 0) continue;
            std::lock_guard<std::mutex> lock(mutex);
            const std::int64_t element = r * cacheLength_ + bad;
            if (firstBad[which] < 0 || element < firstBad[which]) firstBad[which] = element;
          }
        },
        width);
    for (int which = 0; which < 2; ++which) {
      if (firstBad[which] < 0) continue;
      const float value = caches[which][firstBad[which]].toFloat();
      failInput(modelName_, which == 0 ? "key_cache" : "value_cache",
                std::string(std::isnan(value) ? "holds NaN" : "holds an infinite value") +
                    " at element " + std::to_string(firstBad[which]));
    }
  }

  // The cross-attention cache of this encoder output: one already built when the array has
  // the same content stamp and layout (its storage unwritten since), else a new one. Windows
  // decoded at once take turns at the model, so a few caches are kept: a single one would be
  // rebuilt at every turn.
  std::shared_ptr<const CrossCache> crossCacheFor(const MultiArray& encoderOutput) const {
    const ContentStamp stamp = encoderOutput.contentStamp();
    const auto matches = [&](const CrossEntry& entry) {
      return entry.cache->source == stamp && entry.cache->sourceStrides == encoderOutput.strides();
    };
    // With no other step under way the other windows are done: their caches go, and the
    // storage of one that no step holds is built into again.
    std::shared_ptr<CrossCache> reused;
    {
      std::lock_guard<std::mutex> lock(crossMutex_);
      ++calls_;
      for (auto& entry : crossCaches_) {
        if (!matches(entry)) continue;
        entry.lastUse = calls_;
        return entry.cache;
      }
      if (inFlight_.load() == 1) {
        for (auto& entry : crossCaches_) {
          if (entry.cache.use_count() == 1) {
            reused = std::const_pointer_cast<CrossCache>(std::move(entry.cache));
            break;
          }
        }
        crossCaches_.clear();
      }
    }
    const MultiArray encoder = contiguous(encoderOutput);
    checkValues(modelName_, "encoder_output_embeds", encoder, &core_.pool());
    std::shared_ptr<CrossCache> built =
        core_.buildCrossCache(encoder.dataAs<Half>(), frames_, std::move(reused));
    built->source = stamp;
    built->sourceStrides = encoderOutput.strides();
    std::lock_guard<std::mutex> lock(crossMutex_);
    // Those no step has asked for lately go, then the least recently used one when all
    // places are taken.
    std::erase_if(crossCaches_, [&](const CrossEntry& entry) {
      return calls_ - entry.lastUse > kStaleCalls || matches(entry);
    });
    if (crossCaches_.size() >= kCrossCaches) {
      crossCaches_.erase(std::min_element(
          crossCaches_.begin(), crossCaches_.end(),
          [](const CrossEntry& a, const CrossEntry& b) { return a.lastUse < b.lastUse; }));
    }
    crossCaches_.push_back({built, calls_});
    return built;
  }

  // With no step under way, the caches no step holds go: their windows are done (an encoder
  // pass for the next is about to start, or the app is idle).
  void dropIdleCaches() const {
    std::vector<CrossEntry> dropped;  // freed outside the lock
    std::lock_guard<std::mutex> lock(crossMutex_);
    if (inFlight_.load() != 0) return;
    for (auto it = crossCaches_.begin(); it != crossCaches_.end();) {
      if (it->cache.use_count() == 1) {
        dropped.push_back(std::move(*it));
        it = crossCaches_.erase(it);
      } else {
        ++it;
      }
    }
  }

  struct CrossEntry {
    std::shared_ptr<const CrossCache> cache;
    std::uint64_t lastUse = 0;  // the call that last used it
  };
  // At most this many caches, each dropped once this many calls have passed without it.
  static constexpr std::size_t kCrossCaches = 4;
  static constexpr std::uint64_t kStaleCalls = 32;

  std::string modelName_;
  DecoderCore core_;
  std::int64_t frames_ = 0;
  std::int64_t cacheLength_ = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> alignmentHeads_;
  mutable std::mutex crossMutex_;
  mutable std::vector<CrossEntry> crossCaches_;
  mutable std::uint64_t calls_ = 0;
  mutable std::atomic<int> inFlight_{0};  // calls of run() under way
  // Last: unregistered before the caches go.
  ReclaimableBlocks reclaimable_{[this] { dropIdleCaches(); }};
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
      self.visible = visibleColumns(padding.data(), kPrefillLength);
      self.padding = padding.data();
      self.update = &update;
      self.keys = keyCache.data();
      self.values = valueCache.data();
      StepOutputs out{keys.data(), values.data(), nullptr, nullptr};
      core_.timedStep(
          [&](std::size_t width) { core_.step(tokens[t], t, self, nullptr, 0, {}, out, width); });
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
