// The text decoder step and the context prefill against a naive reference, cache semantics.

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <thread>

#include "ml/model.h"
#include "ml/model_error.h"
#include "ml/test_support.h"

namespace ml {
namespace {

using testing::Vector;

// The bound is relative above magnitude 1 and absolute below it: an expected 5.0 may be off by
// 0.02, while an expected 0.1 may be off by 0.004.
constexpr double kTolerance = 4e-3;
// Padding value that is added to an attention score before the softmax. Against a visible score of
// ordinary size, e^-10000 underflows to zero, so the column gets no weight. The value is exact in
// float16, whose spacing at that magnitude is 8.
constexpr double kExcluded = -10000.0;

// Width 8 over 2 heads gives heads of 4 channels, and 2 layers of width 8 give caches of 16 rows.
// The cache (6 columns) is shorter than the text context (10 positions), so a test position used
// as a cache slot must stay below 6. Alignment heads are {layer, head} pairs.
TestModelOptions tinyDecoderOptions() {
  TestModelOptions o;
  o.width = 8;
  o.heads = 2;
  o.layers = 2;
  o.audioFrames = 8;
  o.cacheLength = 6;
  o.textContext = 10;
  o.alignmentHeads = {{0, 1}, {1, 0}};
  o.weightType = TestWeightType::f32;
  return o;
}

// A complete, valid set of inputs for one step. The random arrays have fixed seeds, so two objects
// made from the same options hold equal caches and encoder outputs. Tests rely on this to build a
// second set that differs from the first in one chosen place.
struct DecoderInputs {
  MultiArray ids{{1}, MultiArrayDataType::int32};
  MultiArray length{{1}, MultiArrayDataType::int32};
  MultiArray keys, values, mask, padding, encoder;

