/*
 * Implements how values are built, freed, printed, compared and hashed. Construction checks size
 * and nesting, charges the current render, and then moves the payload into an immutable box that
 * remembers its charge; the box's destructor refunds it. Because each array or object box stores
 * its depth, a new container only looks at its direct children, and the recursive walks here rely
 * on that bound. Those walks also count the bytes they touch as work at each level. Strict
 * equality and hashing follow the same rules for strings, zeros and entry order, so they have to
 * change together.
 */
#include "templates/value.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <variant>

#include "base/number_format.h"
#include "collections/hash_traits.h"
#include "templates/limits.h"
#include "templates/macro.h"
#include "templates/template_error.h"

namespace templates {

namespace {

using StringTraits = collections::HashTraits<std::string>;

// The seed under which string payloads are hashed before their word is fed to a hasher; the
// hasher itself carries the process key.
constexpr std::uint64_t kStringHashSeed = 0;

[[noreturn]] void failDepth() {
  throw TemplateError::runtime("Values nested deeper than " + std::to_string(kMaxValueDepth) +
                               " levels");
}

// Takes the depth of the deepest child and gives that of the container around it: 0 gives 1 for []
// or [1], and 1 gives 2 for [[1]]. A child already at kMaxValueDepth is refused, so the limit
// itself is still a legal depth.
std::size_t nestedDepth(std::size_t childDepth) {
  if (childDepth >= kMaxValueDepth) failDepth();
  return childDepth + 1;
}

// Descriptions are text produced: their bytes count as work wherever they go.
void append(std::string& out, std::string_view piece) {
  // Both checks come before the append, so text that would pass the bound is refused before the
  // string grows.
  internal::requireSizeSum(out.size(), piece.size());
  internal::countWork(piece.size());
  out.append(piece);
}

// An array element: strings quoted (without escaping), everything else as its own text.
void appendElement(std::string& out, const Value& element) {
  if (element.isString()) {
    // The 2 stands for the quotes, so the three additions below need no check of their own.
    internal::requireSizeSum(out.size(), element.asString().size() + 2);
    internal::countWork(element.asString().size());
    out += '\'';
    out += element.asString();
    out += '\'';
  } else {
    element.appendDescription(out);
  }
}

bool keysEqual(const std::string& a, const std::string& b) {
  return StringTraits::equal(a, b);
}

// What a payload costs a render: its own bytes plus the box and the shared pointer's block.
constexpr std::size_t kBoxOverheadBytes = 64;
// A function's closure is opaque; a bound method or a cycler holds a few values.
constexpr std::size_t kFunctionBytes = 128;
// Strings this short live inside std::string itself.
constexpr std::size_t kInlineStringBytes = 15;

// Only text stored outside the string object is counted: 15 bytes cost 0 here, 16 bytes cost 16.
std::size_t heapBytes(const std::string& text) {
  return text.size() > kInlineStringBytes ? text.size() : 0;
}

// Freeing a payload frees the values it holds, whose payloads free theirs: nested destructor
// calls. Up to kNestedFrees of them run directly; a payload released deeper is queued, and the
// outermost release empties the queue in a loop, so chains of any length use bounded stack.
constexpr int kNestedFrees = 32;
using Pending = std::variant<Values, ValueDictionary, Function>;
// The release state is per thread, so no locking is needed: the number of releases now nested,
// whether the queue is being emptied, and the queue itself, which exists only while something is
// waiting.
thread_local int nestedFrees = 0;
thread_local bool draining = false;
thread_local std::vector<Pending>* pendingFrees = nullptr;

void drainPendingFrees() noexcept {
  // Only the outermost release may go on. While the loop runs, releases started by it also get
  // back to a count of 0, and `draining` stops them from starting a second loop or deleting the
  // queue in use.
  if (nestedFrees != 0 || draining || !pendingFrees) return;
  draining = true;
  while (!pendingFrees->empty()) {
    // The payload is moved out and popped before it is destroyed at the end of the iteration. Its
    // destruction can queue more payloads, which may reallocate the vector, and the loop then
    // picks those up too.
    Pending released = std::move(pendingFrees->back());
    pendingFrees->pop_back();
  }
  delete pendingFrees;
  pendingFrees = nullptr;
  draining = false;
}

// Releases what `payload` holds now, or queues it when too many releases are already nested.
template <typename Payload, typename Release>
void release(Payload& payload, Release&& releaseInPlace) noexcept {
  // With 32 releases already nested, the contents move to the queue and the box's destructor
  // finishes without descending further. The queued contents are later freed from a count of 0,
  // with 32 fresh levels of their own.
  if (nestedFrees >= kNestedFrees) {
    if (!pendingFrees) pendingFrees = new std::vector<Pending>();
    pendingFrees->emplace_back(std::move(payload));
    return;
  }
  ++nestedFrees;
  // The contents must be freed here, while the count is raised. Left to the box's member
  // destructors, they would go after the count had dropped again, and nesting would not be seen.
  releaseInPlace(payload);
  --nestedFrees;
  drainPendingFrees();
}

// A macro value holds copies of its names and of its top-level lists of the syntax tree (the
// tree itself is shared).
std::size_t macroBytes(const Macro& macro) {
  // Counts only the top-level nodes and default expressions by their own size. What they share
  // with the syntax tree is not added.
  std::size_t bytes = heapBytes(macro.name()) + macro.body().size() * sizeof(Node) +
                      macro.defaults().size() * (sizeof(std::string) + sizeof(Expression));
  for (const auto& parameter : macro.parameters())
    bytes += sizeof(std::string) + heapBytes(parameter);
  return bytes;
}

// Keeps a macro together with its charge. It cannot be copied, so the charge is refunded once.
struct MacroBox {
  MacroBox(Macro macro, internal::Charge charge) : macro(std::move(macro)), charge(charge) {}
  ~MacroBox() { internal::refund(charge); }
  MacroBox(const MacroBox&) = delete;
  MacroBox& operator=(const MacroBox&) = delete;
  Macro macro;
  internal::Charge charge;
};

}  // namespace

namespace internal {

// Looks at one level only. Recursive walks call it again for each nested value, which adds up to
// the whole without counting anything twice.
std::size_t visitBytes(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::string:
      return value.asString().size();
    case Value::Kind::array:
      return value.asArray().size() * sizeof(Value);
    case Value::Kind::object:
      return value.asObject().size() * sizeof(Value);
    default:
      return 0;
  }
}

void countCall(std::span<const Value> args) {
  countStep();
  for (const Value& arg : args) countWork(visitBytes(arg));
}

void reserveValues(Values& items, std::size_t count) {
  // The check has to precede reserve(), which would otherwise allocate the storage before the
  // budget could refuse it.
  requireSize(count, sizeof(Value));
  items.reserve(count);
}

StringBox::~StringBox() {
  refund(charge);
}

ArrayBox::~ArrayBox() {
  refund(charge);
  // An empty array holds nothing that could nest, so it skips the release bookkeeping.
  if (!items.empty()) release(items, [](Values& values) { values.clear(); });
}

ObjectBox::~ObjectBox() {
  refund(charge);
  if (!entries.empty()) release(entries, [](ValueDictionary& values) { values.removeAll(); });
}

FunctionBox::~FunctionBox() {
  refund(charge);
  if (function) release(function, [](Function& held) { held = nullptr; });
}

}  // namespace internal

