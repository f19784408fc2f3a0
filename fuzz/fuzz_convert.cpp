// libFuzzer target: any bytes, any options, any select map must end in a
// complete table (CSV, Arrow batches, JSON-stat) or info(), or in a
// cubeflat::Error; never a crash, a hang, a leak or another exception type.
//
// Input layout (every byte string is a valid input):
//   byte 0      flags: bit 0 include_codes, bit 1 include_labels,
//               bit 2 skip_empty, bit 3 a select map follows,
//               bits 4-6 how the input stream delivers its bytes,
//               bit 7 a padding byte follows
//   byte 1      text options: bits 0-2 the encoding (none, auto, utf-8,
//               cp1252, iso-8859-15, windows-1251, cp850, utf-16),
//               bits 3-4 markers (keep, empty, flag, keep), bits 5-6 the
//               language (none, en, sv, fi), bit 7 a writer byte follows
//   [writer]    bits 0-1 what reads the input (CSV, Arrow batches through
//               BatchReader, JSON-stat, info()), bit 2 contents = columns,
//               bit 3 time = date, bits 4-5 the Arrow batch size (1, 3, 64,
//               the default); without this byte: CSV, contents as rows,
//               time as text
//   [padding]   one byte: which filler goes after "DATA=" and how much,
//               so tokens land on the 65536-byte read boundary
//   [select]    up to the first NUL: entries split by 0x1E, each entry a
//               name and its wanted values split by 0x1F
//   rest        the PX text; or, when it begins with 0x1C, a cube to
//               generate (see make_twins): the same cube written as a plain
//               dense file and as a KEYS file in the shapes offices write
//               (byte-order mark, statements sharing a line, HEADING first,
//               labels split over lines, CRLF, commas between values)
//
// Each reader's result is turned into text (see Outcome): the CSV as
// written, the JSON-stat as written, the Arrow schema and batches rendered
// row by row, info() as its dimensions and columns. Besides "does not
// crash" the target checks what must hold for every input: every CSV
// record has as many fields as the header, a JSON-stat document that ends
// well is valid JSON, Arrow arrays are whole (buffers, offsets, dictionary
// indices in range) and have the CSV's columns and rows, info() lists the
// CSV's columns and fails only where the CSV does, a stream that hands out
// a few bytes per read gives exactly the same result as one that hands out
// everything, a read error at the end of the input is never reported as
// success nor as a missing DATA= line and leaves whole rows (whole
// batches) only, the two forms of a generated cube give the same result,
// and with an encoding set (always, for JSON-stat) every output byte is
// UTF-8.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cubeflat/cubeflat.h"
#include "cubeflat/metadata/charset.h"
#include "cubeflat/writers/arrow_abi.h"

namespace {

constexpr std::string_view MSG_NO_DATA = "DATA= section not found in PX file";
constexpr std::string_view MSG_READ_INPUT = "Failed to read input file";
constexpr std::string_view MSG_INVALID_INPUT = "Input is not valid ";
constexpr std::size_t READ_BOUNDARY = 65536;

// Gives the input out at most `step` bytes per underflow, like a pipe; with
// `fail_at_end` it throws where the input would end, which std::istream
// turns into badbit: a read error.
class ShortReadBuf : public std::streambuf {
 public:
  ShortReadBuf(std::string_view data, std::size_t step, bool fail_at_end)
      : data_(data), step_(step), fail_at_end_(fail_at_end) {}

 protected:
  int_type underflow() override {
    if (gptr() != nullptr && gptr() < egptr()) {
      return traits_type::to_int_type(*gptr());
    }
    if (pos_ >= data_.size()) {
      if (fail_at_end_) throw std::runtime_error("simulated read error");
      return traits_type::eof();
    }
    const std::size_t n = std::min(step_, data_.size() - pos_);
    // The engine sees the bytes only through std::istream, which never reads
    // past egptr(), so the input itself serves as the get area.
    char* const p = const_cast<char*>(data_.data()) + pos_;
    pos_ += n;
    setg(p, p, p + n);
    return traits_type::to_int_type(*p);
  }

