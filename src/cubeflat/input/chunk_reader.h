// Data scanning stage, the part both scanners share: the data section read
// in blocks, the token that runs on from one block into the next, the
// caller's hook between blocks, and the line and column of any byte.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "cubeflat/place.h"
#include "cubeflat/progress.h"

namespace cubeflat_detail {

// Bytes requested by each read of the data section.
constexpr std::size_t READ_CHUNK = 65536;
// Room past the end of a read for a sentinel and for 16-byte loads.
constexpr std::size_t SCAN_PADDING = 32;
// Longest data value; a longer one is taken for a runaway (a file of zeros,
// a binary) instead of growing memory without bound.
constexpr std::size_t MAX_VALUE = std::size_t{1} << 20;

// Whether any of the `n` bytes at `data` is >= 0x80; a whole block in one
// pass, so that values need no look of their own in blocks of ASCII.
inline bool any_high_byte(const char* data, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128i any = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    any = _mm_or_si128(
        any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)));
  }
  if (_mm_movemask_epi8(any) != 0) return true;
#endif
  unsigned char rest = 0;
  for (; i < n; ++i) rest |= static_cast<unsigned char>(data[i]);
  return rest >= 0x80;
}

// Whether a line ends at data[i], of `n` bytes: a LF, or a CR that no LF
// follows among them (a CR LF ends its line at the LF). The metadata ends
// lines the same way.
inline bool ends_line(const char* data, std::size_t i, std::size_t n) {
  return data[i] == '\n' ||
         (data[i] == '\r' && (i + 1 == n || data[i + 1] != '\n'));
}

