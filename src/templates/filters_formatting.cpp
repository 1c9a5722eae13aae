// The formatting and conversion filters: filesizeformat, xmlattr, string, trim, escape (e),
// tojson, abs, capitalize, center, float, int, list.

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/checked.h"
#include "base/graphemes.h"
#include "base/number_format.h"
#include "base/utf.h"
#include "templates/coding_errors.h"
#include "templates/filters.h"
#include "templates/filters_binding.h"
#include "templates/filters_text.h"
#include "templates/limits.h"
#include "templates/macro.h"
#include "templates/syntax_tree_coding.h"
#include "templates/template_error.h"

namespace templates {

using internal::bindFilter;
using internal::bindNothing;
using internal::FilterArgs;

namespace {

// JSON text of a value: compact ({"a":1,"b":[1,2]}) or pretty, two spaces per level:
//
//   {
//     "a": 1
//   }
//
// Object members keep their insertion order. A function, a non-finite double or text that is
// not UTF-8 cannot be written: write() then answers false and the text is unusable.
class JsonWriter {
 public:
  // The writer holds the text of one document: every write appends to out_ and nothing clears it,
  // so use a new writer for each value.
  explicit JsonWriter(bool pretty) : pretty_(pretty) {}

  // Appends the value by its kind and recurses through writeContainer for arrays and objects. The
  // level is the depth of the line the value starts on: its own closing bracket goes back to that
  // margin and its items sit one level deeper. A false from any depth is handed straight up, and
  // what was appended before it stays in out_.
  bool write(const Value& value, int level = 0) {
    switch (value.kind()) {
      case Value::Kind::boolean:
        out_ += value.asBool() ? "true" : "false";
        return true;
      case Value::Kind::int_:
        out_ += std::to_string(value.asInt());
        return true;
      case Value::Kind::double_:
        return writeDouble(value.asDouble());
      case Value::Kind::string:
        return writeString(value.asString());
      case Value::Kind::array:
        return writeContainer('[', ']', value.asArray(), level,
                              [&](const Value& item) { return write(item, level + 1); });
      case Value::Kind::object:
        return writeContainer('{', '}', value.asObject(), level, [&](const auto& entry) {
          const auto& [key, member] = entry;
          // The && stops at a key that cannot be written, so its member is never attempted.
          return writeKey(key) && write(member, level + 1);
        });
      case Value::Kind::macro:
        return writeMacro(value.asMacro(), level);
      case Value::Kind::null:
      case Value::Kind::undefined:
        out_ += "null";
        return true;
      case Value::Kind::function:
        return false;
    }
    // The switch has no default case; a value whose kind matches no case counts as unwritable.
    return false;
  }

  // Lets a caller transform the text, as tojson does with escapeNonAscii, without taking it out of
  // the writer.
  const std::string& text() const { return out_; }
  // The text, moved out: the result is held once.
  std::string take() { return std::move(out_); }

  // A syntax tree as its JSON document (syntax_tree_coding.h), written as it is read: a tree
  // is as tall as its longest chain, so its cells are opened on a stack, never by recursion,
  // and only the documents of the open cells exist at a time, charged to the render while
  // they do. A literal JSON cannot hold (a non-finite number) makes it unwritable.
  // Out of line: the values' own writing stays as small as it was.
  [[gnu::noinline]] bool writeTree(internal::TreeCell root, int level) {
    // Only an EncodingError becomes false. Errors of another type pass through to the caller, so
    // they are not mistaken for a tree that JSON cannot hold.
    try {
      return writeTreeCells(root, level);
    } catch (const EncodingError&) {
      return false;
    }
  }

 private:
  using Json = nlohmann::json;

  // What one open cell's document costs beyond its text: its map and the marks of its
  // sub-trees, generously.
  static constexpr std::size_t kCellDocumentBytes = 1024;
  // Counted once for each entry in the cell's subTrees: a cell with 3 sub-trees is charged 1024 +
  // 3 * 128 = 1408 bytes.
  static constexpr std::size_t kSubTreeBytes = 128;

