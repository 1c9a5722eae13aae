/*
 * Converts syntax trees to nlohmann::json documents and back. A cell becomes an object with one
 * case key, whose payload sits under `_0`, `_1` or named keys. Writing goes from toJson to
 * writeTree, whose explicit stack keeps tall trees off the call stack. Reading goes from the
 * ...FromJson functions to a fresh TreeReader, which recurses through readCase under a depth
 * limit. Payload writers and read functions must agree on the keys and on which may be absent, so
 * a new case needs a change on both sides.
 */
#include "templates/syntax_tree_coding.h"

#include <cmath>

#include "base/number_format.h"
#include "templates/json_reader.h"
#include "templates/parser.h"
#include "templates/syntax_tree_walk.h"

namespace templates {

namespace {

using Json = nlohmann::json;

// Depth is counted in case documents, not in template nesting: a node holding a statement holding
// another node takes three levels. Raising the parser's limit therefore needs a decoding limit
// more than three times as large, or the build stops here.
static_assert(kMaxDecodingDepth > 3 * Parser::kMaxNestingDepth + 2,
              "every tree the parser returns must read back from its serialized form");

// Reported by readCase both when no known case name is among the keys and when several are.
constexpr std::string_view kInvalidKeyCount = "Invalid number of keys found, expected one.";

// ---------------------------------------------------------------------------------------------
// Writing

Json caseDocument(std::string_view caseName, Json payload) {
  // An Integer of 5 becomes an object whose single key is its case name, holding {"_0": 5}.
  Json document = Json::object();
  document[std::string(caseName)] = std::move(payload);
  return document;
}

// nlohmann::json would dump NaN or an infinity as null and lose the value silently, so both are
// refused here. In writeTree the throw comes while the cell is being listed, before any part of it
// is written.
Json encodeNumber(double value) {
  if (!std::isfinite(value)) {
    throw EncodingError("Unable to encode the non-finite number " + base::formatDouble(value) +
                        " in JSON.");
  }
  return value;
}

// A tree is written bottom-up on an explicit stack, never by recursion through its height:
// a case document is written once its sub-trees' documents are done. The writer of a case
// runs twice over the same payload: first to list the sub-trees it asks for, then again to
// take their finished documents in that same order.
using Tree = internal::TreeCell;

// Stands between the payload writers and their sub-trees, so that one writer serves both runs. The
// constructor picks the mode: with listed_ set it lists, otherwise it takes from done_. It keeps
// pointers to the caller's vectors, which must outlive it, and a writer must ask for the same
// sub-trees in the same order in both modes.
class SubDocuments {
 public:
  // Listing: remembers the sub-tree and answers a placeholder, marked with the sub-tree's
  // position in the list when `marked`.
  SubDocuments(std::vector<Tree>& listed, bool marked = false)  // NOLINT
      : listed_(&listed), marked_(marked) {}
  // Taking: answers the finished documents in the order they were listed.
  SubDocuments(std::vector<Json>& done) : done_(&done) {}  // NOLINT

  // The list keeps these addresses, so the tree must stay alive and unmoved until its documents
  // are written.
  Json operator()(const Expression& e) { return take(&e); }
  Json operator()(const Statement& s) { return take(&s); }
  Json operator()(const Node& n) { return take(&n); }

 private:
  Json take(Tree tree) {
    if (listed_) {
      listed_->push_back(tree);
      // The entry was appended just above, so the first sub-tree listed gets mark 0 and the second
      // mark 1.
      if (marked_) return internal::subTreeMark(listed_->size() - 1);
      return nullptr;
    }
    // Each finished document is moved out once. A writer that asked for more sub-trees than it had
    // listed would index past the end of done_.
    return std::move((*done_)[next_++]);
  }

  std::vector<Tree>* listed_ = nullptr;
  bool marked_ = false;
  std::vector<Json>* done_ = nullptr;
  std::size_t next_ = 0;
};

// Calls `sub` from the first element to the last, which fixes the sub-trees' positions. An empty
// list becomes an empty array, not a missing key.
template <typename Trees>
Json encodeList(SubDocuments& sub, const Trees& trees) {
  Json array = Json::array();
  for (const auto& tree : trees) array.push_back(sub(tree));
  return array;
}

Json encodeNames(const std::vector<std::string>& names) {
  Json array = Json::array();
  for (const std::string& name : names) array.push_back(name);
  return array;
}

// Alternating key, value, key, value ... in the dictionary's order.
Json encodeDictionary(SubDocuments& sub, const ExpressionDictionary& dictionary) {
  // An array keeps the dictionary's order, which the sorted keys of a default nlohmann::json
  // object would lose. Two entries give four elements with the keys at offsets 0 and 2, the layout
  // that TreeReader::dictionary steps through.
  Json array = Json::array();
  for (const auto& [key, value] : dictionary) {
    array.push_back(key);
    array.push_back(sub(value));
  }
  return array;
}

// Here the names become object keys, which nlohmann::json sorts, so the document does not record
// the order of the keywords. Sub-trees are still listed and taken in the order of `keywords`
// itself, the same in both runs.
Json encodeKeywords(SubDocuments& sub, const KeywordArguments& keywords) {
  Json object = Json::object();
  for (const auto& [name, value] : keywords) object[name] = sub(value);
  return object;
}

// Builds the payload only; CaseDocumentWriter puts the case name around it. Several `sub` calls in
// one expression sit inside braced lists, whose elements C++ evaluates from left to right, so
// listing and taking meet the sub-trees in one order. Plain function arguments would not give that
// guarantee.
struct ExpressionPayloadWriter {
  SubDocuments& sub;

