/*
 * Finds added tokens in text and cuts the text into pieces around them. make ranks the entries by
 * length and builds two forms of the same alternatives from that ranking: a regular expression
 * pattern and a byte trie. matches scans from left to right, walks the trie at each position and
 * takes the lowest-ranked index, as the pattern's alternation would; sections turns those matches
 * into strings. The trie is filled in make before the matcher is handed out, and the scanning
 * methods just read it.
 */
#include "tokenizers/added_token_matcher.h"

#include <algorithm>
#include <climits>

#include "base/graphemes.h"
#include "base/text.h"
#include "base/utf.h"
#include "tokenizers/work_counters.h"

namespace tokenizers {

namespace internal {
namespace {

constexpr unsigned kByteBits = 8;
constexpr std::size_t kByteValues = 256;
constexpr std::string_view kOptionalWhitespace = "\\s*";
constexpr std::string_view kScanName = "the added-token scan";

// The end of the run of white space (the regular expression's "\s") starting at `at`.
std::size_t whitespaceRunEnd(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    std::size_t next = at;
    if (!base::isWhitespace(base::decodeUtf8(text, next))) break;
    at = next;
  }
  return at;
}

bool whitespaceAt(std::string_view text, std::size_t at) {
  return at < text.size() && base::isWhitespace(base::decodeUtf8(text, at));
}

// decodeUtf8 moves the position past the scalar it reads; the decoded value is not needed.
std::size_t nextScalar(std::string_view text, std::size_t at) {
  base::decodeUtf8(text, at);
  return at;
}

}  // namespace
}  // namespace internal

std::optional<AddedTokenMatcher> AddedTokenMatcher::make(
    const std::vector<AddedTokenEntry>& entries) {
  std::vector<std::pair<std::size_t, const AddedTokenEntry*>> sorted;
  // Empty contents are dropped: an empty alternative would match everywhere, and add reads the
  // first byte. The pointers refer to the caller's entries and are used during this call alone.
  for (const AddedTokenEntry& entry : entries)
    if (!entry.content.empty()) sorted.emplace_back(base::graphemeCount(entry.content), &entry);
  if (sorted.empty()) return std::nullopt;
  // More characters come first, and equal counts keep the given order. The position in this order
  // becomes the alternative's index, so a lower index has priority.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });

  std::string pattern;
  for (const auto& [characters, entry] : sorted) {
    if (!pattern.empty()) pattern.push_back('|');
    if (entry->lstrip) pattern.append(internal::kOptionalWhitespace);
    // The group sets the token apart from the white space around it. "abc" with lstrip and a plain
    // "ab" give \s*(abc)|(ab).
    pattern.append("(").append(base::Regex::escapedPattern(entry->content)).append(")");
    if (entry->rstrip) pattern.append(internal::kOptionalWhitespace);
  }
  AddedTokenMatcher matcher(std::move(pattern));
  // Node 0 is the root, where add and walk start, so it has to exist before the first add.
  matcher.nodes_.emplace_back();
  matcher.firstBytes_.assign(internal::kByteValues, false);
  for (const auto& [characters, entry] : sorted) {
    const auto index = static_cast<std::int32_t>(matcher.alternatives_.size());
    matcher.alternatives_.push_back({entry->content.size(), entry->rstrip});
    matcher.add(entry->content, index, entry->lstrip);
    matcher.hasLstrip_ = matcher.hasLstrip_ || entry->lstrip;
  }
  return matcher;
}

void AddedTokenMatcher::add(std::string_view content, std::int32_t alternative, bool lstrip) {
  firstBytes_[static_cast<unsigned char>(content.front())] = true;
  std::int32_t node = 0;
  for (const char byte : content) {
    // Packs node and byte into one key: from node 3 the byte 'a' (97) gives 3 * 256 + 97 = 865.
    // Node numbers have to stay below 2^24 for the keys to be distinct.
    const std::uint32_t key = (static_cast<std::uint32_t>(node) << internal::kByteBits) |
                              static_cast<unsigned char>(byte);
    // The next free node number is offered as the target. It is taken only when the edge is new,
    // and the node is then appended so that number and position agree.
    auto [it, inserted] = edges_.try_emplace(key, static_cast<std::int32_t>(nodes_.size()));
    if (inserted) nodes_.emplace_back();
    node = it->second;
  }
  Node& end = nodes_[static_cast<std::size_t>(node)];
  std::int32_t& slot = lstrip ? end.lstripAlternative : end.plainAlternative;
  // Entries with equal content and equal lstrip share a slot, and the lowest index stays. kNone
  // has to be greater than every index for this minimum and the comparisons in matches to work.
  slot = std::min(slot, alternative);
}

// Calls visit at each node where a token starting at `at` ends, shortest first. With the token
// "ab" and the text "abx" it visits after b and stops at x, having counted 3 steps.
template <typename Visit>
void AddedTokenMatcher::walk(std::string_view text, std::size_t at, std::size_t& steps,
                             Visit visit) const {
  if (at >= text.size() || !firstBytes_[static_cast<unsigned char>(text[at])]) return;
  std::int32_t node = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    ++steps;
    const std::uint32_t key = (static_cast<std::uint32_t>(node) << internal::kByteBits) |
                              static_cast<unsigned char>(text[i]);
    const auto found = edges_.find(key);
    if (found == edges_.end()) return;
    node = found->second;
    const Node& reached = nodes_[static_cast<std::size_t>(node)];
    if (reached.plainAlternative != kNone || reached.lstripAlternative != kNone) visit(reached);
  }
}

