#pragma once
// Python values read through the CPython protocols, for the functions that
// turn Python objects into cells: the index protocol for integers
// (PyNumber_Index, then the 64-bit conversion), the float protocol
// (PyFloat_AsDouble: the float method, else the index method) and texts.
//
// A protocol that fails with an exception derived from Exception gives no
// value and clears the exception, so that the caller can try the next
// protocol or refuse the value with its own text. Every other exception
// (KeyboardInterrupt, SystemExit, the internal stop raised inside a value's
// __index__, __float__ or __str__) passes through unchanged: the call
// throws PythonErrorSet.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/py_ref.h"

namespace vv::py {

std::optional<int64_t> index_as_int64(PyObject* value);
std::optional<uint64_t> index_as_uint64(PyObject* value);
std::optional<double> float_value(PyObject* value);
// The UTF-8 text of a str (subclasses included), valid while the object
// lives; none for any other object and for a str with lone surrogates.
std::optional<std::string_view> utf8_text(PyObject* value);
// Any object as text: a str by utf8_text, anything else (and a str with lone
// surrogates) as its str(), encoded with "surrogatepass" and decoded with
// every invalid sequence replaced by U+FFFD. When str() raises an Exception,
// that exception goes to sys.unraisablehook and the text is "<unprintable
// {type's __qualname__} object>", or "<unprintable object>" when the name
// cannot be read.
std::string text_of(PyObject* value);

// A double cut toward zero and held within the 64-bit bounds; NaN gives 0.
int64_t saturating_int64(double value);
// The same for a double that is neither negative nor NaN.
uint64_t saturating_uint64(double value);

}  // namespace vv::py
