// Output files written through a descriptor: the stream buffer the engine
// writes a table through, and the rules for replacing a file in one step
// (cubeflat::AtomicFile, declared in cubeflat.h).
#pragma once

#include <streambuf>
#include <string>

namespace cubeflat_detail {

// Writes to a descriptor it does not own, in blocks, keeping the errno of
// the first failed write: the stream's state alone only tells that one
// failed. Every write after a failure is dropped.
class DescriptorBuf : public std::streambuf {
 public:
  explicit DescriptorBuf(int fd);
  DescriptorBuf(const DescriptorBuf&) = delete;
  DescriptorBuf& operator=(const DescriptorBuf&) = delete;

  // Writes what is buffered; false when any write failed.
  bool finish();
  bool failed() const { return failed_; }
  int first_error() const { return first_error_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool write_all(const char* data, std::size_t size);

  int fd_;
  std::string buffer_;
  int first_error_ = 0;
  bool failed_ = false;
};

}  // namespace cubeflat_detail