  // The padding opens the columns up to and including `position`, and the mask marks that column
  // as the one the step fills itself. Position 2 of 6 gives the mask 0 0 1 0 0 0 and the padding 0
  // 0 0 -10000 -10000 -10000.
  DecoderInputs(const TestModelOptions& o, std::int64_t token, std::int64_t position)
      : keys(testing::randomHalfArray({1, o.layers * o.width, 1, o.cacheLength}, 11, 1.0)),
        values(testing::randomHalfArray({1, o.layers * o.width, 1, o.cacheLength}, 12, 1.0)),
        mask({1, o.cacheLength}, MultiArrayDataType::int32),
        padding({1, o.cacheLength}, MultiArrayDataType::float16),
        encoder(testing::randomHalfArray({1, o.width, 1, o.audioFrames}, 13, 1.0)) {
    ids.setValue(0, static_cast<double>(token));
    length.setValue(0, static_cast<double>(position));
    for (std::int64_t p = 0; p < o.cacheLength; ++p) {
      mask.setValue(p, p == position ? 1 : 0);
      padding.setValue(p, p <= position ? 0.0 : kExcluded);
    }
  }
  // Call this anew for each prediction, after changing the fields: a field that was replaced by
  // another array reaches the model only through a provider built afterwards.
  DictionaryFeatureProvider provider() const {
    return DictionaryFeatureProvider({{"input_ids", ids},
                                      {"cache_length", length},
                                      {"key_cache", keys},
                                      {"value_cache", values},
                                      {"kv_cache_update_mask", mask},
                                      {"encoder_output_embeds", encoder},
                                      {"decoder_key_padding_mask", padding}});
  }
};

// `keys` and `values` hold one width-long run per layer, appended in layer order, so element l *
// width + c is the cache row of the same number. `alignment` has one weight per audio frame.
struct ReferenceStep {
  Vector logits, keys, values, alignment;
};

// One decoder step in double precision, straight from the weights.
ReferenceStep referenceStep(const testing::Weights& w, const TestModelOptions& o,
                            const DecoderInputs& in, bool withCross) {
  // `hw` is the channel count of one head. Head h owns channels h * hw up to, but not including,
  // (h + 1) * hw: with width 8 and 2 heads, head 1 owns 4 to 7.
  const std::int64_t d = o.width, S = o.cacheLength, T = o.audioFrames, hw = d / o.heads;
  const auto token = static_cast<std::int64_t>(in.ids.value(0));
  const auto position = static_cast<std::int64_t>(in.length.value(0));
  // The embedding table is used twice, to look up the token's row here and as the output
  // projection at the end.
  const Vector embedding = w("token_embedding"), positions = w("positional_embedding");
  Vector x(d);
  for (std::int64_t c = 0; c < d; ++c)
    x[c] = embedding[token * d + c] + positions[position * d + c];
  ReferenceStep result;
  // Starts at zero and stays zero when cross-attention is left out, since only the cross-attention
  // calls add to it.
  Vector alignmentSum(T);
  for (std::int64_t l = 0; l < o.layers; ++l) {
    const std::string p = "blocks." + std::to_string(l);
    // Computes multi-head attention of one query and adds the projected result to `x` itself. The
    // order of calls therefore matters: queries, and any keys or values taken from `x`, must be
    // computed before the call, and the next block's layer norm after it.
    auto attend = [&](const std::string& prefix, const Vector& query,
                      const std::vector<Vector>& keys, const std::vector<Vector>& values,
                      const Vector* padding, bool alignment) {
      Vector context(d);
      for (std::int64_t h = 0; h < o.heads; ++h) {
        Vector scores(keys.size());
        for (std::size_t s = 0; s < keys.size(); ++s) {
          for (std::int64_t j = h * hw; j < (h + 1) * hw; ++j) scores[s] += query[j] * keys[s][j];
          // With heads of 4 channels the score is divided by 2. The padding is added after this
          // scaling, so an excluded column gets the full -10000.
          scores[s] /= std::sqrt(static_cast<double>(hw));
          if (padding != nullptr) scores[s] += (*padding)[s];
        }
        Vector a = testing::softmax(scores);
        // Sums the frame weights of the listed heads over all layers. The division after the layer
        // loop turns the sum into their mean: with {0, 1} and {1, 0} listed, half of each head's
        // weight for a frame.
        if (alignment) {
          for (const auto& [layer, head] : o.alignmentHeads) {
            if (layer == l && head == h) {
              for (std::int64_t t = 0; t < T; ++t) alignmentSum[t] += a[t];
            }
          }
        }
        for (std::size_t s = 0; s < keys.size(); ++s) {
          for (std::int64_t j = h * hw; j < (h + 1) * hw; ++j) context[j] += a[s] * values[s][j];
        }
      }
      // By now `context` holds the heads' results side by side, each in its own channels. The
      // output projection is what mixes them.
      auto ow = w(prefix + ".out.weight"), ob = w(prefix + ".out.bias");
      Vector out = testing::linear(ow, &ob, context, d);
      for (std::int64_t j = 0; j < d; ++j) x[j] += out[j];
    };
    // Self-attention over the cache with the own key/value at the update slot.
    Vector n = testing::layerNorm(x, w(p + ".attn_ln.weight"), w(p + ".attn_ln.bias"));
    // Query and value projections have a bias and the key projection has none, which is why
    // `nullptr` is passed for the key here and in the cross-attention.
    auto qb = w(p + ".attn.query.bias"), vb = w(p + ".attn.value.bias");
    Vector q = testing::linear(w(p + ".attn.query.weight"), &qb, n, d);
    Vector k = testing::linear(w(p + ".attn.key.weight"), nullptr, n, d);
    Vector v = testing::linear(w(p + ".attn.value.weight"), &vb, n, d);
    // The step's own key and value are outputs too. They are recorded in double precision, before
    // any rounding to the cache's float16.
    result.keys.insert(result.keys.end(), k.begin(), k.end());
    result.values.insert(result.values.end(), v.begin(), v.end());
    std::vector<Vector> keys(S, Vector(d)), values(S, Vector(d));
    Vector padding(S);
    for (std::int64_t s = 0; s < S; ++s) {
      padding[s] = in.padding.value(s);
      // At the update slot the freshly computed key and value replace whatever the cache holds
      // there. At position 2, column 2 of the cache inputs thus has no influence on the result.
      const bool own = in.mask.value(s) == 1;
      for (std::int64_t c = 0; c < d; ++c) {
        // Cache rows are numbered layer by layer: channel 3 of layer 1 is row 1 * 8 + 3 = 11 at
        // width 8.
        keys[s][c] = own ? k[c] : in.keys.value({0, l * d + c, 0, s});
        values[s][c] = own ? v[c] : in.values.value({0, l * d + c, 0, s});
      }
    }
    attend(p + ".attn", q, keys, values, &padding, false);
    // Off for the prefill, which has no audio. The block is skipped as a whole, so `x` goes from
    // the self-attention straight to the MLP.
    if (withCross) {
      Vector cn =
          testing::layerNorm(x, w(p + ".cross_attn_ln.weight"), w(p + ".cross_attn_ln.bias"));
      auto cqb = w(p + ".cross_attn.query.bias"), cvb = w(p + ".cross_attn.value.bias");
      Vector cq = testing::linear(w(p + ".cross_attn.query.weight"), &cqb, cn, d);
      // One key and one value per audio frame, projected from that frame's column of the encoder
      // output. No padding is passed to `attend`, so every frame is visible.
      std::vector<Vector> ck(T), cv(T);
      for (std::int64_t t = 0; t < T; ++t) {
        Vector e(d);
        for (std::int64_t c = 0; c < d; ++c) e[c] = in.encoder.value({0, c, 0, t});
        ck[t] = testing::linear(w(p + ".cross_attn.key.weight"), nullptr, e, d);
        cv[t] = testing::linear(w(p + ".cross_attn.value.weight"), &cvb, e, d);
      }
      attend(p + ".cross_attn", cq, ck, cv, nullptr, true);
    }
    Vector m = testing::layerNorm(x, w(p + ".mlp_ln.weight"), w(p + ".mlp_ln.bias"));
    auto ub = w(p + ".mlp.0.bias"), db = w(p + ".mlp.2.bias");
    // The hidden layer is four times the model width, 32 channels at width 8.
    Vector hidden = testing::linear(w(p + ".mlp.0.weight"), &ub, m, 4 * d);
    for (double& e : hidden) e = testing::gelu(e);
    Vector out = testing::linear(w(p + ".mlp.2.weight"), &db, hidden, d);
    for (std::int64_t j = 0; j < d; ++j) x[j] += out[j];
  }
  Vector final = testing::layerNorm(x, w("ln.weight"), w("ln.bias"));
  // The logits are the dot products of the final state with each embedding row, so the table's
  // size divided by the width gives their number.
  result.logits =
      testing::linear(embedding, nullptr, final, embedding.size() / static_cast<std::size_t>(d));
  // The alignment is the mean over the listed heads, so the list must not be empty where this
  // result is used.
  for (double& a : alignmentSum) a /= static_cast<double>(o.alignmentHeads.size());
  result.alignment = alignmentSum;
  return result;
}

// The logits after the last of `tokens`, computed over the whole sequence at once (causal
// self-attention over freshly computed keys and values, no cache anywhere).
Vector referenceSequenceLogits(const testing::Weights& w, const TestModelOptions& o,
                               const std::vector<std::int64_t>& tokens, const MultiArray& encoder) {
  const std::int64_t d = o.width, T = o.audioFrames, hw = d / o.heads;
  const auto n = tokens.size();
  const Vector embedding = w("token_embedding"), positions = w("positional_embedding");
  std::vector<Vector> x(n, Vector(d));
  // Token t sits at position t, so the sequence starts at position 0 and must be no longer than
  // the positional table.
  for (std::size_t t = 0; t < n; ++t) {
    for (std::int64_t c = 0; c < d; ++c) {
      x[t][c] = embedding[tokens[t] * d + c] + positions[t * d + c];
    }
  }
  // x[t] += out(attention of query t over keys/values 0 ..< visible(t)).
  auto attendAll = [&](const std::string& prefix, const std::vector<Vector>& queries,
                       const std::vector<Vector>& keys, const std::vector<Vector>& values,
                       bool causal) {
    // `x` is updated in place while later positions are still to come. This does not disturb them,
    // because the callers projected queries, keys and values into vectors of their own before the
    // call.
    auto ow = w(prefix + ".out.weight"), ob = w(prefix + ".out.bias");
    for (std::size_t t = 0; t < n; ++t) {
      // Causality comes from the loop bound instead of a padding: query 0 sees only itself and
      // query 3 sees columns 0 to 3. Cross-attention passes `causal` as false and sees all frames.
      const std::size_t visible = causal ? t + 1 : keys.size();
      Vector context(d);
      for (std::int64_t h = 0; h < o.heads; ++h) {
        Vector scores(visible);
        for (std::size_t s = 0; s < visible; ++s) {
          for (std::int64_t j = h * hw; j < (h + 1) * hw; ++j) {
            scores[s] += queries[t][j] * keys[s][j];
          }
          scores[s] /= std::sqrt(static_cast<double>(hw));
        }
        const Vector a = testing::softmax(scores);
        for (std::size_t s = 0; s < visible; ++s) {
          for (std::int64_t j = h * hw; j < (h + 1) * hw; ++j) context[j] += a[s] * values[s][j];
        }
      }
      const Vector out = testing::linear(ow, &ob, context, d);
      for (std::int64_t j = 0; j < d; ++j) x[t][j] += out[j];
    }
  };
  for (std::int64_t l = 0; l < o.layers; ++l) {
    const std::string p = "blocks." + std::to_string(l);
    // Applies one projection to each input row, reading the weight once for all of them.
    // `withBias` is false for keys, whose bias is therefore never asked for.
    auto project = [&](const std::string& prefix, const std::vector<Vector>& inputs,
                       bool withBias) {
      const auto weight = w(prefix + ".weight");
      const Vector bias = withBias ? w(prefix + ".bias") : Vector();
      std::vector<Vector> result;
      for (const auto& in : inputs)
        result.push_back(testing::linear(weight, withBias ? &bias : nullptr, in, d));
      return result;
    };
    // Reads `x` as it is at the moment of the call, so each use below must come after the previous
    // block has added its result.
    auto normed = [&](const std::string& prefix) {
      std::vector<Vector> result;
      for (const auto& row : x)
        result.push_back(testing::layerNorm(row, w(prefix + ".weight"), w(prefix + ".bias")));
      return result;
    };
    // Queries, keys and values all come from this one normalised copy. The arguments are evaluated
    // before `attendAll` starts to change `x`.
    auto selfIn = normed(p + ".attn_ln");
    attendAll(p + ".attn", project(p + ".attn.query", selfIn, true),
              project(p + ".attn.key", selfIn, false), project(p + ".attn.value", selfIn, true),
              true);
    std::vector<Vector> frames(T, Vector(d));
    for (std::int64_t t = 0; t < T; ++t) {
      for (std::int64_t c = 0; c < d; ++c) frames[t][c] = encoder.value({0, c, 0, t});
    }
    // Taken after the self-attention has updated `x`. Only the queries depend on the text; keys
    // and values come from the encoder frames.
    auto crossIn = normed(p + ".cross_attn_ln");
    attendAll(p + ".cross_attn", project(p + ".cross_attn.query", crossIn, true),
              project(p + ".cross_attn.key", frames, false),
              project(p + ".cross_attn.value", frames, true), false);
    auto mlpIn = normed(p + ".mlp_ln");
    auto ub = w(p + ".mlp.0.bias"), db = w(p + ".mlp.2.bias");
    for (std::size_t t = 0; t < n; ++t) {
      Vector hidden = testing::linear(w(p + ".mlp.0.weight"), &ub, mlpIn[t], 4 * d);
      for (double& e : hidden) e = testing::gelu(e);
      const Vector out = testing::linear(w(p + ".mlp.2.weight"), &db, hidden, d);
      for (std::int64_t j = 0; j < d; ++j) x[t][j] += out[j];
    }
  }
  // Only the last position is turned into logits, which is what the final step over a cache
  // yields.
  const Vector last = testing::layerNorm(x.back(), w("ln.weight"), w("ln.bias"));
  return testing::linear(embedding, nullptr, last, embedding.size() / static_cast<std::size_t>(d));
}

// Compares element counts, not shapes, so the expected values can be a flat vector. The assertions
// end this helper at the first element that is off, which keeps a bad logits array from printing
// tens of thousands of messages; the calling test goes on.
void expectNear(const MultiArray& actual, const Vector& expected, const char* what) {
  ASSERT_EQ(actual.count(), static_cast<std::int64_t>(expected.size())) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_NEAR(actual.value(static_cast<std::int64_t>(i)), expected[i],
                kTolerance * std::max(1.0, std::abs(expected[i])))
        << what << " element " << i;
  }
}

// The result is dereferenced directly, so `name` must be an output that the provider holds and
// that is an array.
MultiArray output(const FeatureProvider& provider, const char* name) {
  return *provider.featureValue(name)->multiArrayValue();
}

// The model folders are written once for the suite and then only read. Each test loads its own
// model from them, so keys and values that a model keeps from an encoder output do not pass from
// one test to the next. Tests that need other options write a folder of their own.
class DecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new std::filesystem::path(testing::freshFolder("decoder"));
    writeTestTextDecoder(*folder_ / "TextDecoder.mlmodelc", tinyDecoderOptions());
    writeTestContextPrefill(*folder_ / "TextDecoderContextPrefill.mlmodelc", tinyDecoderOptions());
  }
  static void TearDownTestSuite() { delete folder_; }
  static std::filesystem::path decoderFolder() { return *folder_ / "TextDecoder.mlmodelc"; }
  static std::filesystem::path prefillFolder() {
    return *folder_ / "TextDecoderContextPrefill.mlmodelc";
  }
  static std::filesystem::path* folder_;
};
std::filesystem::path* DecoderTest::folder_ = nullptr;

