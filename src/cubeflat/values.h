// What a data value is, as both row writers see it: a missing value, a PX
// special value, or anything else.
#pragma once

#include <cstddef>
#include <string_view>

namespace cubeflat_detail {

// "." and "\".\"" mark a missing value; nothing else does.
inline bool is_empty_data_value(std::string_view value) {
  return value == "." || value == "\".\"";
}

// The value inside one pair of enclosing double quotes, or `value` itself.
inline std::string_view unquoted(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// The longest run of dots that is a special value.
constexpr std::size_t MAX_SYMBOL_DOTS = 7;

// The PX special values, once unquoted: one to seven dots (missing,
// confidential and the other symbols) or a dash (absolute nil).
inline bool is_px_symbol(std::string_view value) {
  if (value == "-") return true;
  if (value.empty() || value.size() > MAX_SYMBOL_DOTS) return false;
  return value.find_first_not_of('.') == std::string_view::npos;
}

}  // namespace cubeflat_detail