  Json operator()(const Expression::String& e) const { return {{"_0", e.value}}; }
  Json operator()(const Expression::Number& e) const { return {{"_0", encodeNumber(e.value)}}; }
  Json operator()(const Expression::Integer& e) const { return {{"_0", e.value}}; }
  Json operator()(const Expression::Boolean& e) const { return {{"_0", e.value}}; }
  // There are no fields, yet the payload is an empty object rather than null, because readCase
  // asks for an object whatever the case.
  Json operator()(const Expression::Null&) const { return Json::object(); }
  Json operator()(const Expression::Array& e) const { return {{"_0", encodeList(sub, e.items)}}; }
  Json operator()(const Expression::Tuple& e) const { return {{"_0", encodeList(sub, e.items)}}; }
  Json operator()(const Expression::Object& e) const {
    return {{"_0", encodeDictionary(sub, e.entries)}};
  }
  Json operator()(const Expression::Identifier& e) const { return {{"_0", e.name}}; }
  Json operator()(const Expression::Unary& e) const {
    return {{"_0", toJson(e.op)}, {"_1", sub(e.operand)}};
  }
  Json operator()(const Expression::Binary& e) const {
    // The operator is finished text and does not pass through `sub`, so a Binary lists two
    // sub-trees: left at position 0 and right at 1.
    return {{"_0", toJson(e.op)}, {"_1", sub(e.left)}, {"_2", sub(e.right)}};
  }
  Json operator()(const Expression::Ternary& e) const {
    Json payload = {{"_0", sub(e.value)}, {"test", sub(e.test)}};
    // A missing alternate leaves its key out, and optionalExpressionField turns the missing key
    // back into an empty optional.
    if (e.alternate) payload["alternate"] = sub(*e.alternate);
    return payload;
  }
  Json operator()(const Expression::Call& e) const {
    return {{"_0", sub(e.callee)},
            {"_1", encodeList(sub, e.arguments)},
            {"_2", encodeKeywords(sub, e.keywordArguments)}};
  }
  Json operator()(const Expression::Member& e) const {
    return {{"_0", sub(e.object)}, {"_1", sub(e.property)}, {"computed", e.computed}};
  }
  Json operator()(const Expression::Slice& e) const {
    // A slice with only a start has the keys `_0` and `start`. Absent bounds are neither listed
    // nor written, so positions count only the parts that exist.
    Json payload = {{"_0", sub(e.object)}};
    if (e.start) payload["start"] = sub(*e.start);
    if (e.stop) payload["stop"] = sub(*e.stop);
    if (e.step) payload["step"] = sub(*e.step);
    return payload;
  }
  Json operator()(const Expression::Filter& e) const {
    // Positions run on across the fields: with one argument and one keyword, the operand is 0, the
    // argument 1 and the keyword's value 2.
    return {{"_0", sub(e.operand)},
            {"_1", e.name},
            {"_2", encodeList(sub, e.arguments)},
            {"_3", encodeKeywords(sub, e.keywordArguments)}};
  }
  Json operator()(const Expression::Test& e) const {
    return {{"_0", sub(e.operand)},
            {"_1", e.name},
            {"_2", encodeList(sub, e.arguments)},
            {"negated", e.negated}};
  }
};

// Keeps the same evaluation order rule as ExpressionPayloadWriter. Bodies are lists of nodes, so a
// statement reaches further statements only through nodes.
struct StatementPayloadWriter {
  SubDocuments& sub;

