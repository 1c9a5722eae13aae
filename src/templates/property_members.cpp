/*
 * Resolves `value.name` for strings and objects and implements the methods found there. evaluate()
 * picks a table by the receiver's type, methodNamed() searches it, and bind() wraps the match in a
 * Function that holds the receiver until it is called. Objects fall back to their own entries when
 * no method has the name. split() and replace() do the text work for the methods of those names;
 * they find matches through CharacterText, on character boundaries, and check sizes while the
 * result grows. A replacement with a count goes through CountedReplacement, one without through
 * replaceAll().
 */
#include "templates/property_members.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/graphemes.h"
#include "base/text.h"
#include "base/utf.h"
#include "templates/call_arguments.h"
#include "templates/filters_text.h"
#include "templates/limits.h"
#include "templates/template_error.h"
#include "templates/text_search.h"

namespace templates {

namespace {

using Method = Value (*)(const Value& receiver, std::span<const Value> args,
                         const ValueDictionary& kwargs);

// The receiver is captured by value, so the function still works after the expression that
// produced it is gone. Work is counted inside the lambda, once per call, because one bound method
// may be called many times.
Value bind(const Value& receiver, Method method) {
  return Value(Function([receiver, method](std::span<const Value> args,
                                           const ValueDictionary& kwargs, const EnvironmentPtr&) {
    internal::countWork(internal::visitBytes(receiver));  // the call counts its arguments
    return method(receiver, args, kwargs);
  }));
}

// Methods without parameters still reject every keyword argument.
void bindNothing(std::span<const Value> args, const ValueDictionary& kwargs) {
  resolveCallArguments(args, kwargs, std::span<const std::string_view>());
}

// Stands for the whole character in whitespace tests; combining marks after the first scalar are
// ignored. Callers pass one character of a text, not an empty view.
char32_t firstScalar(std::string_view character) {
  std::size_t offset = 0;
  return base::decodeUtf8(character, offset);
}

// Punctuation does not begin a new word, so title() turns "a-b c" into "A-b C".
bool startsWord(char32_t scalar) {
  return scalar == U' ' || scalar == U'\t' || base::isNewline(scalar);
}

Value upperMethod(const Value& self, std::span<const Value> args, const ValueDictionary& kwargs) {
  bindNothing(args, kwargs);
  return Value(base::toUpper(self.asString()));
}

Value lowerMethod(const Value& self, std::span<const Value> args, const ValueDictionary& kwargs) {
  bindNothing(args, kwargs);
  return Value(base::toLower(self.asString()));
}

Value titleMethod(const Value& self, std::span<const Value> args, const ValueDictionary& kwargs) {
  bindNothing(args, kwargs);
  std::string result;
  bool atWordStart = true;
  for (base::GraphemeIterator it(self.asString()); !it.done(); it.next()) {
    const std::string_view character = it.current();
    const std::string mapped = atWordStart ? base::toUpper(character) : base::toLower(character);
    internal::requireSizeSum(result.size(), mapped.size());
    result += mapped;
    // Judged by the source character, not the mapped one, and set after mapping because it
    // describes the next character.
    atWordStart = startsWord(firstScalar(character));
  }
  return Value(std::move(result));
}

Value stripMethod(const Value& self, std::span<const Value> args, const ValueDictionary& kwargs) {
  bindNothing(args, kwargs);
  return Value(base::trimWhitespace(self.asString()));
}

Value lstripMethod(const Value& self, std::span<const Value> args, const ValueDictionary& kwargs) {
  bindNothing(args, kwargs);
  const std::string& text = self.asString();
  base::GraphemeIterator it(text);
  while (!it.done() && base::isWhitespace(firstScalar(it.current()))) it.next();
  // When the text is nothing but whitespace the iterator has run out, and the text's size is used
  // as the start, which gives an empty string.
  return Value(std::string_view(text).substr(it.done() ? text.size() : it.offset()));
}

Value rstripMethod(const Value& self, std::span<const Value> args, const ValueDictionary& kwargs) {
  bindNothing(args, kwargs);
  const std::string& text = self.asString();
  internal::HeldBytesCharge held;
  // Characters are found by reading forward, so the boundaries are collected first and then walked
  // from the back. For "ab  " they are 0, 1, 2, 3, 4; end drops from 4 to 2 and the first two
  // bytes are kept.
  const auto boundaries = internal::characterBoundaries(text, held);
  std::size_t end = boundaries.size() - 1;  // index of the boundary that ends the kept text
  while (end > 0) {
    const std::string_view last =
        std::string_view(text).substr(boundaries[end - 1], boundaries[end] - boundaries[end - 1]);
    if (!base::isWhitespace(firstScalar(last))) break;
    --end;
  }
  return Value(std::string_view(text).substr(0, boundaries[end]));
}

Value splitMethod(const Value& self, std::span<const Value> args, const ValueDictionary& kwargs) {
  static constexpr std::string_view kParameters[] = {"separator", "maxsplit"};
  const auto bound = resolveCallArguments(args, kwargs, kParameters,
                                          {{"separator", Value::null()}, {"maxsplit", Value(-1)}});
  std::optional<std::string_view> separator;
  // A separator that is not a string, null included, selects the mode without separator. Below, a
  // maxsplit that is negative or not an integer means no limit.
  if (bound.at(0).isString()) separator = bound.at(0).asString();
  std::optional<std::int64_t> limit;
  if (bound.at(1).isInt() && bound.at(1).asInt() >= 0) limit = bound.at(1).asInt();
  Values pieces;
  for (auto& piece : PropertyMembers::split(self.asString(), separator, limit)) {
    pieces.emplace_back(std::move(piece));
  }
  return Value(std::move(pieces));
}

Value replaceMethod(const Value& self, std::span<const Value> args, const ValueDictionary& kwargs) {
  static constexpr std::string_view kParameters[] = {"old", "new", "count"};
  const auto bound = resolveCallArguments(args, kwargs, kParameters, {{"count", Value(-1)}});
  if (!bound.at(0).isString() || !bound.at(1).isString()) {
    throw TemplateError::runtime("replace() requires 'old' and 'new' string arguments");
  }
  std::optional<std::int64_t> count;
  // A negative count, the default, or one that is not an integer leaves the optional empty and so
  // replaces all occurrences. A count of 0 is a real count and allows no step.
  if (bound.at(2).isInt() && bound.at(2).asInt() >= 0) count = bound.at(2).asInt();
  return Value(PropertyMembers::replace(self.asString(), bound.at(0).asString(),
                                        bound.at(1).asString(), count));
}

Value startswithMethod(const Value& self, std::span<const Value> args,
                       const ValueDictionary& kwargs) {
  static constexpr std::string_view kParameters[] = {"prefix"};
  const auto bound = resolveCallArguments(args, kwargs, kParameters);
  if (!bound.at(0).isString()) {
    throw TemplateError::runtime("startswith() requires a string prefix");
  }
  return Value(internal::startsWithCharacters(self.asString(), bound.at(0).asString()));
}

Value endswithMethod(const Value& self, std::span<const Value> args,
                     const ValueDictionary& kwargs) {
  static constexpr std::string_view kParameters[] = {"suffix"};
  const auto bound = resolveCallArguments(args, kwargs, kParameters);
  if (!bound.at(0).isString()) throw TemplateError::runtime("endswith() requires a string suffix");
  return Value(internal::endsWithCharacters(self.asString(), bound.at(0).asString()));
}

Value itemsMethod(const Value& self, std::span<const Value> args, const ValueDictionary& kwargs) {
  bindNothing(args, kwargs);
  Values items;
  internal::reserveValues(items, self.asObject().size());
  // Each entry becomes a two-element list [key, value]. items(), keys() and values() walk the
  // object in the same order, so their results line up index by index.
  for (const auto& [key, value] : self.asObject()) items.emplace_back(Values{Value(key), value});
  return Value(std::move(items));
}

Value keysMethod(const Value& self, std::span<const Value> args, const ValueDictionary& kwargs) {
  bindNothing(args, kwargs);
  Values keys;
  internal::reserveValues(keys, self.asObject().size());
  for (const auto& [key, value] : self.asObject()) keys.emplace_back(key);
  return Value(std::move(keys));
}

Value valuesMethod(const Value& self, std::span<const Value> args, const ValueDictionary& kwargs) {
  bindNothing(args, kwargs);
  Values values;
  internal::reserveValues(values, self.asObject().size());
  for (const auto& [key, value] : self.asObject()) values.push_back(value);
  return Value(std::move(values));
}

Value getMethod(const Value& self, std::span<const Value> args, const ValueDictionary& kwargs) {
  static constexpr std::string_view kParameters[] = {"key", "default"};
  const auto bound = resolveCallArguments(args, kwargs, kParameters, {{"default", Value::null()}});
  const Value& key = bound.at(0);
  // A key that is not a string is looked up by its description text, since entries are found by
  // string.
  const Value* entry = key.isString() ? self.asObject().find(key.asString())
                                      : self.asObject().find(key.description());
  // The default is used when the entry is absent. An entry that exists and holds null is returned
  // as it is.
  return entry ? *entry : bound.at(1);
}

struct NamedMethod {
  std::string_view name;
  Method method;
};

constexpr std::array<NamedMethod, 10> kStringMethods = {{
    {"upper", &upperMethod},
    {"lower", &lowerMethod},
    {"title", &titleMethod},
    {"strip", &stripMethod},
    {"lstrip", &lstripMethod},
    {"rstrip", &rstripMethod},
    {"split", &splitMethod},
    {"replace", &replaceMethod},
    {"startswith", &startswithMethod},
    {"endswith", &endswithMethod},
}};

// These names win over entries of the same name, see evaluateObjectProperty().
constexpr std::array<NamedMethod, 4> kObjectMethods = {{
    {"items", &itemsMethod},
    {"get", &getMethod},
    {"keys", &keysMethod},
    {"values", &valuesMethod},
}};

// The returned pointer refers to one of the constant tables, so it stays valid for the whole run
// of the program.
template <std::size_t N>
const NamedMethod* methodNamed(const std::array<NamedMethod, N>& methods, std::string_view name) {
  for (const auto& entry : methods) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// --- replace -------------------------------------------------------------------------------

// Whether no proper prefix of `text` is also its suffix (then two occurrences never overlap).
bool borderFree(std::string_view text) {
  // border[i] is the length of the longest proper prefix of the first i bytes that is also their
  // suffix. For "abab" the array ends in 2, because "ab" both starts and ends it, so the answer is
  // false; for "abc" it ends in 0 and the answer is true.
  std::vector<std::size_t> border(text.size() + 1, 0);
  std::size_t k = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    while (k > 0 && text[i] != text[k]) k = border[k];
    if (text[i] == text[k]) ++k;
    border[i + 1] = k;
  }
  return text.empty() || border[text.size()] == 0;
}

// Counted replacement, in time linear in the result. Every step searches the text as changed
// so far from its start. A character boundary depends only on the text before it and on the
// character that starts there, so boundaries before the last replacement stay, and no
// occurrence can start more than one occurrence length before it: each step searches a
// window that starts at a known boundary shortly before the last replacement, and the text
// before that boundary is final.
//
//   done_ (final) | work_ (changed, from a known boundary) | source_ from sourceAt_ (untouched)
class CountedReplacement {
 public:
  // `old` in NFC and not empty.
  CountedReplacement(std::string_view text, std::string_view old, std::string_view with)
      : source_(text), old_(old), with_(with), size_(text.size()) {}