 private:
  std::string_view data_;
  std::size_t step_;
  bool fail_at_end_;
  std::size_t pos_ = 0;
};

constexpr const char* ENCODINGS[] = {"",       "auto",        "utf-8",
                                     "cp1252", "iso-8859-15", "windows-1251",
                                     "cp850",  "utf-16"};
constexpr cubeflat::Markers MARKERS[] = {
    cubeflat::Markers::keep, cubeflat::Markers::empty, cubeflat::Markers::flag,
    cubeflat::Markers::keep};
constexpr const char* LANGUAGES[] = {"", "en", "sv", "fi"};

using Options = cubeflat::Options;

// What reads the input.
enum class Reader { csv, arrow, jsonstat, info };
constexpr std::size_t BATCH_ROWS[] = {
    1, 3, 64, cubeflat::BatchReader::DEFAULT_BATCH_ROWS};

struct Outcome {
  std::string text;  // the output, or a rendering of it (see run)
  bool threw = false;
  std::string error;
  std::int64_t rows = 0;     // Arrow rows
  std::int64_t columns = 0;  // Arrow schema children, info() columns
};

[[noreturn]] void fail(const char* what, const Outcome& a, const Outcome& b) {
  std::fprintf(stderr,
               "cubeflat fuzz check failed: %s\n"
               "first: threw=%d error='%s' output=%zu bytes\n"
               "second: threw=%d error='%s' output=%zu bytes\n",
               what, a.threw, a.error.c_str(), a.text.size(), b.threw,
               b.error.c_str(), b.text.size());
  std::abort();
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "cubeflat fuzz check failed: %s\n", what);
  std::abort();
}

// Owns what the engine hands out, so that an exception leaks nothing.
template <typename T>
struct Released {
  T value{};
  ~Released() {
    if (value.release != nullptr) {
      value.release(&value);
      if (value.release != nullptr) fail("release left its callback set");
    }
  }
};

bool valid_bit(const void* bitmap, std::int64_t i) {
  if (bitmap == nullptr) return true;
  const auto* bytes = static_cast<const std::uint8_t*>(bitmap);
  return ((bytes[i / 8] >> (i % 8)) & 1) != 0;
}

// Row `i` of the utf8 array `a` (offsets into data), checked.
std::string_view utf8_at(const ArrowArray& a, std::int64_t i) {
  if (a.n_buffers != 3 || a.buffers[1] == nullptr)
    fail("a utf8 array lacks offsets");
  const auto* offsets = static_cast<const std::int32_t*>(a.buffers[1]);
  const std::int64_t at = a.offset + i;
  if (offsets[at] < 0 || offsets[at + 1] < offsets[at]) {
    fail("a utf8 array's offsets go backwards");
  }
  const auto* data = static_cast<const char*>(a.buffers[2]);
  if (data == nullptr && offsets[at + 1] != offsets[at])
    fail("a utf8 array lacks data");
  return {data + offsets[at],
          static_cast<std::size_t>(offsets[at + 1] - offsets[at])};
}

// Appends row `i` of the column `a` of schema `s` to `out`: one of the
// column types the engine writes (dictionary int32 over utf8, float64,
// date32), each checked for what a consumer reads without checking.
void render_cell(const ArrowSchema& s, const ArrowArray& a, std::int64_t i,
                 std::string& out) {
  if (a.n_buffers < 2 || a.buffers == nullptr)
    fail("a column lacks its buffers");
  if ((s.flags & ARROW_FLAG_NULLABLE) == 0 && a.null_count != 0) {
    fail("a column that is not nullable holds nulls");
  }
  if (!valid_bit(a.buffers[0], a.offset + i)) {
    out += "null";
    return;
  }
  if (a.buffers[1] == nullptr) fail("a column lacks its values");
  const std::string_view format = s.format;
  if (format == "i" && s.dictionary != nullptr) {
    const std::int32_t index =
        static_cast<const std::int32_t*>(a.buffers[1])[a.offset + i];
    if (a.dictionary == nullptr || index < 0 || index >= a.dictionary->length) {
      fail("a dictionary index is out of range");
    }
    out += '"';
    out += utf8_at(*a.dictionary, index);
    out += '"';
  } else if (format == "g") {
    char number[32];
    std::snprintf(number, sizeof number, "%.17g",
                  static_cast<const double*>(a.buffers[1])[a.offset + i]);
    out += number;
  } else if (format == "tdD") {
    out += std::to_string(
        static_cast<const std::int32_t*>(a.buffers[1])[a.offset + i]);
  } else {
    fail("a column has a type the engine does not write");
  }
}

