/*
 * Writes a complete set of speech model folders filled with seeded random weights, plus a
 * tokenizer whose ids agree with them. Each model writer gathers named tensors in a TensorSet,
 * saves them as weights.safetensors and then describes parameters and features in model.json. The
 * values depend on the order in which tensors are drawn from the one generator, so reordering or
 * inserting a tensor changes those after it. testVocabulary() fixes the token ids that the
 * decoder, the prefill model and the tokenizer share. writeTestModelFolder() checks the options
 * first and then runs the writers one after another.
 */
#include "ml/test_model.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <stdexcept>

#include "ml/half.h"

namespace ml {

namespace internal {
namespace {

// A real transform of kFftSize = 400 points has 400 / 2 + 1 = 201 distinct bins, so the two
// constants must change together.
constexpr std::int64_t kFftBins = 201;
constexpr double kSampleRate = 16000.0;
constexpr std::int64_t kFftSize = 400;
constexpr std::int64_t kKernel = 3;
// Factor by which the hidden layer of a block's MLP is wider than the model.
constexpr std::int64_t kMlp = 4;
constexpr std::int64_t kTimestampCount = 1501;  // 0.00 ... 30.00 in steps of 0.02
constexpr double kTimestampStep = 0.02;
// Ids below the end-of-text token in the multilingual layout; the English-only layout has one
// fewer.
constexpr std::int64_t kMultilingualRegularTokens = 50257;
constexpr double kMaxTimescale = 10000.0;
constexpr std::size_t kSafetensorsAlignment = 8;

// splitmix64: a small deterministic generator, the same on every platform.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // The state only steps by an odd constant, so it passes through all 2^64 values before
    // repeating; the mixing below works on a copy.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1).
  float symmetric() {
    // A float represents 24-bit integers exactly, so nothing is rounded: bits 0 gives -1, 8388608
    // gives 0 and 16777215 gives just under 1.
    constexpr int kMantissaBits = 24;
    const auto bits = static_cast<std::uint32_t>(next() >> (64 - kMantissaBits));
    return static_cast<float>(bits) / static_cast<float>(1u << (kMantissaBits - 1)) - 1.0f;
  }

 private:
  std::uint64_t state_;
};

// The spelling used both in the safetensors header and as weights_dtype in model.json.
const char* dtypeName(TestWeightType type) {
  switch (type) {
    case TestWeightType::f32:
      return "F32";
    case TestWeightType::f16:
      return "F16";
    case TestWeightType::bf16:
      return "BF16";
  }
  return "?";
}

// Values stay in fp32, flat and in row-major order, whatever type the file will have; write()
// converts them.
struct Tensor {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// Tensors in the order they were added, with the generator that fills them. Only random() and
// constant() draw numbers; add() leaves the sequence where it was.
class TensorSet {
 public:
  explicit TensorSet(std::uint64_t seed) : random_(seed) {}