  // With "a" replaced by "ab" and count 3, the text "a" becomes "ab" in the first step. The second
  // step finds "a" again at the same place, so the two remaining steps are done at once by
  // repeatTail(), giving "abbb". The object is used up by one run, since done_ is moved out.
  std::string run(std::int64_t count) {
    // Canonically equal spellings may be longer than the composed needle.
    constexpr std::size_t kSpellingGrowth = 4;
    const std::size_t lookback = kSpellingGrowth * old_.size();
    std::size_t lower = 0;                // in the window: where the next occurrence may start
    std::optional<std::size_t> previous;  // in the window: where the last replacement went
    for (std::int64_t step = 0; step < count; ++step) {
      // `current` and `found` below are views into this string, while work_ is rebuilt from them.
      // The window therefore has to be a string of its own.
      std::string window;
      const auto match = nextMatch(lower, window);
      // Without a match nextMatch() has already moved all remaining source text into work_, so the
      // lines after the loop complete the result.
      if (!match) break;
      const std::size_t begin = match->match.begin;
      const std::size_t end = match->match.end;
      const std::string_view current = std::string_view(window).substr(0, match->size);
      const std::string_view found = current.substr(begin, end - begin);
      if (previous && begin == *previous) {
        // Found again where it was put: nothing changes any more, or (new = old + tail,
        // occurrences never overlapping) every remaining step adds one more tail there.
        if (found == with_) {
          // nextMatch() has already advanced sourceAt_ past the text it took. work_ must take over
          // `current`, or those bytes would be lost.
          work_.assign(current);
          break;
        }
        if (with_.size() > found.size() && with_.starts_with(found) && borderFree(found)) {
          // repeatTail() also appends the window and the untouched source, so done_ is complete
          // and the code after the loop must not run.
          repeatTail(current, end, with_.substr(found.size()), count - step);
          return std::move(done_);
        }
      }
      // Checked before the new text is built. size_ covers all three parts, final, changed and
      // untouched, so the limit applies to the whole result and not to the window.
      internal::requireSizeSum(size_ - found.size(), with_.size());
      size_ = size_ - found.size() + with_.size();
      work_.assign(current.substr(0, begin));
      work_ += with_;
      work_.append(current.substr(end));
      // The minimum keeps the unsigned subtraction from wrapping: with a 3-byte needle lookback is
      // 12, so begin 100 gives 88 and begin 5 gives 0.
      const std::size_t newLower = begin - std::min(begin, lookback);
      // The last character start before newLower becomes the window's start.
      std::size_t anchor = newLower;
      while (anchor > 0 && !match->text.isBoundary(anchor - 1)) --anchor;
      // anchor is the boundary plus one, with 0 meaning none. The boundary comes from the window
      // before the change, which is valid because the text in front of begin is the same. With
      // newLower 88 and a boundary at 87, 87 bytes become final, lower becomes 1, and a begin of
      // 100 becomes 13.
      if (anchor > 1) {
        // Records where the old window started in done_ and so has to come before the append; the
        // step back below uses it to return exactly this chunk.
        anchors_.push_back(done_.size());
        done_.append(work_, 0, anchor - 1);
        work_.erase(0, anchor - 1);
        lower = newLower - (anchor - 1);
        previous = begin - (anchor - 1);
      } else if (begin == 0 && !done_.empty()) {
        // The window's first boundary may be gone: step back to an earlier one.
        const std::size_t back = anchors_.empty() ? 0 : anchors_.back();
        if (!anchors_.empty()) anchors_.pop_back();
        const std::size_t moved = done_.size() - back;
        // Copy first, cut second: the bytes are taken from done_ before resize() drops them. lower
        // and previous then shift by the same amount, because they count from the window's start.
        work_.insert(0, done_, back, moved);
        done_.resize(back);
        lower = newLower + moved;
        previous = begin + moved;
      } else {
        lower = newLower;
        previous = begin;
      }
    }
    // Joins final, changed and untouched text in that order. With a count of 0 the first two are
    // empty and the source comes back unchanged.
    done_ += work_;
    done_.append(source_.substr(sourceAt_));
    return std::move(done_);
  }