Value Value::null() {
  Value value;
  value.kind_ = Kind::null;
  return value;
}

Value::Value(std::string text) : kind_(Kind::string) {
  internal::requireSize(text.size());
  // The charge is taken before the box is allocated and handed to it for the refund. A 5-byte
  // string is charged 64 bytes, a 100-byte one 164.
  const internal::Charge charge = internal::charge(kBoxOverheadBytes + heapBytes(text));
  heap_ = std::make_shared<const internal::StringBox>(std::move(text), charge);
}

Value::Value(std::string_view text) : Value(std::string(text)) {}

// The pointer must be non-null and the text zero-terminated, as std::string requires.
Value::Value(const char* text) : Value(std::string(text)) {}

Value::Value(Values items) : kind_(Kind::array) {
  internal::requireSize(items.size(), sizeof(Value));
  std::size_t deepest = 0;
  // Each child's depth is a stored number, so this costs one step per element however deep the
  // children go.
  for (const auto& item : items) deepest = std::max(deepest, item.depth());
  const std::size_t depth = nestedDepth(deepest);
  // Charges the capacity, not the size, because the vector is moved in with its spare room: 3
  // items in storage for 8 are charged as 8.
  const internal::Charge charge =
      internal::charge(kBoxOverheadBytes + items.capacity() * sizeof(Value));
  heap_ = std::make_shared<const internal::ArrayBox>(std::move(items), depth, charge);
}

