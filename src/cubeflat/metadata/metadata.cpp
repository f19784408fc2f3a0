// Metadata stage: lines are cut and joined into statements, and STUB,
// HEADING, VALUES, CODES and KEYS statements fill the dimension tables.
#include "cubeflat/metadata/metadata.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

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
// Longest metadata section that is read: a few times the largest lists of
// real cubes (tens of megabytes), so that statements repeated without end
// (a stream, a small compressed file) stop before they fill the memory.
constexpr std::uint64_t MAX_METADATA = std::uint64_t{256} << 20;
constexpr std::size_t NO_POSITION = std::string::npos;
// Least size of a block of the fact statements' arena.
constexpr std::size_t FACT_BLOCK = std::size_t{1} << 20;

// Thrown by reserve_bounded and caught by read_metadata, which knows the
// place and why.
struct TooLong {};
// Thrown by read_statements when the section passes MAX_METADATA.
struct SectionTooLong {};

// Makes room in `s` for `extra` more bytes, doubling its capacity but never
// beyond MAX_STATEMENT, so that a runaway line costs at most that much.
void reserve_bounded(std::string& s, std::size_t extra) {
  if (extra > MAX_STATEMENT - s.size()) throw TooLong{};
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
// dropped, and `dropped_bom` set.
bool read_logical_line(std::istream& in, std::string& line, bool in_quotes,
                       bool skip_bom, bool& at_data, bool& dropped_bom,
                       std::uint64_t& consumed) {
  line.clear();
  at_data = false;
  dropped_bom = false;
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
        dropped_bom = true;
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
bool parse_dimension_list_statement(std::string_view statement,
                                    const std::string& keyword,
                                    std::string& dimension, StringList& items) {
  const std::string prefix = keyword + "(\"";
  if (statement.substr(0, prefix.size()) != prefix) return false;
  const std::size_t dimension_start = prefix.size();
  const std::size_t dimension_end = statement.find("\")=", dimension_start);
  if (dimension_end == std::string::npos) return false;
  dimension = std::string(trim_view(
      statement.substr(dimension_start, dimension_end - dimension_start)));
  std::string_view value = statement.substr(dimension_end + 3);
  const std::size_t terminator = value.rfind(';');
  if (terminator != std::string_view::npos) value = value.substr(0, terminator);
  items = split_quoted_list(value);
  return true;
}

// ---- Language and character-set statements ----

// Splits "STUB[en]" into "STUB" and "en"; a keyword without a suffix keeps
// an empty code.
std::pair<std::string_view, std::string_view> split_language(
    std::string_view key) {
  const std::size_t open = key.find('[');
  if (open == std::string_view::npos || key.back() != ']') return {key, {}};
  // key.back() is safe: `open` was found, so the key is not empty.
  return {key.substr(0, open),
          trim_view(key.substr(open + 1, key.size() - open - 2))};
}

// Recognises `KEYWORD[lang]("name")=items;` and `KEYWORD("name")=items;`,
// as parse_dimension_list_statement does without the suffix.
bool parse_language_list_statement(const std::string& statement,
                                   std::string_view keyword, std::string& lang,
                                   std::string& dimension, StringList& items) {
  if (statement.compare(0, keyword.size(), keyword) != 0) return false;
  std::size_t at = keyword.size();
  lang.clear();
  if (at < statement.size() && statement[at] == '[') {
    const std::size_t close = statement.find(']', at);
    if (close == std::string::npos) return false;
    lang = std::string(
        trim_view(std::string_view(statement).substr(at + 1, close - at - 1)));
    at = close + 1;
  }
  // A view: a list statement may be tens of megabytes.
  return parse_dimension_list_statement(std::string_view(statement).substr(at),
                                        "", dimension, items);
}

LanguageStatements& variant(Metadata& meta, std::string_view lang) {
  for (auto& [code, statements] : meta.variants) {
    if (code == lang) return statements;
  }
  return meta.variants.emplace_back(std::string(lang), LanguageStatements{})
      .second;
}

void append_names(std::optional<StringList>& names, std::string_view value) {
  if (!names) names.emplace();
  for (const std::string_view name : split_quoted_list_sv(value)) {
    names->emplace_back(name);
  }
}

void set_text(std::optional<std::string>& text, std::string_view value) {
  if (!text) text = parse_text(value);  // the first statement wins
}

// Records the statements that carry a language or a character set, and
// plain VALUES and CODES, parsed here once. Returns true when the statement
// needs nothing more; plain STUB and HEADING go on to the dimension tables.
bool process_language_statement(const std::string& statement,
                                std::string_view key, std::string_view value,
                                Metadata& meta, Place place) {
  std::string lang;
  std::string dim;
  StringList items;
  for (const std::string_view keyword : {"VALUES", "CODES", "KEYS"}) {
    if (!parse_language_list_statement(statement, keyword, lang, dim, items)) {
      continue;
    }
    LanguageStatements& target =
        lang.empty() ? meta.plain : variant(meta, lang);
    // The first statement wins: its place too.
    (keyword == "VALUES"  ? target.places.values
     : keyword == "CODES" ? target.places.codes
                          : target.places.keys)
        .try_emplace(dim, place);
    if (lang.empty() && keyword != "KEYS") {
      ListMap& lists =
          keyword == "VALUES" ? meta.dimension_values : meta.dimension_codes;
      lists.try_emplace(std::move(dim), std::move(items));
      return true;
    }
    if (keyword == "VALUES") {
      target.values.try_emplace(std::move(dim), std::move(items));
    } else if (keyword == "CODES") {
      target.codes.try_emplace(std::move(dim), std::move(items));
    } else {
      target.keys.try_emplace(std::move(dim),
                              items.empty() ? std::string() : items.front());
    }
    return true;
  }
  const auto [base, code] = split_language(key);
  if (base == "LANGUAGE" && code.empty()) {
    if (!meta.language) meta.language = parse_text(value);
    return true;
  }
  if (base == "LANGUAGES" && code.empty()) {
    if (meta.languages.empty()) meta.languages = split_quoted_list(value);
    return true;
  }
  if (base == "CODEPAGE" && code.empty()) {
    set_text(meta.codepage, value);
    return true;
  }
  if (base == "CHARSET" && code.empty()) {
    set_text(meta.charset, value);
    return true;
  }
  LanguageStatements& target = code.empty() ? meta.plain : variant(meta, code);
  if (base == "STUB" || base == "HEADING") {
    append_names(base == "STUB" ? target.stub : target.heading, value);
    return !code.empty();
  }
  if (base == "TITLE") {
    set_text(target.texts.title, value);
  } else if (base == "CONTENTS") {
    set_text(target.texts.contents, value);
  } else if (base == "UNITS") {
    set_text(target.texts.units, value);
  } else if (base == "SOURCE") {
    set_text(target.texts.source, value);
  } else {
    return !code.empty();  // other suffixed keywords: ignored
  }
  return true;
}

// ---- Statements for the facts stage ----

// The keywords whose statements the facts stage reads. Lists of values and
// codes are not among them: a statement kept here is copied once.
constexpr std::array<std::string_view, 57> FACT_KEYWORDS = {
    "AXIS-VERSION",
    "BASEPERIOD",
    "CELLNOTE",
    "CELLNOTEX",
    "CFPRICES",
    "CONTACT",
    "CONTENTS",
    "CONTVARIABLE",
    "COPYRIGHT",
    "CREATION-DATE",
    "DATABASE",
    "DATASYMBOL1",
    "DATASYMBOL2",
    "DATASYMBOL3",
    "DATASYMBOL4",
    "DATASYMBOL5",
    "DATASYMBOL6",
    "DATASYMBOLNIL",
    "DATASYMBOLSUM",
    "DAYADJ",
    "DECIMALS",
    "DESCRIPTION",
    "DOMAIN",
    "ELIMINATION",
    "HIERARCHIES",
    "HIERARCHYLEVELS",
    "HIERARCHYNAMES",
    "INFOFILE",
    "LAST-UPDATED",
    "LINK",
    "MAP",
    "MATRIX",
    "NEXT-UPDATE",
    "NOTE",
    "NOTEX",
    "PRECISION",
    "REFPERIOD",
    "SEASADJ",
    "SHOWDECIMALS",
    "SOURCE",
    "STOCKFA",
    "SUBJECT-AREA",
    "SUBJECT-CODE",
    "SURVEY",
    "TABLEID",
    "TIMEVAL",
    "TITLE",
    "UNITS",
    "UPDATE-FREQUENCY",
    "VALUENOTE",
    "VALUENOTEX",
    "VARIABLE-TYPE",
    "VARIABLECODE",
    "DATASYMBOL7",
    "DATANOTESUM",
    "OFFICIAL-STATISTICS",
    "UNITS-FACTOR",
};

bool is_fact_keyword(std::string_view keyword) {
  return std::find(FACT_KEYWORDS.begin(), FACT_KEYWORDS.end(), keyword) !=
         FACT_KEYWORDS.end();
}

// Keeps `KEYWORD[lang]("a","b")=value;` when the keyword is one the facts
// stage reads. The parentheses are scanned with quotes in mind, so that a
// name holding "=" or ")" stays whole.
void keep_fact_statement(std::string_view statement, Metadata& meta) {
  std::size_t at = 0;
  while (at < statement.size() && statement[at] != '[' &&
         statement[at] != '(' && statement[at] != '=') {
    ++at;
  }
  const std::string_view keyword = trim_view(statement.substr(0, at));
  if (at == statement.size() || keyword.empty() || !is_fact_keyword(keyword)) {
    return;
  }
  std::string_view language;
  if (statement[at] == '[') {
    const std::size_t close = statement.find(']', at);
    if (close == std::string_view::npos) return;
    language = trim_view(statement.substr(at + 1, close - at - 1));
    at = close + 1;
    while (at < statement.size() && is_blank(statement[at])) ++at;
  }
  std::vector<std::string> args;
  if (at < statement.size() && statement[at] == '(') {
    bool in_quotes = false;
    std::size_t close = at + 1;
    for (; close < statement.size(); ++close) {
      const char c = statement[close];
      if (c == '"') in_quotes = !in_quotes;
      if (c == ')' && !in_quotes) break;
    }
    if (close == statement.size()) return;
    args = split_quoted_list(statement.substr(at + 1, close - at - 1));
    at = close + 1;
    while (at < statement.size() && is_blank(statement[at])) ++at;
  }
  if (at == statement.size() || statement[at] != '=') return;
  std::string_view value = statement.substr(at + 1);
  while (!value.empty() && (value.back() == ';' || is_blank(value.back()))) {
    value.remove_suffix(1);
  }
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  meta.facts.add(keyword, language,
                 std::vector<std::string_view>(args.begin(), args.end()),
                 value);
}

// Appends `size` to `out`, seven bits a byte, the high bit set on all but
// the last.
void append_size(std::string& out, std::size_t size) {
  while (size >= 0x80) {
    out.push_back(static_cast<char>((size & 0x7F) | 0x80));
    size >>= 7;
  }
  out.push_back(static_cast<char>(size));
}

// The bytes append_size takes for `size`.
std::size_t size_width(std::size_t size) {
  std::size_t width = 1;
  for (; size >= 0x80; size >>= 7) ++width;
  return width;
}

// Reads a size that append_size wrote at `at`, and moves `at` past it.
std::size_t read_size(std::string_view arena, std::size_t& at) {
  std::size_t size = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(arena[at++]);
    size |= std::size_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80u) == 0) return size;
  }
}