  // One opened tree cell. Its document is shallow: where a sub-tree belongs it has a binary value
  // whose subtype is the index into subTrees. The charge lives in the cell, so it goes when the
  // cell is popped.
  struct Cell {
    Json document;
    std::vector<internal::TreeCell> subTrees;
    std::size_t openBelow;  // containers open when the cell's document was opened
    internal::HeldBytesCharge charge;
  };

  // Walks with two stacks: `open` has the containers whose closing bracket is still due, and
  // `cells` owns the documents those containers live in. Each turn either writes the pending value
  // or, when there is none, moves the innermost container on by one element or closes it.
  bool writeTreeCells(internal::TreeCell root, int level) {
    struct Open {
      const Json* container;
      Json::const_iterator next;
      int level;
    };
    // A deque keeps the documents in place while cells above them come and go.
    std::deque<Cell> cells;
    // Each entry points into a document owned by `cells`, so a cell may be popped only after all
    // its containers have left this stack.
    std::vector<Open> open;
    const auto openCell = [&](internal::TreeCell tree) {
      // The cell is put in place first and filled there, because the pointer returned below must
      // refer to the document inside the deque. It records how many containers are open now, which
      // later tells when the cell is finished.
      Cell& cell = cells.emplace_back(Cell{{}, {}, open.size(), internal::HeldBytesCharge()});
      cell.document = internal::shallowCaseDocument(tree, cell.subTrees);
      cell.charge.add(kCellDocumentBytes + cell.subTrees.size() * kSubTreeBytes);
      return &cell.document;
    };
    const Json* value = openCell(root);
    while (true) {
      if (value != nullptr) {
        // A binary value stands for a sub-tree: subtype 1 opens subTrees[1] of the innermost cell.
        // The new document is then looked at in the next turn with the level unchanged, so it is
        // laid out exactly where the mark stood. This test must come before the scalar branch,
        // which would otherwise dump the mark itself.
        if (value->is_binary()) {
          value = openCell(cells.back().subTrees.at(value->get_binary().subtype()));
          continue;
        }
        // A container only gets its opening bracket here. Its elements are written in later turns,
        // which is what replaces recursion.
        if (value->is_structured()) {
          out_.push_back(value->is_object() ? '{' : '[');
          open.push_back({value, value->cbegin(), level});
        } else if (!writeJsonScalar(*value)) {
          return false;
        }
        // The value is dealt with; from here the innermost open container decides what comes next.
        value = nullptr;
      }
      // With no container left the root is complete. This also ends the walk for a root that is a
      // lone scalar.
      if (open.empty()) return true;
      Open& top = open.back();
      if (top.next == top.container->cend()) {
        // An empty container closes on the same line, as {} or [], just as in writeContainer.
        if (!top.container->empty()) newline(top.level);
        out_.push_back(top.container->is_object() ? '}' : ']');
        open.pop_back();
        // The cell is done once the stack is back to the height it had when the cell was opened.
        // For example, a cell opened under 2 containers raises the count to 3 or more, and closing
        // its outermost container brings it back to 2. Popping the container first matters, since
        // its pointers lead into this cell's document.
        if (open.size() == cells.back().openBelow) cells.pop_back();
        continue;
      }
      if (top.next != top.container->cbegin()) out_.push_back(',');
      newline(top.level + 1);
      if (top.container->is_object()) {
        if (!writeString(top.next.key())) return false;
        out_ += pretty_ ? ": " : ":";
      }
      // The element stays in the document, so a pointer to it is enough. The iterator moves on
      // before the next turn because opening a container there pushes onto `open`, which may
      // reallocate and leave `top` dangling.
      value = &*top.next;
      level = top.level + 1;
      ++top.next;
      // Checked after each step, so a document too large is refused while it grows and not after
      // it is finished.
      internal::requireSize(out_.size());
    }
  }

