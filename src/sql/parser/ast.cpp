/*
 * Copies and frees syntax-tree subtrees without recursing along their depth, measures that depth,
 * and renders names, literals and data types as text. copy_tree, drop_tree and tree_depth all use
 * walk::for_each_box to list a node's boxes, and each keeps its own stack of pending nodes instead
 * of using the call stack. Copying works with a thread-local counter: while it is raised, a node's
 * copy comes out with empty boxes, and copy_tree then fills those boxes itself, one level at a
 * time. The text functions build on Ident quoting and the quoting helpers of debug_text.h.
 */
#include "sql/parser/ast.h"

#include <algorithm>
#include <utility>

#include "sql/parser/ast_walk.h"
#include "table/utils/debug_text.h"
#include "table/utils/internal_stop.h"

namespace vv::sql {
namespace {

using NodePtr = std::variant<Expr*, Query*, SetExpr*, TableWithJoins*, WindowSpec*>;
using ConstNodePtr = std::variant<const Expr*, const Query*, const SetExpr*, const TableWithJoins*, const WindowSpec*>;
using BoxPtr = std::variant<Box<Expr>*, Box<Query>*, Box<SetExpr>*, Box<TableWithJoins>*, Box<WindowSpec>*>;
using ConstBoxPtr = std::variant<const Box<Expr>*, const Box<Query>*, const Box<SetExpr>*, const Box<TableWithJoins>*,
                                 const Box<WindowSpec>*>;

// A stack of nodes to free that holds the first few inline: most subtrees
// are small, and freeing them should not allocate.
class DropStack {
 public:
  // The first kInline pushes are stored in the fixed array, and later ones go to the vector, so a
  // small subtree is freed without any heap allocation.
  void push(NodePtr node) {
    if (inline_size_ < kInline) {
      inline_[inline_size_++] = node;
    } else {
      spill_.push_back(node);
    }
  }
  bool empty() const { return inline_size_ == 0 && spill_.empty(); }
  // Spilled entries come off first, which keeps the order last-in-first-out across both regions;
  // callers must check empty() first, because popping an empty stack would underflow inline_size_.
  NodePtr pop() {
    if (!spill_.empty()) {
      const NodePtr node = spill_.back();
      spill_.pop_back();
      return node;
    }
    return inline_[--inline_size_];
  }

