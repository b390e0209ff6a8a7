#pragma once
// The binding layer shared by every Python-callable function: the guard that
// turns C++ failures into Python exceptions, the helpers that raise the
// module's exceptions, and the argument conversions.
//
// A function body runs inside guarded(). Helpers that leave a Python
// exception set unwind with PythonErrorSet; guarded() catches it and returns
// null to Python. An internal stop becomes the module's internal-stop type
// (derived from BaseException, not Exception), so that `except Exception`
// does not swallow it. No C++ exception ever crosses into the interpreter.

#include "lib/py_ref.h"

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "table/utils/internal_stop.h"

namespace vv::py {

// Thrown after a Python exception has been set.
struct PythonErrorSet {};

// The module's internal-stop type; null until create_internal_stop_type ran.
PyObject* internal_stop_type();
// Creates the type (once per process) and returns a borrowed reference, or
// null with a Python exception set.
PyObject* create_internal_stop_type();

// Sets an exception of the type with the text and throws PythonErrorSet.
[[noreturn]] void raise(PyObject* type, std::string_view text);
[[noreturn]] inline void raise_value_error(std::string_view text) { raise(PyExc_ValueError, text); }
// Throws PythonErrorSet for the Python exception already set.
[[noreturn]] void propagate();
// Returns the new reference, or throws PythonErrorSet when it is null (the
// call that made it has set the exception).
PyRef check(PyObject* new_reference);

// A Python str from UTF-8 text; a text that is not UTF-8 raises
// UnicodeDecodeError.
PyRef make_str(std::string_view text);

// The module of that name. An import that fails with an Exception (pandas
// not installed, or None in sys.modules) becomes a ValueError with the text
// given; any other exception passes.
PyRef import_or_explain(const char* name, const char* text);

// Runs body (returning a new reference or null) and reports every way it can
// fail as a Python exception.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const PythonErrorSet&) {
  } catch (const InternalStop& stop) {
    PyErr_SetString(internal_stop_type(), stop.message().c_str());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& failure) {
    PyErr_SetString(PyExc_SystemError, failure.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
  return nullptr;
}

// The text of a compact ASCII str, which is its own UTF-8, read in place
// without a call into the interpreter; none for any other object (a str
// with other characters included), which then takes PyUnicode_AsUTF8AndSize.
inline std::optional<std::string_view> ascii_text(PyObject* value) {
  if (!PyUnicode_Check(value) || !PyUnicode_IS_COMPACT_ASCII(value)) return std::nullopt;
  return std::string_view(static_cast<const char*>(PyUnicode_DATA(value)),
                          static_cast<size_t>(PyUnicode_GET_LENGTH(value)));
}

// ---- Argument conversion ----
// Each takes the object received for the parameter `name`. A conversion that
// fails with a TypeError raises a TypeError "argument '<name>': <first text>"
// whose cause is the first one's cause; any other exception (the
// OverflowError of an integer out of range, an exception raised inside a
// value's own conversion method) passes unchanged. The texts stay valid while
// the argument object lives, that is for the whole call.

// A str (subclasses included), as its UTF-8 text.
std::string_view text_arg(PyObject* value, const char* name);
// An object with __index__ whose value lies in 0 .. 2^64-1.
uint64_t u64_arg(PyObject* value, const char* name);
// A float, or an object with __float__ or __index__.
double float_arg(PyObject* value, const char* name);
// None and absence (null) give no value; anything else converts as above.
std::optional<std::string_view> optional_text_arg(PyObject* value, const char* name);
std::optional<uint64_t> optional_u64_arg(PyObject* value, const char* name);
// Any sequence except a str (subclasses included), as a list or tuple of
// its items taken by iteration, in order.
PyRef sequence_arg(PyObject* value, const char* name);
// Refuses the argument with the TypeError "argument '<name>': <text>".
[[noreturn]] void refuse_argument(const char* name, std::string_view text);

}  // namespace vv::py
