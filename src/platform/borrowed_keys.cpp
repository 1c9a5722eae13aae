/*
 * Keeps a table of borrowed key codes, each with two levels that can hold a symbol, and works out
 * which levels to change so that wanted symbols can be typed. Planning leaves the table alone and
 * returns the changes with the earliest time for making them; apply() then enters them and gives
 * back the resulting mappings. prepare() judges whether a whole text fits and stores the answer
 * that later plan() calls use, so it comes first for each text. Press times reported through
 * notePress() and noteKey() decide how long a change must wait, and a running use counter decides
 * which symbols give way first.
 */
#include "platform/borrowed_keys.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace platform {
namespace {

// As the largest index, this sorts ahead of any real position when candidates are ordered by
// latest next use.
constexpr std::size_t kNeverAgain = std::numeric_limits<std::size_t>::max();

int otherLevel(int level) {
  return 1 - level;
}

}  // namespace

BorrowedKeys::BorrowedKeys(std::vector<std::uint8_t> codes) {
  for (const std::uint8_t code : codes) {
    codes_.push_back({code, {}});
    borrowed_.set(code);
  }
}

// An empty level shows its neighbour's symbol, so {a, 0} maps as {a, a}. Hence mapped()[0] is 0
// only when both levels are empty, which carrying() relies on.
std::array<BorrowedKeys::Symbol, BorrowedKeys::kLevels> BorrowedKeys::Code::mapped() const {
  const Symbol first = levels[0].symbol, second = levels[1].symbol;
  return {first != 0 ? first : second, second != 0 ? second : first};
}

bool BorrowedKeys::isBorrowed(std::uint8_t code) const {
  return borrowed_.test(code);
}

std::vector<std::uint8_t> BorrowedKeys::carrying() const {
  std::vector<std::uint8_t> codes;
  for (const Code& c : codes_) {
    if (c.mapped()[0] != 0) codes.push_back(c.code);
  }
  return codes;
}

std::array<BorrowedKeys::Symbol, BorrowedKeys::kLevels> BorrowedKeys::mapping(
    std::uint8_t code) const {
  for (const Code& c : codes_) {
    if (c.code == code) return c.mapped();
  }
  return {0, 0};
}

std::optional<BorrowedKeys::Key> BorrowedKeys::keyFor(Symbol symbol, Reach reach) const {
  // 0 marks an empty level, so searching for it would match an unused key.
  if (symbol == 0) return std::nullopt;
  for (const int level : {reach.plain, otherLevel(reach.plain)}) {
    if (!reach.level[static_cast<std::size_t>(level)]) continue;
    for (const Code& c : codes_) {
      if (c.mapped()[static_cast<std::size_t>(level)] == symbol) return Key{c.code, level};
    }
  }
  return std::nullopt;
}

// Finds the level that really stores the symbol typed by `key`. With {a, 0} and both levels
// reachable, a found on level 1 belongs to level 0, so level 1 can still be filled. If the other
// level is out of reach, the empty level itself is returned and thereby kept, since filling it
// would hide the symbol there.
BorrowedKeys::Key BorrowedKeys::holder(Key key, Reach reach) const {
  const int other = otherLevel(key.level);
  if (!reach.level[static_cast<std::size_t>(other)]) return key;
  for (const Code& c : codes_) {
    if (c.code == key.code && c.levels[static_cast<std::size_t>(key.level)].symbol == 0) {
      return {key.code, other};
    }
  }
  return key;
}

// Compares mappings rather than stored symbols: filling level 1 of {a, 0} changes only what level
// 1 types, so only a press on that level delays it. The epoch as result means no wait.
BorrowedKeys::Clock::time_point BorrowedKeys::quietAt(const Code& code,
                                                      const std::array<Symbol, kLevels>& next,
                                                      bool whole) const {
  Clock::time_point at{};
  if (whole) return allKeysReadAt();
  const auto before = code.mapped();
  for (std::size_t level = 0; level < kLevels; ++level) {
    const auto& pressed = code.levels[level].lastPress;
    if (before[level] != next[level] && pressed) at = std::max(at, *pressed + kSettle);
  }
  return at;
}

BorrowedKeys::Clock::time_point BorrowedKeys::notBefore(const Plan& plan, bool whole) const {
  Clock::time_point at{};
  for (const Code& c : codes_) {
    // A key's changes are gathered in one copy first, because the fallback between levels makes
    // the final mapping depend on both together.
    Code next = c;
    bool changed = false;
    for (const auto& [key, symbol] : plan.levels) {
      if (key.code != c.code) continue;
      next.levels[static_cast<std::size_t>(key.level)].symbol = symbol;
      changed = true;
    }
    if (changed) at = std::max(at, quietAt(c, next.mapped(), whole));
  }
  return at;
}

BorrowedKeys::Plan BorrowedKeys::prepare(std::span<const Symbol> text, Reach reach,
                                         Clock::time_point at) {
  Plan plan = planFor({}, text, reach, at, /*textFits=*/true);
  textFits_ = plan.fits;
  return plan;
}

