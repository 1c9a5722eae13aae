#pragma once
// AddedTokenMatcher: finds the added tokens of a tokenizer in text and cuts the text into
// sections around them.
//
// Its definition is one regular expression of ordered alternatives, longest content first
// (by characters, stable), each "(content)" with "\s*" before it for an lstrip token and after
// it for an rstrip token:
//
//   "<|endoftext|>", "<a>", "<ab>" (lstrip)   ->   (<\|endoftext\|>)|\s*(<ab>)|(<a>)
//
// The search scans positions left to right, and at a position the first alternative that
// matches wins; "\s*" takes the longest run it can. Hundreds of alternatives tried at every
// position would dominate encoding, so the scan walks a byte trie of the contents instead and
// gives exactly the regular expression's matches (a randomised test holds the two together);
// the expression itself is never compiled here, only written out as its pattern text.
// Entries with empty content are left out: they would match everywhere.
//
//   matcher.sections("a<|endoftext|>b")  ->  "a", "<|endoftext|>", "b"
//
// Immutable after construction and safe to share between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/regex.h"

namespace tokenizers {

struct AddedTokenEntry {
  std::string content;
  bool lstrip = false;
  bool rstrip = false;
};

class AddedTokenMatcher {
 public:
  struct Match {
    base::TextRange range;    // the whole match, absorbed whitespace included
    base::TextRange content;  // the added token itself
  };

  // Entries in the definition's order. nullopt when no entry has content.
  static std::optional<AddedTokenMatcher> make(const std::vector<AddedTokenEntry>& entries);

  // The pattern of the regular expression this matcher stands for.
  const std::string& pattern() const { return pattern_; }

  // The scan's steps are spent from the open base::RegexBudget, as the expression's would
  // be: contents that almost match at every position (a long token that differs only in its
  // last byte, over a run of its first) cost the text times their length.
  std::vector<Match> matches(std::string_view text) const;
  // Stretches before, between and after the matches (empty ones left out) and each match's
  // token; the whole text as the one section when nothing matches, even when empty.
  std::vector<std::string> sections(std::string_view text) const;

 private:
  struct Alternative {
    std::size_t length;  // bytes of the content
    bool rstrip;
  };
  struct Node {
    std::int32_t plainAlternative = kNone;   // lowest alternative ending here, without lstrip
    std::int32_t lstripAlternative = kNone;  // lowest alternative ending here, with lstrip
  };
  static constexpr std::int32_t kNone = INT32_MAX;

  explicit AddedTokenMatcher(std::string pattern) : pattern_(std::move(pattern)) {}
  void add(std::string_view content, std::int32_t alternative, bool lstrip);
  // Calls visit(node) for every trie node reached by the bytes from `at` that ends a content;
  // adds the bytes it walked to `steps`.
  template <typename Visit>
  void walk(std::string_view text, std::size_t at, std::size_t& steps, Visit visit) const;

  std::string pattern_;
  std::vector<Alternative> alternatives_;
  std::vector<Node> nodes_;
  std::unordered_map<std::uint32_t, std::int32_t> edges_;  // (node << 8 | byte) -> child
  std::vector<bool> firstBytes_;
  bool hasLstrip_ = false;
};

}  // namespace tokenizers