// The schema as text: each column's name and type.
std::string render_schema(const ArrowSchema& s) {
  if (std::string_view(s.format) != "+s") fail("the schema is not a struct");
  std::string out;
  for (std::int64_t c = 0; c < s.n_children; ++c) {
    out += c ? "," : "";
    out += s.children[c]->name;
    out += ':';
    out += s.children[c]->format;
  }
  return out + "\n";
}

// One batch as text, a line per row, its columns as the schema says.
std::string render_batch(const ArrowSchema& s, const ArrowArray& a) {
  if (a.length <= 0) fail("a batch is empty");
  if (a.n_children != s.n_children)
    fail("a batch and the schema differ in columns");
  std::string out;
  for (std::int64_t c = 0; c < a.n_children; ++c) {
    if (a.children[c]->length != a.length)
      fail("a column's length is not the batch's");
  }
  for (std::int64_t i = 0; i < a.length; ++i) {
    for (std::int64_t c = 0; c < a.n_children; ++c) {
      out += c ? "," : "";
      render_cell(*s.children[c], *a.children[c], i, out);
    }
    out += '\n';
  }
  return out;
}

// info() as text: what a reader of it relies on.
std::string render_info(const cubeflat::Info& info) {
  std::string out = "cells " + info.cell_count + "\n";
  for (const cubeflat::Info::Dimension& d : info.dimensions) {
    if (d.codes.size() != d.labels.size())
      fail("info() codes and labels differ in count");
    out += d.name + ":";
    for (std::size_t i = 0; i < d.labels.size(); ++i) {
      out += d.codes[i] + "=" + d.labels[i] + ";";
    }
    out += "\n";
  }
  for (const std::string& column : info.columns) out += column + ",";
  return out + "\n";
}

Outcome run(std::istream& in, const Options& o, Reader reader,
            std::size_t batch_rows) {
  Outcome r;
  std::ostringstream out;
  try {
    switch (reader) {
      case Reader::csv:
      case Reader::jsonstat:
        cubeflat::convert_stream_binary(in, out, o);
        break;
      case Reader::arrow: {
        cubeflat::BatchReader batches(in, o, batch_rows);
        Released<ArrowSchema> schema;
        batches.schema(&schema.value);
        r.columns = schema.value.n_children;
        out << render_schema(schema.value);
        for (;;) {
          Released<ArrowArray> batch;
          if (!batches.next(&batch.value)) {
            if (batch.value.release != nullptr)
              fail("next() gave a batch at the end");
            break;
          }
          if (batch.value.length > static_cast<std::int64_t>(batch_rows)) {
            fail("a batch is larger than asked for");
          }
          r.rows += batch.value.length;
          out << render_batch(schema.value, batch.value);
        }
        break;
      }
      case Reader::info: {
        const cubeflat::Info info = cubeflat::info(in, o);
        r.columns = static_cast<std::int64_t>(info.columns.size());
        out << render_info(info);
        break;
      }
    }
  } catch (const cubeflat::Error& e) {
    r.threw = true;
    r.error = e.what();
  }
  // Any other exception type escapes and libFuzzer reports it as a crash.
  r.text = out.str();
  return r;
}

// A JSON value at `pos` (skipping blanks around it); false when `text` is
// no JSON there. Deep nesting is refused, as the engine never writes it.
bool json_value(std::string_view text, std::size_t& pos, int depth = 0);

void json_blanks(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n' ||
                               text[pos] == '\r' || text[pos] == '\t')) {
    ++pos;
  }
}

bool json_string(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != '"') return false;
  ++pos;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos++]);
    if (c == '"') return true;
    if (c < 0x20) return false;
    if (c != '\\') continue;
    if (pos >= text.size()) return false;
    const char e = text[pos++];
    if (e == 'u') {
      for (int k = 0; k < 4; ++k, ++pos) {
        if (pos >= text.size() ||
            std::isxdigit(static_cast<unsigned char>(text[pos])) == 0) {
          return false;
        }
      }
    } else if (std::string_view("\"\\/bfnrt").find(e) ==
               std::string_view::npos) {
      return false;
    }
  }
  return false;
}

