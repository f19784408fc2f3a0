// Metadata stage: lines are cut and joined into statements, and STUB,
// HEADING, VALUES, CODES and KEYS statements fill the dimension tables.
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
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
// The hook is called once per this many metadata bytes.
constexpr std::uint64_t HOOK_INTERVAL = 65536;
// Longest metadata line, and longest statement, that is read; beyond it the
// input is taken for something other than a PX file (/dev/zero, a binary).
constexpr std::size_t MAX_STATEMENT = std::size_t{64} << 20;
constexpr std::size_t NO_POSITION = std::string::npos;

// Makes room in `s` for `extra` more bytes, doubling its capacity but never
// beyond MAX_STATEMENT, so that a runaway line costs at most that much.
void reserve_bounded(std::string& s, std::size_t extra) {
  if (extra > MAX_STATEMENT - s.size()) {
    throw std::runtime_error(ERROR_STATEMENT_TOO_LONG);
  }
  const std::size_t need = s.size() + extra;
  if (need <= s.capacity()) return;
  std::size_t capacity = std::max<std::size_t>(s.capacity(), 256);
  while (capacity < need) capacity *= 2;
  s.reserve(std::min(capacity, MAX_STATEMENT));
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Reads one physical line into `line`, without its ending (LF, CR or CR LF),
// and adds the bytes it consumed to `consumed`. Returns false only when the
// input is exhausted before the line's first byte. `in_quotes` is the quote
// state the line begins in.
//
// The data section begins at a "DATA=" that begins a statement: at the
// line's start, or after a semicolon outside quotes and any blanks. There
// the line is cut (the keyword and the blanks before it are dropped),
// `at_data` is set and the rest stays in `in`: values may follow on the
// same line. With `skip_bom`, a byte-order mark that opens the line is
// dropped.
bool read_logical_line(std::istream& in, std::string& line, bool in_quotes,
                       bool skip_bom, bool& at_data, std::uint64_t& consumed) {
  line.clear();
  at_data = false;
  int c = in.get();
  if (c == std::char_traits<char>::eof()) return false;
  // Where a statement could begin, and where the blanks before it began.
  std::size_t statement_start = in_quotes ? NO_POSITION : 0;
  std::size_t blanks_start = statement_start;
  bool after_semicolon = false;
  for (;; c = in.get()) {
    if (c == std::char_traits<char>::eof()) break;
    ++consumed;
    if (c == '\n') break;
    if (c == '\r') {
      if (in.peek() == '\n') {
        in.get();
        ++consumed;
      }
      break;
    }
    if (line.size() == line.capacity()) reserve_bounded(line, 1);
    const char ch = static_cast<char>(c);
    line.push_back(ch);
    if (skip_bom && line.size() == BYTE_ORDER_MARK.size()) {
      skip_bom = false;
      if (line == BYTE_ORDER_MARK) {
        line.clear();
        continue;
      }
    }
    if (ch == '"') {
      in_quotes = !in_quotes;
    } else if (!in_quotes) {
      const std::size_t size = line.size();
      if (ch == ';') {
        blanks_start = statement_start = size;
        after_semicolon = true;
      } else if (after_semicolon && is_blank(ch) &&
                 statement_start == size - 1) {
        statement_start = size;
      } else if (statement_start != NO_POSITION &&
                 size - statement_start == DATA_KEYWORD.size() &&
                 line.compare(statement_start, DATA_KEYWORD.size(),
                              DATA_KEYWORD) == 0) {
        line.resize(blanks_start);
        at_data = true;
        return true;
      }
    }
  }
  return true;
}

// True when `text` holds a semicolon outside double quotes, counting quotes
// from `in_quotes`, the state the text begins in; `end` is then the
// semicolon's index. `in_quotes` is left at the state where the scan stopped.
bool has_statement_terminator(std::string_view text, bool& in_quotes,
                              std::size_t& end) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      in_quotes = !in_quotes;
    } else if (c == ';' && !in_quotes) {
      end = i;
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

KeyKind key_kind(const StringList& items) {
  if (items.size() == 1 && items[0] == "VALUES") return KeyKind::values;
  if (items.size() == 1 && items[0] == "CODES") return KeyKind::codes;
  return KeyKind::other;
}

void process_statement(const std::string& statement, Metadata& meta) {
  const std::size_t pos = statement.find('=');
  if (pos == std::string::npos) return;
  const std::string_view key =
      trim_view(std::string_view(statement).substr(0, pos));
  if (key == "STUB" || key == "HEADING") {
    StringList& names = key == "STUB" ? meta.stub : meta.heading;
    for (std::string& name :
         split_quoted_list(std::string_view(statement).substr(pos + 1))) {
      names.push_back(std::move(name));
    }
    return;
  }
  std::string dim;
  StringList items;
  if (parse_dimension_list_statement(statement, "VALUES", dim, items)) {
    meta.dimension_values.try_emplace(std::move(dim), std::move(items));
  } else if (parse_dimension_list_statement(statement, "CODES", dim, items)) {
    meta.dimension_codes.try_emplace(std::move(dim), std::move(items));
  } else if (parse_dimension_list_statement(statement, "KEYS", dim, items)) {
    meta.keys.try_emplace(std::move(dim), key_kind(items));
  }
}

void append_to_statement(std::string& statement, std::string_view text) {
  reserve_bounded(statement, text.size());
  statement += text;
}

}  // namespace

Metadata read_metadata(std::istream& in, BlockHook& hook) {
  Metadata meta;
  std::string line;
  std::string statement;
  bool found_data = false;
  bool meta_in_quotes = false;
  bool first_line = true;
  bool at_data = false;
  std::uint64_t consumed = 0;
  while (read_logical_line(in, line, meta_in_quotes, first_line, at_data,
                           consumed)) {
    first_line = false;
    if (consumed >= HOOK_INTERVAL) {
      hook.add_read(consumed);
      consumed = 0;
      hook();
    }
    // A statement still open when the data begin is dropped.
    if (at_data && line.empty()) {
      found_data = true;
      break;
    }
    // A line break inside a statement becomes one space.
    if (!statement.empty()) append_to_statement(statement, " ");
    // Every semicolon outside quotes ends a statement; what follows it on
    // the line, after blanks, begins the next one.
    std::string_view rest = line;
    std::size_t end = 0;
    while (has_statement_terminator(rest, meta_in_quotes, end)) {
      append_to_statement(statement, rest.substr(0, end + 1));
      process_statement(statement, meta);
      statement.clear();
      rest.remove_prefix(end + 1);
      while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    }
    append_to_statement(statement, rest);
    if (at_data) {
      found_data = true;
      break;
    }
  }
  hook.add_read(consumed);
  if (!found_data) {
    // A read error is not the end of the input: say which it was.
    throw std::runtime_error(in.bad() ? ERROR_READ_INPUT : ERROR_NO_DATA);
  }
  meta.dimensions = meta.stub;
  meta.dimensions.insert(meta.dimensions.end(), meta.heading.begin(),
                         meta.heading.end());
  return meta;
}

}  // namespace cubeflat_detail
