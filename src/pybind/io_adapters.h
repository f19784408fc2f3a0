// The Python file objects the engine reads and writes: a write() in
// blocks (pyostreambuf, with short writes and non-blocking outputs waited
// for), the bytes of a read() read in place (pyistreambuf), and a raw file
// read block by block with readinto() (pyrawistreambuf).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <ios>
#include <istream>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "cubeflat/input/block_read_buf.h"
#include "interpreter.h"

namespace cubeflat_py {

// How many of the `offered` bytes a write() result says were taken.
std::size_t bytes_taken(const py::object& result, std::size_t offered,
                        const py::object& output);
// Waits until the descriptor behind `output` has room again.
void wait_until_writable(const py::object& output);
[[noreturn]] void throw_write_stalled();

// Collects engine output and hands it to a Python write() in blocks of at
// least FLUSH_THRESHOLD bytes, so Python sees one call per block, not per
// row. The put area stays unset: every write reaches xsputn/overflow and
// `buffer` is the only buffering. A block leaves only once write() has taken
// all of it (write_all). The engine may run without the interpreter lock (a
// file into write()), so each hand-over takes the lock for itself.
//
// The first failure (write() raising, or an allocation failing) is kept, the
// failed block is dropped and write() is not called again. The stream on top
// goes bad; the caller's block check stops the engine at its next block with
// rethrow_if_failed(), and finish() raises the error when the engine had no
// block left. The destructor only delivers what is left and never throws: it
// also runs while an engine error unwinds, and that error takes precedence.
class pyostreambuf : public std::streambuf {
 public:
  enum : std::size_t { FLUSH_THRESHOLD = 65536 };

  pyostreambuf(py::object pywrite_, py::object output_)
      : pywrite(std::move(pywrite_)), output(std::move(output_)) {
    buffer.reserve(FLUSH_THRESHOLD);
  }

  // A thread that does not hold the lock here is being ended by the
  // interpreter's shutdown: it must not ask for the lock again.
  ~pyostreambuf() override {
    if (PyGILState_Check() != 0) pyostreambuf::sync();
  }

  pyostreambuf(const pyostreambuf&) = delete;
  pyostreambuf& operator=(const pyostreambuf&) = delete;

  void rethrow_if_failed() const {
    if (error) {
      std::rethrow_exception(error);
    }
  }

  // Final flush on the normal path; raises the first failure, if any.
  void finish() {
    sync();
    rethrow_if_failed();
  }

 protected:
  int sync() override {
    if (error) {
      return -1;
    }
    if (buffer.empty()) {
      return 0;
    }
    try {
      if (!interpreter_alive()) {
        throw std::runtime_error(ERROR_SHUTTING_DOWN);
      }
      with_lock([this] { write_all(buffer.data(), buffer.size()); });
      buffer.clear();
      return 0;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      fail();
      return -1;
    }
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (error) {
      return 0;
    }
    try {
      buffer.append(s, static_cast<std::size_t>(n));
    } catch (const std::exception&) {
      fail();
      return 0;
    }
    if (buffer.size() >= FLUSH_THRESHOLD && sync() != 0) {
      return 0;
    }
    return n;
  }

  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return c;
    }
    if (error) {
      return traits_type::eof();
    }
    try {
      buffer.push_back(traits_type::to_char_type(c));
    } catch (const std::exception&) {
      fail();
      return traits_type::eof();
    }
    if (buffer.size() >= FLUSH_THRESHOLD && sync() != 0) {
      return traits_type::eof();
    }
    return c;
  }

 private:
  // Offers the bytes to write() until it has taken them all: after a short
  // write the rest is offered again, and a writer that took nothing is
  // waited for once before it counts as stuck.
  void write_all(const char* data, std::size_t size) {
    bool waited = false;
    while (size > 0) {
      const py::object result = pywrite(py::bytes(data, size));
      const std::size_t taken = bytes_taken(result, size, output);
      if (taken > 0) {
        data += taken;
        size -= taken;
        waited = false;
        continue;
      }
      if (waited) {
        throw_write_stalled();
      }
      wait_until_writable(output);
      waited = true;
    }
  }

  // Keeps the exception in flight and frees the block that failed.
  void fail() {
    error = std::current_exception();
    std::string().swap(buffer);
  }

  Held<py::object> pywrite;
  Held<py::object> output;
  std::string buffer;
  std::exception_ptr error;
};

