/*
 * Compares, hashes and converts to and from JSON a macro made of a name, parameter names, default
 * expressions and body nodes. Comparison and hashing walk the same four parts, so a part added to
 * one must be considered for the other. Writing and reading likewise share four keys, and a key
 * changed on one side breaks the round trip. The encoder for expressions and nodes yields a
 * key-sorted document, which is copied into the ordered type before it is stored.
 */
#include "templates/macro.h"

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "templates/json_reader.h"
#include "templates/syntax_tree_coding.h"

namespace templates {

namespace {

// Dispatches on the stored number type so that no value is narrowed: 9223372036854775808 is held
// as unsigned and would not fit the signed branch.
nlohmann::ordered_json scalarCopy(const nlohmann::json& scalar) {
  switch (scalar.type()) {
    case nlohmann::json::value_t::boolean:
      return scalar.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return scalar.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return scalar.get<std::uint64_t>();
    case nlohmann::json::value_t::number_float:
      return scalar.get<double>();
    case nlohmann::json::value_t::string:
      return scalar.get_ref<const std::string&>();
    default:
      return nullptr;  // the syntax tree's documents hold no other scalars
  }
}

// `source` as an ordered document with the same member order, made level by level on an
// explicit stack: a macro's serialized body is as deep as its syntax tree is tall, and the
// library's own conversion recurses through every level.
nlohmann::ordered_json orderedCopy(const nlohmann::json& source) {
  using Ordered = nlohmann::ordered_json;
  // A source node and the slot it fills. Both pointers are borrowed, so a slot's container must
  // have its final size before the slot is pushed.
  struct Pending {
    const nlohmann::json* from;
    Ordered* to;
  };
  Ordered root;
  std::vector<Pending> pending = {{&source, &root}};
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    if (next.from->is_object()) {
      // The ordered object looks keys up linearly, so adding members one by one would take
      // quadratic time and could move slots already handed out. Building from a range avoids both;
      // source keys are already unique.
      std::vector<std::pair<std::string, Ordered>> entries;
      entries.reserve(next.from->size());
      for (const auto& [key, value] : next.from->items()) entries.emplace_back(key, nullptr);
      *next.to = Ordered::object_t(std::make_move_iterator(entries.begin()),
                                   std::make_move_iterator(entries.end()));
      // The members are in place now; their addresses stay while they are filled.
      auto to = next.to->begin();
      // Both sides advance in lockstep, which pairs them correctly because the entries were
      // collected in this same order. For {"a":1,"b":[2,3]}, b is popped first and becomes two
      // nulls, then 3, 2 and finally 1 are filled in.
      for (auto from = next.from->begin(); from != next.from->end(); ++from, ++to) {
        pending.push_back({&*from, &*to});
      }
    } else if (next.from->is_array()) {
      *next.to = Ordered::array_t(next.from->size());
      for (std::size_t i = 0; i < next.from->size(); ++i) {
        pending.push_back({&(*next.from)[i], &(*next.to)[i]});
      }
    } else {
      *next.to = scalarCopy(*next.from);
    }
  }
  return root;
}

}  // namespace

Macro::Macro(std::string name, std::vector<std::string> parameters, ExpressionDictionary defaults,
             Nodes body)
    : name_(std::move(name)),
      parameters_(std::move(parameters)),
      defaults_(std::move(defaults)),
      body_(std::move(body)) {}

bool operator==(const Macro& a, const Macro& b) {
  // A record is equal to itself: the parser makes no NaN literal, the one cell unequal to
  // itself.
  if (&a == &b) return true;
  if (!internal::textEqual(a.name_, b.name_)) return false;
  if (a.parameters_.size() != b.parameters_.size()) return false;
  for (std::size_t i = 0; i < a.parameters_.size(); ++i) {
    // Parameters compare by position, so (a, b) differs from (b, a).
    if (!internal::textEqual(a.parameters_[i], b.parameters_[i])) return false;
  }
  return internal::dictionariesEqual(a.defaults_, b.defaults_) && a.body_ == b.body_;
}

void Macro::hashInto(base::Hasher& hasher) const {
  internal::hashText(hasher, name_);
  // The count precedes the items so that the end of the list is part of the hash.
  internal::hashCount(hasher, parameters_.size());
  for (const auto& parameter : parameters_) internal::hashText(hasher, parameter);
  internal::hashDictionary(hasher, defaults_);
  internal::hashCount(hasher, body_.size());
  for (const auto& node : body_) node.hashInto(hasher);
}

std::uint64_t Macro::hashValue() const {
  base::Hasher hasher;
  hashInto(hasher);
  return hasher.finalize();
}

nlohmann::ordered_json Macro::toJson() const {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["name"] = name_;
  document["parameters"] = parameters_;
  nlohmann::ordered_json defaults = nlohmann::ordered_json::object();
  for (const auto& [key, expression] : defaults_) {
    // The qualifier is needed: inside the class, the member toJson hides the free functions.
    defaults[key] = orderedCopy(templates::toJson(expression));
  }
  document["defaults"] = std::move(defaults);
  document["body"] = orderedCopy(templates::toJson(body_));
  return document;
}

Macro Macro::fromJson(const nlohmann::json& document) {
  internal::JsonReader reader;
  const auto& object = reader.object(document, "Macro");
  std::string name;
  {
    // The scope must be a named variable; a temporary would be destroyed before the value is read.
    auto scope = reader.enter("name");
    name = reader.string(reader.member(object, "name"));
  }
  std::vector<std::string> parameters;
  {
    const auto& list = reader.array(reader.member(object, "parameters"));
    auto scope = reader.enter("parameters");
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto item = reader.enterIndex(i);
      parameters.push_back(reader.string(list[i]));
    }
  }
  ExpressionDictionary defaults;
  {
    const auto& map = reader.member(object, "defaults");
    auto scope = reader.enter("defaults");
    reader.object(map, "Dictionary<String, Expression>");
    for (const auto& [key, expression] : map.items()) {
      auto item = reader.enter(key);
      // Objects in this JSON type iterate sorted by key, so defaults written as b, a are set as a,
      // b.
      defaults.set(key, expressionFromJson(expression));
    }
  }
  Nodes body;
  {
    const auto& list = reader.member(object, "body");
    auto scope = reader.enter("body");
    body = nodesFromJson(reader.array(list));
  }
  // The macro is built only here, so a throw while reading leaves no partial one.
  return Macro(std::move(name), std::move(parameters), std::move(defaults), std::move(body));
}

}  // namespace templates
