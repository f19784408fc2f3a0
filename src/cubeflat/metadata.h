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

// What the later stages need of the metadata section.
struct Metadata {
  StringList dimensions;  // STUB and HEADING names, as written
  ListMap dimension_values;
  ListMap dimension_codes;
};

// Reads statements up to the "DATA=" keyword and leaves `in` on the byte
// right after it. Throws when the input ends first, or on a read error.
Metadata read_metadata(std::istream& in, BlockHook& hook);

}  // namespace cubeflat_detail
