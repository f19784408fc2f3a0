// CSV writer stage: turns cells into CSV rows, gathered into blocks.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cubeflat/cells/values.h"
#include "cubeflat/metadata/layout.h"
#include "cubeflat/metadata/time_periods.h"
#include "cubeflat/progress.h"

namespace cubeflat_detail {

// Rows are gathered into blocks of exactly this size before they reach the
// output stream: one stream call per block instead of one per row, and
// page-aligned writes once they reach a file.
constexpr std::size_t WRITE_BLOCK = 65536;

constexpr std::array<bool, 256> CSV_SPECIAL = [] {
  std::array<bool, 256> table{};
  for (const char c : {',', '\n', '"'}) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}();

// Gathers rows and hands them to the output stream in blocks of WRITE_BLOCK
// bytes (the last one shorter, a row longer than a block whole), so the
// stream sees one call per block. The caller's hook runs after every full
// block, never from flush(), which also runs while an error unwinds.
class BlockWriter {
 public:
  BlockWriter(std::ostream& out, BlockHook& hook)
      : out_(out), hook_(hook), block_(2 * WRITE_BLOCK) {}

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
    write_full_block();
  }

  // Hands everything gathered to the stream.
  void flush();

 private:
  void write_full_block();

  std::ostream& out_;
  BlockHook& hook_;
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
inline char* append_csv_escaped(char* dst, std::string_view field) {
  // A loop without a branch per byte; std::find_if here was not always
  // inlined into the row loops, and a call per field costs more than the
  // search.
  bool special = false;
  for (const char c : field) {
    special |= CSV_SPECIAL[static_cast<unsigned char>(c)];
  }
  if (!special) return copy_bytes(dst, field);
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
// follows it, comes ready from `last_parts_`, where the texts of its
// positions lie back to back.
class RowHead {
 public:
  // With `dates`, that dimension's columns are followed by its date.
  RowHead(const ColumnLayout& layout, bool include_codes, bool include_labels,
          const TimeDates* dates = nullptr);

  // Called after the odometer carried into the earlier dimensions.
  void invalidate() { prefix_dirty_ = prefix_varies_; }

  // Brings the prefix up to date; returns an upper bound of the head's size.
  std::size_t refresh(const std::vector<std::uint64_t>& indices) {
    if (prefix_dirty_) rebuild_prefix(indices);
    return prefix_.size() + max_last_part_;
  }

  char* write(char* dst, const std::vector<std::uint64_t>& indices) const {
    dst = copy_bytes(dst, prefix_);
    if (last_part_starts_.empty()) return dst;
    const std::uint32_t* start = &last_part_starts_[indices.back()];
    return copy_bytes(dst, std::string_view(last_parts_.data() + start[0],
                                            start[1] - start[0]));
  }

 private:
  bool has_columns(std::size_t d) const {
    return include_codes_ || include_labels_ || date_dim_ == d;
  }
  // Appends the columns of dimension `d` at position `k`, each followed by
  // a comma.
  void append_dimension(std::string& out, std::size_t d, std::uint64_t k) const;
  void rebuild_prefix(const std::vector<std::uint64_t>& indices);

  const ColumnLayout& layout_;
  const bool include_codes_;
  const bool include_labels_;
  std::optional<std::size_t> date_dim_;
  std::vector<std::string> date_texts_;  // "YYYY-MM-DD" per position
  std::string prefix_;
  bool prefix_dirty_ = false;
  bool prefix_varies_ = false;  // some dimension before the last has columns
  std::string last_parts_;
  // Where each position's text begins in `last_parts_`, and where the last
  // one ends. 32 bits suffice: a list comes from one statement of at most
  // 64 MiB, and escaping at most doubles it.
  std::vector<std::uint32_t> last_part_starts_;
  std::size_t max_last_part_ = 0;
};

// Writes the header row and one row per cell handed to it.
class CsvWriter {
 public:
  CsvWriter(std::ostream& out, const ColumnLayout& layout, bool include_codes,
            bool include_labels, BlockHook& hook,
            const TimeDates* dates = nullptr);

  void write_header();

  // The value is written as it comes: the cells check it, and give the
  // flag column's text.
  static constexpr bool READS_NUMBERS = false;

  // The row of the cell at `indices`; an empty value field for a missing
  // value.
  void write_row(const std::vector<std::uint64_t>& indices,
                 std::string_view value, bool empty_value) {
    const std::size_t bound =
        head_.refresh(indices) + max_escaped_size(value) + 1;
    char* dst = head_.write(rows_.reserve(bound), indices);
    if (!empty_value) dst = append_csv_escaped(dst, value);
    *dst++ = '\n';
    rows_.commit(dst);
  }

  // The row of the cell at `indices` with a last `flag` column.
  void write_row(const std::vector<std::uint64_t>& indices,
                 std::string_view value, bool empty_value,
                 std::string_view flag) {
    const std::size_t bound =
        head_.refresh(indices) + max_escaped_size(value) + flag.size() + 2;
    char* dst = head_.write(rows_.reserve(bound), indices);
    if (!empty_value) dst = append_csv_escaped(dst, value);
    *dst++ = ',';
    dst = copy_bytes(dst, flag);  // dots or a dash: never quoted
    *dst++ = '\n';
    rows_.commit(dst);
  }

  // A row with one value per content (ContentRows): `cells` holds
  // `n_contents` values, each followed by its flag with the flag column.
  void write_contents(const std::vector<std::uint64_t>& indices,
                      const ContentCell* cells) {
    std::size_t bound = head_.refresh(indices) + 2;
    for (std::size_t i = 0; i < n_contents_; ++i) {
      bound += max_escaped_size(cells[i].value) + cells[i].value.size() + 2;
    }
    char* dst = head_.write(rows_.reserve(bound), indices);
    for (std::size_t i = 0; i < n_contents_; ++i) {
      if (i > 0) *dst++ = ',';
      if (!cells[i].empty) dst = append_csv_escaped(dst, cells[i].value);
      if (flag_column_) {
        *dst++ = ',';
        if (cells[i].empty) dst = copy_bytes(dst, cells[i].value);
      }
    }
    *dst++ = '\n';
    rows_.commit(dst);
  }

  // The header of a table with a value column per content, as given;
  // rows then come through write_contents.
  void write_content_header(const std::string& header, std::size_t n_contents) {
    n_contents_ = n_contents;
    rows_.commit(copy_bytes(rows_.reserve(header.size()), header));
  }

  // Adds the last column `flag` to the header; rows then need the write_row
  // that takes a flag.
  void add_flag_column() { flag_column_ = true; }

  // Called after the odometer carried into the earlier dimensions.
  void carried() { head_.invalidate(); }

  void flush() { rows_.flush(); }

 private:
  const ColumnLayout& layout_;
  const bool include_codes_;
  const bool include_labels_;
  std::optional<std::size_t> date_dim_;
  BlockWriter rows_;
  RowHead head_;
  bool flag_column_ = false;
  std::size_t n_contents_ = 0;
};

}  // namespace cubeflat_detail
