#pragma once
// The box walk of the syntax tree: for_each_box(node, f) calls f on every
// Box of a tree node (Expr, Query, SetExpr, TableWithJoins, WindowSpec) that
// `node` holds directly, that is through its by-value fields, lists,
// optionals and variants, without entering another such box. Boxes are
// visited in a fixed order, so two trees of the same shape list their boxes
// alike. The walk recurses only through by-value nesting, which is shallow
// and bounded by the shape of the types, never by the depth of the tree.
//
// Iterative copy, iterative destruction and the depth measure stand on it.
// Every struct that can hold a box, directly or below, lists its fields in
// `fields` below; a struct missing from both lists fails to compile.

#include <optional>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "sql/parser/ast.h"

namespace vv::sql::walk {

template <class T>
inline constexpr bool is_tree_node =
    std::is_same_v<T, Expr> || std::is_same_v<T, Query> || std::is_same_v<T, SetExpr> ||
    std::is_same_v<T, TableWithJoins> || std::is_same_v<T, WindowSpec>;

template <class T>
struct BoxTraits : std::false_type {};
template <class T>
struct BoxTraits<Box<T>> : std::true_type {
  using Node = T;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

// Types that hold no box of a tree node.
template <class T>
inline constexpr bool is_leaf =
    std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, Ident> ||
    std::is_same_v<T, ObjectName> || std::is_same_v<T, CompoundIdentifier> || std::is_same_v<T, Value> ||
    std::is_same_v<T, DataType> || std::is_same_v<T, Wildcard> || std::is_same_v<T, QualifiedWildcard> ||
    std::is_same_v<T, TableAlias> || std::is_same_v<T, NoJoinConstraint> || std::is_same_v<T, JoinUsing> ||
    std::is_same_v<T, JoinNatural> || std::is_same_v<T, SelectInto> || std::is_same_v<T, TableQuery> ||
    std::is_same_v<T, LockClause> || std::is_same_v<T, NullOption> || std::is_same_v<T, NotNullOption> ||
    std::is_same_v<T, UniqueOption> || std::is_same_v<T, ReferencesOption> || std::is_same_v<T, CommentOption> ||
    std::is_same_v<T, AutoIncrementOption> || std::is_same_v<T, CollateOption> || std::is_same_v<T, UniqueConstraint> ||
    std::is_same_v<T, ForeignKeyConstraint> || std::is_same_v<T, Drop> || std::is_same_v<T, OtherStatement>;

// The fields of every struct that may hold a box, as a tuple of references
// (const when the struct is).
#define VV_FIELDS(Type, ...)                              \
  template <class S>                                      \
    requires std::is_same_v<std::remove_const_t<S>, Type> \
  auto fields(S& s) {                                     \
    return std::tie(__VA_ARGS__);                         \
  }

VV_FIELDS(Expr, s.node)
VV_FIELDS(Nested, s.expr)
VV_FIELDS(UnaryOp, s.expr)
VV_FIELDS(BinaryOp, s.left, s.right)
VV_FIELDS(IsNull, s.expr)
VV_FIELDS(IsNotNull, s.expr)
VV_FIELDS(InList, s.expr, s.list)
VV_FIELDS(InSubquery, s.expr, s.subquery)
VV_FIELDS(Between, s.expr, s.low, s.high)
VV_FIELDS(Like, s.expr, s.pattern)
VV_FIELDS(ILike, s.expr, s.pattern)
VV_FIELDS(FunctionArg, s.value)
VV_FIELDS(Function, s.args, s.filter, s.over)
VV_FIELDS(Exists, s.subquery)
VV_FIELDS(Subquery, s.query)
VV_FIELDS(CaseWhen, s.condition, s.result)
VV_FIELDS(Case, s.operand, s.whens, s.else_result)
VV_FIELDS(Cast, s.expr)
VV_FIELDS(Tuple, s.items)
VV_FIELDS(OrderByExpr, s.expr)
VV_FIELDS(WindowFrameBound, s.offset)
VV_FIELDS(WindowFrame, s.start, s.end)
VV_FIELDS(WindowSpec, s.partition_by, s.order_by, s.frame)
VV_FIELDS(NamedTable, s.args)
VV_FIELDS(DerivedTable, s.subquery)
VV_FIELDS(NestedJoin, s.table_with_joins)
VV_FIELDS(JoinOn, s.expr)
VV_FIELDS(Join, s.relation, s.constraint)
VV_FIELDS(TableWithJoins, s.relation, s.joins)
VV_FIELDS(Distinct, s.on)
VV_FIELDS(Top, s.quantity)
VV_FIELDS(UnnamedExpr, s.expr)
VV_FIELDS(ExprWithAlias, s.expr)
VV_FIELDS(GroupBy, s.exprs)
VV_FIELDS(NamedWindow, s.spec)
VV_FIELDS(Select, s.distinct, s.top, s.projection, s.from, s.selection, s.group_by, s.cluster_by, s.distribute_by,
          s.sort_by, s.having, s.named_windows, s.qualify)
VV_FIELDS(SetOperation, s.left, s.right)
VV_FIELDS(Values, s.rows)
VV_FIELDS(SetExpr, s.node)
VV_FIELDS(Cte, s.query)
VV_FIELDS(With, s.ctes)
VV_FIELDS(Offset, s.value)
VV_FIELDS(Fetch, s.quantity)
VV_FIELDS(Query, s.with, s.body, s.order_by, s.limit, s.limit_by, s.offset, s.fetch)
VV_FIELDS(Insert, s.source)
VV_FIELDS(DefaultOption, s.value)
VV_FIELDS(CheckOption, s.expr)
VV_FIELDS(ColumnOptionDef, s.option)
VV_FIELDS(ColumnDef, s.options)
VV_FIELDS(CheckConstraint, s.expr)
VV_FIELDS(CreateTable, s.columns, s.constraints, s.query)
VV_FIELDS(Assignment, s.value)
VV_FIELDS(Update, s.table, s.assignments, s.from, s.selection)
VV_FIELDS(Delete, s.from, s.selection)
VV_FIELDS(Statement, s.node)

#undef VV_FIELDS

// Visits the parts of `part` (a field of a node); f receives each box of a
// tree node.
template <class P, class F>
void parts(P& part, F& f) {
  using T = std::remove_const_t<P>;
  if constexpr (BoxTraits<T>::value) {
    if constexpr (is_tree_node<typename BoxTraits<T>::Node>) f(part);
  } else if constexpr (IsVector<T>::value) {
    for (auto& element : part) parts(element, f);
  } else if constexpr (IsOptional<T>::value) {
    if (part) parts(*part, f);
  } else if constexpr (IsVariant<T>::value) {
    std::visit([&f](auto& alternative) { parts(alternative, f); }, part);
  } else if constexpr (is_leaf<T>) {
    // Nothing boxed here.
  } else {
    std::apply([&f](auto&... field) { (parts(field, f), ...); }, fields(part));
  }
}

// Calls f on every box that `node` holds directly (see above).
template <class N, class F>
void for_each_box(N& node, F&& f) {
  std::apply([&f](auto&... field) { (parts(field, f), ...); }, fields(node));
}

}  // namespace vv::sql::walk
