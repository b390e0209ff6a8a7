/*
 * Turns a parsed SQL statement, query or expression into a nested constructor-style string, each
 * node written as Name(parts) with optional parts left out. Each public dump call makes a fresh
 * Dumper, calls one entry method and moves the out buffer into its result. Dumper's methods are
 * mutually recursive and follow the tree's shape: statement reaches query, query reaches set_expr,
 * select and table_with_joins, and expressions and table factors lead back into query for
 * subqueries. Fields labels the optional parts of queries, selects and window specs, while list
 * brackets each vector with comma separators.
 */
#include "support/tree_dump.h"

#include "table/utils/debug_text.h"

namespace vv::sql {
namespace {

// Merges several lambdas into one callable, so std::visit picks the lambda whose parameter type
// matches the variant's current alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The empty string after the switch covers any value outside the listed cases; the name tables
// below follow the same pattern.
const char* binary_operator_name(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Plus: return "Plus";
    case BinaryOperator::Minus: return "Minus";
    case BinaryOperator::Multiply: return "Multiply";
    case BinaryOperator::Divide: return "Divide";
    case BinaryOperator::Modulo: return "Modulo";
    case BinaryOperator::StringConcat: return "StringConcat";
    case BinaryOperator::Gt: return "Gt";
    case BinaryOperator::Lt: return "Lt";
    case BinaryOperator::GtEq: return "GtEq";
    case BinaryOperator::LtEq: return "LtEq";
    case BinaryOperator::Eq: return "Eq";
    case BinaryOperator::NotEq: return "NotEq";
    case BinaryOperator::And: return "And";
    case BinaryOperator::Or: return "Or";
  }
  return "";
}

const char* unary_operator_name(UnaryOperator op) {
  switch (op) {
    case UnaryOperator::Plus: return "Plus";
    case UnaryOperator::Minus: return "Minus";
    case UnaryOperator::Not: return "Not";
  }
  return "";
}

const char* join_kind_name(JoinKind kind) {
  switch (kind) {
    case JoinKind::Inner: return "Inner";
    case JoinKind::LeftOuter: return "LeftOuter";
    case JoinKind::RightOuter: return "RightOuter";
    case JoinKind::FullOuter: return "FullOuter";
    case JoinKind::Cross: return "Cross";
    case JoinKind::LeftSemi: return "LeftSemi";
    case JoinKind::RightSemi: return "RightSemi";
    case JoinKind::LeftAnti: return "LeftAnti";
    case JoinKind::RightAnti: return "RightAnti";
    case JoinKind::CrossApply: return "CrossApply";
    case JoinKind::OuterApply: return "OuterApply";
  }
  return "";
}

// Returns the SQL keyword spelling, with spaces, rather than the enumerator name used by the other
// tables.
const char* referential_action_text(ReferentialAction action) {
  switch (action) {
    case ReferentialAction::Restrict: return "RESTRICT";
    case ReferentialAction::Cascade: return "CASCADE";
    case ReferentialAction::SetNull: return "SET NULL";
    case ReferentialAction::NoAction: return "NO ACTION";
    case ReferentialAction::SetDefault: return "SET DEFAULT";
  }
  return "";
}

// Every method appends to the one out buffer and returns nothing, so the order of calls inside a
// method is the order of the text.
class Dumper {
 public:
  // Public so the dump functions can move the finished text out of it.
  std::string out;

