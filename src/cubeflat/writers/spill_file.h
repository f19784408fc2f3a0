// Spill stage helper: one unnamed temporary file for what a conversion's
// writers hold beyond their memory bounds, written and read back at
// offsets, or handed out in chunks to many queues at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cubeflat/cubeflat.h"

namespace cubeflat_detail {

// The piece a shared spill file is handed out in: small enough that a
// queue's partly filled last chunk wastes little, large enough for one
// write per chunk.
constexpr std::size_t SPILL_CHUNK = std::size_t{64} << 10;

// Made on the first write, in $TMPDIR (else /tmp) by mkstemp and unlinked
// at once: one descriptor, no name left behind, also after a crash. Reads
// and writes at offsets, so that one file serves a writer that appends and
// reads back at the same time, and many queues through take_chunk() and
// give_back(). A failed create, write or read throws the error `error`
// makes of errno and the file's path (its folder when it could not be
// made): never a silent loss.
class SpillFile {
 public:
  using MakeError = cubeflat::FileError (*)(int error_number,
                                            const std::string& path);

  explicit SpillFile(MakeError error) : error_(error) {}
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // Writes all of `bytes` at `offset`.
  void write_at(std::uint64_t offset, std::string_view bytes);

  // Reads up to `n` bytes at `offset` into `dst`; fewer only at the end of
  // what was written.
  std::size_t read_at(std::uint64_t offset, char* dst, std::size_t n);

  // The offset of SPILL_CHUNK bytes no one else holds: one given back, else
  // one past the end. The file then grows only to the most held at once.
  std::uint64_t take_chunk();
  void give_back(std::uint64_t chunk) { free_.push_back(chunk); }

  bool made() const { return fd_ >= 0; }
  // The name it had before it was unlinked; empty until made.
  const std::string& path() const { return path_; }

  // A failure at the file, with its path: for the file's users too (a
  // short read of what was written).
  cubeflat::FileError failure(int error_number) const;

 private:
  void make();

  MakeError error_;
  int fd_ = -1;
  std::string path_;
  std::uint64_t end_ = 0;            // chunks handed out end here
  std::vector<std::uint64_t> free_;  // chunks given back
};

}  // namespace cubeflat_detail