 private:
  struct Found {
    internal::CharacterText text;
    internal::CharacterText::Match match;
    std::size_t size;  // of the window's part that is taken: work_ and the text up to the end
  };

  // The first occurrence at or after `lower` in work_ and the untouched text after it. The
  // window grows until the occurrence's end and the character after it are inside (a boundary
  // near a cut is not decided yet); `window` holds it. Only the text up to the occurrence's
  // end is taken from the untouched text, so work_ stays short.
  std::optional<Found> nextMatch(std::size_t lower, std::string& window) {
    constexpr std::size_t kScalarBytes = 4;
    constexpr std::size_t kFirstWindow = 256;
    // Starts at 256 bytes, or more for a long needle: 200 bytes give 2 * (200 + 4) = 408. Doubling
    // on each retry keeps the total rescanned text in proportion to the last window.
    std::size_t take = std::max(kFirstWindow, 2 * (old_.size() + kScalarBytes));
    while (true) {
      take = std::min(take, source_.size() - sourceAt_);
      const bool whole = sourceAt_ + take == source_.size();
      window.assign(work_);
      window.append(source_, sourceAt_, take);
      internal::CharacterText text(window);
      // The last four bytes of a cut window are not relied on, since the cut may split a scalar or
      // hide what follows. With a 256-byte window a match ending at 253 lies beyond 252 and is
      // looked for again in a larger one. At the end of the source nothing is hidden, so the full
      // size counts.
      const std::size_t sure =
          whole ? window.size() : window.size() - std::min(window.size(), kScalarBytes);
      const auto match = text.find(old_, lower);
      if (whole || (match && match->end <= sure)) {
        // Only reached with the whole source in the window, because the outer condition otherwise
        // demands a match.
        if (!match) {
          sourceAt_ += take;
          work_ = std::move(window);
          return std::nullopt;
        }
        // With 10 bytes in work_, a match ending at 4 takes nothing from the source and one ending
        // at 15 takes 5 bytes. work_ is kept whole in either case, and sourceAt_ must move before
        // run() overwrites it.
        const std::size_t size = std::max(work_.size(), match->end);
        sourceAt_ += size - work_.size();
        return Found{std::move(text), *match, size};
      }
      take *= 2;
    }
  }

