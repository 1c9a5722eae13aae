/*
 * Checks that syntax trees written as JSON take one exact form, read back as equal trees, and fail
 * with a precise error when a document is malformed. Trees come from builder helpers or from
 * parsed template text, pass through toJson, and are compared with literal documents or handed to
 * the reading functions. A node is written as a case document: an object with one case key, whose
 * value holds the payload under labels such as "_0" or "test". The error tests pin down messages
 * and coding paths, so changing a label or a wording breaks them.
 */
#include "templates/syntax_tree_coding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "templates/coding_errors.h"
#include "templates/tree_builders.h"

namespace templates {
namespace {

using namespace testing_trees;
using Json = nlohmann::json;
using DK = collections::DecodingError::Kind;

// The same text is used when no case key is found and when several are, so it does not tell the
// two apart.
constexpr const char* kInvalidKeys = "Invalid number of keys found, expected one.";

// Documents are compared as parsed values, so whitespace and the order of an object's keys do not
// matter in the literals below.
Json doc(const char* text) {
  return Json::parse(text);
}

// Runs read on the parsed document and gives back the DecodingError it throws, so a test can look
// at kind, message and path together. An exception of an unrelated type, including a parse error
// in the document text itself, is not caught here and fails the calling test.
template <typename Read>
collections::DecodingError decodingError(const char* document, Read read) {
  try {
    read(Json::parse(document));
  } catch (const collections::DecodingError& error) {
    return error;
  }
  // ADD_FAILURE records the failure without leaving the function, so a placeholder error is still
  // needed as the return value; the caller's own checks then run against it.
  ADD_FAILURE() << "no error for " << document;
  return collections::DecodingError(DK::dataCorrupted, {}, "(no error)");
}

TEST(SyntaxTreeCodingTest, CaseDocumentsUseCaseNamesAndPayloadLabels) {
  // A case without a payload still gets an empty object as its value, not null; the reader refuses
  // {"null": null}.
  EXPECT_EQ(toJson(null()), doc(R"({"null": {}})"));
  EXPECT_EQ(toJson(Statement(Statement::Break{})), doc(R"({"break": {}})"));
  EXPECT_EQ(toJson(Statement(Statement::Continue{})), doc(R"({"continue": {}})"));
  EXPECT_EQ(toJson(str("hi")), doc(R"({"string": {"_0": "hi"}})"));
  // Unnamed payload fields are labelled by position and named ones by name. The ternary has no
  // alternate, and its key is left out instead of being written as null.
  EXPECT_EQ(toJson(ternary(id("a"), id("b"))),
            doc(R"({"ternary": {"_0": {"identifier": {"_0": "a"}},
                                "test": {"identifier": {"_0": "b"}}}})"));
  // Empty argument lists are written out, because the reader requires both "_1" and "_2" for a
  // call.
  EXPECT_EQ(toJson(call(id("f"))),
            doc(R"({"call": {"_0": {"identifier": {"_0": "f"}}, "_1": [], "_2": {}}})"));
  // Operators are stored by their spelling in templates, here "not in". Integers and doubles have
  // separate cases, which keeps 1 and 1.0 different after reading.
  EXPECT_EQ(toJson(binary(Op::notIn, integer(1), number(2.5))),
            doc(R"({"binary": {"_0": "not in", "_1": {"integer": {"_0": 1}},
                               "_2": {"number": {"_0": 2.5}}}})"));
  EXPECT_EQ(toJson(output(filter(id("x"), "upper"))),
            doc(R"({"expression": {"_0": {"filter": {"_0": {"identifier": {"_0": "x"}},
                                                     "_1": "upper", "_2": [], "_3": {}}}}})"));
  EXPECT_EQ(toJson(Expression::Member{id("a"), id("b"), false}),
            doc(R"({"member": {"_0": {"identifier": {"_0": "a"}},
                               "_1": {"identifier": {"_0": "b"}}, "computed": false}})"));
  // Only the bound that is present gets a key, so with start and step absent the document holds
  // just the sliced value and "stop".
  EXPECT_EQ(
      toJson(slice(id("x"), std::nullopt, integer(2), std::nullopt)),
      doc(R"({"slice": {"_0": {"identifier": {"_0": "x"}}, "stop": {"integer": {"_0": 2}}}})"));
  EXPECT_EQ(toJson(test(id("x"), "odd", {}, true)),
            doc(R"({"test": {"_0": {"identifier": {"_0": "x"}}, "_1": "odd", "_2": [],
                             "negated": true}})"));
  EXPECT_EQ(toJson(unary(UOp::not_, boolean(true))),
            doc(R"({"unary": {"_0": "not", "_1": {"boolean": {"_0": true}}}})"));
}

