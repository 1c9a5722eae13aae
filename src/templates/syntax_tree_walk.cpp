/*
 * Flattens syntax tree cells into streams of scalar and sub-tree items, and builds structural
 * equality and hashing on those streams. expand turns one cell into its case number followed by
 * its payload, with PayloadItems choosing the items and their order. treesEqual and hashTree keep
 * unread items on a stack in a vector and expand a sub-tree only when they pop it, so a tall tree
 * does not deepen the call stack. Because both read the same streams, a change to a cell's payload
 * affects equality and hash together.
 */
#include "templates/syntax_tree_walk.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "templates/limits.h"

namespace templates::internal {

namespace {

using Items = std::vector<TreeItem>;

// Appends the payload items of one cell, in the order of its fields.
class PayloadItems {
 public:
  explicit PayloadItems(Items& out) : out_(out) {}

  // Covers this cell's own text only, since sub-trees are appended unexpanded and count theirs
  // when they are visited.
  std::size_t textBytes() const { return textBytes_; }

  void word(std::uint64_t value) { out_.push_back(TreeItem::word(value)); }
  void flag(bool value) { word(value ? 1 : 0); }
  void text(std::string_view value) {
    textBytes_ += value.size();
    out_.push_back(TreeItem::text(value));
  }
  void tree(const Expression& e) { out_.emplace_back(e); }
  void tree(const Statement& s) { out_.emplace_back(s); }
  void tree(const Node& n) { out_.emplace_back(n); }
  // The flag marks which optionals are there: after its object, a slice with only a start gives 1,
  // start, 0, 0, and one with only a stop gives 0, 1, stop, 0.
  void optional(const std::optional<Expression>& e) {
    flag(e.has_value());
    if (e) tree(*e);
  }
  // The leading count keeps neighbouring lists apart. An if with body [a] and alternate [b] ends
  // in 1, a, 1, b, while body [a, b] with no alternate ends in 2, a, b, 0: equally long, but
  // different at the count.
  template <typename Trees>
  void list(const Trees& trees) {
    word(trees.size());
    for (const auto& t : trees) tree(t);
  }
  void names(const std::vector<std::string>& names) {
    word(names.size());
    for (const std::string& name : names) text(name);
  }
  // Entries keep their stored order, so two dictionaries with the same entries in a different
  // order compare unequal, unlike keywords.
  void dictionary(const ExpressionDictionary& entries) {
    word(entries.size());
    for (const auto& [key, value] : entries) {
      text(key);
      tree(value);
    }
  }
  // An unordered map: read in canonical name order (names are unique under canonical
  // equivalence, so the order is total).
  void keywords(const KeywordArguments& keywords) {
    // Sorting pointers leaves the map untouched and copies no entries.
    std::vector<const KeywordArguments::Entry*> sorted;
    sorted.reserve(keywords.size());
    for (const auto& entry : keywords) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
      return base::canonicalCompare(a->first, b->first) < 0;
    });
    word(sorted.size());
    for (const auto* entry : sorted) {
      text(entry->first);
      tree(entry->second);
    }
  }
  // The kind comes first, so a single name and a tuple of one name differ. The else branch
  // dereferences the tuple unchecked, so a third kind of loop variable would need its own branch
  // here.
  void loopVar(const Statement::LoopVar& loopVar) {
    word(static_cast<std::uint64_t>(loopVar.kind()));
    if (const auto* single = loopVar.getIf<Statement::LoopVar::Single>()) {
      text(single->name);
    } else {
      names(loopVar.getIf<Statement::LoopVar::Tuple>()->names);
    }
  }

  // Expression cases.
  void operator()(const Expression::String& e) { text(e.value); }
  void operator()(const Expression::Number& e) { out_.push_back(TreeItem::number(e.value)); }
  // The cast keeps distinct values distinct: -1 becomes 2^64 - 1.
  void operator()(const Expression::Integer& e) { word(static_cast<std::uint64_t>(e.value)); }
  // true yields the same word as the integer 1; only the case number written by expand tells the
  // two cells apart.
  void operator()(const Expression::Boolean& e) { flag(e.value); }
  void operator()(const Expression::Null&) {}
  void operator()(const Expression::Array& e) { list(e.items); }
  void operator()(const Expression::Tuple& e) { list(e.items); }
  void operator()(const Expression::Object& e) { dictionary(e.entries); }
  void operator()(const Expression::Identifier& e) { text(e.name); }
  void operator()(const Expression::Unary& e) {
    word(static_cast<std::uint64_t>(e.op));
    tree(e.operand);
  }
  void operator()(const Expression::Binary& e) {
    word(static_cast<std::uint64_t>(e.op));
    tree(e.left);
    tree(e.right);
  }
  void operator()(const Expression::Ternary& e) {
    tree(e.value);
    tree(e.test);
    optional(e.alternate);
  }
  void operator()(const Expression::Call& e) {
    tree(e.callee);
    list(e.arguments);
    keywords(e.keywordArguments);
  }
  void operator()(const Expression::Member& e) {
    tree(e.object);
    tree(e.property);
    flag(e.computed);
  }
  void operator()(const Expression::Slice& e) {
    tree(e.object);
    optional(e.start);
    optional(e.stop);
    optional(e.step);
  }
  void operator()(const Expression::Filter& e) {
    tree(e.operand);
    text(e.name);
    list(e.arguments);
    keywords(e.keywordArguments);
  }
  void operator()(const Expression::Test& e) {
    tree(e.operand);
    text(e.name);
    list(e.arguments);
    flag(e.negated);
  }