  // Dispatches on the expression variant; most alternatives write Name(...) and recurse into their
  // subexpressions in source order.
  void expr(const Expr& e) {
    std::visit(
        Overloaded{
            [&](const Ident& x) { out += "Identifier(" + to_string(x) + ")"; },
            [&](const CompoundIdentifier& x) { out += "CompoundIdentifier(" + to_string(ObjectName{x.parts}) + ")"; },
            [&](const Value& x) { out += debug_form(x); },
            [&](const Nested& x) { wrap("Nested", *x.expr); },
            [&](const UnaryOp& x) {
              out += "UnaryOp(";
              out += unary_operator_name(x.op);
              out += ", ";
              expr(*x.expr);
              out += ')';
            },
            [&](const BinaryOp& x) {
              out += "BinaryOp(";
              expr(*x.left);
              out += ", ";
              out += binary_operator_name(x.op);
              out += ", ";
              expr(*x.right);
              out += ')';
            },
            [&](const IsNull& x) { wrap("IsNull", *x.expr); },
            [&](const IsNotNull& x) { wrap("IsNotNull", *x.expr); },
            [&](const InList& x) {
              // Negation is shown by a "Not" prefix on the node name rather than by a separate
              // flag field, here and in the other negatable nodes.
              out += x.negated ? "NotInList(" : "InList(";
              expr(*x.expr);
              out += ", ";
              boxes(x.list);
              out += ')';
            },
            [&](const InSubquery& x) {
              out += x.negated ? "NotInSubquery(" : "InSubquery(";
              expr(*x.expr);
              out += ", ";
              query(*x.subquery);
              out += ')';
            },
            [&](const Between& x) {
              out += x.negated ? "NotBetween(" : "Between(";
              expr(*x.expr);
              out += ", ";
              expr(*x.low);
              out += ", ";
              expr(*x.high);
              out += ')';
            },
            [&](const Like& x) { like(x.negated ? "NotLike" : "Like", x); },
            [&](const ILike& x) { like(x.negated ? "NotILike" : "ILike", x); },
            [&](const Function& x) { function(x); },
            [&](const Exists& x) {
              out += x.negated ? "NotExists(" : "Exists(";
              query(*x.subquery);
              out += ')';
            },
            [&](const Subquery& x) {
              out += "Subquery(";
              query(*x.query);
              out += ')';
            },
            [&](const Case& x) {
              out += "Case(";
              // The CASE operand is optional; its trailing ", " is written only with it, so a
              // searched CASE starts directly with the When list.
              if (x.operand) {
                expr(**x.operand);
                out += ", ";
              }
              list(x.whens, [&](const CaseWhen& w) {
                out += "When(";
                expr(*w.condition);
                out += ", ";
                expr(*w.result);
                out += ')';
              });
              // The " ELSE " keyword marks the default result so it cannot be confused with
              // another When entry.
              if (x.else_result) {
                out += ", ELSE ";
                expr(**x.else_result);
              }
              out += ')';
            },
            [&](const Cast& x) {
              out += "Cast(";
              expr(*x.expr);
              out += ", " + debug_form(*x.data_type) + ")";
            },
            [&](const Tuple& x) {
              out += "Tuple(";
              boxes(x.items);
              out += ')';
            },
        },
        e.node);
  }

