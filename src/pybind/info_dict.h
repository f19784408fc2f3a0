// cubeflat::Info as the dict info() returns.
#pragma once

#include <pybind11/pybind11.h>

#include "cubeflat/cubeflat.h"

namespace cubeflat_py {

// The dict of `info`, whose code and label lists are freed as they are
// converted. Keys are listed in the stub, cubeflat/__init__.pyi.
pybind11::dict info_dict(cubeflat::Info& info);

}  // namespace cubeflat_py
