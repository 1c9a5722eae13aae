#pragma once
// A prefix tree over sequences of any hashable element type, and the search for the inserted
// sequences that are prefixes of a text.
//
//   Trie<char> trie;
//   trie.append(std::vector<std::string>{"a", "ab", "b"});   // values 0, 1, 2
//   const std::string text = "abc";
//   for (const TrieLeaf leaf :
//        trie.commonPrefixSearch(std::span<const char>(text.data(), text.size())))
//     ...;  // {length 1, value 0} ("a"), then {length 2, value 1} ("ab"): shortest first
//
//   root ──a──▶ [leaf, value 0] ──b──▶ [leaf, value 1]
//        └─b──▶ [leaf, value 2]
//
// A result is the prefix's length in elements and the value stored with the sequence that
// ends there (its index in the unigram vocabulary, say): the text's own elements spell it,
// so nothing is copied, and a search from one position costs one step per element it
// consumes, however many prefixes it finds.
//
// Elements compare with `Equal` and hash with `Hash`. A Trie is a handle: copies share one
// tree, as the nodes are shared. Building is not thread-safe; searching a finished tree is.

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

  bool isLeaf = false;    // an inserted sequence ends here
  std::size_t value = 0;  // the value inserted with it (the last one, when inserted twice)
  std::unordered_map<Element, std::unique_ptr<TrieNode>, Hash, Equal> children;

  // The child for `element`, or null. With a transparent `Hash` and `Equal`, `element` may be
  // of any type they compare with Element (a std::string_view for std::string).
  template <typename Key>
  const TrieNode* child(const Key& element) const {
    const auto found = children.find(element);
    return found == children.end() ? nullptr : found->second.get();
  }
};

// One result of a prefix search: the prefix's length in elements and the value stored with
// the inserted sequence it spells.
struct TrieLeaf {
  std::size_t length = 0;
  std::size_t value = 0;
  bool operator==(const TrieLeaf&) const = default;
};

// The inserted sequences that are prefixes of `text`, shortest first, one per next() call;
// also a range for range-for. The text's elements are Keys (Element, or a type a transparent
// `Hash` and `Equal` compare with it).
template <typename Element, typename Hash = std::hash<Element>,
          typename Equal = std::equal_to<Element>, typename Key = Element>
class LeavesWithCommonPrefixIterator {
 public:
  using Node = TrieNode<Element, Hash, Equal>;

  LeavesWithCommonPrefixIterator(const Node* node, std::span<const Key> text)
      : node_(node), text_(text) {}

  // The elements of the text the search has consumed so far: the work it has done.
  std::size_t consumed() const { return position_; }

  std::optional<TrieLeaf> next() {
    while (node_ && position_ < text_.size()) {
      node_ = node_->child(text_[position_++]);
      if (node_ && node_->isLeaf) return TrieLeaf{position_, node_->value};
    }
    node_ = nullptr;
    return std::nullopt;
  }

  // Input iteration over the results.
  class iterator {
   public:
    using value_type = TrieLeaf;
    using difference_type = std::ptrdiff_t;
    explicit iterator(LeavesWithCommonPrefixIterator* search) : search_(search) { advance(); }
    const TrieLeaf& operator*() const { return *current_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    bool operator==(std::default_sentinel_t) const { return !current_; }

   private:
    void advance() { current_ = search_ ? search_->next() : std::nullopt; }
    LeavesWithCommonPrefixIterator* search_;
    std::optional<TrieLeaf> current_;
  };
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  const Node* node_;           // where the elements consumed so far lead
  std::span<const Key> text_;  // the elements being matched
  std::size_t position_ = 0;   // the next element of text_, and the elements consumed
};

template <typename Element, typename Hash = std::hash<Element>,
          typename Equal = std::equal_to<Element>>
class Trie {
 public:
  using Node = TrieNode<Element, Hash, Equal>;

  Trie() : root(std::make_shared<Node>()) {}

  // Follows (creating where missing) a child per element and marks the node reached as a
  // leaf holding `value`; an empty sequence marks the root.
  template <typename Sequence>
  void insert(const Sequence& sequence, std::size_t value = 0) {
    Node* node = root.get();
    for (const auto& element : sequence) {
      std::unique_ptr<Node>& child = node->children[Element(element)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
    node->isLeaf = true;
    node->value = value;
  }

  // Inserts every sequence, in order, each with its index in `sequences` as its value.
  template <typename Sequences>
  void append(const Sequences& sequences) {
    std::size_t index = 0;
    for (const auto& sequence : sequences) insert(sequence, index++);
  }

  LeavesWithCommonPrefixIterator<Element, Hash, Equal> commonPrefixSearch(
      std::span<const Element> text) const {
    return {root.get(), text};
  }
  template <typename Key>
  LeavesWithCommonPrefixIterator<Element, Hash, Equal, Key> commonPrefixSearch(
      std::span<const Key> text) const {
    return {root.get(), text};
  }

  std::shared_ptr<Node> root;
};

}  // namespace tokenizers
