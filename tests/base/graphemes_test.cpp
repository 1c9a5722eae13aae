/*
 * Tests the splitting of UTF-8 text into grapheme clusters, the units a reader sees as one
 * character. The same segmentation is reached through a count, a list, byte boundaries, an
 * iterator and index-based slices, and the tests check that these agree. Offsets are in bytes,
 * while slice indexes count clusters.
 */
#include "base/graphemes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

struct CountCase {
  const char* name;
  std::string text;
  std::size_t count;
};

TEST(Graphemes, CountsWhatAReaderSeesAsOneCharacter) {
  // Ill-formed bytes count as one cluster each, so that case gives 4. Its literal is split before
  // "b" because a hex escape takes in every hex digit that follows it.
  const CountCase cases[] = {
      {"empty", "", 0},
      {"ascii", "hello", 5},
      {"CR LF is one", "a\r\nb", 3},
      {"lone CR and LF", "\r\r\n\n", 3},
      {"LF CR is two", "\n\r", 2},
      {"combining acute", "e\xCC\x81", 1},
      {"skin tone", "\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD", 1},
      {"family ZWJ sequence",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},
      {"rainbow flag ZWJ", "\xF0\x9F\x8F\xB3\xEF\xB8\x8F\xE2\x80\x8D\xF0\x9F\x8C\x88", 1},
      {"flag pair", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 1},
      {"two flags", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2},
      {"three regional indicators", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9", 2},
      {"hangul jamo syllable", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 1},
      {"wave and cafe", "\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD caf\xC3\xA9", 6},
      {"ill-formed bytes",
       "a\xFF\xFE"
       "b",
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(graphemeCount(c.text), c.count);
    EXPECT_EQ(graphemes(c.text).size(), c.count);
    std::size_t iterated = 0;
    // The count, the list and the iterator are separate entry points, so each is held to the same
    // number.
    for (GraphemeIterator it(c.text); !it.done(); it.next()) ++iterated;
    EXPECT_EQ(iterated, c.count);
  }
}

TEST(Graphemes, BoundariesCoverTheTextInOrder) {
  const std::string text =
      "a\r\n\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"
      "e\xCC\x81!";
  // There is one more boundary than there are clusters, the last being the text's size. The
  // clusters here take 1, 2, 8, 3 and 1 bytes, giving 0, 1, 3, 11, 14, 15.
  EXPECT_EQ(graphemeBoundaries(text), (std::vector<std::size_t>{0, 1, 3, 11, 14, 15}));
  EXPECT_EQ(graphemeBoundaries(""), (std::vector<std::size_t>{0}));
  std::string joined;
  for (auto g : graphemes(text)) joined += g;
  EXPECT_EQ(joined, text);
}

TEST(Graphemes, IteratorYieldsClustersWithOffsets) {
  const std::string text = "x\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBDy";
  std::vector<std::string_view> seen;
  std::vector<std::size_t> offsets;
  for (GraphemeIterator it(text); !it.done(); it.next()) {
    // The views are read after the iterator is gone, so they must refer to the text and not to
    // storage inside the iterator.
    seen.push_back(it.current());
    offsets.push_back(it.offset());
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], "\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD");
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 9}));
}

TEST(Graphemes, MovedIteratorContinuesWhereTheOriginalStood) {
  const std::string text = "\xC3\xA9t\xC3\xA9";
  GraphemeIterator a(text);
  a.next();
  GraphemeIterator b(std::move(a));
  // A moved-from iterator reports done, so a loop over it ends at once.
  EXPECT_TRUE(a.done());
  EXPECT_EQ(b.current(), "t");
  b.next();
  EXPECT_EQ(b.current(), "\xC3\xA9");
}

TEST(Graphemes, IndexAndSliceClampToTheText) {
  const std::string text = "h\xC3\xA9llo";
  // The clusters are h, é, l, l, o, and the end index is exclusive, so 1 to 3 gives "él". An end
  // past the text is clamped, and a start past it or an end before the start gives an empty slice.
  EXPECT_EQ(graphemeSlice(text, 1, 3), "\xC3\xA9l");
  EXPECT_EQ(graphemeSlice(text, 3, 100), "lo");
  EXPECT_EQ(graphemeSlice(text, 7, 9), "");
  EXPECT_EQ(graphemeSlice(text, 3, 2), "");
  // Index 2 lies after a one-byte and a two-byte cluster, hence byte 3.
  EXPECT_EQ(graphemeOffset(text, 2), 3u);
  EXPECT_EQ(graphemeOffset(text, 5), text.size());
  EXPECT_EQ(graphemeSlice("a\r\nb", 1, 2), "\r\n");
}

TEST(Graphemes, SegmentationIsSafeFromManyThreads) {
  // Eight clusters: the flag, a space, four letters, a space, and the e with its accent.
  const std::string text = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7 caf\xC3\xA9 e\xCC\x81";
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        if (graphemeCount(text) != 8) ++wrong;
    });
  // Destroying the jthreads joins them, so the counter is final when it is read.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace base