Value::Value(ValueDictionary entries) : kind_(Kind::object) {
  internal::requireSize(entries.size(), sizeof(Value) + sizeof(std::string));
  std::size_t deepest = 0;
  std::size_t keyBytes = 0;
  for (const auto& entry : entries) {
    deepest = std::max(deepest, entry.value.depth());
    // kEntryBytes already covers the key's string object, so only key text held outside it is
    // added.
    keyBytes += heapBytes(entry.key);
  }
  const std::size_t depth = nestedDepth(deepest);
  const internal::Charge charge =
      internal::charge(kBoxOverheadBytes + entries.size() * internal::kEntryBytes + keyBytes);
  heap_ = std::make_shared<const internal::ObjectBox>(std::move(entries), depth, charge);
}

Value::Value(Function function) : Value(std::move(function), 0) {}

// `heldBytes` is taken on trust from the caller, since nothing can be measured inside a
// std::function.
Value::Value(Function function, std::size_t heldBytes) : kind_(Kind::function) {
  const internal::Charge charge = internal::charge(kFunctionBytes + heldBytes);
  heap_ = std::make_shared<const internal::FunctionBox>(std::move(function), charge);
}

Value::Value(Macro macro) : kind_(Kind::macro) {
  const internal::Charge charge = internal::charge(kBoxOverheadBytes + macroBytes(macro));
  heap_ = std::make_shared<const MacroBox>(std::move(macro), charge);
}

Value Value::fromPairs(std::initializer_list<std::pair<std::string, Value>> pairs) {
  // The span refers to the list's own array, which lives until this call returns.
  return fromPairs(std::span<const std::pair<std::string, Value>>(pairs.begin(), pairs.size()));
}

Value Value::fromPairs(std::span<const std::pair<std::string, Value>> pairs) {
  ValueDictionary entries;
  for (const auto& [key, value] : pairs) entries.set(key, value);
  return Value(std::move(entries));
}

const Macro& Value::asMacro() const {
  // The cast is unchecked, so the kind must be macro. It is written here because MacroBox is local
  // to this source file.
  return static_cast<const MacroBox*>(heap_.get())->macro;
}

std::size_t Value::depth() const {
  switch (kind_) {
    case Kind::array:
      return static_cast<const internal::ArrayBox*>(heap_.get())->depth;
    case Kind::object:
      return static_cast<const internal::ObjectBox*>(heap_.get())->depth;
    default:
      return 0;
  }
}

std::string Value::description() const {
  if (kind_ == Kind::string) return asString();
  std::string out;
  appendDescription(out);
  return out;
}

