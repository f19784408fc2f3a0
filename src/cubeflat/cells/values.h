// What a data value is, as both row writers see it: a missing value, a PX
// special value, or anything else.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <string_view>
#include <system_error>

namespace cubeflat_detail {

// One content's value of a row with a value column per content: the value
// as the cells hand it on, and whether it is missing or a special value.
struct ContentCell {
  std::string_view value;
  bool empty = false;
};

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

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a data value as a number: the C++ library's from_chars (exponents
// included, "3.6521398E7"), after an optional pair of enclosing quotes and a
// leading '+'. Words that from_chars would take ("inf", "nan") are no PX
// numbers, and neither is anything with bytes left over.
inline bool parse_number(std::string_view value, double& out) {
  value = unquoted(value);
  const char* first = value.data();
  const char* last = first + value.size();
  const bool plus = first != last && *first == '+';
  if (plus) ++first;
  const char* digits =
      !plus && first != last && *first == '-' ? first + 1 : first;
  if (digits == last || !(is_digit(*digits) || *digits == '.')) return false;
  const auto [end, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && end == last;
}

// The longest plain decimal is_number tells at a glance: 64 digits can pass
// neither end of a double's range.
constexpr std::size_t PLAIN_NUMBER_MAX = 64;

// 0 for the bytes of a plain decimal after its sign: digits and the point.
constexpr std::array<unsigned char, 256> NOT_DECIMAL = [] {
  std::array<unsigned char, 256> table{};
  table.fill(1);
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = 0;
  table[static_cast<unsigned char>('.')] = 0;
  return table;
}();

// parse_number for the values is_number cannot tell at a glance: out of
// line, so that the row loops, which inline everything, stay small.
[[gnu::noinline]] inline bool converts_to_number(std::string_view value) {
  double number = 0;
  return parse_number(value, number);
}

// Whether a data value reads as a number by parse_number's rule. Most values
// are plain decimals (a sign, digits, at most one point), which are told
// without converting them, in a loop that does not branch per byte (faster
// here than stopping at the first other byte); anything else goes through
// parse_number.
inline bool is_number(std::string_view value) {
  const std::size_t n = value.size();
  if (n != 0 && n <= PLAIN_NUMBER_MAX) {
    const std::size_t sign = value[0] == '-' || value[0] == '+' ? 1 : 0;
    unsigned other = 0;
    std::size_t points = 0;
    for (std::size_t i = sign; i < n; ++i) {
      const auto c = static_cast<unsigned char>(value[i]);
      other |= NOT_DECIMAL[c];
      points += c == '.' ? 1 : 0;
    }
    if (other == 0 && points <= 1 && n - sign > points) return true;
  }
  return converts_to_number(value);
}

}  // namespace cubeflat_detail