  // {"name": ..., "parameters": [...], "defaults": {...}, "body": [...]}, in that order, the
  // defaults in declaration order.
  [[gnu::noinline]] bool writeMacro(const Macro& macro, int level) {
    // The order here is the order in the text. Each name but "body" has its own branch below, and
    // a name without one would be written as the body.
    static constexpr std::string_view kMembers[] = {"name", "parameters", "defaults", "body"};
    return writeContainer('{', '}', kMembers, level, [&](std::string_view member) {
      if (!writeKey(std::string(member))) return false;
      if (member == "name") return writeString(macro.name());
      if (member == "parameters") {
        return writeContainer('[', ']', macro.parameters(), level + 1,
                              [&](const std::string& name) { return writeString(name); });
      }
      if (member == "defaults") {
        return writeContainer('{', '}', macro.defaults(), level + 1, [&](const auto& entry) {
          const auto& [name, expression] = entry;
          return writeKey(name) && writeTree(&expression, level + 2);
        });
      }
      return writeContainer('[', ']', macro.body(), level + 1,
                            [&](const Node& node) { return writeTree(&node, level + 2); });
    });
  }

  // The separator has a space only in pretty text: "a": 1 against "a":1.
  bool writeKey(const std::string& key) {
    if (!writeString(key)) return false;
    out_ += pretty_ ? ": " : ":";
    return true;
  }

  template <typename JsonValue>
  bool writeJsonScalar(const JsonValue& json) {
    switch (json.type()) {
      case nlohmann::json::value_t::string:
        return writeString(json.template get_ref<const std::string&>());
      case nlohmann::json::value_t::number_float:
        return writeDouble(json.template get<double>());
      default:
        out_ += json.dump();
        return true;
    }
  }

  bool writeDouble(double number) {
    // JSON has no notation for NaN or the infinities.
    if (!std::isfinite(number)) return false;
    out_ += base::formatDouble(number);
    return true;
  }

  bool writeString(const std::string& text) {
    // Checked before anything is appended, so a bad string leaves no partial quote behind.
    if (!base::isValidUtf8(text)) return false;
    internal::appendJsonString(out_, text);
    internal::requireSize(out_.size());
    return true;
  }

  template <typename Range, typename WriteItem>
  bool writeContainer(char open, char close, const Range& items, int level, WriteItem writeItem) {
    out_.push_back(open);
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_.push_back(',');
      first = false;
      newline(level + 1);
      if (!writeItem(item)) return false;
      internal::requireSize(out_.size());
    }
    // Only a container that had items puts its closing bracket on a new line; an empty one stays
    // [] or {}.
    if (!first) newline(level);
    out_.push_back(close);
    return true;
  }

  // Does nothing for compact text, so callers need not ask. In pretty text, level 3 appends a line
  // break and 3 * 2 = 6 spaces, and the 7 bytes are checked against the limit before they are
  // added.
  void newline(int level) {
    constexpr std::size_t kIndentWidth = 2;
    if (!pretty_) return;
    // Deep nesting makes long margins: an item's margin alone may not outgrow the limit.
    internal::requireSizeSum(out_.size(), 1 + static_cast<std::size_t>(level) * kIndentWidth);
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(level) * kIndentWidth, ' ');
  }

  bool pretty_;
  std::string out_;
};

// In markup each of these four characters would end the attribute name or the tag, so the rest of
// the key would be read as something else.
bool hasForbiddenAttributeCharacter(std::string_view key) {
  return key.find_first_of(" />=") != std::string_view::npos;
}

}  // namespace

// Gives an empty string for a tree that cannot be written. No JSON document is empty, so the
// caller can tell the two apart.
std::string internal::compactJsonText(const Expression& tree) {
  JsonWriter writer(false);
  if (!writer.writeTree(&tree, 0)) return {};
  return writer.take();
}

