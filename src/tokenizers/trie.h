#pragma once
// A prefix tree over sequences of any hashable element type, and the search for the inserted
// sequences that are prefixes of a text.
//
//   Trie<char> trie;
//   trie.append(std::vector<std::string>{"a", "ab", "b"});
//   const std::string text = "abc";
//   for (const std::vector<char>& leaf :
//        trie.commonPrefixSearch(std::span<const char>(text.data(), text.size())))
//     ...;  // "a", then "ab": shortest first, spelled with the text's elements
//
// Elements compare with `Equal` and hash with `Hash`; the unigram model keys its trie by the
// canonical form of each character, so its elements compare under canonical equivalence.
// A Trie is a handle: copies share one tree, as the nodes are shared. Building is not
// thread-safe; searching a finished tree is.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace tokenizers {

template <typename Element, typename Hash = std::hash<Element>,
          typename Equal = std::equal_to<Element>>
class TrieNode {
 public:
  TrieNode() = default;  // not a leaf, no children
  TrieNode(const TrieNode&) = delete;
  TrieNode& operator=(const TrieNode&) = delete;
  // Iterative: a sequence of a million elements must not take a million nested destructor
  // calls.
  ~TrieNode() {
    std::vector<std::unique_ptr<TrieNode>> pending;
    const auto detachChildren = [&](TrieNode& node) {
      for (auto& entry : node.children) pending.push_back(std::move(entry.second));
      node.children.clear();
    };
    detachChildren(*this);
    while (!pending.empty()) {
      std::unique_ptr<TrieNode> node = std::move(pending.back());
      pending.pop_back();
      detachChildren(*node);
    }
  }

  bool isLeaf = false;  // an inserted sequence ends here
  std::unordered_map<Element, std::unique_ptr<TrieNode>, Hash, Equal> children;

  // The child for `element`, or null.
  const TrieNode* child(const Element& element) const {
    const auto found = children.find(element);
    return found == children.end() ? nullptr : found->second.get();
  }
};

// The inserted sequences that are prefixes of `text`, shortest first, one per next() call;
// also a range for range-for. Each result is a copy of the elements consumed so far.
template <typename Element, typename Hash = std::hash<Element>,
          typename Equal = std::equal_to<Element>>
class LeavesWithCommonPrefixIterator {
 public:
  using Node = TrieNode<Element, Hash, Equal>;

  LeavesWithCommonPrefixIterator(const Node* node, std::span<const Element> text)
      : node_(node), text_(text) {}

  std::optional<std::vector<Element>> next() {
    while (node_ && position_ < text_.size()) {
      const Element& element = text_[position_++];
      seq_.push_back(element);
      node_ = node_->child(element);
      if (node_ && node_->isLeaf) return seq_;
    }
    node_ = nullptr;
    return std::nullopt;
  }

  // Input iteration over the results.
  class iterator {
   public:
    using value_type = std::vector<Element>;
    using difference_type = std::ptrdiff_t;
    explicit iterator(LeavesWithCommonPrefixIterator* search) : search_(search) { advance(); }
    const std::vector<Element>& operator*() const { return *current_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    bool operator==(std::default_sentinel_t) const { return !current_; }

   private:
    void advance() { current_ = search_ ? search_->next() : std::nullopt; }
    LeavesWithCommonPrefixIterator* search_;
    std::optional<std::vector<Element>> current_;
  };
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  const Node* node_;               // where the elements consumed so far lead
  std::span<const Element> text_;  // the elements being matched
  std::vector<Element> seq_;       // the elements consumed so far
  std::size_t position_ = 0;       // the next element of text_
};

template <typename Element, typename Hash = std::hash<Element>,
          typename Equal = std::equal_to<Element>>
class Trie {
 public:
  using Node = TrieNode<Element, Hash, Equal>;

  Trie() : root(std::make_shared<Node>()) {}

  // Follows (creating where missing) a child per element and marks the node reached as a
  // leaf; an empty sequence marks the root.
  template <typename Sequence>
  void insert(const Sequence& sequence) {
    Node* node = root.get();
    for (const auto& element : sequence) {
      std::unique_ptr<Node>& child = node->children[Element(element)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
    node->isLeaf = true;
  }

  // Inserts every sequence, in order.
  template <typename Sequences>
  void append(const Sequences& sequences) {
    for (const auto& sequence : sequences) insert(sequence);
  }

  LeavesWithCommonPrefixIterator<Element, Hash, Equal> commonPrefixSearch(
      std::span<const Element> text) const {
    return {root.get(), text};
  }

  std::shared_ptr<Node> root;
};

}  // namespace tokenizers
