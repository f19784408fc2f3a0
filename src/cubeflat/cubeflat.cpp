#include "cubeflat/cubeflat.h"

#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "utils/text.h"

namespace {

// Every message the engine throws; only dimension names, values and counts
// are ever appended, never a path or a position.
constexpr const char* ERROR_NO_DATA = "DATA= section not found in PX file";
constexpr const char* ERROR_COUNT_MISMATCH =
    "VALUES and CODES count mismatch for dimension '";
constexpr const char* ERROR_EMPTY_VALUES = "VALUES list is empty for dimension '";
constexpr const char* ERROR_EMPTY_CODES = "CODES list is empty for dimension '";
constexpr const char* ERROR_SELECT_UNKNOWN = "select filter references unknown ";
constexpr const char* ERROR_OPEN_INPUT = "Failed to open input file";
constexpr const char* ERROR_OPEN_OUTPUT = "Failed to open output file";
constexpr const char* ERROR_SAME_FILE = "Input and output are the same file";
constexpr const char* ERROR_READ_INPUT = "Failed to read input file";
constexpr const char* ERROR_WRITE_OUTPUT = "Failed to write output file";

constexpr std::string_view DATA_KEYWORD = "DATA=";

// Bytes requested by each read of the data section.
constexpr std::size_t READ_CHUNK = 65536;
// Rows are gathered into blocks of exactly this size before they reach the
// output stream: one stream call per block instead of one per row, and
// page-aligned writes once they reach a file.
constexpr std::size_t WRITE_BLOCK = 65536;
// Room past the end of a read for a sentinel and for 16-byte loads.
constexpr std::size_t SCAN_PADDING = 32;

using StringList = std::vector<std::string>;
// Node-based, so references to the lists stay valid while entries are added.
using ListMap = std::unordered_map<std::string, StringList>;

// Whitespace and the semicolon separate data values; every other byte,
// quotes and commas included, belongs to a value.
constexpr std::array<bool, 256> TOKEN_DELIM = [] {
  std::array<bool, 256> table{};
  for (const char c : {' ', '\t', '\n', '\r', ';'}) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}();

inline bool is_token_delim(char c) {
  return TOKEN_DELIM[static_cast<unsigned char>(c)];
}

constexpr std::array<bool, 256> CSV_SPECIAL = [] {
  std::array<bool, 256> table{};
  for (const char c : {',', '\n', '"'}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// Reads one physical line into `line`, without its ending (LF, CR or CR LF).
// Returns false only when the input is exhausted before the line's first
// byte. With `stop_after_data_keyword`, a line that begins with "DATA=" is
// cut right after the keyword so that the rest of it stays in `in`: values
// may follow the keyword on the same line.
bool read_logical_line(std::istream& in, std::string& line,
                       bool stop_after_data_keyword) {
  line.clear();
  int c = in.get();
  if (c == std::char_traits<char>::eof()) return false;
  while (c != std::char_traits<char>::eof() && c != '\n') {
    if (c == '\r') {
      if (in.peek() == '\n') in.get();
      break;
    }
    line.push_back(static_cast<char>(c));
    if (stop_after_data_keyword && line.size() == DATA_KEYWORD.size() &&
        line == DATA_KEYWORD) {
      break;
    }
    c = in.get();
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

struct DimensionTables {
  StringList dimensions;
  ListMap dimension_values;
  ListMap dimension_codes;
};

void process_statement(const std::string& statement, DimensionTables& tables) {
  const std::size_t pos = statement.find('=');
  if (pos == std::string::npos) return;
  const std::string_view key =
      trim_view(std::string_view(statement).substr(0, pos));
  if (key == "STUB" || key == "HEADING") {
    for (const std::string_view name :
         split_quoted_list_sv(std::string_view(statement).substr(pos + 1))) {
      tables.dimensions.emplace_back(name);
    }
    return;
  }
  std::string dim;
  StringList items;
  if (parse_dimension_list_statement(statement, "VALUES", dim, items)) {
    tables.dimension_values.try_emplace(std::move(dim), std::move(items));
  } else if (parse_dimension_list_statement(statement, "CODES", dim, items)) {
    tables.dimension_codes.try_emplace(std::move(dim), std::move(items));
  }
}

// Reads statements up to the "DATA=" keyword and leaves `in` on the byte
// right after it. Throws when the input ends first.
DimensionTables read_metadata(std::istream& in) {
  DimensionTables tables;
  std::string line;
  std::string statement;
  bool found_data = false;
  bool meta_in_quotes = false;
  while (read_logical_line(in, line, !meta_in_quotes)) {
    if (!meta_in_quotes && line.compare(0, DATA_KEYWORD.size(), DATA_KEYWORD) == 0) {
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
    process_statement(statement, tables);
    statement.clear();
  }
  if (!found_data) {
    // A read error is not the end of the input: say which it was.
    throw std::runtime_error(in.bad() ? ERROR_READ_INPUT : ERROR_NO_DATA);
  }
  return tables;
}

// Per dimension, the label and code lists of the output and their escaped
// forms, which every row is assembled from.
struct ColumnLayout {
  StringList names;  // normalised dimension names
  std::vector<const StringList*> value_refs;
  std::vector<const StringList*> code_refs;
  std::vector<std::uint64_t> extents;  // label count of each dimension
  std::vector<StringList> escaped_value_refs;
  std::vector<StringList> escaped_code_refs;
};

void check_list_counts(const DimensionTables& tables, const StringList& names) {
  for (const std::string& nd : names) {
    const auto values = tables.dimension_values.find(nd);
    const auto codes = tables.dimension_codes.find(nd);
    if (values == tables.dimension_values.end() ||
        codes == tables.dimension_codes.end() ||
        values->second.size() == codes->second.size()) {
      continue;
    }
    throw std::runtime_error(ERROR_COUNT_MISMATCH + nd + "': " +
                             std::to_string(values->second.size()) +
                             " values vs " +
                             std::to_string(codes->second.size()) + " codes");
  }
}

// A dimension needs at least one position: its labels, or without VALUES
// the first entry of its CODES.
void check_lists_not_empty(const DimensionTables& tables,
                           const StringList& names) {
  for (const std::string& nd : names) {
    const auto values = tables.dimension_values.find(nd);
    if (values != tables.dimension_values.end()) {
      if (values->second.empty()) {
        throw std::runtime_error(ERROR_EMPTY_VALUES + nd + "'");
      }
      continue;
    }
    const auto codes = tables.dimension_codes.find(nd);
    if (codes != tables.dimension_codes.end() && codes->second.empty()) {
      throw std::runtime_error(ERROR_EMPTY_CODES + nd + "'");
    }
  }
}

std::string header_row(const StringList& names, bool include_codes,
                       bool include_labels) {
  std::string header;
  bool first_col = true;
  for (const std::string& nd : names) {
    if (!include_codes && !include_labels) continue;
    if (!first_col) header.push_back(',');
    if (include_codes && include_labels) {
      header += csv_escape(nd + "_code");
      header.push_back(',');
      header += csv_escape(nd + "_label");
    } else {
      header += csv_escape(nd);
    }
    first_col = false;
  }
  header.push_back(',');
  header += csv_escape("value");
  header.push_back('\n');
  return header;
}

StringList escape_all(const StringList& fields) {
  StringList escaped;
  escaped.reserve(fields.size());
  for (const std::string& field : fields) escaped.push_back(csv_escape(field));
  return escaped;
}

// Fixes every dimension's label and code list. A dimension without VALUES
// has one position labelled with its own name; one without CODES uses its
// labels as codes. Adds entries to `tables.dimension_values` for the first.
ColumnLayout build_layout(DimensionTables& tables, StringList names) {
  ColumnLayout layout;
  layout.names = std::move(names);
  const std::size_t n_dims = layout.names.size();
  layout.value_refs.reserve(n_dims);
  layout.code_refs.reserve(n_dims);
  for (const std::string& nd : layout.names) {
    auto values = tables.dimension_values.find(nd);
    if (values == tables.dimension_values.end()) {
      values = tables.dimension_values.emplace(nd, StringList{nd}).first;
    }
    layout.value_refs.push_back(&values->second);
    const auto codes = tables.dimension_codes.find(nd);
    layout.code_refs.push_back(codes == tables.dimension_codes.end()
                                   ? &values->second
                                   : &codes->second);
  }
  layout.extents.reserve(n_dims);
  layout.escaped_value_refs.reserve(n_dims);
  layout.escaped_code_refs.reserve(n_dims);
  for (std::size_t d = 0; d < n_dims; ++d) {
    layout.extents.push_back(layout.value_refs[d]->size());
    layout.escaped_value_refs.push_back(escape_all(*layout.value_refs[d]));
    layout.escaped_code_refs.push_back(escape_all(*layout.code_refs[d]));
  }
  return layout;
}

struct RowFilter {
  bool has_filter = false;
  std::vector<std::vector<unsigned char>> keep_masks;
  std::size_t unkept_dims = 0;
};

std::string join(const StringList& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += parts[i];
  }
  return joined;
}

// Resolves the caller's selection into one keep mask per dimension. Every
// name and value that matches nothing is gathered into a single error.
RowFilter resolve_select(const cubeflat::SelectMap& select,
                         const ColumnLayout& layout) {
  const std::size_t n_dims = layout.names.size();
  RowFilter filter;
  filter.has_filter = !select.empty();
  filter.keep_masks.resize(n_dims);
  if (!filter.has_filter) return filter;

  std::unordered_map<std::string, std::unordered_set<std::string>> select_sets;
  for (const auto& [name, wanted] : select) {
    select_sets.try_emplace(normalize(name), wanted.begin(), wanted.end());
  }

  StringList unmatched_values;
  for (std::size_t d = 0; d < n_dims; ++d) {
    const std::string& nd = layout.names[d];
    const StringList& labels = *layout.value_refs[d];
    const StringList& codes = *layout.code_refs[d];
    const std::size_t dim_size = labels.size();
    const auto entry = select_sets.find(nd);
    if (entry == select_sets.end()) {
      filter.keep_masks[d].assign(dim_size, 1);
      continue;
    }
    const std::unordered_set<std::string>& wanted = entry->second;
    filter.keep_masks[d].assign(dim_size, 0);
    std::unordered_set<std::string> matched;
    for (std::size_t i = 0; i < dim_size; ++i) {
      if (wanted.count(codes[i]) != 0) {
        filter.keep_masks[d][i] = 1;
        matched.insert(codes[i]);
      }
      if (wanted.count(labels[i]) != 0) {
        filter.keep_masks[d][i] = 1;
        matched.insert(labels[i]);
      }
    }
    for (const std::string& w : wanted) {
      if (matched.count(w) == 0) unmatched_values.push_back(nd + "=" + w);
    }
  }

  StringList unknown_dims;
  for (const auto& [name, wanted] : select_sets) {
    if (std::find(layout.names.begin(), layout.names.end(), name) ==
        layout.names.end()) {
      unknown_dims.push_back(name);
    }
  }

  if (!unknown_dims.empty() || !unmatched_values.empty()) {
    std::string message = ERROR_SELECT_UNKNOWN;
    if (!unknown_dims.empty()) message += "dimension(s): " + join(unknown_dims);
    if (!unknown_dims.empty() && !unmatched_values.empty()) message += "; ";
    if (!unmatched_values.empty()) {
      message += "value(s): " + join(unmatched_values);
    }
    throw std::runtime_error(message);
  }

  for (const std::vector<unsigned char>& mask : filter.keep_masks) {
    if (mask[0] == 0) ++filter.unkept_dims;
  }
  return filter;
}

// Steps to the next cell, last dimension fastest. Returns true when every
// position has wrapped back to 0: the cube is complete.
bool advance_indices(std::vector<std::uint64_t>& indices,
                     const std::vector<std::uint64_t>& extents) {
  for (std::size_t d = indices.size(); d-- > 0;) {
    if (++indices[d] < extents[d]) return false;
    indices[d] = 0;
  }
  return true;
}

// As advance_indices, and keeps `unkept_dims` equal to the number of
// dimensions whose position the filter drops, touching only the dimensions
// that moved.
bool advance_indices_filtered(
    std::vector<std::uint64_t>& indices,
    const std::vector<std::uint64_t>& extents,
    const std::vector<std::vector<unsigned char>>& keep_masks,
    std::size_t& unkept_dims) {
  for (std::size_t d = indices.size(); d-- > 0;) {
    const std::uint64_t old_idx = indices[d];
    const std::uint64_t new_idx =
        old_idx + 1 < extents[d] ? old_idx + 1 : 0;
    if (keep_masks[d][old_idx] == 0) --unkept_dims;
    if (keep_masks[d][new_idx] == 0) ++unkept_dims;
    indices[d] = new_idx;
    if (new_idx != 0) return false;
  }
  return true;
}

// "." and "\".\"" mark a missing value; nothing else does.
bool is_empty_data_value(std::string_view value) {
  return value == "." || value == "\".\"";
}

// Gathers rows and hands them to the output stream in blocks of WRITE_BLOCK
// bytes (the last one shorter, a row longer than a block whole), so the
// stream sees one call per block.
class BlockWriter {
 public:
  explicit BlockWriter(std::ostream& out)
      : out_(out), block_(2 * WRITE_BLOCK) {}

  // Room for `n` more bytes; write them, then call commit().
  char* reserve(std::size_t n) {
    if (used_ + n > block_.size()) {
      flush();
      if (n > block_.size()) block_.resize(n);
    }
    return block_.data() + used_;
  }

  void commit(const char* end) {
    const std::size_t row_start = used_;
    used_ = static_cast<std::size_t>(end - block_.data());
    if (used_ < WRITE_BLOCK) return;
    if (used_ - row_start >= WRITE_BLOCK) {
      flush();  // a row longer than a block goes out whole
      return;
    }
    out_.write(block_.data(), static_cast<std::streamsize>(WRITE_BLOCK));
    used_ -= WRITE_BLOCK;
    std::memmove(block_.data(), block_.data() + WRITE_BLOCK, used_);
  }

  void flush() {
    if (used_ == 0) return;
    out_.write(block_.data(), static_cast<std::streamsize>(used_));
    used_ = 0;
  }

 private:
  std::ostream& out_;
  std::vector<char> block_;
  std::size_t used_ = 0;
};

// Copies n bytes, N <= n <= 2N, as two fixed-size moves that may overlap.
template <std::size_t N>
inline void copy_overlapping(char* dst, const char* src, std::size_t n) {
  char head[N];
  char tail[N];
  std::memcpy(head, src, N);
  std::memcpy(tail, src + n - N, N);
  std::memcpy(dst, head, N);
  std::memcpy(dst + n - N, tail, N);
}

// Row fields are mostly short: copying them with a few fixed-size moves
// beats a call into memcpy for every field.
inline char* copy_bytes(char* dst, std::string_view bytes) {
  const char* src = bytes.data();
  const std::size_t n = bytes.size();
  if (n > 64) {
    std::memcpy(dst, src, n);
  } else if (n >= 32) {
    copy_overlapping<32>(dst, src, n);
  } else if (n >= 16) {
    copy_overlapping<16>(dst, src, n);
  } else if (n >= 8) {
    copy_overlapping<8>(dst, src, n);
  } else if (n >= 4) {
    copy_overlapping<4>(dst, src, n);
  } else if (n > 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
  return dst + n;
}

// Worst case of append_csv_escaped: every byte a doubled quote, plus the
// enclosing quotes.
inline std::size_t max_escaped_size(std::string_view field) {
  return 2 * field.size() + 2;
}

// Appends `field` to the row ending at `dst`, in double quotes (inner quotes
// doubled) when it holds a comma, a line feed or a double quote. Returns the
// new end of the row.
char* append_csv_escaped(char* dst, std::string_view field) {
  const auto special = std::find_if(field.begin(), field.end(), [](char c) {
    return CSV_SPECIAL[static_cast<unsigned char>(c)];
  });
  if (special == field.end()) return copy_bytes(dst, field);
  *dst++ = '"';
  for (const char c : field) {
    if (c == '"') *dst++ = '"';
    *dst++ = c;
  }
  *dst++ = '"';
  return dst;
}

// The columns of a row before its value. All but the last dimension change
// only when the odometer carries, so their text is kept as `prefix_` and
// rebuilt after a carry; the last dimension's text, with the comma that
// follows it, comes ready from `last_parts_`.
class RowHead {
 public:
  RowHead(const ColumnLayout& layout, bool include_codes, bool include_labels)
      : layout_(layout),
        include_codes_(include_codes),
        include_labels_(include_labels) {
    const std::size_t n_dims = layout.names.size();
    if (n_dims == 0 || (!include_codes && !include_labels)) {
      prefix_ = ",";  // no dimension columns: the row is ",value"
      return;
    }
    const std::size_t last = n_dims - 1;
    const std::size_t extent = layout.value_refs[last]->size();
    last_parts_.reserve(extent);
    for (std::size_t k = 0; k < extent; ++k) {
      std::string part;
      append_dimension(part, last, k);
      part.push_back(',');
      max_last_part_ = std::max(max_last_part_, part.size());
      last_parts_.push_back(std::move(part));
    }
    prefix_dirty_ = true;
  }

  // Called after the odometer carried into the earlier dimensions.
  void invalidate() { prefix_dirty_ = !last_parts_.empty(); }

  // Brings the prefix up to date; returns an upper bound of the head's size.
  std::size_t refresh(const std::vector<std::uint64_t>& indices) {
    if (prefix_dirty_) rebuild_prefix(indices);
    return prefix_.size() + max_last_part_;
  }

  char* write(char* dst, const std::vector<std::uint64_t>& indices) const {
    dst = copy_bytes(dst, prefix_);
    if (last_parts_.empty()) return dst;
    return copy_bytes(dst, last_parts_[indices.back()]);
  }

 private:
  void append_dimension(std::string& out, std::size_t d,
                        std::uint64_t k) const {
    if (include_codes_) out += layout_.escaped_code_refs[d][k];
    if (include_codes_ && include_labels_) out.push_back(',');
    if (include_labels_) out += layout_.escaped_value_refs[d][k];
  }

  void rebuild_prefix(const std::vector<std::uint64_t>& indices) {
    prefix_.clear();
    for (std::size_t d = 0; d + 1 < indices.size(); ++d) {
      append_dimension(prefix_, d, indices[d]);
      prefix_.push_back(',');
    }
    prefix_dirty_ = false;
  }

  const ColumnLayout& layout_;
  const bool include_codes_;
  const bool include_labels_;
  std::string prefix_;
  bool prefix_dirty_ = false;
  std::vector<std::string> last_parts_;
  std::size_t max_last_part_ = 0;
};

// Splits the data section into value tokens and hands each to `emit_value`
// until it reports the cube complete or the input ends. Only a token that
// crosses a chunk boundary is copied.
// Index of the first delimiter at or after `i`. The caller guarantees one at
// `data[got]` (a sentinel) and SCAN_PADDING readable bytes past it.
inline std::size_t find_token_end(const char* data, std::size_t i) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i semicolon = _mm_set1_epi8(';');
  for (;; i += 16) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)),
                     _mm_cmpeq_epi8(v, semicolon)));
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#else
  while (!is_token_delim(data[i])) ++i;
  return i;
#endif
}

// Splits the data section into value tokens and hands each to `emit_value`
// until it reports the cube complete or the input ends. Only a token that
// crosses a chunk boundary is copied.
template <typename EmitValue>
void scan_data_section(std::istream& in, EmitValue&& emit_value) {
  std::vector<char> buf(READ_CHUNK + SCAN_PADDING);
  std::string carry;
  bool stop = false;
  while (!stop) {
    in.read(buf.data(), static_cast<std::streamsize>(READ_CHUNK));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    buf[got] = ' ';  // sentinel: every token of this chunk ends by `got`
    const char* data = buf.data();
    std::size_t i = 0;
    if (!carry.empty()) {
      const std::size_t j = find_token_end(data, i);
      carry.append(data + i, j - i);
      if (j == got) continue;
      stop = emit_value(std::string_view(carry));
      carry.clear();
      i = j + 1;
    }
    while (!stop && i < got) {
      if (is_token_delim(data[i])) {
        ++i;
        continue;
      }
      const std::size_t j = find_token_end(data, i + 1);
      if (j == got) {
        carry.assign(data + i, j - i);
        break;
      }
      stop = emit_value(std::string_view(data + i, j - i));
      i = j + 1;
    }
  }
  // A token still open when a read failed lost its tail: it is no value.
  if (!stop && !carry.empty() && !in.bad()) emit_value(std::string_view(carry));
}

bool is_same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

void cubeflat::convert_stream_binary(std::istream& in, std::ostream& out,
                                     bool include_codes, bool include_labels,
                                     bool skip_empty, const SelectMap& select) {
  DimensionTables tables = read_metadata(in);

  StringList names;
  names.reserve(tables.dimensions.size());
  for (const std::string& name : tables.dimensions) {
    names.push_back(normalize(name));
  }
  check_list_counts(tables, names);
  check_lists_not_empty(tables, names);
  // The header goes through the same blocks as the rows, so that every
  // block written to a file starts on a page boundary.
  BlockWriter rows(out);
  const std::string header = header_row(names, include_codes, include_labels);
  rows.commit(copy_bytes(rows.reserve(header.size()), header));

  const ColumnLayout layout = build_layout(tables, std::move(names));
  const std::size_t n_dims = layout.names.size();
  std::vector<std::uint64_t> indices(n_dims, 0);
  RowFilter filter;
  try {
    filter = resolve_select(select, layout);
  } catch (...) {
    rows.flush();  // a rejected filter still leaves the header row
    throw;
  }
  const bool has_filter = filter.has_filter;

  RowHead head(layout, include_codes, include_labels);
  auto emit_value = [&](std::string_view value) -> bool {
    const bool empty_value = is_empty_data_value(value);
    const bool row_filtered_out = has_filter && filter.unkept_dims != 0;
    if (!row_filtered_out && !(skip_empty && empty_value)) {
      const std::size_t bound =
          head.refresh(indices) + max_escaped_size(value) + 1;
      char* dst = head.write(rows.reserve(bound), indices);
      if (!empty_value) dst = append_csv_escaped(dst, value);
      *dst++ = '\n';
      rows.commit(dst);
    }
    const bool complete =
        has_filter ? advance_indices_filtered(indices, layout.extents,
                                              filter.keep_masks,
                                              filter.unkept_dims)
                   : advance_indices(indices, layout.extents);
    // The last position wrapped to 0: an earlier dimension moved on.
    if (n_dims == 0 || indices.back() == 0) head.invalidate();
    return complete;
  };
  scan_data_section(in, emit_value);
  rows.flush();

  if (in.bad()) throw std::runtime_error(ERROR_READ_INPUT);
}

void cubeflat::convert(const std::string& input_path,
                       const std::string& output_path, bool include_codes,
                       bool include_labels, bool skip_empty,
                       const SelectMap& select) {
  // A path with an embedded NUL would silently name a shorter path.
  if (input_path.find('\0') != std::string::npos) {
    throw std::runtime_error(ERROR_OPEN_INPUT);
  }
  std::ifstream in(input_path, std::ios::in | std::ios::binary);
  if (!in) throw std::runtime_error(ERROR_OPEN_INPUT);
  // Opening the output truncates it: refuse before that can destroy the input.
  if (is_same_file(input_path, output_path)) {
    throw std::runtime_error(ERROR_SAME_FILE);
  }
  if (output_path.find('\0') != std::string::npos) {
    throw std::runtime_error(ERROR_OPEN_OUTPUT);
  }
  std::ofstream out(output_path);
  if (!out) throw std::runtime_error(ERROR_OPEN_OUTPUT);
  convert_stream_binary(in, out, include_codes, include_labels, skip_empty,
                        select);
  // The engine never checks its output: a full disk shows up here.
  out.close();
  if (!out) throw std::runtime_error(ERROR_WRITE_OUTPUT);
}
