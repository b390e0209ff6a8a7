#pragma once
// PythonBuffer: a buffer of a Python object (the buffer protocol), released
// when it goes. Use only while holding the interpreter lock.

#include "lib/binding.h"
#include "lib/py_ref.h"

namespace vv::py {

class PythonBuffer {
 public:
  PythonBuffer() = default;
  // Not moved: an exporter may point the view's fields into the view itself.
  PythonBuffer(const PythonBuffer&) = delete;
  PythonBuffer& operator=(const PythonBuffer&) = delete;
  // False (the exception cleared) when the object offers no buffer with
  // these flags; any exception not derived from Exception passes.
  bool acquire(PyObject* object, int flags) {
    if (PyObject_GetBuffer(object, &view_, flags) == 0) {
      held_ = true;
      return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) propagate();
    PyErr_Clear();
    return false;
  }
  ~PythonBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  const Py_buffer& view() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace vv::py
