// Input files read through a descriptor. A pipe, FIFO or terminal that has
// nothing to read for a while asks the caller's hook between waits, so a
// conversion blocked on a silent writer can still be stopped (Ctrl-C).
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <streambuf>
#include <string>
#include <vector>

#include "cubeflat/input/block_read_buf.h"

namespace cubeflat_detail {

class InputFileBuf : public BlockReadBuf {
 public:
  using Hook = std::function<void(std::uint64_t)>;

  // Opens `path` for reading. An open that a signal interrupts (a FIFO
  // waiting for its other end) asks `hook`, which may throw to stop, and is
  // tried again. Throws FileError when the file cannot be opened.
  InputFileBuf(const std::string& path, const Hook& hook);
  ~InputFileBuf() override;
  InputFileBuf(const InputFileBuf&) = delete;
  InputFileBuf& operator=(const InputFileBuf&) = delete;

  // For reads at an offset (pread) of an archive's members.
  int descriptor() const { return fd_; }
  // A regular file: reads never wait for a writer, nor call the hook.
  bool regular() const { return !waits_; }

 protected:
  // Throws FileError on a read error, and whatever the hook throws while
  // waiting.
  std::size_t read_some(char* s, std::size_t n) override;

 private:
  void wait_for_input();

  const std::string& path_;
  const Hook hook_;  // a copy: the options may be gone before the file
  int fd_ = -1;
  bool waits_ = false;  // not a regular file: data may be slow to come
  std::uint64_t delivered_ = 0;
};

// An istream over InputFileBuf. A failure of the buffer (a read error, the
// hook's exception) comes out of the stream as itself rather than as a bad
// state, so that a stop is never taken for the end of the input.
class InputFileStream : public std::istream {
 public:
  InputFileStream(const std::string& path, const InputFileBuf::Hook& hook)
      : std::istream(nullptr), path_(path), buf_(path_, hook) {
    rdbuf(&buf_);
    exceptions(std::ios::badbit);
  }

  const InputFileBuf& file() const { return buf_; }

 private:
  const std::string path_;
  InputFileBuf buf_;
};

}  // namespace cubeflat_detail