BorrowedKeys::Plan BorrowedKeys::plan(std::span<const Symbol> now, std::span<const Symbol> ahead,
                                      Reach reach, Clock::time_point at) const {
  return planFor(now, ahead.first(std::min(ahead.size(), kLookAhead)), reach, at, textFits_);
}

BorrowedKeys::Plan BorrowedKeys::planFor(std::span<const Symbol> now, std::span<const Symbol> ahead,
                                         Reach reach, Clock::time_point at, bool textFits) const {
  Plan plan;
  // The symbols the reachable levels carry, by symbol.
  std::unordered_map<Symbol, Key> carried;
  for (const int level : {reach.plain, otherLevel(reach.plain)}) {
    if (!reach.level[static_cast<std::size_t>(level)]) continue;
    for (const Code& c : codes_) {
      const Symbol symbol = c.mapped()[static_cast<std::size_t>(level)];
      // emplace() keeps the first entry, so the plain level wins over the other.
      if (symbol != 0) carried.emplace(symbol, Key{c.code, level});  // as keyFor() finds it
    }
  }
  // The character's symbols no level carries; those it has are kept where they are.
  std::vector<Symbol> must;
  std::vector<Key> keep;
  for (const Symbol symbol : now) {
    if (symbol == 0) continue;
    if (const auto key = carried.find(symbol); key != carried.end()) {
      keep.push_back(holder(key->second, reach));
    } else if (std::find(must.begin(), must.end(), symbol) == must.end()) {
      must.push_back(symbol);
    }
  }
  // Where each symbol of the text ahead first comes, and those no reachable level carries.
  std::unordered_map<Symbol, std::size_t> firstUse;
  std::vector<Symbol> wanted;
  for (std::size_t i = 0; i < ahead.size(); ++i) {
    const Symbol symbol = ahead[i];
    if (!firstUse.emplace(symbol, i).second) continue;
    if (!carried.contains(symbol) && std::find(must.begin(), must.end(), symbol) == must.end()) {
      wanted.push_back(symbol);
    }
  }
  const auto reachable =
      static_cast<std::size_t>(std::count(reach.level.begin(), reach.level.end(), true));
  // Symbols of the character that also come in the text ahead count once. With two keys and both
  // levels reachable there is room for 4 distinct symbols.
  const std::size_t distinct =
      firstUse.size() +
      static_cast<std::size_t>(std::count_if(
          must.begin(), must.end(), [&](Symbol symbol) { return !firstUse.contains(symbol); }));
  plan.fits = distinct <= codes_.size() * reachable;
  if (must.empty() && wanted.empty()) return plan;

  // When the text fits, changes wait until all keys typed so far have been read; otherwise only
  // the presses of the levels being changed matter.
  const bool whole = textFits && plan.fits;

  // The levels a symbol may take: free ones first, then those whose symbol the text does not
  // need again, then those it needs latest; among equals, one that may change now before one
  // that must wait, and the least recently typed first. The levels of the character's own
  // symbols are not given up.
  struct Candidate {
    Key key;
    std::size_t nextUse;  // kNeverAgain for a symbol the text does not need again
    std::uint64_t lastUse;
    bool free;
    Clock::time_point quiet;
  };
  std::vector<Candidate> candidates;
  for (const Code& c : codes_) {
    for (int level = 0; level < kLevels; ++level) {
      if (!reach.level[static_cast<std::size_t>(level)]) continue;
      const Key key{c.code, level};
      if (std::find(keep.begin(), keep.end(), key) != keep.end()) continue;
      const Level& l = c.levels[static_cast<std::size_t>(level)];
      const auto use = firstUse.find(l.symbol);
      Code next = c;
      // An all-ones symbol makes quietAt() see every mapping this change would touch: replacing
      // level 0 of {a, 0} alters both levels, so presses on either count.
      next.levels[static_cast<std::size_t>(level)].symbol = ~Symbol{0};
      candidates.push_back({key, use == firstUse.end() ? kNeverAgain : use->second, l.lastUse,
                            l.symbol == 0, quietAt(c, next.mapped(), whole)});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [at](const Candidate& a, const Candidate& b) {
                     if (a.free != b.free) return a.free;
                     if (a.nextUse != b.nextUse) return a.nextUse > b.nextUse;
                     if ((a.quiet <= at) != (b.quiet <= at)) {
                       return a.quiet <= at;
                     }
                     return a.lastUse < b.lastUse;
                   });

  // Each symbol of the character takes the first level quiet now, else the one quiet soonest.
  Clock::time_point when = at;
  for (const Symbol symbol : must) {
    auto best = candidates.end();
    for (auto c = candidates.begin(); c != candidates.end(); ++c) {
      if (best == candidates.end() || c->quiet < best->quiet) best = c;
      if (c->quiet <= at) {
        best = c;
        break;
      }
    }
    // With no level left, the remaining symbols stay out of the plan.
    if (best == candidates.end()) break;
    plan.levels.push_back({best->key, symbol});
    when = std::max(when, best->quiet);
    // Erasing invalidates `best`, so its key and quiet time are read before this. It also keeps
    // two symbols from taking one level.
    candidates.erase(best);
  }
  // The text's next symbols take levels free or not needed again that are quiet by then; a text
  // prepared for ahead of its first key waits for all it needs.
  auto next = wanted.begin();
  for (const Candidate& c : candidates) {
    if (next == wanted.end()) break;
    // The sort puts free levels first and sooner-needed symbols last, so nothing after this one
    // can qualify either.
    if (!c.free && c.nextUse != kNeverAgain) break;
    // Looking ahead must not delay the character: if its change is due at 130, a level quiet at
    // 120 is used and one quiet at 140 is passed over.
    if (!must.empty() && c.quiet > when) continue;
    plan.levels.push_back({c.key, *next++});
  }
  plan.notBefore = notBefore(plan, whole);
  return plan;
}

// Plans for one key to give the symbol on both levels, whatever level is active. Nothing changes
// if a key does so already; a key holding it on one level is preferred to a new one.
BorrowedKeys::Plan BorrowedKeys::planNamedKey(Symbol symbol, Clock::time_point at) const {
  Plan plan;
  const Code* chosen = nullptr;
  for (const Code& c : codes_) {
    const auto mapped = c.mapped();
    if (mapped[0] == symbol && mapped[1] == symbol) return plan;
    if (c.levels[0].symbol == symbol || c.levels[1].symbol == symbol) chosen = &c;
  }
  if (chosen == nullptr) {
    const auto lastUse = [](const Code& c) {
      return std::max(c.levels[0].lastUse, c.levels[1].lastUse);
    };
    // A key is as recent as its newer level: last uses {5, 0} and {3, 4} compare as 5 and 4, so
    // the second key gives way.
    const auto least =
        std::min_element(codes_.begin(), codes_.end(),
                         [&](const Code& a, const Code& b) { return lastUse(a) < lastUse(b); });
    if (least == codes_.end()) return plan;
    chosen = &*least;
  }
  // Emptying level 1 lets the fallback in mapped() repeat the symbol there.
  plan.levels = {{{chosen->code, 0}, symbol}, {{chosen->code, 1}, 0}};
  plan.notBefore = std::max(at, notBefore(plan, /*whole=*/true));
  return plan;
}

std::vector<BorrowedKeys::Mapping> BorrowedKeys::apply(const Plan& plan) {
  std::vector<Mapping> changed;
  for (const auto& [key, symbol] : plan.levels) {
    for (Code& c : codes_) {
      if (c.code != key.code) continue;
      Level& level = c.levels[static_cast<std::size_t>(key.level)];
      level.symbol = symbol;
      // A fresh symbol counts as just used, so it isn't the first to be replaced before it is
      // typed.
      level.lastUse = symbol != 0 ? ++useClock_ : 0;
    }
  }
  // Collected after all changes are in, so a key changed on both levels is returned once, with its
  // final mapping.
  for (const Code& c : codes_) {
    const bool touched =
        std::any_of(plan.levels.begin(), plan.levels.end(),
                    [&](const auto& change) { return change.first.code == c.code; });
    if (touched) changed.push_back({c.code, c.mapped()});
  }
  return changed;
}

void BorrowedKeys::noteKey(Clock::time_point when) {
  lastKey_ = when;
}

BorrowedKeys::Clock::time_point BorrowedKeys::allKeysReadAt() const {
  return lastKey_ ? *lastKey_ + kQuiet : Clock::time_point{};
}

// The time counts for all keys even if this one isn't borrowed; the level's own press time and use
// are recorded only for a borrowed key.
void BorrowedKeys::notePress(Key key, Clock::time_point when) {
  noteKey(when);
  for (Code& c : codes_) {
    if (c.code != key.code) continue;
    c.levels[static_cast<std::size_t>(key.level)].lastPress = when;
    // The level whose symbol went out: a level without one types the other's.
    const int owner = c.levels[static_cast<std::size_t>(key.level)].symbol != 0
                          ? key.level
                          : otherLevel(key.level);
    c.levels[static_cast<std::size_t>(owner)].lastUse = ++useClock_;
  }
}

void BorrowedKeys::clear(std::uint8_t code) {
  for (Code& c : codes_) {
    // The key stays borrowed, but its press and use history goes along with its symbols.
    if (c.code == code) c.levels = {};
  }
}

void BorrowedKeys::remove(std::uint8_t code) {
  // The list and the bit set must change together, or isBorrowed() would disagree with the keys
  // being planned for.
  std::erase_if(codes_, [&](const Code& c) { return c.code == code; });
  borrowed_.reset(code);
}

}  // namespace platform
