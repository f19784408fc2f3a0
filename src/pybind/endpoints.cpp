// make_input and make_output: every kind of object an entry takes, in one
// place.
#include "endpoints.h"

#include <utility>

#include "arguments.h"

namespace cubeflat_py {

namespace {

// What opens `input` anew when it is a URL the package reads (the opener
// the package registers at import, as cubeflat._core._url_opener), else
// None. Only a str with "://" costs the look: paths stay as fast.
py::object url_opener(const py::object& input) {
  if (!py::isinstance<py::str>(input)) return py::none();
  const int found = PySequence_Contains(input.ptr(), py::str("://").ptr());
  if (found < 0) throw py::error_already_set();
  if (found == 0) return py::none();
  const py::object opener =
      py::module_::import("cubeflat._core").attr("_url_opener");
  if (opener.is_none()) return py::none();
  return opener(input);
}

bool has_readinto(const py::object& input) {
  return py::hasattr(input, "readinto");
}

}  // namespace

std::unique_ptr<PyInput> PyInput::make(const py::object& input, bool replay) {
  std::unique_ptr<PyInput> result(new PyInput());
  if (py::object open = url_opener(input); !open.is_none()) {
    result->url_opener_ = open;
    if (!replay) {
      result->owns_raw_ = true;
      result->read_raw(open());
    }
    return result;
  }
  if (std::optional<std::string> path = path_of(input)) {
    result->path_ = std::move(path);
    return result;
  }
  if (!replay && has_readinto(input)) {
    result->read_raw(input);
    return result;
  }
  // convert() and info() ask for read() as they always did (AttributeError);
  // read() names what it takes.
  if (replay && !py::hasattr(input, "read")) {
    throw py::type_error(ERROR_INPUT_TYPE);
  }
  result->read_bytes(read_all(input));
  return result;
}

PyInput::~PyInput() {
  if (PyGILState_Check() == 0) {
    // A thread that shutdown ends unwinds without the lock: the references
    // are leaked rather than dropped under the thread that runs.
    object_.release();
    url_opener_.release();
    return;
  }
  raw_.reset();
  if (owns_raw_ && !object_.is_none()) {
    // Closing ends the download thread. It may run while an exception is
    // in flight (a consumer's, releasing its stream), which stays; the
    // download's own failure was reported by the read that met it.
    const py::error_scope in_flight;
    try {
      object_.attr("close")();
    } catch (py::error_already_set&) {
    }
  }
}

void PyInput::read_raw(py::object raw, pyrawistreambuf::ErrorHook on_error) {
  object_ = std::move(raw);
  raw_ = std::make_unique<pyrawistream>(object_, std::move(on_error));
}

void PyInput::read_bytes(py::object data) {
  object_ = std::move(data);
  bytes_buf_ = std::make_unique<pyistreambuf>(
      py::reinterpret_borrow<py::bytes>(object_));
  bytes_in_ = std::make_unique<std::istream>(bytes_buf_.get());
}

cubeflat::Input PyInput::engine() const {
  if (path_) return cubeflat::Input::file(*path_);
  if (raw_) return cubeflat::Input::stream(*raw_);
  return cubeflat::Input::stream(*bytes_in_);
}

std::optional<std::uint64_t> PyInput::total() const {
  if (path_) return file_size(*path_);
  if (raw_) return raw_size(object_);
  if (bytes_buf_) return bytes_buf_->size();
  return std::nullopt;
}

void PyInput::set_hook(const std::function<void(std::uint64_t)>& hook) {
  if (raw_) raw_->buf().set_hook(hook);
}

std::unique_ptr<PyInput> PyInput::open_again(
    pyrawistreambuf::ErrorHook on_error) const {
  std::unique_ptr<PyInput> result(new PyInput());
  if (!url_opener_.is_none()) {
    result->url_opener_ = url_opener_;
    result->owns_raw_ = true;
    result->read_raw(url_opener_(), std::move(on_error));
  } else if (path_) {
    result->path_ = path_;
  } else {
    result->read_bytes(object_);
  }
  return result;
}

PyOutput::PyOutput(const py::object& output, bool atomic)
    : output_(output), path_(path_of(output)), atomic_(atomic) {
  // A descriptor (standard output, say) is written by the engine itself.
  if (!path_) fd_ = descriptor_of(output);
}

void PyOutput::open() {
  if (!writes_python() || buf_) return;
  buf_ = std::make_unique<pyostreambuf>(output_.attr("write"), output_);
  out_ = std::make_unique<std::ostream>(buf_.get());
}

cubeflat::Output PyOutput::engine() const {
  if (path_) return cubeflat::Output::file(*path_, atomic_);
  if (fd_) return cubeflat::Output::descriptor(*fd_);
  return cubeflat::Output::stream(*out_);
}

}  // namespace cubeflat_py