  // The body is the only field written unconditionally, so a bare query dumps as
  // "Query(body=...)"; the other fields appear only when present, in the order below.
  void query(const Query& q) {
    out += "Query(";
    Fields f(out);
    if (q.with) {
      f.next("with");
      // A Cte's alias goes through alias_text because it is concatenated into a string before the
      // nested query is appended.
      out += q.with->recursive ? "With(RECURSIVE, " : "With(";
      list(q.with->ctes, [&](const Cte& cte) {
        out += "Cte(" + alias_text(cte.alias) + ", ";
        query(*cte.query);
        out += ')';
      });
      out += ')';
    }
    f.next("body");
    set_expr(*q.body);
    if (!q.order_by.empty()) {
      f.next("order_by");
      order_by(q.order_by);
    }
    if (q.limit) {
      f.next("limit");
      expr(*q.limit);
    }
    if (!q.limit_by.empty()) {
      f.next("limit_by");
      exprs(q.limit_by);
    }
    if (q.offset) {
      f.next("offset");
      out += "Offset(";
      expr(q.offset->value);
      // Only the Row and Rows spellings get a marker; any other rows value prints just the offset
      // expression.
      if (q.offset->rows == Offset::Rows::Row) out += ", ROW";
      if (q.offset->rows == Offset::Rows::Rows) out += ", ROWS";
      out += ')';
    }
    if (q.fetch) {
      f.next("fetch");
      out += "Fetch(";
      // PERCENT is printed only together with a quantity, e.g. "Fetch(10, PERCENT, WITH TIES)";
      // with no quantity the result is "Fetch(ONLY)" or "Fetch(WITH TIES)".
      if (q.fetch->quantity) {
        expr(*q.fetch->quantity);
        out += q.fetch->percent ? ", PERCENT, " : ", ";
      }
      out += q.fetch->with_ties ? "WITH TIES)" : "ONLY)";
    }
    if (!q.locks.empty()) {
      f.next("locks");
      list(q.locks, [&](const LockClause& lock) {
        // Any lock type other than Update is printed as ForShare.
        out += lock.type == LockType::Update ? "ForUpdate(" : "ForShare(";
        // The OF list is written even when empty, giving e.g. "ForUpdate([], NOWAIT)".
        list(lock.of, [&](const ObjectName& name) { out += to_string(name); });
        if (lock.nonblock == NonBlock::Nowait) out += ", NOWAIT";
        if (lock.nonblock == NonBlock::SkipLocked) out += ", SKIP LOCKED";
        out += ')';
      });
    }
    out += ')';
  }

  // Statement kinds with many parts get their own methods; Delete and Drop are short enough to be
  // written inline.
  void statement(const Statement& s) {
    std::visit(Overloaded{
                   [&](const Query& q) { query(q); },
                   [&](const Insert& x) { insert(x); },
                   [&](const CreateTable& x) { create_table(x); },
                   [&](const Update& x) { update(x); },
                   [&](const Delete& x) {
                     out += "Delete(";
                     Fields f(out);
                     f.next("from");
                     list(x.from, [&](const TableWithJoins& t) { table_with_joins(t); });
                     if (x.selection) {
                       f.next("selection");
                       expr(*x.selection);
                     }
                     out += ')';
                   },
                   [&](const Drop& x) {
                     // object_type is printed as the raw string it holds, with no mapping.
                     out += "Drop(" + x.object_type;
                     if (x.if_exists) out += ", IF EXISTS";
                     out += ", ";
                     list(x.names, [&](const ObjectName& name) { out += to_string(name); });
                     if (x.behavior == DropBehavior::Cascade) out += ", CASCADE";
                     if (x.behavior == DropBehavior::Restrict) out += ", RESTRICT";
                     out += ')';
                   },
                   [&](const OtherStatement& x) { out += "Statement(" + x.kind + ")"; },
               },
               s.node);
  }

 private:
  // Writes "name=" before each present field, with ", " between fields.
  struct Fields {
    // Holds a reference, so a Fields must not outlive the buffer it writes to; each user creates
    // one on the stack right after writing its opening name.
    std::string& out;
    bool first = true;
    explicit Fields(std::string& o) : out(o) {}
    // Must be called right before writing each field's value; the first call writes no separator,
    // e.g. "with=..., body=...".
    void next(const char* name) {
      if (!first) out += ", ";
      first = false;
      out += name;
      out += '=';
    }
  };