TEST_F(DecoderTest, StepMatchesNaiveReference) {
  const auto o = tinyDecoderOptions();
  auto model = Model::load(decoderFolder());
  testing::Weights w(decoderFolder());
  // The first, a middle and the last column of the 6-column cache. At 0 only the step's own key
  // and value are visible; at 5 the padding excludes nothing.
  for (std::int64_t position : {0, 2, 5}) {
    DecoderInputs in(o, 50258 + position, position);
    auto out = model->predict(in.provider());
    const ReferenceStep expected = referenceStep(w, o, in, true);
    expectNear(output(*out, "logits"), expected.logits, "logits");
    expectNear(output(*out, "key_cache_updates"), expected.keys, "keys");
    expectNear(output(*out, "value_cache_updates"), expected.values, "values");
    expectNear(output(*out, "alignment_heads_weights"), expected.alignment, "alignment");
    EXPECT_EQ(output(*out, "logits").shape(), (std::vector<std::int64_t>{1, 1, 51865}));
  }
}

TEST_F(DecoderTest, CrossProjectionsForAPrecisionForcedAfterTheLoadComeFromTheFile) {
  // The key and value projections are kept packed for the load's precision only.
  testing::PathGuard guard;
  const auto o = tinyDecoderOptions();
  auto model = Model::load(decoderFolder());
  testing::Weights w(decoderFolder());
  // The list is evaluated before the first pass changes the setting, so its last entry is the
  // precision that was in force at the start of the test. The loop thus ends by returning to it.
  for (auto precision : {internal::ProductPrecision::fp32, internal::ProductPrecision::bf16,
                         internal::productPrecision()}) {
    SCOPED_TRACE(static_cast<int>(precision));
    internal::setProductPrecision(precision);
    DecoderInputs in(o, 50259, 3);  // a new encoder output: its cache is built now
    auto out = model->predict(in.provider());
    const ReferenceStep expected = referenceStep(w, o, in, true);
    expectNear(output(*out, "logits"), expected.logits, "logits");
    expectNear(output(*out, "alignment_heads_weights"), expected.alignment, "alignment");
  }
}