std::string_view read_part(std::string_view arena, std::size_t& at) {
  const std::size_t size = read_size(arena, at);
  const std::string_view part = arena.substr(at, size);
  at += size;
  return part;
}

void process_statement(const std::string& statement, Metadata& meta,
                       Place place, bool keep_facts) {
  if (keep_facts) keep_fact_statement(statement, meta);
  const std::size_t pos = statement.find('=');
  if (pos == std::string::npos) return;
  const std::string_view key =
      trim_view(std::string_view(statement).substr(0, pos));
  if (process_language_statement(statement, key,
                                 std::string_view(statement).substr(pos + 1),
                                 meta, place)) {
    return;
  }
  if (key == "STUB" || key == "HEADING") {
    StringList& names = key == "STUB" ? meta.stub : meta.heading;
    for (std::string& name :
         split_quoted_list(std::string_view(statement).substr(pos + 1))) {
      names.push_back(std::move(name));
    }
    return;
  }
}

void append_to_statement(std::string& statement, std::string_view text) {
  reserve_bounded(statement, text.size());
  statement += text;
}

// Bytes of the input that `text` (UTF-8 transcoded from UTF-16 input) was
// read from: two per UTF-16 unit, and a character beyond U+FFFF takes two.
std::uint64_t utf16_width(std::string_view text) {
  std::uint64_t width = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 || byte >= 0xC0) width += 2;  // begins a character
    if (byte >= 0xF0) width += 2;
  }
  return width;
}

