// Expressions and assignment.

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "base/checked.h"
#include "base/graphemes.h"
#include "templates/filters.h"
#include "templates/filters_text.h"
#include "templates/interpreter.h"
#include "templates/limits.h"
#include "templates/property_members.h"
#include "templates/template_error.h"
#include "templates/tests.h"

namespace templates {

namespace {

using Op = Expression::BinaryOp;
using UnaryOp = Expression::UnaryOp;

// Evaluates expressions to values and carries out assignments. evaluateExpression is the centre:
// it computes leaf and literal kinds itself, while kinds that begin with an operand (operators,
// members, calls, slices, filters, tests) are unrolled into a list of links and applied from the
// innermost outward by applyToFirst, which hands over to the helper for that kind. The helpers
// call evaluateExpression again for arguments, keys and bounds, so depth and step limits cover
// those too. State lives in the scope passed along; assign writes to it, and functions or macros
// called from here receive it.
Values evaluateAll(const Expressions& expressions, const EnvironmentPtr& env) {
  Values values;
  values.reserve(expressions.size());
  for (const auto& expression : expressions) {
    values.push_back(Interpreter::evaluateExpression(expression, env));
  }
  return values;
}

ValueDictionary evaluateKeywords(const KeywordArguments& keywords, const EnvironmentPtr& env) {
  ValueDictionary values;
  for (const auto& [name, expression] : keywords) {
    values.set(name, Interpreter::evaluateExpression(expression, env));
  }
  return values;
}

// Takes a callee that the chain has already evaluated, then evaluates positional and keyword
// arguments in that order. Whether the callee can be called is checked last, so an error in an
// argument is reported before "Cannot call non-function value".
Value evaluateCall(const Expression::Call& call, const Value& callee, const EnvironmentPtr& env) {
  Values args;
  args.reserve(call.arguments.size());
  for (const auto& argument : call.arguments) {
    const auto* unary = argument.getIf<Expression::Unary>();
    // Splat has a meaning only here, which is why it is unwrapped before evaluation;
    // evaluateUnaryValue throws for it. f(1, *[2, 3]) passes 1, 2, 3.
    if (unary && unary->op == UnaryOp::splat) {
      const Value spread = Interpreter::evaluateExpression(unary->operand, env);
      if (!spread.isArray()) throw TemplateError::runtime("Cannot unpack non-array value");
      // Checked against the combined length before the insert, because repeated unpacking can grow
      // the list far beyond what the template spells out.
      internal::requireSize(args.size() + spread.asArray().size(), sizeof(Value));
      args.insert(args.end(), spread.asArray().begin(), spread.asArray().end());
    } else {
      args.push_back(Interpreter::evaluateExpression(argument, env));
    }
  }
  // The arguments are held while the call runs (a macro may recurse with them).
  const internal::HeldBytesCharge heldArguments(args.capacity() * sizeof(Value));
  const ValueDictionary kwargs = evaluateKeywords(call.keywordArguments, env);
  if (callee.isFunction()) {
    internal::countCall(args);  // a macro counts its own in callMacro
    return callee.asFunction()(args, kwargs, env);
  }
  if (callee.isMacro()) return Interpreter::callMacro(callee.asMacro(), args, kwargs, env);
  throw TemplateError::runtime("Cannot call non-function value");
}

// Puts the operand in front of the written arguments, so x | f(1) calls f with x and 1. The filter
// is looked up after the arguments are evaluated, so their errors come before "Unknown filter".
Value evaluateFilter(const Expression::Filter& filter, Value operand, const EnvironmentPtr& env) {
  Values args;
  args.reserve(filter.arguments.size() + 1);
  args.push_back(std::move(operand));
  for (const auto& argument : filter.arguments) {
    args.push_back(Interpreter::evaluateExpression(argument, env));
  }
  const ValueDictionary kwargs = evaluateKeywords(filter.keywordArguments, env);
  internal::countCall(args);
  // A function in scope takes precedence over the built-in; a variable of another kind with the
  // filter's name is passed over.
  if (const Value* bound = env->find(filter.name); bound && bound->isFunction()) {
    return bound->asFunction()(args, kwargs, env);
  }
  if (const FilterFunction builtIn = Filters::builtIn().find(filter.name)) {
    return builtIn(args, kwargs, env);
  }
  throw TemplateError::runtime("Unknown filter: " + filter.name);
}

Value evaluateMember(const Expression::Member& member, const Value& object,
                     const EnvironmentPtr& env) {
  // In x[k] the key is an expression to evaluate; in x.k the identifier is itself the name and is
  // not looked up in the scope.
  if (member.computed) {
    return Interpreter::evaluateComputedMember(
        object, Interpreter::evaluateExpression(member.property, env));
  }
  const auto* name = member.property.getIf<Expression::Identifier>();
  if (!name) throw TemplateError::runtime("Property access requires identifier");
  return PropertyMembers::evaluate(object, name->name);
}

// The text that names an unusual assignment target in its error: the target's syntax tree.
std::string describeTarget(const Expression& target) {
  std::string text = internal::compactJsonText(target);
  if (!text.empty()) return text;
  return std::string(caseName(target.kind()));  // a NaN literal has no JSON form
}

// The operand a chained expression evaluates first: a binary operator's left side, the
// object of a member access or slice, a call's callee, a filter's or test's operand. Chains
// nest through it (a + b + c, x.a.b, x | f | g), so it is evaluated in a loop, not by recursion.
const Expression* firstOperand(const Expression& expression) {
  switch (expression.kind()) {
    case Expression::Kind::binary:
      return &expression.get<Expression::Binary>().left;
    case Expression::Kind::member:
      return &expression.get<Expression::Member>().object;
    case Expression::Kind::call:
      return &expression.get<Expression::Call>().callee;
    case Expression::Kind::slice:
      return &expression.get<Expression::Slice>().object;
    case Expression::Kind::filter:
      return &expression.get<Expression::Filter>().operand;
    case Expression::Kind::test:
      return &expression.get<Expression::Test>().operand;
    default:
      return nullptr;
  }
}

// Evaluates the rest of a chained expression once its first operand is known.
[[gnu::always_inline]] inline Value applyToFirst(const Expression& expression, Value first,
                                                 const EnvironmentPtr& env) {
  // Each link costs a step besides the one evaluateExpression counts on entry. For x.a.b that
  // makes four: the whole expression, the innermost x, and the two links.
  internal::countStep();
  switch (expression.kind()) {
    case Expression::Kind::binary: {
      const auto& binary = expression.get<Expression::Binary>();
      if (binary.op == Op::and_) {
        // The result is one of the operands, not a boolean, and the right side is evaluated only
        // if needed: 0 and f() gives 0 without calling f.
        return first.isTruthy() ? Interpreter::evaluateExpression(binary.right, env) : first;
      }
      if (binary.op == Op::or_) {
        // The mirror case: a truthy left side is returned as it is and the right side is not
        // evaluated.
        return first.isTruthy() ? first : Interpreter::evaluateExpression(binary.right, env);
      }
      return Interpreter::evaluateBinaryValues(binary.op, first,
                                               Interpreter::evaluateExpression(binary.right, env));
    }
    case Expression::Kind::member:
      return evaluateMember(expression.get<Expression::Member>(), first, env);
    case Expression::Kind::call:
      return evaluateCall(expression.get<Expression::Call>(), first, env);
    case Expression::Kind::slice: {
      const auto& slice = expression.get<Expression::Slice>();
      return Interpreter::evaluateSlice(first, slice.start, slice.stop, slice.step, env);
    }
    case Expression::Kind::filter:
      return evaluateFilter(expression.get<Expression::Filter>(), std::move(first), env);
    case Expression::Kind::test: {
      const auto& test = expression.get<Expression::Test>();
      Values args;
      args.reserve(test.arguments.size() + 1);
      args.push_back(std::move(first));
      for (const auto& argument : test.arguments) {
        args.push_back(Interpreter::evaluateExpression(argument, env));
      }
      // The comparison flips the result for a negated test: if the test holds, "is not" computes
      // true != true, which is false.
      return Value(Interpreter::evaluateTest(test.name, args, env) != test.negated);
    }
    default:
      // Not reached from evaluateExpression, which calls this just for the kinds firstOperand
      // recognises.
      return Value();
  }
}

// Slice positions: 128 bits hold every start, stop, step and length without overflow.
using Position = __int128;

}  // namespace

// Gives a leaf its value directly and works through a chain in a loop. A chain takes one depth
// level for itself and one for its innermost operand, however many links it has, so a long sum
// does not run into the depth limit. Operands on the right, arguments and keys do recurse.
Value Interpreter::evaluateExpression(const Expression& expression, const EnvironmentPtr& env) {
  internal::RenderDepthGuard depth;
  internal::countStep();
  if (const Expression* first = firstOperand(expression)) {
    // A single link, such as a + b with plain names, needs no list.
    if (!firstOperand(*first))
      return applyToFirst(expression, evaluateExpression(*first, env), env);
    // A chain: walk down to its innermost operand, then apply each link on the way back up.
    // Short chains (x.a.b, a + b + c) keep their links on the stack.
    constexpr std::size_t kInlineLinks = 16;
    std::array<const Expression*, kInlineLinks> inlineLinks;
    std::vector<const Expression*> moreLinks;
    std::size_t count = 0;
    const auto keep = [&](const Expression* link) {
      if (count < kInlineLinks) {
        inlineLinks[count] = link;
      } else {
        // Empty only when the 17th link arrives: the 16 inline links are copied over first, so
        // that the vector then holds the whole chain in order.
        if (moreLinks.empty()) moreLinks.assign(inlineLinks.begin(), inlineLinks.end());
        moreLinks.push_back(link);
      }
      ++count;
    };
    keep(&expression);
    // `first` is the operand not yet kept. It becomes a link if it has a first operand of its own;
    // the walk stops with `first` at the innermost operand, which is evaluated rather than
    // applied.
    for (const Expression* next = firstOperand(*first); next; next = firstOperand(*next)) {
      keep(first);
      first = next;
    }
    // Taken after the walk, since growing the vector could have moved its elements. With 16 links
    // or fewer the vector is unused.
    const Expression* const* links = count <= kInlineLinks ? inlineLinks.data() : moreLinks.data();
    // Links were kept from the outside in, so the countdown that follows applies them from the
    // inside out: for x.a.b it takes .a before .b.
    Value value = evaluateExpression(*first, env);
    while (count > 0) value = applyToFirst(*links[--count], std::move(value), env);
    return value;
  }
  switch (expression.kind()) {
    case Expression::Kind::string:
      return Value(expression.get<Expression::String>().value);
    case Expression::Kind::number:
      return Value(expression.get<Expression::Number>().value);
    case Expression::Kind::integer:
      return Value(expression.get<Expression::Integer>().value);
    case Expression::Kind::boolean:
      return Value(expression.get<Expression::Boolean>().value);
    case Expression::Kind::null:
      return Value::null();
    case Expression::Kind::array:
      return Value(evaluateAll(expression.get<Expression::Array>().items, env));
    case Expression::Kind::tuple:
      // A tuple becomes an array value just like a list, so it can be iterated, indexed and
      // unpacked in the same way.
      return Value(evaluateAll(expression.get<Expression::Tuple>().items, env));
    case Expression::Kind::object: {
      ValueDictionary entries;
      for (const auto& [key, value] : expression.get<Expression::Object>().entries) {
        entries.set(key, evaluateExpression(value, env));
      }
      return Value(std::move(entries));
    }
    case Expression::Kind::identifier: {
      const Value* value = env->find(expression.get<Expression::Identifier>().name);
      // An unknown name is undefined, not an error; whatever uses the value decides whether that
      // is acceptable.
      return value ? *value : Value();
    }
    case Expression::Kind::unary: {
      const auto& unary = expression.get<Expression::Unary>();
      return evaluateUnaryValue(unary.op, evaluateExpression(unary.operand, env));
    }
    case Expression::Kind::ternary: {
      const auto& ternary = expression.get<Expression::Ternary>();
      if (evaluateExpression(ternary.test, env).isTruthy()) {
        return evaluateExpression(ternary.value, env);
      }
      // Without an else part the result is null, unlike the undefined given for an unknown name.
      return ternary.alternate ? evaluateExpression(*ternary.alternate, env) : Value::null();
    }
    default:
      return Value();  // the chained kinds are handled above
  }
  return Value();
}

Value Interpreter::evaluateUnaryValue(Expression::UnaryOp op, const Value& operand) {
  switch (op) {
    case UnaryOp::not_:
      return Value(!operand.isTruthy());
    case UnaryOp::minus:
      if (operand.isInt()) {
        const auto negated = base::checkedNeg(operand.asInt());
        // Fails for the smallest 64-bit integer alone: its negation, 9223372036854775808, is one
        // more than the largest value the type holds.
        if (!negated) {
          throw TemplateError::runtime("Integer overflow in -" + operand.description());
        }
        return Value(*negated);
      }
      if (operand.isDouble()) return Value(-operand.asDouble());
      throw TemplateError::runtime("Cannot negate non-numeric value");
    case UnaryOp::plus:
      if (operand.isNumber()) return operand;
      throw TemplateError::runtime("Cannot apply unary plus to non-numeric value");
    case UnaryOp::splat:
      // Reached when a splat stands outside the positional arguments of a call expression, for
      // instance inside a list.
      throw TemplateError::runtime("Unpacking operator can only be used in function calls");
  }
  return Value();
}

// Applies an operator to two finished values. The four orderings rest on the sign of a single
// compare, and "!=" and "not in" are the negations of their counterparts.
Value Interpreter::evaluateBinaryValues(Expression::BinaryOp op, const Value& left,
                                        const Value& right) {
  switch (op) {
    case Op::add:
      return left.add(right);
    case Op::subtract:
      return left.subtract(right);
    case Op::multiply:
      return left.multiply(right);
    case Op::divide:
      return left.divide(right);
    case Op::floorDivide:
      return left.floorDivide(right);
    case Op::power:
      return left.power(right);
    case Op::modulo:
      return left.modulo(right);
    case Op::concat:
      return left.concatenate(right);
    case Op::equal:
      return Value(left.isEquivalent(right));
    case Op::notEqual:
      return Value(!left.isEquivalent(right));
    case Op::less:
      return Value(left.compare(right) < 0);
    case Op::lessEqual:
      return Value(left.compare(right) <= 0);
    case Op::greater:
      return Value(left.compare(right) > 0);
    case Op::greaterEqual:
      return Value(left.compare(right) >= 0);
    case Op::and_:
      // Picks the same operand as applyToFirst would, but both sides have been evaluated by now,
      // so nothing is short-circuited here.
      return left.isTruthy() ? right : left;
    case Op::or_:
      return left.isTruthy() ? left : right;
    case Op::in:
      return Value(left.isContained(right));
    case Op::notIn:
      return Value(!left.isContained(right));
  }
  return Value();
}

// Handles three pairings: string with integer, array with integer, and object with string.
// Negative positions count from the end: on a string of three characters -1 becomes 2, the last
// one, while -4 becomes -1 and gives undefined.
Value Interpreter::evaluateComputedMember(const Value& container, const Value& key) {
  if (container.isString() && key.isInt()) {
    const std::string& text = container.asString();
    // Finding a character means walking the text from its start, as graphemes differ in byte
    // length. The work is therefore counted by the size of the text, even for index 0.
    internal::countWork(text.size());
    std::int64_t index = key.asInt();
    if (index < 0) {
      index += static_cast<std::int64_t>(base::graphemeCount(text));
      if (index < 0) return Value();
    }
    std::size_t position = 0;
    for (base::GraphemeIterator it(text); !it.done(); it.next(), ++position) {
      if (position == static_cast<std::uint64_t>(index)) return Value(it.current());
    }
    return Value();
  }
  if (container.isArray() && key.isInt()) {
    const auto& items = container.asArray();
    std::int64_t index = key.asInt();
    if (index < 0) index += static_cast<std::int64_t>(items.size());
    // Checked after the adjustment, so a position before the first item is caught as well; the
    // sign test has to come first because the cast would turn a negative index into a huge one.
    if (index < 0 || static_cast<std::uint64_t>(index) >= items.size()) return Value();
    return items[static_cast<std::size_t>(index)];
  }
  if (container.isObject() && key.isString()) {
    const Value* entry = container.asObject().find(key.asString());
    return entry ? *entry : Value();
  }
  return Value();
}

// Evaluates the bounds, turns them into a start and an end position, collects the indexes visited
// in between, and builds the result from them. Strings are sliced by grapheme, so a character made
// of several code points is not split. Bounds are evaluated before the value's kind is checked, so
// their errors come first.
Value Interpreter::evaluateSlice(const Value& value, const std::optional<Expression>& start,
                                 const std::optional<Expression>& stop,
                                 const std::optional<Expression>& step, const EnvironmentPtr& env) {
  const Value startValue = start ? evaluateExpression(*start, env) : Value();
  const Value stopValue = stop ? evaluateExpression(*stop, env) : Value();
  const Value stepValue = step ? evaluateExpression(*step, env) : Value();
  // Stays 1 for an absent step and for one that is not an integer. Zero has to be refused, since
  // the walk would not advance.
  Position stride = 1;
  if (stepValue.isInt()) {
    if (stepValue.asInt() == 0) throw TemplateError::runtime("Slice step cannot be zero");
    stride = stepValue.asInt();
  }
  if (!value.isString() && !value.isArray()) {
    throw TemplateError::runtime("Slice requires array or string");
  }
  // Views into the text of `value`, valid because the caller keeps that value alive during the
  // call.
  std::vector<std::string_view> characters;
  std::optional<internal::HeldBytesCharge> charactersCharge;
  if (value.isString()) {
    // Bounded and charged like the list of the string's characters, before any is listed.
    const std::size_t length = base::graphemeCount(value.asString());
    internal::requireSize(length, sizeof(Value));
    charactersCharge.emplace(length * sizeof(std::string_view));
    characters = base::graphemes(value.asString());
  }
  const auto n =
      static_cast<Position>(value.isString() ? characters.size() : value.asArray().size());
  const bool forward = stride > 0;
  const auto resolve = [&](const Value& bound, Position absent) -> Position {
    // A bound that is not an integer, undefined included, counts as absent.
    if (!bound.isInt()) return absent;
    // Adds the length to a negative bound without clamping: with n = 5, -7 becomes -2. Positions
    // outside the container are dealt with by the jump and the loop conditions below.
    return bound.asInt() < 0 ? bound.asInt() + n : bound.asInt();
  };
  Position position = resolve(startValue, forward ? 0 : n - 1);
  // The backward default -1 means "before the first item" and is not shifted by n, whereas a
  // written -1 is. With n = 3, [::-1] runs from 2 down to 0, but [:-1] ends at 2.
  const Position end = resolve(stopValue, forward ? n : -1);
  // Jump straight to the first visited position inside [0, n); the walk ends at the first
  // one past either end of the container or the stop.
  // At most one position per element is picked.
  const internal::HeldBytesCharge pickedCharge(static_cast<std::size_t>(n) * sizeof(std::size_t));
  std::vector<std::size_t> picked;
  if (forward) {
    // Moves ahead by whole strides, so the same positions are hit as when stepping from the start.
    // With n = 5, start -2 and stride 3, it adds (2 + 3 - 1) / 3 = 1 stride and lands on 1,
    // picking 1 and 4; clamping to 0 would pick 0 and 3. Stepping there singly could take an
    // enormous number of passes.
    if (position < 0) position += ((-position + stride - 1) / stride) * stride;
    for (; position < end && position < n; position += stride) {
      picked.push_back(static_cast<std::size_t>(position));
    }
  } else {
    const Position back = -stride;
    // The same rounding downward: n = 5, start 9 and step -2 give (9 - 4 + 2 - 1) / 2 = 3 strides
    // back, landing on 3 and picking 3 and 1. An empty container ends at -1 or below, so the loop
    // does not run.
    if (position > n - 1) position -= ((position - (n - 1) + back - 1) / back) * back;
    for (; position > end && position >= 0; position += stride) {
      picked.push_back(static_cast<std::size_t>(position));
    }
  }
  if (value.isString()) {
    std::string text;
    for (const std::size_t index : picked) text.append(characters[index]);
    return Value(std::move(text));
  }
  Values items;
  internal::reserveValues(items, picked.size());
  for (const std::size_t index : picked) items.push_back(value.asArray()[index]);
  return Value(std::move(items));
}

// Looks for a function in scope first and then for a built-in test; a variable that is not a
// function does not hide the built-in. The result is not yet negated: applyToFirst does that for
// "is not".
bool Interpreter::evaluateTest(std::string_view name, std::span<const Value> args,
                               const EnvironmentPtr& env) {
  internal::countCall(args);
  const ValueDictionary noKeywords;
  if (const Value* bound = env->find(name); bound && bound->isFunction()) {
    const Value result = bound->asFunction()(args, noKeywords, env);
    // A function from the scope may return something other than a boolean, which is then judged by
    // its truthiness.
    return result.isBoolean() ? result.asBool() : result.isTruthy();
  }
  if (const TestFunction test = Tests::find(name)) return test(args, noKeywords, env);
  throw TemplateError::runtime("Unknown test: " + std::string(name));
}

// Writes a value to a name, a tuple of targets or a member of a variable. Tuple items go through
// this method again, so targets may nest: a, (b, c) with [1, [2, 3]] binds 1, 2 and 3.
void Interpreter::assign(const Expression& target, const Value& value, const EnvironmentPtr& env) {
  switch (target.kind()) {
    case Expression::Kind::identifier:
      env->set(target.get<Expression::Identifier>().name, value);
      return;
    case Expression::Kind::tuple: {
      const auto& targets = target.get<Expression::Tuple>().items;
      internal::countWork(targets.size() * internal::kEntryBytes);  // each target is bound anew
      if (!value.isArray()) {
        throw TemplateError::runtime("Cannot unpack non-array value for tuple assignment.");
      }
      const auto& items = value.asArray();
      // Compared before the first binding, so a mismatch at this level leaves its targets
      // untouched. A mismatch in a nested tuple appears later, when targets to its left are
      // already bound.
      if (targets.size() != items.size()) {
        throw TemplateError::runtime(
            "Tuple assignment mismatch: " + std::to_string(targets.size()) + " variables and " +
            std::to_string(items.size()) + " values.");
      }
      for (std::size_t i = 0; i < targets.size(); ++i) assign(targets[i], items[i], env);
      return;
    }
    case Expression::Kind::member: {
      const auto& member = target.get<Expression::Member>();
      const Value object = evaluateExpression(member.object, env);
      std::string key;
      if (member.computed) {
        const Value keyValue = evaluateExpression(member.property, env);
        // The key is settled before the object's kind is looked at, so a bad key is an error even
        // where the assignment would have no effect.
        if (!keyValue.isString()) {
          throw TemplateError::runtime("Computed property key must be a string");
        }
        key = keyValue.asString();
      } else {
        const auto* name = member.property.getIf<Expression::Identifier>();
        if (!name) throw TemplateError::runtime("Property assignment requires identifier");
        key = name->name;
      }
      // Setting a member on something other than an object, such as an undefined variable, is
      // silently ignored.
      if (!object.isObject()) return;
      const auto* variable = member.object.getIf<Expression::Identifier>();
      if (!variable) return;  // a.b.c = 1 would change a copy: nothing to write back
      // Changes a copy and then replaces the variable with it. Another variable that was assigned
      // the same object earlier keeps its old entries: after b = a, setting a.x leaves b as it
      // was.
      ValueDictionary entries = object.asObject();
      entries.set(std::move(key), value);
      // Goes through setInChain, not set, because the variable may belong to an outer scope, as
      // when a loop body changes an object made before the loop.
      env->setInChain(variable->name, Value(std::move(entries)));
      return;
    }
    default:
      throw TemplateError::runtime("Invalid target for assignment: " + describeTarget(target));
  }
}

}  // namespace templates