TEST_F(DecoderTest, MaskedAndOverwrittenSlotsDoNotMatter) {
  const auto o = tinyDecoderOptions();
  auto model = Model::load(decoderFolder());
  DecoderInputs in(o, 7, 2);
  const Vector base = testing::valuesOf(output(*model->predict(in.provider()), "logits"));
  // The fresh inputs equal those behind `base` except for all 16 rows of one cache column, so a
  // difference in the logits can come only from that slot.
  auto logitsAfter = [&](std::int64_t slot) {
    DecoderInputs changed(o, 7, 2);
    for (std::int64_t r = 0; r < o.layers * o.width; ++r) {
      changed.keys.setValue({0, r, 0, slot}, 3.0);
      changed.values.setValue({0, r, 0, slot}, -3.0);
    }
    return testing::valuesOf(output(*model->predict(changed.provider()), "logits"));
  };
  // Slot 2 is replaced by the step's own key/value; slots 3.. are padded out.
  EXPECT_EQ(logitsAfter(2), base);
  // Compared exactly, without a tolerance: an excluded column must not change even the last bit.
  EXPECT_EQ(logitsAfter(4), base);
  // An open slot is attended to.
  EXPECT_NE(logitsAfter(1), base);
}

TEST_F(DecoderTest, CrossAttentionFollowsTheEncoderOutput) {
  const auto o = tinyDecoderOptions();
  auto model = Model::load(decoderFolder());
  DecoderInputs first(o, 7, 1);
  DecoderInputs second(o, 7, 1);
  // Only the encoder output differs between the two input sets; token, position and caches are
  // equal by their seeds.
  second.encoder = testing::randomHalfArray({1, o.width, 1, o.audioFrames}, 99, 1.0);
  const Vector a = testing::valuesOf(output(*model->predict(first.provider()), "logits"));
  const Vector b = testing::valuesOf(output(*model->predict(second.provider()), "logits"));
  EXPECT_NE(a, b);
  // Two outputs in turn, as windows decoded at once give them.
  EXPECT_EQ(testing::valuesOf(output(*model->predict(first.provider()), "logits")), a);
  // Going back to each encoder output must give its own logits bit for bit, and not those of the
  // output seen just before.
  EXPECT_EQ(testing::valuesOf(output(*model->predict(second.provider()), "logits")), b);
  // The model keeps the keys and values of the last encoder output it saw; every way of
  // changing that array's contents in place must make it compute them afresh. The expected
  // logits come from a model that has never seen the array.
  struct Case {
    const char* what;
    std::function<void(MultiArray&)> change;
  };
  // Each entry writes to the existing storage through a different route of the array's interface.
  // The array passed to the model stays the same object, so its identity alone cannot reveal the
  // change.
  const Case cases[] = {
      {"setValue", [](MultiArray& e) { e.setValue(0, e.value(0) + 0.5); }},
      {"setValue by index",
       [](MultiArray& e) {
         e.setValue({0, 3, 0, 2}, -0.75);
       }},
      {"fill", [](MultiArray& e) { e.fill(0.25); }},
      {"a written pointer",
       [](MultiArray& e) { e.dataAs<Half>()[5] = Half(e.value(5) * -1.0 + 0.125); }},
      {"elements()", [](MultiArray& e) { e.elements<Half>()[7] = Half(1.5f); }},
      {"a view of the same storage",
       [](MultiArray& e) { e.view({1}, {1}, 4).setValue(0, e.value(4) - 0.5); }},
      {"another array's contents copied in",
       [&](MultiArray& e) {
         std::copy_n(second.encoder.dataAs<Half>(), e.count(), e.dataAs<Half>());
       }},
  };
  for (const auto& c : cases) {
    DecoderInputs in(o, 7, 1);
    // This first prediction is essential: without it the model would hold nothing computed from
    // this array, and the comparison would pass even if changes went unnoticed.
    model->predict(in.provider());  // the model now holds this array's keys and values
    c.change(in.encoder);
    const Vector changed = testing::valuesOf(output(*model->predict(in.provider()), "logits"));
    auto fresh = Model::load(decoderFolder());
    DecoderInputs copy(o, 7, 1);
    // The clone has the changed contents in storage of its own, and `fresh` has made no prediction
    // before, so nothing kept earlier can enter the expected logits.
    copy.encoder = in.encoder.clone();
    EXPECT_EQ(changed, testing::valuesOf(output(*fresh->predict(copy.provider()), "logits")))
        << c.what;
  }
  // A strided view with other strides over the same storage holds other values.
  DecoderInputs in(o, 7, 1);
  // Twice as many columns as frames, so that two different views fit. Both views start at the same
  // element and have the same shape; only the last stride differs.
  MultiArray wide({1, o.width, 1, 2 * o.audioFrames}, MultiArrayDataType::float16);
  for (std::int64_t i = 0; i < wide.count(); ++i) wide.setValue(i, std::sin(0.1 * i));
  // Rows are 16 elements apart. A last stride of 1 reads columns 0 to 7, and the stride of 2 used
  // next reads columns 0, 2, 4 up to 14, which still lies within the row.
  in.encoder = wide.view({1, o.width, 1, o.audioFrames}, {0, 2 * o.audioFrames, 0, 1});
  const Vector left = testing::valuesOf(output(*model->predict(in.provider()), "logits"));
  in.encoder = wide.view({1, o.width, 1, o.audioFrames}, {0, 2 * o.audioFrames, 0, 2});
  const Vector everyOther = testing::valuesOf(output(*model->predict(in.provider()), "logits"));
  auto fresh = Model::load(decoderFolder());
  EXPECT_EQ(everyOther, testing::valuesOf(output(*fresh->predict(in.provider()), "logits")));
  EXPECT_NE(left, everyOther);
  // Unchanged contents give the same result as before.
  first.encoder.setValue(0, first.encoder.value(0));
  // The write above stored the value that was already there. Whether or not the model computes its
  // keys and values again, the logits must be the same.
  EXPECT_EQ(testing::valuesOf(output(*model->predict(first.provider()), "logits")), a);
}