std::vector<AddedTokenMatcher::Match> AddedTokenMatcher::matches(std::string_view text) const {
  std::vector<Match> found;
  base::internal::WorkSteps trieWalks(internal::kTrieWalks);
  // The trie's steps are the pattern's work: spent from its budget.
  std::size_t steps = 0;
  base::RegexBudget::Steps spent(internal::kScanName);
  const auto spendSteps = [&] {
    spent.add(steps);
    steps = 0;
  };
  // The lstrip tokens of the current run of white space, searched once per run: every position
  // inside the run shares the run's end, so the best lstrip token from a position is the best
  // among the hits at or after it. Searching the rest of the run anew from every position
  // would be quadratic in the run's length.
  struct Hit {
    std::size_t begin;
    std::int32_t alternative;
  };
  std::size_t runBegin = 0, runEnd = 0;
  std::vector<Hit> bestFrom;  // bestFrom[i]: the best hit among the run's hits i, i + 1, ...
  // Keeps each hit's own start, since the backward pass in scanRun overwrites entries of bestFrom.
  std::vector<std::size_t> hitBegins;
  std::size_t nextHit = 0;
  const auto scanRun = [&](std::size_t begin) {
    runBegin = begin;
    runEnd = internal::whitespaceRunEnd(text, begin);
    bestFrom.clear();
    hitBegins.clear();
    nextHit = 0;
    for (std::size_t p = begin; p < text.size(); p = internal::nextScalar(text, p)) {
      std::int32_t best = kNone;
      ++trieWalks;
      walk(text, p, steps,
           [&](const Node& node) { best = std::min(best, node.lstripAlternative); });
      spendSteps();
      if (best != kNone) {
        bestFrom.push_back({p, best});
        hitBegins.push_back(p);
      }
      // The run's end is searched too, because a token that follows the white space starts right
      // there.
      if (p == runEnd) break;
    }
    // "\s*" is greedy: of equal alternatives the one that starts last wins.
    for (std::size_t i = bestFrom.size(); i-- > 1;) {
      if (bestFrom[i].alternative <= bestFrom[i - 1].alternative) bestFrom[i - 1] = bestFrom[i];
    }
  };

  std::size_t at = 0;
  while (at < text.size()) {
    std::int32_t best = kNone;
    std::size_t contentBegin = at;
    const bool lstripRun = hasLstrip_ && internal::whitespaceAt(text, at);
    ++trieWalks;
    walk(text, at, steps, [&](const Node& node) {
      if (node.plainAlternative < best) {
        best = node.plainAlternative;
        contentBegin = at;
      }
      // At white space the lstrip tokens are weighed over the whole run below.
      if (!lstripRun && node.lstripAlternative < best) {
        best = node.lstripAlternative;
        contentBegin = at;
      }
    });
    spendSteps();
    if (lstripRun) {
      // `at` only grows, so within one run nextHit never has to step back.
      if (at < runBegin || at >= runEnd) scanRun(at);
      while (nextHit < hitBegins.size() && hitBegins[nextHit] < at) ++nextHit;
      if (nextHit < bestFrom.size() && bestFrom[nextHit].alternative < best) {
        best = bestFrom[nextHit].alternative;
        contentBegin = bestFrom[nextHit].begin;
      }
    }
    if (best == kNone) {
      at = internal::nextScalar(text, at);
      continue;
    }
    const Alternative& alternative = alternatives_[static_cast<std::size_t>(best)];
    const std::size_t contentEnd = contentBegin + alternative.length;
    const std::size_t end =
        alternative.rstrip ? internal::whitespaceRunEnd(text, contentEnd) : contentEnd;
    // The range includes stripped white space and the content does not. For "a  <b> c" and a token
    // "<b>" with lstrip and rstrip, the range is 1 to 7 and the content 3 to 6.
    found.push_back({{at, end}, {contentBegin, contentEnd}});
    // Contents are never empty, so the scan moves forward after each match.
    at = end;
  }
  spent.flush();
  return found;
}

// White space inside a match's range but outside its content is dropped, and an empty gap yields
// no piece: "a  <b> c" from the example above becomes "a", "<b>", "c".
std::vector<std::string> AddedTokenMatcher::sections(std::string_view text) const {
  const std::vector<Match> found = matches(text);
  // Text without a token comes back whole, even when it is empty, so there is at least one piece.
  if (found.empty()) return {std::string(text)};
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (const Match& match : found) {
    if (match.range.begin > start)
      pieces.emplace_back(text.substr(start, match.range.begin - start));
    pieces.emplace_back(text.substr(match.content.begin, match.content.size()));
    start = match.range.end;
  }
  if (start < text.size()) pieces.emplace_back(text.substr(start));
  return pieces;
}

}  // namespace tokenizers
