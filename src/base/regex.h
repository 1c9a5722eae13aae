#pragma once
// Regular expressions in ICU's dialect.
//
// Positions are UTF-8 byte offsets into the subject. A group that did not take part in a match
// has no range (std::nullopt), which is distinct from a group that matched the empty string.
//
//   Regex re(R"((\d+)(x)?)");
//   auto m = re.firstMatch("a12b");       // m->range == {1, 3}; m->groups[2] == nullopt
//   re.replaceAll("a1b22", "<$1>");       // "a<1>b<22>"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// A pattern that does not compile, or a match that hit a limit. what() names the pattern (or
// the failing step) and ICU's reason.
class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A match that ran past kRegexMatchTimeLimit, or a pass that spent its budget (RegexBudget):
// patterns that backtrack without end ("(a+)+b" on a long run of "a") fail the call instead
// of hanging it.
class RegexTimeoutError : public RegexError {
 public:
  using RegexError::RegexError;
};

// The match engine's time limit, in its own units of steps (about 10000 backtracking steps
// each, a few milliseconds of work at most): generous for any pattern that finishes, and a
// bounded wait for one that does not.
inline constexpr int kRegexMatchTimeLimit = 1000;

// The per-match limit alone lets a pass over a text take one limit per match: a pattern that
// backtracks just below it at every position ("(a+)+b|x" over runs of "a") would run for
// hours on a long text. So all the matching of one pass also shares a budget in the same
// units: kRegexPassBaseUnits, plus one unit for every kRegexBytesPerUnit bytes of the text
// (real split patterns use a few percent of that). Spending it throws RegexTimeoutError.
inline constexpr std::int64_t kRegexPassBaseUnits = 2 * kRegexMatchTimeLimit;
inline constexpr std::size_t kRegexBytesPerUnit = 128;
// A unit is about this many steps of the engine's backtracking, and RegexBudget::spend()
// counts other scans' steps by it.
inline constexpr std::int64_t kRegexStepsPerUnit = 10000;
// The engine reports its units only every 10000 steps, counted afresh by every new matcher
// and every restart at another position, so a pass of many short searches that each stay
// below that goes uncounted. The budget therefore also ends at a time: kRegexPassBaseTime
// plus kRegexTimePerByte for every byte of the text (generous for sanitizer builds too),
// measured in the CPU time of the thread that matches (ThreadCpuClock), so that the same text
// gets the same answer on an idle and on a busy machine, or stopped in a debugger.
inline constexpr std::chrono::milliseconds kRegexPassBaseTime{2000};
inline constexpr std::chrono::microseconds kRegexTimePerByte{10};

// The CPU time the calling thread has spent (CLOCK_THREAD_CPUTIME_ID): it stands still while
// the thread sleeps, waits or is not scheduled.
//
//   const auto start = ThreadCpuClock::now();  // ... work ...
//   const auto spent = ThreadCpuClock::now() - start;
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// Opens one budget for every match on this thread while it lives, sized for a text of
// `textBytes`: a tokenizer opens one per encoding so its normalisation and splitting passes
// draw from one budget. While one is open, further ones opened inside it change nothing.
// Without an open budget each call (each RegexSearch) gets a budget of its own for its subject.
class RegexBudget {
 public:
  explicit RegexBudget(std::size_t textBytes);
  ~RegexBudget();
  RegexBudget(const RegexBudget&) = delete;
  RegexBudget& operator=(const RegexBudget&) = delete;

  // Work done for a pass outside the engine (a scan that stands for a pattern, such as a trie
  // of literal alternatives): every kRegexStepsPerUnit steps spend one unit of the budget
  // open on this thread, and once it is spent the scan fails with RegexTimeoutError naming
  // it. Without an open budget nothing is counted. Steps are gathered and spent in batches
  // (a lookup of the open budget for every step would cost more than most steps do).
  //
  //   RegexBudget::Steps steps("the added-token scan");
  //   for (...) steps.add(walked);   // throws RegexTimeoutError once the budget is spent
  //   steps.flush();
  class Steps {
   public:
    explicit Steps(std::string_view what) : what_(what) {}
    void add(std::size_t steps) {
      pending_ += steps;
      if (pending_ >= kBatch) flush();
    }
    void flush();

   private:
    // Few enough that a hostile scan stops soon after its budget runs out.
    static constexpr std::size_t kBatch = 4096;
    std::string_view what_;
    std::size_t pending_ = 0;
  };

  // The units a text of `textBytes` may spend, and the time its pass may take.
  static std::int64_t unitsFor(std::size_t textBytes);
  static std::chrono::microseconds timeFor(std::size_t textBytes);

