// Searches over the data tables of user tables.

#include <vector>

#include "manipulation/interface/database3.h"

namespace vv {

UnifiedSearchCondition Database3::normalize_search_condition(UnifiedSearchCondition condition) {
  using Kind = UnifiedSearchCondition::Kind;
  auto rewrite = [this](ColumnValue& value) {
    if (const std::string* text = std::get_if<std::string>(&value)) value = hash_and_register_data(*text);
  };
  // Depth first, children left to right, without recursion.
  std::vector<UnifiedSearchCondition*> pending{&condition};
  while (!pending.empty()) {
    UnifiedSearchCondition& node = *pending.back();
    pending.pop_back();
    switch (node.kind) {
      case Kind::Equal:
      case Kind::NotEqual:
      case Kind::Greater:
      case Kind::Less:
      case Kind::GreaterEqual:
      case Kind::LessEqual:
        rewrite(node.value);
        break;
      case Kind::Range:
        rewrite(node.value);
        rewrite(node.high);
        break;
      case Kind::In:
      case Kind::NotIn:
        for (ColumnValue& value : node.values) rewrite(value);
        break;
      case Kind::And:
      case Kind::Or:
        for (auto child = node.children.rbegin(); child != node.children.rend(); ++child) pending.push_back(&*child);
        break;
      case Kind::Not:
        if (node.child) pending.push_back(node.child.get());
        break;
      case Kind::All:
      case Kind::IsNull:
      case Kind::IsNotNull:
      case Kind::Like:
      case Kind::ILike:
      case Kind::StartsWith:
      case Kind::EndsWith:
      case Kind::Contains:
        break;
    }
  }
  return condition;
}

}  // namespace vv