  // The values must number exactly the product of the shape, because write() takes the byte range
  // from one and the declared shape from the other. Names must be unique, since they are the keys
  // of the header.
  void add(std::string name, std::vector<std::int64_t> shape, std::vector<float> values) {
    tensors_.push_back({std::move(name), std::move(shape), std::move(values)});
  }
  // Uniform in [-scale, scale].
  void random(std::string name, std::vector<std::int64_t> shape, float scale) {
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    std::vector<float> values(static_cast<std::size_t>(count));
    for (auto& v : values) v = random_.symmetric() * scale;
    add(std::move(name), std::move(shape), std::move(values));
  }
  // Draws each value from base - jitter to base + jitter, using up one number of the sequence per
  // element just as random() does.
  void constant(std::string name, std::vector<std::int64_t> shape, float base, float jitter) {
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    std::vector<float> values(static_cast<std::size_t>(count));
    for (auto& v : values) v = base + random_.symmetric() * jitter;
    add(std::move(name), std::move(shape), std::move(values));
  }
  // A Linear layer initialised with the usual 1/sqrt(fan-in) bound.
  void linear(const std::string& prefix, std::int64_t out, std::int64_t in, bool bias) {
    // With 64 inputs the bound is 1/8 = 0.125. A layer without bias draws no numbers for it, so
    // the flag also affects the tensors that follow.
    const float bound = 1.0f / std::sqrt(static_cast<float>(in));
    random(prefix + ".weight", {out, in}, bound);
    if (bias) random(prefix + ".bias", {out}, bound);
  }
  void layerNorm(const std::string& prefix, std::int64_t width) {
    // Weights land around 1 and biases around 0, each within 0.1, so the norm is close to neutral
    // but its parameters still affect the result.
    constexpr float kJitter = 0.1f;
    constant(prefix + ".weight", {width}, 1.0f, kJitter);
    constant(prefix + ".bias", {width}, 0.0f, kJitter);
  }
  // The key projection has no bias, so an attention layer adds seven tensors: four weights and
  // three biases.
  void attention(const std::string& prefix, std::int64_t width) {
    linear(prefix + ".query", width, width, true);
    linear(prefix + ".key", width, width, false);
    linear(prefix + ".value", width, width, true);
    linear(prefix + ".out", width, width, true);
  }
  // Widens and then narrows again: for width 64, ".0.weight" is [256, 64] and ".2.weight" is [64,
  // 256].
  void mlp(const std::string& prefix, std::int64_t width) {
    linear(prefix + ".0", kMlp * width, width, true);
    linear(prefix + ".2", width, kMlp * width, true);
  }

  template <typename F>
  void forEach(F f) const {
    for (const auto& t : tensors_) f(t);
  }

