#pragma once
// Interpreter: runs a syntax tree against a scope and appends the rendered text to one output
// text, charged to the render's memory budget as it grows (ChargedText). Stateless: every operation
// is static and works only on the scope chain it is given, so one tree may be interpreted by many
// threads at once, each render with its own scopes.
//
//   node list ──► interpretNode ──► text: appended unchanged
//                                 ├► expression: evaluateExpression, then its description
//                                 └► statement: set, if, for, macro, call, filter, ...
//
// Missing things are values (undefined), never errors; failures are TemplateError::runtime
// with the messages of each construct, ControlFlow for a break or continue outside every loop,
// and whatever a called function throws, all passed on unchanged. Nesting is bounded by
// kMaxRenderDepth (limits.h), values and output by RenderLimits::valueBytes, everything a render
// holds by its memory budget and its work by its step budget: every expression and link of a chain
// evaluated counts a step, every call counts a step and the reading of its arguments.
//
// Scopes made here: one per for loop (shared by all its iterations), one per call block, one
// per caller invocation and one per macro call. A call block's caller function keeps the
// scope it was made in alive; RenderSession frees such scopes when the render ends, also when
// a template stored the caller where it refers to itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "templates/charged_text.h"
#include "templates/environment.h"
#include "templates/expression.h"
#include "templates/limits.h"
#include "templates/macro.h"
#include "templates/node.h"
#include "templates/value.h"

namespace templates {

struct Interpreter {
  // Renders `nodes` in a new root scope holding `environment`'s own variables (and the
  // built-in globals over them).
  static std::string interpret(const Nodes& nodes, const EnvironmentPtr& environment);
  static void interpret(const Nodes& nodes, const EnvironmentPtr& env, internal::ChargedText& out);
  static void interpretNode(const Node& node, const EnvironmentPtr& env,
                            internal::ChargedText& out);
  static void executeStatementWithOutput(const Statement& statement, const EnvironmentPtr& env,
                                         internal::ChargedText& out);
  // Runs a macro's body in a new scope below `env` (the calling scope); gives its text.
  static Value callMacro(const Macro& macro, std::span<const Value> arguments,
                         const ValueDictionary& keywordArguments, const EnvironmentPtr& env);
  // index, index0, first, last, length, revindex, revindex0 and cycle, for item `index`.
  static Value makeLoopObject(std::int64_t index, std::int64_t totalCount);

  static Value evaluateExpression(const Expression& expression, const EnvironmentPtr& env);
  static Value evaluateUnaryValue(Expression::UnaryOp op, const Value& operand);
  static Value evaluateBinaryValues(Expression::BinaryOp op, const Value& left, const Value& right);
  // x[k]: never fails; undefined for anything missing or any other pairing.
  static Value evaluateComputedMember(const Value& container, const Value& key);
  static Value evaluateSlice(const Value& value, const std::optional<Expression>& start,
                             const std::optional<Expression>& stop,
                             const std::optional<Expression>& step, const EnvironmentPtr& env);
  // args[0] is the tested value. A function bound under `name` in the scope comes first.
  static bool evaluateTest(std::string_view name, std::span<const Value> args,
                           const EnvironmentPtr& env);
  static void assign(const Expression& target, const Value& value, const EnvironmentPtr& env);
};

namespace internal {

// One render's bookkeeping on the rendering thread: its budgets of memory and steps, and the
// scopes that caller functions captured. When the session ends those scopes (and their
// ancestors) drop their variables, which breaks any cycle a template made by storing a caller
// in a scope it can reach, so everything the render allocated is freed. Sessions nest (the
// inner one is current until it ends).
class RenderSession {
 public:
  explicit RenderSession(const RenderLimits& limits = {});
  ~RenderSession();
  RenderSession(const RenderSession&) = delete;
  RenderSession& operator=(const RenderSession&) = delete;

  // The session of the render running on this thread, if any.
  static RenderSession* current();
  // The scope stays allocated until the session ends (its weak reference keeps the memory),
  // so it is charged until then.
  void retain(const EnvironmentPtr& scope);

 private:
  // Declared first so that it is current until the captured scopes have been dropped.
  RenderBudget budget_;
  std::vector<std::weak_ptr<Environment>> captured_;
  RenderSession* previous_;
};

}  // namespace internal

}  // namespace templates
