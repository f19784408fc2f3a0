// The files and archives of the module: zip members, files replaced in one
// step and descriptors for writers in Python, and what this build reads.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arguments.h"
#include "bindings.h"
#include "control.h"
#include "cubeflat/cubeflat.h"
#include "interpreter.h"
#include "temp_files.h"

namespace cubeflat_py {

void bind_files(py::module_& m) {
  m.def(
      "members",
      [](const py::object& path) {
        const std::optional<std::string> zip_path = path_of(path);
        if (!zip_path) throw py::type_error(ERROR_PATH_TYPE);
        std::vector<std::string> names;
        // Ctrl-C stops an open that waits for a FIFO's writer.
        Control check(py::none(), std::nullopt);
        without_lock(
            [&] { names = cubeflat::members(*zip_path, check.hook()); });
        return to_str_list(names);
      },
      py::arg("path"),
      "members(path) -> list[str]\n\n"
      "The .px members of the zip archive at `path`, as its directory lists "
      "them; read(), convert() and info() take one as member=. Reads the "
      "directory only.");
  m.def("_compressions", &cubeflat::compressions,
        "The compressed formats this build reads, told by their first bytes: "
        "of \"gzip\", \"zstd\", \"xz\", \"bzip2\".");
  m.def(
      "_encoding_name",
      [](const std::string& name) { return cubeflat::encoding_name(name); },
      py::arg("name"),
      "The engine's canonical name of an encoding name (\"auto\" too), or "
      "None when it does not know it.");

  // A file replaced in one step, for writers in Python (to_parquet): write
  // to fileno(), then commit(); leaving the context without commit() removes
  // the new file.
  py::class_<cubeflat::AtomicFile>(m, "_AtomicFile")
      .def(py::init([](const py::object& target_path) {
             const std::optional<std::string> target = path_of(target_path);
             if (!target) throw py::type_error(ERROR_PATH_TYPE);
             return std::make_unique<cubeflat::AtomicFile>(*target,
                                                           TempFiles::hook());
           }),
           py::arg("path"))
      .def("fileno", &cubeflat::AtomicFile::descriptor)
      .def("commit", &cubeflat::AtomicFile::commit)
      .def("discard", &cubeflat::AtomicFile::discard)
      .def_static("replaces",
                  [](const py::object& target_path) {
                    const std::optional<std::string> target =
                        path_of(target_path);
                    if (!target) throw py::type_error(ERROR_PATH_TYPE);
                    return cubeflat::AtomicFile::replaces(*target);
                  })
      .def("__enter__", [](const py::object& self) { return self; })
      .def("__exit__",
           [](cubeflat::AtomicFile& self, const py::args&) { self.discard(); });

  // A descriptor the caller holds, for writers in Python (to_parquet, the
  // command's --info): the engine's same-file check and write errors.
  py::class_<cubeflat::OutputDescriptor>(m, "_OutputDescriptor")
      .def(py::init([](const py::object& fd) {
             const std::optional<int> number = descriptor_of(fd);
             if (!number) throw py::type_error(ERROR_DESCRIPTOR_TYPE);
             return cubeflat::OutputDescriptor(*number);
           }),
           py::arg("fd"))
      .def("fileno", &cubeflat::OutputDescriptor::descriptor)
      .def(
          "refuse_input",
          [](const cubeflat::OutputDescriptor& self, const py::object& input) {
            if (const std::optional<std::string> path = path_of(input)) {
              self.refuse_input(*path);
            }
          },
          py::arg("input"))
      .def("write", [](const cubeflat::OutputDescriptor& self,
                       const py::buffer& data) {
        const py::buffer_info view = data.request();
        const auto size = static_cast<std::size_t>(view.size * view.itemsize);
        without_lock(
            [&] { self.write(static_cast<const char*>(view.ptr), size); });
        return size;
      });
  m.def(
      "_check_input",
      [](const py::object& input) {
        if (const std::optional<std::string> path = path_of(input)) {
          cubeflat::check_input(*path);
        }
      },
      py::arg("input"),
      "Raises the engine's open error (EISDIR) when `input` is a path that "
      "names a folder.");
}

}  // namespace cubeflat_py
