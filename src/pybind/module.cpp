// cubeflat._core: the compiled half of the package `cubeflat`, whose
// __init__ re-exports its public names. Each part registers itself; no
// conversion logic lives in the binding.
#include <pybind11/pybind11.h>

#include "bindings.h"

namespace py = pybind11;

PYBIND11_MODULE(_core, m) {
  cubeflat_py::bind_errors(m);
  cubeflat_py::bind_convert(m);
  cubeflat_py::bind_read(m);
  cubeflat_py::bind_files(m);
  // What opens a URL, set by the package (cubeflat.remote); None reads
  // every str as a path.
  m.attr("_url_opener") = py::none();
}
