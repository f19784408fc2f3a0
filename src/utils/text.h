// Inline byte-string helpers shared by the engine: trimming of PX names and
// items, splitting of quoted comma lists, and CSV field quoting.
#pragma once

#include <algorithm>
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

// Blanks that may stand between the two parts of a quoted text split over
// lines (a line break has become a space by the time a statement is split).
inline constexpr bool is_join_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The text of a keyword's value: the quoted pieces joined (a long TITLE is
// written as several strings), or the trimmed value when nothing is quoted.
// A quote is taken for the end of a piece only when blanks, or a comma, and
// the next piece's opening quote follow it; any other quote between the
// first and the last is the text's own, kept as written: `"por "edad" y"`
// is `por "edad" y`.
inline std::string parse_text(std::string_view value) {
  const std::size_t first = value.find('"');
  if (first == std::string_view::npos) return std::string(trim_view(value));
  const std::size_t last = value.rfind('"');
  if (last == first) return std::string(value.substr(first + 1));
  std::string text;
  text.reserve(last - first - 1);
  for (std::size_t i = first + 1; i < last; ++i) {
    const char c = value[i];
    if (c != '"') {
      text.push_back(c);
      continue;
    }
    std::size_t j = i + 1;
    while (is_join_blank(value[j])) ++j;  // stops at `last` at the latest
    if (value[j] == ',') {
      ++j;
      while (is_join_blank(value[j])) ++j;
    }
    if (value[j] == '"') {
      i = j;  // the text goes on inside the next quotes
    } else {
      text.push_back(c);
    }
  }
  return text;
}

inline std::string normalize(const std::string& s) {
  return std::string(trim_view(s));
}

// Calls `on_piece(piece, quoted)` for every piece of `input` between commas
// outside double quotes, untrimmed; `quoted` tells whether the piece holds a
// double quote. Quotes only shield commas: there is no escape character.
template <typename OnPiece>
inline void for_each_list_piece(std::string_view input, OnPiece on_piece) {
  std::size_t start = 0;
  bool in_quotes = false;
  bool quoted = false;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    if (c == '"') {
      in_quotes = !in_quotes;
      quoted = true;
    } else if (c == ',' && !in_quotes) {
      on_piece(input.substr(start, i - start), quoted);
      start = i + 1;
      quoted = false;
    }
  }
  on_piece(input.substr(start), quoted);
}

// Splits at commas outside double quotes and trims every piece. A piece that
// trims to nothing is dropped unless it holds a double quote: `""` is an item
// with empty text, a position of its list, while `a,,b` and a trailing comma
// add nothing. Inner quotes stay in the item.
inline std::vector<std::string_view> split_quoted_list_sv(
    std::string_view input) {
  std::vector<std::string_view> result;
  for_each_list_piece(input, [&](std::string_view piece, bool quoted) {
    const std::string_view sv = trim_view(piece);
    if (!sv.empty() || quoted) result.push_back(sv);
  });
  return result;
}

// `piece` (which begins outside quotes) with every closing quote that is
// followed by blanks and an opening quote removed together with them:
// `"South, " "coast"` becomes `"South, coast"`. A doubled quote (`"a""b"`)
// has no blank between its quotes and stays.
inline std::string join_split_strings(std::string_view piece) {
  std::string joined;
  joined.reserve(piece.size());
  bool in_quotes = false;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '"' && in_quotes) {
      std::size_t j = i + 1;
      while (j < piece.size() && is_join_blank(piece[j])) ++j;
      if (j > i + 1 && j < piece.size() && piece[j] == '"') {
        i = j;  // the text goes on inside the next quotes
        continue;
      }
    }
    if (c == '"') in_quotes = !in_quotes;
    joined.push_back(c);
  }
  return joined;
}

// The items of split_quoted_list_sv as owned strings, except that a quoted
// text written as parts on several lines (`"South, "` then `"coast"`) is
// joined into one: `South, coast`.
inline std::vector<std::string> split_quoted_list(std::string_view input) {
  std::vector<std::string> result;
  // Sized first: a list of millions of items would otherwise hold up to
  // twice its room while it grows, and copy itself on every step.
  std::size_t pieces = 0;
  for_each_list_piece(input, [&pieces](std::string_view, bool) { ++pieces; });
  result.reserve(pieces);
  for_each_list_piece(input, [&](std::string_view piece, bool quoted) {
    // Parts to join need a closing and an opening quote after the first.
    if (!quoted || std::count(piece.begin(), piece.end(), '"') < 3) {
      const std::string_view sv = trim_view(piece);
      if (!sv.empty() || quoted) result.emplace_back(sv);
      return;
    }
    result.emplace_back(trim_view(join_split_strings(piece)));
  });
  return result;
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
