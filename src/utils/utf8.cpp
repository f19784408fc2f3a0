// UTF-8 validation; see utf8.h.
#include "utils/utf8.h"

namespace charset {

std::size_t find_invalid_utf8(std::string_view s) {
  Utf8Tracker tracker;
  for (std::size_t i = 0; i < s.size() && tracker.valid(); ++i) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte >= 0x80) tracker.feed(i, byte);
  }
  tracker.finish();
  if (tracker.valid()) return NPOS;
  return static_cast<std::size_t>(tracker.error_offset());
}

void Utf8Tracker::fail(std::uint64_t offset, unsigned char byte) {
  failed_ = true;
  error_offset_ = offset;
  error_byte_ = byte;
}

void Utf8Tracker::feed(std::uint64_t offset, unsigned char byte) {
  if (failed_) return;
  if (need_ > 0) {
    if (offset != last_ + 1 || byte < low_ || byte > high_) {
      fail(start_, start_byte_);  // an ASCII or a wrong byte broke it
      return;
    }
    last_ = offset;
    --need_;
    low_ = 0x80;
    high_ = 0xBF;
    return;
  }
  start_ = last_ = offset;
  start_byte_ = byte;
  // The lead byte fixes the length and the range of the first
  // continuation byte, which rules out overlong forms, surrogates and code
  // points past U+10FFFF.
  if (byte >= 0xC2 && byte <= 0xDF) {
    need_ = 1;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    need_ = 2;
    if (byte == 0xE0) low_ = 0xA0;
    if (byte == 0xED) high_ = 0x9F;
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    need_ = 3;
    if (byte == 0xF0) low_ = 0x90;
    if (byte == 0xF4) high_ = 0x8F;
  } else {
    fail(offset, byte);
  }
}

void Utf8Tracker::finish() {
  if (!failed_ && need_ > 0) fail(start_, start_byte_);
}

}  // namespace charset
