// The module's parts, each registered by its own function.
#pragma once

#include <pybind11/pybind11.h>

namespace cubeflat_py {

namespace py = pybind11;

void bind_errors(py::module_& m);
void bind_convert(py::module_& m);
void bind_read(py::module_& m);
void bind_files(py::module_& m);

}  // namespace cubeflat_py
