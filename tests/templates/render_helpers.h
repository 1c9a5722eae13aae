#pragma once
// Rendering and evaluating template text in tests, and reading back what failed.
//
//   EXPECT_EQ(render("{{ 1 + 2 }}"), "3");
//   EXPECT_EQ(runtimeError("{{ 1 / 0 }}"), "Division by zero");
//   EXPECT_EQ(evaluate("[1] + [2]"), Value(Values{Value(1), Value(2)}));

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

#include "templates/environment.h"
#include "templates/interpreter.h"
#include "templates/template.h"
#include "templates/template_error.h"
#include "templates/value.h"

namespace templates {

// gtest prints values as kind and text.
inline void PrintTo(const Value& value, std::ostream* os) {
  *os << kindName(value.kind()) << " " << value.description();
}

namespace testing_render {

inline std::string render(std::string_view source, const ValueDictionary& context = {},
                          Template::Options options = {}) {
  return Template(source, options).render(context);
}

// The runtime error's message, or "<no error>" when the render succeeds.
inline std::string runtimeError(std::string_view source, const ValueDictionary& context = {},
                                const RenderLimits& limits = {}) {
  try {
    Template(source).render(context, nullptr, limits);
  } catch (const TemplateError& error) {
    return error.kind() == TemplateError::Kind::runtime
               ? error.message()
               : std::string("<not runtime> ") + error.what();
  }
  return "<no error>";
}

// The value of one expression, evaluated in a root scope holding `context`.
inline Value evaluate(std::string_view expression, const ValueDictionary& context = {}) {
  const Template compiled("{{ " + std::string(expression) + " }}");
  const EnvironmentPtr scope = Environment::make(nullptr, context);
  internal::RenderSession session;
  return Interpreter::evaluateExpression(compiled.nodes().at(0).get<Expression>(), scope);
}

inline ValueDictionary context(std::initializer_list<std::pair<std::string, Value>> pairs) {
  return Value::fromPairs(pairs).asObject();
}

// A template text and what it renders to, or the runtime error's message.
struct Case {
  const char* source;
  const char* expected;
};

inline void expectRenders(std::initializer_list<Case> cases, const ValueDictionary& scope = {}) {
  for (const auto& c : cases) EXPECT_EQ(render(c.source, scope), c.expected) << c.source;
}

inline void expectFailures(std::initializer_list<Case> cases, const ValueDictionary& scope = {}) {
  for (const auto& c : cases) EXPECT_EQ(runtimeError(c.source, scope), c.expected) << c.source;
}

// Runs `work` on a new thread with a stack of `stackBytes` and gives what it returned.
inline std::string onThreadWithStack(std::size_t stackBytes,
                                     const std::function<std::string()>& work) {
  struct Job {
    const std::function<std::string()>* work;
    std::string result;
  } job{&work, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stackBytes);
  pthread_t thread;
  auto body = [](void* argument) -> void* {
    auto* job = static_cast<Job*>(argument);
    job->result = (*job->work)();
    return nullptr;
  };
  EXPECT_EQ(pthread_create(&thread, &attributes, body, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  return job.result;
}

}  // namespace testing_render
}  // namespace templates
