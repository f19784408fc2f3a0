// Spill stage helper: the temporary file's making, writes, reads and
// chunks.
#include "cubeflat/writers/spill_file.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace cubeflat_detail {

SpillFile::~SpillFile() {
  // The descriptor exists only if make() ran, which happens at the first write.
  if (fd_ >= 0) ::close(fd_);
}

cubeflat::FileError SpillFile::failure(int error_number) const {
  return error_(error_number, path_);
}

void SpillFile::make() {
  // Uses TMPDIR when it is set and non-empty, else /tmp. Trailing slashes are trimmed, but a lone
  // "/" is kept.
  const char* dir = std::getenv("TMPDIR");
  std::string folder = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string name = folder;
  if (name.back() != '/') name.push_back('/');
  name += "cubeflat-spill-XXXXXX";
  errno = 0;
  // mkostemp replaces the XXXXXX and opens the file close-on-exec.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    // No file was made: the folder is what failed.
    const int error_number = errno;
    // The error names the folder, since no file exists.
    path_ = std::move(folder);
    throw failure(error_number);
  }
  fd_ = fd;
  path_ = std::move(name);
  // The file is unlinked at once: it has no name, and its space is freed when the descriptor
  // closes.
  if (::unlink(path_.c_str()) != 0) {
    const int error_number = errno;
    throw failure(error_number);
  }
}

void SpillFile::write_at(std::uint64_t offset, std::string_view bytes) {
  // The file is made lazily, so a run that never spills makes none.
  if (fd_ < 0) make();
  while (!bytes.empty()) {
    const ssize_t wrote =
        ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (wrote < 0 && errno == EINTR) continue;
    // No room left reports 0 bytes written on some systems.
    if (wrote <= 0) throw failure(wrote == 0 ? ENOSPC : errno);
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
    offset += static_cast<std::uint64_t>(wrote);
  }
}

std::size_t SpillFile::read_at(std::uint64_t offset, char* dst, std::size_t n) {
  // Nothing was ever written, so there is nothing to read.
  if (fd_ < 0) return 0;
  std::size_t got = 0;
  while (got < n) {
    const ssize_t read =
        ::pread(fd_, dst + got, n - got, static_cast<off_t>(offset + got));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) throw failure(errno);
    // End of file: fewer than n bytes are returned.
    if (read == 0) break;
    got += static_cast<std::size_t>(read);
  }
  return got;
}

std::uint64_t SpillFile::take_chunk() {
  // Freed chunk offsets are reused last in, first out; otherwise the end grows by SPILL_CHUNK, so
  // with end_ at 0 the first call returns 0 and the next returns SPILL_CHUNK.
  if (!free_.empty()) {
    const std::uint64_t chunk = free_.back();
    free_.pop_back();
    return chunk;
  }
  const std::uint64_t chunk = end_;
  end_ += SPILL_CHUNK;
  return chunk;
}

}  // namespace cubeflat_detail