  void repeatTail(std::string_view window, std::size_t at, std::string_view tail,
                  std::int64_t times) {
    // The count is clamped to one above the byte limit before it is converted, so a huge count
    // still counts as too many but stays a manageable number. This check precedes the
    // multiplication below.
    internal::requireSize(static_cast<std::size_t>(std::min<std::int64_t>(
                              times, static_cast<std::int64_t>(internal::maxValueBytes()) + 1)),
                          tail.size());
    const std::size_t rest = source_.size() - sourceAt_;
    internal::requireSizeSum(done_.size() + window.size() + rest,
                             static_cast<std::size_t>(times) * tail.size());
    // The new tails go in right after the occurrence, in front of the tail already there. In the
    // "a" to "ab" example the window "ab" is cut at 1: "a", two more "b", then the old "b".
    done_.append(window.substr(0, at));
    for (std::int64_t i = 0; i < times; ++i) done_.append(tail);
    done_.append(window.substr(at));
    done_.append(source_.substr(sourceAt_));
  }

  std::string_view source_;
  std::size_t sourceAt_ = 0;
  std::string_view old_;
  std::string_view with_;
  std::size_t size_;  // of the whole text as changed so far
  std::string done_;
  std::vector<std::size_t> anchors_;  // earlier window starts in done_, the latest last
  std::string work_;
};

// One pass over the original text, so inserted text is not searched again: "aa" with "a" to "ab"
// gives "abab", whereas two counted steps give "abba". `old` must not be empty, or `from` would
// not advance.
std::string replaceAll(std::string_view source, std::string_view old, std::string_view with) {
  const internal::CharacterText text(source);
  std::string result;
  std::size_t from = 0;
  while (auto at = text.find(old, from)) {
    internal::requireSizeSum(result.size(), (at->begin - from) + with.size());
    result.append(source, from, at->begin - from);
    result.append(with);
    from = at->end;
  }
  internal::requireSizeSum(result.size(), source.size() - from);
  result.append(source, from);
  return result;
}

}  // namespace

// Receivers of other types yield a default Value instead of an error, as do unknown names below.
Value PropertyMembers::evaluate(const Value& receiver, std::string_view name) {
  if (receiver.isString()) return evaluateStringProperty(receiver, name);
  if (receiver.isObject()) return evaluateObjectProperty(receiver, name);
  return Value();
}

Value PropertyMembers::evaluateStringProperty(const Value& string, std::string_view name) {
  const NamedMethod* method = methodNamed(kStringMethods, name);
  return method ? bind(string, method->method) : Value();
}

Value PropertyMembers::evaluateObjectProperty(const Value& object, std::string_view name) {
  // Methods are tried before entries: on an object with an "items" entry, `.items` is the method,
  // and the entry is reached through get("items").
  if (const NamedMethod* method = methodNamed(kObjectMethods, name)) {
    return bind(object, method->method);
  }
  const Value* entry = object.asObject().find(name);
  return entry ? *entry : Value();
}

std::vector<std::string> PropertyMembers::split(std::string_view text,
                                                std::optional<std::string_view> separator,
                                                std::optional<std::int64_t> limit) {
  // The pieces become a list: bounded like one as they are made, not after.
  const auto addPiece = [&](std::vector<std::string>& pieces, std::string_view piece,
                            std::size_t& total) {
    // Each piece is charged as one list element before it is added, so a text that splits into
    // very many pieces is stopped while the vector is still within bounds.
    internal::requireSizeSum(total, sizeof(Value));
    total += sizeof(Value);
    pieces.emplace_back(piece);
  };
  std::vector<std::string> pieces;
  std::size_t total = 0;
  if (!separator) {
    const internal::CharacterText whole(text);
    std::size_t from = 0;
    // Runs of spaces, and spaces at either end, produce no empty pieces, because a piece is added
    // only when end lies beyond from: " a  b " gives "a" and "b".
    while (from <= text.size()) {
      const auto at = whole.find(" ", from);
      const std::size_t end = at ? at->begin : text.size();
      if (end > from) addPiece(pieces, text.substr(from, end - from), total);
      if (!at) break;
      from = at->end;
    }
    return pieces;
  }
  // An empty separator has no occurrences to split at, so the text is returned as a single piece.
  if (separator->empty()) return {std::string(text)};
  const internal::CharacterText whole(text);
  // The search expects its needle in NFC; the pieces are still cut from the original text, so
  // their spelling is not changed.
  const std::string needle = internal::nfcForm(*separator);
  std::size_t from = 0;
  std::int64_t splits = 0;
  // A limit of 1 splits "a,b,c" into "a" and "b,c". With a limit of 0 the loop does not run and
  // the whole text is one piece.
  while (!limit || splits < *limit) {
    const auto at = whole.find(needle, from);
    if (!at) break;
    addPiece(pieces, text.substr(from, at->begin - from), total);
    from = at->end;
    ++splits;
  }
  // The remainder is added even when empty, so "a," gives "a" and "", and the number of pieces is
  // the number of splits plus one.
  addPiece(pieces, text.substr(from), total);
  return pieces;
}

std::string PropertyMembers::replace(std::string_view text, std::string_view old,
                                     std::string_view with, std::optional<std::int64_t> count) {
  // An empty `old` has to be handled apart: CountedReplacement requires a needle that is not
  // empty, and replaceAll() would not move forward with one.
  if (old.empty()) return internal::replace(text, old, with, count);
  const std::string needle = internal::nfcForm(old);
  if (!count) return replaceAll(text, needle, with);
  // CountedReplacement keeps views of its arguments, so `needle` has to be a local that lives
  // until run() returns.
  return CountedReplacement(text, needle, with).run(*count);
}

}  // namespace templates
