#pragma once
// Value: the one runtime datum of the template engine, cheap to copy.
//
// A value is a kind tag, an 8-byte scalar and one shared pointer to immutable heap storage:
//
//   Value { kind | scalar: bool / int64 / double | heap ──► const StringBox   { text }
//                                                        ──► const ArrayBox    { items, depth }
//                                                        ──► const ObjectBox   { entries, depth }
//                                                        ──► const FunctionBox { function }
//                                                        ──► const Macro                      }
//
// Copying a value copies the tag and the scalar and shares the heap storage, so values behave
// as values: nothing ever changes storage that a value points to; "changing" an array or
// object builds a new one (copying shares the elements). Strings are UTF-8 and compare by
// canonical equivalence.
//
// Invariants, checked where arrays, objects and strings are built (TemplateError runtime):
// a string or array holds at most maxValueBytes() bytes, and arrays and objects nest at most
// kMaxValueDepth levels, so every recursive walk over a value (printing, comparing, hashing,
// encoding) stays shallow. Freeing recurses only a few levels: a box released deeper hands
// what it holds to a per-thread queue that the outermost release empties in a loop, so a chain
// of any length (a bound method holding its object, a cycler its items, a scope its
// variables) is freed within bounded stack. Each box records what it cost the render that built it
// (limits.h), so a render's live values stay within its memory budget.
//
//   Value n(3);                       // int
//   Value s("hi");                    // string
//   Value a(Values{n, s});            // array, prints [3, 'hi']
//   Value o = Value::fromPairs({{"k", n}});  // object, prints {k: 3}
//   Value u;                          // undefined; Value::null() is null

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/hasher.h"
#include "collections/ordered_dictionary.h"
#include "templates/limits.h"

namespace templates {

class Value;
class Macro;
class Environment;

using Values = std::vector<Value>;
// Objects, keyword arguments and scopes: string keys (canonical equivalence) in insertion order.
using ValueDictionary = collections::OrderedDictionary<std::string, Value>;
using EnvironmentPtr = std::shared_ptr<Environment>;

// Every callable of the engine has this shape: filters, tests, globals, value methods and
// function values. `env` is the scope of the calling expression.
using Function = std::function<Value(std::span<const Value> args, const ValueDictionary& kwargs,
                                     const EnvironmentPtr& env)>;

namespace internal {
struct ArrayBox;
struct ObjectBox;
}  // namespace internal

class Value {
 public:
  // Declaration order is part of the type.
  enum class Kind : std::uint8_t {
    boolean,
    int_,
    double_,
    string,
    array,
    object,
    function,
    macro,
    null,
    undefined,
  };

  // --- construction ---
  Value() noexcept = default;  // undefined
  static Value null();
  static Value undefined() { return Value(); }

  template <std::same_as<bool> Boolean>
  Value(Boolean b) noexcept : kind_(Kind::boolean) {  // NOLINT: literals are values
    scalar_.boolean = b;
  }
  template <std::integral Integer>
  requires(!std::same_as<Integer, bool>) Value(Integer i)
  noexcept : kind_(Kind::int_) {  // NOLINT
    scalar_.integer = static_cast<std::int64_t>(i);
  }
  template <std::floating_point Floating>
  Value(Floating d) noexcept : kind_(Kind::double_) {  // NOLINT
    scalar_.real = static_cast<double>(d);
  }
  // Strings longer than maxValueBytes() throw TemplateError.
  Value(std::string text);       // NOLINT
  Value(std::string_view text);  // NOLINT
  Value(const char* text);       // NOLINT
  template <typename T>
  Value(T*) = delete;  // no pointer may turn into a boolean by accident
  // Arrays and objects throw TemplateError past the size or nesting bounds.
  Value(Values items);             // NOLINT
  Value(ValueDictionary entries);  // NOLINT
  Value(Function function);        // NOLINT
  // A function whose closure holds `heldBytes` of its own (copies, state) beyond a few values:
  // they are charged with it.
  Value(Function function, std::size_t heldBytes);
  Value(Macro macro);  // NOLINT

  // An object from (key, value) pairs in order; a repeated key keeps its first position and
  // takes the later value.
  static Value fromPairs(std::initializer_list<std::pair<std::string, Value>> pairs);
  static Value fromPairs(std::span<const std::pair<std::string, Value>> pairs);

  // --- kind ---
  Kind kind() const { return kind_; }
  bool isBoolean() const { return kind_ == Kind::boolean; }
  bool isInt() const { return kind_ == Kind::int_; }
  bool isDouble() const { return kind_ == Kind::double_; }
  bool isString() const { return kind_ == Kind::string; }
  bool isArray() const { return kind_ == Kind::array; }
  bool isObject() const { return kind_ == Kind::object; }
  bool isFunction() const { return kind_ == Kind::function; }
  bool isMacro() const { return kind_ == Kind::macro; }
  bool isNull() const { return kind_ == Kind::null; }
  bool isUndefined() const { return kind_ == Kind::undefined; }
  bool isIterable() const { return isString() || isArray() || isObject(); }
  bool isNumber() const { return isInt() || isDouble(); }