TEST_F(DecoderTest, ColumnsPastTheVisibleOnesAreNeitherReadNorChecked) {
  const auto o = tinyDecoderOptions();
  auto model = Model::load(decoderFolder());
  DecoderInputs in(o, 9, 2);
  const Vector base = testing::valuesOf(output(*model->predict(in.provider()), "logits"));
  // Position 2 attends to columns 0 ... 2; 3 ... 5 are padded out with -10000 or -inf.
  in.padding.setValue(4, -INFINITY);
  // Column 3 of every key row becomes NaN and column 5 of every value row infinite. Both lie past
  // position 2, so they must neither spoil the sums nor be rejected as bad input.
  for (std::int64_t r = 0; r < o.layers * o.width; ++r) {
    in.keys.setValue({0, r, 0, 3}, std::nan(""));
    in.values.setValue({0, r, 0, 5}, INFINITY);
  }
  EXPECT_EQ(testing::valuesOf(output(*model->predict(in.provider()), "logits")), base);
  // A padding that excludes nothing makes every column visible, and checked.
  for (std::int64_t p = 0; p < o.cacheLength; ++p) in.padding.setValue(p, -5.0);
  // The caches are the same as in the accepted prediction above. Only the padding changed: -5
  // merely lowers a score, so columns 3 and 5 now count and their NaN and infinity must be
  // reported.
  EXPECT_THROW(model->predict(in.provider()), ModelError);
}