// Text written in UTF-16 and read as bytes: ASCII with a NUL byte before or
// after every character. Judged on up to 64 bytes of a line of at least 8,
// after a UTF-16 byte-order mark.
bool looks_like_utf16(std::string_view line) {
  const std::string_view mark = line.substr(0, 2);
  if (mark == "\xFF\xFE" || mark == "\xFE\xFF") line.remove_prefix(2);
  line = line.substr(0, 64);
  if (line.size() < 8) return false;
  const std::size_t nul_parity = line[0] == '\0' ? 0 : 1;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    const bool expected =
        i % 2 == nul_parity ? byte == 0 : byte != 0 && byte < 0x80;
    if (!expected) return false;
  }
  return true;
}

// What reading the statements has seen, for a message that says why it
// stopped without data and where.
struct StatementScan {
  std::string line;  // the line being read, or the last one
  bool in_quotes = false;
  bool reading_line = false;     // `line` is cut short, and `in_quotes` is the
                                 // state it began in
  LineStart line_start;          // of `line`
  std::uint64_t line_begin = 0;  // where reading `line` began: after a
                                 // byte-order mark that InputText consumed
  bool dropped_bom = false;      // `line` lost the byte-order mark it began
                                 // with
  bool utf16 = false;            // the input is UTF-16, read as UTF-8
  Place quote_place;             // where the quote still open was opened
  Place statement_place;         // where the statement still open began
  bool utf16_checked = false;
  bool utf16_like = false;

