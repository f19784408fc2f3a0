// Data scanning stage: splits the data section into value tokens.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "cubeflat/input/chunk_reader.h"
#include "cubeflat/place.h"
#include "cubeflat/progress.h"

namespace cubeflat_detail {

// Whitespace, the comma and the semicolon separate data values, in any mix;
// every other byte, quotes included, belongs to a value.
constexpr std::array<bool, 256> TOKEN_DELIM = [] {
  std::array<bool, 256> table{};
  for (const char c : {' ', '\t', '\n', '\r', ',', ';'}) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}();

inline bool is_token_delim(char c) {
  return TOKEN_DELIM[static_cast<unsigned char>(c)];
}

// Index of the first delimiter at or after `i`. The caller guarantees one at
// the end of the data (a sentinel) and SCAN_PADDING readable bytes past it.
inline std::size_t find_token_end(const char* data, std::size_t i) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i semicolon = _mm_set1_epi8(';');
  // Tab (0x09) and CR (0x0D) differ only in bit 2, and no other byte
  // becomes 0x0D with that bit set: one compare finds both.
  const __m128i bit2 = _mm_set1_epi8(0x04);
  const __m128i cr = _mm_set1_epi8('\r');
  for (;; i += 16) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, lf)),
        _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, bit2), cr),
                     _mm_or_si128(_mm_cmpeq_epi8(v, comma),
                                  _mm_cmpeq_epi8(v, semicolon))));
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) {
      return i + static_cast<std::size_t>(
                     __builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
#else
  while (!is_token_delim(data[i])) ++i;
  return i;
#endif
}

// Hands out the value tokens of the data section one at a time, reading the
// input in chunks of READ_CHUNK bytes. A token inside a chunk is a view into
// the chunk; only a token that crosses a chunk boundary is copied.
class TokenScanner {
 public:
  TokenScanner(std::istream& in, BlockHook& hook, LineStart first_line);

  // The next token, valid until the next call; false at the end of the
  // input. A token still open when a read failed lost its tail and is not
  // handed out. Throws on a token longer than MAX_VALUE.
  bool next(std::string_view& token) {
    reader_.drop_carry();  // the token handed out last, if it was carried
    for (;;) {
      const char* data = reader_.data();
      while (pos_ < got_) {
        if (is_token_delim(data[pos_])) {
          ++pos_;
          continue;
        }
        const std::size_t end = find_token_end(data, pos_ + 1);
        if (end == got_) {  // runs on into the next block
          reader_.carry(data + pos_);
          pos_ = got_;
          break;
        }
        token = std::string_view(data + pos_, end - pos_);
        pos_ = end + 1;
        return true;
      }
      switch (refill()) {
        case Refill::MORE:
          continue;
        case Refill::CARRIED_TOKEN:
          token = reader_.carried();
          return true;
        case Refill::END:
          return false;
      }
    }
  }

  // From now on, note for every block whether it holds a byte >= 0x80.
  void watch_high_bytes() { reader_.watch_high_bytes(); }
  // False when the token next() handed out last holds no byte >= 0x80
  // (known from its block); true when it may. Needs watch_high_bytes().
  bool may_hold_high_byte() const { return reader_.may_hold_high_byte(); }

  // Offset in the input of a token that next() handed out last, for
  // messages about its bytes.
  std::uint64_t offset_of(std::string_view token) const {
    return reader_.offset_of(token.data());
  }
  // Its line and column.
  Place place_of(std::string_view token) const {
    return reader_.place_of(token.data());
  }

  // Reads to the end of the input and returns the number of tokens left;
  // notes the place of the first.
  std::uint64_t count_rest() {
    std::string_view token;
    if (!next(token)) return 0;
    rest_place_ = place_of(token);
    std::uint64_t n = 1;
    while (next(token)) ++n;
    return n;
  }
  // The place of the first token count_rest() counted.
  Place rest_place() const { return rest_place_; }
  // The place of the end of the input, once next() has reached it.
  Place end_place() const { return reader_.place_of(reader_.data() + got_); }

 private:
  enum class Refill { MORE, CARRIED_TOKEN, END };

  // Reads blocks until there is something to scan; completes a carried
  // token from their leading bytes.
  Refill refill();

  ChunkReader reader_;
  std::size_t got_ = 0;
  std::size_t pos_ = 0;
  bool ended_ = false;
  Place rest_place_;
};

}  // namespace cubeflat_detail
