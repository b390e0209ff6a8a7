# Arrow and Parquet C++ as shipped inside the pyarrow wheel of the Python
# that configures this tree. The wheel has only versioned library names, so
# the libraries are imported by their full paths.

execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
    "import pyarrow; print(pyarrow.get_include()); print(pyarrow.get_library_dirs()[0]); print(pyarrow.__version__)"
  OUTPUT_VARIABLE _pyarrow_out
  RESULT_VARIABLE _pyarrow_rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _pyarrow_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is not importable from ${Python_EXECUTABLE}")
endif()
string(REPLACE "\n" ";" _pyarrow_out "${_pyarrow_out}")
list(GET _pyarrow_out 0 PYARROW_INCLUDE_DIR)
list(GET _pyarrow_out 1 PYARROW_LIBRARY_DIR)
list(GET _pyarrow_out 2 PYARROW_VERSION)
string(REGEX MATCH "^[0-9]+" PYARROW_MAJOR "${PYARROW_VERSION}")

foreach(_lib arrow parquet)
  set(_path "${PYARROW_LIBRARY_DIR}/lib${_lib}.so.${PYARROW_MAJOR}00")
  if(NOT EXISTS "${_path}")
    message(FATAL_ERROR "pyarrow ${PYARROW_VERSION} ships no ${_path}")
  endif()
  add_library(pyarrow::${_lib} SHARED IMPORTED)
  set_target_properties(pyarrow::${_lib} PROPERTIES
    IMPORTED_LOCATION "${_path}"
    IMPORTED_NO_SONAME FALSE
    INTERFACE_INCLUDE_DIRECTORIES "${PYARROW_INCLUDE_DIR}")
endforeach()
set_property(TARGET pyarrow::parquet APPEND PROPERTY INTERFACE_LINK_LIBRARIES pyarrow::arrow)
message(STATUS "Arrow and Parquet from pyarrow ${PYARROW_VERSION} in ${PYARROW_LIBRARY_DIR}")

# The libraries must share our C++ ABI: a call that passes a std::string
# across the boundary only links when both sides use the new ABI.
set(_abi_src "${CMAKE_BINARY_DIR}/pyarrow_abi_check.cpp")
file(WRITE "${_abi_src}"
  "#include <arrow/status.h>\nint main() { return arrow::Status::Invalid(std::string(\"x\")).ToString().empty(); }\n")
try_compile(PYARROW_NEW_ABI
  SOURCES "${_abi_src}"
  CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PYARROW_INCLUDE_DIR}"
  LINK_LIBRARIES "${PYARROW_LIBRARY_DIR}/libarrow.so.${PYARROW_MAJOR}00"
  CXX_STANDARD 23
  OUTPUT_VARIABLE _abi_log)
if(NOT PYARROW_NEW_ABI)
  message(FATAL_ERROR "Arrow from pyarrow does not link with the new C++ ABI:\n${_abi_log}")
endif()
