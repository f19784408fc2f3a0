// libFuzzer target: any bytes, any options, any select map must end in a
// complete CSV table or a std::runtime_error; never a crash, a hang, a leak
// or another exception type.
//
// Input layout (every byte string is a valid input):
//   byte 0      flags: bit 0 include_codes, bit 1 include_labels,
//               bit 2 skip_empty, bit 3 a select map follows,
//               bits 4-6 how the input stream delivers its bytes,
//               bit 7 a padding byte follows
//   byte 1      text options: bits 0-2 the encoding (none, auto, utf-8,
//               cp1252, iso-8859-15, windows-1251, cp850, utf-16),
//               bits 3-4 markers (keep, empty, flag, keep), bits 5-6 the
//               language (none, en, sv, fi)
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
// Besides "does not crash" the target checks what must hold for every
// input: every CSV record has as many fields as the header, a stream that
// hands out a few bytes per read gives exactly the same result as one that
// hands out everything, a read error at the end of the input is never
// reported as success nor as a missing DATA= line and leaves whole rows
// only, the two forms of a generated cube give the same result, and
// with an encoding set every output byte is UTF-8.

#include <algorithm>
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
#include "utils/charset.h"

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

struct Outcome {
  std::string csv;
  bool threw = false;
  std::string error;
};

[[noreturn]] void fail(const char* what, const Outcome& a, const Outcome& b) {
  std::fprintf(stderr,
               "cubeflat fuzz check failed: %s\n"
               "first: threw=%d error='%s' csv=%zu bytes\n"
               "second: threw=%d error='%s' csv=%zu bytes\n",
               what, a.threw, a.error.c_str(), a.csv.size(), b.threw,
               b.error.c_str(), b.csv.size());
  std::abort();
}