// Read-only view of the bytes object that read() returned: the engine reads
// the caller's bytes in place instead of copies. The object is immutable and
// stays referenced for the whole call, so the engine may read it without the
// interpreter lock. No put area and the default pbackfail, so nothing is ever
// written through the const_cast below.
class pyistreambuf : public std::streambuf {
 public:
  explicit pyistreambuf(const py::bytes& data) {
    char* begin = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &begin, &size) != 0) {
      throw py::error_already_set();
    }
    setg(begin, begin, begin + size);
  }

  std::uint64_t size() const {
    return static_cast<std::uint64_t>(egptr() - eback());
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override {
    if ((which & std::ios_base::in) == 0) {
      return pos_type(off_type(-1));
    }
    off_type base = 0;
    if (dir == std::ios_base::cur) {
      base = gptr() - eback();
    } else if (dir == std::ios_base::end) {
      base = egptr() - eback();
    }
    return seekpos(pos_type(base + off), which);
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    const off_type target = pos;
    if ((which & std::ios_base::in) == 0 || target < 0 ||
        target > egptr() - eback()) {
      return pos_type(off_type(-1));
    }
    setg(eback(), eback() + target, egptr());
    return pos;
  }
};

// A raw Python file object (io.RawIOBase: a URL that cubeflat.remote
// opened, an unbuffered file) read block by block: readinto() writes
// straight into the engine's buffer, so the input is never held whole. A
// None from readinto() (no data yet, as a non-blocking raw file says) asks
// the hook, which may throw to stop (Ctrl-C), and is tried again. The engine
// may run without the interpreter lock: each readinto() takes it for itself.
// A Python exception goes through `on_error` (with the lock), which may
// keep it and throw something else; without one it leaves as itself.
class pyrawistreambuf : public cubeflat_detail::BlockReadBuf {
 public:
  using Hook = std::function<void(std::uint64_t)>;
  using ErrorHook = std::function<void(py::error_already_set&)>;

  explicit pyrawistreambuf(const py::object& source, ErrorHook on_error = {})
      : pyreadinto(source.attr("readinto")), on_error_(std::move(on_error)) {}

  pyrawistreambuf(const pyrawistreambuf&) = delete;
  pyrawistreambuf& operator=(const pyrawistreambuf&) = delete;

  void set_hook(Hook hook) { hook_ = std::move(hook); }

 protected:
  std::size_t read_some(char* s, std::size_t n) override;

 private:
  Held<py::object> pyreadinto;
  ErrorHook on_error_;
  Hook hook_;
  std::uint64_t delivered_ = 0;
};

// An istream over a pyrawistreambuf: the buffer's exceptions leave the
// stream as themselves, so that a failed read is never taken for the end
// of the input.
class pyrawistream : public std::istream {
 public:
  explicit pyrawistream(const py::object& source,
                        pyrawistreambuf::ErrorHook on_error = {})
      : std::istream(nullptr), buf_(source, std::move(on_error)) {
    rdbuf(&buf_);
    exceptions(std::ios::badbit);
  }

  pyrawistreambuf& buf() { return buf_; }

 private:
  pyrawistreambuf buf_;
};

// The size a raw input tells (its `size`, as fsspec files and
// cubeflat.remote give it, or a regular file's), the total that progress
// counts towards.
std::optional<std::uint64_t> raw_size(const py::object& input);

}  // namespace cubeflat_py