TEST(SyntaxTreeCodingTest, StatementsOmitAbsentOptionals) {
  // A set block has no value, so only the target and the body appear. setNode gives a Node, which
  // adds the outer "statement" layer; the tests below that write a bare Statement do not have it.
  EXPECT_EQ(toJson(setNode(id("x"), std::nullopt, {text("v")})),
            doc(R"({"statement": {"_0": {"set": {"target": {"identifier": {"_0": "x"}},
                                                 "body": [{"text": {"_0": "v"}}]}}}})"));
  EXPECT_EQ(toJson(Statement(Statement::Call{call(id("m")), std::nullopt, {}})),
            doc(R"({"call": {"callable": {"call": {"_0": {"identifier": {"_0": "m"}}, "_1": [],
                                                   "_2": {}}}, "body": []}})"));
  // get<Statement>() takes the statement out of its Node, so the document starts at "for". The
  // loop variable is a case document too, with the tuple's names in order.
  EXPECT_EQ(toJson(forNode(names({"k", "v"}), id("d"), {}).get<Statement>()),
            doc(R"({"for": {"_0": {"tuple": {"_0": ["k", "v"]}}, "_1": {"identifier": {"_0": "d"}},
                            "_2": [], "_3": []}})"));
  EXPECT_EQ(toJson(Statement(Statement::Generation{{comment("c")}})),
            doc(R"({"generation": {"_0": [{"comment": {"_0": "c"}}]}})"));
  EXPECT_EQ(toJson(Statement(Statement::Filter{id("upper"), {}})),
            doc(R"({"filter": {"filterExpr": {"identifier": {"_0": "upper"}}, "body": []}})"));
}

// JSON objects do not keep the order of their keys here, so an object literal is written as one
// flat array: key, value, key, value.
TEST(SyntaxTreeCodingTest, OrderedEntriesAreAlternatingPairs) {
  Expression ba = object({{"b", integer(1)}, {"a", integer(2)}});
  EXPECT_EQ(
      toJson(ba),
      doc(R"({"object": {"_0": ["b", {"integer": {"_0": 1}}, "a", {"integer": {"_0": 2}}]}})"));
  EXPECT_EQ(expressionFromJson(toJson(ba)), ba);
  // Equality of object expressions takes entry order into account, so this would catch a reader
  // that sorted the keys.
  EXPECT_NE(expressionFromJson(toJson(ba)), object({{"a", integer(2)}, {"b", integer(1)}}));
  EXPECT_EQ(toJson(object({})), doc(R"({"object": {"_0": []}})"));

  auto duplicate = decodingError(R"({"object": {"_0": ["a", {"null": {}}, "a", {"null": {}}]}})",
                                 expressionFromJson);
  EXPECT_EQ(duplicate.kind(), DK::dataCorrupted);
  // The offset counts positions in the flat array, not pairs: the first key is at 0, its value at
  // 1, and the repeated key at 2.
  EXPECT_EQ(duplicate.debugDescription(), "Duplicate key at offset 2");
  EXPECT_EQ(duplicate.codingPath(), (std::vector<std::string>{"object", "_0"}));

  // Keys are compared by canonical equivalence: U+00E9 and 'e' followed by U+0301 differ in bytes
  // but count as the same key.
  auto canonical = decodingError(
      "{\"object\": {\"_0\": [\"\u00e9\", {\"null\": {}}, \"e\u0301\", {\"null\": {}}]}}",
      expressionFromJson);
  EXPECT_EQ(canonical.debugDescription(), "Duplicate key at offset 2");

  // Three elements make one full pair and a key "b" without a value, which is reported instead of
  // being dropped.
  auto odd = decodingError(R"({"object": {"_0": ["a", {"null": {}}, "b"]}})", expressionFromJson);
  EXPECT_EQ(odd.kind(), DK::dataCorrupted);
  EXPECT_EQ(odd.debugDescription(), "Unkeyed container reached end before value in key-value pair");
}