TEST_F(DecoderTest, ResultsDoNotDependOnTheThreadCount) {
  // Frames in several cross-attention blocks, heads wider than a kernel group.
  auto o = tinyDecoderOptions();
  // Two heads of 20 channels each, and 1100 frames, in place of the tiny model's 4 channels and 8
  // frames.
  o.width = 40;
  o.heads = 2;
  o.audioFrames = 1100;
  o.alignmentHeads = {{0, 1}, {1, 0}};
  o.weightType = TestWeightType::f16;
  const auto folder = testing::freshFolder("decoder_threads") / "TextDecoder.mlmodelc";
  writeTestTextDecoder(folder, o);
  std::shared_ptr<Model> single;
  // The confinement is applied on a short-lived thread, so that `wide` is loaded afterwards from
  // the test's own thread. The join guarantees that `single` is set before it is used.
  std::thread([&] {
    testing::confineToFirstCpu();
    single = Model::load(folder);  // its pool has one thread
  }).join();
  auto wide = Model::load(folder);
  DecoderInputs in(o, 50259, 4);
  auto a = single->predict(in.provider());
  auto b = wide->predict(in.provider());
  for (const char* name :
       {"logits", "key_cache_updates", "value_cache_updates", "alignment_heads_weights"}) {
    // Exact equality: dividing the work differently must not change the order in which
    // floating-point sums are formed.
    EXPECT_EQ(testing::valuesOf(output(*a, name)), testing::valuesOf(output(*b, name))) << name;
  }
  // And the step matches the reference across the frame blocks.
  const ReferenceStep expected = referenceStep(testing::Weights(folder), o, in, true);
  // Checking `b` is enough, since the loop above has already compared it with `a`.
  expectNear(output(*b, "logits"), expected.logits, "logits");
  expectNear(output(*b, "alignment_heads_weights"), expected.alignment, "alignment");
}

TEST_F(DecoderTest, PrefillRunsThePromptThroughTheDecoderWithoutAudio) {
  const auto o = tinyDecoderOptions();
  auto prefill = Model::load(prefillFolder());
  const TestVocabulary v = testVocabulary(false);
  const std::int64_t german = v.firstLanguage + 2;
  // Task 0 stands for transcription and task 1 for translation, as the choice of the third prompt
  // token below shows.
  for (std::int64_t task : {0, 1}) {
    MultiArray taskArray({1}, MultiArrayDataType::int32), language({1}, MultiArrayDataType::int32);
    taskArray.setValue(0, static_cast<double>(task));
    language.setValue(0, static_cast<double>(german));
    auto out =
        prefill->predict(DictionaryFeatureProvider({{"task", taskArray}, {"language", language}}));
    MultiArray keys = output(*out, "key_cache_prefill");
    MultiArray values = output(*out, "value_cache_prefill");
    // Three columns, one for each prompt token, against 16 rows for 2 layers of width 8.
    ASSERT_EQ(keys.shape(), (std::vector<std::int64_t>{1, o.layers * o.width, 1, 3}));

    // Reference: decoder steps without cross-attention over [SOT, language, task token].
    testing::Weights w(prefillFolder());
    const std::int64_t tokens[3] = {v.startOfTranscript, german, task ? v.translate : v.transcribe};
    // The caches start with random contents, which do no harm: at step t columns before t have
    // been overwritten, column t is the step's own, and the later ones are padded out.
    DecoderInputs in(o, 0, 0);
    for (std::int64_t t = 0; t < 3; ++t) {
      in.ids.setValue(0, static_cast<double>(tokens[t]));
      in.length.setValue(0, static_cast<double>(t));
      for (std::int64_t p = 0; p < o.cacheLength; ++p) {
        in.mask.setValue(p, p == t ? 1 : 0);
        in.padding.setValue(p, p <= t ? 0.0 : kExcluded);
      }
      const ReferenceStep step = referenceStep(w, o, in, false);
      for (std::int64_t r = 0; r < o.layers * o.width; ++r) {
        // Each step's result is one column of the prefill's output, so row r of column t is
        // compared with element r of step t.
        ASSERT_NEAR(keys.value({0, r, 0, t}), step.keys[r],
                    kTolerance * std::max(1.0, std::abs(step.keys[r])));
        ASSERT_NEAR(values.value({0, r, 0, t}), step.values[r],
                    kTolerance * std::max(1.0, std::abs(step.values[r])));
        // Feed the (half-rounded) outputs back as the next step's cache.
        in.keys.setValue({0, r, 0, t}, keys.value({0, r, 0, t}));
        // Using the prefill's values instead of the reference's own keeps errors from adding up:
        // each step is judged from the cache contents the prefill actually delivered.
        in.values.setValue({0, r, 0, t}, values.value({0, r, 0, t}));
      }
    }
  }
}

