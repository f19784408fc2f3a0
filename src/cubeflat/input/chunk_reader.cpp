// Data scanning stage: blocks, carried tokens and the lines of the blocks.
#include "cubeflat/input/chunk_reader.h"

#include "cubeflat/errors.h"

namespace cubeflat_detail {

ChunkReader::ChunkReader(std::istream& in, BlockHook& hook,
                         LineStart first_line)
    : in_(in),
      hook_(hook),
      buf_(READ_CHUNK + SCAN_PADDING),
      block_start_(hook.bytes_read()),
      line_(first_line) {
  buf_[0] = ' ';  // no block yet: an empty one, with its sentinel
}

std::size_t ChunkReader::read() {
  count_lines();
  const bool ended_by_cr = got_ != 0 && buf_[got_ - 1] == '\r';
  block_start_ += got_;
  in_.read(buf_.data(), static_cast<std::streamsize>(READ_CHUNK));
  got_ = static_cast<std::size_t>(in_.gcount());
  buf_[got_] = ' ';  // sentinel: every token of this block ends by `got_`
  // The CR that ended the block before was counted as a line end; the line
  // begins after its LF.
  split_crlf_ = ended_by_cr && got_ != 0 && buf_[0] == '\n';
  if (split_crlf_) line_.offset = block_start_ + 1;
  if (watch_high_) {
    block_high_ = any_high_byte(buf_.data(), got_) ||
                  any_high_byte(carry_.data(), carry_.size());
  }
  hook_.add_read(got_);
  if (got_ != 0) hook_();
  return got_;
}

void ChunkReader::count_lines() {
  std::size_t from = first_counted();
  if (held_pending_) {
    held_pending_ = false;
    if (held_offset_ >= block_start_ + from &&
        held_offset_ <= block_start_ + got_) {
      const std::size_t start = from;
      from = static_cast<std::size_t>(held_offset_ - block_start_);
      pass_lines(start, from);
      held_place_ = line_.place_of(held_offset_);
    }
  }
  pass_lines(from, got_);
}

void ChunkReader::pass_lines(std::size_t from, std::size_t to) {
  const char* const data = buf_.data();
  const std::uint64_t lines = count_line_ends(data + from, to - from);
  if (lines == 0) return;
  std::size_t last = to;
  while (!ends_line(data, --last, to)) {
  }
  line_ = {line_.line + lines, block_start_ + last + 1};
}

void ChunkReader::extend_carry(std::size_t n) {
  if (n > MAX_VALUE - carry_.size()) {
    throw error_value_too_long(place_at(held_offset_));
  }
  carry_.append(buf_.data(), n);
}

Place ChunkReader::place_at(std::uint64_t offset) const {
  if (offset >= block_start_ + first_counted() &&
      offset <= block_start_ + got_) {
    const char* const data = buf_.data();
    const auto at = static_cast<std::size_t>(offset - block_start_);
    const std::size_t from = first_counted();
    // The LF of a CR LF is on the CR's line.
    const std::size_t end =
        at > from && data[at - 1] == '\r' && data[at] == '\n' ? at - 1 : at;
    const std::uint64_t lines = count_line_ends(data + from, end - from);
    if (lines == 0) return line_.place_of(offset);
    std::size_t last = end;
    while (!ends_line(data, --last, end)) {
    }
    return LineStart{line_.line + lines, block_start_ + last + 1}.place_of(
        offset);
  }
  if (held_place_.known() && offset >= held_offset_ && offset < block_start_) {
    // Held text lies on one line.
    return {held_place_.line, held_place_.column + (offset - held_offset_)};
  }
  return {};
}

}  // namespace cubeflat_detail
