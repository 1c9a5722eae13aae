#include "templates/property_members.h"

#include <algorithm>
#include <array>
#include <deque>
#include <utility>

#include "base/graphemes.h"
#include "base/text.h"
#include "base/utf.h"
#include "templates/call_arguments.h"
#include "templates/limits.h"
#include "templates/template_error.h"
#include "templates/text_search.h"

namespace templates {

namespace {

using Method = Value (*)(const Value& receiver, std::span<const Value> args,
                         const ValueDictionary& kwargs);

Value bind(const Value& receiver, Method method) {
  return Value(Function(
      [receiver, method](std::span<const Value> args, const ValueDictionary& kwargs,
                         const EnvironmentPtr&) { return method(receiver, args, kwargs); }));
}

// Methods without parameters still reject every keyword argument.
void bindNothing(std::span<const Value> args, const ValueDictionary& kwargs) {
  resolveCallArguments(args, kwargs, std::span<const std::string_view>());
}

char32_t firstScalar(std::string_view character) {
  std::size_t offset = 0;
  return base::decodeUtf8(character, offset);
}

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
  return Value(std::string_view(text).substr(it.done() ? text.size() : it.offset()));
}

Value rstripMethod(const Value& self, std::span<const Value> args, const ValueDictionary& kwargs) {
  bindNothing(args, kwargs);
  const std::string& text = self.asString();
  const auto boundaries = base::graphemeBoundaries(text);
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
  items.reserve(self.asObject().size());
  for (const auto& [key, value] : self.asObject()) items.emplace_back(Values{Value(key), value});
  return Value(std::move(items));
}

Value keysMethod(const Value& self, std::span<const Value> args, const ValueDictionary& kwargs) {
  bindNothing(args, kwargs);
  Values keys;
  keys.reserve(self.asObject().size());
  for (const auto& [key, value] : self.asObject()) keys.emplace_back(key);
  return Value(std::move(keys));
}

Value valuesMethod(const Value& self, std::span<const Value> args, const ValueDictionary& kwargs) {
  bindNothing(args, kwargs);
  Values values;
  values.reserve(self.asObject().size());
  for (const auto& [key, value] : self.asObject()) values.push_back(value);
  return Value(std::move(values));
}

Value getMethod(const Value& self, std::span<const Value> args, const ValueDictionary& kwargs) {
  static constexpr std::string_view kParameters[] = {"key", "default"};
  const auto bound = resolveCallArguments(args, kwargs, kParameters, {{"default", Value::null()}});
  const Value& key = bound.at(0);
  const Value* entry = key.isString() ? self.asObject().find(key.asString())
                                      : self.asObject().find(key.description());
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

constexpr std::array<NamedMethod, 4> kObjectMethods = {{
    {"items", &itemsMethod},
    {"get", &getMethod},
    {"keys", &keysMethod},
    {"values", &valuesMethod},
}};

template <std::size_t N>
const NamedMethod* methodNamed(const std::array<NamedMethod, N>& methods, std::string_view name) {
  for (const auto& entry : methods) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// --- replace -------------------------------------------------------------------------------

// Limited replacement, in time linear in the result. Each replacement must search from the
// start of the string as changed so far, but the text more than old.size() - 1 bytes before the
// last replacement can no longer take part in a match (there was none there before, and it has
// not changed), so it moves to `done_` for good; the rest waits in a deque, which takes the
// replacement near its front in time proportional to the replacement.
//
//   done_ (final) | pending_: [ ≤ old-1 bytes | new | not yet searched ... ]
class LimitedReplacement {
 public:
  LimitedReplacement(std::string_view text, std::string_view old, std::string_view with)
      : pending_(text.begin(), text.end()), old_(old), with_(with) {}

  std::string run(std::int64_t count) {
    std::optional<std::size_t> previous;  // where the last replacement went, in pending_
    for (std::int64_t done = 0; done < count; ++done) {
      const auto at = firstMatch();
      if (!at) break;
      if (previous && *at == *previous && with_.starts_with(old_)) {
        // new = old + tail, found again where it was put: every remaining step adds one
        // more tail at the same place.
        repeatTail(*at, count - done);
        break;
      }
      const std::size_t keep = std::min(*at, old_.size() - 1);
      settle(*at - keep);
      const auto position = static_cast<std::ptrdiff_t>(keep);
      pending_.erase(pending_.begin() + position,
                     pending_.begin() + position + static_cast<std::ptrdiff_t>(old_.size()));
      internal::requireSizeSum(done_.size() + pending_.size(), with_.size());
      pending_.insert(pending_.begin() + position, with_.begin(), with_.end());
      previous = keep;
    }
    internal::requireSizeSum(done_.size(), pending_.size());
    done_.append(pending_.begin(), pending_.end());
    return std::move(done_);
  }

 private:
  std::optional<std::size_t> firstMatch() const {
    auto from = pending_.begin();
    while (true) {
      const auto found = std::search(from, pending_.end(), old_.begin(), old_.end());
      if (found == pending_.end()) return std::nullopt;
      const auto at = static_cast<std::size_t>(found - pending_.begin());
      if (aligned(at)) return at;
      from = found + 1;
    }
  }

  // Moves the first `count` pending bytes to the final text.
  void settle(std::size_t count) {
    const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(count);
    done_.append(pending_.begin(), end);
    pending_.erase(pending_.begin(), end);
  }

  void repeatTail(std::size_t at, std::int64_t times) {
    const std::string_view tail = with_.substr(old_.size());
    internal::requireSize(static_cast<std::size_t>(std::min<std::int64_t>(
                              times, static_cast<std::int64_t>(kMaxValueBytes) + 1)),
                          tail.size());
    internal::requireSizeSum(done_.size() + pending_.size(),
                             static_cast<std::size_t>(times) * tail.size());
    settle(at + old_.size());
    for (std::int64_t i = 0; i < times; ++i) done_.append(tail);
  }

  static bool isContinuationByte(char byte) {
    constexpr unsigned char kContinuationMask = 0xC0;
    constexpr unsigned char kContinuationBits = 0x80;
    return (static_cast<unsigned char>(byte) & kContinuationMask) == kContinuationBits;
  }

  // Whether old at `at` starts and ends on character boundaries of the whole text. Boundaries
  // depend only on nearby characters, so a window around the match decides.
  bool aligned(std::size_t at) const {
    constexpr std::size_t kContextBytes = 64;  // longer than any practical cluster
    std::string context;
    const std::size_t fromDone =
        at >= kContextBytes ? 0 : std::min(done_.size(), kContextBytes - at);
    context.append(done_, done_.size() - fromDone, fromDone);
    const std::size_t fromPending = at - std::min(at, kContextBytes);
    context.append(pending_.begin() + static_cast<std::ptrdiff_t>(fromPending),
                   pending_.begin() + static_cast<std::ptrdiff_t>(at));
    const std::size_t start = context.size();
    const std::size_t after = std::min(pending_.size(), at + old_.size() + kContextBytes);
    context.append(pending_.begin() + static_cast<std::ptrdiff_t>(at),
                   pending_.begin() + static_cast<std::ptrdiff_t>(after));
    const std::size_t end = start + old_.size();
    if (base::isAscii(context)) {
      const auto boundary = [&](std::size_t offset) {
        return offset == 0 || offset >= context.size() || context[offset - 1] != '\r' ||
               context[offset] != '\n';
      };
      return boundary(start) && boundary(end);
    }
    // Trim cut scalars at both ends so the window is well-formed text.
    std::size_t first = 0;
    while (first < start && isContinuationByte(context[first])) ++first;
    std::size_t last = context.size();
    while (last > end && isContinuationByte(context[last - 1])) --last;
    if (last > end) --last;  // the lead byte of a possibly cut last scalar
    const std::string_view window = std::string_view(context).substr(first, last - first);
    const auto boundaries = base::graphemeBoundaries(window);
    const auto isBoundary = [&](std::size_t offset) {
      return std::binary_search(boundaries.begin(), boundaries.end(), offset - first);
    };
    return isBoundary(start) && isBoundary(end);
  }

  std::string done_;
  std::deque<char> pending_;
  std::string_view old_;
  std::string_view with_;
};

std::string replaceAll(const internal::CharacterText& text, std::string_view old,
                       std::string_view with) {
  const std::string& source = text.text();
  std::string result;
  std::size_t from = 0;
  while (auto at = text.find(old, from)) {
    internal::requireSizeSum(result.size(), (*at - from) + with.size());
    result.append(source, from, *at - from);
    result.append(with);
    from = *at + old.size();
  }
  internal::requireSizeSum(result.size(), source.size() - from);
  result.append(source, from);
  return result;
}

std::string insertBetweenCharacters(std::string_view text, std::string_view with,
                                    std::optional<std::int64_t> count) {
  const auto boundaries = base::graphemeBoundaries(text);
  const std::size_t characters = boundaries.size() - 1;
  const std::size_t insertions = count ? static_cast<std::size_t>(std::min<std::int64_t>(
                                             *count, static_cast<std::int64_t>(characters) + 1))
                                       : characters + 1;
  internal::requireSize(insertions, with.size());
  internal::requireSizeSum(insertions * with.size(), text.size());
  std::string result;
  result.reserve(insertions * with.size() + text.size());
  for (std::size_t i = 0; i < characters; ++i) {
    if (i < insertions) result.append(with);
    result.append(text.substr(boundaries[i], boundaries[i + 1] - boundaries[i]));
  }
  if (insertions > characters) result.append(with);
  return result;
}

}  // namespace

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
  if (const NamedMethod* method = methodNamed(kObjectMethods, name)) {
    return bind(object, method->method);
  }
  const Value* entry = object.asObject().find(name);
  return entry ? *entry : Value();
}

std::vector<std::string> PropertyMembers::split(std::string_view text,
                                                std::optional<std::string_view> separator,
                                                std::optional<std::int64_t> limit) {
  std::vector<std::string> pieces;
  if (!separator) {
    const internal::CharacterText whole(text);
    const std::string& source = whole.text();
    std::size_t from = 0;
    while (from <= source.size()) {
      const auto at = whole.find(" ", from);
      const std::size_t end = at ? *at : source.size();
      if (end > from) pieces.push_back(source.substr(from, end - from));
      if (!at) break;
      from = end + 1;
    }
    return pieces;
  }
  if (separator->empty()) return {std::string(text)};
  const internal::CharacterText whole(text);
  const std::string needle = internal::nfcForm(*separator);
  const std::string& source = whole.text();
  std::size_t from = 0;
  std::int64_t splits = 0;
  while (!limit || splits < *limit) {
    const auto at = whole.find(needle, from);
    if (!at) break;
    pieces.push_back(source.substr(from, *at - from));
    from = *at + needle.size();
    ++splits;
  }
  pieces.push_back(source.substr(from));
  return pieces;
}

std::string PropertyMembers::replace(std::string_view text, std::string_view old,
                                     std::string_view with, std::optional<std::int64_t> count) {
  if (old.empty()) return insertBetweenCharacters(internal::nfcForm(text), with, count);
  const internal::CharacterText whole(text);
  const std::string needle = internal::nfcForm(old);
  const std::string replacement = internal::nfcForm(with);
  if (!count) return replaceAll(whole, needle, replacement);
  return LimitedReplacement(whole.text(), needle, replacement).run(*count);
}

}  // namespace templates
