// Progress and cancellation while the engine runs: one block hook for
// convert(), info() and read()'s streams.
#pragma once

#include <pybind11/pybind11.h>
#include <pythread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "interpreter.h"
#include "io_adapters.h"

namespace cubeflat_py {

constexpr const char* ERROR_INTERRUPTED = "KeyboardInterrupt";

// "Type: message" of a Python exception, for a consumer's error text.
inline std::string describe(const py::error_already_set& e) {
  std::string text = py::str(e.type().attr("__name__"));
  try {
    const std::string message = py::str(e.value());
    if (!message.empty()) text += ": " + message;
  } catch (const py::error_already_set&) {
    // a __str__ that raises: the type name alone
  }
  return text;
}

// What stopped a stream, for the reader's own conveniences, which raise it
// in place of the consumer's error, so that Ctrl-C still ends as
// KeyboardInterrupt.
struct ErrorSlot {
  // The Python exception (Ctrl-C, a progress callback).
  py::object error;
  // An engine error, kept whole (kind, place); it holds no Python
  // reference.
  std::exception_ptr engine_error;
};

// The engine's block hook (Options::on_block), which the engine calls
// between blocks of input. At most every CHECK_INTERVAL it takes the
// interpreter lock for a moment, when the engine runs without it, to run
// Python's signal handlers (so Ctrl-C stops a call of any size within a
// fraction of a second) and to report progress. A write() that failed
// stops the engine at its next block instead of letting it convert the
// rest for nothing.
//
// A call (convert, info) runs the engine on the caller's thread: a Python
// exception passes through the engine as itself. A stream is read by its
// consumer on any thread and fails with a text: the Python exception is
// parked in the stream's ErrorSlot and the stream stops with its
// description. Python runs signal handlers on its main thread only, and a
// consumer such as DuckDB pulls batches on threads of its own while the
// main thread waits inside it; so on such a thread a stream counts the
// SIGINTs itself (see watch_sigints) and stops as a KeyboardInterrupt.
class Control {
 public:
  // For a call; `out` is the adapter of a Python output, if any.
  Control(py::object progress, std::optional<std::uint64_t> total,
          const pyostreambuf* out = nullptr)
      : progress_(std::move(progress)),
        total_(total),
        out_(out),
        // Progress comes first after CHECK_INTERVAL, as it always has.
        first_report_(std::chrono::steady_clock::now() + CHECK_INTERVAL) {}

  // For a stream; `main_thread` is threading.main_thread().ident.
  Control(py::object progress, std::optional<std::uint64_t> total,
          std::shared_ptr<ErrorSlot> slot, unsigned long main_thread)
      : progress_(std::move(progress)),
        total_(total),
        slot_(std::move(slot)),
        main_thread_(main_thread) {}

  ~Control() {
    if (watching_) end_watch();
  }

  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The hook for Options::on_block. It refers to this object, which must
  // outlive every copy the engine makes; it touches no Python reference.
  std::function<void(std::uint64_t)> hook() {
    return [this](std::uint64_t bytes_read) { (*this)(bytes_read); };
  }

  void operator()(std::uint64_t bytes_read) {
    if (out_ != nullptr) out_->rethrow_if_failed();
    bytes_read_ = bytes_read;
    if (slot_ && PyThread_get_thread_ident() != main_thread_) {
      // A consumer's own thread, which Python tells nothing.
      if (!interpreter_alive()) wait_for_exit();
      if (!watching_.exchange(true)) sigints_ = begin_watch();
      if (sigint_count() != sigints_) interrupted();
      if (progress_.is_none()) return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < next_check_) return;
    next_check_ = now + CHECK_INTERVAL;
    // At shutdown nothing waits for signals or progress any more.
    if (!interpreter_alive()) return;
    const bool reports = now >= first_report_;
    with_lock([this, reports] {
      parking([this, reports] {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (reports) report();
      });
    });
  }

