// Helpers of the write adapter; see io_adapters.h.
#include "io_adapters.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cubeflat_py {

namespace {

constexpr const char* ERROR_READINTO_RESULT =
    "readinto() returned neither None nor a count of the bytes it was given";
constexpr const char* ERROR_WRITE_STALLED =
    "write() took none of the output, also after waiting for room";

}  // namespace

// How many of the `offered` bytes a write() result says were taken. An int
// below `offered` is a short write (an unbuffered file, a non-blocking
// pipe), and None from a raw file means it would have blocked and took
// nothing. Any other result counts as all of them: many writers return
// nothing useful.
std::size_t bytes_taken(const py::object& result, std::size_t offered,
                        const py::object& output) {
  if (result.is_none()) {
    const py::object raw = py::module_::import("io").attr("RawIOBase");
    return py::isinstance(output, raw) ? 0 : offered;
  }
  // bool is an int too, but True is not a count of one byte.
  if (PyLong_Check(result.ptr()) && !PyBool_Check(result.ptr())) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(result.ptr(), &overflow);
    if (overflow == 0 && n >= 0 &&
        static_cast<unsigned long long>(n) < offered) {
      return static_cast<std::size_t>(n);
    }
  }
  return offered;
}

// Waits until the descriptor behind `output` has room again, without the
// interpreter lock (the reader may be another thread of this process),
// raising a pending signal's exception such as KeyboardInterrupt. Returns at
// once when `output` has no descriptor. Runs with the lock held.
void wait_until_writable(const py::object& output) {
  const int fd = PyObject_AsFileDescriptor(output.ptr());
  if (fd < 0) {
    py::error_already_set no_descriptor;
    if (!no_descriptor.matches(PyExc_Exception)) {
      throw no_descriptor;
    }
    return;
  }
  pollfd wanted{fd, POLLOUT, 0};
  for (;;) {
    int ready = 0;
    int poll_errno = 0;
    without_lock([&] {
      ready = ::poll(&wanted, 1, static_cast<int>(CHECK_INTERVAL.count()));
      poll_errno = errno;
    });
    // Ready, or an error that the next write() reports itself.
    if (ready > 0 || (ready < 0 && poll_errno != EINTR)) {
      return;
    }
    if (PyErr_CheckSignals() != 0) {
      throw py::error_already_set();
    }
  }
}

[[noreturn]] void throw_write_stalled() {
  PyErr_SetObject(PyExc_BlockingIOError,
                  py::make_tuple(EAGAIN, ERROR_WRITE_STALLED).ptr());
  throw py::error_already_set();
}

std::size_t pyrawistreambuf::read_some(char* s, std::size_t n) {
  for (;;) {
    if (!interpreter_alive()) throw std::runtime_error(ERROR_SHUTTING_DOWN);
    std::optional<std::size_t> got;
    with_lock([&] {
      try {
        const auto view =
            py::reinterpret_steal<py::object>(PyMemoryView_FromMemory(
                s, static_cast<Py_ssize_t>(n), PyBUF_WRITE));
        if (!view) throw py::error_already_set();
        const py::object result = pyreadinto(view);
        // The memory is the engine's: no reference to it may outlive the
        // call.
        view.attr("release")();
        if (result.is_none()) return;
        const auto count = result.cast<long long>();
        if (count < 0 || static_cast<unsigned long long>(count) > n) {
          throw py::value_error(ERROR_READINTO_RESULT);
        }
        got = static_cast<std::size_t>(count);
      } catch (py::error_already_set& e) {
        if (on_error_) on_error_(e);
        throw;
      }
    });
    if (got) {
      delivered_ += *got;
      return *got;
    }
    // Nothing yet: the hook decides whether to go on.
    if (hook_) hook_(delivered_);
  }
}

namespace {

// What is left to read of a seekable object (io.BytesIO, a buffered file):
// its end less its position, found by seeking there and back.
std::optional<std::uint64_t> seekable_size(const py::object& input) {
  try {
    if (!py::hasattr(input, "seekable") ||
        !input.attr("seekable")().cast<bool>()) {
      return std::nullopt;
    }
    const auto here = input.attr("tell")().cast<long long>();
    const auto end = input.attr("seek")(0, 2).cast<long long>();
    input.attr("seek")(here);
    if (here < 0 || end < here) return std::nullopt;
    return static_cast<std::uint64_t>(end - here);
  } catch (py::error_already_set&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::uint64_t> raw_size(const py::object& input) {
  const py::object size = py::getattr(input, "size", py::none());
  if (!PyLong_Check(size.ptr()) || PyBool_Check(size.ptr())) {
    // A regular file's own size, as for a path.
    const int fd = PyObject_AsFileDescriptor(input.ptr());
    struct stat st {};
    if (fd < 0) {
      PyErr_Clear();
    } else if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      return static_cast<std::uint64_t>(st.st_size);
    }
    return seekable_size(input);
  }
  const long long n = PyLong_AsLongLong(size.ptr());
  if (n < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(n);
}

}  // namespace cubeflat_py
