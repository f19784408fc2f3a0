// Data scanning stage: chunked reads and tokens that cross chunk edges.
#include "cubeflat/scanner.h"

#include "cubeflat/errors.h"

namespace cubeflat_detail {

TokenScanner::TokenScanner(std::istream& in, BlockHook& hook)
    : in_(in), hook_(hook), buf_(READ_CHUNK + SCAN_PADDING) {}

// Reads up to READ_CHUNK bytes into buf_, which has SCAN_PADDING bytes to spare for the sentinel.
// chunk_start_ is taken before add_read, so it is the input offset of the chunk's first byte. When
// high bytes are watched, carry_ counts too, since a carried token joins this chunk. The hook runs
// only when bytes came in.
std::size_t TokenScanner::read_chunk() {
  in_.read(buf_.data(), static_cast<std::streamsize>(READ_CHUNK));
  const std::size_t got = static_cast<std::size_t>(in_.gcount());
  buf_[got] = ' ';  // sentinel: every token of this chunk ends by `got`
  chunk_start_ = hook_.bytes_read();
  if (watch_high_) {
    chunk_high_ = any_high_byte(buf_.data(), got) ||
                  any_high_byte(carry_.data(), carry_.size());
  }
  hook_.add_read(got);
  if (got != 0) hook_();
  return got;
}

// Finishes a token that crossed the last chunk edge: each new chunk's bytes up to the first token
// end are appended to carry_. A chunk that is all one token is taken whole and the next is read.
// At end of input, leftover carry is still returned as a token unless the stream failed.
TokenScanner::Refill TokenScanner::refill() {
  if (ended_) return Refill::END;
  for (;;) {
    got_ = read_chunk();
    pos_ = 0;
    if (got_ == 0) {
      ended_ = true;
      if (!carry_.empty() && !in_.bad()) return Refill::CARRIED_TOKEN;
      return Refill::END;
    }
    if (carry_.empty()) return Refill::MORE;
    const std::size_t end = find_token_end(buf_.data(), 0);
    if (end > MAX_VALUE - carry_.size()) {
      // The token spans chunks, so it has no single place to report.
      throw error_value_too_long(Place{});
    }
    carry_.append(buf_.data(), end);
    if (end == got_) continue;
    // Skips the byte that ended the carried token.
    pos_ = end + 1;
    return Refill::CARRIED_TOKEN;
  }
}

}  // namespace cubeflat_detail
