// Spill stage helper: an unnamed temporary file for what a writer holds
// beyond its memory bound, written and read back at offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

#include "cubeflat/cubeflat.h"

namespace cubeflat_detail {

// Made on the first write (tmpfile(): no name, gone when closed, also after
// a crash). Reads and writes at offsets, so that one file serves a writer
// that appends and reads back at the same time. A failed create, write or
// read throws the error `error` makes of errno: never a silent loss.
class SpillFile {
 public:
  using MakeError = cubeflat::FileError (*)(int error_number);

  explicit SpillFile(MakeError error) : error_(error) {}

  // Writes all of `bytes` at `offset`.
  void write_at(std::uint64_t offset, std::string_view bytes);

  // Reads up to `n` bytes at `offset` into `dst`; fewer only at the end of
  // what was written.
  std::size_t read_at(std::uint64_t offset, char* dst, std::size_t n);

  bool made() const { return file_ != nullptr; }

 private:
  struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  MakeError error_;
  std::unique_ptr<std::FILE, CloseFile> file_;
};

}  // namespace cubeflat_detail
