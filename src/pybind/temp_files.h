// The temporary files of atomic outputs being written, removed when the
// interpreter exits: a daemon thread inside a conversion is frozen then,
// and the destructor that would remove its file never runs.
#pragma once

#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cubeflat/cubeflat.h"
#include "cubeflat/errors.h"

namespace cubeflat_py {

class TempFiles {
 public:
  // The process's one list: the hook runs on any thread, without the
  // interpreter lock, also while static objects are destroyed at exit, so
  // it is never destroyed.
  static TempFiles& instance() {
    static TempFiles* const files = new TempFiles();
    return *files;
  }

  static cubeflat::AtomicFile::TempFileHook hook() {
    return [](const std::string& path, bool exists) {
      instance().update(path, exists);
    };
  }

  // Removes every temporary file still listed, never a finished output:
  // only the temporary names are unlinked, so a commit that renamed one
  // first leaves nothing under it, and one that comes after fails. Files
  // listed by the process this one was forked from are theirs.
  void remove_all() {
    const std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    closer_ = std::this_thread::get_id();
    const pid_t self = ::getpid();
    for (const auto& [path, pid] : live_) {
      if (pid == self) ::unlink(path.c_str());
    }
    live_.clear();
  }

 private:
  void update(const std::string& path, bool exists) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const pid_t self = ::getpid();
    if (!exists) {
      for (auto it = live_.begin(); it != live_.end(); ++it) {
        if (it->first == path && it->second == self) {
          live_.erase(it);
          break;
        }
      }
      return;
    }
    // Once removed at exit, a file begun by another thread would stay; the
    // exiting thread's own (an atexit handler's) is written to the end.
    if (closing_ && std::this_thread::get_id() != closer_) {
      throw std::runtime_error(cubeflat_detail::ERROR_EXITING);
    }
    if (!closing_) live_.emplace_back(path, self);
  }

  std::mutex mutex_;
  std::vector<std::pair<std::string, pid_t>> live_;
  bool closing_ = false;
  std::thread::id closer_;
};

}  // namespace cubeflat_py
