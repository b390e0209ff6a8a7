#pragma once
// Doubles written as the module shows them to Python: the shortest decimal
// digits that read back as the same double, in positional notation (no
// exponent), without a fractional part when the value is whole: 2, 0.1,
// 100000000000000000000 for 1e20, 0.00000015, -0, NaN, inf, -inf.

#include <string>

namespace vv::py {

std::string shortest_decimal(double value);

}  // namespace vv::py