// Answers "" both for a value that is not a number and when fileSize has no result.
Value Filters::filesizeformat(FilterArgs args, const ValueDictionary& kwargs,
                              const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"binary"};
  if (args.empty()) return Value("");
  const BoundArguments bound = bindFilter(args, kwargs, kParameters, {{"binary", false}});
  if (!args[0].isNumber()) return Value("");
  return Value(internal::fileSize(args[0].asNumber(), bound["binary"].isTruthy()).value_or(""));
}

// Builds name="value" pairs in the object's insertion order. The input {"class": "a", "id": null,
// "rel": "b"} gives class="a" rel="b" with one space in front, or none when autospace is falsy.
Value Filters::xmlattr(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"autospace"};
  if (args.empty() || !args[0].isObject()) return Value("");
  const BoundArguments bound = bindFilter(args, kwargs, kParameters, {{"autospace", true}});
  std::string out;
  for (const auto [key, value] : args[0].asObject()) {
    // Skipped before the key is checked, so a forbidden character in the key of a null or
    // undefined member raises no error.
    if (value.isNull() || value.isUndefined()) continue;
    if (hasForbiddenAttributeCharacter(key))
      throw TemplateError::runtime("Invalid character in XML attribute key: '" + key + "'");
    // A non-empty `out` means a pair has already been written, which also holds after skipped
    // members.
    if (!out.empty()) out.push_back(' ');
    out += key;
    out += "=\"";
    out += internal::attributeEscape(value.description());
    out.push_back('"');
    internal::requireSize(out.size());
  }
  // The leading space lets the result follow a tag name directly. Without any pair nothing is
  // added.
  if (bound["autospace"].isTruthy() && !out.empty()) out.insert(out.begin(), ' ');
  return Value(std::move(out));
}

Value Filters::string(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  if (args.empty()) return Value("");
  bindNothing(args, kwargs);
  // A string comes back as the value it is; other kinds are turned into their description.
  if (args[0].isString()) return args[0];
  return Value(args[0].description());
}

Value Filters::trim(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"chars"};
  if (args.empty() || !args[0].isString()) return Value("");
  const BoundArguments bound = bindFilter(args, kwargs, kParameters, {{"chars", Value::null()}});
  return Value(internal::trim(args[0].asString(), internal::optionalString(bound["chars"])));
}

// Binds here first because forceescape returns "" for a non-string before it reaches its own
// binding.
Value Filters::escape(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr& env) {
  bindNothing(args, kwargs);
  return forceescape(args, kwargs, env);
}

// Never fails because of the value: one that cannot be written gives the text null, and the
// partial text is dropped with the writer.
Value Filters::tojson(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"indent", "ensure_ascii"};
  static const Value kNull("null");
  if (args.empty()) return kNull;
  const BoundArguments bound =
      bindFilter(args, kwargs, kParameters, {{"indent", Value::null()}, {"ensure_ascii", true}});
  const Value& indent = bound["indent"];
  // The indent only switches pretty text on: an int of 1 or more does, and 4 still yields two
  // spaces per level. Zero, null and other kinds give compact text.
  JsonWriter writer(indent.isInt() && indent.asInt() >= 1);
  if (!writer.write(args[0])) return kNull;
  // On by default. The escaping makes a second string from the finished text; without it the text
  // is moved out and no copy is made.
  if (bound["ensure_ascii"].isTruthy()) return Value(internal::escapeNonAscii(writer.text()));
  return Value(writer.take());
}

Value Filters::abs(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  if (args.empty()) return Value(0);
  bindNothing(args, kwargs);
  const Value& value = args[0];
  if (value.isInt()) {
    const std::int64_t n = value.asInt();
    if (n >= 0) return value;
    // The lowest 64-bit integer, -9223372036854775808, has no positive counterpart, so it raises
    // an error where a plain negation would overflow.
    const std::optional<std::int64_t> negated = base::checkedNeg(n);
    if (!negated)
      throw TemplateError::runtime("Integer overflow in abs(" + value.description() + ")");
    return Value(*negated);
  }
  if (value.isDouble()) return Value(std::fabs(value.asDouble()));
  throw TemplateError::runtime("abs filter requires number or integer");
}

