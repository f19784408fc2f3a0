// What Python gives as an entry's input and output, turned once into the
// engine's Input and Output: every entry calls make_input, and convert()
// make_output, so that each kind of object is handled in one place.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "cubeflat/cubeflat.h"
#include "interpreter.h"
#include "io_adapters.h"

namespace cubeflat_py {

namespace py = pybind11;

// An input and what keeps it readable. Holds Python references: destroyed
// with the interpreter lock held.
class PyInput {
 public:
  // A path (str or os.PathLike), a URL with a scheme the package reads
  // (opened here, closed with this object), an object with readinto() (read
  // a block at a time, never whole), or one whose read() returns the whole
  // file as bytes. `replay`: the input must be readable again from the
  // start for each consumer (read()): a file object is then read whole,
  // once, and a URL is not opened here: each open_again() gives an input
  // that downloads it anew. Raises TypeError for anything else.
  static std::unique_ptr<PyInput> make(const py::object& input,
                                       bool replay = false);
  ~PyInput();
  PyInput(const PyInput&) = delete;
  PyInput& operator=(const PyInput&) = delete;

  cubeflat::Input engine() const;
  // Whether the engine calls into Python to read it (readinto()).
  bool reads_python() const { return raw_ != nullptr; }
  // The input's size, which progress counts towards; none when unknown.
  std::optional<std::uint64_t> total() const;
  // Asked while a raw input waits for data; may throw to stop.
  void set_hook(const std::function<void(std::uint64_t)>& hook);
  // For replay: a new input over the same source (a URL downloaded anew,
  // whose reads stop on a Python exception through `on_error`).
  std::unique_ptr<PyInput> open_again(
      pyrawistreambuf::ErrorHook on_error = {}) const;

 private:
  PyInput() = default;
  void read_raw(py::object raw, pyrawistreambuf::ErrorHook on_error = {});
  void read_bytes(py::object data);

  std::optional<std::string> path_;
  py::object url_opener_ = py::none();  // what opens a URL anew
  py::object object_ = py::none();      // the raw file or the bytes read
  bool owns_raw_ = false;  // a URL opened here: closed with this object
  std::unique_ptr<pyistreambuf> bytes_buf_;
  std::unique_ptr<std::istream> bytes_in_;
  std::unique_ptr<pyrawistream> raw_;
};

// An output and the adapter it is written through.
class PyOutput {
 public:
  // A path (str or os.PathLike), written atomically with `atomic`; a
  // descriptor (an int or cubeflat._core._OutputDescriptor), written by the
  // engine itself; or an object with write(bytes). Raises TypeError for
  // anything else, before any input is read.
  PyOutput(const py::object& output, bool atomic);
  PyOutput(const PyOutput&) = delete;
  PyOutput& operator=(const PyOutput&) = delete;

  // Whether the output is a Python writer, whose write() open() looks up.
  bool writes_python() const { return !path_ && !fd_; }
  // Looks up write() once, after the input has been read where it is
  // read whole.
  void open();
  cubeflat::Output engine() const;
  // The adapter of a Python writer, or null.
  pyostreambuf* writer() const { return buf_.get(); }
  // Hands the last bytes to write() and raises its failure.
  void finish() {
    if (buf_) buf_->finish();
  }

 private:
  py::object output_;
  std::optional<std::string> path_;
  std::optional<int> fd_;
  bool atomic_ = false;
  std::unique_ptr<pyostreambuf> buf_;
  std::unique_ptr<std::ostream> out_;
};

}  // namespace cubeflat_py
