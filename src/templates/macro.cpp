#include "templates/macro.h"

#include <utility>

#include "templates/json_reader.h"
#include "templates/syntax_tree_coding.h"

namespace templates {

Macro::Macro(std::string name, std::vector<std::string> parameters, ExpressionDictionary defaults,
             Nodes body)
    : name_(std::move(name)),
      parameters_(std::move(parameters)),
      defaults_(std::move(defaults)),
      body_(std::move(body)) {}

bool operator==(const Macro& a, const Macro& b) {
  if (!internal::textEqual(a.name_, b.name_)) return false;
  if (a.parameters_.size() != b.parameters_.size()) return false;
  for (std::size_t i = 0; i < a.parameters_.size(); ++i) {
    if (!internal::textEqual(a.parameters_[i], b.parameters_[i])) return false;
  }
  return internal::dictionariesEqual(a.defaults_, b.defaults_) && a.body_ == b.body_;
}

void Macro::hashInto(base::Hasher& hasher) const {
  internal::hashText(hasher, name_);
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
    defaults[key] = nlohmann::ordered_json(templates::toJson(expression));
  }
  document["defaults"] = std::move(defaults);
  document["body"] = nlohmann::ordered_json(templates::toJson(body_));
  return document;
}

Macro Macro::fromJson(const nlohmann::json& document) {
  internal::JsonReader reader;
  const auto& object = reader.object(document, "Macro");
  std::string name;
  {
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
      defaults.set(key, expressionFromJson(expression));
    }
  }
  Nodes body;
  {
    const auto& list = reader.member(object, "body");
    auto scope = reader.enter("body");
    body = nodesFromJson(reader.array(list));
  }
  return Macro(std::move(name), std::move(parameters), std::move(defaults), std::move(body));
}

}  // namespace templates
