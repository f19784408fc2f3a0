// Output files: a descriptor's stream buffer, and files replaced in one
// step by renaming a temporary file beside them.
#include "cubeflat/writers/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "cubeflat/cubeflat.h"
#include "cubeflat/errors.h"
#include "cubeflat/metadata/charset.h"

namespace cubeflat_detail {
namespace {

constexpr std::size_t WRITE_BLOCK = 65536;
// The temporary file is ".<name>.XXXXXX.tmp" beside the target, or
// ".cubeflat.XXXXXX.tmp" when that name would be too long for the folder or
// is not UTF-8.
constexpr std::string_view TEMP_RANDOM = "XXXXXX";
constexpr std::string_view TEMP_SUFFIX = ".tmp";
constexpr std::string_view TEMP_FALLBACK = "cubeflat";
constexpr mode_t NEW_FILE_MODE = 0666;

// The process's umask, read without changing it (Linux 4.7 and later show
// it in /proc); elsewhere it is set and set back.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Where a rename replaces `path`: for a link, the file it points to (the
// link stays a link); otherwise the path itself.
std::string rename_target(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

std::string temp_template(const std::string& final_path) {
  const std::size_t slash = final_path.rfind('/');
  const std::string folder = slash == std::string::npos
                                 ? std::string()
                                 : final_path.substr(0, slash + 1);
  const std::string base =
      slash == std::string::npos ? final_path : final_path.substr(slash + 1);
  long name_max =
      ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  std::string name = base;
  if (charset::find_invalid_utf8(base) != charset::NPOS ||
      base.size() + 3 + TEMP_RANDOM.size() + TEMP_SUFFIX.size() >
          static_cast<std::size_t>(name_max)) {
    name = TEMP_FALLBACK;
  }
  std::string result = folder;
  result.append(".").append(name).append(".");
  result.append(TEMP_RANDOM).append(TEMP_SUFFIX);
  return result;
}

// 0, or the errno of the write that failed (ENOSPC for one that wrote
// nothing).
int write_fully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

[[noreturn]] void throw_open_error(int reason, const std::string& path) {
  throw error_open_output(reason, path);
}

}  // namespace

DescriptorBuf::DescriptorBuf(int fd) : fd_(fd) { buffer_.reserve(WRITE_BLOCK); }

bool DescriptorBuf::finish() {
  sync();
  return !failed_;
}

DescriptorBuf::int_type DescriptorBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return c;
  const char byte = traits_type::to_char_type(c);
  return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

std::streamsize DescriptorBuf::xsputn(const char* s, std::streamsize n) {
  if (failed_) return 0;
  const auto size = static_cast<std::size_t>(n);
  if (buffer_.size() + size >= WRITE_BLOCK) {
    if (sync() != 0) return 0;
    // The writers hand over whole blocks: those go out as they are, never
    // copied into the buffer first.
    if (size >= WRITE_BLOCK) return write_all(s, size) ? n : 0;
  }
  buffer_.append(s, size);
  return n;
}

int DescriptorBuf::sync() {
  if (failed_) return -1;
  if (buffer_.empty()) return 0;
  const bool written = write_all(buffer_.data(), buffer_.size());
  buffer_.clear();
  return written ? 0 : -1;
}

bool DescriptorBuf::write_all(const char* data, std::size_t size) {
  first_error_ = write_fully(fd_, data, size);
  failed_ = first_error_ != 0;
  return !failed_;
}

}  // namespace cubeflat_detail

using namespace cubeflat_detail;

cubeflat::AtomicFile::AtomicFile(const std::string& target_path,
                                 TempFileHook on_temp)
    : target_(target_path),
      final_(rename_target(target_path)),
      on_temp_(std::move(on_temp)) {
  // A path with an embedded NUL would silently name a shorter path.
  if (target_.find('\0') != std::string::npos) throw_open_error(0, target_);
  struct stat st {};
  if (::stat(final_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw_open_error(EISDIR, target_);
    // Replacing goes by the folder's permissions; a plain write goes by
    // the file's (a mode of 0444 refuses), and so does this. Opening
    // without O_TRUNC changes nothing.
    const int probe = ::open(final_.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) throw_open_error(errno, target_);
    ::close(probe);
    replaces_ = true;
    mode_ = st.st_mode & 07777;
    uid_ = st.st_uid;
    gid_ = st.st_gid;
  } else {
    mode_ = NEW_FILE_MODE & ~current_umask();
  }
  std::string name = temp_template(final_);
  fd_ =
      ::mkostemps(name.data(), static_cast<int>(TEMP_SUFFIX.size()), O_CLOEXEC);
  // A folder closed to new files: writing an existing file in place
  // instead would leave it cut short by any failure, so it is refused.
  if (fd_ < 0) throw_open_error(errno, target_);
  temp_ = std::move(name);
  if (on_temp_) {
    try {
      on_temp_(temp_, true);
    } catch (...) {
      // Refused: the destructor does not run for a throwing constructor.
      ::close(fd_);
      ::unlink(temp_.c_str());
      throw;
    }
  }
}

cubeflat::AtomicFile::~AtomicFile() { discard(); }

bool cubeflat::AtomicFile::replaces(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  return S_ISREG(st.st_mode);
}

void cubeflat::AtomicFile::commit() {
  if (fd_ < 0) throw error_write_output(EBADF, target_);
  if (replaces_) {
    // Root may give both away; an owner only a group it belongs to.
    if (::fchown(fd_, static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)) !=
        0) {
      (void)!::fchown(fd_, static_cast<uid_t>(-1), static_cast<gid_t>(gid_));
    }
  }
  int reason = 0;
  if (::fchmod(fd_, static_cast<mode_t>(mode_)) != 0) reason = errno;
  if (::close(fd_) != 0 && reason == 0) reason = errno;
  fd_ = -1;
  if (reason == 0 && ::rename(temp_.c_str(), final_.c_str()) != 0) {
    reason = errno;
  }
  if (reason != 0) {
    discard();
    throw error_write_output(reason, target_);
  }
  forget_temp();
}

void cubeflat::AtomicFile::discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    forget_temp();
  }
}

void cubeflat::AtomicFile::forget_temp() noexcept {
  if (on_temp_) {
    try {
      on_temp_(temp_, false);
    } catch (...) {
    }
  }
  temp_.clear();
}

void cubeflat::OutputDescriptor::refuse_input(
    const std::string& input_path) const {
  struct stat out {};
  struct stat in {};
  if (::fstat(fd_, &out) != 0 || !S_ISREG(out.st_mode)) return;
  if (::stat(input_path.c_str(), &in) != 0) return;
  if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
    throw error_same_file();
  }
}

void cubeflat::OutputDescriptor::write(const char* data,
                                       std::size_t size) const {
  const int reason = write_fully(fd_, data, size);
  if (reason != 0) throw error_write_output(reason, std::string());
}

void cubeflat::check_input(const std::string& input_path) {
  struct stat st {};
  if (::stat(input_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw error_open_input(EISDIR, input_path);
  }
}