  Json operator()(const Statement::Program& s) const { return {{"_0", encodeList(sub, s.body)}}; }
  Json operator()(const Statement::Set& s) const {
    Json payload = {{"target", sub(s.target)}};
    if (s.value) payload["value"] = sub(*s.value);
    // Written even when the body is empty, since readStatementSet requires this key while `value`
    // may be missing.
    payload["body"] = encodeList(sub, s.body);
    return payload;
  }
  Json operator()(const Statement::If& s) const {
    return {
        {"_0", sub(s.test)}, {"_1", encodeList(sub, s.body)}, {"_2", encodeList(sub, s.alternate)}};
  }
  Json operator()(const Statement::For& s) const {
    // The loop variable has a case document of its own but no sub-trees, so toJson writes it whole
    // in both runs.
    Json payload = {{"_0", toJson(s.loopVar)},
                    {"_1", sub(s.iterable)},
                    {"_2", encodeList(sub, s.body)},
                    {"_3", encodeList(sub, s.defaultBlock)}};
    // Asked for last, so the test takes the position after the iterable, the body and the default
    // block.
    if (s.test) payload["test"] = sub(*s.test);
    return payload;
  }
  Json operator()(const Statement::Macro& s) const {
    return {{"_0", s.name},
            {"_1", encodeNames(s.parameters)},
            {"_2", encodeDictionary(sub, s.defaults)},
            {"_3", encodeList(sub, s.body)}};
  }
  Json operator()(const Statement::Break&) const { return Json::object(); }
  Json operator()(const Statement::Continue&) const { return Json::object(); }
  Json operator()(const Statement::Call& s) const {
    Json payload = {{"callable", sub(s.callable)}};
    // An absent list and an empty one stay distinct: the first leaves the key out, the second
    // writes [].
    if (s.callerArgs) payload["callerArgs"] = encodeList(sub, *s.callerArgs);
    payload["body"] = encodeList(sub, s.body);
    return payload;
  }
  Json operator()(const Statement::Filter& s) const {
    return {{"filterExpr", sub(s.filterExpr)}, {"body", encodeList(sub, s.body)}};
  }
  Json operator()(const Statement::Generation& s) const {
    return {{"_0", encodeList(sub, s.body)}};
  }
};

// An expression or statement in a node is wrapped twice: the node's case document holds, under
// `_0`, the case document of the expression or statement, which counts as a sub-tree of its own.
struct NodePayloadWriter {
  SubDocuments& sub;

  Json operator()(const Node::Text& n) const { return {{"_0", n.value}}; }
  Json operator()(const Expression& e) const { return {{"_0", sub(e)}}; }
  Json operator()(const Statement& s) const { return {{"_0", sub(s)}}; }
  Json operator()(const Node::Comment& n) const { return {{"_0", n.value}}; }
};

// The case document of `tree`, its sub-trees' documents taken from (or listed into) `sub`.
struct CaseDocumentWriter {
  SubDocuments& sub;

