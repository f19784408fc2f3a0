// Progress and cancellation while the engine runs: the block hook of a
// conversion (BlockCheck) and of a stream read on any thread
// (StreamCheck, with SigintWatch for Ctrl-C on threads Python does not
// tell).
#pragma once

#include <pybind11/pybind11.h>
#include <pythread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "interpreter.h"
#include "io_adapters.h"

namespace cubeflat_py {

constexpr const char* ERROR_INTERRUPTED = "KeyboardInterrupt";

// The engine's block hook, on the binding's side. At most every
// CHECK_INTERVAL it raises the exception of a pending signal (so Ctrl-C
// stops a conversion of any size within a fraction of a second) and reports
// progress, taking the interpreter lock for that moment when the engine runs
// without it. A write() that failed stops the engine at its next block
// instead of letting it convert the rest for nothing.
class BlockCheck {
 public:
  BlockCheck(py::object progress, std::optional<std::uint64_t> total,
             bool lock_released, const pyostreambuf* out = nullptr)
      : progress_(std::move(progress)),
        total_(total),
        lock_released_(lock_released),
        out_(out) {}

  BlockCheck(const BlockCheck&) = delete;
  BlockCheck& operator=(const BlockCheck&) = delete;

  void operator()(std::uint64_t bytes_read) {
    if (out_ != nullptr) {
      out_->rethrow_if_failed();
    }
    bytes_read_ = bytes_read;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check_ < CHECK_INTERVAL) {
      return;
    }
    last_check_ = now;
    // At shutdown nothing waits for signals or progress any more.
    if (!interpreter_alive()) return;
    // Progress comes first after CHECK_INTERVAL, as it always has.
    const bool reports = now - started_ >= CHECK_INTERVAL;
    if (lock_released_) {
      with_lock([this, reports] { check(reports); });
    } else {
      check(reports);
    }
  }

  // After a conversion that succeeded, with the lock held: the final count,
  // so that a progress bar ends where the input did.
  void finish() {
    if (!progress_.is_none() && bytes_read_ != reported_) {
      report();
    }
  }

 private:
  void check(bool reports) {
    if (PyErr_CheckSignals() != 0) {
      throw py::error_already_set();
    }
    if (reports && !progress_.is_none()) {
      report();
    }
  }

  void report() {
    const py::object total =
        total_ ? py::object(py::int_(*total_)) : py::object(py::none());
    progress_(bytes_read_, total);
    reported_ = bytes_read_;
  }

  Held<py::object> progress_;
  std::optional<std::uint64_t> total_;
  bool lock_released_;
  const pyostreambuf* out_;
  // The first call looks for signals at once: it may come from an open
  // that a signal interrupted.
  std::chrono::steady_clock::time_point last_check_{};
  const std::chrono::steady_clock::time_point started_ =
      std::chrono::steady_clock::now();
  std::uint64_t bytes_read_ = 0;
  std::uint64_t reported_ = 0;
};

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

// The Python exception that stopped a stream. The reader's own
// conveniences raise it in place of the consumer's error, so that Ctrl-C
// still ends as KeyboardInterrupt.
struct ErrorSlot {
  py::object error;
  // An engine error that stopped a stream, kept whole (kind, place) for
  // the same conveniences; it holds no Python reference.
  std::exception_ptr engine_error;
};

// Ctrl-C as threads other than Python's main thread can see it. Python runs
// its signal handlers on the main thread only, between bytecodes; a
// consumer such as DuckDB pulls batches on threads of its own while the
// main thread waits inside it, and would read the whole input before
// Python noticed. So while such a stream is read, a handler put in front of
// Python's counts each SIGINT and passes it on unchanged. Signal handlers
// belong to the process, hence the one instance of this state; the
// handler is removed when the last stream that asked for it ends, unless
// Python has put another one in its place since.
class SigintWatch {
 public:
  // Starts watching; returns the count so far.
  static std::uint64_t begin() {
    State& state = instance();
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (state.users++ == 0) install(state);
    return state.count.load();
  }

  static void end() {
    State& state = instance();
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (--state.users == 0 && state.installed) uninstall(state);
  }

  static std::uint64_t count() { return instance().count.load(); }

 private:
  struct State {
    std::mutex mutex;
    std::size_t users = 0;
    bool installed = false;
    struct sigaction python {};
    std::atomic<std::uint64_t> count{0};
  };

