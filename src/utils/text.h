// Inline byte-string helpers shared by the engine: trimming of PX names and
// items, splitting of quoted comma lists, and CSV field quoting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Bytes stripped from both ends of names, keywords and list items: space,
// double quote and semicolon. Stripping the quote and the semicolon is what
// turns `"item";` into `item`.
inline constexpr bool is_trim_byte(char c) {
  return c == ' ' || c == '"' || c == ';';
}

inline std::string_view trim_view(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size() && is_trim_byte(s[start])) ++start;
  if (start == s.size()) return {};
  std::size_t end = s.size() - 1;
  while (is_trim_byte(s[end])) --end;  // stops at s[start] at the latest
  return s.substr(start, end - start + 1);
}

inline std::string normalize(const std::string& s) {
  return std::string(trim_view(s));
}

// Splits at commas outside double quotes and trims every piece; pieces that
// trim to nothing are dropped. Quotes only shield commas: there is no escape
// character, and inner quotes stay in the piece.
inline std::vector<std::string_view> split_quoted_list_sv(
    std::string_view input) {
  std::vector<std::string_view> result;
  std::size_t start = 0;
  bool in_quotes = false;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    if (c == '"') {
      in_quotes = !in_quotes;
    } else if (c == ',' && !in_quotes) {
      const std::string_view sv = trim_view(input.substr(start, i - start));
      if (!sv.empty()) result.push_back(sv);
      start = i + 1;
    }
  }
  const std::string_view sv = trim_view(input.substr(start));
  if (!sv.empty()) result.push_back(sv);
  return result;
}

inline std::vector<std::string> split_quoted_list(std::string_view input) {
  const std::vector<std::string_view> views = split_quoted_list_sv(input);
  return std::vector<std::string>(views.begin(), views.end());
}

// The bytes that force a CSV field into double quotes.
inline constexpr bool is_csv_special(char c) {
  return c == ',' || c == '\n' || c == '"';
}

inline std::string csv_escape(const std::string& field) {
  bool needs_quotes = false;
  for (const char c : field) {
    if (is_csv_special(c)) {
      needs_quotes = true;
      break;
    }
  }
  if (!needs_quotes) return field;
  std::string quoted(1, '"');
  quoted.reserve(field.size() + 2);
  for (const char c : field) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}
