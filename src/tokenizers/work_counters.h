#pragma once
// The tokenizers' counters in a WorkCount (base/work_count.h): the scans whose cost an input
// could push past linear count what they do on this thread, so tests can hold them to their
// growth at two sizes.
//
//   const base::internal::WorkCount counted;
//   tokenizer.encode(text);
//   EXPECT_LE(counted[internal::kLatticeWeighings], 4 * text.size());

#include <string_view>

#include "base/work_count.h"

namespace tokenizers::internal {

// Added-token scan: walks of its trie, one per position.
inline constexpr std::string_view kTrieWalks = "tokenizers: added-token trie walks";
// Unigram: characters its prefix searches walked.
inline constexpr std::string_view kPrefixSteps = "tokenizers: Unigram prefix steps";
// Unigram: predecessors weighed by the best-path search.
inline constexpr std::string_view kLatticeWeighings = "tokenizers: Unigram lattice weighings";
// Decode: bytes read for a place to cut the clean-up.
inline constexpr std::string_view kCleanUpReads = "tokenizers: clean-up reads";
// Decode: tokens the decoder was asked whether the list may be cut before them.
inline constexpr std::string_view kCutQuestions = "tokenizers: decode cut questions";

}  // namespace tokenizers::internal