  // Lays the file out as an 8-byte header length, the JSON header and then the raw values. The
  // JSON object sorts its keys while the data follows insertion order, so a reader must find each
  // tensor by its offsets and not by its place in the header.
  void write(const std::filesystem::path& path, TestWeightType type) const {
    const std::size_t elementBytes = type == TestWeightType::f32 ? 4 : 2;
    const char* dtype = dtypeName(type);
    nlohmann::json header = nlohmann::json::object();
    std::uint64_t offset = 0;
    for (const auto& t : tensors_) {
      // Offsets count from the start of the data section, not of the file, and run without gaps: a
      // first tensor of shape [2, 3] in F16 takes [0, 12] and the next starts at 12.
      const std::uint64_t bytes = t.values.size() * elementBytes;
      header[t.name] = {
          {"dtype", dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + bytes}}};
      offset += bytes;
    }
    std::string text = header.dump();
    // Pads with spaces, which JSON permits after the object, so the data starts on a multiple of
    // 8. A header of 101 bytes gets 3 spaces; the outer modulo adds none to one that already fits.
    // The padding is part of the length written below.
    text.append(
        (kSafetensorsAlignment - text.size() % kSafetensorsAlignment) % kSafetensorsAlignment, ' ');
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    std::uint64_t length = text.size();
    char lengthBytes[8];
    // Shifting the bytes out lowest first gives little-endian order whatever the host's own order
    // is.
    for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    out.write(lengthBytes, sizeof lengthBytes);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    for (const auto& t : tensors_) {
      for (float v : t.values) {
        std::uint32_t bits = 0;
        if (type == TestWeightType::f32) {
          bits = std::bit_cast<std::uint32_t>(v);
        } else if (type == TestWeightType::f16) {
          bits = Half(v).bits();
        } else {
          // bf16 by round-to-nearest-even of the top half of the float.
          const auto f = std::bit_cast<std::uint32_t>(v);
          // Adding 0x7FFF carries into the kept half only when the dropped half is above the
          // midpoint; the lowest kept bit adds one more, so a tie goes to the even neighbour.
          // 0x3F808000 becomes 0x3F80, while 0x3F818000 becomes 0x3F82.
          bits = (f + 0x7FFF + ((f >> 16) & 1)) >> 16;
        }
        char encoded[4];
        // Emits the low two or four bytes, lowest first; for the 16-bit types the value sits in
        // the low half of `bits`.
        for (std::size_t i = 0; i < elementBytes; ++i) {
          encoded[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
        }
        out.write(encoded, static_cast<std::streamsize>(elementBytes));
      }
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }

 private:
  Random random_;
  std::vector<Tensor> tensors_;
};

nlohmann::json feature(const std::string& name, const char* type, std::vector<std::int64_t> shape) {
  return {{"name", name}, {"type", type}, {"shape", shape}};
}

// The folder must already exist, as opening a file stream does not create directories; the model
// writers create it beforehand.
void writeModelJson(const std::filesystem::path& folder, const std::string& kind,
                    TestWeightType weightType, const nlohmann::json& parameters,
                    const nlohmann::json& inputs, const nlohmann::json& outputs) {
  // A braced list of one feature collapses to the feature itself; keep lists as lists.
  auto list = [](const nlohmann::json& j) { return j.is_array() ? j : nlohmann::json::array({j}); };
  nlohmann::json root = {{"format_version", 1},
                         {"kind", kind},
                         {"weights_dtype", dtypeName(weightType)},
                         {"hyperparameters", parameters},
                         {"inputs", list(inputs)},
                         {"outputs", list(outputs)}};
  std::ofstream out(folder / "model.json", std::ios::trunc);
  out << root.dump(2) << '\n';
  if (!out) throw std::runtime_error("cannot write " + (folder / "model.json").string());
}

// A positive override changes the size of the decoder and prefill models only. The tokenizer keeps
// to testVocabulary(), so the two sizes can differ.
std::int64_t vocabularySize(const TestModelOptions& o) {
  return o.vocabularyOverride > 0 ? o.vocabularyOverride : testVocabulary(o.englishOnly).size;
}

// The part common to the decoder and the prefill model; each writer adds its own entries to the
// returned object.
nlohmann::json decoderParameters(const TestModelOptions& o) {
  return {{"n_vocab", vocabularySize(o)},
          {"n_text_ctx", o.textContext},
          {"n_text_state", o.width},
          {"n_text_head", o.heads},
          {"n_text_layer", o.layers}};
}

// The order of these calls decides which random numbers each tensor receives. With `cross` false
// the sequence shifts from the first block's MLP norm onwards, so the later tensors would no
// longer equal those of a full decoder.
void decoderTensors(TensorSet& t, const TestModelOptions& o, bool cross) {
  constexpr float kEmbeddingScale = 0.5f;
  t.random("token_embedding", {vocabularySize(o), o.width}, kEmbeddingScale);
  t.random("positional_embedding", {o.textContext, o.width}, kEmbeddingScale);
  for (std::int64_t l = 0; l < o.layers; ++l) {
    const std::string prefix = "blocks." + std::to_string(l);
    t.layerNorm(prefix + ".attn_ln", o.width);
    t.attention(prefix + ".attn", o.width);
    if (cross) {
      t.layerNorm(prefix + ".cross_attn_ln", o.width);
      t.attention(prefix + ".cross_attn", o.width);
    }
    t.layerNorm(prefix + ".mlp_ln", o.width);
    t.mlp(prefix + ".mlp", o.width);
  }
  t.layerNorm("ln", o.width);
}

// 1000 Hz is 15 mel on both branches, so the curve has no jump. Above that, every 27 mel multiply
// the frequency by 6.4, which puts 6400 Hz at 42 mel.
double hertzToMel(double f) {
  // Linear below 1 kHz (3 mel per 200 Hz), logarithmic above.
  constexpr double kLinearStep = 200.0 / 3.0;
  constexpr double kBreakHz = 1000.0;
  const double logStep = std::log(6.4) / 27.0;
  if (f < kBreakHz) return f / kLinearStep;
  return kBreakHz / kLinearStep + std::log(f / kBreakHz) / logStep;
}

// Inverse of hertzToMel(), so its constants must be the same: 42 mel is 27 above the break and
// gives 1000 * 6.4 = 6400 Hz.
double melToHertz(double m) {
  constexpr double kLinearStep = 200.0 / 3.0;
  constexpr double kBreakHz = 1000.0;
  const double breakMel = kBreakHz / kLinearStep;
  const double logStep = std::log(6.4) / 27.0;
  if (m < breakMel) return m * kLinearStep;
  return kBreakHz * std::exp(logStep * (m - breakMel));
}

}  // namespace
}  // namespace internal

// Ids run without gaps: regular tokens, end of text, start of transcript, languages, six control
// tokens, timestamps. For the multilingual layout, end of text is 50257, the 99 languages start at
// 50259, translate is 50358, the first timestamp is 50364 and the size is 51865. English-only
// keeps the language tokens and has every id one lower. writeTestTokenizer() must list its special
// tokens in the same order.
TestVocabulary testVocabulary(bool englishOnly) {
  const std::int64_t end = internal::kMultilingualRegularTokens - (englishOnly ? 1 : 0);
  TestVocabulary v{};
  v.endOfText = end;
  v.startOfTranscript = end + 1;
  v.firstLanguage = end + 2;
  v.translate = v.firstLanguage + static_cast<std::int64_t>(testLanguageCodes().size());
  v.transcribe = v.translate + 1;
  v.startOfLm = v.translate + 2;
  v.startOfPrevious = v.translate + 3;
  v.noSpeech = v.translate + 4;
  v.noTimestamps = v.translate + 5;
  v.firstTimestamp = v.translate + 6;
  v.size = v.firstTimestamp + internal::kTimestampCount;
  return v;
}

// A code's position determines its token id, firstLanguage + position, so "de" at position 2 is
// 50261 in the multilingual layout. Reordering the list changes the ids. The static vector is
// built once, and the returned reference stays valid.
const std::vector<std::string>& testLanguageCodes() {
  static const std::vector<std::string> codes = {
      "en", "zh", "de", "es",  "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",
      "it", "id", "hi", "fi",  "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
      "th", "ur", "hr", "bg",  "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
      "az", "sl", "kn", "et",  "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
      "gl", "mr", "pa", "si",  "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu",
      "am", "yi", "lo", "uz",  "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
      "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};
  return codes;
}

// Returns `mels` rows of 201 weights, row after row. The mels + 2 edge points are evenly spaced in
// mel from 0 Hz to half the sample rate; each triangle uses three consecutive points, so
// neighbouring triangles overlap.
std::vector<float> melFilterBank(std::int64_t mels) {
  using namespace internal;
  std::vector<double> points(static_cast<std::size_t>(mels + 2));
  const double low = hertzToMel(0.0);
  const double high = hertzToMel(kSampleRate / 2);
  for (std::int64_t i = 0; i < mels + 2; ++i) {
    points[i] =
        melToHertz(low + (high - low) * static_cast<double>(i) / static_cast<double>(mels + 1));
  }
  std::vector<float> filters(static_cast<std::size_t>(mels * kFftBins));
  for (std::int64_t m = 0; m < mels; ++m) {
    const double left = points[m], centre = points[m + 1], right = points[m + 2];
    const double area = 2.0 / (right - left);  // equal area for every triangle
    for (std::int64_t k = 0; k < kFftBins; ++k) {
      // Bins are 16000 / 400 = 40 Hz apart, so the last one, bin 200, lies at 8000 Hz.
      const double f = static_cast<double>(k) * kSampleRate / kFftSize;
      // The smaller of the two slopes forms the triangle, and the clamp at 0 removes what lies
      // outside it. With edges 100, 200 and 300 Hz, 150 Hz gives min(0.5, 1.5) = 0.5 and, times
      // the factor 2 / 200, a weight of 0.005; at 350 Hz the falling slope is -0.5 and the weight
      // 0.
      const double rising = (f - left) / (centre - left);
      const double falling = (right - f) / (right - centre);
      filters[m * kFftBins + k] =
          static_cast<float>(std::max(0.0, std::min(rising, falling)) * area);
    }
  }
  return filters;
}

void writeTestMelSpectrogram(const std::filesystem::path& folder, const TestModelOptions& o) {
  std::filesystem::create_directories(folder);
  // Nothing is drawn from this generator, as the filter bank is computed, so the seed has no
  // effect on this model's weights.
  internal::TensorSet t(o.seed);
  t.add("mel_filters", {o.mels, internal::kFftBins}, melFilterBank(o.mels));
  t.write(folder / "weights.safetensors", o.weightType);
  // One frame per 160 samples, which is 10 ms at 16 kHz; 480000 samples give 3000 frames and a
  // remainder is dropped. The encoder declares 2 * audioFrames frames, so its input matches this
  // output only when samples / 160 equals that.
  const std::int64_t frames = o.samples / 160;
  internal::writeModelJson(
      folder, "MelSpectrogram", o.weightType, {{"n_mels", o.mels}, {"n_samples", o.samples}},
      {internal::feature("audio", "float32", {o.samples})},
      {internal::feature("melspectrogram_features", "float16", {1, o.mels, 1, frames})});
}

void writeTestAudioEncoder(const std::filesystem::path& folder, const TestModelOptions& o) {
  using namespace internal;
  std::filesystem::create_directories(folder);
  // A seed of its own, so the encoder's blocks do not repeat the decoder's numbers although their
  // tensors have the same names.
  TensorSet t(o.seed + 1);
  // The fan-in of a convolution is its input channels times the kernel length, in place of the
  // input width used by linear().
  const float conv1Bound = 1.0f / std::sqrt(static_cast<float>(o.mels * kKernel));
  const float conv2Bound = 1.0f / std::sqrt(static_cast<float>(o.width * kKernel));
  t.random("conv1.weight", {o.width, o.mels, kKernel}, conv1Bound);
  t.random("conv1.bias", {o.width}, conv1Bound);
  t.random("conv2.weight", {o.width, o.width, kKernel}, conv2Bound);
  t.random("conv2.bias", {o.width}, conv2Bound);
  // Sinusoids: first d/2 channels sin, last d/2 cos, timescales geometric from 1 to 10000.
  const std::int64_t halfWidth = o.width / 2;
  std::vector<float> positions(static_cast<std::size_t>(o.audioFrames * o.width));
  // For width 64 there are 32 timescales, so i = 0 divides the position by 1 and i = 31 by 10000.
  // The max() avoids dividing by zero at width 2, where there is a single timescale.
  const double increment =
      std::log(kMaxTimescale) / static_cast<double>(std::max<std::int64_t>(halfWidth - 1, 1));
  for (std::int64_t p = 0; p < o.audioFrames; ++p) {
    for (std::int64_t i = 0; i < halfWidth; ++i) {
      const double angle = static_cast<double>(p) * std::exp(-increment * static_cast<double>(i));
      positions[p * o.width + i] = static_cast<float>(std::sin(angle));
      positions[p * o.width + halfWidth + i] = static_cast<float>(std::cos(angle));
    }
  }
  t.add("positional_embedding", {o.audioFrames, o.width}, std::move(positions));
  for (std::int64_t l = 0; l < o.layers; ++l) {
    const std::string prefix = "blocks." + std::to_string(l);
    t.layerNorm(prefix + ".attn_ln", o.width);
    t.attention(prefix + ".attn", o.width);
    t.layerNorm(prefix + ".mlp_ln", o.width);
    t.mlp(prefix + ".mlp", o.width);
  }
  t.layerNorm("ln_post", o.width);
  t.write(folder / "weights.safetensors", o.weightType);
  writeModelJson(folder, "AudioEncoder", o.weightType,
                 {{"n_mels", o.mels},
                  {"n_audio_ctx", o.audioFrames},
                  {"n_audio_state", o.width},
                  {"n_audio_head", o.heads},
                  {"n_audio_layer", o.layers}},
                 {feature("melspectrogram_features", "float16", {1, o.mels, 1, 2 * o.audioFrames})},
                 {feature("encoder_output_embeds", "float16", {1, o.width, 1, o.audioFrames})});
}

void writeTestTextDecoder(const std::filesystem::path& folder, const TestModelOptions& o) {
  using namespace internal;
  std::filesystem::create_directories(folder);
  // writeTestContextPrefill() has to use this same seed and the same call to decoderTensors() to
  // arrive at identical weights.
  TensorSet t(o.seed + 2);
  decoderTensors(t, o, true);
  t.write(folder / "weights.safetensors", o.weightType);
  nlohmann::json parameters = decoderParameters(o);
  parameters["n_audio_ctx"] = o.audioFrames;
  parameters["kv_cache_length"] = o.cacheLength;
  nlohmann::json heads = nlohmann::json::array();
  for (const auto& [layer, head] : o.alignmentHeads) heads.push_back({layer, head});
  parameters["alignment_heads"] = heads;
  // The caches of all layers are stacked in one dimension: 2 layers of width 64 make 128 rows. The
  // updates hold one column of these rows, the caches cacheLength columns.
  const std::int64_t rows = o.layers * o.width;
  nlohmann::json outputs = {feature("logits", "float16", {1, 1, vocabularySize(o)}),
                            feature("key_cache_updates", "float16", {1, rows, 1, 1}),
                            feature("value_cache_updates", "float16", {1, rows, 1, 1})};
  // The extra output is declared only when there are heads to read it from; without them the model
  // has three outputs and an empty alignment_heads list.
  if (!o.alignmentHeads.empty()) {
    outputs.push_back(feature("alignment_heads_weights", "float16", {1, o.audioFrames}));
  }
  writeModelJson(folder, "TextDecoder", o.weightType, parameters,
                 {feature("input_ids", "int32", {1}), feature("cache_length", "int32", {1}),
                  feature("key_cache", "float16", {1, rows, 1, o.cacheLength}),
                  feature("value_cache", "float16", {1, rows, 1, o.cacheLength}),
                  feature("kv_cache_update_mask", "int32", {1, o.cacheLength}),
                  feature("encoder_output_embeds", "float16", {1, o.width, 1, o.audioFrames}),
                  feature("decoder_key_padding_mask", "float16", {1, o.cacheLength})},
                 outputs);
}

void writeTestContextPrefill(const std::filesystem::path& folder, const TestModelOptions& o) {
  using namespace internal;
  std::filesystem::create_directories(folder);
  // Same seed as the decoder: the prefill carries the decoder's own weights (minus
  // cross-attention, which never runs without audio).
  TensorSet t(o.seed + 2);
  decoderTensors(t, o, true);
  // Regenerating without cross-attention would draw different numbers for the later layers,
  // so copy the decoder's tensors and drop the cross-attention ones instead.
  TensorSet filtered(0);
  t.forEach([&](const Tensor& tensor) {
    // The pattern matches both the ".cross_attn" projections and the ".cross_attn_ln" norm, so
    // neither kind reaches the file.
    if (tensor.name.find(".cross_attn") == std::string::npos) {
      filtered.add(tensor.name, tensor.shape, tensor.values);
    }
  });
  filtered.write(folder / "weights.safetensors", o.weightType);
  const TestVocabulary v = testVocabulary(o.englishOnly);
  nlohmann::json parameters = decoderParameters(o);
  // The ids come from the same layout as the tokenizer's, so english-only folders carry the values
  // shifted by one here too.
  parameters["start_of_transcript"] = v.startOfTranscript;
  parameters["transcribe"] = v.transcribe;
  parameters["translate"] = v.translate;
  const std::int64_t rows = o.layers * o.width;
  writeModelJson(folder, "TextDecoderContextPrefill", o.weightType, parameters,
                 {feature("task", "int32", {1}), feature("language", "int32", {1})},
                 {feature("key_cache_prefill", "float16", {1, rows, 1, 3}),
                  feature("value_cache_prefill", "float16", {1, rows, 1, 3})});
}

// Ids are handed out by the running counter `next`: 256 byte symbols, then merged pairs up to the
// end-of-text id, then the special tokens. The order of these steps is what makes the ids agree
// with testVocabulary().
void writeTestTokenizer(const std::filesystem::path& folder, bool englishOnly) {
  std::filesystem::create_directories(folder);
  const TestVocabulary v = testVocabulary(englishOnly);
  // Byte-level alphabet: printable Latin-1 bytes stand for themselves, the others are
  // shifted to U+0100 and up (space becomes "Ġ").
  std::vector<std::string> byteSymbols(256);
  {
    // Counts the bytes that have no printable form. Space is the 33rd of them, after 0 to 31, so
    // it gets 256 + 32 = 288, which is U+0120.
    int shifted = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      const std::uint32_t code = printable ? static_cast<std::uint32_t>(b) : 256u + shifted++;
      std::string utf8;
      if (code < 0x80) {
        utf8 += static_cast<char>(code);
      } else {
        // Two bytes are always enough here, as the 68 shifted codes end at 323, far below 0x800.
        // U+0120 is encoded as 0xC4 0xA0.
        utf8 += static_cast<char>(0xC0 | (code >> 6));
        utf8 += static_cast<char>(0x80 | (code & 0x3F));
      }
      byteSymbols[b] = utf8;
    }
  }
  nlohmann::json vocab = nlohmann::json::object();
  std::int64_t next = 0;
  // The symbols are numbered in byte order, so a byte's token id equals its value.
  for (const auto& symbol : byteSymbols) vocab[symbol] = next++;
  // Pair merges, common text bytes first so that ordinary text encodes in pairs.
  std::vector<int> order;
  for (int b : {' '}) order.push_back(b);
  for (int b = 'a'; b <= 'z'; ++b) order.push_back(b);
  for (int b = 'A'; b <= 'Z'; ++b) order.push_back(b);
  for (int b = '0'; b <= '9'; ++b) order.push_back(b);
  // Appends the bytes not yet listed, so that each of the 256 appears exactly once.
  for (int b = 0; b < 256; ++b) {
    if (std::find(order.begin(), order.end(), b) == order.end()) order.push_back(b);
  }
  nlohmann::json merges = nlohmann::json::array();
  // There are 65536 pairs but only 50257 - 256 = 50001 free ids (50000 for English-only), so pairs
  // that begin with a byte late in `order` get no token. The break leaves only the inner loop; the
  // remaining outer rounds stop at once. Earlier merges take precedence when encoding, and since
  // each symbol is a single character no two pairs spell the same token.
  for (int first : order) {
    for (int second : order) {
      if (next >= v.endOfText) break;
      const std::string merged = byteSymbols[first] + byteSymbols[second];
      vocab[merged] = next++;
      merges.push_back(byteSymbols[first] + " " + byteSymbols[second]);
    }
  }
  // Must follow the order of testVocabulary() exactly; the size check further down notices a
  // missing or extra entry, but not two that are swapped.
  std::vector<std::string> specials = {"<|endoftext|>", "<|startoftranscript|>"};
  for (const auto& code : testLanguageCodes()) specials.push_back("<|" + code + "|>");
  for (const char* s : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>",
                        "<|nospeech|>", "<|notimestamps|>"}) {
    specials.emplace_back(s);
  }
  for (std::int64_t i = 0; i < internal::kTimestampCount; ++i) {
    // "<|1.24|>" whatever the process locale.
    char digits[16];
    // Two fixed decimals make each text unique at steps of 0.02: entry 0 is "0.00", entry 62 is
    // "1.24" and entry 1500 is "30.00".
    const auto written = std::to_chars(digits, digits + sizeof digits,
                                       static_cast<double>(i) * internal::kTimestampStep,
                                       std::chars_format::fixed, 2);
    specials.push_back("<|" + std::string(digits, written.ptr) + "|>");
  }
  nlohmann::json added = nlohmann::json::array();
  for (const auto& s : specials) {
    // Each special token is entered in the vocabulary and in added_tokens under one id, so `next`
    // may advance only after both.
    vocab[s] = next;
    added.push_back({{"id", next},
                     {"content", s},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});
    ++next;
  }
  // For the multilingual layout the sum is 50257 + 2 + 99 + 6 + 1501 = 51865. Stopping here,
  // before anything is written, keeps a tokenizer of the wrong size from being paired with the
  // decoder.
  if (next != v.size) throw std::logic_error("test vocabulary layout is inconsistent");
  // One description serves as pre-tokenizer, post-processor and decoder, so text is mapped to byte
  // symbols and back by the same rules.
  const nlohmann::json byteLevel = {{"type", "ByteLevel"},
                                    {"add_prefix_space", false},
                                    {"trim_offsets", true},
                                    {"use_regex", true}};
  nlohmann::json tokenizer = {{"version", "1.0"},
                              {"truncation", nullptr},
                              {"padding", nullptr},
                              {"added_tokens", added},
                              {"normalizer", nullptr},
                              {"pre_tokenizer", byteLevel},
                              {"post_processor", byteLevel},
                              {"decoder", byteLevel},
                              {"model",
                               {{"type", "BPE"},
                                {"dropout", nullptr},
                                {"unk_token", nullptr},
                                {"continuing_subword_prefix", ""},
                                {"end_of_word_suffix", ""},
                                {"fuse_unk", false},
                                {"byte_fallback", false},
                                {"vocab", vocab},
                                {"merges", merges}}}};
  std::ofstream(folder / "tokenizer.json", std::ios::trunc) << tokenizer.dump() << '\n';
  nlohmann::json config = {{"tokenizer_class", "VevaderTokenizer"},
                           {"bos_token", "<|endoftext|>"},
                           {"eos_token", "<|endoftext|>"},
                           {"unk_token", "<|endoftext|>"},
                           {"pad_token", "<|endoftext|>"},
                           {"add_prefix_space", false},
                           {"errors", "replace"},
                           {"clean_up_tokenization_spaces", true},
                           {"model_max_length", 1024}};
  std::ofstream(folder / "tokenizer_config.json", std::ios::trunc) << config.dump(2) << '\n';
}

// All options are checked before the first writer runs, so a rejected set leaves no files behind.
// The models go into subfolders, whose creation also creates `folder`; the tokenizer files go into
// `folder` itself.
void writeTestModelFolder(const std::filesystem::path& folder, const TestModelOptions& o) {
  // The heads split the width evenly between them, and the encoder's sinusoids fill it in two
  // equal halves.
  if (o.width % o.heads != 0 || o.width % 2 != 0) {
    throw std::invalid_argument("width must be even and a multiple of heads");
  }
  for (const auto& [layer, head] : o.alignmentHeads) {
    if (layer < 0 || layer >= o.layers || head < 0 || head >= o.heads) {
      throw std::invalid_argument("alignment head " + std::to_string(layer) + ":" +
                                  std::to_string(head) + " is outside the model");
    }
  }
  writeTestMelSpectrogram(folder / "MelSpectrogram.mlmodelc", o);
  writeTestAudioEncoder(folder / "AudioEncoder.mlmodelc", o);
  writeTestTextDecoder(folder / "TextDecoder.mlmodelc", o);
  // The prefill model is optional; it regenerates the decoder's tensors from the options and does
  // not read the decoder's file.
  if (o.withPrefill) writeTestContextPrefill(folder / "TextDecoderContextPrefill.mlmodelc", o);
  writeTestTokenizer(folder, o.englishOnly);
}

}  // namespace ml