  // Reading the thread's CPU clock is a system call (about a microsecond), more than a short
  // pass costs: the time is counted from the pass's first reading of the clock (after 16
  // finds, or one unit of matching work), so short passes never read it.
  struct Allowance {
    std::int64_t units;
    std::chrono::nanoseconds cpuTime;
    std::optional<ThreadCpuClock::time_point> deadline;  // set at the first reading
    std::int64_t pendingSteps = 0;                       // scan steps not yet a whole unit
    explicit Allowance(std::size_t textBytes);
    Allowance(std::int64_t units, std::chrono::nanoseconds cpuTime);
    // Reads the clock: true once cpuTime has passed since the first reading.
    bool pastDeadline();
  };

 protected:
  // A budget of a fixed allowance (internal::FixedRegexBudget).
  explicit RegexBudget(Allowance allowance);

 private:
  // Spends `steps` (Steps); throws RegexTimeoutError naming `what` once the budget is spent.
  static void spend(std::int64_t steps, std::string_view what);

  Allowance allowance_;
  bool opened_;
};

namespace internal {

// The seam for tests of the limits: a budget of `units` and `cpuTime` whatever the text,
// opened (and shared) like any RegexBudget.
//
//   const internal::FixedRegexBudget budget(1'000'000, std::chrono::milliseconds(50));
class FixedRegexBudget : public RegexBudget {
 public:
  FixedRegexBudget(std::int64_t units, std::chrono::nanoseconds cpuTime)
      : RegexBudget(Allowance(units, cpuTime)) {}
};

}  // namespace internal

struct TextRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
  bool operator==(const TextRange&) const = default;
};

struct RegexMatch {
  TextRange range;                               // the whole match (group 0)
  std::vector<std::optional<TextRange>> groups;  // groups[0] == range; then each capture group

  std::optional<std::string_view> group(std::string_view subject, std::size_t index) const;
};

struct RegexOptions {
  bool caseInsensitive = false;
  bool dotMatchesLineSeparators = false;
  bool anchorsMatchLines = false;  // ^ and $ at line boundaries
  bool allowCommentsAndWhitespace = false;
};

// Immutable and safe to share between threads: each call uses its own matcher. Copies share
// the compiled pattern. Matching that exceeds ICU's backtracking stack throws RegexError; one
// that runs past kRegexMatchTimeLimit, or spends the budget (RegexBudget), throws
// RegexTimeoutError.
class Regex {
 public:
  // Throws RegexError when the pattern is invalid.
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(const Regex&);
  Regex& operator=(const Regex&);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  const std::string& pattern() const { return pattern_; }
  std::size_t captureGroupCount() const;

  // First match starting inside [range.begin, range.end); the match may not extend past
  // range.end. Without a range the whole subject is searched.
  std::optional<RegexMatch> firstMatch(std::string_view subject,
                                       std::optional<TextRange> range = std::nullopt) const;
  std::vector<RegexMatch> matches(std::string_view subject,
                                  std::optional<TextRange> range = std::nullopt) const;
  // Hands each match to `visit` as it is found, so that a pass over a long text never holds
  // all its matches (and their groups) at once.
  void forEachMatch(std::string_view subject, const std::function<void(RegexMatch&&)>& visit,
                    std::optional<TextRange> range = std::nullopt) const;
  bool isMatch(std::string_view subject) const { return firstMatch(subject).has_value(); }

  // Replaces every match with `replacementTemplate`, in which "$n" stands for group n and
  // "\$" / "\\" escape a literal character; a group that did not take part inserts nothing.
  // "$n" takes as many digits as still name a group ("$12" with three groups is group 1 then
  // "2"); a "$" that names no group is kept literally.
  std::string replaceAll(std::string_view subject, std::string_view replacementTemplate) const;
  // The same, first calling beforeGrowth(size) with the size the result will have once the
  // next match is replaced, before that replacement is built (it throws to stop the growth).
  std::string replaceAll(std::string_view subject, std::string_view replacementTemplate,
                         const std::function<void(std::size_t)>& beforeGrowth) const;

  // `literal` with every metacharacter escaped, so it matches only itself.
  static std::string escapedPattern(std::string_view literal);
  // `literal` escaped for use as a replacement template ('$' and '\').
  static std::string escapedTemplate(std::string_view literal);

 private:
  struct Compiled;
  const Compiled& compiled() const;  // throws RegexError when moved from

  friend class RegexSearch;

  std::string pattern_;
  std::shared_ptr<const Compiled> compiled_;
};

// Repeated searches of one subject with one matcher, for callers that restart the search at
// positions of their own (after an empty match, say): each find costs only the search.
//
//   RegexSearch search(re, text);
//   for (auto m = search.find(0); m; m = search.find(next(m))) ...
//
// The subject must outlive the search; one thread at a time.
class RegexSearch {
 public:
  RegexSearch(const Regex& regex, std::string_view subject);
  ~RegexSearch();
  RegexSearch(const RegexSearch&) = delete;
  RegexSearch& operator=(const RegexSearch&) = delete;

  // The first match starting at or after `from` (a byte offset); nullopt past the end.
  std::optional<RegexMatch> find(std::size_t from);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace base
