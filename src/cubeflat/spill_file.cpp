// Spill stage helper: the temporary file's writes and reads.
#include "cubeflat/spill_file.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace cubeflat_detail {

// The file is created only on the first write, so a writer that never spills makes no file. errno
// is cleared first so that the error reports this tmpfile call only.
void SpillFile::write_at(std::uint64_t offset, std::string_view bytes) {
  if (!file_) {
    errno = 0;
    file_.reset(std::tmpfile());
    if (!file_) throw error_(errno);
  }
  const int fd = fileno(file_.get());
  // pwrite may write fewer bytes than asked: the loop moves offset and the remaining bytes on by
  // what it wrote, and retries on EINTR.
  while (!bytes.empty()) {
    const ssize_t wrote =
        ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (wrote < 0 && errno == EINTR) continue;
    // No room left reports 0 bytes written on some systems.
    if (wrote <= 0) throw error_(wrote == 0 ? ENOSPC : errno);
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
    offset += static_cast<std::uint64_t>(wrote);
  }
}

// Without a file nothing was written, so there is nothing to read.
std::size_t SpillFile::read_at(std::uint64_t offset, char* dst, std::size_t n) {
  if (!file_) return 0;
  const int fd = fileno(file_.get());
  std::size_t got = 0;
  while (got < n) {
    const ssize_t read =
        ::pread(fd, dst + got, n - got, static_cast<off_t>(offset + got));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) throw error_(errno);
    // pread returns 0 at the end of the file: the loop stops and returns the bytes read so far.
    if (read == 0) break;
    got += static_cast<std::size_t>(read);
  }
  return got;
}

}  // namespace cubeflat_detail