// Uses parsed source instead of hand-built trees, so the combinations the parser really produces
// are covered. A new kind of node or payload field should get a source here.
TEST(SyntaxTreeCodingTest, ParsedTemplatesRoundTrip) {
  const char* sources[] = {
      "Hello {{ name | upper }}!{# c #}",
      "{% for k, v in d.items() if v %}{{ k ~ '=' ~ v }}{% else %}none{% endfor %}",
      "{% if a %}x{% elif b %}y{% else %}z{% endif %}",
      "{% macro m(a, b={'k': [1, 2.5, -3], 'j': none}) %}{{ caller(a) }}{% endmacro %}",
      "{% call(x) m(1, b=2) %}{{ x }}{% endcall %}{% filter upper %}t{% endfilter %}",
      "{% set a, b = 1, (2, 3) %}{% set ns %}body{% endset %}{% generation %}g{% endgeneration %}",
      "{{ x[1:2:3] }}{{ x[::2] }}{{ x['k'] }}{{ a if b }}{{ not a is not defined(1) }}{{ *args }}",
      "{% for x in y %}{% break %}{% continue %}{% endfor %}{{ f(*a, k=v)[0].b | g(1, h=2) }}",
  };
  for (const char* source : sources) {
    Nodes nodes = parse(source);
    Json written = toJson(nodes);
    // Going through dump() and parse() sends the tree through real JSON text, so numbers and
    // strings must survive serialization and not just the in-memory form.
    Nodes read = nodesFromJson(Json::parse(written.dump()));
    EXPECT_EQ(read, nodes) << source;
    // Writing the tree again must give the same document, which also catches a difference that the
    // equality of nodes might overlook.
    EXPECT_EQ(toJson(read), written) << source;
  }
}

// Unknown keys are skipped both beside the case key and inside the payload. An explicit null for
// an optional field, such as "alternate", reads the same as a missing key.
TEST(SyntaxTreeCodingTest, ReadingIgnoresUnknownKeys) {
  EXPECT_EQ(nodeFromJson(doc(R"({"text": {"_0": "t", "junk": 1}, "other": 5})")), text("t"));
  EXPECT_EQ(expressionFromJson(doc(R"({"null": {"anything": [1, 2]}})")), null());
  EXPECT_EQ(expressionFromJson(doc(R"({"ternary": {"_0": {"null": {}}, "test": {"null": {}},
                                                   "alternate": null}})")),
            ternary(null(), null()));
  Expression withExtra = expressionFromJson(
      doc(R"({"call": {"_0": {"identifier": {"_0": "f"}}, "_1": [], "_2": {}, "_9": 1}})"));
  // The unknown "_9" is not kept in the tree, so writing it again drops the key.
  EXPECT_EQ(toJson(withExtra),
            doc(R"({"call": {"_0": {"identifier": {"_0": "f"}}, "_1": [], "_2": {}}})"));
}

TEST(SyntaxTreeCodingTest, CaseDocumentNeedsExactlyOneCaseKey) {
  struct Case {
    const char* document;
    const char* subject;
  };
  // Only known case names are counted, and they are case-sensitive: "Text" is an unknown key,
  // which leaves no case at all, just as in the empty object.
  const Case cases[] = {
      {R"({})", "Node"},
      {R"({"text": {"_0": "a"}, "comment": {"_0": "b"}})", "Node"},
      {R"({"Text": {"_0": "a"}})", "Node"},
  };
  for (const Case& c : cases) {
    try {
      nodeFromJson(doc(c.document));
      ADD_FAILURE() << c.document;
    } catch (const TypeMismatchError& error) {
      EXPECT_EQ(error.debugDescription(), kInvalidKeys) << c.document;
      EXPECT_EQ(error.subjectType(), c.subject);
      // The offending document is the outermost one, so there is no path leading to it.
      EXPECT_TRUE(error.codingPath().empty());
    }
  }
  // Nested: the path leads to the offending document, the subject names its type.
  try {
    // The empty object stands where the loop variable belongs, so the subject is the nested type
    // LoopVar, not the statement or the node around it.
    nodeFromJson(doc(R"({"statement": {"_0": {"for": {"_0": {}, "_1": {"null": {}},
                                                      "_2": [], "_3": []}}}})"));
    ADD_FAILURE();
  } catch (const TypeMismatchError& error) {
    EXPECT_EQ(error.subjectType(), "Statement.LoopVar");
    EXPECT_EQ(error.codingPath(), (std::vector<std::string>{"statement", "_0", "for", "_0"}));
  }
  try {
    // Array positions appear in the path as "Index 1", counted from zero; the first node is valid,
    // so the error comes from the second.
    nodesFromJson(doc(R"([{"text": {"_0": "a"}}, {"expression": {"_0": {"nope": {}}}}])"));
    ADD_FAILURE();
  } catch (const TypeMismatchError& error) {
    EXPECT_EQ(error.subjectType(), "Expression");
    EXPECT_EQ(error.codingPath(), (std::vector<std::string>{"Index 1", "expression", "_0"}));
  }
}