  // A Tree holds a pointer to one of three cell types, so the choice is made twice: here by cell
  // type, then by the case inside the cell's variant.
  Json operator()(const Expression* e) const {
    return caseDocument(caseName(e->kind()),
                        std::visit(ExpressionPayloadWriter{sub}, e->variant()));
  }
  Json operator()(const Statement* s) const {
    return caseDocument(caseName(s->kind()), std::visit(StatementPayloadWriter{sub}, s->variant()));
  }
  Json operator()(const Node* n) const {
    return caseDocument(caseName(n->kind()), std::visit(NodePayloadWriter{sub}, n->variant()));
  }
};

// Run once per cell, before its payload is listed; the taking run in writeTree does not repeat it.
void visit(Tree tree) {
  std::visit([](const auto* cell) { internal::visitCell(internal::TreeItem(*cell)); }, tree);
}

// For a Binary with two leaf operands, open(root) lists two sub-trees with none done. The loop
// opens the left leaf, which lists nothing, so it is written and popped at once and becomes
// done[0] of the root; the right leaf becomes done[1]. With two of two done the root is written,
// the stack is empty and the document is returned. Call depth does not grow with the tree's
// height.
Json writeTree(Tree root) {
  struct Pending {
    Tree tree;
    std::vector<Tree> subTrees;
    // Filled in the order of subTrees, so done.size() is also the index of the next sub-tree to
    // open.
    std::vector<Json> done;
  };
  std::vector<Pending> stack;
  const auto open = [&stack](Tree tree) {
    visit(tree);
    Pending pending{tree, {}, {}};
    // The listing points into `pending`, so the visit must finish before `pending` is moved onto
    // the stack. The document it returns holds null placeholders and is dropped.
    SubDocuments listing(pending.subTrees);
    std::visit(CaseDocumentWriter{listing}, tree);
    stack.push_back(std::move(pending));
  };
  open(root);
  while (true) {
    Pending& top = stack.back();
    if (top.done.size() < top.subTrees.size()) {
      // The push inside open() may reallocate the stack and leave `top` dangling, so the loop
      // starts over and fetches it again.
      open(top.subTrees[top.done.size()]);
      continue;
    }
    SubDocuments taking(top.done);
    // Taking moves documents out of top.done, so this one must be complete before the entry that
    // owns them is popped.
    Json document = std::visit(CaseDocumentWriter{taking}, top.tree);
    stack.pop_back();
    if (stack.empty()) return document;
    // After the pop, back() is the parent that opened this tree, so its documents arrive in listed
    // order.
    stack.back().done.push_back(std::move(document));
  }
}

}  // namespace

// An empty binary value whose subtype carries the position. No payload writer here produces a
// binary value, so a mark cannot be mistaken for content.
nlohmann::json internal::subTreeMark(std::size_t position) {
  return Json::binary({}, static_cast<std::uint64_t>(position));
}

// Writes one level only: sub-trees appear as marks, and mark n stands for subTrees[n]. The list is
// cleared first because positions come from its size and would otherwise not start at 0.
nlohmann::json internal::shallowCaseDocument(TreeCell cell, std::vector<TreeCell>& subTrees) {
  visit(cell);
  subTrees.clear();
  SubDocuments marking(subTrees, true);
  return std::visit(CaseDocumentWriter{marking}, cell);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Reading

class TreeReader {
 public:
  // A node, expression, statement or loop variable is a case document and costs one level of
  // depth; the lists are plain arrays and cost none themselves.
  Node node(const Json& value);
  Nodes nodes(const Json& value);
  Expression expression(const Json& value);
  Expressions expressions(const Json& value);
  Statement statement(const Json& value);
  Statement::LoopVar loopVar(const Json& value);
  Expression::UnaryOp unaryOp(const Json& value);
  Expression::BinaryOp binaryOp(const Json& value);

 private:
  // One level of case-document nesting, held while a case document is read.
  class Depth {
   public:
    // A throw at the limit leaves the count unchanged, as it must, because the destructor of an
    // object whose constructor threw does not run.
    explicit Depth(TreeReader& owner) : owner_(owner) {
      if (owner_.depth_ >= kMaxDecodingDepth) {
        owner_.reader_.dataCorrupted("Nesting too deep: more than " +
                                     std::to_string(kMaxDecodingDepth) + " nested case documents");
      }
      ++owner_.depth_;
    }
    // Runs during a throw as well, so the count matches the open case documents however reading
    // ends.
    ~Depth() { --owner_.depth_; }
    // A copy would lower the count a second time when destroyed.
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;

   private:
    TreeReader& owner_;
  };

  // Finds the one key of `value` that names a case (the names of `caseCount` cases of type
  // `subject`, given by `nameOf`) and reads `read(caseIndex, payload)` inside it.
  template <typename NameOf, typename Read>
  auto readCase(const Json& value, std::string_view subject, std::size_t caseCount, NameOf nameOf,
                Read read) {
    // Taken before the value is looked at and held until `read` has returned, so it covers all the
    // recursion below this document.
    Depth depth(*this);
    const Json& object = reader_.object(value, subject);
    std::size_t recognised = 0;
    std::size_t caseIndex = 0;
    const std::string* caseKey = nullptr;
    const Json* payload = nullptr;
    for (auto entry = object.begin(); entry != object.end(); ++entry) {
      for (std::size_t i = 0; i < caseCount; ++i) {
        // Keys that name no case are skipped, so one known key beside unknown ones is accepted,
        // while none or two known ones fail below. The saved pointers stay valid because the
        // document is const and outlives the read.
        if (entry.key() == nameOf(i)) {
          ++recognised;
          caseIndex = i;
          caseKey = &entry.key();
          payload = &entry.value();
        }
      }
    }
    if (recognised != 1) {
      // With nothing recognised, caseKey and payload are still null, so the lines below depend on
      // this call not returning.
      reader_.typeMismatchWithDescription(subject, std::string(kInvalidKeyCount));
    }
    auto scope = reader_.enter(*caseKey);
    // The payload must be an object even for cases without fields, which is why the writers give
    // those an empty object.
    return read(caseIndex, reader_.object(*payload, "Dictionary"));
  }

  // Reads a required member. The scope object lives until `read` has returned, so the key stays
  // entered for everything below it.
  template <typename Read>
  auto field(const Json& payload, std::string_view key, Read read) {
    const Json& value = reader_.member(payload, key);
    auto scope = reader_.enter(std::string(key));
    return read(value);
  }

  // Like field(), but a null pointer from optionalMember gives nullopt without calling `read`. The
  // call in the return type is not evaluated; it only names what `read` answers.
  template <typename Read>
  auto optionalField(const Json& payload, std::string_view key, Read read)
      -> std::optional<decltype(read(payload))> {
    const Json* value = reader_.optionalMember(payload, key);
    if (value == nullptr) return std::nullopt;
    auto scope = reader_.enter(std::string(key));
    return read(*value);
  }

  // These shorthands close the recursion: a field leads to expression() or nodes(), which lead
  // back through readCase to the fields of the next level.
  Expression expressionField(const Json& payload, std::string_view key) {
    return field(payload, key, [this](const Json& v) { return expression(v); });
  }
  std::optional<Expression> optionalExpressionField(const Json& payload, std::string_view key) {
    return optionalField(payload, key, [this](const Json& v) { return expression(v); });
  }
  Expressions expressionsField(const Json& payload, std::string_view key) {
    return field(payload, key, [this](const Json& v) { return expressions(v); });
  }
  Nodes nodesField(const Json& payload, std::string_view key) {
    return field(payload, key, [this](const Json& v) { return nodes(v); });
  }
  std::string stringField(const Json& payload, std::string_view key) {
    return field(payload, key, [this](const Json& v) { return reader_.string(v); });
  }
  bool boolField(const Json& payload, std::string_view key) {
    return field(payload, key, [this](const Json& v) { return reader_.boolean(v); });
  }

  std::vector<std::string> names(const Json& value);
  ExpressionDictionary dictionary(const Json& value);
  KeywordArguments keywords(const Json& value);

  // One function per case, kept out of line on purpose: the reader recurses once per level
  // of the document, and a single function holding every case's locals would make each
  // level's stack frame many times larger (notably under sanitizers).
  Expression expressionCase(std::size_t caseIndex, const Json& payload);
  Statement statementCase(std::size_t caseIndex, const Json& payload);
  Expression readExpressionString(const Json& payload);
  Expression readExpressionNumber(const Json& payload);
  Expression readExpressionInteger(const Json& payload);
  Expression readExpressionBoolean(const Json& payload);
  Expression readExpressionArray(const Json& payload);
  Expression readExpressionTuple(const Json& payload);
  Expression readExpressionObject(const Json& payload);
  Expression readExpressionIdentifier(const Json& payload);
  Expression readExpressionUnary(const Json& payload);
  Expression readExpressionBinary(const Json& payload);
  Expression readExpressionTernary(const Json& payload);
  Expression readExpressionCall(const Json& payload);
  Expression readExpressionMember(const Json& payload);
  Expression readExpressionSlice(const Json& payload);
  Expression readExpressionFilter(const Json& payload);
  Expression readExpressionTest(const Json& payload);
  Statement readStatementProgram(const Json& payload);
  Statement readStatementSet(const Json& payload);
  Statement readStatementIf(const Json& payload);
  Statement readStatementFor(const Json& payload);
  Statement readStatementMacro(const Json& payload);
  Statement readStatementCall(const Json& payload);
  Statement readStatementFilter(const Json& payload);
  Statement readStatementGeneration(const Json& payload);

  // Both members are shared by all nested reads of one document; depth_ equals the number of Depth
  // objects alive.
  internal::JsonReader reader_;
  int depth_ = 0;
};

// An empty array gives an empty list. Elements are siblings: the depth taken by one is given back
// before the next is read, so a long list does not use up the limit.
Nodes TreeReader::nodes(const Json& value) {
  const Json& array = reader_.array(value);
  Nodes result;
  result.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    auto scope = reader_.enterIndex(i);
    result.push_back(node(array[i]));
  }
  return result;
}

Expressions TreeReader::expressions(const Json& value) {
  const Json& array = reader_.array(value);
  Expressions result;
  result.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    auto scope = reader_.enterIndex(i);
    result.push_back(expression(array[i]));
  }
  return result;
}

