/*
 * Raises and propagates Python exceptions as PythonErrorSet, wraps new references in owned PyRefs,
 * and converts call arguments. Every conversion failure passes through fail_argument, so a
 * TypeError names the parameter while other exceptions keep their type. The internal-stop type is
 * made once, on first request, and kept in a file-level pointer that guarded() reads to report an
 * InternalStop.
 */
#include "lib/binding.h"

namespace vv::py {
namespace {

// Holds the new reference made by create_internal_stop_type for the rest of the process; null
// until that first call succeeds.
PyObject* stop_type = nullptr;

// Replaces a pending TypeError by "argument '<name>': <its text>", keeping its
// cause; leaves any other pending exception as it is. Always throws.
[[noreturn]] void fail_argument(const char* name) {
  // Any other exception, such as an OverflowError, passes unchanged.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) propagate();
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing makes the value an exception instance, so that str() and the cause lookup below
  // work on it.
  PyErr_NormalizeException(&type, &value, &traceback);
  // Owning all three parts means the original exception is released even if one of the later calls
  // throws.
  PyRef first_type = PyRef::steal(type), first = PyRef::steal(value), first_traceback = PyRef::steal(traceback);
  PyRef first_text = check(PyObject_Str(first.get()));
  PyRef text = check(PyUnicode_FromFormat("argument '%s': %U", name, first_text.get()));
  PyRef replacement = check(PyObject_CallOneArg(PyExc_TypeError, text.get()));
  // PyException_GetCause returns a new reference and PyException_SetCause steals it, so the
  // cause's count stays balanced.
  if (PyObject* cause = PyException_GetCause(first.get())) PyException_SetCause(replacement.get(), cause);
  PyErr_SetObject(PyExc_TypeError, replacement.get());
  propagate();
}

}  // namespace

PyObject* internal_stop_type() { return stop_type; }

PyObject* create_internal_stop_type() {
  if (!stop_type) {
    stop_type =
        PyErr_NewExceptionWithDoc("vovovivi.InternalStop",
                                  "A broken internal invariant ended the call. Derived from BaseException, so that "
                                  "`except Exception` does not catch it.",
                                  PyExc_BaseException, nullptr);
  }
  return stop_type;
}

void raise(PyObject* type, std::string_view text) {
  // With "replace", bytes that are not UTF-8 become U+FFFD, so the message itself never fails to
  // decode.
  PyRef message = check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  PyErr_SetObject(type, message.get());
  throw PythonErrorSet{};
}

void propagate() { throw PythonErrorSet{}; }

PyRef check(PyObject* new_reference) {
  if (!new_reference) propagate();
  return PyRef::steal(new_reference);
}

PyRef make_str(std::string_view text) {
  // Null error handling means strict decoding: text that is not UTF-8 raises UnicodeDecodeError.
  return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

std::string_view text_arg(PyObject* value, const char* name) {
  if (const auto text = ascii_text(value)) return *text;
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(value)->tp_name);
    fail_argument(name);
  }
  Py_ssize_t size = 0;
  // A str with lone surrogates fails here with UnicodeEncodeError, which passes through as it is.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (!data) fail_argument(name);
  return {data, static_cast<size_t>(size)};
}

uint64_t u64_arg(PyObject* value, const char* name) {
  PyObject* index = PyNumber_Index(value);
  if (!index) fail_argument(name);
  PyRef owned = PyRef::steal(index);
  const unsigned long long number = PyLong_AsUnsignedLongLong(index);
  // -1 is also 2^64-1, so only a pending error marks a failure; a negative value raises
  // OverflowError.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) fail_argument(name);
  return number;
}

double float_arg(PyObject* value, const char* name) {
  // -1.0 is a valid result, so only a pending error marks a failure.
  const double number = PyFloat_AsDouble(value);
  if (number == -1.0 && PyErr_Occurred()) fail_argument(name);
  return number;
}

PyRef sequence_arg(PyObject* value, const char* name) {
  // A str is itself a sequence, so it has to be refused before this check.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    PyErr_Format(PyExc_TypeError, "expected a sequence, got %s", Py_TYPE(value)->tp_name);
    fail_argument(name);
  }
  PyObject* items = PySequence_Fast(value, "expected a sequence");
  if (!items) fail_argument(name);
  return PyRef::steal(items);
}

void refuse_argument(const char* name, std::string_view text) {
  PyRef message = check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, message.get());
  propagate();
}

PyRef import_or_explain(const char* name, const char* text) {
  PyObject* module = PyImport_ImportModule(name);
  if (!module) {
    // Exceptions outside Exception, such as KeyboardInterrupt, are not turned into the ValueError.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) propagate();
    PyErr_Clear();
    raise_value_error(text);
  }
  return PyRef::steal(module);
}

std::optional<std::string_view> optional_text_arg(PyObject* value, const char* name) {
  // Null means the caller left out the optional parameter.
  if (!value || value == Py_None) return std::nullopt;
  return text_arg(value, name);
}

std::optional<uint64_t> optional_u64_arg(PyObject* value, const char* name) {
  if (!value || value == Py_None) return std::nullopt;
  return u64_arg(value, name);
}

}  // namespace vv::py
