#include "base/regex.h"

#include <unicode/parseerr.h>
#include <unicode/regex.h>
#include <unicode/utext.h>

#include <time.h>

#include <algorithm>

#include "base/utf.h"

namespace base {

struct Regex::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

namespace internal {
namespace {

struct UTextCloser {
  void operator()(UText* t) const { utext_close(t); }
};
using UTextPtr = std::unique_ptr<UText, UTextCloser>;

constexpr int kDecimalBase = 10;

uint32_t icuFlags(const RegexOptions& o) {
  uint32_t flags = 0;
  if (o.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
  if (o.dotMatchesLineSeparators) flags |= UREGEX_DOTALL;
  if (o.anchorsMatchLines) flags |= UREGEX_MULTILINE;
  if (o.allowCommentsAndWhitespace) flags |= UREGEX_COMMENTS;
  return flags;
}

UTextPtr openUtf8(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UTextPtr ut(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  if (U_FAILURE(status))
    throw RegexError(std::string("cannot open subject text: ") + u_errorName(status));
  return ut;
}

// The budget open on this thread (RegexBudget), if any.
thread_local RegexBudget::Allowance* openBudget = nullptr;

// Reading the clock after every search would cost more than short searches do.
constexpr unsigned kFindsPerClockReading = 16;

// Reading a match's groups is work the engine does not count: a pattern of a thousand empty
// groups matches at every position and hands back a thousand ranges each time. Every this
// many ranges read spend one unit, as about as many backtracking steps would (a range costs
// two calls into the engine, each several steps' worth).
constexpr std::int64_t kGroupRangesPerUnit = 2000;

// The units of matching work of one matcher. ICU's own time limit counts from the last reset
// of the matcher, not from the start of each find, so both limits are kept here.
struct Meter {
  std::int64_t units = 0;            // spent by this matcher
  std::int64_t findStart = 0;        // units when the current find began
  std::int64_t rangesRead = 0;       // group ranges read since the last unit they spent
  RegexBudget::Allowance ownBudget;  // spent when no RegexBudget is open
  unsigned findsSinceClockReading = 0;
  bool matchLimitReached = false;

  explicit Meter(std::size_t subjectBytes) : ownBudget(subjectBytes) {}
  RegexBudget::Allowance& budget() { return openBudget ? *openBudget : ownBudget; }
  bool pastDeadline() { return budget().pastDeadline(); }
};

// ICU calls this once per unit of matching work; returning false stops the match with
// U_REGEX_STOPPED_BY_CALLER. The open budget is looked up at each call, so a matcher never
// keeps a pointer to a budget that has been closed.
UBool spendUnit(const void* context, int32_t /*steps*/) {
  auto* meter = static_cast<Meter*>(const_cast<void*>(context));
  if (++meter->units - meter->findStart >= kRegexMatchTimeLimit) {
    meter->matchLimitReached = true;
    return false;
  }
  return --meter->budget().units > 0 && !meter->pastDeadline();
}

// A matcher of its own for one call: ICU matchers are not thread-safe, patterns are.
// Positions reported by the matcher are native indices of the UTF-8 UText, i.e. byte offsets.
class Matching {
 public:
  Matching(const icu::RegexPattern& pattern, std::string_view patternText, std::string_view subject,
           std::optional<TextRange> range = std::nullopt)
      : text_(openUtf8(subject)),
        patternText_(patternText),
        subjectSize_(subject.size()),
        meter_(subject.size()) {
    UErrorCode status = U_ZERO_ERROR;
    matcher_.reset(pattern.matcher(status));
    check(status, "cannot create matcher");
    matcher_->reset(text_.get());
    matcher_->setMatchCallback(spendUnit, &meter_, status);
    check(status, "cannot set the match limits");
    if (range) restrict(*range);
  }
  // The matcher holds the address of meter_.
  Matching(const Matching&) = delete;
  Matching& operator=(const Matching&) = delete;

  // Searches only [range.begin, range.end) from now on (the next find starts at its begin).
  void restrict(TextRange range) {
    UErrorCode status = U_ZERO_ERROR;
    const std::size_t end = std::min(range.end, subjectSize_);
    const std::size_t begin = std::min(range.begin, end);
    empty_ = range.begin > range.end || range.begin > subjectSize_;
    matcher_->region(static_cast<int64_t>(begin), static_cast<int64_t>(end), status);
    check(status, "invalid search range");
  }

  std::optional<RegexMatch> next() {
    if (empty_) return std::nullopt;
    meter_.matchLimitReached = false;
    if (++meter_.findsSinceClockReading == kFindsPerClockReading) {
      meter_.findsSinceClockReading = 0;
      if (meter_.pastDeadline()) check(U_REGEX_STOPPED_BY_CALLER, "matching failed");
    }
    meter_.findStart = meter_.units;
    UErrorCode status = U_ZERO_ERROR;
    if (!matcher_->find(status)) {
      check(status, "matching failed");
      return std::nullopt;
    }
    check(status, "matching failed");
    RegexMatch m;
    const int32_t groups = matcher_->groupCount();
    spendOnRanges(groups + 1);
    m.groups.reserve(static_cast<std::size_t>(groups) + 1);
    for (int32_t g = 0; g <= groups; ++g) {
      const int64_t b = matcher_->start64(g, status);
      const int64_t e = matcher_->end64(g, status);
      check(status, "reading a group failed");
      if (b < 0 || e < 0)
        m.groups.emplace_back(std::nullopt);  // the group did not take part
      else
        m.groups.emplace_back(TextRange{static_cast<std::size_t>(b), static_cast<std::size_t>(e)});
    }
    m.range = *m.groups[0];
    return m;
  }

 private:
  // Charges the reading of `ranges` group ranges to the pass's budget before they are read.
  void spendOnRanges(std::int64_t ranges) {
    meter_.rangesRead += ranges;
    while (meter_.rangesRead >= kGroupRangesPerUnit) {
      meter_.rangesRead -= kGroupRangesPerUnit;
      if (--meter_.budget().units <= 0) check(U_REGEX_STOPPED_BY_CALLER, "matching failed");
    }
  }

  void check(UErrorCode status, const char* what) const {
    // Stack or time limits reached while matching are reported, never ignored.
    if (status == U_REGEX_STOPPED_BY_CALLER)
      throw RegexTimeoutError("regular expression '" + repairUtf8(patternText_) +
                              (meter_.matchLimitReached ? "' took too long to match"
                                                        : "' took too long over the whole text"));
    if (U_FAILURE(status)) throw RegexError(std::string(what) + ": " + u_errorName(status));
  }

  UTextPtr text_;
  std::string_view patternText_;
  std::size_t subjectSize_;
  Meter meter_;
  std::unique_ptr<icu::RegexMatcher> matcher_;
  bool empty_ = false;
};

// Gives emit() the pieces of the template with "$n" expanded against `m`, in order. A group
// number takes as many digits as still name an existing group ("$12" with 3 groups is group
// 1, then "2"); "$" not followed by a digit, and "$n" past the last group, are written
// literally.
template <typename Emit>
void expandTemplate(std::string_view tmpl, std::string_view subject, const RegexMatch& m,
                    Emit emit) {
  const std::size_t groupCount = m.groups.size() - 1;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    const char c = tmpl[i];
    if (c == '\\' && i + 1 < tmpl.size()) {
      emit(tmpl.substr(++i, 1));
      continue;
    }
    const bool digitFollows = i + 1 < tmpl.size() && tmpl[i + 1] >= '0' && tmpl[i + 1] <= '9';
    if (c != '$' || !digitFollows || static_cast<std::size_t>(tmpl[i + 1] - '0') > groupCount) {
      emit(tmpl.substr(i, 1));
      continue;
    }
    std::size_t group = static_cast<std::size_t>(tmpl[++i] - '0');
    while (i + 1 < tmpl.size() && tmpl[i + 1] >= '0' && tmpl[i + 1] <= '9') {
      const std::size_t longer = group * kDecimalBase + static_cast<std::size_t>(tmpl[i + 1] - '0');
      if (longer > groupCount) break;
      group = longer;
      ++i;
    }
    if (const auto& r = m.groups[group]) emit(subject.substr(r->begin, r->size()));
  }
}

bool isPatternMetacharacter(char c) {
  // Every ASCII punctuation character may be escaped in ICU's syntax; escaping all of them
  // (and white space, for patterns compiled with comments allowed) keeps the list future-proof.
  static constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}-/#&~:=!<>,'\"@%;` \t\n\r\f\v";
  return kSpecial.find(c) != std::string_view::npos;
}

}  // namespace
}  // namespace internal

ThreadCpuClock::time_point ThreadCpuClock::now() noexcept {
  timespec spent{};
  // Cannot fail for the calling thread's own clock on Linux.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
  return time_point(std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec));
}

