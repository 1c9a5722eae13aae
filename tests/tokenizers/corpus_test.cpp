// The gate for the bounds on encoding: tokenizer files of the common shapes encode a megabyte
// of every ordinary kind of text within the default TextLimits, with the ids an encode without
// a bound gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tokenizers/pre_trained_tokenizer.h"
#include "tokenizers/text_corpus.h"

namespace tokenizers {
namespace {

using testing::Shape;
using testing::TextKind;

constexpr std::size_t kMegabyte = std::size_t{1} << 20;
// Every kind is encoded at this size with the bound of a megabyte scaled to it (128 bytes a
// byte and an allowance of the same share), and its ids compared with an unbounded encode.
constexpr std::size_t kSample = std::size_t{32} << 10;
constexpr TextLimits kSampleLimits{TextLimits::kDefaultBytesPerInputByte,
                                   TextLimits::kDefaultAllowanceBytes / (kMegabyte / kSample)};
// A bound no text of these tests comes near.
constexpr TextLimits kUnbounded{std::size_t{1} << 20, std::size_t{1} << 40};

PreTrainedTokenizer tokenizerOf(const hub::Config& config, const hub::Config& definition,
                                const TextLimits& limits) {
  return PreTrainedTokenizer(config, definition, true, limits);
}

// The kind that holds the most for each shape's pieces and tokens, encoded a whole megabyte:
// a token or more a byte for the byte-pair and WordPiece shapes, the lattice of unspaced text
// for Unigram, byte tokens of six bytes for what a byte-fallback vocabulary lacks.
TextKind heaviestKind(Shape shape) {
  switch (shape) {
    case Shape::unigram:
      return TextKind::cjk;
    case Shape::byteFallback:
      return TextKind::mixed;
    default:
      return TextKind::csv;
  }
}

// Every shape, every kind: within the bound, with the ids of the unbounded encode; and a
// megabyte of each shape's heaviest kind within the default bound.
TEST(TextCorpus, EveryShapeEncodesEveryKindOfTextWithinTheBound) {
  for (const Shape shape : testing::kShapes) {
    const hub::Config config = testing::tree(testing::shapeConfig(shape));
    const hub::Config definition = testing::tree(testing::shapeDefinition(shape));
    const PreTrainedTokenizer standard = tokenizerOf(config, definition, {});
    const PreTrainedTokenizer scaled = tokenizerOf(config, definition, kSampleLimits);
    const PreTrainedTokenizer unbounded = tokenizerOf(config, definition, kUnbounded);
    for (const TextKind kind : testing::kTextKinds) {
      const std::string what =
          std::string(testing::shapeName(shape)) + ", " + testing::kindName(kind);
      try {
        const std::string sample = testing::corpusText(kind, kSample);
        const std::vector<TokenId> ids = scaled.encode(sample);
        EXPECT_EQ(ids, unbounded.encode(sample)) << what;
        EXPECT_GT(ids.size(), sample.size() / 64) << what;
        if (kind == heaviestKind(shape)) {
          const std::string text = testing::corpusText(kind, kMegabyte);
          const std::vector<TokenId> all = standard.encode(text);
          EXPECT_GT(all.size(), text.size() / 64) << what;
          // The sample is the text's beginning: its ids begin the text's, but for the
          // template's closing tokens and a last word cut short.
          EXPECT_TRUE(std::equal(
              ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(ids.size() / 2), all.begin()))
              << what;
        }
      } catch (const std::exception& error) {
        ADD_FAILURE() << what << ": " << error.what();
      }
    }
  }
}

}  // namespace
}  // namespace tokenizers