std::vector<std::string> TreeReader::names(const Json& value) {
  const Json& array = reader_.array(value);
  std::vector<std::string> result;
  result.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    auto scope = reader_.enterIndex(i);
    result.push_back(reader_.string(array[i]));
  }
  return result;
}

// Walks pairs, with the key at i and its value at i + 1. For ["a", x, "a"] the round at i = 2
// reports the duplicate key before the missing value; a lone ["a"] passes the duplicate check and
// fails on the missing value. An empty array gives an empty dictionary.
ExpressionDictionary TreeReader::dictionary(const Json& value) {
  const Json& array = reader_.array(value);
  ExpressionDictionary result;
  for (std::size_t i = 0; i < array.size(); i += 2) {
    std::string key;
    {
      // The inner block leaves the key's index before the duplicate check and before the value's
      // index is entered, so the two scopes do not nest.
      auto scope = reader_.enterIndex(i);
      key = reader_.string(array[i]);
    }
    if (result.indexForKey(key)) {
      reader_.dataCorrupted("Duplicate key at offset " + std::to_string(i));
    }
    if (i + 1 >= array.size()) {
      reader_.dataCorrupted("Unkeyed container reached end before value in key-value pair");
    }
    auto scope = reader_.enterIndex(i + 1);
    result.updateValue(expression(array[i + 1]), key);
  }
  return result;
}

// Follows the JSON object's own key order. A nlohmann::json object holds a key once, so the
// duplicate check of dictionary() has no counterpart here.
KeywordArguments TreeReader::keywords(const Json& value) {
  const Json& object = reader_.object(value, "Dictionary");
  KeywordArguments result;
  for (auto entry = object.begin(); entry != object.end(); ++entry) {
    auto scope = reader_.enter(entry.key());
    result.set(entry.key(), expression(entry.value()));
  }
  return result;
}

Expression::UnaryOp TreeReader::unaryOp(const Json& value) {
  std::string text = reader_.string(value);
  std::optional<Expression::UnaryOp> op = unaryOpFromRawValue(text);
  // Dereferencing the empty optional below would be undefined, so this depends on dataCorrupted
  // not returning; binaryOp() has the same form.
  if (!op) reader_.dataCorrupted("Cannot initialize UnaryOp from invalid String value " + text);
  return *op;
}

Expression::BinaryOp TreeReader::binaryOp(const Json& value) {
  std::string text = reader_.string(value);
  std::optional<Expression::BinaryOp> op = binaryOpFromRawValue(text);
  if (!op) reader_.dataCorrupted("Cannot initialize BinaryOp from invalid String value " + text);
  return *op;
}