 private:
  static constexpr size_t kInline = 16;
  NodePtr inline_[kInline];
  size_t inline_size_ = 0;
  std::vector<NodePtr> spill_;
};

// Frees a subtree: each node gives up its boxed children to the stack before
// it is deleted, so deleting it deletes nothing below.
template <class T>
void drop_tree(T* root) {
  DropStack stack;
  // Empty boxes are skipped; release() moves ownership onto the stack and leaves the box empty, so
  // the parent's destructor no longer reaches the child.
  auto take = [&stack](auto& box) {
    if (box) stack.push(box.release());
  };
  // The root gives up its children before it is deleted, so deleting it frees only its own fields.
  walk::for_each_box(*root, take);
  delete root;
  // Each popped node is treated the same way. A chain of 10,000 Nested nodes keeps at most one
  // entry on the stack, so it never leaves the inline array.
  while (!stack.empty()) {
    std::visit(
        [&take](auto* node) {
          walk::for_each_box(*node, take);
          delete node;
        },
        stack.pop());
  }
}

// Greater than zero while a node is copied without its boxed children: its
// boxes then copy as empty boxes, and copy_tree fills them itself.
thread_local int shallow_copies = 0;

struct ShallowScope {
  ShallowScope() { ++shallow_copies; }
  ~ShallowScope() { --shallow_copies; }
  ShallowScope(const ShallowScope&) = delete;
  ShallowScope& operator=(const ShallowScope&) = delete;
};

// The scope raises the counter only while the copy constructor runs, and lowers it again even if
// new throws.
template <class T>
T* shallow_copy(const T& node) {
  ShallowScope scope;
  return new T(node);
}

// Copies a subtree node by node: each copied node's empty boxes are paired
// with the source's boxes (both walks list them in the same order) and filled
// with shallow copies, which are then processed the same way.
template <class T>
T* copy_tree(const T& source) {
  // A call made while shallow_copy is running returns null rather than a copy, so a subtree is
  // never copied through nested copy constructors along its depth.
  if (shallow_copies > 0) return nullptr;
  // The Box owns the partial copy until release, so if an allocation throws partway through, the
  // copy made so far is freed.
  Box<T> root = Box<T>::adopt(shallow_copy(source));
  std::vector<std::pair<ConstNodePtr, NodePtr>> stack;
  // Each entry pairs a source node with its copy, whose boxes are still empty.
  stack.emplace_back(&source, root.get());
  std::vector<ConstBoxPtr> from;
  std::vector<BoxPtr> to;
  while (!stack.empty()) {
    const auto [source_node, target_node] = stack.back();
    stack.pop_back();
    // The two lists are reused from node to node, so they keep their capacity instead of
    // reallocating.
    from.clear();
    to.clear();
    std::visit(
        [&from](const auto* node) { walk::for_each_box(*node, [&from](const auto& box) { from.emplace_back(&box); }); },
        source_node);
    std::visit([&to](auto* node) { walk::for_each_box(*node, [&to](auto& box) { to.emplace_back(&box); }); },
               target_node);
    // The boxes are paired by position, so this relies on both walks listing them in the same
    // order. A different count means the shallow copy did not keep the source's structure.
    if (from.size() != to.size()) internal_stop("syntax tree copy: the copy's shape differs from its source");
    for (size_t i = 0; i < from.size(); ++i) {
      std::visit(
          [&stack](const auto* source_box, auto* target_box) {
            using SourceBox = std::remove_cvref_t<decltype(*source_box)>;
            using TargetBox = std::remove_cvref_t<decltype(*target_box)>;
            // Boxes at the same position must hold the same node type; a mismatch is treated as an
            // internal error.
            if constexpr (std::is_same_v<SourceBox, TargetBox>) {
              // An empty source box leaves the target box as the shallow copy left it.
              if (!*source_box) return;
              *target_box = TargetBox::adopt(shallow_copy(**source_box));
              // The new child still has empty boxes, so it is queued to be filled in a later pass.
              stack.emplace_back(source_box->get(), target_box->get());
            } else {
              internal_stop("syntax tree copy: the copy's shape differs from its source");
            }
          },
          from[i], to[i]);
    }
  }
  // Ownership passes to the caller, who frees the copy with drop_node.
  return root.release();
}

// Unquoted names are appended unchanged. Quoted names are wrapped in their delimiter, and any
// delimiter inside is doubled: the value a"b with quote '"' becomes "a""b".
void append_ident(std::string& out, const Ident& ident) {
  if (ident.quote == 0) {
    out += ident.value;
    return;
  }
  out += ident.quote;
  for (const char c : ident.value) {
    out += c;
    if (c == ident.quote) out += c;
  }
  out += ident.quote;
}

}  // namespace

// Each overload returns a new tree owned by the caller, to be freed with the matching drop_node.
Expr* copy_node(const Expr& node) { return copy_tree(node); }
Query* copy_node(const Query& node) { return copy_tree(node); }
SetExpr* copy_node(const SetExpr& node) { return copy_tree(node); }
TableWithJoins* copy_node(const TableWithJoins& node) { return copy_tree(node); }
WindowSpec* copy_node(const WindowSpec& node) { return copy_tree(node); }
// Data types nest only as deep as the parser's nesting limit lets them.
DataType* copy_node(const DataType& node) { return new DataType(node); }

void drop_node(Expr* node) { drop_tree(node); }
void drop_node(Query* node) { drop_tree(node); }
void drop_node(SetExpr* node) { drop_tree(node); }
void drop_node(TableWithJoins* node) { drop_tree(node); }
void drop_node(WindowSpec* node) { drop_tree(node); }
// DataType is deleted directly, relying on its own destructors for its nested types.
void drop_node(DataType* node) { delete node; }

std::string to_string(const Ident& ident) {
  std::string out;
  append_ident(out, ident);
  return out;
}

// An ObjectName with no parts yields an empty string; a single part is written with no dot.
std::string to_string(const ObjectName& name) {
  std::string out;
  for (size_t i = 0; i < name.parts.size(); ++i) {
    if (i > 0) out += '.';
    append_ident(out, name.parts[i]);
  }
  return out;
}

// Every kind that carries text is rendered through variant_form. A kind value outside the
// enumeration falls through to an empty string.
std::string debug_form(const Value& value) {
  switch (value.kind) {
    case ValueKind::Number: return variant_form("Number", std::string_view(value.text));
    case ValueKind::SingleQuotedString: return variant_form("SingleQuotedString", std::string_view(value.text));
    case ValueKind::NationalString: return variant_form("NationalStringLiteral", std::string_view(value.text));
    case ValueKind::HexString: return variant_form("HexStringLiteral", std::string_view(value.text));
    case ValueKind::EscapedString: return variant_form("EscapedStringLiteral", std::string_view(value.text));
    case ValueKind::DollarQuotedString: return variant_form("DollarQuotedString", std::string_view(value.text));
    case ValueKind::Boolean: return value.boolean ? "Boolean(true)" : "Boolean(false)";
    case ValueKind::Null: return "Null";
    case ValueKind::Placeholder: return variant_form("Placeholder", std::string_view(value.text));
  }
  return {};
}

// A value outside the enumeration yields an empty name rather than failing.
const char* kind_name(DataTypeKind kind) {
  switch (kind) {
    case DataTypeKind::Character: return "Character";
    case DataTypeKind::Char: return "Char";
    case DataTypeKind::CharacterVarying: return "CharacterVarying";
    case DataTypeKind::CharVarying: return "CharVarying";
    case DataTypeKind::Varchar: return "Varchar";
    case DataTypeKind::Nvarchar: return "Nvarchar";
    case DataTypeKind::Text: return "Text";
    case DataTypeKind::String: return "String";
    case DataTypeKind::Uuid: return "Uuid";
    case DataTypeKind::CharacterLargeObject: return "CharacterLargeObject";
    case DataTypeKind::CharLargeObject: return "CharLargeObject";
    case DataTypeKind::Clob: return "Clob";
    case DataTypeKind::Binary: return "Binary";
    case DataTypeKind::Varbinary: return "Varbinary";
    case DataTypeKind::Blob: return "Blob";
    case DataTypeKind::Bytes: return "Bytes";
    case DataTypeKind::Bytea: return "Bytea";
    case DataTypeKind::Numeric: return "Numeric";
    case DataTypeKind::Decimal: return "Decimal";
    case DataTypeKind::BigNumeric: return "BigNumeric";
    case DataTypeKind::BigDecimal: return "BigDecimal";
    case DataTypeKind::Dec: return "Dec";
    case DataTypeKind::Float: return "Float";
    case DataTypeKind::Real: return "Real";
    case DataTypeKind::Double: return "Double";
    case DataTypeKind::DoublePrecision: return "DoublePrecision";
    case DataTypeKind::Float4: return "Float4";
    case DataTypeKind::Float8: return "Float8";
    case DataTypeKind::Float64: return "Float64";
    case DataTypeKind::TinyInt: return "TinyInt";
    case DataTypeKind::SmallInt: return "SmallInt";
    case DataTypeKind::MediumInt: return "MediumInt";
    case DataTypeKind::Int: return "Int";
    case DataTypeKind::Integer: return "Integer";
    case DataTypeKind::BigInt: return "BigInt";
    case DataTypeKind::Int2: return "Int2";
    case DataTypeKind::Int4: return "Int4";
    case DataTypeKind::Int8: return "Int8";
    case DataTypeKind::Int64: return "Int64";
    case DataTypeKind::UnsignedTinyInt: return "UnsignedTinyInt";
    case DataTypeKind::UnsignedSmallInt: return "UnsignedSmallInt";
    case DataTypeKind::UnsignedMediumInt: return "UnsignedMediumInt";
    case DataTypeKind::UnsignedInt: return "UnsignedInt";
    case DataTypeKind::UnsignedInteger: return "UnsignedInteger";
    case DataTypeKind::UnsignedBigInt: return "UnsignedBigInt";
    case DataTypeKind::UnsignedInt2: return "UnsignedInt2";
    case DataTypeKind::UnsignedInt4: return "UnsignedInt4";
    case DataTypeKind::UnsignedInt8: return "UnsignedInt8";
    case DataTypeKind::Bool: return "Bool";
    case DataTypeKind::Boolean: return "Boolean";
    case DataTypeKind::Date: return "Date";
    case DataTypeKind::Time: return "Time";
    case DataTypeKind::Datetime: return "Datetime";
    case DataTypeKind::Timestamp: return "Timestamp";
    case DataTypeKind::Interval: return "Interval";
    case DataTypeKind::Json: return "Json";
    case DataTypeKind::Jsonb: return "Jsonb";
    case DataTypeKind::Regclass: return "Regclass";
    case DataTypeKind::Array: return "Array";
    case DataTypeKind::Enum: return "Enum";
    case DataTypeKind::Set: return "Set";
    case DataTypeKind::Struct: return "Struct";
    case DataTypeKind::Custom: return "Custom";
  }
  return "";
}

// Arguments are gathered according to the kind and then joined as Name(a, b). Timestamp with args
// {3} and WithTimeZone gives Timestamp(3, WithTimeZone).
std::string debug_form(const DataType& type) {
  std::vector<std::string> args;
  switch (type.kind) {
    case DataTypeKind::Custom:
      // The custom name goes through to_string before quoting, so its own delimiters are kept
      // inside the quotes.
      args.push_back(quoted(to_string(type.custom_name)));
      for (const auto& modifier : type.modifiers) args.push_back(quoted(modifier));
      break;
    case DataTypeKind::Array:
      // Recurses once for each level of element nesting; an Array with no element type renders as
      // plain Array.
      if (type.element) args.push_back(debug_form(**type.element));
      break;
    case DataTypeKind::Enum:
    case DataTypeKind::Set:
      for (const auto& value : type.values) args.push_back(quoted(value));
      break;
    case DataTypeKind::Struct:
      for (const auto& field : type.fields) {
        // An unnamed field contributes only its type; a named one contributes its name, a space,
        // then the type.
        std::string text = field.name ? to_string(*field.name) + " " : std::string();
        args.push_back(text + debug_form(*field.type));
      }
      break;
    default:
      // Numeric arguments come first and the time-zone marker last, matching the order in the
      // header's examples.
      for (const uint64_t arg : type.args) args.push_back(std::to_string(arg));
      if (type.time_zone == TimeZoneInfo::WithTimeZone) args.emplace_back("WithTimeZone");
      if (type.time_zone == TimeZoneInfo::WithoutTimeZone) args.emplace_back("WithoutTimeZone");
      break;
  }
  std::string out = kind_name(type.kind);
  // A kind with no arguments renders as its bare name, for example Date.
  if (args.empty()) return out;
  out += '(';
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += args[i];
  }
  out += ')';
  return out;
}

// The statement's own boxes start at depth 1, and each box found inside a node is one deeper. A
// statement with no boxes gives 0, and one whose only box holds a node with one filled child box
// gives 2.
size_t tree_depth(const Statement& statement) {
  size_t deepest = 0;
  std::vector<std::pair<ConstNodePtr, size_t>> stack;
  walk::for_each_box(statement, [&stack](const auto& box) {
    // Empty boxes are not counted, so an absent child adds no depth.
    if (box) stack.emplace_back(box.get(), 1);
  });
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    // The maximum is taken as each node is popped; the order of the stack does not affect the
    // result.
    deepest = std::max(deepest, depth);
    std::visit(
        [&stack, depth](const auto* n) {
          walk::for_each_box(*n, [&stack, depth](const auto& box) {
            if (box) stack.emplace_back(box.get(), depth + 1);
          });
        },
        node);
  }
  return deepest;
}

}  // namespace vv::sql