RegexBudget::Allowance::Allowance(std::size_t textBytes)
    : Allowance(unitsFor(textBytes), timeFor(textBytes)) {}

RegexBudget::Allowance::Allowance(std::int64_t units, std::chrono::nanoseconds cpuTime)
    : units(units), cpuTime(cpuTime) {}

bool RegexBudget::Allowance::pastDeadline() {
  const auto now = ThreadCpuClock::now();
  if (!deadline) deadline = now + cpuTime;
  return now >= *deadline;
}

RegexBudget::RegexBudget(std::size_t textBytes)
    : allowance_(textBytes), opened_(internal::openBudget == nullptr) {
  if (opened_) internal::openBudget = &allowance_;
}

RegexBudget::RegexBudget(Allowance allowance)
    : allowance_(allowance), opened_(internal::openBudget == nullptr) {
  if (opened_) internal::openBudget = &allowance_;
}

void RegexBudget::spend(std::int64_t steps, std::string_view what) {
  Allowance* budget = internal::openBudget;
  if (!budget) return;
  budget->pendingSteps += steps;
  const std::int64_t units = budget->pendingSteps / kRegexStepsPerUnit;
  budget->pendingSteps %= kRegexStepsPerUnit;
  budget->units -= units;
  if (budget->units <= 0 || (units > 0 && budget->pastDeadline()))
    throw RegexTimeoutError(std::string(what) + " took too long over the whole text");
}

