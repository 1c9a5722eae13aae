#include "tokenizers/trie.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace tokenizers {
namespace {

// The results spelled with the text's elements.
std::vector<std::string> leaves(const Trie<char>& trie, std::string_view text) {
  std::vector<std::string> found;
  for (const TrieLeaf leaf :
       trie.commonPrefixSearch(std::span<const char>(text.data(), text.size())))
    found.emplace_back(text.substr(0, leaf.length));
  return found;
}

TEST(Trie, PrefixSearchGivesTheInsertedPrefixesShortestFirst) {
  Trie<char> trie;
  trie.append(std::vector<std::string>{"a", "abc", "ab", "b", "abd"});
  EXPECT_FALSE(trie.root->isLeaf);
  EXPECT_EQ(trie.root->children.size(), 2u);
  EXPECT_TRUE(trie.root->child('a')->isLeaf);
  EXPECT_FALSE(trie.root->child('a')->child('b')->child('c')->children.size());

  EXPECT_EQ(leaves(trie, "abcd"), (std::vector<std::string>{"a", "ab", "abc"}));
  EXPECT_EQ(leaves(trie, "ab"), (std::vector<std::string>{"a", "ab"}));
  EXPECT_EQ(leaves(trie, "ba"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(leaves(trie, "c"), std::vector<std::string>{});
  EXPECT_EQ(leaves(trie, ""), std::vector<std::string>{});

  // The search goes on only while asked; once over, it stays over.
  const std::string text = "abx";
  auto search = trie.commonPrefixSearch(std::span<const char>(text.data(), text.size()));
  // Each result carries the index of its sequence in the appended list.
  EXPECT_EQ(search.next(), (TrieLeaf{1, 0}));
  EXPECT_EQ(search.next(), (TrieLeaf{2, 2}));
  EXPECT_EQ(search.next(), std::nullopt);
  EXPECT_EQ(search.next(), std::nullopt);
}

TEST(Trie, EmptySequenceMarksTheRootAndCopiesShareTheTree) {
  Trie<int> trie;
  trie.insert(std::vector<int>{});
  EXPECT_TRUE(trie.root->isLeaf);
  const Trie<int> copy = trie;
  trie.insert(std::vector<int>{7, 8}, 42);
  const std::vector<int> text = {7, 8, 9};
  std::vector<TrieLeaf> found;
  for (const TrieLeaf leaf : copy.commonPrefixSearch(text)) found.push_back(leaf);
  // The root's own mark is no result: a result holds at least one element.
  EXPECT_EQ(found, (std::vector<TrieLeaf>{{2, 42}}));
}

TEST(Trie, VeryLongSequenceIsBuiltSearchedAndReleasedWithoutDeepRecursion) {
  constexpr std::size_t kLength = 200'000;
  Trie<char> trie;
  const std::string piece(kLength, 'x');
  trie.insert(piece);
  EXPECT_EQ(leaves(trie, piece + "y").size(), 1u);
}

}  // namespace
}  // namespace tokenizers
