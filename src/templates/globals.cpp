/*
 * Builds the table of functions a template can call by name, and implements those functions.
 * builtIn() fills the table once; each entry receives the call's positional and keyword arguments
 * plus the environment, and returns a Value or throws. cycler and joiner return functions whose
 * lambdas share a mutex-guarded state object, so that state lives as long as the functions holding
 * it. strftime_now goes through formatNow and DateFormatter, which read the system clock unless a
 * ScopedFixedClock has set another one. range, lipsum and strftime_now check the size of their
 * result before building it.
 */
#include "templates/globals.h"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/utf.h"
#include "templates/call_arguments.h"
#include "templates/limits.h"
#include "templates/secure_random.h"
#include "templates/template_error.h"
#include "templates/template_exception.h"

namespace templates {

namespace {

// Entries must stay lower-case ASCII, because lipsumParagraph capitalizes by byte arithmetic, and
// no longer than 13 bytes, because lipsum's size check relies on kLipsumWordBytes.
constexpr std::array<std::string_view, 62> kLipsumWords = {
    "lorem",      "ipsum",        "dolor",
    "sit",        "amet",         "consectetur",
    "adipiscing", "elit",         "sed",
    "do",         "eiusmod",      "tempor",
    "incididunt", "ut",           "labore",
    "et",         "dolore",       "magna",
    "aliqua",     "enim",         "ad",
    "minim",      "veniam",       "quis",
    "nostrud",    "exercitation", "ullamco",
    "laboris",    "nisi",         "aliquip",
    "ex",         "ea",           "commodo",
    "consequat",  "duis",         "aute",
    "irure",      "in",           "reprehenderit",
    "voluptate",  "velit",        "esse",
    "cillum",     "fugiat",       "nulla",
    "pariatur",   "excepteur",    "sint",
    "occaecat",   "cupidatat",    "non",
    "proident",   "sunt",         "culpa",
    "qui",        "officia",      "deserunt",
    "mollit",     "anim",         "id",
    "est",        "laborum"};
// The longest word ("reprehenderit") plus its space: an upper bound per drawn word.
constexpr std::size_t kLipsumWordBytes = 14;
// "<p>", ".", "</p>" and two line feeds: an upper bound per paragraph besides its words.
constexpr std::size_t kLipsumParagraphBytes = 10;

// strftime code -> date pattern.
struct DateCode {
  // The character after the percent sign. Case matters: 'm' is the month, 'M' the minute.
  char code;
  std::string_view pattern;
};
// formatNow searches this table linearly and uses an entry's position as its cache slot, so the
// order is free but a second entry for the same code would never be reached. The "%" entry prints
// itself because ICU copies pattern characters that are not ASCII letters.
constexpr std::array<DateCode, 23> kDateCodes = {{
    {'a', "EEE"},
    {'A', "EEEE"},
    {'b', "MMM"},
    {'B', "MMMM"},
    {'c', "EEE MMM d HH:mm:ss yyyy"},
    {'d', "dd"},
    {'H', "HH"},
    {'I', "h"},
    {'j', "DDD"},
    {'m', "MM"},
    {'M', "mm"},
    {'p', "a"},
    {'S', "ss"},
    {'U', "ww"},
    {'w', "e"},
    {'W', "ww"},
    {'x', "MM/dd/yyyy"},
    {'X', "HH:mm:ss"},
    {'y', "yy"},
    {'Y', "yyyy"},
    {'z', "Z"},
    {'Z', "zzz"},
    {'%', "%"},
}};

// The instant and the ICU zone ID that replace the system clock and the default zone together.
struct FixedClock {
  std::chrono::system_clock::time_point now;
  std::string timeZone;
};
// Guards fixedClock: DateFormatter reads it under this lock while ScopedFixedClock sets or clears
// it.
std::mutex fixedClockMutex;
// Empty means the real clock and ICU's default zone are used.
std::optional<FixedClock> fixedClock;

// Takes a plain function pointer, so the members of Globals passed here have to be static and
// share this exact signature.
Value function(Value (*global)(std::span<const Value>, const ValueDictionary&,
                               const EnvironmentPtr&)) {
  return Value(Function(global));
}

// A cycler's state: the items and the position of the next one.
class Cycler {
 public:
  explicit Cycler(Values items) : items_(std::move(items)) {}

