/*
 * Renders a PlanNode tree into one string by walking it depth first and appending to a single
 * buffer, which the PlanNode overload of plan_dump creates and returns. append_plan writes the
 * node's kind name, then visits the node variant and writes that alternative's fields. It recurses
 * into children either through append_child or directly when a child is the first field. Filter,
 * having and join conditions go through the public FilterCondition and JoinCondition overloads,
 * which build their own text and return it for appending.
 */
#include "support/plan_dump.h"

#include <type_traits>

namespace vv {
namespace {

// Writes the names bracketed and comma separated, so an empty vector gives "[]" and {"a", "b"}
// gives "[a, b]".
void append_names(std::string& out, const std::vector<std::string>& names) {
  out += '[';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  out += ']';
}

// The "?" after the switch covers any value outside the five listed cases, so the function always
// returns some text.
std::string_view function_form(AggregateFunction function) {
  switch (function) {
    case AggregateFunction::Count: return "Count";
    case AggregateFunction::Sum: return "Sum";
    case AggregateFunction::Avg: return "Avg";
    case AggregateFunction::Min: return "Min";
    case AggregateFunction::Max: return "Max";
  }
  return "?";
}

// Forward declaration needed because append_child and append_plan call each other.
void append_plan(std::string& out, const PlanNode& plan);

void append_child(std::string& out, const PlanPtr& child) {
  out += ", ";
  if (child)
    append_plan(out, *child);
  else
    out += "<none>";
}

void append_plan(std::string& out, const PlanNode& plan) {
  out += plan_kind_name(plan.kind_code());
  out += '(';
  std::visit(
      [&out](const auto& n) {
        using T = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<T, PlanNode::TableScan>) {
          out += n.schema + "." + n.table;
          if (n.alias) out += " AS " + *n.alias;
          if (!n.columns.empty()) {
            out += ", columns=";
            append_names(out, n.columns);
          }
          if (n.pushed_condition) out += ", pushed=" + n.pushed_condition->variant_form();
        } else if constexpr (std::is_same_v<T, PlanNode::Filter> || std::is_same_v<T, PlanNode::Having>) {
          out += plan_dump(n.condition);
          append_child(out, n.input);
        } else if constexpr (std::is_same_v<T, PlanNode::Projection>) {
          out += '[';
          for (size_t i = 0; i < n.columns.size(); ++i) {
            if (i > 0) out += ", ";
            out += n.columns[i];
            // aliases may be shorter than columns or hold empty entries, so an alias is printed
            // only when one exists at that index.
            if (i < n.aliases.size() && n.aliases[i]) out += " AS " + *n.aliases[i];
          }
          out += ']';
          append_child(out, n.input);
        } else if constexpr (std::is_same_v<T, PlanNode::Limit>) {
          // Each present part ends in ", " so the child can follow it directly; with limit 10 and
          // no offset the fields read "limit=10, " and then the child.
          std::string parts;
          if (n.limit) parts += "limit=" + std::to_string(*n.limit) + ", ";
          if (n.offset) parts += "offset=" + std::to_string(*n.offset) + ", ";
          out += parts;
          // The child is appended inline rather than through append_child, since append_child
          // would add a second ", " after the parts, or a leading one when both parts are absent.
          if (n.input)
            append_plan(out, *n.input);
          else
            out += "<none>";
        } else if constexpr (std::is_same_v<T, PlanNode::InSubquery>) {
          out += n.column;
          append_child(out, n.input);
          append_child(out, n.subquery);
        } else if constexpr (std::is_same_v<T, PlanNode::And> || std::is_same_v<T, PlanNode::Or>) {
          // The left side is the first field, so it is written without a separator; only the right
          // side goes through append_child.
          if (n.left)
            append_plan(out, *n.left);
          else
            out += "<none>";
          append_child(out, n.right);
        } else if constexpr (std::is_same_v<T, PlanNode::Join>) {
          out += join_type_name(n.join_type);
          out += ", ";
          out += plan_dump(n.condition);
          append_child(out, n.left);
          append_child(out, n.right);
        } else if constexpr (std::is_same_v<T, PlanNode::Union> || std::is_same_v<T, PlanNode::Intersect> ||
                             std::is_same_v<T, PlanNode::Except>) {
          // The "all, " marker appears only when the flag is set, so the plain set operation shows
          // just its two sides.
          if (n.all) out += "all, ";
          if (n.left)
            append_plan(out, *n.left);
          else
            out += "<none>";
          append_child(out, n.right);
        } else if constexpr (std::is_same_v<T, PlanNode::Aggregate>) {
          if (!n.group_by.empty()) {
            out += "group_by=";
            append_names(out, n.group_by);
            out += ", ";
          }
          out += '[';
          for (size_t i = 0; i < n.aggregates.size(); ++i) {
            const AggregateSpec& spec = n.aggregates[i];
            if (i > 0) out += ", ";
            out += spec.name;
            out += ": ";
            out += function_form(spec.function);
            out += '(';
            // An aggregate without a column prints "*", e.g. a spec named n with Count and no
            // column dumps as "n: Count(*)".
            out += spec.column ? *spec.column : "*";
            out += ')';
          }
          out += ']';
          append_child(out, n.input);
        } else {
          // The else branch is reserved for OrderBy; any other node alternative reaching it fails
          // to compile until it gets its own branch.
          static_assert(std::is_same_v<T, PlanNode::OrderBy>);
          out += '[';
          for (size_t i = 0; i < n.items.size(); ++i) {
            const OrderByItem& item = n.items[i];
            if (i > 0) out += ", ";
            out += item.column;
            // Ascending order is left unmarked; the nulls option is tri-state, so an unset value
            // prints nothing.
            if (!item.ascending) out += " DESC";
            if (item.nulls_first) out += *item.nulls_first ? " NULLS FIRST" : " NULLS LAST";
          }
          out += ']';
          append_child(out, n.input);
        }
      },
      plan.node);
  out += ')';
}

}  // namespace

// The Simple form dumps as "column op value"; any other form is read as Unified through std::get,
// which throws std::bad_variant_access if the form holds some other alternative.
std::string plan_dump(const FilterCondition& condition) {
  if (const auto* simple = std::get_if<FilterCondition::Simple>(&condition.form)) {
    std::string out = simple->column;
    out += ' ';
    out += operator_symbol(simple->op);
    out += ' ';
    out += simple->value.variant_form();
    return out;
  }
  return std::get<FilterCondition::Unified>(condition.form).condition.variant_form();
}

std::string plan_dump(const JoinCondition& condition) {
  return std::visit(
      [](const auto& c) {
        using T = std::remove_cvref_t<decltype(c)>;
        // The prefix is chosen by which alternative the visitor received; both alternatives share
        // the column, operator and column layout.
        std::string out = std::is_same_v<T, JoinCondition::Simple> ? "Simple(" : "Advanced(";
        out += c.left_column;
        out += ' ';
        out += operator_symbol(c.op);
        out += ' ';
        out += c.right_column;
        // Only the Advanced alternative has a filter, so this check is compiled only for that
        // type.
        if constexpr (std::is_same_v<T, JoinCondition::Advanced>) {
          if (c.filter) out += ", filter=" + c.filter->variant_form();
        }
        out += ')';
        return out;
      },
      condition.form);
}

std::string plan_dump(const PlanNode& plan) {
  std::string out;
  append_plan(out, plan);
  return out;
}

}  // namespace vv
