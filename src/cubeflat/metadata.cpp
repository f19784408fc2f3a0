// Metadata stage: lines are joined into statements, and STUB, HEADING,
// VALUES and CODES statements fill the dimension tables.
#include "cubeflat/metadata.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cubeflat/errors.h"
#include "utils/text.h"

namespace cubeflat_detail {

namespace {

constexpr std::string_view DATA_KEYWORD = "DATA=";
// The hook is called once per this many metadata bytes.
constexpr std::uint64_t HOOK_INTERVAL = 65536;

// Reads one physical line into `line`, without its ending (LF, CR or CR LF),
// and adds the bytes it consumed to `consumed`. Returns false only when the
// input is exhausted before the line's first byte. With
// `stop_after_data_keyword`, a line that begins with "DATA=" is cut right
// after the keyword so that the rest of it stays in `in`: values may follow
// the keyword on the same line.
bool read_logical_line(std::istream& in, std::string& line,
                       bool stop_after_data_keyword, std::uint64_t& consumed) {
  line.clear();
  int c = in.get();
  if (c == std::char_traits<char>::eof()) return false;
  ++consumed;
  while (c != std::char_traits<char>::eof() && c != '\n') {
    if (c == '\r') {
      if (in.peek() == '\n') {
        in.get();
        ++consumed;
      }
      break;
    }
    line.push_back(static_cast<char>(c));
    if (stop_after_data_keyword && line.size() == DATA_KEYWORD.size() &&
        line == DATA_KEYWORD) {
      break;
    }
    c = in.get();
    if (c != std::char_traits<char>::eof()) ++consumed;
  }
  return true;
}

// True when `line` holds a semicolon outside double quotes, counting quotes
// from the state the line began in, so that a line which closes a string
// opened on an earlier line is judged by the quotes as they really stand.
bool has_statement_terminator(std::string_view line, bool began_in_quotes) {
  bool in_quotes = began_in_quotes;
  for (const char c : line) {
    if (c == '"') {
      in_quotes = !in_quotes;
    } else if (c == ';' && !in_quotes) {
      return true;
    }
  }
  return false;
}

// Recognises `KEYWORD("name")=item,item,...;` and returns the trimmed name
// and items. Leaves `dimension` and `items` untouched when the statement
// does not have exactly that form.
bool parse_dimension_list_statement(const std::string& statement,
                                    const std::string& keyword,
                                    std::string& dimension, StringList& items) {
  const std::string prefix = keyword + "(\"";
  if (statement.compare(0, prefix.size(), prefix) != 0) return false;
  const std::size_t dimension_start = prefix.size();
  const std::size_t dimension_end = statement.find("\")=", dimension_start);
  if (dimension_end == std::string::npos) return false;
  dimension = std::string(trim_view(std::string_view(statement).substr(
      dimension_start, dimension_end - dimension_start)));
  std::string_view value = std::string_view(statement).substr(dimension_end + 3);
  const std::size_t terminator = value.rfind(';');
  if (terminator != std::string_view::npos) value = value.substr(0, terminator);
  items = split_quoted_list(value);
  return true;
}

void process_statement(const std::string& statement, Metadata& meta) {
  const std::size_t pos = statement.find('=');
  if (pos == std::string::npos) return;
  const std::string_view key =
      trim_view(std::string_view(statement).substr(0, pos));
  if (key == "STUB" || key == "HEADING") {
    for (const std::string_view name :
         split_quoted_list_sv(std::string_view(statement).substr(pos + 1))) {
      meta.dimensions.emplace_back(name);
    }
    return;
  }
  std::string dim;
  StringList items;
  if (parse_dimension_list_statement(statement, "VALUES", dim, items)) {
    meta.dimension_values.try_emplace(std::move(dim), std::move(items));
  } else if (parse_dimension_list_statement(statement, "CODES", dim, items)) {
    meta.dimension_codes.try_emplace(std::move(dim), std::move(items));
  }
}

}  // namespace

Metadata read_metadata(std::istream& in, BlockHook& hook) {
  Metadata meta;
  std::string line;
  std::string statement;
  bool found_data = false;
  bool meta_in_quotes = false;
  std::uint64_t consumed = 0;
  while (read_logical_line(in, line, !meta_in_quotes, consumed)) {
    if (consumed >= HOOK_INTERVAL) {
      hook.add_read(consumed);
      consumed = 0;
      hook();
    }
    if (!meta_in_quotes &&
        line.compare(0, DATA_KEYWORD.size(), DATA_KEYWORD) == 0) {
      found_data = true;
      break;
    }
    if (!statement.empty()) statement.push_back(' ');
    statement += line;
    const bool began_in_quotes = meta_in_quotes;
    if (std::count(line.begin(), line.end(), '"') % 2 != 0) {
      meta_in_quotes = !meta_in_quotes;
    }
    if (meta_in_quotes) continue;
    if (!has_statement_terminator(line, began_in_quotes)) continue;
    process_statement(statement, meta);
    statement.clear();
  }
  hook.add_read(consumed);
  if (!found_data) {
    // A read error is not the end of the input: say which it was.
    throw std::runtime_error(in.bad() ? ERROR_READ_INPUT : ERROR_NO_DATA);
  }
  return meta;
}

}  // namespace cubeflat_detail