Value Filters::capitalize(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  if (args.empty() || !args[0].isString()) return Value("");
  bindNothing(args, kwargs);
  return Value(internal::capitalize(args[0].asString()));
}

Value Filters::center(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"width"};
  if (args.empty()) return Value("");
  // Returned before the width is looked at, so a missing width is reported only for strings.
  if (!args[0].isString()) return args[0];
  const BoundArguments bound = bindFilter(args, kwargs, kParameters);
  if (!bound["width"].isInt())
    throw TemplateError::runtime("center filter requires width parameter");
  return Value(internal::center(args[0].asString(), bound["width"].asInt()));
}

Value Filters::float_(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"default"};
  if (args.empty()) return Value(0.0);
  const BoundArguments bound = bindFilter(args, kwargs, kParameters, {{"default", 0.0}});
  const Value& value = args[0];
  if (value.isNumber()) return Value(value.asNumber());
  if (value.isString()) {
    if (const std::optional<double> parsed = internal::parseDouble(value.asString()))
      return Value(*parsed);
  }
  // Reached by text that does not parse and by the remaining kinds. The default is returned as it
  // was given, without conversion to a double.
  return bound["default"];
}

Value Filters::int_(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"default", "base"};
  constexpr std::int64_t kDecimal = 10;
  if (args.empty()) return Value(0);
  const BoundArguments bound =
      bindFilter(args, kwargs, kParameters, {{"default", 0}, {"base", kDecimal}});
  const Value& value = args[0];
  std::optional<std::int64_t> converted;
  if (value.isInt())
    converted = value.asInt();
  else if (value.isDouble())
    converted = base::checkedToInt64(value.asDouble());
  else if (value.isString())
    converted =
        internal::parseIntegerText(value.asString(), internal::intOr(bound["base"], kDecimal));
  // The default covers failed conversions and kinds that none of the branches took, and it may be
  // of any kind.
  return converted ? Value(*converted) : bound["default"];
}

Value Filters::list(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  if (args.empty()) return internal::emptyArray();
  bindNothing(args, kwargs);
  const Value& value = args[0];
  switch (value.kind()) {
    case Value::Kind::array:
      return value;
    case Value::Kind::object: {
      const ValueDictionary& entries = value.asObject();
      Values values;
      internal::reserveValues(values, entries.size());
      // Only the members are listed, in insertion order; the keys are dropped.
      for (const auto [key, member] : entries) values.push_back(member);
      return Value(std::move(values));
    }
    case Value::Kind::string: {
      // Counted before the characters are gathered, so an oversized list is never built.
      internal::requireSize(base::graphemeCount(value.asString()), sizeof(Value));
      // Splits by grapheme, so a letter with a combining mark is one element. The views point into
      // the string held by args[0], which outlives this block.
      const std::vector<std::string_view> characters = base::graphemes(value.asString());
      Values values;
      values.reserve(characters.size());
      for (const std::string_view character : characters) values.emplace_back(character);
      return Value(std::move(values));
    }
    default:
      return internal::emptyArray();
  }
}

namespace internal {

// Ties the names used in templates to the methods. "e" and "escape" share one method, and float_
// and int_ carry an underscore because the plain names are C++ keywords.
void addFormattingFilters(FilterTable& table) {
  table.add("filesizeformat", &Filters::filesizeformat);
  table.add("xmlattr", &Filters::xmlattr);
  table.add("string", &Filters::string);
  table.add("trim", &Filters::trim);
  table.add("escape", &Filters::escape);
  table.add("e", &Filters::escape);
  table.add("tojson", &Filters::tojson);
  table.add("abs", &Filters::abs);
  table.add("capitalize", &Filters::capitalize);
  table.add("center", &Filters::center);
  table.add("float", &Filters::float_);
  table.add("int", &Filters::int_);
  table.add("list", &Filters::list);
}

}  // namespace internal

}  // namespace templates