// The bytes among `n` that `match(at)` marks, 16 at a time from `at`
// (0xFF a marked byte), and `tail(i)` for each byte past the last whole
// round; a round needs 64 bytes and `extra` more.
template <typename Match, typename Tail>
inline std::uint64_t count_marked(std::size_t n, std::size_t extra,
                                  const Match& match, const Tail& tail) {
  std::uint64_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Per byte lane, a counter that each mark raises by one (a mark is 0xFF,
  // minus one); summed up before it can wrap.
  while (i + 64 + extra <= n) {
    // 64 bytes a round, at most 4 per lane: 63 rounds cannot wrap.
    const std::size_t rounds = std::min<std::size_t>((n - i - extra) / 64, 63);
    __m128i lanes = _mm_setzero_si128();
    for (std::size_t r = 0; r < rounds; ++r, i += 64) {
      const __m128i pair1 = _mm_add_epi8(match(i), match(i + 16));
      const __m128i pair2 = _mm_add_epi8(match(i + 32), match(i + 48));
      lanes = _mm_sub_epi8(lanes, _mm_add_epi8(pair1, pair2));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::uint64_t>(
                 _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
#else
  (void)extra;
  (void)match;
#endif
  for (; i < n; ++i) count += tail(i) ? 1u : 0u;
  return count;
}

// The line ends (ends_line) among the `n` bytes at `data`. Most data have
// no CR, or only in CR LF; their LFs alone are counted, which is cheaper.
inline std::uint64_t count_line_ends(const char* data, std::size_t n) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const auto load = [data](std::size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
  };
  const auto lfs = [&](std::size_t at) { return _mm_cmpeq_epi8(load(at), lf); };
  // A LF, or a CR before a byte that is no LF.
  const auto ends = [&](std::size_t at) {
    const __m128i here = load(at);
    return _mm_or_si128(_mm_cmpeq_epi8(here, lf),
                        _mm_andnot_si128(_mm_cmpeq_epi8(load(at + 1), lf),
                                         _mm_cmpeq_epi8(here, cr)));
  };
#else
  const auto lfs = [](std::size_t) { return 0; };
  const auto ends = lfs;
#endif
  if (std::memchr(data, '\r', n) == nullptr) {
    return count_marked(n, 0, lfs,
                        [data](std::size_t i) { return data[i] == '\n'; });
  }
  return count_marked(
      n, 1, ends, [data, n](std::size_t i) { return ends_line(data, i, n); });
}

// Reads the data section a block of READ_CHUNK bytes at a time into one
// buffer, with a sentinel (a space) right after the bytes read and
// SCAN_PADDING readable bytes beyond, and calls the caller's hook after
// every block. A token that runs past the end of a block is carried: copied
// out, and completed from the next blocks. The lines of each block handed
// on are counted when the next one is read, so that the place of a byte of
// the current block (or of the carried token) is known at an error.
class ChunkReader {
 public:
  // `first_line`: the line the data section begins on, whose first byte
  // may lie before the stream's position; the data section begins at input
  // offset hook.bytes_read().
  ChunkReader(std::istream& in, BlockHook& hook, LineStart first_line);

  // Reads the next block in place of the current one; returns its size, 0
  // at the end of the input or after a read error. May throw what the hook
  // throws.
  std::size_t read();

  const char* data() const { return buf_.data(); }
  std::size_t size() const { return got_; }
  // Input offset of data()[0].
  std::uint64_t block_start() const { return block_start_; }
  // The last read failed (it did not merely reach the end).
  bool bad() const { return in_.bad(); }

  // The token from `p` (in the current block) to the block's end runs on:
  // keeps a copy of it, to be completed with extend_carry().
  void carry(const char* p) {
    hold(offset_of(p));
    carry_.assign(p, static_cast<std::size_t>(buf_.data() + got_ - p));
  }
  // Adds the first `n` bytes of the current block to the carried token.
  // Throws when it grows beyond MAX_VALUE.
  void extend_carry(std::size_t n);
  bool carrying() const { return !carry_.empty(); }
  std::string_view carried() const { return carry_; }
  void drop_carry() { carry_.clear(); }

  // The text that begins at input offset `offset` (in the current block)
  // runs on into the next blocks: its place stays known once the block is
  // gone (place_at).
  void hold(std::uint64_t offset) {
    held_offset_ = offset;
    held_place_ = {};
    held_pending_ = true;
  }

  // From now on, note for every block whether it holds a byte >= 0x80.
  void watch_high_bytes() { watch_high_ = true; }
  // False when neither the current block nor the carried token holds a
  // byte >= 0x80. Needs watch_high_bytes().
  bool may_hold_high_byte() const { return block_high_; }

  // Input offset of `p`, a byte of the current block or of the carried
  // token.
  std::uint64_t offset_of(const char* p) const {
    if (in_block(p))
      return block_start_ + static_cast<std::uint64_t>(p - buf_.data());
    return held_offset_ + static_cast<std::uint64_t>(p - carry_.data());
  }

  // Line and column of `p`, a byte of the current block (or the end of its
  // bytes) or of the carried token.
  Place place_of(const char* p) const { return place_at(offset_of(p)); }
  // Line and column of the byte at input offset `offset`: one of the
  // current block, or of the text held (hold()) since a block before;
  // unknown for any other.
  Place place_at(std::uint64_t offset) const;

 private:
  bool in_block(const char* p) const {
    return p >= buf_.data() && p <= buf_.data() + got_;
  }
  // Counts the lines of the block handed on, before the next one is read;
  // on the way, finds the place of the text held in it.
  void count_lines();
  // Moves `line_` over the line ends of the block's bytes [from, to).
  void pass_lines(std::size_t from, std::size_t to);
  // Where the lines of the block are counted from: 1 past the LF of a CR
  // LF whose CR ended the block before, which counted it.
  std::size_t first_counted() const { return split_crlf_ ? 1 : 0; }

  std::istream& in_;
  BlockHook& hook_;
  std::vector<char> buf_;
  std::size_t got_ = 0;
  std::uint64_t block_start_ = 0;  // input offset of buf_[0]
  LineStart line_;                 // the line on which the current block begins
  bool split_crlf_ = false;        // the block begins with the LF of a CR LF
  std::string carry_;
  std::uint64_t held_offset_ = 0;  // of the held text, carry_[0] included
  Place held_place_;               // of held_offset_, once its block is gone
  bool held_pending_ = false;      // held_place_ is still to be found
  bool watch_high_ = false;
  // The current block, or the start of a token carried into it, holds a
  // byte >= 0x80.
  bool block_high_ = true;
};

}  // namespace cubeflat_detail
