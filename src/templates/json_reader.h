#pragma once
// JsonReader: typed, path-tracking reads from a parsed JSON document, shared by the readers of
// serialized tokens and syntax trees. Each failure names the coding path of the value:
//
//   JsonReader reader;
//   const auto& payload = reader.object(document, "Expression");  // or TypeMismatchError
//   auto scope = reader.enter("_0");                              // path grows by "_0"
//
// Wording of the errors follows the usual keyed-decoder style ("No value associated with key
// \"_0\".", "Expected to decode String but found number instead.").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "templates/coding_errors.h"
#include "templates/value.h"

namespace templates::internal {

class JsonReader {
 public:
  // Pushes one path component for the lifetime of the scope.
  class Scope {
   public:
    Scope(JsonReader& reader, std::string component) : reader_(reader) {
      reader_.path_.push_back(std::move(component));
    }
    ~Scope() { reader_.path_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    JsonReader& reader_;
  };

  Scope enter(std::string key) { return Scope(*this, std::move(key)); }
  Scope enterIndex(std::size_t index) { return Scope(*this, "Index " + std::to_string(index)); }
  const std::vector<std::string>& path() const { return path_; }

  // The value must be an object / array (typeMismatch naming `subjectType` otherwise).
  const nlohmann::json& object(const nlohmann::json& value, std::string_view subjectType) const;
  const nlohmann::json& array(const nlohmann::json& value) const;

  // Member `key` of `object`: keyNotFound when missing, valueNotFound when null.
  const nlohmann::json& member(const nlohmann::json& object, std::string_view key) const;
  // Member `key`, or nothing when missing or null.
  const nlohmann::json* optionalMember(const nlohmann::json& object, std::string_view key) const;

  std::string string(const nlohmann::json& value) const;
  std::int64_t int64(const nlohmann::json& value) const;
  double number(const nlohmann::json& value) const;
  bool boolean(const nlohmann::json& value) const;

  [[noreturn]] void typeMismatch(std::string_view subjectType, const nlohmann::json& found) const;
  [[noreturn]] void typeMismatchWithDescription(std::string_view subjectType,
                                                const std::string& description) const;
  [[noreturn]] void dataCorrupted(const std::string& description) const;

 private:
  std::vector<std::string> path_;
};

// "object", "array", "string", "number", "boolean", "null".
std::string_view jsonKindName(const nlohmann::json& value);

// Builds a tree from JSON text in one pass, in time linear in the text, straight into the
// caller's own node types (a parsed document is never built first): objects keep their
// written key order, and a key written twice keeps its first place and takes its later value,
// as nlohmann's ordered_json does (whose own parsing searches an object's keys on every
// insert, quadratic in the number of keys). `Tree` supplies:
//
//   Node, List, Object                      the node types; List and Object start empty
//   Node null(), boolean(bool), integer(std::int64_t), unsignedInteger(std::uint64_t),
//        floating(double), string(std::string&&), list(List&&), object(Object&&)
//   void append(List&, Node&&);  void set(Object&, std::string&& key, Node&&)
//   std::size_t maxDepth;  [[noreturn]] void tooDeep()   (arrays and objects nest at most
//                                                          maxDepth levels)
//
// Syntax errors throw nlohmann's parse_error, as its own parsing does.
template <typename Tree>
class JsonTreeHandler {
 public:
  using Node = typename Tree::Node;
  using List = typename Tree::List;
  using Object = typename Tree::Object;

  explicit JsonTreeHandler(Tree& tree) : tree_(tree) {}

  bool null() { return add(tree_.null()); }
  bool boolean(bool value) { return add(tree_.boolean(value)); }
  bool number_integer(std::int64_t value) { return add(tree_.integer(value)); }
  bool number_unsigned(std::uint64_t value) { return add(tree_.unsignedInteger(value)); }
  bool number_float(double value, const std::string&) { return add(tree_.floating(value)); }
  bool string(std::string& value) { return add(tree_.string(std::move(value))); }
  bool binary(nlohmann::json::binary_t&) { return add(tree_.null()); }
  bool start_object(std::size_t) { return open<Object>(); }
  bool start_array(std::size_t) { return open<List>(); }
  bool key(std::string& key) {
    stack_.back().key = std::move(key);
    return true;
  }
  bool end_object() {
    Object object = std::move(std::get<Object>(stack_.back().container));
    stack_.pop_back();
    return add(tree_.object(std::move(object)));
  }
  bool end_array() {
    List list = std::move(std::get<List>(stack_.back().container));
    stack_.pop_back();
    return add(tree_.list(std::move(list)));
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

  Node result() { return std::move(*root_); }

 private:
  struct Frame {
    std::variant<List, Object> container;
    std::string key;
  };

  // The container is made in its frame, never moved there: moving an empty dictionary makes
  // GCC 12 warn about the hash index it does not have yet.
  template <typename Container>
  bool open() {
    if (stack_.size() >= tree_.maxDepth) tree_.tooDeep();
    stack_.emplace_back().container.template emplace<Container>();
    return true;
  }

  bool add(Node node) {
    if (stack_.empty()) {
      root_.emplace(std::move(node));
      return true;
    }
    Frame& top = stack_.back();
    if (auto* list = std::get_if<List>(&top.container))
      tree_.append(*list, std::move(node));
    else
      tree_.set(std::get<Object>(top.container), std::move(top.key), std::move(node));
    return true;
  }

  Tree& tree_;
  std::vector<Frame> stack_;
  std::optional<Node> root_;
};

template <typename Tree>
typename Tree::Node parseJsonTree(std::string_view text, Tree& tree) {
  JsonTreeHandler<Tree> handler(tree);
  nlohmann::json::sax_parse(text.begin(), text.end(), &handler);
  return handler.result();
}

// nlohmann::ordered_json from JSON text in linear time (see parseJsonTree), for documents
// from outside that may hold many keys; nested deeper than `maxDepth` levels throws
// std::runtime_error "JSON nested deeper than N levels".
nlohmann::ordered_json parseOrderedJson(std::string_view text, std::size_t maxDepth = 512);

}  // namespace templates::internal

namespace templates {

// Host data from JSON text, as valueFromJson reads a parsed document (objects keep their
// written key order; whole numbers that fit int64 are ints; null is null; nesting past
// kMaxValueDepth throws TemplateError), in time linear in the text.
Value valueFromJsonText(std::string_view text);

}  // namespace templates