bool json_number(std::string_view text, std::size_t& pos) {
  const auto digits = [&] {
    const std::size_t from = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    return pos > from;
  };
  if (pos < text.size() && text[pos] == '-') ++pos;
  if (pos < text.size() && text[pos] == '0') {
    ++pos;
  } else if (!digits()) {
    return false;
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    if (!digits()) return false;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (!digits()) return false;
  }
  return true;
}

bool json_value(std::string_view text, std::size_t& pos, int depth) {
  if (depth > 64) return false;
  json_blanks(text, pos);
  if (pos >= text.size()) return false;
  const char c = text[pos];
  bool ok = true;
  if (c == '{' || c == '[') {
    const char close = c == '{' ? '}' : ']';
    ++pos;
    json_blanks(text, pos);
    if (pos < text.size() && text[pos] == close) {
      ++pos;
    } else {
      for (;;) {
        if (c == '{') {
          json_blanks(text, pos);
          if (!json_string(text, pos)) return false;
          json_blanks(text, pos);
          if (pos >= text.size() || text[pos++] != ':') return false;
        }
        if (!json_value(text, pos, depth + 1)) return false;
        if (pos >= text.size()) return false;
        if (text[pos] == close) {
          ++pos;
          break;
        }
        if (text[pos++] != ',') return false;
      }
    }
  } else if (c == '"') {
    ok = json_string(text, pos);
  } else if (text.substr(pos, 4) == "true" || text.substr(pos, 4) == "null") {
    pos += 4;
  } else if (text.substr(pos, 5) == "false") {
    pos += 5;
  } else {
    ok = json_number(text, pos);
  }
  json_blanks(text, pos);
  return ok;
}

bool is_json(std::string_view text) {
  std::size_t pos = 0;
  return json_value(text, pos) && pos == text.size();
}

// Field count of one CSV record starting at `pos`, or -1 when the quoting is
// malformed; `pos` ends after the record's line feed.
long record_fields(std::string_view csv, std::size_t& pos) {
  long fields = 1;
  while (pos < csv.size()) {
    if (csv[pos] == '"') {
      ++pos;
      for (;;) {
        if (pos >= csv.size()) return -1;
        if (csv[pos++] != '"') continue;
        if (pos < csv.size() && csv[pos] == '"') {
          ++pos;
          continue;
        }
        break;
      }
      if (pos >= csv.size() || (csv[pos] != ',' && csv[pos] != '\n')) {
        return -1;
      }
    } else {
      while (pos < csv.size() && csv[pos] != ',' && csv[pos] != '\n') {
        if (csv[pos] == '"') return -1;
        ++pos;
      }
      if (pos >= csv.size()) return -1;  // every record ends with a line feed
    }
    if (csv[pos++] == '\n') return fields;
    ++fields;
  }
  return -1;
}

// Checks that every record has the header's field count; gives that count
// (-1 without a header) and the number of rows after the header.
std::pair<long, std::int64_t> check_table_shape(const Outcome& r) {
  std::size_t pos = 0;
  long header_fields = -1;
  std::int64_t rows = 0;
  while (pos < r.text.size()) {
    const long n = record_fields(r.text, pos);
    if (n < 0) fail("output is not well-formed CSV", r, r);
    if (header_fields < 0) {
      header_fields = n;
    } else if (n != header_fields) {
      fail("a row's field count differs from the header's", r, r);
    } else {
      ++rows;
    }
  }
  return {header_fields, rows};
}

cubeflat::SelectMap parse_select_spec(std::string_view spec) {
  cubeflat::SelectMap select;
  std::size_t start = 0;
  while (start <= spec.size()) {
    std::size_t end = spec.find('\x1e', start);
    if (end == std::string_view::npos) end = spec.size();
    const std::string_view entry = spec.substr(start, end - start);
    std::vector<std::string> parts;
    std::size_t p = 0;
    for (;;) {
      const std::size_t q = entry.find('\x1f', p);
      parts.emplace_back(entry.substr(
          p, q == std::string_view::npos ? std::string_view::npos : q - p));
      if (q == std::string_view::npos) break;
      p = q + 1;
    }
    std::string name = std::move(parts.front());
    parts.erase(parts.begin());
    select.try_emplace(std::move(name), std::move(parts));
    start = end + 1;
  }
  return select;
}

