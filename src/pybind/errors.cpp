// cubeflat.Error: the one exception class of every engine, input and URL
// failure, a RuntimeError with one set of attributes, built in one place
// (make_error) for the engine's errors and the package's alike.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "bindings.h"
#include "cubeflat/cubeflat.h"

namespace cubeflat_py {

namespace {

constexpr const char* ERROR_DOC =
    "A failure of cubeflat: the input could not be read, the output not "
    "written, the file is no PX file it converts, or select names what the "
    "file lacks. A RuntimeError, with these attributes (None where they do "
    "not apply): kind ('input', 'output', 'format', 'select', 'encoding', "
    "'cancelled'), line and column (the place in the input, from 1), errno "
    "and filename (of a file that could not be opened, read or written), "
    "url and status (of a URL, without its credentials, and the server's "
    "HTTP status).";

// Every instance has them all; make_error sets those that apply.
constexpr const char* ATTRIBUTES[] = {"kind",     "line", "column", "errno",
                                      "filename", "url",  "status"};

PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::object> error_type;

const char* kind_name(cubeflat::ErrorKind kind) {
  switch (kind) {
    case cubeflat::ErrorKind::input:
      return "input";
    case cubeflat::ErrorKind::output:
      return "output";
    case cubeflat::ErrorKind::format:
      return "format";
    case cubeflat::ErrorKind::select:
      return "select";
    case cubeflat::ErrorKind::encoding:
      return "encoding";
    case cubeflat::ErrorKind::cancelled:
      return "cancelled";
  }
  return nullptr;
}

py::object number_or_none(std::uint64_t n) {
  return n != 0 ? py::object(py::int_(n)) : py::object(py::none());
}

// cubeflat.Error(message) with the attributes given; the others stay None.
py::object make_error(const py::str& message, const py::dict& attributes) {
  py::object error = error_type.get_stored()(message);
  for (const auto item : attributes) {
    const std::string name = py::str(item.first);
    if (std::find(std::begin(ATTRIBUTES), std::end(ATTRIBUTES), name) ==
        std::end(ATTRIBUTES)) {
      throw py::type_error("Error has no attribute '" + name + "'");
    }
    error.attr(item.first) = item.second;
  }
  return error;
}

// The engine's error as cubeflat.Error. The text may hold bytes of the
// input that are not UTF-8 (the names of a file read without an
// encoding): they show as \xNN.
void raise_error(const char* text, const cubeflat::Error* engine) {
  try {
    const auto message = py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(
        text, static_cast<Py_ssize_t>(std::strlen(text)), "backslashreplace"));
    if (!message) throw py::error_already_set();
    py::dict attributes;
    if (engine != nullptr) {
      attributes["kind"] = kind_name(engine->kind());
      attributes["line"] = number_or_none(engine->line());
      attributes["column"] = number_or_none(engine->column());
    }
    if (const auto* file = dynamic_cast<const cubeflat::FileError*>(engine)) {
      const std::string& path = file->path();
      const auto filename =
          py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
              path.data(), static_cast<Py_ssize_t>(path.size())));
      if (!filename) throw py::error_already_set();
      attributes["errno"] = number_or_none(
          static_cast<std::uint64_t>(std::max(file->error_number(), 0)));
      attributes["filename"] = filename;
    }
    const py::object error = make_error(message, attributes);
    PyErr_SetObject(error_type.get_stored().ptr(), error.ptr());
  } catch (py::error_already_set& e) {
    e.restore();
  }
}

// The engine's failures as cubeflat.Error; pybind11's own exceptions, which
// derive from std::runtime_error too, keep their types.
void translate_engine_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const py::builtin_exception&) {
    throw;
  } catch (const std::range_error&) {
    throw;
  } catch (const std::overflow_error&) {
    throw;
  } catch (const cubeflat::Error& e) {
    raise_error(e.what(), &e);
  } catch (const std::runtime_error& e) {
    raise_error(e.what(), nullptr);
  }
}

}  // namespace

void bind_errors(py::module_& m) {
  error_type.call_once_and_store_result([] {
    py::dict namespace_;
    namespace_["__doc__"] = ERROR_DOC;
    namespace_["__module__"] = "cubeflat";
    for (const char* name : ATTRIBUTES) namespace_[name] = py::none();
    return py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject*>(&PyType_Type))(
        "Error", py::make_tuple(py::handle(PyExc_RuntimeError)), namespace_);
  });
  m.attr("Error") = error_type.get_stored();
  py::register_local_exception_translator(translate_engine_error);
  m.def(
      "_error",
      [](const py::str& message, const py::kwargs& attributes) {
        return make_error(message, attributes);
      },
      py::arg("message"),
      "cubeflat.Error(message) with the attributes given as keywords, for "
      "the package's own failures (URLs).");
}

}  // namespace cubeflat_py
