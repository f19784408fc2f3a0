// An input stream buffer over a source that hands out bytes in reads of
// its own size: a descriptor, a decompressor, a Python raw file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <streambuf>
#include <vector>

namespace cubeflat_detail {

// Small reads are served from one buffer of BLOCK bytes; the rest of a
// large one goes straight into the caller's memory. A source may hand out
// less than asked (a pipe gives what it has), so a request is read until
// it is whole or the source ends: to an istream a short read means the
// end.
class BlockReadBuf : public std::streambuf {
 public:
  static constexpr std::size_t BLOCK = 64 * 1024;

 protected:
  // At most `n` bytes into `s`; 0 only at the end of the input. May throw.
  virtual std::size_t read_some(char* s, std::size_t n) = 0;

  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (buffer_.empty()) buffer_.resize(BLOCK);
    const std::size_t got = read_some(buffer_.data(), buffer_.size());
    if (got == 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return traits_type::to_int_type(*gptr());
  }

  std::streamsize xsgetn(char* s, std::streamsize n) override {
    const auto want = static_cast<std::size_t>(n);
    std::size_t taken =
        std::min(want, static_cast<std::size_t>(egptr() - gptr()));
    if (taken > 0) {
      std::memcpy(s, gptr(), taken);
      gbump(static_cast<int>(taken));
    }
    while (taken < want) {
      const std::size_t got = read_some(s + taken, want - taken);
      if (got == 0) break;
      taken += got;
    }
    return static_cast<std::streamsize>(taken);
  }

 private:
  std::vector<char> buffer_;
};

}  // namespace cubeflat_detail