void RegexBudget::Steps::flush() {
  const std::size_t steps = pending_;
  pending_ = 0;
  if (steps > 0) spend(static_cast<std::int64_t>(steps), what_);
}

std::chrono::microseconds RegexBudget::timeFor(std::size_t textBytes) {
  constexpr auto kMost = std::chrono::hours(24);  // no overflow for absurd sizes
  const auto perBytes =
      kRegexTimePerByte * static_cast<std::int64_t>(std::min<std::size_t>(textBytes, 1ULL << 40));
  return std::min<std::chrono::microseconds>(kRegexPassBaseTime + perBytes, kMost);
}

RegexBudget::~RegexBudget() {
  if (opened_) internal::openBudget = nullptr;
}

std::int64_t RegexBudget::unitsFor(std::size_t textBytes) {
  return kRegexPassBaseUnits + static_cast<std::int64_t>(textBytes / kRegexBytesPerUnit);
}

std::optional<std::string_view> RegexMatch::group(std::string_view subject,
                                                  std::size_t index) const {
  if (index >= groups.size() || !groups[index]) return std::nullopt;
  const TextRange& r = *groups[index];
  if (r.begin > subject.size() || r.end > subject.size() || r.begin > r.end) return std::nullopt;
  return subject.substr(r.begin, r.size());
}