TEST_F(DecoderTest, StepsOverTheCacheMatchTheWholeSequenceAtOnce) {
  // The engine's loop: zero caches, each step at position p with the update mask at p and
  // positions after p padded out; its key/value updates are written into column p.
  const auto o = tinyDecoderOptions();
  auto model = Model::load(decoderFolder());
  // Five tokens fill columns 0 to 4 of the 6-column cache; a longer list would need a longer
  // cache.
  const std::vector<std::int64_t> tokens = {50258, 50259, 50359, 50364, 1000};
  DecoderInputs in(o, 0, 0);
  in.keys.fill(0);
  in.values.fill(0);
  Vector logits;
  for (std::size_t p = 0; p < tokens.size(); ++p) {
    const auto position = static_cast<std::int64_t>(p);
    in.ids.setValue(0, static_cast<double>(tokens[p]));
    in.length.setValue(0, static_cast<double>(position));
    for (std::int64_t s = 0; s < o.cacheLength; ++s) {
      in.mask.setValue(s, s == position ? 1 : 0);
      in.padding.setValue(s, s <= position ? 0.0 : kExcluded);
    }
    auto out = model->predict(in.provider());
    const MultiArray keys = output(*out, "key_cache_updates");
    const MultiArray values = output(*out, "value_cache_updates");
    for (std::int64_t r = 0; r < o.layers * o.width; ++r) {
      // The updates hold a single column, read at index 0 and written to the column of the current
      // position. Without this copy the next step would attend to zeros there.
      in.keys.setValue({0, r, 0, position}, keys.value({0, r, 0, 0}));
      in.values.setValue({0, r, 0, position}, values.value({0, r, 0, 0}));
    }
    // Overwritten at each step, so that after the loop only the logits following the last token
    // remain.
    logits = testing::valuesOf(output(*out, "logits"));
  }
  const Vector expected =
      referenceSequenceLogits(testing::Weights(decoderFolder()), o, tokens, in.encoder);
  // Every step reads keys and values that went through float16: a looser bound than for
  // a single step.
  constexpr double kSequenceTolerance = 1e-2;
  ASSERT_EQ(logits.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_NEAR(logits[i], expected[i], kSequenceTolerance * std::max(1.0, std::abs(expected[i])))
        << "logit " << i;
  }
}

TEST_F(DecoderTest, StridedInputsGiveTheSameResult) {
  const auto o = tinyDecoderOptions();
  auto model = Model::load(decoderFolder());
  DecoderInputs in(o, 9, 3);
  const Vector contiguous = testing::valuesOf(output(*model->predict(in.provider()), "logits"));
  // Caches with padded rows (three spare columns per row) holding the same values.
  const std::int64_t rows = o.layers * o.width, pitch = o.cacheLength + 3;
  for (MultiArray* cache : {&in.keys, &in.values}) {
    // The strides spell out rows of 9 elements of which 6 are used. Logical element 7 is row 1,
    // column 1, and lies at storage offset 9 + 1 = 10, where code that assumed contiguous rows
    // would read offset 7.
    MultiArray padded({1, rows, 1, o.cacheLength}, MultiArrayDataType::float16,
                      {rows * pitch, pitch, pitch, 1});
    for (std::int64_t i = 0; i < cache->count(); ++i) padded.setValue(i, cache->value(i));
    *cache = padded;
  }
  // Exact equality, since the layout in memory must not affect the arithmetic.
  EXPECT_EQ(testing::valuesOf(output(*model->predict(in.provider()), "logits")), contiguous);
}

TEST_F(DecoderTest, NegativeInfinityExcludesLikeTheEngineMask) {
  const auto o = tinyDecoderOptions();
  auto model = Model::load(decoderFolder());
  DecoderInputs in(o, 9, 2);
  const Vector masked = testing::valuesOf(output(*model->predict(in.provider()), "logits"));
  // Columns 3 to 5 held -10000 in the first prediction. Equal logits show that this value already
  // takes away their whole weight, just as minus infinity does.
  for (std::int64_t p = 3; p < o.cacheLength; ++p) in.padding.setValue(p, -INFINITY);
  EXPECT_EQ(testing::valuesOf(output(*model->predict(in.provider()), "logits")), masked);
}

