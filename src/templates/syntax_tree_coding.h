#pragma once
// The serialized form of syntax trees, as JSON.
//
// Every Node, Expression, Statement and Statement::LoopVar is a case document: an object with
// exactly one key, the case name, holding the payload object. Unlabelled payloads are keyed
// "_0", "_1", ... by their position among all payloads of the case; labelled ones by their
// label. An absent optional payload has no key at all (never null).
//
//   {"binary": {"_0": "+", "_1": {"identifier": {"_0": "a"}}, "_2": {"integer": {"_0": 1}}}}
//   {"null": {}}                                            payload-less cases: empty object
//   {"object": {"_0": ["b", {...}, "a", {...}]}}            ordered entries: alternating pairs
//   {"call": {"_0": {...}, "_1": [], "_2": {"name": {...}}}} keyword arguments: an object
//
// Operators are their operator strings ("not in"). A template is an array of node documents.
//
// Reading ignores keys that name no case or payload, fails with TypeMismatchError
// "Invalid number of keys found, expected one." unless exactly one key names a case, and
// otherwise with collections::DecodingError (coding_errors.h). Nesting deeper than
// kMaxDecodingDepth case documents fails with a dataCorrupted error instead of exhausting the
// stack. Writing works bottom-up on an explicit stack, so a tree of any height (a long flat
// chain) is written; it throws EncodingError for a NaN or infinite number literal, which JSON
// cannot represent.

#include <cstddef>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "templates/expression.h"
#include "templates/node.h"

namespace templates {

// Case documents a reader descends through at most. A parsed tree needs two per level of
// statement nesting (node, statement) plus one per level of an expression's height, so every
// tree nested within the parser's nesting bound (256) reads back; only trees made tall by
// long flat chains may not.
inline constexpr int kMaxDecodingDepth = 1024;

nlohmann::json toJson(const Node& node);
nlohmann::json toJson(const Nodes& nodes);
nlohmann::json toJson(const Expression& expression);
nlohmann::json toJson(const Statement& statement);
nlohmann::json toJson(const Statement::LoopVar& loopVar);
nlohmann::json toJson(Expression::UnaryOp op);
nlohmann::json toJson(Expression::BinaryOp op);

namespace internal {

// One cell of a syntax tree.
using TreeCell = std::variant<const Expression*, const Statement*, const Node*>;

// The case document of `cell` alone, for writers that stream a tree's JSON text without
// building the whole document: each sub-tree the cell holds stands as its mark (a binary value
// whose subtype is its position in `subTrees`, which is filled in). Counts the cell's visit
// on the current render (visitCell).
nlohmann::json shallowCaseDocument(TreeCell cell, std::vector<TreeCell>& subTrees);
// The mark of the sub-tree at `position`; the documents of syntax trees hold no other binary
// value.
nlohmann::json subTreeMark(std::size_t position);

}  // namespace internal

Node nodeFromJson(const nlohmann::json& document);
Nodes nodesFromJson(const nlohmann::json& document);
Expression expressionFromJson(const nlohmann::json& document);
Expression::UnaryOp unaryOpFromJson(const nlohmann::json& document);
Expression::BinaryOp binaryOpFromJson(const nlohmann::json& document);

}  // namespace templates
