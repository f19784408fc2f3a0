// Metadata stage: reads the PX statements up to the data keyword.
#pragma once

#include <istream>
#include <string>
#include <unordered_map>
#include <vector>

#include "cubeflat/progress.h"

namespace cubeflat_detail {

using StringList = std::vector<std::string>;
// Node-based, so references to the lists stay valid while entries are added.
using ListMap = std::unordered_map<std::string, StringList>;

// What a KEYS statement says the rows of the data section name.
enum class KeyKind { values, codes, other };

// What the later stages need of the metadata section.
struct Metadata {
  StringList stub;     // STUB names, as written, of every STUB statement
  StringList heading;  // HEADING names likewise
  // The cube's dimensions: `stub` then `heading`, whatever the order of the
  // two statements in the file, since the data are laid out stub first.
  StringList dimensions;
  ListMap dimension_values;
  ListMap dimension_codes;
  // KEYS("d")=VALUES; or =CODES; by trimmed name; the first statement wins.
  std::unordered_map<std::string, KeyKind> keys;
};

// Reads statements up to the "DATA=" keyword and leaves `in` on the byte
// right after it. Throws when the input ends first, on a read error, and
// when a line or a statement grows beyond 64 MiB.
Metadata read_metadata(std::istream& in, BlockHook& hook);

}  // namespace cubeflat_detail
