// Data scanning stage: tokens that cross block edges.
#include "cubeflat/input/scanner.h"

#include "cubeflat/errors.h"

namespace cubeflat_detail {

TokenScanner::TokenScanner(std::istream& in, BlockHook& hook,
                           LineStart first_line)
    : reader_(in, hook, first_line) {}

TokenScanner::Refill TokenScanner::refill() {
  if (ended_) return Refill::END;
  for (;;) {
    got_ = reader_.read();
    pos_ = 0;
    if (got_ == 0) {
      ended_ = true;
      // At the input's end, a token carried from the last block is still handed out, unless a read
      // failed and cut off its tail.
      if (reader_.carrying() && !reader_.bad()) return Refill::CARRIED_TOKEN;
      return Refill::END;
    }
    if (!reader_.carrying()) return Refill::MORE;
    const std::size_t end = find_token_end(reader_.data(), 0);
    reader_.extend_carry(end);
    // The sentinel at got_ was reached, so the whole block continues the carried token: read
    // another.
    if (end == got_) continue;
    // Resume scanning past the delimiter that ended the carried token.
    pos_ = end + 1;
    return Refill::CARRIED_TOKEN;
  }
}

}  // namespace cubeflat_detail
