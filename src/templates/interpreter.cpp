// Nodes and statements.

#include "templates/interpreter.h"

#include <optional>
#include <utility>

#include "base/graphemes.h"
#include "templates/control_flow.h"
#include "templates/filters.h"
#include "templates/limits.h"
#include "templates/template_error.h"

namespace templates {

namespace internal {

namespace {
// Renders node lists and statements into one growing output text. The public interpret sets up a
// fresh root scope and a RenderSession, then control recurses from lists to nodes to statements
// and back into nested lists, handing the scope and the output along. Constructs that need their
// text as a value (set blocks, filter blocks, callers, macros) render through renderToValue into a
// text of their own. The pointer below makes nested sessions a stack per thread: each session
// saves its predecessor and restores it on destruction, so sessions must end in reverse order of
// creation, on the thread that made them.
thread_local RenderSession* currentSession = nullptr;
}  // namespace

// The initializer reads the pointer before the body replaces it, so previous_ holds the outer
// session, or null for the outermost render.
RenderSession::RenderSession(const RenderLimits& limits)
    : budget_(limits), previous_(currentSession) {
  currentSession = this;
}

RenderSession::~RenderSession() {
  currentSession = previous_;
  for (const auto& weak : captured_) {
    // For a scope that has already died the lock gives null and the inner loop does nothing.
    // Otherwise it keeps the scope allocated while variables are dropped, even if one of them held
    // the last other reference to it.
    const EnvironmentPtr scope = weak.lock();
    for (Environment* at = scope.get(); at; at = at->parent().get()) {
      ValueDictionary dropped;
      // The swap empties the scope before the old values are destroyed at the end of this pass. A
      // destructor that leads back here through a caller's closure then meets an empty dictionary,
      // not one that is half cleared.
      std::swap(dropped, at->variables());
    }
  }
}

// Adds an entry per call without looking for duplicates, so a call block directly in a loop body
// records and pays for the same loop scope on every iteration: 1000 iterations charge 256000
// bytes.
void RenderSession::retain(const EnvironmentPtr& scope) {
  // A scope, its first variables and the reference: refunded with the whole budget.
  constexpr std::size_t kRetainedScopeBytes = 256;
  charge(kRetainedScopeBytes);
  captured_.push_back(scope);
}

RenderSession* RenderSession::current() {
  return currentSession;
}

}  // namespace internal

namespace {

using Kind = Statement::Kind;

// With make_shared the scope normally shares one allocation with its reference counts, so the
// session's weak reference keeps that memory in place after the last strong one is gone. That is
// what retain charges for.
EnvironmentPtr childOf(const EnvironmentPtr& parent) {
  return std::make_shared<Environment>(parent);
}

// A body rendered into its own text, charged while it grows, given as a string value.
Value renderToValue(const Nodes& nodes, const EnvironmentPtr& env) {
  internal::ChargedText text;
  // If the body throws, the partial text is lost with this frame. A break inside a filter block in
  // a loop thus discards what the block had rendered, while text written straight to the loop's
  // output stays.
  Interpreter::interpret(nodes, env, text);
  return Value(text.release());
}

// Strings go out as they are; other values write their description directly into the output,
// without a temporary string.
void appendValue(internal::ChargedText& out, const Value& value) {
  if (value.isString()) {
    out.append(value.asString());
  } else {
    out.appendBy([&value](std::string& text) { value.appendDescription(text); });
  }
}

// Binds the loop's name or names for item `index`. `characters` is filled just for string sources,
// where it holds one value per grapheme. When several names meet an array element that is not
// itself an array, no name is bound in this call.
void bindLoopVariable(const Statement::LoopVar& loopVar, const Value& source, std::size_t index,
                      const Values& characters, Environment& scope) {
  const auto* single = loopVar.getIf<Statement::LoopVar::Single>();
  static const std::vector<std::string> kNoNames;
  const auto* tuple = loopVar.getIf<Statement::LoopVar::Tuple>();
  const std::vector<std::string>& names = tuple ? tuple->names : kNoNames;
  internal::countWork(names.size() * internal::kEntryBytes);  // each name is bound anew
  switch (source.kind()) {
    case Value::Kind::array: {
      const Value& element = source.asArray()[index];
      if (single) {
        scope.set(single->name, element);
      } else if (element.isArray()) {
        const auto& parts = element.asArray();
        // Missing parts become undefined and surplus ones are ignored: names a, b, c with the
        // element [1, 2] give a = 1, b = 2 and c undefined.
        for (std::size_t k = 0; k < names.size(); ++k) {
          scope.set(names[k], k < parts.size() ? parts[k] : Value());
        }
      }
      return;
    }
    case Value::Kind::string:
      if (single) {
        scope.set(single->name, characters[index]);
      } else {
        for (std::size_t k = 0; k < names.size(); ++k) {
          scope.set(names[k], k == 0 ? characters[index] : Value());
        }
      }
      return;
    case Value::Kind::object: {
      const auto entry = source.asObject().begin()[static_cast<std::ptrdiff_t>(index)];
      if (single) {
        scope.set(single->name, Value(entry.key));
      } else {
        for (std::size_t k = 0; k < names.size(); ++k) {
          // The first name takes the key and the second the value; further names become undefined.
          // A single name, above, takes the key alone.
          scope.set(names[k], k == 0 ? Value(entry.key) : (k == 1 ? entry.value : Value()));
        }
      }
      return;
    }
    default:
      return;
  }
}

// Evaluates the iterable once, in the outer scope, and fixes the item count before the first pass,
// so assigning to the iterated variable in the body does not change how often the loop runs. The
// passes share one scope: a variable set in one pass is still there in the next.
void executeFor(const Statement::For& loop, const EnvironmentPtr& env, internal::ChargedText& out) {
  const Value source = Interpreter::evaluateExpression(loop.iterable, env);
  Values characters;
  // Engaged for strings alone, and held until the loop ends because the character list lives that
  // long.
  std::optional<internal::HeldBytesCharge> charactersCharge;
  std::size_t count = 0;
  switch (source.kind()) {
    case Value::Kind::array:
      count = source.asArray().size();
      break;
    case Value::Kind::string: {
      // The characters form a list: bounded and charged like one before it is made.
      const std::size_t length = base::graphemeCount(source.asString());
      internal::requireSize(length, sizeof(Value));
      charactersCharge.emplace(length * sizeof(Value));
      for (const auto character : base::graphemes(source.asString())) {
        characters.emplace_back(character);
      }
      count = characters.size();
      break;
    }
    case Value::Kind::object:
      count = source.asObject().size();
      break;
    default:
      // Undefined ends up here too, so looping over a missing variable is an error and does not
      // count as an empty loop.
      throw TemplateError::runtime("Cannot iterate over non-iterable value");
  }
  if (count == 0) {
    // Chosen by the item count alone, before the loop's test is consulted. It runs in the outer
    // scope without a loop object, and a break in it goes to an enclosing loop.
    Interpreter::interpret(loop.defaultBlock, env, out);
    return;
  }
  const EnvironmentPtr scope = childOf(env);
  const auto total = static_cast<std::int64_t>(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Counted before the test, so skipped items and empty bodies use up the step budget as well.
    internal::countStep();
    bindLoopVariable(loop.loopVar, source, i, characters, *scope);
    // Set after the loop variable, so it replaces a variable that is itself named loop, and before
    // the test, so the test can read it. Positions cover skipped items: if the test rejects the
    // first of three, the second still has index 2 and length 3.
    scope->set("loop", Interpreter::makeLoopObject(static_cast<std::int64_t>(i), total));
    if (loop.test && !Interpreter::evaluateExpression(*loop.test, scope).isTruthy()) continue;
    try {
      Interpreter::interpret(loop.body, scope, out);
    } catch (const ControlFlow& signal) {
      // A continue falls out of the handler into the next pass. Either way the text already
      // appended to `out` remains.
      if (signal.kind() == ControlFlow::Kind::break_) break;
    }
  }
}

// The function a call block binds under "caller": renders the block's body in a new scope
// below the one the block ran in, with the caller parameters bound to the values passed.
Value callerFunction(const EnvironmentPtr& blockScope, const std::optional<Expressions>& parameters,
                     const Nodes& body) {
  // Registered before the closure takes its strong reference: a template that stores the caller in
  // a scope it can reach makes a cycle, which the session breaks at its end.
  if (auto* session = internal::RenderSession::current()) session->retain(blockScope);
  // The closure copies the parameter list and the body's list of nodes (not their trees).
  const std::size_t heldBytes =
      (parameters ? parameters->size() * sizeof(Expression) : 0) + body.size() * sizeof(Node);
  return Value(
      Function([blockScope, parameters, body](std::span<const Value> args, const ValueDictionary&,
                                              const EnvironmentPtr&) {
        // A caller may invoke macros that invoke callers again, so its nesting counts toward the
        // depth limit.
        internal::RenderDepthGuard depth;
        const EnvironmentPtr scope = childOf(blockScope);
        if (parameters) {
          // Surplus arguments are ignored. A parameter without an argument is left unbound, so its
          // name resolves through the block's own scope.
          const std::size_t bound = std::min(parameters->size(), args.size());
          for (std::size_t k = 0; k < bound; ++k) {
            const auto* name = (*parameters)[k].getIf<Expression::Identifier>();
            if (!name) throw TemplateError::runtime("Caller parameter must be an identifier");
            scope->set(name->name, args[k]);
          }
        }
        return renderToValue(body, scope);
      }),
      heldBytes);
}

// Handles both a bare callee and a call with arguments. Callee and arguments are evaluated in the
// outer scope; the function or macro gets the child scope, the one place where the new "caller" is
// bound.
void executeCall(const Statement::Call& block, const EnvironmentPtr& env,
                 internal::ChargedText& out) {
  const auto* call = block.callable.getIf<Expression::Call>();
  const Expression& callee = call ? call->callee : block.callable;
  const Value function = Interpreter::evaluateExpression(callee, env);
  const EnvironmentPtr scope = childOf(env);
  scope->set("caller", callerFunction(env, block.callerArgs, block.body));
  Values args;
  ValueDictionary kwargs;
  if (call) {
    args.reserve(call->arguments.size());
    for (const auto& argument : call->arguments) {
      args.push_back(Interpreter::evaluateExpression(argument, env));
    }
    for (const auto& [name, expression] : call->keywordArguments) {
      kwargs.set(name, Interpreter::evaluateExpression(expression, env));
    }
  }
  Value result;
  if (function.isFunction()) {
    internal::countCall(args);  // a macro counts its own in callMacro
    result = function.asFunction()(args, kwargs, scope);
  } else if (function.isMacro()) {
    result = Interpreter::callMacro(function.asMacro(), args, kwargs, scope);
  } else {
    throw TemplateError::runtime("Cannot call non-function value");
  }
  appendValue(out, result);
}

// Renders the body first and passes its text as the filter's first argument, followed by those
// written in the tag.
void executeFilter(const Statement::Filter& block, const EnvironmentPtr& env,
                   internal::ChargedText& out) {
  Values args{renderToValue(block.body, env)};
  std::string_view name;
  if (const auto* identifier = block.filterExpr.getIf<Expression::Identifier>()) {
    name = identifier->name;
  } else if (const auto* filter = block.filterExpr.getIf<Expression::Filter>()) {
    name = filter->name;
    for (const auto& argument : filter->arguments) {
      args.push_back(Interpreter::evaluateExpression(argument, env));
    }
  } else {
    throw TemplateError::runtime("Invalid filter expression in filter statement");
  }
  const ValueDictionary kwargs;
  Value result;
  internal::countCall(args);
  // A function in scope wins over the built-in filter of that name; a variable that is not a
  // function does not hide it.
  if (const Value* bound = env->find(name); bound && bound->isFunction()) {
    result = bound->asFunction()(args, kwargs, env);
  } else if (const FilterFunction builtIn = Filters::builtIn().find(name)) {
    result = builtIn(args, kwargs, env);
  } else {
    throw TemplateError::runtime("Unknown filter: " + std::string(name));
  }
  appendValue(out, result);
}

// The loop object's cycle(): the argument at position % count, or "" without arguments.
Value cycleFunction(std::int64_t position) {
  return Value(Function(
      [position](std::span<const Value> args, const ValueDictionary&, const EnvironmentPtr&) {
        // Also keeps the modulo below from dividing by zero.
        if (args.empty()) return Value(std::string());
        // Position 4 with three arguments gives 4 % 3 = 1, the second argument.
        return args[static_cast<std::size_t>(position) % args.size()];
      }));
}

}  // namespace

std::string Interpreter::interpret(const Nodes& nodes, const EnvironmentPtr& environment) {
  // A root of its own keeps the template's assignments out of the given environment. It also
  // matters at the end of the session, which empties captured scopes up to their root.
  const EnvironmentPtr root = Environment::make(nullptr, environment->variables());
  internal::RenderSession session;
  // Declared after the session and therefore destroyed before it, while the session's budget still
  // exists.
  internal::ChargedText out;
  interpret(nodes, root, out);
  return out.release();
}

void Interpreter::interpret(const Nodes& nodes, const EnvironmentPtr& env,
                            internal::ChargedText& out) {
  for (const auto& node : nodes) interpretNode(node, env, out);
}

void Interpreter::interpretNode(const Node& node, const EnvironmentPtr& env,
                                internal::ChargedText& out) {
  switch (node.kind()) {
    case Node::Kind::text: {
      out.append(node.get<Node::Text>().value);
      return;
    }
    case Node::Kind::expression:
      appendValue(out, evaluateExpression(node.get<Expression>(), env));
      return;
    case Node::Kind::statement:
      executeStatementWithOutput(node.get<Statement>(), env, out);
      return;
    case Node::Kind::comment:
      return;
  }
}

void Interpreter::executeStatementWithOutput(const Statement& statement, const EnvironmentPtr& env,
                                             internal::ChargedText& out) {
  internal::RenderDepthGuard depth;
  switch (statement.kind()) {
    case Kind::program:
      interpret(statement.get<Statement::Program>().body, env, out);
      return;
    case Kind::set: {
      const auto& set = statement.get<Statement::Set>();
      if (set.value) {
        assign(set.target, evaluateExpression(*set.value, env), env);
      } else {
        // The body runs in `env` itself, so assignments made inside it outlast the block.
        assign(set.target, renderToValue(set.body, env), env);
      }
      return;
    }
    case Kind::if_: {
      // An alternate that is a single if statement is an elif: followed in this loop, so a
      // long run of elifs costs no recursion.
      const auto* branch = &statement.get<Statement::If>();
      while (!evaluateExpression(branch->test, env).isTruthy()) {
        const Statement* elif =
            branch->alternate.size() == 1 ? branch->alternate.front().getIf<Statement>() : nullptr;
        const auto* next = elif ? elif->getIf<Statement::If>() : nullptr;
        // An empty alternate arrives here too and renders nothing.
        if (!next) {
          interpret(branch->alternate, env, out);
          return;
        }
        branch = next;
      }
      interpret(branch->body, env, out);
      return;
    }
    case Kind::for_:
      executeFor(statement.get<Statement::For>(), env, out);
      return;
    case Kind::macro: {
      const auto& macro = statement.get<Statement::Macro>();
      // The macro stores no scope, unlike a caller function: free names in its body resolve where
      // it is called, and there is no captured scope to register.
      env->set(macro.name, Value(Macro(macro.name, macro.parameters, macro.defaults, macro.body)));
      return;
    }
    case Kind::break_:
      throw ControlFlow(ControlFlow::Kind::break_);
    case Kind::continue_:
      throw ControlFlow(ControlFlow::Kind::continue_);
    case Kind::call:
      executeCall(statement.get<Statement::Call>(), env, out);
      return;
    case Kind::filter:
      executeFilter(statement.get<Statement::Filter>(), env, out);
      return;
    case Kind::generation:
      interpret(statement.get<Statement::Generation>().body, env, out);
      return;
  }
}

// Fills the new scope in a fixed order, later bindings replacing earlier ones: caller, defaults,
// positional arguments, keywords. For f(a, b=2) called as f(1, b=3), b is first 2, keeps that in
// the positional pass, and ends as 3.
Value Interpreter::callMacro(const Macro& macro, std::span<const Value> arguments,
                             const ValueDictionary& keywordArguments, const EnvironmentPtr& env) {
  internal::RenderDepthGuard depth;
  internal::countCall(arguments);
  // The call's scope binds every parameter and keyword argument while the body runs.
  const internal::HeldBytesCharge scopeEntries(
      (macro.parameters().size() + macro.defaults().size() + keywordArguments.size()) *
      internal::kEntryBytes);
  const EnvironmentPtr scope = childOf(env);
  if (const Value* caller = env->find("caller"); caller && !caller->isUndefined()) {
    scope->set("caller", *caller);
  }
  // Defaults are evaluated in the calling scope, on every call.
  for (const auto& [name, expression] : macro.defaults()) {
    scope->set(name, evaluateExpression(expression, env));
  }
  const auto& parameters = macro.parameters();
  for (std::size_t k = 0; k < parameters.size(); ++k) {
    // Without an argument the parameter is bound to what lookup gives for its name, which is the
    // default where one was just set. Positional arguments beyond the parameter list are ignored.
    scope->set(parameters[k], k < arguments.size() ? arguments[k] : scope->lookup(parameters[k]));
  }
  // Names are not matched against the parameters, so an extra keyword becomes a variable of the
  // body.
  for (const auto& [name, value] : keywordArguments) scope->set(name, value);
  return renderToValue(macro.body(), scope);
}

// For index 1 of 3 this gives index 2, index0 1, revindex 2, revindex0 1, with first and last both
// false.
Value Interpreter::makeLoopObject(std::int64_t index, std::int64_t totalCount) {
  ValueDictionary loop;
  loop.set("index", Value(index + 1));
  loop.set("index0", Value(index));
  loop.set("first", Value(index == 0));
  loop.set("last", Value(index + 1 == totalCount));
  loop.set("length", Value(totalCount));
  loop.set("revindex", Value(totalCount - index));
  loop.set("revindex0", Value(totalCount - index - 1));
  loop.set("cycle", cycleFunction(index));
  return Value(std::move(loop));
}

}  // namespace templates