  // Brackets the items and writes ", " between them, delegating each element to the callback; an
  // empty vector gives "[]".
  template <class T, class F>
  void list(const std::vector<T>& items, F&& each) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      each(items[i]);
    }
    out += ']';
  }

  void exprs(const std::vector<Expr>& items) {
    list(items, [&](const Expr& e) { expr(e); });
  }
  void boxes(const std::vector<Box<Expr>>& items) {
    list(items, [&](const Box<Expr>& e) { expr(*e); });
  }
  void idents(const std::vector<Ident>& items) {
    list(items, [&](const Ident& i) { out += to_string(i); });
  }

  // Writes name(inner) for nodes whose only content is one expression.
  void wrap(const char* name, const Expr& inner) {
    out += name;
    out += '(';
    expr(inner);
    out += ')';
  }

  // Shared by Like and ILike, whose operands sit in LikeParts; the caller passes a name that
  // already carries the negation.
  void like(const char* name, const LikeParts& x) {
    out += name;
    out += '(';
    expr(*x.expr);
    out += ", ";
    expr(*x.pattern);
    if (x.escape_char) out += ", ESCAPE " + quoted(*x.escape_char);
    out += ')';
  }

  // A named argument prints as "name => value"; the value is an expression, a bare "*" or a
  // qualified "x.*".
  void function_args(const std::vector<FunctionArg>& args) {
    list(args, [&](const FunctionArg& arg) {
      if (arg.name) out += to_string(*arg.name) + " => ";
      std::visit(Overloaded{
                     [&](const Box<Expr>& e) { expr(*e); },
                     [&](const Wildcard&) { out += '*'; },
                     [&](const QualifiedWildcard& w) { out += to_string(w.name) + ".*"; },
                 },
                 arg.value);
    });
  }

  // The argument list is always written and bracketed, so a call with no arguments still shows
  // "[]", e.g. "Function(now, [])".
  void function(const Function& x) {
    out += "Function(" + to_string(x.name);
    if (x.distinct) out += ", DISTINCT";
    out += ", ";
    function_args(x.args);
    if (x.filter) {
      out += ", FILTER(";
      expr(**x.filter);
      out += ')';
    }
    if (x.over) {
      out += ", OVER(";
      const WindowSpec& spec = **x.over;
      // A window that only names another, like OVER w, prints just the name; adding a partition,
      // an order or a frame switches to the full WindowSpec form.
      const bool named_only = spec.window_name && spec.partition_by.empty() && spec.order_by.empty() && !spec.frame;
      if (named_only) {
        out += to_string(*spec.window_name);
      } else {
        window_spec(spec);
      }
      out += ')';
    }
    out += ')';
  }

  void order_by(const std::vector<OrderByExpr>& items) {
    list(items, [&](const OrderByExpr& item) {
      out += "OrderBy(";
      expr(item.expr);
      if (item.asc) out += *item.asc ? ", ASC" : ", DESC";
      if (item.nulls_first) out += *item.nulls_first ? ", NULLS FIRST" : ", NULLS LAST";
      out += ')';
    });
  }

  // A bound is current row, unbounded when it has no offset (e.g. "UnboundedPreceding"), or a
  // direction with its offset (e.g. "Preceding(1)").
  void frame_bound(const WindowFrameBound& bound) {
    if (bound.kind == WindowFrameBound::Kind::CurrentRow) {
      out += "CurrentRow";
      return;
    }
    // Any kind other than CurrentRow and Preceding is printed as Following.
    const char* direction = bound.kind == WindowFrameBound::Kind::Preceding ? "Preceding" : "Following";
    if (!bound.offset) {
      out += "Unbounded";
      out += direction;
      return;
    }
    out += direction;
    out += '(';
    expr(*bound.offset);
    out += ')';
  }

  void window_spec(const WindowSpec& spec) {
    out += "WindowSpec(";
    Fields f(out);
    if (spec.window_name) {
      f.next("window_name");
      out += to_string(*spec.window_name);
    }
    if (!spec.partition_by.empty()) {
      f.next("partition_by");
      exprs(spec.partition_by);
    }
    if (!spec.order_by.empty()) {
      f.next("order_by");
      order_by(spec.order_by);
    }
    if (spec.frame) {
      f.next("frame");
      const WindowFrame& frame = *spec.frame;
      // Any units value other than Rows or Range is printed as Groups.
      out += frame.units == WindowFrameUnits::Rows    ? "Rows("
             : frame.units == WindowFrameUnits::Range ? "Range("
                                                      : "Groups(";
      frame_bound(frame.start);
      // The frame end is optional, so a frame with only a start shows one bound inside the
      // parentheses.
      if (frame.end) {
        out += ", ";
        frame_bound(*frame.end);
      }
      out += ')';
    }
    out += ')';
  }

  // Returns the text instead of appending, so the Cte writer can concatenate it; column aliases
  // follow in parentheses, e.g. "t(a, b)".
  static std::string alias_text(const TableAlias& alias) {
    std::string text = to_string(alias.name);
    if (!alias.columns.empty()) {
      text += '(';
      for (size_t i = 0; i < alias.columns.size(); ++i) {
        if (i > 0) text += ", ";
        text += to_string(alias.columns[i]);
      }
      text += ')';
    }
    return text;
  }

  // Appends " AS alias" only when an alias is present.
  void alias(const std::optional<TableAlias>& a) {
    if (a) out += " AS " + alias_text(*a);
  }

  void table_factor(const TableFactor& factor) {
    std::visit(Overloaded{
                   [&](const NamedTable& t) {
                     out += "Table(" + to_string(t.name);
                     if (t.args) function_args(*t.args);
                     alias(t.alias);
                     out += ')';
                   },
                   [&](const DerivedTable& t) {
                     out += t.lateral ? "Derived(LATERAL, " : "Derived(";
                     query(*t.subquery);
                     alias(t.alias);
                     out += ')';
                   },
                   [&](const NestedJoin& t) {
                     out += "NestedJoin(";
                     table_with_joins(*t.table_with_joins);
                     alias(t.alias);
                     out += ')';
                   },
               },
               factor);
  }

  // Joins follow the first relation, each separated by a space and written as Kind(relation,
  // constraint), e.g. "Table(a) Inner(Table(b), On(...))".
  void table_with_joins(const TableWithJoins& t) {
    table_factor(t.relation);
    for (const Join& join : t.joins) {
      out += ' ';
      out += join_kind_name(join.kind);
      out += '(';
      table_factor(join.relation);
      std::visit(Overloaded{
                     [&](const NoJoinConstraint&) {},
                     [&](const JoinOn& on) {
                       out += ", On(";
                       expr(on.expr);
                       out += ')';
                     },
                     [&](const JoinUsing& using_) {
                       out += ", Using(";
                       idents(using_.columns);
                       out += ')';
                     },
                     [&](const JoinNatural&) { out += ", Natural"; },
                 },
                 join.constraint);
      out += ')';
    }
  }

  void select(const Select& s) {
    out += "Select(";
    Fields f(out);
    if (s.distinct) {
      f.next("distinct");
      // An empty ON list means plain DISTINCT, so only DISTINCT ON shows expressions.
      if (s.distinct->on.empty()) {
        out += "Distinct";
      } else {
        out += "DistinctOn(";
        exprs(s.distinct->on);
        out += ')';
      }
    }
    if (s.top) {
      f.next("top");
      out += "Top(";
      // TOP's quantity is optional; when it is missing the flags follow the opening parenthesis
      // directly with their leading ", ".
      if (s.top->quantity) expr(*s.top->quantity);
      if (s.top->percent) out += ", PERCENT";
      if (s.top->with_ties) out += ", WITH TIES";
      out += ')';
    }
    // The projection is the only select field written unconditionally, even when the list is
    // empty.
    f.next("projection");
    list(s.projection, [&](const SelectItem& item) {
      std::visit(Overloaded{
                     [&](const UnnamedExpr& x) { expr(x.expr); },
                     [&](const ExprWithAlias& x) {
                       expr(x.expr);
                       out += " AS " + to_string(x.alias);
                     },
                     [&](const QualifiedWildcard& x) { out += to_string(x.name) + ".*"; },
                     [&](const Wildcard&) { out += '*'; },
                 },
                 item);
    });
    if (s.into) {
      f.next("into");
      out += "Into(";
      // The INTO flags are written as prefixes before the target name, e.g. "Into(TEMPORARY, t)".
      if (s.into->temporary) out += "TEMPORARY, ";
      if (s.into->unlogged) out += "UNLOGGED, ";
      if (s.into->table) out += "TABLE, ";
      out += to_string(s.into->name) + ")";
    }
    if (!s.from.empty()) {
      f.next("from");
      list(s.from, [&](const TableWithJoins& t) { table_with_joins(t); });
    }
    if (s.selection) {
      f.next("selection");
      expr(*s.selection);
    }
    if (s.group_by) {
      f.next("group_by");
      // GROUP BY ALL prints the ALL keyword in place of an expression list.
      if (s.group_by->all) {
        out += "ALL";
      } else {
        exprs(s.group_by->exprs);
      }
    }
    if (!s.cluster_by.empty()) {
      f.next("cluster_by");
      exprs(s.cluster_by);
    }
    if (!s.distribute_by.empty()) {
      f.next("distribute_by");
      exprs(s.distribute_by);
    }
    if (!s.sort_by.empty()) {
      f.next("sort_by");
      exprs(s.sort_by);
    }
    if (s.having) {
      f.next("having");
      expr(*s.having);
    }
    if (!s.named_windows.empty()) {
      f.next("named_windows");
      list(s.named_windows, [&](const NamedWindow& w) {
        out += to_string(w.name) + " AS ";
        window_spec(w.spec);
      });
    }
    if (s.qualify) {
      f.next("qualify");
      expr(*s.qualify);
    }
    out += ')';
  }

  // Set operations recurse through both sides; a parenthesised query in the set is dumped as a
  // full Query.
  void set_expr(const SetExpr& s) {
    std::visit(
        Overloaded{
            [&](const Select& x) { select(x); },
            [&](const Box<Query>& x) { query(*x); },
            [&](const SetOperation& x) {
              // Any operator other than Union or Except is printed as Intersect.
              out += x.op == SetOperator::Union ? "Union(" : x.op == SetOperator::Except ? "Except(" : "Intersect(";
              // Only the All and Distinct quantifiers are printed; any other value adds nothing.
              if (x.quantifier == SetQuantifier::All) out += "ALL, ";
              if (x.quantifier == SetQuantifier::Distinct) out += "DISTINCT, ";
              set_expr(*x.left);
              out += ", ";
              set_expr(*x.right);
              out += ')';
            },
            [&](const Values& x) {
              out += "Values(";
              // Each row is its own bracketed list inside the outer list, e.g. "Values([[1, 2],
              // [3, 4]])".
              list(x.rows, [&](const std::vector<Expr>& row) { exprs(row); });
              out += ')';
            },
            [&](const TableQuery& x) { out += "Table(" + to_string(x.name) + ")"; },
        },
        s.node);
  }

  void insert(const Insert& x) {
    out += "Insert(" + to_string(x.table_name);
    if (!x.columns.empty()) {
      out += ", columns=";
      idents(x.columns);
    }
    // An insert without a source query is printed as DEFAULT VALUES.
    if (x.source) {
      out += ", source=";
      query(*x.source);
    } else {
      out += ", DEFAULT VALUES";
    }
    out += ')';
  }

  // Shared by the column REFERENCES option and the table FOREIGN KEY constraint, so both print the
  // referenced table, its columns and their actions the same way.
  void references(const ObjectName& table, const std::vector<Ident>& columns,
                  const std::optional<ReferentialAction>& on_delete,
                  const std::optional<ReferentialAction>& on_update) {
    out += to_string(table);
    if (!columns.empty()) {
      out += ", ";
      idents(columns);
    }
    if (on_delete) out += std::string(", ON DELETE ") + referential_action_text(*on_delete);
    if (on_update) out += std::string(", ON UPDATE ") + referential_action_text(*on_update);
  }

  void column_option(const ColumnOption& option) {
    std::visit(Overloaded{
                   [&](const NullOption&) { out += "Null"; },
                   [&](const NotNullOption&) { out += "NotNull"; },
                   [&](const DefaultOption& x) { wrap("Default", x.value); },
                   [&](const UniqueOption& x) { out += x.is_primary ? "PrimaryKey" : "Unique"; },
                   [&](const ReferencesOption& x) {
                     out += "References(";
                     references(x.table, x.columns, x.on_delete, x.on_update);
                     out += ')';
                   },
                   [&](const CheckOption& x) { wrap("Check", x.expr); },
                   [&](const CommentOption& x) { out += "Comment(" + quoted(x.text) + ")"; },
                   [&](const AutoIncrementOption&) { out += "AutoIncrement"; },
                   [&](const CollateOption& x) { out += "Collate(" + to_string(x.collation) + ")"; },
               },
               option);
  }

  // Opens "Constraint(name, " without closing it; every caller must append the matching ')' after
  // the wrapped item when a name is present, e.g. "Constraint(pk, PrimaryKey([id]))".
  void constraint_name(const std::optional<Ident>& name) {
    if (name) out += "Constraint(" + to_string(*name) + ", ";
  }

  void create_table(const CreateTable& x) {
    out += "CreateTable(";
    if (x.or_replace) out += "OR REPLACE, ";
    if (x.temporary) out += "TEMPORARY, ";
    if (x.if_not_exists) out += "IF NOT EXISTS, ";
    out += to_string(x.name);
    out += ", columns=";
    // The column list is always written, while options appear only when a column has any.
    list(x.columns, [&](const ColumnDef& column) {
      out += "ColumnDef(" + to_string(column.name) + ", " + debug_form(column.data_type);
      if (!column.options.empty()) {
        out += ", ";
        list(column.options, [&](const ColumnOptionDef& option) {
          constraint_name(option.name);
          column_option(option.option);
          if (option.name) out += ')';
        });
      }
      out += ')';
    });
    if (!x.constraints.empty()) {
      out += ", constraints=";
      list(x.constraints, [&](const TableConstraint& constraint) {
        std::visit(Overloaded{
                       [&](const UniqueConstraint& c) {
                         constraint_name(c.name);
                         out += c.is_primary ? "PrimaryKey(" : "Unique(";
                         idents(c.columns);
                         out += ')';
                         if (c.name) out += ')';
                       },
                       [&](const ForeignKeyConstraint& c) {
                         constraint_name(c.name);
                         out += "ForeignKey(";
                         idents(c.columns);
                         out += ", ";
                         references(c.foreign_table, c.referred_columns, c.on_delete, c.on_update);
                         out += ')';
                         if (c.name) out += ')';
                       },
                       [&](const CheckConstraint& c) {
                         constraint_name(c.name);
                         wrap("Check", c.expr);
                         if (c.name) out += ')';
                       },
                   },
                   constraint);
      });
    }
    if (x.query) {
      out += ", query=";
      query(*x.query);
    }
    out += ')';
  }

  void update(const Update& x) {
    out += "Update(";
    table_with_joins(x.table);
    out += ", assignments=";
    list(x.assignments, [&](const Assignment& a) {
      // A multi-part assignment target is joined with dots, e.g. "t.a = ...".
      for (size_t i = 0; i < a.target.size(); ++i) {
        if (i > 0) out += '.';
        out += to_string(a.target[i]);
      }
      out += " = ";
      expr(a.value);
    });
    if (x.from) {
      out += ", from=";
      table_with_joins(*x.from);
    }
    if (x.selection) {
      out += ", selection=";
      expr(*x.selection);
    }
    out += ')';
  }
};

}  // namespace

// Each call uses a fresh Dumper, so no text carries over between calls; the buffer is moved out as
// the result.
std::string dump(const Statement& statement) {
  Dumper d;
  d.statement(statement);
  return std::move(d.out);
}

std::string dump(const Query& query) {
  Dumper d;
  d.query(query);
  return std::move(d.out);
}

std::string dump(const Expr& expr) {
  Dumper d;
  d.expr(expr);
  return std::move(d.out);
}

}  // namespace vv::sql