  // Returns the item at the current position and then advances, wrapping to 0 after the last:
  // three items are handed out from positions 0, 1, 2, 0. Reading and advancing happen under one
  // lock, so two concurrent calls cannot both take the same position.
  Value next() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return Value::null();
    Value result = items_[currentIndex_];
    currentIndex_ = currentIndex_ + 1 == items_.size() ? 0 : currentIndex_ + 1;
    return result;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    currentIndex_ = 0;
  }

 private:
  // Never changes after construction, so the mutex matters only for the position.
  const Values items_;
  std::mutex mutex_;
  // Stays below items_.size() whenever there are items; next() indexes without a further check.
  std::size_t currentIndex_ = 0;
};

// A joiner's state: whether the next call is the first.
class Joiner {
 public:
  explicit Joiner(std::string separator) : separator_(std::move(separator)) {}

  // Gives an empty string once and the separator from then on, so a template can print the result
  // before each item and get separators only between items. Nothing sets the flag back.
  Value call() {
    std::lock_guard lock(mutex_);
    if (first_) {
      first_ = false;
      return Value(std::string());
    }
    return Value(separator_);
  }

 private:
  const std::string separator_;
  std::mutex mutex_;
  bool first_ = true;
};

// All bad lipsum arguments end in this one message, whichever of them was at fault.
[[noreturn]] void failLipsum() {
  throw TemplateError::runtime("Invalid arguments for lipsum()");
}

// Needs 0 <= minWords <= maxWords, which lipsum has checked; otherwise the unsigned arithmetic
// below would wrap.
std::string lipsumParagraph(std::int64_t minWords, std::int64_t maxWords) {
  // The number of possible word counts, both ends included. For 20 and 100 the span is 81, the
  // draw is 0 to 80, and the count is 20 to 100.
  const auto span = static_cast<std::uint64_t>(maxWords - minWords) + 1;
  const auto count = static_cast<std::uint64_t>(minWords) + internal::secureRandomBelow(span);
  std::string paragraph;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i > 0) paragraph += ' ';
    paragraph += kLipsumWords[internal::secureRandomBelow(kLipsumWords.size())];
  }
  // The words are lower-case ASCII, so the first character is one byte.
  if (!paragraph.empty()) paragraph[0] = static_cast<char>(paragraph[0] - 'a' + 'A');
  // A count of 0 gives a paragraph that is just ".".
  paragraph += '.';
  return paragraph;
}

// The current time (or the fixed test clock) through ICU date patterns, in en_US_POSIX.
class DateFormatter {
 public:
  // Reads the clock once, so all codes of one format describe the same instant even if a second
  // passes while they are formatted. The format text serves only the error message.
  explicit DateFormatter(std::string_view format) {
    std::unique_ptr<icu::TimeZone> zone;
    now_ = std::chrono::system_clock::now();
    {
      // Held only while the fixed values are copied out; the ICU formatter is built after the lock
      // is released.
      std::lock_guard lock(fixedClockMutex);
      if (fixedClock) {
        now_ = fixedClock->now;
        zone.reset(
            icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(fixedClock->timeZone)));
      }
    }
    if (!zone) zone.reset(icu::TimeZone::createDefault());
    UErrorCode status = U_ZERO_ERROR;
    // Starts with an empty pattern, since format() applies a new one on each call.
    formatter_ = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(),
                                                         icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) {
      throw TemplateError::runtime("strftime_now could not format the date pattern " +
                                   std::string(format));
    }
    // The formatter takes ownership of the zone, hence release() and not get().
    formatter_->adoptTimeZone(zone.release());
  }

  // Replaces the formatter's pattern on each call, so one DateFormatter must not be used by two
  // threads at once; formatNow creates its own.
  std::string format(std::string_view pattern) {
    formatter_->applyPattern(icu::UnicodeString::fromUTF8(
        icu::StringPiece(pattern.data(), static_cast<std::int32_t>(pattern.size()))));
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count();
    icu::UnicodeString text;
    formatter_->format(static_cast<UDate>(millis), text);
    std::string result;
    text.toUTF8String(result);
    return result;
  }

 private:
  std::chrono::system_clock::time_point now_;
  std::unique_ptr<icu::SimpleDateFormat> formatter_;
};

