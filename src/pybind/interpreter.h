// The interpreter lock as the binding's threads use it: given up around
// the engine, taken back for Python calls, and never asked for again by a
// thread that the interpreter's shutdown is ending.
#pragma once

#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

namespace cubeflat_py {

namespace py = pybind11;

// While the engine runs, pending signals (Ctrl-C) are looked for and
// progress is reported this often, and no more often: each look may cost a
// round trip for the interpreter lock.
constexpr std::chrono::milliseconds CHECK_INTERVAL{100};

constexpr const char* ERROR_SHUTTING_DOWN = "Python is shutting down";

// Once the interpreter is shutting down, Python objects can no longer be
// dropped from a foreign thread; what a stream still holds is leaked then.
inline bool interpreter_alive() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() != 0 && Py_IsFinalizing() == 0;
#else
  return Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0;
#endif
}

// A thread that takes the interpreter lock while the interpreter shuts
// down (a daemon thread inside a conversion at exit) is ended there and
// then: its stack unwinds with abi::__forced_unwind. That unwind must pass
// every catch block (one that swallows it aborts the process) and meet no
// destructor that takes the lock again (which aborts too). So the lock is
// given up and taken back by the two helpers below, in plain code rather
// than by destructors, and the engine's hooks do not ask for it once
// shutdown has begun.

// Runs `body` without the interpreter lock, which the caller holds.
template <typename Body>
void without_lock(const Body& body) {
  PyThreadState* const state = PyEval_SaveThread();
  std::exception_ptr error;
  try {
    body();
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is ending: it must not wait for the lock again
  } catch (...) {
    error = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (error) std::rethrow_exception(error);
}

// Runs `body` without the interpreter lock when `release`, else with it.
template <typename Body>
void run_engine(bool release, const Body& body) {
  if (release) {
    without_lock(body);
  } else {
    body();
  }
}

// A Python reference on the stack of a call that gives up the lock. A
// thread that shutdown ends unwinds without the lock and leaks the
// reference rather than drop it, which could free the object under the
// thread that runs.
template <typename T>
class Held : public T {
 public:
  Held(T value) : T(std::move(value)) {}  // NOLINT: implicit, as T is
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (PyGILState_Check() == 0) this->release();
  }
};

// Parks a thread that would need the interpreter lock while the
// interpreter shuts down, until the process ends, as Python 3.14 parks
// such threads itself. Ending it instead (as earlier versions do) would
// hand a stream's consumer back to code that takes the lock again in a
// destructor, which aborts the process.
[[noreturn]] inline void wait_for_exit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Runs `body` with the interpreter lock, from any thread, whether it holds
// the lock already or not.
template <typename Body>
void with_lock(const Body& body) {
  const PyGILState_STATE state = PyGILState_Ensure();
  try {
    body();
  } catch (abi::__forced_unwind&) {
    throw;  // the lock went with the thread
  } catch (...) {
    PyGILState_Release(state);
    throw;
  }
  PyGILState_Release(state);
}

}  // namespace cubeflat_py