// Reads the bytes of a generated cube's description one at a time; zeros
// once they run out.
class SpecReader {
 public:
  explicit SpecReader(std::string_view spec) : spec_(spec) {}
  unsigned next() {
    if (pos_ >= spec_.size()) return 0;
    return static_cast<unsigned char>(spec_[pos_++]);
  }

 private:
  std::string_view spec_;
  std::size_t pos_ = 0;
};

struct Twins {
  std::string dense;
  std::string keys;
};

// A label of its own per position; some hold a comma or blanks, one may be
// empty. Labels are given as the engine keeps them (trimmed).
std::string twin_label(std::size_t d, std::size_t i, unsigned style) {
  static constexpr const char* FORMS[] = {"p", "p, q", "p q",
                                          "",  "P;q",  "\xC3\xA9"};
  const std::string form = FORMS[(style + i) % 6];
  if (form.empty()) return i == 0 ? std::string() : "e" + std::to_string(i);
  return form + std::to_string(d) + "x" + std::to_string(i);
}

// `text` quoted; with `split`, written as two quoted parts on two lines.
std::string quoted(const std::string& text, bool split, const char* eol) {
  if (!split || text.size() < 2) return "\"" + text + "\"";
  const std::size_t half = text.size() / 2;
  return "\"" + text.substr(0, half) + "\"" + eol + "\"" + text.substr(half) +
         "\"";
}