// Text as a date pattern's literal would print it (ill-formed bytes as U+FFFD).
std::string literalText(std::string_view run) {
  // Valid text skips the round trip through UTF-16, which is needed only to substitute the
  // ill-formed bytes.
  if (base::isValidUtf8(run)) return std::string(run);
  std::string text;
  icu::UnicodeString::fromUTF8(icu::StringPiece(run.data(), static_cast<std::int32_t>(run.size())))
      .toUTF8String(text);
  return text;
}

// The format with each strftime code replaced by the current date part. Every code's text
// comes from ICU once and literal text is copied; the result's size is settled (and bounded)
// before it is built, so a format of millions of codes fails fast instead of building a
// pattern of gigabytes.
std::string formatNow(std::string_view format) {
  DateFormatter formatter(format);
  std::array<std::optional<std::string>, kDateCodes.size()> codeTexts;
  // Calls piece(text) for each literal run and code text in order.
  const auto walk = [&](const auto& piece) {
    std::size_t literalBegin = 0;
    std::size_t at = 0;
    while (at < format.size()) {
      // A percent sign at the very end has no code after it, so the loop stops and the sign is
      // copied with the tail.
      const std::size_t percent = format.find('%', at);
      if (percent == std::string_view::npos || percent + 1 == format.size()) break;
      const char code = format[percent + 1];
      const auto* found =
          std::find_if(kDateCodes.begin(), kDateCodes.end(),
                       [code](const DateCode& entry) { return entry.code == code; });
      // Moves past both characters even for an unknown code, while literalBegin stays put. In
      // "%Q%Y" the search resumes at 2, and "%Q" comes out as the literal run before the year. For
      // "%%" this also keeps the second sign from starting another code.
      at = percent + 2;
      if (found == kDateCodes.end()) continue;  // stays literal text, percent sign and all
      piece(literalText(format.substr(literalBegin, percent - literalBegin)));
      literalBegin = at;
      // Filled on first use and kept across both walks, so the second walk yields exactly the text
      // whose size the first one measured.
      auto& text = codeTexts[static_cast<std::size_t>(found - kDateCodes.begin())];
      if (!text) text = formatter.format(found->pattern);
      piece(*text);
    }
    piece(literalText(format.substr(literalBegin)));
  };
  std::size_t size = 0;
  // The bound is checked before each addition, so the running total cannot wrap.
  walk([&](std::string_view piece) {
    internal::requireSizeSum(size, piece.size());
    size += piece.size();
  });
  std::string out;
  out.reserve(size);
  walk([&](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace

const ValueDictionary& Globals::builtIn() {
  // Initialized on the first call, which C++ makes thread-safe for a local static; later calls
  // return the same table.
  static const ValueDictionary table = [] {
    ValueDictionary entries;
    entries.set("raise_exception", function(&Globals::raiseException));
    entries.set("range", function(&Globals::range));
    entries.set("lipsum", function(&Globals::lipsum));
    entries.set("dict", function(&Globals::dict));
    entries.set("cycler", function(&Globals::cycler));
    entries.set("joiner", function(&Globals::joiner));
    entries.set("namespace", function(&Globals::namespace_));
    entries.set("strftime_now", function(&Globals::strftimeNow));
    return entries;
  }();
  return table;
}

// Has no normal return: a string message is carried in the exception, and anything else, including
// the null default, throws one without a message.
Value Globals::raiseException(std::span<const Value> args, const ValueDictionary& kwargs,
                              const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"message"};
  const auto bound = resolveCallArguments(args, kwargs, kParameters, {{"message", Value::null()}});
  const Value& message = bound.at(0);
  if (message.isString()) throw TemplateException(message.asString());
  throw TemplateException();
}

// One argument is the stop, two are start and stop, three add the step. Keyword arguments are not
// looked at.
Value Globals::range(std::span<const Value> args, const ValueDictionary&, const EnvironmentPtr&) {
  std::int64_t start = 0;
  std::int64_t stop = 0;
  std::int64_t step = 1;
  const auto allInts = [&] {
    for (const auto& arg : args) {
      if (!arg.isInt()) throw TemplateError::runtime("range() arguments must be integers");
    }
  };
  switch (args.size()) {
    case 1:
      if (!args[0].isInt())
        throw TemplateError::runtime("range() stop argument must be an integer");
      stop = args[0].asInt();
      break;
    case 2:
      allInts();
      start = args[0].asInt();
      stop = args[1].asInt();
      break;
    case 3:
      allInts();
      start = args[0].asInt();
      stop = args[1].asInt();
      step = args[2].asInt();
      if (step == 0) throw TemplateError::runtime("range() step argument must not be zero");
      break;
    default:
      throw TemplateError::runtime("range() takes 1 to 3 arguments");
  }
  // Every element lies strictly between start and stop, so all are representable; counting
  // in 128 bits keeps the last step from overflowing.
  const __int128 distance =
      step > 0 ? static_cast<__int128>(stop) - start : static_cast<__int128>(start) - stop;
  // The step's magnitude, negated in 128 bits because the smallest int64 has no positive int64
  // counterpart. Count then rounds up: range(0, 10, 3) has distance 10, stride 3 and (10 + 2) / 3
  // = 4 items, namely 0, 3, 6, 9; range(5, 0, -2) gives 5, 3, 1.
  const __int128 stride = step > 0 ? static_cast<__int128>(step) : -static_cast<__int128>(step);
  const __int128 count = distance <= 0 ? 0 : (distance + stride - 1) / stride;
  // Clamping to the byte limit keeps the cast in range, and a clamped count is still too large
  // once multiplied by the size of a Value.
  internal::requireSize(
      static_cast<std::size_t>(std::min<__int128>(count, internal::maxValueBytes())),
      sizeof(Value));
  Values items;
  items.reserve(static_cast<std::size_t>(count));
  for (__int128 i = 0; i < count; ++i) {
    items.emplace_back(static_cast<std::int64_t>(start + i * step));
  }
  return Value(std::move(items));
}

Value Globals::lipsum(std::span<const Value> args, const ValueDictionary& kwargs,
                      const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"n", "html", "min", "max"};
  const auto bound = resolveCallArguments(
      args, kwargs, kParameters,
      {{"n", Value(5)}, {"html", Value(true)}, {"min", Value(20)}, {"max", Value(100)}});
  const Value& n = bound.at(0);
  const Value& html = bound.at(1);
  const Value& minWords = bound.at(2);
  const Value& maxWords = bound.at(3);
  if (!n.isInt() || !html.isBoolean() || !minWords.isInt() || !maxWords.isInt()) failLipsum();
  const std::int64_t paragraphs = n.asInt();
  if (paragraphs < 0) failLipsum();
  // Comes before the check of min and max, so zero paragraphs give an empty string even when min
  // exceeds max.
  if (paragraphs == 0) return Value(std::string());
  if (minWords.asInt() < 0 || minWords.asInt() > maxWords.asInt()) failLipsum();
  // The longest text the draws could make must fit before anything is drawn.
  internal::requireSize(static_cast<std::size_t>(maxWords.asInt()), kLipsumWordBytes);
  // The check above has already bounded max times 14, so this product cannot wrap. With the
  // defaults a paragraph counts as 100 * 14 + 10 = 1410 bytes, and five as 7050.
  internal::requireSize(
      static_cast<std::size_t>(paragraphs),
      static_cast<std::size_t>(maxWords.asInt()) * kLipsumWordBytes + kLipsumParagraphBytes);
  const bool asHtml = html.asBool();
  std::string text;
  for (std::int64_t i = 0; i < paragraphs; ++i) {
    // Separators go between paragraphs only: one line feed after HTML, a blank line in plain text.
    if (i > 0) text += asHtml ? "\n" : "\n\n";
    std::string paragraph = lipsumParagraph(minWords.asInt(), maxWords.asInt());
    text += asHtml ? "<p>" + paragraph + "</p>" : paragraph;
  }
  return Value(std::move(text));
}

// The keyword arguments become the entries; positional ones are ignored.
Value Globals::dict(std::span<const Value>, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  return Value(kwargs);
}

// Yields the same kind of value as dict().
Value Globals::namespace_(std::span<const Value> args, const ValueDictionary& kwargs,
                          const EnvironmentPtr& env) {
  return dict(args, kwargs, env);
}

Value Globals::cycler(std::span<const Value> args, const ValueDictionary&, const EnvironmentPtr&) {
  if (args.empty()) throw TemplateError::runtime("cycler() requires at least one argument");
  // The copy of the items is charged with "next", which shares it with "reset".
  const std::size_t heldBytes = args.size() * sizeof(Value);
  internal::requireSize(args.size(), sizeof(Value));
  const internal::HeldBytesCharge copying(heldBytes);
  // Both lambdas capture this pointer, so reset acts on the position that next advances, and
  // either function alone keeps the items alive. Each cycler() call makes a separate state.
  auto state = std::make_shared<Cycler>(Values(args.begin(), args.end()));
  ValueDictionary entries;
  entries.set("current", args[0]);
  entries.set("next", Value(Function([state](std::span<const Value>, const ValueDictionary&,
                                             const EnvironmentPtr&) { return state->next(); }),
                            heldBytes));
  entries.set("reset", Value(Function([state](std::span<const Value>, const ValueDictionary&,
                                              const EnvironmentPtr&) {
                state->reset();
                return Value::null();
              })));
  return Value(std::move(entries));
}

// Returns a function, not a dictionary: the template calls the result itself. Each joiner() call
// starts with its own first-call flag.
Value Globals::joiner(std::span<const Value> args, const ValueDictionary& kwargs,
                      const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"sep"};
  const auto bound = resolveCallArguments(args, kwargs, kParameters, {{"sep", Value(", ")}});
  if (!bound.at(0).isString()) throw TemplateError::runtime("joiner separator must be a string");
  // The joiner keeps its own copy of the separator.
  const std::size_t heldBytes = bound.at(0).asString().size();
  const internal::HeldBytesCharge copying(heldBytes);
  auto state = std::make_shared<Joiner>(bound.at(0).asString());
  return Value(Function([state](std::span<const Value>, const ValueDictionary&,
                                const EnvironmentPtr&) { return state->call(); }),
               heldBytes);
}

Value Globals::strftimeNow(std::span<const Value> args, const ValueDictionary&,
                           const EnvironmentPtr&) {
  if (args.size() != 1) throw TemplateError::runtime("strftime_now takes exactly 1 argument");
  if (!args[0].isString()) {
    throw TemplateError::runtime("strftime_now format argument must be a string");
  }
  return Value(formatNow(args[0].asString()));
}

namespace internal {

// There is one slot for the whole process, so scopes do not nest: a second one overwrites the
// first, and whichever ends first brings back the system clock for both.
ScopedFixedClock::ScopedFixedClock(std::chrono::system_clock::time_point now,
                                   std::string timeZone) {
  std::lock_guard lock(fixedClockMutex);
  fixedClock = FixedClock{now, std::move(timeZone)};
}

ScopedFixedClock::~ScopedFixedClock() {
  std::lock_guard lock(fixedClockMutex);
  fixedClock.reset();
}

}  // namespace internal

}  // namespace templates
