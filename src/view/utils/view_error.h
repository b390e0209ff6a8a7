#pragma once
// ViewError: the error of the view layer's join path and of making an empty
// result column by type name. Shown by its variant form:
// ExecutionError("Unknown column type: int64").

#include <cstdint>
#include <string>

#include "table/utils/work_limits.h"

namespace vv {

struct ViewError {
  // The declaration order is the variant index.
  enum class Kind : uint8_t { SchemaError, ExecutionError, IoError, InvalidOperation };

  Kind kind;
  std::string text;

  static ViewError execution_error(std::string text) { return {Kind::ExecutionError, std::move(text)}; }
  // Work its limits stopped (work_limits.h): the stop's text.
  static ViewError work_stopped() { return execution_error(stopped_work_text()); }

  std::string variant_form() const;

  friend bool operator==(const ViewError&, const ViewError&) = default;
};

}  // namespace vv
