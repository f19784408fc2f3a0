#include "cubeflat/input/input_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cubeflat/cubeflat.h"
#include "cubeflat/errors.h"

namespace cubeflat_detail {
namespace {

// How long a read waits for a slow pipe before asking the hook again.
constexpr int WAIT_MS = 100;

}  // namespace

InputFileBuf::InputFileBuf(const std::string& path, const Hook& hook)
    : path_(path), hook_(hook) {
  // A path with an embedded NUL would silently name a shorter path.
  if (path.find('\0') != std::string::npos) {
    throw error_open_input(0, path);
  }
  for (;;) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) break;
    const int reason = errno;
    if (reason != EINTR) {
      throw error_open_input(reason, path);
    }
    if (hook_) hook_(0);
  }
  struct stat st {};
  waits_ = ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode);
}

InputFileBuf::~InputFileBuf() { ::close(fd_); }

void InputFileBuf::wait_for_input() {
  pollfd want{fd_, POLLIN, 0};
  while (::poll(&want, 1, WAIT_MS) <= 0) {
    // Nothing yet, or a signal: the hook decides whether to go on.
    if (hook_) hook_(delivered_);
  }
}

std::size_t InputFileBuf::read_some(char* s, std::size_t n) {
  for (;;) {
    if (waits_) wait_for_input();
    const ssize_t got = ::read(fd_, s, n);
    if (got >= 0) {
      delivered_ += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
    const int reason = errno;
    if (reason == EAGAIN || reason == EWOULDBLOCK) continue;
    if (reason == EINTR) {
      if (hook_) hook_(delivered_);
      continue;
    }
    throw error_read_input(reason, path_);
  }
}

}  // namespace cubeflat_detail
