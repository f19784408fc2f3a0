// UTF-8 validation with exact offsets, of whole texts and of byte streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace charset {

constexpr std::size_t NPOS = static_cast<std::size_t>(-1);

// Index of the first byte of the first invalid UTF-8 sequence in `s` (the
// start of a truncated or broken sequence, as Python reports it), or NPOS.
// Overlong forms, surrogates and code points past U+10FFFF are invalid.
std::size_t find_invalid_utf8(std::string_view s);

// UTF-8 validity of a byte stream of which only the bytes >= 0x80 are shown,
// with their offsets: a multi-byte sequence is made of consecutive high
// bytes, so a gap in the offsets breaks a sequence.
class Utf8Tracker {
 public:
  void feed(std::uint64_t offset, unsigned char byte);
  // Ends the stream: a sequence still open is truncated.
  void finish();
  bool valid() const { return !failed_; }
  // Offset and first byte of the first invalid sequence; meaningful when
  // !valid().
  std::uint64_t error_offset() const { return error_offset_; }
  unsigned char error_byte() const { return error_byte_; }

 private:
  void fail(std::uint64_t offset, unsigned char byte);

  bool failed_ = false;
  std::uint64_t error_offset_ = 0;
  unsigned char error_byte_ = 0;
  unsigned char start_byte_ = 0;
  unsigned need_ = 0;        // continuation bytes still expected
  std::uint64_t start_ = 0;  // offset of the open sequence's lead byte
  std::uint64_t last_ = 0;
  unsigned char low_ = 0x80;  // allowed range of the next continuation byte
  unsigned char high_ = 0xBF;
};

}  // namespace charset