Expression TreeReader::expression(const Json& value) {
  // The variant's size sets how many kinds readCase tries, so the Kind values must run from 0
  // without gaps, in step with the variant.
  constexpr std::size_t kCases = std::variant_size_v<Expression::Variant>;
  return readCase(
      value, "Expression", kCases,
      [](std::size_t i) { return caseName(static_cast<Expression::Kind>(i)); },
      [this](std::size_t caseIndex, const Json& payload) {
        return expressionCase(caseIndex, payload);
      });
}

[[gnu::noinline]] Expression TreeReader::readExpressionString(const Json& payload) {
  return Expression::String{stringField(payload, "_0")};
}

// The case name, not the look of the JSON number, decides between Number and Integer, so a Number
// holding 2.0 does not turn into an Integer.
[[gnu::noinline]] Expression TreeReader::readExpressionNumber(const Json& payload) {
  return Expression::Number{
      field(payload, "_0", [this](const Json& v) { return reader_.number(v); })};
}

[[gnu::noinline]] Expression TreeReader::readExpressionInteger(const Json& payload) {
  return Expression::Integer{
      field(payload, "_0", [this](const Json& v) { return reader_.int64(v); })};
}

[[gnu::noinline]] Expression TreeReader::readExpressionBoolean(const Json& payload) {
  return Expression::Boolean{boolField(payload, "_0")};
}

[[gnu::noinline]] Expression TreeReader::readExpressionArray(const Json& payload) {
  return Expression::Array{expressionsField(payload, "_0")};
}

[[gnu::noinline]] Expression TreeReader::readExpressionTuple(const Json& payload) {
  return Expression::Tuple{expressionsField(payload, "_0")};
}

[[gnu::noinline]] Expression TreeReader::readExpressionObject(const Json& payload) {
  return Expression::Object{field(payload, "_0", [this](const Json& v) { return dictionary(v); })};
}

[[gnu::noinline]] Expression TreeReader::readExpressionIdentifier(const Json& payload) {
  return Expression::Identifier{stringField(payload, "_0")};
}

[[gnu::noinline]] Expression TreeReader::readExpressionUnary(const Json& payload) {
  auto op = field(payload, "_0", [this](const Json& v) { return unaryOp(v); });
  return Expression::Unary{op, expressionField(payload, "_1")};
}

// Parts are read in the order `_0`, `_1`, `_2`, so of several faults the operator's comes up
// first. The last part can be read inside the braces because braced initialisers are evaluated
// from left to right; the readers below use the same pattern.
[[gnu::noinline]] Expression TreeReader::readExpressionBinary(const Json& payload) {
  auto op = field(payload, "_0", [this](const Json& v) { return binaryOp(v); });
  Expression left = expressionField(payload, "_1");
  return Expression::Binary{op, std::move(left), expressionField(payload, "_2")};
}

// For `a if b else c`, `_0` holds a, `test` holds b and `alternate` holds c; without the last key
// the optional stays empty.
[[gnu::noinline]] Expression TreeReader::readExpressionTernary(const Json& payload) {
  Expression value = expressionField(payload, "_0");
  Expression test = expressionField(payload, "test");
  return Expression::Ternary{std::move(value), std::move(test),
                             optionalExpressionField(payload, "alternate")};
}

// Positional arguments are an array and keywords an object. Both keys are required, so a call
// without arguments still carries an empty one of each.
[[gnu::noinline]] Expression TreeReader::readExpressionCall(const Json& payload) {
  Expression callee = expressionField(payload, "_0");
  Expressions arguments = expressionsField(payload, "_1");
  return Expression::Call{std::move(callee), std::move(arguments),
                          field(payload, "_2", [this](const Json& v) { return keywords(v); })};
}

[[gnu::noinline]] Expression TreeReader::readExpressionMember(const Json& payload) {
  Expression object = expressionField(payload, "_0");
  Expression property = expressionField(payload, "_1");
  return Expression::Member{std::move(object), std::move(property), boolField(payload, "computed")};
}

// The three bounds are looked up independently, so each may be missing, matching what the Slice
// writer leaves out.
[[gnu::noinline]] Expression TreeReader::readExpressionSlice(const Json& payload) {
  Expression object = expressionField(payload, "_0");
  std::optional<Expression> start = optionalExpressionField(payload, "start");
  std::optional<Expression> stop = optionalExpressionField(payload, "stop");
  return Expression::Slice{std::move(object), std::move(start), std::move(stop),
                           optionalExpressionField(payload, "step")};
}

[[gnu::noinline]] Expression TreeReader::readExpressionFilter(const Json& payload) {
  Expression operand = expressionField(payload, "_0");
  std::string name = stringField(payload, "_1");
  Expressions arguments = expressionsField(payload, "_2");
  return Expression::Filter{std::move(operand), std::move(name), std::move(arguments),
                            field(payload, "_3", [this](const Json& v) { return keywords(v); })};
}

