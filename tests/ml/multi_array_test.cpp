/*
 * Checks how MultiArray maps a linear index or an index tuple to storage through its strides,
 * converts values to its element type and refuses bad shapes, indices and views. Copies and views
 * are handles on one storage while clones own theirs, and the content stamp is tested on top of
 * that sharing: a write through one handle must show in the stamp read through another. A short
 * test also covers the provider that holds arrays and scalars under exact names.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "ml/feature_provider.h"
#include "ml/multi_array.h"

namespace ml {
namespace {

// Each stride is the product of the extents after it: 3 * 4 = 12, then 4, then 1.
TEST(MultiArrayTest, NewArrayIsContiguousRowMajorAndZero) {
  MultiArray a({2, 3, 4}, MultiArrayDataType::float16);
  EXPECT_EQ(a.strides(), (std::vector<std::int64_t>{12, 4, 1}));
  EXPECT_EQ(a.count(), 24);
  EXPECT_TRUE(a.isContiguous());
  for (std::int64_t i = 0; i < a.count(); ++i) EXPECT_EQ(a.value(i), 0.0);
}

TEST(MultiArrayTest, ElementAccessByLinearIndexAndTupleAgree) {
  MultiArray a({2, 3}, MultiArrayDataType::int32);
  // Row 1, column 2 of a row length of 3 is linear index 1 * 3 + 2 = 5, the one read back next.
  a.setValue({1, 2}, 7);
  EXPECT_EQ(a.value(5), 7);
  EXPECT_EQ(a.dataAs<std::int32_t>()[a.offset({1, 2})], 7);
  // The valid rows are 0 and 1, the valid linear indices 0 to 5, and a tuple needs one index per
  // dimension. Asking for the wrong element type is a different error from a bad index.
  EXPECT_THROW(a.value({2, 0}), std::out_of_range);
  EXPECT_THROW(a.value(6), std::out_of_range);
  EXPECT_THROW(a.value({0}), std::out_of_range);
  EXPECT_THROW(a.dataAs<float>(), std::invalid_argument);
}

TEST(MultiArrayTest, PaddedStridesPlaceElementsAtStridedOffsets) {
  // With a row stride of 4 and three columns, row 0 occupies slots 0 to 2, slot 3 is a gap, and
  // row 1 occupies slots 4 to 6.
  MultiArray a({2, 3}, MultiArrayDataType::float32, {4, 1});
  EXPECT_FALSE(a.isContiguous());
  // A linear index counts elements, not storage slots, so index 3 lands in slot 4.
  a.setValue(3, 5.0);  // (1, 0)
  EXPECT_EQ(a.dataAs<float>()[4], 5.0f);
  a.fill(2.5);
  EXPECT_EQ(a.dataAs<float>()[3], 0.0f);  // the gap stays untouched
  // Cloning packs the rows together, so the copy has no gap and index 5 still finds the last
  // element.
  MultiArray copy = a.clone();
  EXPECT_TRUE(copy.isContiguous());
  EXPECT_FALSE(copy.sharesStorageWith(a));
  EXPECT_EQ(copy.value(5), 2.5);
  // A plain run over the storage would include the gap, so elements() refuses a padded array.
  EXPECT_THROW(a.elements<float>(), std::logic_error);
}

TEST(MultiArrayTest, CopiesShareStorageAndViewsAreBoundsChecked) {
  MultiArray a({1, 4, 1, 3}, MultiArrayDataType::float16);
  MultiArray b = a;
  // The tuple maps to slot 2 * 3 + 1 = 7, and the view below reaches the same slot as start 1 plus
  // 2 steps of 3.
  b.setValue({0, 2, 0, 1}, 1.5);
  EXPECT_EQ(a.value({0, 2, 0, 1}), 1.5);
  // Column 1 of every row, as a [4] view.
  MultiArray column = a.view({4}, {3}, 1);
  EXPECT_EQ(column.value(2), 1.5);
  // A fifth element would be at 1 + 4 * 3 = 13, beyond the last slot, 11.
  EXPECT_THROW(a.view({5}, {3}, 1), std::out_of_range);
  EXPECT_THROW(a.view({2}, {1}, -1), std::out_of_range);
  // Adding anything to this start would overflow, so the bounds check has to reject it without
  // wrapping round to a valid offset.
  EXPECT_THROW(a.view({2}, {1}, std::numeric_limits<std::int64_t>::max()), std::out_of_range);
}

TEST(MultiArrayTest, WritesConvertToTheElementType) {
  struct Case {
    MultiArrayDataType type;
    double written;
    double read;
  };
  // The read values are exact: 0.1 becomes the nearest half, -3.9 is cut toward zero rather than
  // rounded to -4, and the largest int32 survives because a double holds it exactly.
  const Case cases[] = {
      {MultiArrayDataType::float16, 0.1, 0.0999755859375},
      {MultiArrayDataType::float16, -10000.0, -10000.0},
      {MultiArrayDataType::float32, 0.1, static_cast<double>(0.1f)},
      {MultiArrayDataType::float64, 0.1, 0.1},
      {MultiArrayDataType::int32, -3.9, -3.0},
      {MultiArrayDataType::int32, 2147483647.0, 2147483647.0},
  };
  for (const auto& c : cases) {
    MultiArray a({1}, c.type);
    a.setValue(0, c.written);
    EXPECT_EQ(a.value(0), c.read) << toString(c.type);
  }
  MultiArray ints({1}, MultiArrayDataType::int32);
  // One above the largest int32. Converting such a value or a NaN to an integer is undefined in
  // C++, so both must be refused before the cast.
  EXPECT_THROW(ints.setValue(0, 2147483648.0), std::invalid_argument);
  EXPECT_THROW(ints.setValue(0, std::nan("")), std::invalid_argument);
}

TEST(MultiArrayTest, RejectsBadShapes) {
  EXPECT_THROW(MultiArray({}, MultiArrayDataType::float32), std::invalid_argument);
  EXPECT_THROW(MultiArray({2, -1}, MultiArrayDataType::float32), std::invalid_argument);
  // Each extent fits in 64 bits but their product, 2 to the power 80, does not, so the element
  // count has to be checked for overflow.
  EXPECT_THROW(MultiArray({1LL << 40, 1LL << 40}, MultiArrayDataType::float32),
               std::invalid_argument);
  // One dimension with two strides: the lists must have the same length.
  EXPECT_THROW(MultiArray({2}, MultiArrayDataType::float32, {1, 1}), std::invalid_argument);
}

TEST(FeatureProviderTest, LooksUpExactNamesOnly) {
  DictionaryFeatureProvider provider;
  provider.set("input_ids", FeatureValue(MultiArray({1}, MultiArrayDataType::int32)));
  provider.set("count", FeatureValue(std::int64_t{3}));
  EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"count", "input_ids"}));
  EXPECT_TRUE(provider.featureValue("input_ids")->multiArrayValue());
  // A name that differs in case is absent, and an absent name gives an empty result rather than an
  // exception.
  EXPECT_FALSE(provider.featureValue("Input_IDs"));
  EXPECT_FALSE(provider.featureValue(""));
  EXPECT_EQ(provider.featureValue("count")->type(), FeatureType::int64);
  EXPECT_FALSE(provider.featureValue("count")->multiArrayValue());
}

TEST(MultiArrayTest, ContentStampChangesWithEveryWayOfWriting) {
  MultiArray a({2, 3}, MultiArrayDataType::float16);
  const MultiArray handle = a;  // a second handle on the same storage
  ContentStamp last = a.contentStamp();
  EXPECT_EQ(handle.contentStamp(), last);
  // Equal contents are not enough for equal stamps: a clone or a new array of the same shape has
  // storage of its own.
  EXPECT_NE(a.clone().contentStamp(), last);
  EXPECT_NE(MultiArray({2, 3}, MultiArrayDataType::float16).contentStamp(), last);
  // Reads leave it alone.
  (void)handle.value(1);
  (void)handle.data();
  (void)handle.elements<Half>();
  EXPECT_EQ(a.contentStamp(), last);
  // The writes go through a, or a view of it, but the stamp is read through the other handle, so
  // it has to follow the shared storage. The accessors that return mutable pointers or spans count
  // as ways of writing.
  const std::function<void()> writes[] = {
      [&] { a.setValue(1, 2.0); },
      [&] {
        a.setValue({1, 2}, 3.0);
      },
      [&] { a.fill(0.5); },
      [&] { a.dataAs<Half>()[0] = Half(1.0f); },
      [&] { a.elements<Half>()[4] = Half(2.0f); },
      [&] { static_cast<Half*>(a.data())[5] = Half(4.0f); },
      [&] { a.view({3}, {1}, 3).setValue(0, 8.0); },
  };
  // last moves on after each write, so every entry must change the stamp by itself and cannot pass
  // on the change made by an earlier one.
  for (std::size_t i = 0; i < std::size(writes); ++i) {
    writes[i]();
    EXPECT_NE(handle.contentStamp(), last) << "write " << i;
    last = handle.contentStamp();
  }
  // A view starts elsewhere in the same storage.
  EXPECT_NE(a.view({3}, {1}, 3).contentStamp(), a.view({3}, {1}, 0).contentStamp());
}

}  // namespace
}  // namespace ml