  // At the end of the input: the final count, so that a progress bar ends
  // where the input did.
  void finish() {
    if (progress_.is_none() || bytes_read_ == reported_) return;
    if (!interpreter_alive()) return;
    with_lock([this] { parking([this] { report(); }); });
  }

 private:
  // Runs `body`; for a stream, a Python exception is parked in the slot
  // and the stream stops with its description.
  template <typename Body>
  void parking(const Body& body) {
    if (!slot_) return body();
    try {
      body();
    } catch (const py::error_already_set& e) {
      slot_->error = e.value();
      throw std::runtime_error(describe(e));
    }
  }

  void report() {
    if (progress_.is_none()) return;
    progress_(bytes_read_,
              total_ ? py::object(py::int_(*total_)) : py::object(py::none()));
    reported_ = bytes_read_;
  }

  // Stops the stream as a KeyboardInterrupt. Python's handler has seen
  // the signal too and raises it on the main thread once the consumer
  // returns there.
  [[noreturn]] void interrupted() {
    with_lock([this] {
      slot_->error = py::reinterpret_steal<py::object>(
          PyObject_CallNoArgs(PyExc_KeyboardInterrupt));
    });
    throw std::runtime_error(ERROR_INTERRUPTED);
  }

  // Ctrl-C as threads other than the main one see it: a handler put in
  // front of Python's counts each SIGINT and passes it on unchanged.
  // Signal handlers belong to the process, hence one shared state; the
  // handler is removed when the last stream that asked for it ends,
  // unless Python has put another one in its place since.
  struct Sigints {
    std::mutex mutex;
    std::size_t users = 0;
    bool installed = false;
    struct sigaction python {};
    std::atomic<std::uint64_t> count{0};
  };

  static Sigints& sigints() {
    static Sigints state;
    return state;
  }

  static std::uint64_t sigint_count() { return sigints().count.load(); }

  // Starts watching; returns the count so far.
  static std::uint64_t begin_watch() {
    Sigints& state = sigints();
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (state.users++ == 0) watch_sigints(state);
    return state.count.load();
  }

  static void end_watch() {
    Sigints& state = sigints();
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (--state.users == 0 && state.installed) unwatch_sigints(state);
  }

  static void on_sigint(int signal_number, siginfo_t* info, void* context) {
    Sigints& state = sigints();
    state.count.fetch_add(1);
    const struct sigaction& next = state.python;
    if ((next.sa_flags & SA_SIGINFO) != 0) {
      next.sa_sigaction(signal_number, info, context);
    } else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN) {
      next.sa_handler(signal_number);
    }
  }

  static bool is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 &&
           action.sa_sigaction == &Control::on_sigint;
  }

  // Only in front of a handler: an ignored SIGINT stays ignored, and a
  // default one still ends the process.
  static void watch_sigints(Sigints& state) {
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) != 0 || is_ours(current)) return;
    if ((current.sa_flags & SA_SIGINFO) == 0 &&
        (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) {
      return;
    }
    state.python = current;
    struct sigaction ours = current;
    ours.sa_flags |= SA_SIGINFO;
    ours.sa_sigaction = &Control::on_sigint;
    state.installed = ::sigaction(SIGINT, &ours, nullptr) == 0;
  }

  static void unwatch_sigints(Sigints& state) {
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) == 0 && is_ours(current)) {
      ::sigaction(SIGINT, &state.python, nullptr);
    }
    state.installed = false;
  }

  Held<py::object> progress_;
  std::optional<std::uint64_t> total_;
  const pyostreambuf* out_ = nullptr;
  std::shared_ptr<ErrorSlot> slot_;  // a stream's; none for a call
  unsigned long main_thread_ = 0;
  std::atomic<bool> watching_{false};
  std::uint64_t sigints_ = 0;
  // The first block checks at once: it may come from an open that a signal
  // interrupted.
  std::chrono::steady_clock::time_point next_check_{};
  std::chrono::steady_clock::time_point first_report_{};
  std::uint64_t bytes_read_ = 0;
  std::uint64_t reported_ = 0;
};

}  // namespace cubeflat_py