// Unlike a filter, a test has no field for keyword arguments; its last field is the required flag
// `negated`.
[[gnu::noinline]] Expression TreeReader::readExpressionTest(const Json& payload) {
  Expression operand = expressionField(payload, "_0");
  std::string name = stringField(payload, "_1");
  Expressions arguments = expressionsField(payload, "_2");
  return Expression::Test{std::move(operand), std::move(name), std::move(arguments),
                          boolField(payload, "negated")};
}

// Sends the index found by readCase to the reader of that case. The switch has no default, so a
// compiler that warns about unhandled enumerators points out a new Kind left out here.
Expression TreeReader::expressionCase(std::size_t caseIndex, const Json& payload) {
  using K = Expression::Kind;
  switch (static_cast<K>(caseIndex)) {
    case K::string:
      return readExpressionString(payload);
    case K::number:
      return readExpressionNumber(payload);
    case K::integer:
      return readExpressionInteger(payload);
    case K::boolean:
      return readExpressionBoolean(payload);
    case K::null:
      // Beyond readCase's check that it is an object, the payload is not looked at, so keys inside
      // it are ignored.
      return Expression::Null{};
    case K::array:
      return readExpressionArray(payload);
    case K::tuple:
      return readExpressionTuple(payload);
    case K::object:
      return readExpressionObject(payload);
    case K::identifier:
      return readExpressionIdentifier(payload);
    case K::unary:
      return readExpressionUnary(payload);
    case K::binary:
      return readExpressionBinary(payload);
    case K::ternary:
      return readExpressionTernary(payload);
    case K::call:
      return readExpressionCall(payload);
    case K::member:
      return readExpressionMember(payload);
    case K::slice:
      return readExpressionSlice(payload);
    case K::filter:
      return readExpressionFilter(payload);
    case K::test:
      return readExpressionTest(payload);
  }
  return Expression::Null{};  // unreachable: caseIndex names one of the cases above
}

Statement::LoopVar TreeReader::loopVar(const Json& value) {
  constexpr std::size_t kCases = std::variant_size_v<Statement::LoopVar::Variant>;
  return readCase(
      value, "Statement.LoopVar", kCases,
      [](std::size_t i) { return caseName(static_cast<Statement::LoopVar::Kind>(i)); },
      [this](std::size_t caseIndex, const Json& payload) -> Statement::LoopVar {
        // Whatever is not `single` is read as a tuple of names, which is right only while LoopVar
        // has these two alternatives.
        if (static_cast<Statement::LoopVar::Kind>(caseIndex) == Statement::LoopVar::Kind::single) {
          return Statement::LoopVar::Single{stringField(payload, "_0")};
        }
        return Statement::LoopVar::Tuple{
            field(payload, "_0", [this](const Json& v) { return names(v); })};
      });
}

// A nested statement comes back here through nodes() and node(), so one statement directly inside
// another's body adds two levels of depth.
Statement TreeReader::statement(const Json& value) {
  constexpr std::size_t kCases = std::variant_size_v<Statement::Variant>;
  return readCase(
      value, "Statement", kCases,
      [](std::size_t i) { return caseName(static_cast<Statement::Kind>(i)); },
      [this](std::size_t caseIndex, const Json& payload) {
        return statementCase(caseIndex, payload);
      });
}

[[gnu::noinline]] Statement TreeReader::readStatementProgram(const Json& payload) {
  return Statement::Program{nodesField(payload, "_0")};
}

[[gnu::noinline]] Statement TreeReader::readStatementSet(const Json& payload) {
  Expression target = expressionField(payload, "target");
  std::optional<Expression> value = optionalExpressionField(payload, "value");
  return Statement::Set{std::move(target), std::move(value), nodesField(payload, "body")};
}

[[gnu::noinline]] Statement TreeReader::readStatementIf(const Json& payload) {
  Expression test = expressionField(payload, "_0");
  Nodes body = nodesField(payload, "_1");
  return Statement::If{std::move(test), std::move(body), nodesField(payload, "_2")};
}

// The loop variable is a case document too, so it holds a level of depth while its names are read.
// All keys but `test` are required.
[[gnu::noinline]] Statement TreeReader::readStatementFor(const Json& payload) {
  auto target = field(payload, "_0", [this](const Json& v) { return loopVar(v); });
  Expression iterable = expressionField(payload, "_1");
  Nodes body = nodesField(payload, "_2");
  Nodes defaultBlock = nodesField(payload, "_3");
  return Statement::For{std::move(target), std::move(iterable), std::move(body),
                        std::move(defaultBlock), optionalExpressionField(payload, "test")};
}

// `_1` is an array of plain strings, while `_2` is the flat array of keys and values that
// dictionary() reads, so a macro without defaults still needs an empty array there.
[[gnu::noinline]] Statement TreeReader::readStatementMacro(const Json& payload) {
  std::string name = stringField(payload, "_0");
  auto parameters = field(payload, "_1", [this](const Json& v) { return names(v); });
  auto defaults = field(payload, "_2", [this](const Json& v) { return dictionary(v); });
  return Statement::Macro{std::move(name), std::move(parameters), std::move(defaults),
                          nodesField(payload, "_3")};
}

