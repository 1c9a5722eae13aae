#pragma once
// Template: a compiled template text, the engine's public face.
//
//   Template chat("{% for m in messages %}{{ m.role }}: {{ m.content }}\n{% endfor %}");
//   std::string text = chat.render({{"messages", messages}});
//
// Compiling applies the optional block rewrites (lstripBlocks, then trimBlocks) to the whole
// text, then the lexer and the parser; failures are TemplateError (lexer or parser). A
// template is immutable: any number of threads may render one at once, each render with its
// own environment (or none). Rendering builds a fresh root scope from the context (the
// built-in globals win over context entries of the same name) and fails with TemplateError,
// ControlFlow, TemplateException or whatever a called function throws; nothing partial is
// returned. Each render runs within its own budgets of memory and steps (RenderLimits,
// limits.h); past one it fails with a runtime TemplateError.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/hasher.h"
#include "templates/environment.h"
#include "templates/limits.h"
#include "templates/node.h"
#include "templates/value.h"

namespace templates {

struct TemplateOptions {
  // Strip the spaces and tabs before a block or comment tag that starts a line.
  bool lstripBlocks = false;
  // Drop the line feed right after "%}" or "#}".
  bool trimBlocks = false;

  bool operator==(const TemplateOptions&) const = default;
  void hashInto(base::Hasher& hasher) const;
};

class Template {
 public:
  using Options = TemplateOptions;

  explicit Template(std::string_view text, Options options = {});

  // `environment`, when given, receives the context entries (it is written to; do not share
  // one environment between concurrent renders).
  std::string render(const ValueDictionary& context, const EnvironmentPtr& environment = nullptr,
                     const RenderLimits& limits = {}) const;

  const Nodes& nodes() const { return nodes_; }

  bool operator==(const Template& other) const { return nodes_ == other.nodes_; }
  void hashInto(base::Hasher& hasher) const;
  std::uint64_t hashValue() const;

  // The text the lexer sees: the block rewrites applied.
  static std::string preprocess(std::string_view text, Options options);

 private:
  Nodes nodes_;
};

}  // namespace templates
