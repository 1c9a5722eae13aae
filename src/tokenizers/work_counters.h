#pragma once
// The test seam of the tokenizers' scans: how much work each did on this thread.
//
// The scans whose cost an input could push past linear count what they do here, so tests
// can hold them to their growth at two sizes. Nothing is counted unless a test opens a
// CountedWork on its thread; a scan then adds to it (one thread-local read per scan
// otherwise).
//
//   internal::CountedWork counted;
//   tokenizer.encode(text);
//   EXPECT_LE(counted.counts().latticeWeighings, 4 * text.size());

#include <cstddef>

namespace tokenizers::internal {

struct WorkCounts {
  std::size_t trieWalks = 0;         // added-token scan: walks of its trie, one per position
  std::size_t prefixSteps = 0;       // Unigram: characters its prefix searches walked
  std::size_t latticeWeighings = 0;  // Unigram: predecessors weighed by the best-path search
  std::size_t cleanUpReads = 0;      // decode: bytes read for a place to cut the clean-up
};

// The counts of the CountedWork open on this thread; nullptr when none is.
WorkCounts* countedWork();

// While it lives, the scans of its thread add their work to counts(). One opened inside
// another counts on its own until it goes.
class CountedWork {
 public:
  CountedWork();
  ~CountedWork();
  CountedWork(const CountedWork&) = delete;
  CountedWork& operator=(const CountedWork&) = delete;

  const WorkCounts& counts() const { return counts_; }

 private:
  WorkCounts counts_;
  WorkCounts* outer_;
};

}  // namespace tokenizers::internal