// Each row gives a document and the kind, message and path its error must have. A missing key is
// reported with the path of the object that lacks it, while a null or wrongly typed value adds its
// own key to the path.
TEST(SyntaxTreeCodingTest, MalformedPayloadsFailWithDecoderErrors) {
  struct Case {
    const char* document;
    DK kind;
    const char* description;
    std::vector<std::string> path;
  };
  // Conversions are strict: 1.5 is not an integer, the text "1" is not a double, and 1 is not a
  // boolean. 18446744073709551615 is a whole number but above the Int64 range, so it counts as
  // corrupted data and not as a type mismatch. Operator spellings must match exactly, so "NOT" and
  // "not  in" with two spaces are refused.
  const Case cases[] = {
      {R"("hello")",
       DK::typeMismatch,
       "Expected to decode Expression but found string instead.",
       {}},
      {R"(null)", DK::valueNotFound, "Expected Expression value but found null instead.", {}},
      {R"({"null": null})",
       DK::valueNotFound,
       "Expected Dictionary value but found null instead.",
       {"null"}},
      {R"({"null": "x"})",
       DK::typeMismatch,
       "Expected to decode Dictionary but found string instead.",
       {"null"}},
      {R"({"null": []})",
       DK::typeMismatch,
       "Expected to decode Dictionary but found array instead.",
       {"null"}},
      {R"({"string": {}})", DK::keyNotFound, R"(No value associated with key "_0".)", {"string"}},
      {R"({"string": {"_0": null}})",
       DK::valueNotFound,
       R"(Expected a value for key "_0" but found null instead.)",
       {"string", "_0"}},
      {R"({"string": {"_0": 1}})",
       DK::typeMismatch,
       "Expected to decode String but found number instead.",
       {"string", "_0"}},
      {R"({"integer": {"_0": 1.5}})",
       DK::typeMismatch,
       "Expected to decode Int64 but found number instead.",
       {"integer", "_0"}},
      {R"({"integer": {"_0": 18446744073709551615}})",
       DK::dataCorrupted,
       "Parsed JSON number <18446744073709551615> does not fit in Int64.",
       {"integer", "_0"}},
      {R"({"number": {"_0": "1"}})",
       DK::typeMismatch,
       "Expected to decode Double but found string instead.",
       {"number", "_0"}},
      {R"({"boolean": {"_0": 1}})",
       DK::typeMismatch,
       "Expected to decode Bool but found number instead.",
       {"boolean", "_0"}},
      {R"({"ternary": {"_0": {"null": {}}}})",
       DK::keyNotFound,
       R"(No value associated with key "test".)",
       {"ternary"}},
      {R"({"call": {"_0": {"null": {}}, "_2": {}}})",
       DK::keyNotFound,
       R"(No value associated with key "_1".)",
       {"call"}},
      {R"({"call": {"_0": {"null": {}}, "_1": []}})",
       DK::keyNotFound,
       R"(No value associated with key "_2".)",
       {"call"}},
      {R"({"call": {"_0": {"null": {}}, "_1": [], "_2": []}})",
       DK::typeMismatch,
       "Expected to decode Dictionary but found array instead.",
       {"call", "_2"}},
      {R"({"array": {"_0": {}}})",
       DK::typeMismatch,
       "Expected to decode Array but found object instead.",
       {"array", "_0"}},
      {R"({"array": {"_0": [{"null": {}}, 7]}})",
       DK::typeMismatch,
       "Expected to decode Expression but found number instead.",
       {"array", "_0", "Index 1"}},
      {R"({"unary": {"_0": "NOT", "_1": {"null": {}}}})",
       DK::dataCorrupted,
       "Cannot initialize UnaryOp from invalid String value NOT",
       {"unary", "_0"}},
      {R"({"binary": {"_0": "not  in", "_1": {"null": {}}, "_2": {"null": {}}}})",
       DK::dataCorrupted,
       "Cannot initialize BinaryOp from invalid String value not  in",
       {"binary", "_0"}},
      {R"({"binary": {"_0": "", "_1": {"null": {}}, "_2": {"null": {}}}})",
       DK::dataCorrupted,
       "Cannot initialize BinaryOp from invalid String value ",
       {"binary", "_0"}},
      {R"({"object": {"_0": [1, {"null": {}}]}})",
       DK::typeMismatch,
       "Expected to decode String but found number instead.",
       {"object", "_0", "Index 0"}},
      {R"({"member": {"_0": {"null": {}}, "_1": {"null": {}}}})",
       DK::keyNotFound,
       R"(No value associated with key "computed".)",
       {"member"}},
  };
  for (const Case& c : cases) {
    collections::DecodingError error = decodingError(c.document, expressionFromJson);
    EXPECT_EQ(error.kind(), c.kind) << c.document << ": " << error.what();
    EXPECT_EQ(error.debugDescription(), c.description) << c.document;
    EXPECT_EQ(error.codingPath(), c.path) << c.document;
  }
  // The operator readers take a bare JSON string, not a case document.
  EXPECT_EQ(binaryOpFromJson(Json("not in")), Op::notIn);
  EXPECT_EQ(binaryOpFromJson(Json("//")), Op::floorDivide);
  EXPECT_EQ(unaryOpFromJson(Json("*")), UOp::splat);
  EXPECT_EQ(decodingError(R"("NOT")", unaryOpFromJson).kind(), DK::dataCorrupted);
}