  // Input offset of line[0].
  std::uint64_t line_data() const {
    return line_begin + (dropped_bom ? BYTE_ORDER_MARK.size() : 0);
  }

  // The place of line[index].
  Place place_in_line(std::size_t index) const {
    const std::string_view before = std::string_view(line).substr(0, index);
    const std::uint64_t width = utf16 ? utf16_width(before) : before.size();
    return {line_start.line, line_data() - line_start.offset + width + 1};
  }

  // Notes where the quote still open after `text`, the line's bytes from
  // line[0], was opened; `in_quotes` is the state `text` begins in.
  void note_open_quote(std::string_view text, bool text_in_quotes) {
    const auto quotes = std::count(text.begin(), text.end(), '"');
    if (text_in_quotes != (quotes % 2 == 0)) {
      quote_place = {};
    } else if (quotes != 0) {
      quote_place = place_in_line(text.rfind('"'));
    }
  }

  // Added to the fixed text of an error: why, when the bytes tell.
  std::string hint(bool decoding) const {
    if (utf16_like) return decoding ? HINT_UTF16_NAMED : HINT_UTF16;
    if (!quote_place.known()) return {};
    return hint_open_quote(quote_place.line);
  }
};

// Reads statements up to the data keyword into `meta`; false when the input
// ends first.
bool read_statements(std::istream& in, BlockHook& hook, bool note_bytes,
                     bool keep_facts, Metadata& meta, StatementScan& scan,
                     std::string& statement) {
  std::string& line = scan.line;
  bool found_data = false;
  bool& meta_in_quotes = scan.in_quotes;
  bool first_line = true;
  bool at_data = false;
  std::uint64_t consumed = 0;
  // The first line begins at the start of the input, before a byte-order
  // mark that InputText consumed.
  std::uint64_t next_line_start = 0;
  std::uint64_t next_line_begin = hook.bytes_read();
  std::uint64_t section = 0;  // bytes of the lines read so far
  for (;;) {
    scan.line_start = {scan.line_start.line + 1, next_line_start};
    scan.line_begin = next_line_begin;
    scan.reading_line = true;
    const std::uint64_t consumed_before = consumed;
    if (!read_logical_line(in, line, meta_in_quotes, first_line, at_data,
                           scan.dropped_bom, consumed)) {
      break;
    }
    scan.reading_line = false;
    section += consumed - consumed_before;
    if (section > MAX_METADATA) throw SectionTooLong{};
    if (!scan.utf16_checked && line.size() >= 8) {
      scan.utf16_checked = true;
      scan.utf16_like = looks_like_utf16(line);
    }
    scan.note_open_quote(line, meta_in_quotes);
    first_line = false;
    if (note_bytes) meta.notes.note(line, scan.line_data(), scan.line_start);
    next_line_start = next_line_begin = hook.bytes_read() + consumed;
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
    const auto begin_statement = [&] {
      if (statement.empty() && !rest.empty()) {
        scan.statement_place = scan.place_in_line(
            static_cast<std::size_t>(rest.data() - line.data()));
      }
    };
    while (has_statement_terminator(rest, meta_in_quotes, end)) {
      begin_statement();
      append_to_statement(statement, rest.substr(0, end + 1));
      process_statement(statement, meta, scan.statement_place, keep_facts);
      statement.clear();
      rest.remove_prefix(end + 1);
      while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    }
    begin_statement();
    append_to_statement(statement, rest);
    if (at_data) {
      found_data = true;
      break;
    }
  }
  hook.add_read(consumed);
  meta.data_line = scan.line_start;
  return found_data;
}

}  // namespace