// The cube described by `spec`: up to 3 STUB and 2 HEADING dimensions of 1
// to 4 positions, which STUB rows are present, the values, and the shape
// the KEYS twin is written in. The dense twin is written plainly: one
// statement per line, STUB first, LF, blanks between values, absent rows as
// zeros.
Twins make_twins(std::string_view spec) {
  SpecReader in(spec);
  const unsigned dims_byte = in.next();
  const std::size_t n_stub = 1 + dims_byte % 3;
  const std::size_t n_head = (dims_byte / 3) % 3;
  const unsigned shape = in.next();
  const bool bom = (shape & 0x01) != 0;
  const bool shared_lines = (shape & 0x02) != 0;
  const bool heading_first = (shape & 0x04) != 0;
  const bool split = (shape & 0x08) != 0;
  const char* const eol = (shape & 0x10) != 0 ? "\r\n" : "\n";
  const char* const value_gap = (shape & 0x20) != 0 ? "," : " ";
  const bool by_codes = (shape & 0x40) != 0;
  const char* const key_gap = (shape & 0x80) != 0 ? ", " : ",";

  std::vector<std::string> names;
  std::vector<std::vector<std::string>> labels;
  std::vector<std::vector<std::string>> codes;
  for (std::size_t d = 0; d < n_stub + n_head; ++d) {
    const std::size_t extent = 1 + in.next() % 4;
    names.push_back("dim " + std::to_string(d));
    labels.emplace_back();
    codes.emplace_back();
    const unsigned style = in.next();
    for (std::size_t i = 0; i < extent; ++i) {
      labels[d].push_back(twin_label(d, i, style));
      codes[d].push_back("c" + std::to_string(i));
    }
  }
  auto list = [&](const std::vector<std::string>& items, bool split_items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
      text += (i ? "," : "") + quoted(items[i], split_items, eol);
    }
    return text;
  };
  auto name_list = [&](std::size_t from, std::size_t to, bool split_items) {
    return list(std::vector<std::string>(
                    names.begin() + static_cast<std::ptrdiff_t>(from),
                    names.begin() + static_cast<std::ptrdiff_t>(to)),
                split_items);
  };
  // Statements of either twin, in order.
  auto statements = [&](bool keys_twin) {
    const bool s = keys_twin && split;
    std::vector<std::string> out;
    const std::string stub = "STUB=" + name_list(0, n_stub, s) + ";";
    const std::string head =
        "HEADING=" + name_list(n_stub, names.size(), s) + ";";
    const bool head_first = keys_twin && heading_first;
    if (head_first && n_head > 0) out.push_back(head);
    out.push_back(stub);
    if (!head_first && n_head > 0) out.push_back(head);
    for (std::size_t d = 0; d < names.size(); ++d) {
      out.push_back("VALUES(\"" + names[d] + "\")=" + list(labels[d], s) + ";");
      out.push_back("CODES(\"" + names[d] + "\")=" + list(codes[d], s) + ";");
      if (keys_twin && d < n_stub) {
        out.push_back("KEYS(\"" + names[d] +
                      "\")=" + (by_codes ? "CODES;" : "VALUES;"));
      }
    }
    return out;
  };

  Twins t;
  for (const std::string& statement : statements(false))
    t.dense += statement + "\n";
  t.dense += "DATA=\n";
  if (bom) t.keys += "\xEF\xBB\xBF";
  const std::vector<std::string> keys_statements = statements(true);
  for (std::size_t i = 0; i < keys_statements.size(); ++i) {
    t.keys += keys_statements[i];
    t.keys += shared_lines ? (i % 2 ? " " : "") : eol;
  }
  t.keys += shared_lines ? "DATA=" : std::string("DATA=") + eol;

  static constexpr const char* VALUES[] = {
      "1", "22", "-3.5", ".", "\".\"", "\"..\"", "-", "4e2", "x\"y", "0"};
  std::size_t head_cells = 1;
  for (std::size_t d = n_stub; d < names.size(); ++d)
    head_cells *= labels[d].size();
  std::vector<std::size_t> pos(n_stub, 0);
  for (;;) {
    const bool present = (in.next() & 3) != 0;
    std::string dense_row;
    std::string keys_row;
    for (std::size_t j = 0; j < head_cells; ++j) {
      const char* const value = present ? VALUES[in.next() % 10] : "0";
      dense_row += (j ? " " : "");
      dense_row += value;
      keys_row += (j ? value_gap : "");
      keys_row += value;
    }
    t.dense += dense_row + "\n";
    if (present) {
      for (std::size_t d = 0; d < n_stub; ++d) {
        t.keys +=
            (d ? key_gap : "") +
            quoted(by_codes ? codes[d][pos[d]] : labels[d][pos[d]], false, eol);
      }
      t.keys += "," + keys_row + eol;
    }
    std::size_t d = n_stub;
    while (d-- > 0 && ++pos[d] == labels[d].size()) pos[d] = 0;
    if (d == static_cast<std::size_t>(-1)) break;
  }
  return t;
}

// Puts filler right after the first "DATA=", so that the first data tokens
// start just before the 65536-byte read boundary; an 'x' filler makes one
// token longer than a whole read.
std::string pad_data(std::string_view px, std::uint8_t p) {
  static constexpr char FILLERS[] = {' ', '\n', '\r', ';', '\t', 'x', '"', ','};
  const char filler = FILLERS[p & 7];
  std::size_t length = READ_BOUNDARY - 32 + (p >> 3);
  if (filler == 'x' && (p & 0x80) != 0) length += READ_BOUNDARY;
  std::string padded(px);
  const std::size_t at = padded.find("DATA=");
  if (at == std::string::npos) return padded;
  padded.insert(at + 5, length, filler);
  return padded;
}