// JSON has no notation for infinity or NaN, and nlohmann::json would dump them as null, which
// could not be read back as a number. The value sits inside an array inside an output node, so the
// refusal must come through from nested levels.
TEST(SyntaxTreeCodingTest, NonFiniteNumbersAreRefusedWhenWriting) {
  for (double value :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(toJson(output(array({number(value)}))), EncodingError);
  }
  // A literal too large for a double parses to infinity; its tree cannot become JSON.
  EXPECT_THROW(toJson(parse("{{ " + std::string(400, '9') + ".0 }}")), EncodingError);
}

// Hostile documents fail with an orderly error instead of overflowing the stack.
TEST(SyntaxTreeCodingTest, NestingIsBoundedWhenReading) {
  Json deep = Json::parse(R"({"null": {}})");
  // Builds the document from the inside out, with each pass wrapping the previous result in one
  // more unary minus, until it is ten levels past the limit.
  for (int i = 0; i < kMaxDecodingDepth + 10; ++i) {
    Json wrapper = Json::object();
    // The braced list becomes a JSON object because each of its elements is a pair starting with a
    // string. Moving deep avoids copying the whole inner document on each pass.
    wrapper["unary"] = {{"_0", "-"}, {"_1", std::move(deep)}};
    deep = std::move(wrapper);
  }
  try {
    expressionFromJson(deep);
    ADD_FAILURE();
  } catch (const collections::DecodingError& error) {
    EXPECT_EQ(error.kind(), DK::dataCorrupted);
    EXPECT_EQ(error.debugDescription(), "Nesting too deep: more than 1024 nested case documents");
  }
}

// The deepest trees the parser accepts still read back.
TEST(SyntaxTreeCodingTest, EveryParsableNestingReadsBack) {
  auto repeat = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  // Ties two limits together: the parser's nesting bound and the reader's kMaxDecodingDepth.
  // Raising the first without the second could make a template that parses impossible to read
  // back, and this test would then fail.
  const int depth = Parser::kMaxNestingDepth - 2;
  // The sources reach their depth in different ways: prefix operators, a chain of member accesses,
  // blocks inside blocks, a long run of elif branches, and finally statements and expressions
  // combined.
  const std::string sources[] = {
      "{{ " + repeat("-", depth) + "x }}",
      "{{ x" + repeat(".a", depth) + " }}",
      repeat("{% if x %}", depth / 2) + repeat("{% endif %}", depth / 2),
      "{% if x %}" + repeat("{% elif x %}", depth - 3) + "{% endif %}",
      // Statements nested as deep as the parser's recursion allows, holding an expression as
      // tall as its height bound allows (a group of chains, then another chain).
      repeat("{% if x %}", depth / 2) + "{{ (x" + repeat(" ~ x", depth / 2) + ")" +
          repeat(" | f", depth / 2) + " }}" + repeat("{% endif %}", depth / 2),
  };
  for (const std::string& source : sources) {
    Nodes nodes = parse(source);
    // Only the first 30 characters are printed on failure, since the sources are very long; they
    // are enough to tell which nesting broke.
    EXPECT_EQ(nodesFromJson(toJson(nodes)), nodes) << source.substr(0, 30);
  }
}

}  // namespace
}  // namespace templates