  // --- payloads (the value must be of that kind) ---
  bool asBool() const { return scalar_.boolean; }
  std::int64_t asInt() const { return scalar_.integer; }
  double asDouble() const { return scalar_.real; }
  // An int or a double as a double (the int rounded to the nearest double).
  double asNumber() const { return isInt() ? static_cast<double>(scalar_.integer) : scalar_.real; }
  const std::string& asString() const;
  const Values& asArray() const;
  const ValueDictionary& asObject() const;
  const Function& asFunction() const;
  const Macro& asMacro() const;

  // Levels of arrays and objects: 0 for every other kind, 1 for [] and [1], 2 for [[1]].
  std::size_t depth() const;

  // --- text form, truthiness ---
  // Output text: "true", "42", "1.5", the string itself, "[1, 'a']", "{k: v}", "[Function]",
  // "[Macro name]", "" for null and undefined.
  std::string description() const;
  void appendDescription(std::string& out) const;
  bool isTruthy() const;

  // --- equality and hashing ---
  // Strict: same kind required (1 != 1.0); strings by canonical equivalence; functions never.
  friend bool operator==(const Value& a, const Value& b);
  // The template's ==: ints and doubles compare by value, arrays and objects element-wise.
  bool isEquivalent(const Value& other) const;
  void hashInto(base::Hasher& hasher) const;
  std::uint64_t hashValue() const;

  // --- operators (receiver = left operand); each throws TemplateError (runtime) ---
  Value add(const Value& right) const;
  Value subtract(const Value& right) const;
  Value multiply(const Value& right) const;
  Value divide(const Value& right) const;
  Value floorDivide(const Value& right) const;
  Value power(const Value& right) const;
  Value modulo(const Value& right) const;
  Value concatenate(const Value& right) const;
  // -1, 0 or 1; numbers by value (NaN compares 0 with everything), strings by NFC scalars.
  int compare(const Value& right) const;
  // `this in container`.
  bool isContained(const Value& container) const;

 private:
  union Scalar {
    bool boolean;
    std::int64_t integer;
    double real;
  };
  Value(Kind kind, std::shared_ptr<const void> heap) noexcept
      : kind_(kind), heap_(std::move(heap)) {}

  Kind kind_ = Kind::undefined;
  Scalar scalar_{.integer = 0};
  std::shared_ptr<const void> heap_;
};

namespace internal {
// What one entry of an object or a scope holds: its key, its value and about two words of
// hash index.
inline constexpr std::size_t kEntryBytes = sizeof(std::string) + sizeof(Value) + 16;

// The bytes the engine reads to visit a value's top level: a string's bytes, sizeof(Value)
// per element of an array or object; 0 for scalars.
std::size_t visitBytes(const Value& value);
// Counts a call of a function, filter or test on the current render: one step and the
// reading of its arguments' top levels (limits.h).
void countCall(std::span<const Value> args);
// Reserves room for `count` elements in a list being built, checked first against the size
// bound and the room left in the render's memory budget (requireSize), so a list is refused
// before its storage is allocated:  Values out;  reserveValues(out, items.size());
void reserveValues(Values& items, std::size_t count);

// A box's destructor frees what it holds through value.cpp's release, which bounds nesting.
struct StringBox {
  StringBox(std::string text, Charge charge) : text(std::move(text)), charge(charge) {}
  ~StringBox();
  StringBox(const StringBox&) = delete;
  StringBox& operator=(const StringBox&) = delete;
  std::string text;
  Charge charge;
};
struct ArrayBox {
  ArrayBox(Values items, std::size_t depth, Charge charge)
      : items(std::move(items)), depth(depth), charge(charge) {}
  ~ArrayBox();
  ArrayBox(const ArrayBox&) = delete;
  ArrayBox& operator=(const ArrayBox&) = delete;
  Values items;
  std::size_t depth;
  Charge charge;
};
struct ObjectBox {
  ObjectBox(ValueDictionary entries, std::size_t depth, Charge charge)
      : entries(std::move(entries)), depth(depth), charge(charge) {}
  ~ObjectBox();
  ObjectBox(const ObjectBox&) = delete;
  ObjectBox& operator=(const ObjectBox&) = delete;
  ValueDictionary entries;
  std::size_t depth;
  Charge charge;
};
struct FunctionBox {
  FunctionBox(Function function, Charge charge) : function(std::move(function)), charge(charge) {}
  ~FunctionBox();
  FunctionBox(const FunctionBox&) = delete;
  FunctionBox& operator=(const FunctionBox&) = delete;
  Function function;
  Charge charge;
};
}  // namespace internal

inline const std::string& Value::asString() const {
  return static_cast<const internal::StringBox*>(heap_.get())->text;
}
inline const Values& Value::asArray() const {
  return static_cast<const internal::ArrayBox*>(heap_.get())->items;
}
inline const ValueDictionary& Value::asObject() const {
  return static_cast<const internal::ObjectBox*>(heap_.get())->entries;
}
inline const Function& Value::asFunction() const {
  return static_cast<const internal::FunctionBox*>(heap_.get())->function;
}

// The kind's name as the engine writes it ("boolean", "int", ..., "undefined").
std::string_view kindName(Value::Kind kind);

}  // namespace templates

template <>
struct std::hash<templates::Value> {
  std::size_t operator()(const templates::Value& v) const { return v.hashValue(); }
};
