/*
 * Turns template text into nodes once, in the constructor, and renders those nodes on request.
 * Compilation runs the optional textual rewrites, then the lexer, then the parser, so a
 * constructed template has already been parsed. Rendering reads the nodes and writes to an
 * environment and an output buffer that belong to that call, unless the caller supplies the
 * environment. Hashing covers the parsed nodes, not the source text or the options.
 */
#include "templates/template.h"

#include <utility>

#include "base/utf.h"
#include "templates/interpreter.h"
#include "templates/lexer.h"
#include "templates/parser.h"

namespace templates {

namespace {

constexpr std::size_t kInitialOutputCapacity = 1024;

// U+000A to U+000D, U+0085, U+2028, U+2029: the characters that end a line on their own.
bool endsLine(char32_t scalar) {
  return (scalar >= U'\n' && scalar <= U'\r') || scalar == U'\u0085' || scalar == U'\u2028' ||
         scalar == U'\u2029';
}

// A line that starts with spaces and tabs and then "{%" or "{#" loses the spaces and tabs.
void appendStrippedLine(std::string& out, std::string_view line) {
  // npos means the line is empty or holds only spaces and tabs, and it is then kept as it is. The
  // size check stops a lone "{" at the end of a line from causing a read past it.
  const std::size_t indent = line.find_first_not_of(" \t");
  const bool blockTag = indent != std::string_view::npos && indent + 1 < line.size() &&
                        line[indent] == '{' && (line[indent + 1] == '%' || line[indent + 1] == '#');
  out.append(blockTag ? line.substr(indent) : line);
}

std::string stripBlockIndentation(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t lineStart = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t scalarStart = offset;
    const char32_t scalar = base::decodeUtf8(text, offset);
    if (!endsLine(scalar)) continue;
    appendStrippedLine(out, text.substr(lineStart, scalarStart - lineStart));
    // Whatever character ended the line, a line feed is written, which is the only ending the
    // trimBlocks patterns match.
    out += '\n';
    lineStart = offset;
  }
  appendStrippedLine(out, text.substr(lineStart));
  return out;
}

std::string removeAll(std::string text, std::string_view pattern, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  // The search resumes after each match, so "%}\n\n" keeps its second line feed. The pattern must
  // not be empty, or the search would never advance.
  for (std::size_t at = text.find(pattern); at != std::string::npos;
       at = text.find(pattern, from)) {
    out.append(text, from, at - from);
    out.append(replacement);
    from = at + pattern.size();
  }
  out.append(text, from);
  return out;
}

}  // namespace

void TemplateOptions::hashInto(base::Hasher& hasher) const {
  hasher.combine(lstripBlocks ? 1 : 0);
  hasher.combine(trimBlocks ? 1 : 0);
}

std::string Template::preprocess(std::string_view text, Options options) {
  std::string result = options.lstripBlocks ? stripBlockIndentation(text) : std::string(text);
  if (options.trimBlocks) {
    result = removeAll(std::move(result), "%}\n", "%}");
    result = removeAll(std::move(result), "#}\n", "#}");
  }
  return result;
}

Template::Template(std::string_view text, Options options)
    : nodes_(Parser::parse(Lexer::tokenize(preprocess(text, options)))) {}

std::string Template::render(const ValueDictionary& context, const EnvironmentPtr& environment,
                             const RenderLimits& limits) const {
  const EnvironmentPtr working = environment ? environment : Environment::make();
  // When the caller passed an environment, these entries stay in it after the render.
  for (const auto& [name, value] : context) working->set(name, value);
  // Declared before the output buffer, so it is destroyed after it, also when interpret throws.
  internal::RenderSession session(limits);
  const EnvironmentPtr scope = Environment::make(nullptr, working->variables());
  internal::ChargedText out;
  out.reserve(kInitialOutputCapacity);
  Interpreter::interpret(nodes_, scope, out);
  return out.release();
}

void Template::hashInto(base::Hasher& hasher) const {
  hasher.combine(static_cast<std::uint64_t>(nodes_.size()));
  for (const auto& node : nodes_) node.hashInto(hasher);
}

std::uint64_t Template::hashValue() const {
  base::Hasher hasher;
  hashInto(hasher);
  return hasher.finalize();
}

}  // namespace templates
