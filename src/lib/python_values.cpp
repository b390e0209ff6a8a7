/*
 * Reads Python values through one CPython conversion each, turning a failure by an Exception
 * subclass into an empty optional via clear_exception while any other pending exception is thrown
 * on. text_of chains these readers: the UTF-8 of a str first, then str() decoded with
 * replacements, then an unprintable placeholder. The saturating conversions clamp doubles to the
 * 64-bit integer ranges.
 */
#include "lib/python_values.h"

#include <cmath>

#include "lib/binding.h"

namespace vv::py {
namespace {

// Clears a pending exception derived from Exception; passes any other on.
void clear_exception() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) propagate();
  PyErr_Clear();
}

// The text of a str, read through "surrogatepass" and decoded again with
// replacements, so that lone surrogates become U+FFFD.
std::string lossy_text(PyObject* text) {
  // surrogatepass lets lone surrogates encode, and the "replace" decode turns their invalid bytes
  // into U+FFFD, so the decoded str has no surrogates and PyUnicode_AsUTF8AndSize can give its
  // UTF-8.
  PyRef bytes = check(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  PyRef decoded = check(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()), "replace"));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(decoded.get(), &size);
  if (!data) propagate();
  return std::string(data, static_cast<size_t>(size));
}

std::string unprintable(PyObject* value) {
  // When the qualified name cannot be read, or is not valid UTF-8, the text falls back to the
  // generic placeholder.
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(value)));
  if (name) {
    if (const auto text = utf8_text(name.get())) return "<unprintable " + std::string(*text) + " object>";
  } else {
    clear_exception();
  }
  return "<unprintable object>";
}

}  // namespace

std::optional<int64_t> index_as_int64(PyObject* value) {
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) {
    clear_exception();
    return std::nullopt;
  }
  const long long number = PyLong_AsLongLong(index.get());
  // -1 is also a real result, so only PyErr_Occurred marks an overflow: 2**63 gives none, -1 gives
  // -1.
  if (number == -1 && PyErr_Occurred()) {
    clear_exception();
    return std::nullopt;
  }
  return number;
}

std::optional<uint64_t> index_as_uint64(PyObject* value) {
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) {
    clear_exception();
    return std::nullopt;
  }
  const unsigned long long number = PyLong_AsUnsignedLongLong(index.get());
  // A negative index or one of 2**64 or more fails here and gives none.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    clear_exception();
    return std::nullopt;
  }
  return number;
}

std::optional<double> float_value(PyObject* value) {
  const double number = PyFloat_AsDouble(value);
  if (number == -1.0 && PyErr_Occurred()) {
    clear_exception();
    return std::nullopt;
  }
  return number;
}

std::optional<std::string_view> utf8_text(PyObject* value) {
  if (const auto text = ascii_text(value)) return text;
  if (!PyUnicode_Check(value)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (!data) {
    clear_exception();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<size_t>(size));
}

std::string text_of(PyObject* value) {
  if (const auto text = utf8_text(value)) return std::string(*text);
  PyRef text = PyRef::steal(PyObject_Str(value));
  if (!text) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) propagate();
    PyErr_WriteUnraisable(value);
    return unprintable(value);
  }
  return lossy_text(text.get());
}

int64_t saturating_int64(double value) {
  if (std::isnan(value)) return 0;
  // 9223372036854775808.0 is 2^63: 1e19 gives INT64_MAX, -1e19 gives INT64_MIN, 2.9 gives 2 and
  // -2.9 gives -2; -2^63 itself lands on INT64_MIN through the second test.
  if (value >= 9223372036854775808.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(value);
}

uint64_t saturating_uint64(double value) {
  // 18446744073709551616.0 is 2^64, the first double past UINT64_MAX.
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

}  // namespace vv::py
