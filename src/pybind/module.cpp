// cubeflat._core: the compiled half of the package `cubeflat`, whose
// __init__ re-exports its public names. Each part registers itself; no
// conversion logic lives in the binding.
#include <pybind11/pybind11.h>

#include "bindings.h"
#include "temp_files.h"

namespace py = pybind11;

PYBIND11_MODULE(_core, m) {
  cubeflat_py::bind_errors(m);
  cubeflat_py::bind_convert(m);
  cubeflat_py::bind_read(m);
  cubeflat_py::bind_files(m);
  // What opens a URL, set by the package (cubeflat.remote); None reads
  // every str as a path.
  m.attr("_url_opener") = py::none();
  // Temporary files of outputs still being written when the program ends
  // (by a daemon thread, which the interpreter freezes) are removed here:
  // atexit handlers run before daemon threads are frozen.
  py::module_::import("atexit").attr("register")(py::cpp_function(
      [] { cubeflat_py::TempFiles::instance().remove_all(); }));
}