// Appends to the caller's string at every level, so nested containers build no temporary strings.
// The recursion is bounded by kMaxValueDepth.
void Value::appendDescription(std::string& out) const {
  switch (kind_) {
    case Kind::boolean:
      append(out, scalar_.boolean ? "true" : "false");
      return;
    case Kind::int_:
      append(out, std::to_string(scalar_.integer));
      return;
    case Kind::double_:
      append(out, base::formatDouble(scalar_.real));
      return;
    case Kind::string:
      append(out, asString());
      return;
    case Kind::array: {
      append(out, "[");
      bool first = true;
      for (const auto& element : asArray()) {
        if (!first) append(out, ", ");
        first = false;
        // Strings are quoted only as direct array elements: ['a'] keeps its quotes while {k: a}
        // has none. Null and undefined print nothing but keep their separator, so an array of null
        // and 1 gives "[, 1]".
        appendElement(out, element);
      }
      append(out, "]");
      return;
    }
    case Kind::object: {
      append(out, "{");
      bool first = true;
      for (const auto& [key, value] : asObject()) {
        if (!first) append(out, ", ");
        first = false;
        append(out, key);
        append(out, ": ");
        value.appendDescription(out);
      }
      append(out, "}");
      return;
    }
    case Kind::function:
      append(out, "[Function]");
      return;
    case Kind::macro:
      append(out, "[Macro ");
      append(out, asMacro().name());
      append(out, "]");
      return;
    case Kind::null:
    case Kind::undefined:
      return;
  }
}

bool Value::isTruthy() const {
  switch (kind_) {
    case Kind::boolean:
      return scalar_.boolean;
    case Kind::int_:
      return scalar_.integer != 0;
    case Kind::double_:
      return scalar_.real != 0.0;  // NaN is truthy
    case Kind::string:
      return !asString().empty();
    case Kind::array:
      return !asArray().empty();
    case Kind::object:
      return !asObject().empty();
    case Kind::function:
    case Kind::macro:
      return true;
    case Kind::null:
    case Kind::undefined:
      return false;
  }
  return false;
}

bool operator==(const Value& a, const Value& b) {
  // Kinds must match before any payload is read, because the accessors below cast without
  // checking. It also makes 1 and 1.0 unequal.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::boolean:
      return a.scalar_.boolean == b.scalar_.boolean;
    case Value::Kind::int_:
      return a.scalar_.integer == b.scalar_.integer;
    case Value::Kind::double_:
      // Follows floating-point rules: NaN differs from itself, and -0.0 equals 0.0.
      return a.scalar_.real == b.scalar_.real;
    case Value::Kind::string:
      if (a.heap_ == b.heap_) return true;
      // Both lengths are counted, because canonically equal strings can differ in length and
      // either may have to be read.
      internal::countWork(internal::visitBytes(a) + internal::visitBytes(b));
      return StringTraits::equal(a.asString(), b.asString());
    case Value::Kind::array: {
      // Shared storage counts as equal without a walk. An array holding NaN therefore equals its
      // own copy, but not a second array built from the same elements.
      if (a.heap_ == b.heap_) return true;
      const auto& x = a.asArray();
      const auto& y = b.asArray();
      internal::countWork(internal::visitBytes(a));
      return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
    case Value::Kind::object: {
      if (a.heap_ == b.heap_) return true;
      const auto& x = a.asObject();
      const auto& y = b.asObject();
      // The loop below tests only x's end, so equal sizes are what keep `j` in range.
      if (x.size() != y.size()) return false;
      internal::countWork(internal::visitBytes(a));
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        // Entries are compared in insertion order, so {a: 1, b: 2} and {b: 2, a: 1} are not equal.
        if (!keysEqual((*i).key, (*j).key) || !((*i).value == (*j).value)) return false;
      }
      return true;
    }
    case Value::Kind::function:
      // A std::function cannot be compared, so a function value does not even equal its own copy.
      return false;
    case Value::Kind::macro:
      // The same record is equal to itself without a walk (a parsed tree holds no NaN).
      return a.heap_ == b.heap_ || a.asMacro() == b.asMacro();
    case Value::Kind::null:
    case Value::Kind::undefined:
      return true;
  }
  return false;
}

