// CSV writer stage: header row, row heads and block output.
#include "cubeflat/writers/csv_writer.h"

#include <utility>

#include "utils/text.h"

namespace cubeflat_detail {

// Writes whatever is gathered, even less than a block, and does not run the hook; with nothing
// gathered it makes no stream call.
void BlockWriter::flush() {
  if (used_ == 0) return;
  out_.write(block_.data(), static_cast<std::streamsize>(used_));
  used_ = 0;
}

// Called by commit() once at least WRITE_BLOCK bytes are gathered: writes exactly one block and
// moves the rest to the front, so the next block again starts at offset 0. With used_ = 70000,
// 65536 bytes go out and 4464 stay.
void BlockWriter::write_full_block() {
  out_.write(block_.data(), static_cast<std::streamsize>(WRITE_BLOCK));
  used_ -= WRITE_BLOCK;
  std::memmove(block_.data(), block_.data() + WRITE_BLOCK, used_);
  hook_();
}

// Precomputes the row-head text: dates as ISO text per position, and every position of the last
// dimension as ready text.
RowHead::RowHead(const ColumnLayout& layout, bool include_codes,
                 bool include_labels, const TimeDates* dates)
    : layout_(layout),
      include_codes_(include_codes),
      include_labels_(include_labels) {
  if (dates != nullptr) {
    date_dim_ = dates->dim;
    date_texts_.reserve(dates->days.size());
    for (const std::int32_t day : dates->days) {
      date_texts_.push_back(iso_date(day));
    }
  }
  const std::size_t n_dims = layout.names.size();
  // The prefix only ever needs rebuilding when some dimension before the last has columns;
  // invalidate() reads this.
  for (std::size_t d = 0; d + 1 < n_dims; ++d) {
    prefix_varies_ = prefix_varies_ || has_columns(d);
  }
  if (n_dims == 0 || !(prefix_varies_ || has_columns(n_dims - 1))) {
    prefix_.push_back(',');  // no dimension columns: the row is ",value"
    return;
  }
  // Forces the first refresh() to build the prefix.
  prefix_dirty_ = true;
  const std::size_t last = n_dims - 1;
  // Without columns for the last dimension, last_part_starts_ stays empty and write() copies only
  // the prefix.
  if (!has_columns(last)) return;
  const std::size_t extent = layout.value_refs[last]->size();
  // Unescaped size plus one comma per column, as a reserve hint only; escaping may grow the string
  // past it.
  std::size_t unescaped = 0;
  for (std::size_t k = 0; k < extent; ++k) {
    if (include_codes) unescaped += (*layout.code_refs[last])[k].size() + 1;
    if (include_labels) unescaped += (*layout.value_refs[last])[k].size() + 1;
    if (date_dim_ == last) unescaped += date_texts_[k].size() + 1;
  }
  last_parts_.reserve(unescaped);
  last_part_starts_.reserve(extent + 1);
  last_part_starts_.push_back(0);
  // With texts "a," and "bb,", the starts are 0, 2, 5 and max_last_part_ is 3, which refresh()
  // adds to its bound.
  for (std::size_t k = 0; k < extent; ++k) {
    const std::size_t start = last_parts_.size();
    append_dimension(last_parts_, last, k);
    max_last_part_ = std::max(max_last_part_, last_parts_.size() - start);
    last_part_starts_.push_back(static_cast<std::uint32_t>(last_parts_.size()));
  }
  last_parts_.shrink_to_fit();  // escaping may have grown it beyond need
}

void RowHead::append_dimension(std::string& out, std::size_t d,
                               std::uint64_t k) const {
  if (include_codes_) {
    out += layout_.escaped_code_refs[d].at(*layout_.code_refs[d], k);
    out.push_back(',');
  }
  if (include_labels_) {
    out += layout_.escaped_value_refs[d].at(*layout_.value_refs[d], k);
    out.push_back(',');
  }
  if (date_dim_ == d) {
    out += date_texts_[k];  // digits and dashes: never quoted
    out.push_back(',');
  }
}

void RowHead::rebuild_prefix(const std::vector<std::uint64_t>& indices) {
  prefix_.clear();
  // Only the earlier dimensions; the last one's text comes from last_parts_ per row.
  for (std::size_t d = 0; d + 1 < indices.size(); ++d) {
    append_dimension(prefix_, d, indices[d]);
  }
  prefix_dirty_ = false;
}

CsvWriter::CsvWriter(std::ostream& out, const ColumnLayout& layout,
                     bool include_codes, bool include_labels, BlockHook& hook,
                     const TimeDates* dates)
    : layout_(layout),
      include_codes_(include_codes),
      include_labels_(include_labels),
      rows_(out, hook),
      head_(layout, include_codes, include_labels, dates) {
  if (dates != nullptr) date_dim_ = dates->dim;
}

void CsvWriter::write_header() {
  // The header goes through the same blocks as the rows, so that every
  // block written to a file starts on a page boundary.
  std::string header =
      header_row(layout_.names, include_codes_, include_labels_, date_dim_);
  // Drops the header's last byte, then appends ",flag" and a line feed.
  if (flag_column_) {
    header.pop_back();
    header += ",flag\n";
  }
  rows_.commit(copy_bytes(rows_.reserve(header.size()), header));
}

}  // namespace cubeflat_detail