  static State& instance() {
    static State state;
    return state;
  }

  static void on_sigint(int signal_number, siginfo_t* info, void* context) {
    State& state = instance();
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
           action.sa_sigaction == &SigintWatch::on_sigint;
  }

  // Only in front of a handler: an ignored SIGINT stays ignored, and a
  // default one still ends the process.
  static void install(State& state) {
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) != 0 || is_ours(current)) return;
    if ((current.sa_flags & SA_SIGINFO) == 0 &&
        (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) {
      return;
    }
    state.python = current;
    struct sigaction ours = current;
    ours.sa_flags |= SA_SIGINFO;
    ours.sa_sigaction = &SigintWatch::on_sigint;
    state.installed = ::sigaction(SIGINT, &ours, nullptr) == 0;
  }

  static void uninstall(State& state) {
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) == 0 && is_ours(current)) {
      ::sigaction(SIGINT, &state.python, nullptr);
    }
    state.installed = false;
  }
};

// The block hook of a stream: runs between blocks of input, on whichever
// thread builds a batch, never holding the interpreter lock on entry. Takes
// the lock at most every CHECK_INTERVAL, and only when there is something to
// do: signals (which Python handles on its main thread only) or a progress
// callback. A Python exception becomes the stream's error text, and is kept
// in `slot` for the reader's own conveniences.
class StreamCheck {
 public:
  StreamCheck(py::object progress, std::optional<std::uint64_t> total,
              unsigned long main_thread, std::shared_ptr<ErrorSlot> slot)
      : progress_(std::move(progress)),
        total_(total),
        main_thread_(main_thread),
        slot_(std::move(slot)) {}

  ~StreamCheck() {
    if (watching_) SigintWatch::end();
  }

  StreamCheck(const StreamCheck&) = delete;
  StreamCheck& operator=(const StreamCheck&) = delete;

  void operator()(std::uint64_t bytes_read) {
    bytes_read_ = bytes_read;
    const bool main_thread = PyThread_get_thread_ident() == main_thread_;
    if (!interpreter_alive() && !main_thread) wait_for_exit();
    if (!main_thread) {
      // The consumer's own thread: Python cannot tell it of Ctrl-C.
      if (!watching_.exchange(true)) sigints_ = SigintWatch::begin();
      if (SigintWatch::count() != sigints_) interrupted();
      if (progress_.is_none()) return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    next_ = now + CHECK_INTERVAL;
    // At shutdown nothing waits for signals or progress any more.
    if (!interpreter_alive()) return;
    with_lock([this] {
      run([this] {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        report();
      });
    });
  }

  // At the end of the data: the final count, so that a progress bar ends
  // where the input did.
  void finish() {
    if (progress_.is_none() || bytes_read_ == reported_) return;
    if (!interpreter_alive()) return;
    with_lock([this] { run([this] { report(); }); });
  }

 private:
  template <typename Body>
  void run(const Body& body) {
    try {
      body();
    } catch (const py::error_already_set& e) {
      slot_->error = e.value();
      throw std::runtime_error(describe(e));
    }
  }

  void report() {
    if (progress_.is_none()) return;
    progress_(bytes_read_, total_ ? py::object(py::int_(*total_))
                                  : py::object(py::none()));
    reported_ = bytes_read_;
  }

  // Stops the stream as a KeyboardInterrupt, which the reader's own
  // conveniences raise. Python's handler has seen the signal too and
  // raises it on the main thread once the consumer returns there.
  [[noreturn]] void interrupted() {
    with_lock([this] {
      slot_->error = py::reinterpret_steal<py::object>(
          PyObject_CallNoArgs(PyExc_KeyboardInterrupt));
    });
    throw std::runtime_error(ERROR_INTERRUPTED);
  }

  py::object progress_;
  std::optional<std::uint64_t> total_;
  unsigned long main_thread_;
  std::shared_ptr<ErrorSlot> slot_;
  std::atomic<bool> watching_{false};
  std::uint64_t sigints_ = 0;
  // The first block checks at once; then at most every CHECK_INTERVAL.
  std::chrono::steady_clock::time_point next_{};
  std::uint64_t bytes_read_ = 0;
  std::uint64_t reported_ = 0;
};

}  // namespace cubeflat_py