Regex::Regex(std::string_view pattern, RegexOptions options) : pattern_(pattern) {
  const std::u16string utf16 = toUtf16(pattern);
  const icu::UnicodeString source(false, utf16.data(), static_cast<int32_t>(utf16.size()));
  UParseError parseError{};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(source, internal::icuFlags(options), parseError, status));
  if (U_FAILURE(status) || !compiled) {
    std::string message = "invalid regular expression '" + repairUtf8(pattern) + "': ";
    message += u_errorName(status);
    if (parseError.offset >= 0) message += " at offset " + std::to_string(parseError.offset);
    throw RegexError(message);
  }
  auto c = std::make_shared<Compiled>();
  c->pattern = std::move(compiled);
  compiled_ = std::move(c);
}

Regex::~Regex() = default;
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

const Regex::Compiled& Regex::compiled() const {
  if (!compiled_) throw RegexError("use of a moved-from regular expression");
  return *compiled_;
}

std::size_t Regex::captureGroupCount() const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(compiled().pattern->matcher(status));
  if (U_FAILURE(status) || !m) throw RegexError("cannot create matcher");
  return static_cast<std::size_t>(m->groupCount());
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view subject,
                                            std::optional<TextRange> range) const {
  internal::Matching matching(*compiled().pattern, pattern_, subject, range);
  return matching.next();
}

std::vector<RegexMatch> Regex::matches(std::string_view subject,
                                       std::optional<TextRange> range) const {
  std::vector<RegexMatch> all;
  forEachMatch(
      subject, [&](RegexMatch&& m) { all.push_back(std::move(m)); }, range);
  return all;
}

void Regex::forEachMatch(std::string_view subject, const std::function<void(RegexMatch&&)>& visit,
                         std::optional<TextRange> range) const {
  internal::Matching matching(*compiled().pattern, pattern_, subject, range);
  while (auto m = matching.next()) visit(std::move(*m));
}

std::string Regex::replaceAll(std::string_view subject,
                              std::string_view replacementTemplate) const {
  return replaceAll(subject, replacementTemplate, [](std::size_t) {});
}

std::string Regex::replaceAll(std::string_view subject, std::string_view replacementTemplate,
                              const std::function<void(std::size_t)>& beforeGrowth) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t copied = 0;
  // Match by match: a pass's matches are never all held at once.
  forEachMatch(subject, [&](RegexMatch&& m) {
    std::size_t replaced = 0;
    internal::expandTemplate(replacementTemplate, subject, m,
                             [&](std::string_view piece) { replaced += piece.size(); });
    // What is left of the subject after the match stays too: the size the result reaches.
    beforeGrowth(out.size() + (m.range.begin - copied) + replaced + subject.size() - m.range.end);
    out.append(subject.substr(copied, m.range.begin - copied));
    internal::expandTemplate(replacementTemplate, subject, m,
                             [&](std::string_view piece) { out.append(piece); });
    copied = m.range.end;
  });
  out.append(subject.substr(copied));
  return out;
}

struct RegexSearch::State {
  State(const Regex& source, std::string_view subject)
      : regex(source),
        subjectSize(subject.size()),
        matching(*regex.compiled().pattern, regex.pattern(), subject) {}

  Regex regex;  // keeps the compiled pattern (and its text) alive
  std::size_t subjectSize;
  internal::Matching matching;
};

RegexSearch::RegexSearch(const Regex& regex, std::string_view subject)
    : state_(std::make_unique<State>(regex, subject)) {}

RegexSearch::~RegexSearch() = default;

std::optional<RegexMatch> RegexSearch::find(std::size_t from) {
  if (from > state_->subjectSize) return std::nullopt;
  state_->matching.restrict(TextRange{from, state_->subjectSize});
  return state_->matching.next();
}

std::string Regex::escapedPattern(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (char c : literal) {
    if (internal::isPatternMetacharacter(c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string Regex::escapedTemplate(std::string_view literal) {
  std::string out;
  out.reserve(literal.size());
  for (char c : literal) {
    if (c == '$' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace base