Metadata read_metadata(std::istream& in, BlockHook& hook, bool note_bytes,
                       bool utf16, bool keep_facts) {
  Metadata meta;
  StatementScan scan;
  scan.utf16 = utf16;
  std::string statement;
  bool found_data = false;
  try {
    found_data = read_statements(in, hook, note_bytes, keep_facts, meta, scan,
                                 statement);
  } catch (const TooLong&) {
    if (scan.reading_line) {
      scan.note_open_quote(scan.line, scan.in_quotes);
    }
    scan.utf16_like = false;  // a runaway line says nothing of UTF-16
    // Where the runaway statement began: on an earlier line, or with the
    // line being read.
    const Place place =
        statement.empty() ? scan.place_in_line(0) : scan.statement_place;
    throw error_statement_too_long(scan.hint(note_bytes), place);
  } catch (const SectionTooLong&) {
    // The line that passed the limit.
    throw error_metadata_too_long(scan.place_in_line(0));
  }
  if (!found_data) {
    // A read error is not the end of the input: say which it was.
    if (in.bad()) throw error_read_input();
    // With `note_bytes` the input is decoded, in a character set named or
    // detected, but not as UTF-16.
    throw error_no_data(scan.hint(note_bytes),
                        scan.utf16_like ? Place{} : scan.quote_place);
  }
  meta.notes.finish();
  meta.dimensions = meta.stub;
  meta.dimensions.insert(meta.dimensions.end(), meta.heading.begin(),
                         meta.heading.end());
  return meta;
}

// ---- Fact statements ----

void FactStatements::add(std::string_view keyword, std::string_view language,
                         const std::vector<std::string_view>& args,
                         std::string_view value) {
  const auto known =
      std::find(FACT_KEYWORDS.begin(), FACT_KEYWORDS.end(), keyword);
  if (known == FACT_KEYWORDS.end()) return;
  // The names' whole size goes first, so that a reader steps over them.
  std::size_t args_size = 0;
  for (const std::string_view arg : args) {
    args_size += size_width(arg.size()) + arg.size();
  }
  const std::size_t need = 1 + size_width(language.size()) + language.size() +
                           size_width(args.size()) + size_width(args_size) +
                           args_size + size_width(value.size()) + value.size();
  if (blocks_.empty() ||
      blocks_.back().capacity() - blocks_.back().size() < need) {
    blocks_.emplace_back().reserve(std::max(FACT_BLOCK, need));
    block_firsts_.push_back(starts_.size());
  }
  std::string& block = blocks_.back();
  starts_.push_back(static_cast<std::uint32_t>(block.size()));
  block.push_back(static_cast<char>(known - FACT_KEYWORDS.begin()));
  append_size(block, language.size());
  block += language;
  append_size(block, args.size());
  append_size(block, args_size);
  for (const std::string_view arg : args) {
    append_size(block, arg.size());
    block += arg;
  }
  append_size(block, value.size());
  block += value;
}