  // Statement cases.
  void operator()(const Statement::Program& s) { list(s.body); }
  void operator()(const Statement::Set& s) {
    tree(s.target);
    optional(s.value);
    list(s.body);
  }
  void operator()(const Statement::If& s) {
    tree(s.test);
    list(s.body);
    list(s.alternate);
  }
  void operator()(const Statement::For& s) {
    loopVar(s.loopVar);
    tree(s.iterable);
    list(s.body);
    list(s.defaultBlock);
    optional(s.test);
  }
  void operator()(const Statement::Macro& s) {
    text(s.name);
    names(s.parameters);
    dictionary(s.defaults);
    list(s.body);
  }
  void operator()(const Statement::Break&) {}
  void operator()(const Statement::Continue&) {}
  void operator()(const Statement::Call& s) {
    tree(s.callable);
    // Absent caller arguments give 0, an empty list gives 1, 0, so the two stay different.
    flag(s.callerArgs.has_value());
    if (s.callerArgs) list(*s.callerArgs);
    list(s.body);
  }
  void operator()(const Statement::Filter& s) {
    tree(s.filterExpr);
    list(s.body);
  }
  void operator()(const Statement::Generation& s) { list(s.body); }

  // Node cases.
  void operator()(const Node::Text& n) { text(n.value); }
  void operator()(const Expression& e) { tree(e); }
  void operator()(const Statement& s) { tree(s); }
  void operator()(const Node::Comment& n) { text(n.value); }

 private:
  Items& out_;
  std::size_t textBytes_ = 0;
};

// Appends the case number and the payload items of the sub-tree `item`, and counts the work
// of reading them: every walk over a tree expands each cell it visits here, so comparing,
// hashing and writing a tree cost the render steps by the cells and text they read.
void expand(const TreeItem& item, Items& out) {
  // Items are appended after whatever out already holds, so the work is counted from this
  // position.
  const std::size_t first = out.size();
  PayloadItems payload(out);
  const auto read = [&](const auto& variant) {
    payload.word(variant.index());
    // payload is passed as an lvalue, so the visit adds to its textBytes_, which is read below.
    std::visit(payload, variant);
  };
  switch (item.kind()) {
    case TreeItem::Kind::expression:
      read(item.expression().variant());
      break;
    case TreeItem::Kind::statement:
      read(item.statement().variant());
      break;
    case TreeItem::Kind::node:
      read(item.node().variant());
      break;
    default:
      break;
  }
  // An identifier named "abc" costs two items, its case number and its text, plus 3 bytes.
  countWork((out.size() - first) * sizeof(TreeItem) + payload.textBytes());
}

}  // namespace

// The items are thrown away; the call matters only for the work that expand counts, for code that
// reads a cell by other means.
void visitCell(const TreeItem& cell) {
  Items items;
  expand(cell, items);
}

TreeItem TreeItem::word(std::uint64_t value) {
  TreeItem item(Kind::word);
  item.word_ = value;
  return item;
}

TreeItem TreeItem::text(std::string_view value) {
  TreeItem item(Kind::text);
  item.text_ = value;
  return item;
}

TreeItem TreeItem::number(double value) {
  TreeItem item(Kind::number);
  item.number_ = value;
  return item;
}

// Numbers compare with ==, so 0.0 equals -0.0 and NaN equals nothing. Tree items always give false
// here; treesEqual expands them instead.
bool TreeItem::scalarEquals(const TreeItem& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::word:
      return word_ == other.word_;
    case Kind::text:
      return textEqual(text_, other.text_);
    case Kind::number:
      return number_ == other.number_;
    default:
      return false;
  }
}

// Scalars that scalarEquals accepts as equal must hash alike, so the text and number helpers have
// to match its comparisons. The kind is not mixed in.
void TreeItem::hashScalar(base::Hasher& hasher) const {
  switch (kind_) {
    case Kind::word:
      hasher.combine(word_);
      break;
    case Kind::text:
      hashText(hasher, text_);
      break;
    case Kind::number:
      hashDouble(hasher, number_);
      break;
    default:
      break;
  }
}

// Stops at the first difference in reading order, so the work counted depends on how far the trees
// agree.
bool treesEqual(const TreeItem& a, const TreeItem& b) {
  std::vector<std::pair<TreeItem, TreeItem>> pending = {{a, b}};
  Items left;
  Items right;
  while (!pending.empty()) {
    // The pair is copied out because pop_back destroys the element, and a reference to it would
    // dangle.
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (!x.isTree() || !y.isTree()) {
      if (!x.scalarEquals(y)) return false;
      continue;
    }
    if (x.kind() != y.kind()) return false;
    // No shortcut for a shared sub-tree: a NaN literal is unequal even to itself.
    left.clear();
    right.clear();
    expand(x, left);
    expand(y, right);
    // Streams of one case differ in length only where a count or flag already differs.
    if (left.size() != right.size()) return false;
    // Pushed in reverse so that the case numbers are popped first: cells of different cases with
    // equally long streams fail there, before any sub-tree is expanded.
    for (std::size_t i = left.size(); i-- > 0;) pending.emplace_back(left[i], right[i]);
  }
  return true;
}

// Visits items depth first in payload order. For a + b it mixes in the case number and the
// operator, then everything under a, then everything under b.
void hashTree(base::Hasher& hasher, const TreeItem& root) {
  Items pending = {root};
  Items expanded;
  while (!pending.empty()) {
    const TreeItem item = pending.back();
    pending.pop_back();
    if (!item.isTree()) {
      item.hashScalar(hasher);
      continue;
    }
    expanded.clear();
    expand(item, expanded);
    // Reversed so that the first item ends up on top of the stack; the hash depends on this order.
    pending.insert(pending.end(), expanded.rbegin(), expanded.rend());
  }
}

}  // namespace templates::internal