bool Value::isEquivalent(const Value& other) const {
  if (isNumber() && other.isNumber()) {
    // Two ints are compared as integers because doubles would merge large ones: 9007199254740992
    // and 9007199254740993 round to the same double. A mixed pair does go through double, so 1 and
    // 1.0 are equivalent.
    if (isInt() && other.isInt()) return asInt() == other.asInt();
    return asNumber() == other.asNumber();
  }
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::array: {
      const auto& x = asArray();
      const auto& y = other.asArray();
      if (x.size() != y.size()) return false;
      internal::countWork(internal::visitBytes(*this));
      for (std::size_t i = 0; i < x.size(); ++i) {
        // Recursing through isEquivalent carries the looser number rule inwards: [1] is equivalent
        // to [1.0], though == tells them apart. There is no shortcut for shared storage, so an
        // array holding NaN is not equivalent to itself.
        if (!x[i].isEquivalent(y[i])) return false;
      }
      return true;
    }
    case Kind::object: {
      const auto& x = asObject();
      const auto& y = other.asObject();
      if (x.size() != y.size()) return false;
      internal::countWork(internal::visitBytes(*this));
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        // Keys are matched by position, as in ==, so a different insertion order makes two objects
        // differ here too.
        if (!keysEqual((*i).key, (*j).key) || !(*i).value.isEquivalent((*j).value)) return false;
      }
      return true;
    }
    default:
      return *this == other;
  }
}

void Value::hashInto(base::Hasher& hasher) const {
  internal::countWork(internal::visitBytes(*this));
  switch (kind_) {
    case Kind::boolean: {
      const unsigned char byte = scalar_.boolean ? 1 : 0;
      hasher.combineBytes(&byte, 1);
      return;
    }
    case Kind::int_:
      hasher.combine(scalar_.integer);
      return;
    case Kind::double_:
      // -0.0 equals 0.0 but has other bits, so both zeros are fed as 0.0.
      hasher.combine(std::bit_cast<std::uint64_t>(scalar_.real == 0.0 ? 0.0 : scalar_.real));
      return;
    case Kind::string:
      hasher.combine(StringTraits::hash(asString(), kStringHashSeed));
      return;
    case Kind::array:
      // The length goes first to mark where nested arrays end: [[1], 2] feeds 2, 1, 1, 2 and [[1,
      // 2]] feeds 1, 2, 1, 2. Without lengths both would feed 1, 2.
      hasher.combine(static_cast<std::uint64_t>(asArray().size()));
      for (const auto& element : asArray()) element.hashInto(hasher);
      return;
    case Kind::object:
      hasher.combine(static_cast<std::uint64_t>(asObject().size()));
      for (const auto& [key, value] : asObject()) {
        // Keys and values go in by insertion order, which suits == because it compares objects in
        // that order.
        hasher.combine(StringTraits::hash(key, kStringHashSeed));
        value.hashInto(hasher);
      }
      return;
    case Kind::macro:
      asMacro().hashInto(hasher);
      return;
    case Kind::function:
    case Kind::null:
    case Kind::undefined:
      // These kinds have no content to hash and share one word. Equal hashes for unequal values
      // are allowed; == separates them by kind.
      hasher.combine(std::uint64_t{0});
      return;
  }
}

std::uint64_t Value::hashValue() const {
  base::Hasher hasher;
  hashInto(hasher);
  return hasher.finalize();
}

std::string_view kindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::boolean:
      return "boolean";
    case Value::Kind::int_:
      return "int";
    case Value::Kind::double_:
      return "double";
    case Value::Kind::string:
      return "string";
    case Value::Kind::array:
      return "array";
    case Value::Kind::object:
      return "object";
    case Value::Kind::function:
      return "function";
    case Value::Kind::macro:
      return "macro";
    case Value::Kind::null:
      return "null";
    case Value::Kind::undefined:
      return "undefined";
  }
  // Reached only by a number outside the enumerators, since every named kind returns above.
  return "undefined";
}

}  // namespace templates