FactStatement FactStatements::operator[](std::size_t i) const {
  const std::size_t b = static_cast<std::size_t>(
      std::upper_bound(block_firsts_.begin(), block_firsts_.end(), i) -
      block_firsts_.begin() - 1);
  const std::string_view block = blocks_[b];
  std::size_t at = starts_[i];
  FactStatement fact;
  fact.keyword = FACT_KEYWORDS[static_cast<unsigned char>(block[at++])];
  fact.language = read_part(block, at);
  fact.args.count_ = read_size(block, at);
  fact.args.packed_ = read_part(block, at);
  fact.value = read_part(block, at);
  return fact;
}

std::string_view FactArgs::operator[](std::size_t i) const {
  std::size_t at = 0;
  std::string_view arg;
  for (std::size_t n = 0; n <= i; ++n) arg = read_part(packed_, at);
  return arg;
}

// ---- Byte notes and languages ----

void ByteNotes::note(std::string_view bytes, std::uint64_t start,
                     LineStart line) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) continue;
    const std::uint64_t at = start + i;
    std::uint64_t& first = first_offset[byte - 0x80];
    if (first == NOT_SEEN) {
      first = at;
      first_place[byte - 0x80] = line.place_of(at);
    }
    if (utf8.valid()) {
      utf8.feed(at, byte);
      // A sequence broken here began on this line, or with the last high
      // byte of an earlier one.
      if (!utf8.valid()) {
        const std::uint64_t bad = utf8.error_offset();
        utf8_error_place = bad >= line.offset ? line.place_of(bad)
                                              : last_high_line_.place_of(bad);
      }
    }
    last_high_line_ = line;
  }
}

void ByteNotes::finish() {
  if (!utf8.valid()) return;
  utf8.finish();
  if (!utf8.valid()) {
    utf8_error_place = last_high_line_.place_of(utf8.error_offset());
  }
}

StringList file_languages(const Metadata& meta) {
  StringList languages = meta.languages;
  const auto add = [&languages](const std::string& code) {
    if (!code.empty() && std::find(languages.begin(), languages.end(), code) ==
                             languages.end()) {
      languages.push_back(code);
    }
  };
  if (meta.language) add(*meta.language);
  for (const auto& [code, statements] : meta.variants) add(code);
  return languages;
}

