// The parser's queries: WITH, set operations, VALUES, SELECT and its clauses,
// ORDER BY, LIMIT, FETCH, locking clauses, and the FROM items and joins.

#include <utility>

#include "sql/parser/parser_internal.h"

namespace vv::sql::parsing {

// Whether a query starts here: SELECT, WITH or VALUES.
bool Parser::at_query_start(size_t ahead) const {
  // Only checks the token at offset `ahead` and consumes nothing; parentheses_hold_query calls it
  // with the offset just past a run of '(' and adds TABLE on its own, since TABLE is not counted
  // as a query start here.
  return at(Keyword::Select, ahead) || at(Keyword::With, ahead) || at(Keyword::Values, ahead);
}

Result<Query> Parser::parse_query() {
  // Each query, including each CTE body and each parenthesised subquery, costs one nesting level;
  // at kNestingLimit the parse stops with a fatal failure that no alternative reading retries.
  VV_NEST();
  Query query;
  if (eat(Keyword::With)) {
    With with;
    // RECURSIVE is only recognised directly after WITH and applies to the whole list of CTEs.
    with.recursive = eat(Keyword::Recursive);
    do {
      VV_TRY(name, parse_identifier());
      TableAlias alias{std::move(name), {}};
      if (at(TokenKind::LParen)) {
        // A CTE column list, when written, may not be empty, because allow_empty is false.
        VV_TRY(columns, parse_parenthesized_idents(false));
        alias.columns = std::move(columns);
      }
      VV_CHECK(expect(Keyword::As));
      VV_CHECK(expect(TokenKind::LParen, "("));
      // The CTE body is a full query, so it can carry its own ORDER BY, LIMIT and locking clauses
      // inside its parentheses.
      VV_TRY(cte_query, parse_query());
      VV_CHECK(expect(TokenKind::RParen, ")"));
      with.ctes.push_back(Cte{std::move(alias), Box<Query>(std::move(cte_query))});
    } while (eat(TokenKind::Comma));
    query.with = std::move(with);
  }
  // A minimum strength of 0 admits both UNION/EXCEPT (10) and INTERSECT (20).
  VV_TRY(body, parse_set_expr(0));
  query.body = std::move(body);
  // ORDER BY is read after the whole set expression, so it belongs to the combined result rather
  // than to the last operand.
  if (eat(Keyword::Order, Keyword::By)) {
    VV_TRY(order_by, parse_order_by_list());
    query.order_by = std::move(order_by);
  }
  bool limit_seen = false;
  // LIMIT and OFFSET may come in either order, each at most once. For example, "OFFSET 5 LIMIT 10"
  // takes the OFFSET branch, then the LIMIT branch. A second LIMIT or OFFSET ends the loop and
  // stays unconsumed for the caller.
  while (true) {
    if (!limit_seen && eat(Keyword::Limit)) {
      limit_seen = true;
      // LIMIT ALL leaves query.limit unset, just as if no LIMIT had been written.
      if (!eat(Keyword::All)) {
        VV_TRY(limit, parse_expr());
        query.limit = std::move(limit);
        // The form "LIMIT n BY e1, e2" stores the BY list next to the limit.
        if (eat(Keyword::By)) {
          VV_TRY(limit_by, parse_expr_list());
          query.limit_by = std::move(limit_by);
        }
      }
    } else if (!query.offset && eat(Keyword::Offset)) {
      VV_TRY(value, parse_expr());
      Offset offset{std::move(value), Offset::Rows::None};
      if (eat(Keyword::Row)) {
        offset.rows = Offset::Rows::Row;
      } else if (eat(Keyword::Rows)) {
        offset.rows = Offset::Rows::Rows;
      }
      query.offset = std::move(offset);
    } else {
      break;
    }
  }
  // FETCH is accepted only after any LIMIT/OFFSET and at most once. Any number of FOR locking
  // clauses may follow it.
  if (eat(Keyword::Fetch)) {
    VV_TRY(fetch, parse_fetch());
    query.fetch = std::move(fetch);
  }
  while (eat(Keyword::For)) {
    VV_TRY(lock, parse_lock());
    query.locks.push_back(std::move(lock));
  }
  return query;
}

Result<Fetch> Parser::parse_fetch() {
  // After FETCH, FIRST or NEXT is required. The quantity is optional, so "FETCH FIRST ROW ONLY"
  // leaves the quantity unset and percent false.
  if (!eat(Keyword::First) && !eat(Keyword::Next)) return fail("FIRST or NEXT");
  Fetch fetch;
  if (!at(Keyword::Row) && !at(Keyword::Rows)) {
    VV_TRY(quantity, parse_expr());
    fetch.quantity = std::move(quantity);
    // PERCENT is only looked for after an explicit quantity.
    fetch.percent = eat(Keyword::Percent);
  }
  if (!eat(Keyword::Row) && !eat(Keyword::Rows)) return fail("ROW or ROWS");
  // The clause must end in WITH TIES or ONLY; anything else fails.
  if (eat(Keyword::With)) {
    VV_CHECK(expect(Keyword::Ties));
    fetch.with_ties = true;
  } else {
    VV_CHECK(expect(Keyword::Only));
  }
  return fetch;
}

Result<LockClause> Parser::parse_lock() {
  LockClause lock;
  if (eat(Keyword::Update)) {
    lock.type = LockType::Update;
  } else if (eat(Keyword::Share)) {
    lock.type = LockType::Share;
  } else {
    return fail("UPDATE or SHARE");
  }
  // OF takes a comma-separated list of table names that the lock is limited to.
  if (eat(Keyword::Of)) {
    do {
      VV_TRY(name, parse_object_name());
      lock.of.push_back(std::move(name));
    } while (eat(TokenKind::Comma));
  }
  // At most one of NOWAIT or SKIP LOCKED is taken; if neither is written, nonblock keeps its
  // default.
  if (eat(Keyword::Nowait)) {
    lock.nonblock = NonBlock::Nowait;
  } else if (eat(Keyword::Skip, Keyword::Locked)) {
    lock.nonblock = NonBlock::SkipLocked;
  }
  return lock;
}

// Set operations by strength: a right operand takes the operators that
// bind tighter than the one before it, so INTERSECT groups first and equal
// operators group to the left.
Result<Box<SetExpr>> Parser::parse_set_expr(int min_strength) {
  // The first operand is always parsed before any operator is looked at.
  VV_TRY(left, parse_set_operand());
  size_t operands = 1;
  while (true) {
    SetOperator op;
    if (at(Keyword::Union)) {
      op = SetOperator::Union;
    } else if (at(Keyword::Except)) {
      op = SetOperator::Except;
    } else if (at(Keyword::Intersect)) {
      op = SetOperator::Intersect;
    } else {
      break;
    }
    // Trace for "a UNION b INTERSECT c UNION d" at min 0: UNION (10 > 0) reads its right side at
    // min 10. That call takes b, then INTERSECT (20 > 10) builds b INTERSECT c, then it stops at
    // the second UNION (10 <= 10). The outer loop then builds (a UNION (b INTERSECT c)) UNION d.
    const int strength = op == SetOperator::Intersect ? 20 : 10;
    if (strength <= min_strength) break;
    // Operators of equal strength are chained by this loop into a left-deep tree without passing
    // VV_NEST, so their count is bounded here. Going over the bound is a fatal failure.
    if (++operands > kChainLimit) return std::unexpected(limit_failure());
    // The operator keyword is consumed only after the strength check, so a weaker operator stays
    // for the enclosing call.
    advance();
    SetQuantifier quantifier = SetQuantifier::None;
    // If neither ALL nor DISTINCT follows the operator, the quantifier stays None.
    if (eat(Keyword::All)) {
      quantifier = SetQuantifier::All;
    } else if (eat(Keyword::Distinct)) {
      quantifier = SetQuantifier::Distinct;
    }
    VV_TRY(right, parse_set_expr(strength));
    left = Box<SetExpr>(SetExpr{SetOperation{op, quantifier, std::move(left), std::move(right)}});
  }
  return std::move(left);
}

Result<Box<SetExpr>> Parser::parse_set_operand() {
  if (at(Keyword::Select)) {
    // A SELECT is large: it is built where it stays.
    auto operand = Box<SetExpr>::adopt(new SetExpr{decltype(SetExpr::node)(std::in_place_type<Select>)});
    // The caller has only peeked at SELECT; parse_select consumes it itself.
    VV_CHECK(parse_select(std::get<Select>(operand->node)));
    return operand;
  }
  // A parenthesised operand is a full query with its own ORDER BY and LIMIT, and the closing ')'
  // is required.
  if (eat(TokenKind::LParen)) {
    VV_TRY(query, parse_query());
    VV_CHECK(expect(TokenKind::RParen, ")"));
    return Box<SetExpr>(SetExpr{Box<Query>(std::move(query))});
  }
  if (at(Keyword::Values)) {
    VV_TRY(values, parse_values());
    return Box<SetExpr>(SetExpr{std::move(values)});
  }
  // "TABLE name" is read as a shorthand operand holding just the table name.
  if (eat(Keyword::Table)) {
    VV_TRY(name, parse_object_name());
    return Box<SetExpr>(SetExpr{TableQuery{std::move(name)}});
  }
  return fail("SELECT, VALUES, or a subquery in the query body");
}

Result<Values> Parser::parse_values() {
  advance();  // VALUES
  Values values;
  // Each row reserves the width of the previous row, since rows usually match. For "VALUES
  // (1,2,3),(4,5,6)", the first row reserves 4 and the second reserves 3.
  size_t width = 4;
  do {
    VV_CHECK(expect(TokenKind::LParen, "("));
    std::vector<Expr> row;
    row.reserve(width);
    do {
      VV_TRY(value, parse_expr());
      row.push_back(std::move(value));
    } while (eat(TokenKind::Comma));
    // Inside a row, only a comma or ')' can follow a value, which is why the message names both.
    VV_CHECK(expect(TokenKind::RParen, ", or )"));
    width = row.size();
    values.rows.push_back(std::move(row));
  } while (eat(TokenKind::Comma));
  return values;
}

Result<std::vector<OrderByExpr>> Parser::parse_order_by_list() {
  std::vector<OrderByExpr> items;
  items.reserve(2);
  do {
    VV_TRY(expr, parse_expr());
    OrderByExpr item{std::move(expr), {}, {}};
    if (eat(Keyword::Asc)) {
      item.asc = true;
    } else if (eat(Keyword::Desc)) {
      item.asc = false;
    }
    // NULLS must be followed by FIRST or LAST, otherwise the whole list fails.
    if (eat(Keyword::Nulls)) {
      if (eat(Keyword::First)) {
        item.nulls_first = true;
      } else if (eat(Keyword::Last)) {
        item.nulls_first = false;
      } else {
        return fail("FIRST or LAST");
      }
    }
    items.push_back(std::move(item));
  } while (eat(TokenKind::Comma));
  return items;
}

Status Parser::parse_select(Select& select) {
  // Callers reach this point only when the current token is SELECT.
  advance();  // SELECT
  VV_CHECK(parse_select_head(select));
  // Room for a few items, kept below the allocator's large-request size: a
  // request of 1 KiB and more makes it first consolidate its small free
  // blocks, which costs a short query more than the regrowth of a long list.
  select.projection.reserve(4);
  do {
    VV_TRY(item, parse_select_item());
    select.projection.push_back(std::move(item));
  } while (eat(TokenKind::Comma));
  // The clauses are read in one fixed order: INTO, FROM, WHERE, GROUP BY, CLUSTER BY, DISTRIBUTE
  // BY, SORT BY, HAVING, then WINDOW/QUALIFY. A clause written out of this order is left
  // unconsumed.
  if (eat(Keyword::Into)) VV_ASSIGN(select.into, parse_select_into());
  // FROM takes a comma-separated list, and each entry may carry its own joins.
  if (eat(Keyword::From)) {
    do {
      VV_TRY(table, parse_table_with_joins());
      select.from.push_back(std::move(table));
    } while (eat(TokenKind::Comma));
  }
  if (eat(Keyword::Where)) VV_ASSIGN(select.selection, parse_expr());
  if (eat(Keyword::Group, Keyword::By)) VV_ASSIGN(select.group_by, parse_group_by());
  if (eat(Keyword::Cluster, Keyword::By)) VV_ASSIGN(select.cluster_by, parse_expr_list());
  if (eat(Keyword::Distribute, Keyword::By)) VV_ASSIGN(select.distribute_by, parse_expr_list());
  if (eat(Keyword::Sort, Keyword::By)) VV_ASSIGN(select.sort_by, parse_expr_list());
  if (eat(Keyword::Having)) VV_ASSIGN(select.having, parse_expr());
  return parse_window_and_qualify(select);
}

Status Parser::parse_select_head(Select& select) {
  if (at(Keyword::Top)) VV_ASSIGN(select.top, parse_top());
  // If ALL is eaten, DISTINCT is not looked for, so "SELECT ALL" leaves distinct unset.
  if (!eat(Keyword::All) && eat(Keyword::Distinct)) {
    Distinct distinct;
    // "DISTINCT ON ( list )" requires the parentheses.
    if (eat(Keyword::On)) {
      VV_CHECK(expect(TokenKind::LParen, "("));
      VV_ASSIGN(distinct.on, parse_expr_list());
      VV_CHECK(expect(TokenKind::RParen, ")"));
    }
    select.distinct = std::move(distinct);
  }
  // TOP is taken here only if it did not come before DISTINCT, so both "TOP 5 DISTINCT" and
  // "DISTINCT TOP 5" are accepted, but TOP only once.
  if (!select.top && at(Keyword::Top)) VV_ASSIGN(select.top, parse_top());
  return {};
}

Result<SelectInto> Parser::parse_select_into() {
  SelectInto into;
  // TEMPORARY or TEMP, then UNLOGGED, then TABLE are each optional and are recognised only in that
  // order.
  into.temporary = eat(Keyword::Temporary) || eat(Keyword::Temp);
  into.unlogged = eat(Keyword::Unlogged);
  into.table = eat(Keyword::Table);
  VV_ASSIGN(into.name, parse_object_name());
  return into;
}

Result<GroupBy> Parser::parse_group_by() {
  GroupBy group_by;
  // GROUP BY ALL sets the flag and reads no expressions.
  if (eat(Keyword::All))
    group_by.all = true;
  else
    VV_ASSIGN(group_by.exprs, parse_expr_list());
  return group_by;
}

Status Parser::parse_window_and_qualify(Select& select) {
  bool window_seen = false;
  while (true) {
    // WINDOW takes a comma-separated list of "name AS spec" entries.
    if (!window_seen && eat(Keyword::Window)) {
      window_seen = true;
      do {
        VV_TRY(name, parse_identifier());
        VV_CHECK(expect(Keyword::As));
        VV_TRY(spec, parse_window_spec());
        select.named_windows.push_back(NamedWindow{std::move(name), std::move(spec)});
      } while (eat(TokenKind::Comma));
    } else if (!select.qualify && eat(Keyword::Qualify)) {
      VV_ASSIGN(select.qualify, parse_expr());
    } else {
      return {};
    }
  }
}

// TOP n, TOP (expr), then PERCENT and WITH TIES.
Result<Top> Parser::parse_top() {
  advance();  // TOP
  Top top;
  // A parenthesised TOP quantity may be any expression.
  if (eat(TokenKind::LParen)) {
    VV_TRY(quantity, parse_expr());
    VV_CHECK(expect(TokenKind::RParen, ")"));
    top.quantity = std::move(quantity);
  } else if (at(TokenKind::Number)) {
    top.quantity = Expr(Value{ValueKind::Number, std::string(advance().value), false});
  } else {
    return fail("a number or a parenthesized expression after TOP");
  }
  top.percent = eat(Keyword::Percent);
  // TIES is matched as an unquoted word, not a keyword. Both tokens are consumed only when both
  // are present, so a lone WITH is left in place.
  if (at(Keyword::With) && at_word("TIES", 1)) {
    advance();
    advance();
    top.with_ties = true;
  }
  return top;
}

Result<SelectItem> Parser::parse_select_item() {
  // A bare '*' is checked first, then a qualified "t.*" form, whose number of name words
  // qualified_wildcard_words reports as nonzero.
  if (eat(TokenKind::Mul)) return SelectItem(Wildcard{});
  if (const size_t words = qualified_wildcard_words(); words > 0) {
    VV_TRY(wildcard, parse_qualified_wildcard(words));
    return SelectItem(std::move(wildcard));
  }
  VV_TRY(expr, parse_expr());
  // With an alias the item becomes ExprWithAlias, otherwise UnnamedExpr.
  VV_TRY(alias, parse_optional_alias());
  if (alias) return SelectItem(ExprWithAlias{std::move(expr), std::move(*alias)});
  return SelectItem(UnnamedExpr{std::move(expr)});
}

Result<TableWithJoins> Parser::parse_table_with_joins() {
  VV_TRY(relation, parse_table_factor());
  TableWithJoins table{std::move(relation), {}};
  while (true) {
    JoinKind kind;
    bool natural = false;
    // CROSS JOIN, CROSS APPLY and OUTER APPLY are found by two-token lookahead without consuming
    // anything; their tokens are consumed after the else branch.
    if (at(Keyword::Cross) && at(Keyword::Join, 1)) {
      kind = JoinKind::Cross;
    } else if (at(Keyword::Cross) && at(Keyword::Apply, 1)) {
      kind = JoinKind::CrossApply;
    } else if (at(Keyword::Outer) && at(Keyword::Apply, 1)) {
      kind = JoinKind::OuterApply;
    } else {
      // NATURAL is eaten before the join type, so "NATURAL JOIN" is an inner join, and NATURAL
      // with no type fails below.
      natural = eat(Keyword::Natural);
      if (eat(Keyword::Inner)) {
        kind = JoinKind::Inner;
        if (!at(Keyword::Join)) return fail("JOIN");
      } else if (at(Keyword::Join)) {
        kind = JoinKind::Inner;
      } else if (at(Keyword::Left) || at(Keyword::Right)) {
        // LEFT or RIGHT is followed by SEMI, ANTI or an optional OUTER, and then JOIN is required.
        const bool left = advance().keyword == Keyword::Left;
        if (eat(Keyword::Semi)) {
          kind = left ? JoinKind::LeftSemi : JoinKind::RightSemi;
        } else if (eat(Keyword::Anti)) {
          kind = left ? JoinKind::LeftAnti : JoinKind::RightAnti;
        } else {
          eat(Keyword::Outer);
          kind = left ? JoinKind::LeftOuter : JoinKind::RightOuter;
        }
        if (!at(Keyword::Join)) return fail("JOIN");
      } else if (eat(Keyword::Full)) {
        eat(Keyword::Outer);
        kind = JoinKind::FullOuter;
        if (!at(Keyword::Join)) return fail("JOIN");
      } else if (natural) {
        return fail("a join type after NATURAL");
      } else {
        // A token that starts no join ends the loop and is left for the caller.
        break;
      }
      advance();  // JOIN
      VV_TRY(joined, parse_table_factor());
      JoinConstraint constraint;
      // Natural joins read no ON or USING clause.
      if (natural) {
        constraint = JoinNatural{};
      } else {
        // A join written without ON or USING gets NoJoinConstraint.
        VV_TRY(written, parse_join_constraint());
        constraint = std::move(written);
      }
      table.joins.push_back(Join{std::move(joined), kind, std::move(constraint)});
      // continue skips the two-word handling below, which only the CROSS and APPLY kinds reach.
      continue;
    }
    // CROSS JOIN, CROSS APPLY and OUTER APPLY: two words, no constraint.
    advance();
    advance();
    VV_TRY(joined, parse_table_factor());
    table.joins.push_back(Join{std::move(joined), kind, NoJoinConstraint{}});
  }
  return table;
}

Result<JoinConstraint> Parser::parse_join_constraint() {
  if (eat(Keyword::On)) {
    VV_TRY(on, parse_expr());
    return JoinConstraint(JoinOn{std::move(on)});
  }
  if (eat(Keyword::Using)) {
    // Unlike a CTE column list, USING accepts "()" with no names.
    VV_TRY(columns, parse_parenthesized_idents(true));
    return JoinConstraint(JoinUsing{std::move(columns)});
  }
  return JoinConstraint(NoJoinConstraint{});
}

// Whether the parentheses opening here enclose a query: the first token
// after the run of '(' starts one.
bool Parser::parentheses_hold_query() const {
  // For example, in "((SELECT", i stops at 2 and SELECT there makes this true.
  size_t i = 0;
  while (at(TokenKind::LParen, i)) ++i;
  return at_query_start(i) || at(Keyword::Table, i);
}

Result<TableFactor> Parser::parse_table_factor() {
  // Each table factor costs a nesting level, which bounds recursion through nested joins and
  // derived tables.
  VV_NEST();
  if (eat(Keyword::Lateral)) {
    // LATERAL applies only to a derived table, so there is no nested-join fallback.
    if (!at(TokenKind::LParen)) return fail("( after LATERAL");
    return parse_derived(true);
  }
  if (at(TokenKind::LParen)) {
    // (SELECT ...) is a sub-query, but ((SELECT ...) AS s JOIN t ON ...)
    // is a parenthesised join: try the sub-query first. A position where
    // it failed once is not tried again, which keeps nested parentheses
    // from multiplying the work.
    std::optional<Failure> derived_failure;
    const size_t start = pos_;
    if (parentheses_hold_query() && !failed_derived_.contains(start)) {
      auto derived = parse_derived(false);
      // A fatal failure is returned at once. Otherwise the start is recorded and pos_ is rewound
      // so that the nested-join reading begins at the same '('.
      if (derived || derived.error().fatal) return derived;
      derived_failure = std::move(derived.error());
      failed_derived_.insert(start);
      pos_ = start;
    }
    auto nested = parse_nested_join();
    // When both readings fail non-fatally, the failure whose token index is further along is
    // reported, with the derived one winning ties. For "(SELECT a FROM t WHERE)", the derived
    // attempt fails at ')' while the nested join fails at SELECT, so the derived message is kept.
    if (!nested && derived_failure && !nested.error().fatal && derived_failure->at >= nested.error().at) {
      return std::unexpected(std::move(*derived_failure));
    }
    return nested;
  }
  // Without parentheses, the factor is a table name; a following '(' makes it a call with
  // arguments, and parse_function_args reads from after that '('.
  VV_TRY(name, parse_object_name());
  NamedTable table{std::move(name), {}, {}};
  if (at(TokenKind::LParen)) {
    advance();
    VV_TRY(args, parse_function_args());
    table.args = std::move(args);
  }
  VV_TRY(alias, parse_optional_table_alias());
  table.alias = std::move(alias);
  return TableFactor(std::move(table));
}

Result<TableFactor> Parser::parse_derived(bool lateral) {
  // Both callers have checked that the current token is '('.
  advance();  // (
  VV_TRY(subquery, parse_query());
  VV_CHECK(expect(TokenKind::RParen, ")"));
  VV_TRY(alias, parse_optional_table_alias());
  return TableFactor(DerivedTable{lateral, Box<Query>(std::move(subquery)), std::move(alias)});
}

Result<TableFactor> Parser::parse_nested_join() {
  // Entered when the '(' here did not start a query, or the query reading failed or was recorded
  // as failed at this position.
  advance();  // (
  VV_TRY(inner, parse_table_with_joins());
  VV_CHECK(expect(TokenKind::RParen, ")"));
  VV_TRY(alias, parse_optional_table_alias());
  return TableFactor(NestedJoin{Box<TableWithJoins>(std::move(inner)), std::move(alias)});
}

}  // namespace vv::sql::parsing
