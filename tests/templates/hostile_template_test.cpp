// Templates that try to exhaust memory or the stack fail with a runtime error instead.

#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include "render_helpers.h"
#include "templates/limits.h"

namespace templates {
namespace {

using namespace testing_render;

const std::string kTooLarge = "Result larger than the limit of 67108864 bytes";

TEST(HostileTemplateTest, UnboundedRecursionStopsAtTheDepthBound) {
  const std::string message = "Template recursion too deep";
  EXPECT_EQ(runtimeError("{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}"), message);
  EXPECT_EQ(runtimeError("{% macro m(n) %}{% if n %}{{ m(n) }}{% endif %}{% endmacro %}"
                         "{{ m(1) }}"),
            message);
  EXPECT_EQ(runtimeError("{% macro m() %}{% call m() %}x{% endcall %}{% endmacro %}{{ m() }}"),
            message);
  EXPECT_EQ(runtimeError("{% macro m() %}{{ caller() }}{% endmacro %}"
                         "{% macro r() %}{% call m() %}{{ r() }}{% endcall %}{% endmacro %}"
                         "{{ r() }}"),
            message);
  // Finite recursion well inside the bound still works.
  EXPECT_EQ(render("{% macro count(n) %}{% if n > 0 %}{{ n }}{{ count(n - 1) }}{% endif %}"
                   "{% endmacro %}{{ count(5) }}"),
            "54321");
}

// The bound must hold on threads with smaller stacks too.
TEST(HostileTemplateTest, DeepRecursionOnAThreadWithASmallStack) {
  std::string error;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  constexpr std::size_t kSmallStack = std::size_t{1} << 20;
  pthread_attr_setstacksize(&attributes, kSmallStack);
  pthread_t thread;
  auto body = [](void* result) -> void* {
    *static_cast<std::string*>(result) =
        runtimeError("{% macro m(n) %}{{ 'x' ~ (n ~ ('y' ~ m(n))) }}{% endmacro %}{{ m(1) }}");
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, body, &error), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(error, "Template recursion too deep");
}

TEST(HostileTemplateTest, HugeResultsFailBeforeAllocating) {
  for (const char* source : {
           "{{ 'x' * 9223372036854775807 }}",
           "{{ 9223372036854775807 * 'ab' }}",
           "{{ range(9223372036854775807) }}",
           "{{ lipsum(1000000000) }}",
           "{% set s = 'x' * 1000000 %}{% for i in range(100) %}{% set s = s + s %}{% endfor %}",
           "{% set s = 'x' * 1000000 %}{% for i in range(100) %}{% set s = s ~ s %}{% endfor %}",
           "{% set a = range(100000) %}{% for i in range(100) %}{% set a = a + a %}{% endfor %}",
           "{% set s = 'x' * 10000000 %}{% for i in range(10) %}{{ s }}{% endfor %}",
       }) {
    EXPECT_EQ(runtimeError(source), kTooLarge) << source;
  }
}

TEST(HostileTemplateTest, PrintingAHugeNestingOfSharedStringsFails) {
  // An array of many references to one large string is small; its text is not.
  EXPECT_EQ(runtimeError("{% set s = 'x' * 1000000 %}{% set a = [s, s, s, s, s, s, s, s] %}"
                         "{% set a = a + a + a + a + a + a + a + a %}"
                         "{% set a = a + a + a + a + a + a + a + a %}{{ a }}"),
            kTooLarge);
}

// A caller stored where it can reach itself (through the scope it captured) makes a cycle of
// shared scopes; the render must still free everything it allocated, which the leak checker
// of the sanitizer build verifies.
TEST(HostileTemplateTest, ScopeCyclesAreFreedWithTheRender) {
  EXPECT_EQ(render("{% set ns = namespace() %}"
                   "{% macro keep() %}{% set ns.c = caller %}{{ caller() }}{% endmacro %}"
                   "{% call keep() %}body{% endcall %}|{{ ns.c() }}"),
            "body|body");
  std::weak_ptr<Environment> captured;
  {
    const auto leakProbe =
        context({{"probe", Value(Function([&](std::span<const Value>, const ValueDictionary&,
                                              const EnvironmentPtr& env) {
                    EnvironmentPtr root = env;
                    while (root->parent()) root = root->parent();
                    captured = root;
                    return Value();
                  }))}});
    render(
        "{% set ns = namespace() %}"
        "{% macro keep() %}{% set ns.c = caller %}{{ caller() }}{% endmacro %}"
        "{% call keep() %}{{ probe() }}{% endcall %}",
        leakProbe);
  }
  EXPECT_TRUE(captured.expired());
}

TEST(HostileTemplateTest, ErrorsLeaveNothingBehind) {
  // A failed render returns no text, and the next render of the same template is unaffected.
  const Template compiled("a{{ x / y }}b");
  EXPECT_THROW(compiled.render(context({{"x", Value(1)}, {"y", Value(0)}})), TemplateError);
  EXPECT_EQ(compiled.render(context({{"x", Value(1)}, {"y", Value(2)}})), "a0.5b");
}

}  // namespace
}  // namespace templates