namespace {

const LanguageStatements* find_variant(const Metadata& meta,
                                       const std::string& code) {
  for (const auto& [c, statements] : meta.variants) {
    if (c == code) return &statements;
  }
  return nullptr;
}

void fill_text(std::optional<std::string>& text,
               const std::optional<std::string>& fallback) {
  if (!text && fallback) text = fallback;
}

// `texts` completed from `fallback` where it has nothing.
Texts merge_texts(Texts texts, const Texts& fallback) {
  fill_text(texts.title, fallback.title);
  fill_text(texts.contents, fallback.contents);
  fill_text(texts.units, fallback.units);
  fill_text(texts.source, fallback.source);
  return texts;
}

// Statements suffixed with the file's own LANGUAGE code are default
// statements too: they fill what the plain statements leave out.
StringList concat(StringList a, const StringList& b);

void merge_default_variant(Metadata& meta) {
  if (!meta.language) return;
  const LanguageStatements* own = find_variant(meta, *meta.language);
  if (own == nullptr) return;
  if (!meta.plain.stub && !meta.plain.heading) {
    meta.plain.stub = own->stub;
    meta.plain.heading = own->heading;
    meta.stub = own->stub.value_or(StringList{});
    meta.heading = own->heading.value_or(StringList{});
    meta.dimensions = concat(meta.stub, meta.heading);
  }
  for (const auto& [name, list] : own->values) {
    meta.dimension_values.try_emplace(name, list);
  }
  for (const auto& [name, list] : own->codes) {
    meta.dimension_codes.try_emplace(name, list);
  }
  for (const auto& [name, key] : own->keys) {
    meta.plain.keys.try_emplace(name, key);
  }
  StatementPlaces& places = meta.plain.places;
  places.values.insert(own->places.values.begin(), own->places.values.end());
  places.codes.insert(own->places.codes.begin(), own->places.codes.end());
  places.keys.insert(own->places.keys.begin(), own->places.keys.end());
  meta.plain.texts = merge_texts(meta.plain.texts, own->texts);
}

// Position i of the language's list, or of the default list where the
// language has no name there.
StringList names_at_positions(const std::optional<StringList>& lang,
                              const std::optional<StringList>& fallback) {
  StringList names = lang.value_or(StringList{});
  if (fallback) {
    for (std::size_t i = names.size(); i < fallback->size(); ++i) {
      names.push_back((*fallback)[i]);
    }
  }
  return names;
}

StringList concat(StringList a, const StringList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

KeyKind key_kind(const std::string& text) {
  if (text == "VALUES") return KeyKind::values;
  if (text == "CODES") return KeyKind::codes;
  return KeyKind::other;
}

void resolve_language(Metadata& meta, const std::string& language) {
  merge_default_variant(meta);
  meta.texts = meta.plain.texts;
  meta.dimension_keys = meta.plain.keys;
  meta.places = meta.plain.places;
  if (language.empty() || (meta.language && language == *meta.language)) {
    return;
  }
  const StringList languages = file_languages(meta);
  if (std::find(languages.begin(), languages.end(), language) ==
      languages.end()) {
    throw error_unknown_language(language, languages);
  }
  const LanguageStatements* chosen = find_variant(meta, language);
  if (chosen == nullptr) return;  // declared, but nothing is translated

  const StringList default_names =
      concat(meta.plain.stub.value_or(StringList{}),
             meta.plain.heading.value_or(StringList{}));
  const StringList names =
      concat(names_at_positions(chosen->stub, meta.plain.stub),
             names_at_positions(chosen->heading, meta.plain.heading));
  ListMap values;
  ListMap codes;
  TextMap keys;
  StatementPlaces places;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name = normalize(names[i]);
    const std::string fallback =
        i < default_names.size() ? normalize(default_names[i]) : name;
    // The statement and its place: the language's own, or the default.
    const auto pick = [&](const auto& own, const auto& plain, auto& out,
                          const auto& own_places, const auto& plain_places,
                          auto& out_places) {
      if (const auto it = own.find(name); it != own.end()) {
        out.try_emplace(name, it->second);
        if (const auto p = own_places.find(name); p != own_places.end()) {
          out_places.try_emplace(name, p->second);
        }
      } else if (const auto d = plain.find(fallback); d != plain.end()) {
        out.try_emplace(name, d->second);
        if (const auto p = plain_places.find(fallback);
            p != plain_places.end()) {
          out_places.try_emplace(name, p->second);
        }
      }
    };
    const StatementPlaces& own = chosen->places;
    const StatementPlaces& plain = meta.plain.places;
    pick(chosen->values, meta.dimension_values, values, own.values,
         plain.values, places.values);
    pick(chosen->codes, meta.dimension_codes, codes, own.codes, plain.codes,
         places.codes);
    pick(chosen->keys, meta.plain.keys, keys, own.keys, plain.keys,
         places.keys);
  }
  // KEYS rows name the default language's labels or codes.
  const std::size_t n_stub = meta.stub.size();
  meta.default_stub_values.assign(n_stub, std::nullopt);
  meta.default_stub_codes.assign(n_stub, std::nullopt);
  for (std::size_t i = 0; i < n_stub; ++i) {
    const std::string name = normalize(meta.stub[i]);
    if (const auto v = meta.dimension_values.find(name);
        v != meta.dimension_values.end()) {
      meta.default_stub_values[i] = v->second;
    }
    if (const auto c = meta.dimension_codes.find(name);
        c != meta.dimension_codes.end()) {
      meta.default_stub_codes[i] = c->second;
    }
  }
  meta.stub = names_at_positions(chosen->stub, meta.plain.stub);
  meta.heading = names_at_positions(chosen->heading, meta.plain.heading);
  meta.default_dimensions.clear();
  for (const std::string& name : meta.dimensions) {
    meta.default_dimensions.push_back(normalize(name));
  }
  meta.dimensions = names;
  meta.default_values = std::exchange(meta.dimension_values, std::move(values));
  meta.default_codes = std::exchange(meta.dimension_codes, std::move(codes));
  meta.dimension_keys = std::move(keys);
  meta.places = std::move(places);
  meta.texts = merge_texts(chosen->texts, meta.plain.texts);
}

}  // namespace cubeflat_detail