// An error message without the place in the input (" (line 3, column
// 7)") and the input offset that some messages end with.
std::string without_place(std::string error) {
  const std::size_t place = error.rfind(" (line ");
  if (place != std::string::npos && error.back() == ')') error.erase(place);
  const std::size_t at = error.rfind(" at offset ");
  return at == std::string::npos ? error : error.substr(0, at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Options o;
  std::uint8_t flags = 0x02;
  if (!input.empty()) {
    flags = static_cast<std::uint8_t>(input[0]);
    input.remove_prefix(1);
  }
  std::uint8_t text = 0;
  if (!input.empty()) {
    text = static_cast<std::uint8_t>(input[0]);
    input.remove_prefix(1);
  }
  o.encoding = ENCODINGS[text & 7];
  o.markers = MARKERS[(text >> 3) & 3];
  o.language = LANGUAGES[(text >> 5) & 3];
  Reader reader = Reader::csv;
  std::size_t batch_rows = cubeflat::BatchReader::DEFAULT_BATCH_ROWS;
  if ((text & 0x80) != 0 && !input.empty()) {
    const auto writer = static_cast<std::uint8_t>(input[0]);
    input.remove_prefix(1);
    reader = static_cast<Reader>(writer & 3);
    if (reader == Reader::jsonstat) o.format = Options::Format::jsonstat;
    if ((writer & 0x04) != 0) o.contents = Options::Contents::columns;
    if ((writer & 0x08) != 0) o.time = Options::Time::date;
    batch_rows = BATCH_ROWS[(writer >> 4) & 3];
  }
  o.include_codes = (flags & 0x01) != 0;
  o.include_labels = (flags & 0x02) != 0;
  o.skip_empty = (flags & 0x04) != 0;
  const unsigned variant = (flags >> 4) & 7;
  std::uint8_t pad = 0;
  const bool padded = (flags & 0x80) != 0 && !input.empty();
  if (padded) {
    pad = static_cast<std::uint8_t>(input[0]);
    input.remove_prefix(1);
  }
  if ((flags & 0x08) != 0) {
    const std::size_t end = std::min(input.find('\0'), input.size());
    o.select = parse_select_spec(input.substr(0, end));
    input.remove_prefix(std::min(end + 1, input.size()));
  }
  std::string px;
  if (!input.empty() && input[0] == '\x1c') {
    const Twins twins = make_twins(input.substr(1));
    std::istringstream dense_in(twins.dense);
    const Outcome dense = run(dense_in, o, reader, batch_rows);
    std::istringstream keys_in(twins.keys);
    const Outcome keys = run(keys_in, o, reader, batch_rows);
    // The two files place their bytes differently, so a fault has another
    // offset and place in each; read as UTF-16 they are not PX at all.
    const bool as_utf16 = o.encoding.compare(0, 6, "utf-16") == 0;
    if (!as_utf16 &&
        (dense.text != keys.text || dense.threw != keys.threw ||
         without_place(dense.error) != without_place(keys.error))) {
      fail("a KEYS file and its dense twin differ", dense, keys);
    }
    px = padded ? pad_data(twins.keys, pad) : twins.keys;
  } else {
    px = padded ? pad_data(input, pad) : std::string(input);
  }

  std::istringstream whole(px);
  const Outcome reference = run(whole, o, reader, batch_rows);
  if (reader == Reader::csv) check_table_shape(reference);
  if (!o.encoding.empty() && reader != Reader::info &&
      charset::find_invalid_utf8(reference.text) != charset::NPOS) {
    fail("an encoding was set and the output is not UTF-8", reference,
         reference);
  }
  if (reader == Reader::jsonstat && !reference.threw) {
    if (charset::find_invalid_utf8(reference.text) != charset::NPOS) {
      fail("JSON-stat output is not UTF-8", reference, reference);
    }
    if (!is_json(reference.text))
      fail("JSON-stat output is not JSON", reference, reference);
  }
  if (reader == Reader::arrow || reader == Reader::info) {
    // The CSV of the same options has the same columns, and the same rows.
    Options as_csv = o;
    as_csv.format = Options::Format::csv;
    std::istringstream csv_in(px);
    const Outcome csv = run(csv_in, as_csv, Reader::csv, batch_rows);
    const auto [header_fields, csv_rows] = check_table_shape(csv);
    // Without a dimension column the CSV still writes a comma before
    // `value`: an empty first field that the table does not have.
    const bool no_dimension_column =
        csv.text.rfind(',', 0) == 0 && header_fields == reference.columns + 1;
    if (!reference.threw && header_fields >= 0 &&
        header_fields != reference.columns && !no_dimension_column) {
      fail("the CSV header and the columns differ in count", csv, reference);
    }
    if (reader == Reader::arrow && !reference.threw && !csv.threw &&
        csv_rows != reference.rows) {
      fail("the CSV and the Arrow batches differ in rows", csv, reference);
    }
    if (reader == Reader::info && reference.threw && !csv.threw) {
      fail("info() failed where the CSV did not", csv, reference);
    }
  }
  if (reference.threw && reference.error == MSG_READ_INPUT) {
    fail("a string stream reported a read error", reference, reference);
  }

  static constexpr std::size_t STEPS[] = {0, 0, 1, 7, 4096, 65537, 1, 7};
  if (STEPS[variant] == 0) return 0;
  const bool fail_at_end = variant >= 6;
  ShortReadBuf buf(px, STEPS[variant], fail_at_end);
  std::istream short_reads(&buf);
  const Outcome other = run(short_reads, o, reader, batch_rows);

  // UTF-16 input is decoded in blocks read ahead of the engine, so a read
  // error at the end can surface before rows that the engine has not yet
  // asked for, even before the header, or before a decoding error.
  const bool read_ahead =
      o.encoding == "utf-16" || (o.encoding == "auto" && px.size() >= 2 &&
                                 (px.compare(0, 2, "\xFF\xFE") == 0 ||
                                  px.compare(0, 2, "\xFE\xFF") == 0));
  if (fail_at_end && (reader == Reader::jsonstat || reader == Reader::info)) {
    // A JSON-stat document has no rows to end in, and info() stops at the
    // data section: only the read error itself is checked.
    if (reference.threw &&
        reference.error.compare(0, MSG_NO_DATA.size(), MSG_NO_DATA) == 0 &&
        (!other.threw || other.error != MSG_READ_INPUT)) {
      fail("a read error was reported as a missing DATA= line", reference,
           other);
    }
    if (reader == Reader::jsonstat && !other.threw) {
      fail("a read error went unnoticed", reference, other);
    }
  } else if (fail_at_end && read_ahead) {
    if (other.threw && other.error != MSG_READ_INPUT &&
        other.error != reference.error) {
      fail("a read error gave an unrelated error", reference, other);
    }
    if (!other.threw && other.text != reference.text) {
      fail("a read error changed the output", reference, other);
    }
    if (reference.text.compare(0, other.text.size(), other.text) != 0) {
      fail("a read error left a table that is not a prefix of the full one",
           reference, other);
    }
  } else if (!fail_at_end) {
    if (other.text != reference.text) {
      fail("short reads changed the output", reference, other);
    }
    if (other.threw != reference.threw || other.error != reference.error) {
      fail("short reads changed the error", reference, other);
    }
  } else if (reference.threw &&
             reference.error.compare(0, MSG_NO_DATA.size(), MSG_NO_DATA) == 0) {
    // With or without a hint on why (an open quote, UTF-16 bytes).
    if (!other.threw || other.error != MSG_READ_INPUT || !other.text.empty()) {
      fail("a read error was reported as a missing DATA= line", reference,
           other);
    }
  } else if (reference.threw && other.threw && other.error == MSG_READ_INPUT &&
             reference.error.compare(0, MSG_INVALID_INPUT.size(),
                                     MSG_INVALID_INPUT) == 0) {
    // The invalid byte was in the bytes the failed read took with it.
    if (reference.text.compare(0, other.text.size(), other.text) != 0) {
      fail("a read error left a table that is not a prefix of the full one",
           reference, other);
    }
  } else if (reference.threw && other.threw && other.error == reference.error) {
    // An error found before the end of the input.
    if (other.text != reference.text) {
      fail("a read error changed an earlier error's output", reference, other);
    }
  } else if (!other.threw) {
    // Every conversion reads to the end of its input, where the read fails.
    fail("a read error went unnoticed", reference, other);
  } else if (other.error != MSG_READ_INPUT) {
    fail("a read error gave an unrelated error", reference, other);
  } else if (other.text.empty() ||
             reference.text.compare(0, other.text.size(), other.text) != 0 ||
             (!other.text.empty() && other.text.back() != '\n')) {
    // The read that failed takes its bytes with it (std::istream reports no
    // count for it), so rows may be missing, but only whole rows at the end;
    // the header was written before any data was read. An error that only
    // the end of the input shows (a short count) gives way to the read
    // error.
    fail("a read error left a table that is not a prefix of the full one",
         reference, other);
  }
  return 0;
}
