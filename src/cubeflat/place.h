// Places in the input: a line and a column, both from 1, the column in
// bytes.
#pragma once

#include <cstdint>

namespace cubeflat_detail {

struct Place {
  std::uint64_t line = 0;  // 0: unknown
  std::uint64_t column = 0;

  bool known() const { return line != 0; }
};

// A line of the input: its number and the input offset of its first byte.
struct LineStart {
  std::uint64_t line = 0;
  std::uint64_t offset = 0;

  // The place of the byte at input offset `at`, on this line.
  Place place_of(std::uint64_t at) const { return {line, at - offset + 1}; }
};

}  // namespace cubeflat_detail