TEST_F(DecoderTest, ConcurrentPredictionsGiveTheSequentialResults) {
  const auto o = tinyDecoderOptions();
  auto model = Model::load(decoderFolder());
  constexpr int kThreads = 3;
  std::vector<DecoderInputs> inputs;
  std::vector<Vector> expected;
  for (int t = 0; t < kThreads; ++t) {
    inputs.emplace_back(o, 100 + t, t);
    // The expected logits come from the same model, one prediction at a time, before any thread
    // starts. Each input set has its own token, position and encoder array.
    expected.push_back(testing::valuesOf(output(*model->predict(inputs[t].provider()), "logits")));
  }
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<Vector> actual(kThreads);
  {
    // The threads join when this vector is destroyed at the end of the inner block. The comparison
    // after it therefore reads finished results.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int repeat = 0; repeat < 4; ++repeat) {
          // Each repeat overwrites the one before, so the comparison sees the result of the last.
          actual[t] = testing::valuesOf(output(*model->predict(inputs[t].provider()), "logits"));
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(actual[t], expected[t]) << t;
}

TEST_F(DecoderTest, WithoutAlignmentHeadsThereIsNoAlignmentOutput) {
  auto o = tinyDecoderOptions();
  o.alignmentHeads.clear();
  const auto folder = testing::freshFolder("decoder_no_alignment") / "TextDecoder.mlmodelc";
  writeTestTextDecoder(folder, o);
  auto model = Model::load(folder);
  EXPECT_FALSE(
      model->modelDescription().outputDescriptionsByName.contains("alignment_heads_weights"));
  DecoderInputs in(o, 9, 0);
  auto out = model->predict(in.provider());
  // The whole set of names is compared, so an additional output would fail the test as much as a
  // missing one.
  EXPECT_EQ(out->featureNames(),
            (std::set<std::string>{"key_cache_updates", "logits", "value_cache_updates"}));
}

TEST_F(DecoderTest, PrefillRejectsBadTaskAndLanguage) {
  auto prefill = Model::load(prefillFolder());
  struct Case {
    std::int64_t task, language;
    const char* feature;
  };
  // Each case spoils one input and keeps the other valid. The tasks lie just outside 0 and 1, and
  // the languages just outside the vocabulary, whose last token is 51864.
  const Case cases[] = {
      {2, 50259, "task"}, {-1, 50259, "task"}, {0, -1, "language"}, {0, 51865, "language"}};
  for (const auto& c : cases) {
    MultiArray task({1}, MultiArrayDataType::int32), language({1}, MultiArrayDataType::int32);
    task.setValue(0, static_cast<double>(c.task));
    language.setValue(0, static_cast<double>(c.language));
    try {
      prefill->predict(DictionaryFeatureProvider({{"task", task}, {"language", language}}));
      // Reached only when the prediction did not throw, so a silently accepted input counts as a
      // failure.
      ADD_FAILURE() << c.task << " " << c.language;
    } catch (const ModelError& e) {
      EXPECT_EQ(e.kind(), ModelError::Kind::invalidInput);
      // The message must name both the model and the offending input, so that a caller can tell
      // which of the two arrays was wrong.
      const std::string expected =
          std::string("TextDecoderContextPrefill: input \"") + c.feature + "\"";
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
}

TEST_F(DecoderTest, RejectsBadValues) {
  const auto o = tinyDecoderOptions();
  auto model = Model::load(decoderFolder());
  struct Case {
    const char* what;
    std::function<void(DecoderInputs&)> spoil;
    const char* feature;
  };
  // Each case breaks one thing in otherwise valid inputs for token 5 at position 1. The limits are
  // tight: 51865 is the first token past the vocabulary, and 10 the first position past a context
  // of 10. Bad cache values are put in columns 0 and 1, since later ones are padded out.
  const Case cases[] = {
      {"token past the vocabulary", [](DecoderInputs& in) { in.ids.setValue(0, 51865); },
       "input_ids"},
      {"negative position", [](DecoderInputs& in) { in.length.setValue(0, -1); }, "cache_length"},
      {"position past the context", [](DecoderInputs& in) { in.length.setValue(0, 10); },
       "cache_length"},
      {"mask value 2", [](DecoderInputs& in) { in.mask.setValue(0, 2); }, "kv_cache_update_mask"},
      // Position 1 attends to columns 0 and 1: element 1 is row 0, column 1.
      {"NaN in the cache", [](DecoderInputs& in) { in.keys.setValue(1, std::nan("")); },
       "key_cache"},
      {"infinity in a deeper row of the cache",
       [](DecoderInputs& in) {
         // Row 9 is channel 1 of the second layer, so a check of the first layer's 8 rows alone
         // would miss it.
         in.values.setValue({0, 9, 0, 0}, INFINITY);
       },
       "value_cache"},
      {"NaN in the encoder output", [](DecoderInputs& in) { in.encoder.setValue(3, std::nan("")); },
       "encoder_output_embeds"},
      {"NaN in the padding", [](DecoderInputs& in) { in.padding.setValue(1, std::nan("")); },
       "decoder_key_padding_mask"},
  };
  for (const auto& c : cases) {
    DecoderInputs in(o, 5, 1);
    // The inputs are built anew for each case, so one case's damage cannot cause another's error.
    c.spoil(in);
    try {
      model->predict(in.provider());
      ADD_FAILURE() << c.what << ": no error";
    } catch (const ModelError& e) {
      EXPECT_EQ(e.kind(), ModelError::Kind::invalidInput) << c.what;
      EXPECT_NE(std::string(e.what()).find(c.feature), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("TextDecoder"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace ml