[[gnu::noinline]] Statement TreeReader::readStatementCall(const Json& payload) {
  Expression callable = expressionField(payload, "callable");
  // A missing list stays apart from an empty one, as in the writer: nullopt for no key, an empty
  // Expressions for [].
  auto callerArgs =
      optionalField(payload, "callerArgs", [this](const Json& v) { return expressions(v); });
  return Statement::Call{std::move(callable), std::move(callerArgs), nodesField(payload, "body")};
}

[[gnu::noinline]] Statement TreeReader::readStatementFilter(const Json& payload) {
  Expression filterExpr = expressionField(payload, "filterExpr");
  return Statement::Filter{std::move(filterExpr), nodesField(payload, "body")};
}

[[gnu::noinline]] Statement TreeReader::readStatementGeneration(const Json& payload) {
  return Statement::Generation{nodesField(payload, "_0")};
}

// Break and Continue have no fields and are built in place; the other cases go to readers of their
// own, as in expressionCase.
Statement TreeReader::statementCase(std::size_t caseIndex, const Json& payload) {
  using K = Statement::Kind;
  switch (static_cast<K>(caseIndex)) {
    case K::program:
      return readStatementProgram(payload);
    case K::set:
      return readStatementSet(payload);
    case K::if_:
      return readStatementIf(payload);
    case K::for_:
      return readStatementFor(payload);
    case K::macro:
      return readStatementMacro(payload);
    case K::break_:
      return Statement::Break{};
    case K::continue_:
      return Statement::Continue{};
    case K::call:
      return readStatementCall(payload);
    case K::filter:
      return readStatementFilter(payload);
    case K::generation:
      return readStatementGeneration(payload);
  }
  return Statement::Break{};  // unreachable: caseIndex names one of the cases above
}

Node TreeReader::node(const Json& value) {
  constexpr std::size_t kCases = std::variant_size_v<Node::Variant>;
  return readCase(
      value, "Node", kCases, [](std::size_t i) { return caseName(static_cast<Node::Kind>(i)); },
      [this](std::size_t caseIndex, const Json& payload) -> Node {
        switch (static_cast<Node::Kind>(caseIndex)) {
          case Node::Kind::text:
            return Node::Text{stringField(payload, "_0")};
          case Node::Kind::expression:
            // The value under `_0` is itself a case document, so an expression in a node takes two
            // levels of depth. The result converts to Node through the lambda's stated return
            // type.
            return expressionField(payload, "_0");
          case Node::Kind::statement:
            return field(payload, "_0", [this](const Json& v) { return statement(v); });
          case Node::Kind::comment:
            return Node::Comment{stringField(payload, "_0")};
        }
        return Node::Text{};  // unreachable
      });
}

}  // namespace

Json toJson(const Expression& expression) {
  return writeTree(&expression);
}

Json toJson(const Statement& statement) {
  return writeTree(&statement);
}

Json toJson(const Statement::LoopVar& loopVar) {
  if (const auto* single = loopVar.getIf<Statement::LoopVar::Single>()) {
    return caseDocument(caseName(loopVar.kind()), {{"_0", single->name}});
  }
  // Only Tuple is left once Single is ruled out, so the pointer is dereferenced unchecked; a third
  // alternative would need its own branch.
  return caseDocument(caseName(loopVar.kind()),
                      {{"_0", encodeNames(loopVar.getIf<Statement::LoopVar::Tuple>()->names)}});
}

Json toJson(const Node& node) {
  return writeTree(&node);
}

// Each node gets its own writeTree call, and the result is a bare array without a case name, the
// form nodesFromJson expects.
Json toJson(const Nodes& nodes) {
  Json array = Json::array();
  for (const Node& node : nodes) array.push_back(writeTree(&node));
  return array;
}
// An operator is a bare JSON string, not a case document, and unaryOp() reads it back through
// unaryOpFromRawValue.
Json toJson(Expression::UnaryOp op) {
  return std::string(rawValue(op));
}
Json toJson(Expression::BinaryOp op) {
  return std::string(rawValue(op));
}

// Every call makes a new TreeReader, so the depth count starts at 0 and calls share no reader
// state.
Node nodeFromJson(const Json& document) {
  return TreeReader().node(document);
}
Nodes nodesFromJson(const Json& document) {
  // One reader serves the whole list, but the depth limit applies to each node separately, since
  // the count is back at 0 between them.
  return TreeReader().nodes(document);
}
Expression expressionFromJson(const Json& document) {
  return TreeReader().expression(document);
}
Expression::UnaryOp unaryOpFromJson(const Json& document) {
  return TreeReader().unaryOp(document);
}
Expression::BinaryOp binaryOpFromJson(const Json& document) {
  return TreeReader().binaryOp(document);
}

}  // namespace templates
