#pragma once
// A one-line structural dump of the syntax tree, by which the parser's tests
// compare trees: every node by its kind with its parts in parentheses, names
// as written, literals and data types in their debug forms (sql/parser/ast.h).
// Absent parts are left out. For example SELECT a FROM t WHERE a = -5 dumps as
//   Query(body=Select(projection=[Identifier(a)], from=[Table(t)],
//         selection=BinaryOp(Identifier(a), Eq, UnaryOp(Minus, Number("5")))))
// (on one line). The dump recurses along the tree, whose depth the parser
// bounds (sql/parser/parser.h).

#include <string>

#include "sql/parser/ast.h"

namespace vv::sql {

std::string dump(const Statement& statement);
std::string dump(const Query& query);
std::string dump(const Expr& expr);

}  // namespace vv::sql