Outcome run(std::istream& in, const Options& o) {
  Outcome r;
  std::ostringstream out;
  try {
    cubeflat::convert_stream_binary(in, out, o);
  } catch (const std::runtime_error& e) {
    r.threw = true;
    r.error = e.what();
  }
  // Any other exception type escapes and libFuzzer reports it as a crash.
  r.csv = out.str();
  return r;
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

void check_table_shape(const Outcome& r) {
  std::size_t pos = 0;
  long header_fields = -1;
  while (pos < r.csv.size()) {
    const long n = record_fields(r.csv, pos);
    if (n < 0) fail("output is not well-formed CSV", r, r);
    if (header_fields < 0) {
      header_fields = n;
    } else if (n != header_fields) {
      fail("a row's field count differs from the header's", r, r);
    }
  }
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
      parts.emplace_back(entry.substr(p, q == std::string_view::npos
                                             ? std::string_view::npos
                                             : q - p));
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
  static constexpr const char* FORMS[] = {"p", "p, q", "p q", "", "P;q", "\xC3\xA9"};
  const std::string form = FORMS[(style + i) % 6];
  if (form.empty()) return i == 0 ? std::string() : "e" + std::to_string(i);
  return form + std::to_string(d) + "x" + std::to_string(i);
}

// `text` quoted; with `split`, written as two quoted parts on two lines.
std::string quoted(const std::string& text, bool split, const char* eol) {
  if (!split || text.size() < 2) return "\"" + text + "\"";
  const std::size_t half = text.size() / 2;
  return "\"" + text.substr(0, half) + "\"" + eol + "\"" + text.substr(half) + "\"";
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
    return list(std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(from),
                                         names.begin() + static_cast<std::ptrdiff_t>(to)),
                split_items);
  };
  // Statements of either twin, in order.
  auto statements = [&](bool keys_twin) {
    const bool s = keys_twin && split;
    std::vector<std::string> out;
    const std::string stub = "STUB=" + name_list(0, n_stub, s) + ";";
    const std::string head = "HEADING=" + name_list(n_stub, names.size(), s) + ";";
    const bool head_first = keys_twin && heading_first;
    if (head_first && n_head > 0) out.push_back(head);
    out.push_back(stub);
    if (!head_first && n_head > 0) out.push_back(head);
    for (std::size_t d = 0; d < names.size(); ++d) {
      out.push_back("VALUES(\"" + names[d] + "\")=" + list(labels[d], s) + ";");
      out.push_back("CODES(\"" + names[d] + "\")=" + list(codes[d], s) + ";");
      if (keys_twin && d < n_stub) {
        out.push_back("KEYS(\"" + names[d] + "\")=" +
                      (by_codes ? "CODES;" : "VALUES;"));
      }
    }
    return out;
  };

  Twins t;
  for (const std::string& statement : statements(false)) t.dense += statement + "\n";
  t.dense += "DATA=\n";
  if (bom) t.keys += "\xEF\xBB\xBF";
  const std::vector<std::string> keys_statements = statements(true);
  for (std::size_t i = 0; i < keys_statements.size(); ++i) {
    t.keys += keys_statements[i];
    t.keys += shared_lines ? (i % 2 ? " " : "") : eol;
  }
  t.keys += shared_lines ? "DATA=" : std::string("DATA=") + eol;

  static constexpr const char* VALUES[] = {"1", "22", "-3.5", ".", "\".\"",
                                           "\"..\"", "-", "4e2", "x\"y", "0"};
  std::size_t head_cells = 1;
  for (std::size_t d = n_stub; d < names.size(); ++d) head_cells *= labels[d].size();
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
        t.keys += (d ? key_gap : "") +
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
    const Outcome dense = run(dense_in, o);
    std::istringstream keys_in(twins.keys);
    const Outcome keys = run(keys_in, o);
    // The two files place their bytes differently, so a fault has another
    // offset and place in each; read as UTF-16 they are not PX at all.
    const bool as_utf16 = o.encoding.compare(0, 6, "utf-16") == 0;
    if (!as_utf16 &&
        (dense.csv != keys.csv || dense.threw != keys.threw ||
         without_place(dense.error) != without_place(keys.error))) {
      fail("a KEYS file and its dense twin differ", dense, keys);
    }
    px = padded ? pad_data(twins.keys, pad) : twins.keys;
  } else {
    px = padded ? pad_data(input, pad) : std::string(input);
  }

  std::istringstream whole(px);
  const Outcome reference = run(whole, o);
  check_table_shape(reference);
  if (!o.encoding.empty() &&
      charset::find_invalid_utf8(reference.csv) != charset::NPOS) {
    fail("an encoding was set and the output is not UTF-8", reference,
         reference);
  }
  if (reference.threw && reference.error == MSG_READ_INPUT) {
    fail("a string stream reported a read error", reference, reference);
  }

  static constexpr std::size_t STEPS[] = {0, 0, 1, 7, 4096, 65537, 1, 7};
  if (STEPS[variant] == 0) return 0;
  const bool fail_at_end = variant >= 6;
  ShortReadBuf buf(px, STEPS[variant], fail_at_end);
  std::istream short_reads(&buf);
  const Outcome other = run(short_reads, o);

  // UTF-16 input is decoded in blocks read ahead of the engine, so a read
  // error at the end can surface before rows that the engine has not yet
  // asked for, even before the header, or before a decoding error.
  const bool read_ahead =
      o.encoding == "utf-16" ||
      (o.encoding == "auto" && px.size() >= 2 &&
       (px.compare(0, 2, "\xFF\xFE") == 0 ||
        px.compare(0, 2, "\xFE\xFF") == 0));
  if (fail_at_end && read_ahead) {
    if (other.threw && other.error != MSG_READ_INPUT &&
        other.error != reference.error) {
      fail("a read error gave an unrelated error", reference, other);
    }
    if (!other.threw && other.csv != reference.csv) {
      fail("a read error changed the output", reference, other);
    }
    if (reference.csv.compare(0, other.csv.size(), other.csv) != 0) {
      fail("a read error left a table that is not a prefix of the full one",
           reference, other);
    }
  } else if (!fail_at_end) {
    if (other.csv != reference.csv) {
      fail("short reads changed the output", reference, other);
    }
    if (other.threw != reference.threw || other.error != reference.error) {
      fail("short reads changed the error", reference, other);
    }
  } else if (reference.threw &&
             reference.error.compare(0, MSG_NO_DATA.size(), MSG_NO_DATA) == 0) {
    // With or without a hint on why (an open quote, UTF-16 bytes).
    if (!other.threw || other.error != MSG_READ_INPUT || !other.csv.empty()) {
      fail("a read error was reported as a missing DATA= line", reference,
           other);
    }
  } else if (reference.threw && other.threw &&
             other.error == MSG_READ_INPUT &&
             reference.error.compare(0, MSG_INVALID_INPUT.size(),
                                     MSG_INVALID_INPUT) == 0) {
    // The invalid byte was in the bytes the failed read took with it.
    if (reference.csv.compare(0, other.csv.size(), other.csv) != 0) {
      fail("a read error left a table that is not a prefix of the full one",
           reference, other);
    }
  } else if (reference.threw && other.threw && other.error == reference.error) {
    // An error found before the end of the input.
    if (other.csv != reference.csv) {
      fail("a read error changed an earlier error's output", reference, other);
    }
  } else if (!other.threw) {
    // Every conversion reads to the end of its input, where the read fails.
    fail("a read error went unnoticed", reference, other);
  } else if (other.error != MSG_READ_INPUT) {
    fail("a read error gave an unrelated error", reference, other);
  } else if (other.csv.empty() ||
             reference.csv.compare(0, other.csv.size(), other.csv) != 0 ||
             (!other.csv.empty() && other.csv.back() != '\n')) {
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
