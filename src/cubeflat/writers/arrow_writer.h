// Arrow writer stage: turns cells into Arrow record batches, one batch at a
// time, behind the same row interface as the CSV writer.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cubeflat/cells/values.h"
#include "cubeflat/cubeflat.h"
#include "cubeflat/metadata/layout.h"
#include "cubeflat/writers/arrow_abi.h"

namespace cubeflat_detail {

// The flag column's dictionary: the PX special values without quotes, the
// dots first ("." at 0), then the dash.
constexpr std::int32_t MARKER_DASH = static_cast<std::int32_t>(MAX_SYMBOL_DOTS);

// Index of `value` in the flag dictionary when it is a PX special value,
// quoted or not; -1 otherwise.
inline std::int32_t marker_index(std::string_view value) {
  value = unquoted(value);
  if (!is_px_symbol(value)) return -1;
  if (value == "-") return MARKER_DASH;
  return static_cast<std::int32_t>(value.size() - 1);
}

// A column buffer of one batch: a piece of the batch's single block, which
// the exported arrays share and which may outlive the writer; `data` is the
// writer's raw view for the hot path.
template <typename T>
struct Buffer {
  std::shared_ptr<void> block;
  T* data = nullptr;
};

// Gathers rows column by column into one batch of at most `batch_rows` rows
// and hands the batch over as an Arrow struct array; a batch's buffers hold
// no more rows than `max_rows` (all the rows there can be) leaves to come.
// Dimension columns are
// dictionary-encoded: int32 positions into the dimension's labels (or
// codes), whose dictionary is built once and shared by every batch. `value`
// is float64, null for a missing value or a special value; with
// `with_flag`, a last column `flag` holds the special value's symbol
// (dictionary-encoded, null for ordinary values).
class ArrowWriter {
 public:
  // With `dates` (per value of dimension `date_dim`, days since
  // 1970-01-01), a date32 column `<dim>_date` follows that dimension's
  // columns.
  ArrowWriter(const ColumnLayout& layout, bool include_codes,
              bool include_labels, bool with_flag, std::size_t batch_rows,
              std::uint64_t max_rows,
              const std::vector<std::int32_t>* dates = nullptr,
              std::size_t date_dim = 0);
  ~ArrowWriter();
  ArrowWriter(const ArrowWriter&) = delete;
  ArrowWriter& operator=(const ArrowWriter&) = delete;

  // The schema every batch has: a struct of the columns, named as in the
  // CSV header. The caller releases it.
  void export_schema(ArrowSchema* out) const;

  // Metadata for the schema, built once: the table's facts as JSON under
  // "px", each dimension column's facts and the value column's unit and
  // decimals (table_facts.h).
  // `dropped`: a dimension of `layout` that has no column (the contents
  // dimension under set_contents); the others are this writer's in order.
  void describe(const cubeflat::Info& facts, const ColumnLayout& layout,
                std::optional<std::size_t> dropped = std::nullopt);

  // A value column per content in place of `value` (and a flag column after
  // each with the flag column), named `names`, for the contents dimension's
  // values `values`; rows then come through write_contents. Called before
  // the first row and before describe().
  void set_contents(const StringList& names,
                    const std::vector<std::size_t>& values);

  // write_row reads the value as a number.
  static constexpr bool READS_NUMBERS = true;

  // The row of the cell at `indices`; false, and no row, when the value is
  // neither a number nor a special value (nor missing). With the flag
  // column, a special value's symbol is the value itself (unquoted).
  //
  // Only the last dimension's columns are written per row: the earlier
  // dimensions change only when the odometer carries, so their columns are
  // filled a run of rows at a time (fill_head). Every value starts valid;
  // a null clears its bit.
  bool write_row(const std::vector<std::uint64_t>& indices,
                 std::string_view value, bool empty_value) {
    if (head_stale_) refresh_head(indices);
    for (std::size_t i = 0; i < n_last_; ++i) {
      last_[i].positions[rows_] = last_[i].dictionary_index[indices.back()];
    }
    double number = 0;
    if (!empty_value && parse_number(value, number)) {
      values_.data[rows_] = number;
    } else if (!write_special(value, empty_value)) {
      return false;
    }
    ++rows_;
    return true;
  }

  // A row with one value per content column (ContentRows); the values come
  // checked, so it always takes the row.
  bool write_contents(const std::vector<std::uint64_t>& indices,
                      const ContentCell* cells) {
    if (head_stale_) refresh_head(indices);
    for (std::size_t i = 0; i < n_last_; ++i) {
      last_[i].positions[rows_] = last_[i].dictionary_index[indices.back()];
    }
    for (std::size_t i = 0; i < contents_.size(); ++i) {
      write_content(contents_[i], cells[i]);
    }
    ++rows_;
    return true;
  }

  // The odometer carried: the rows so far share the earlier dimensions'
  // positions, the next ones have new positions.
  void carried() {
    fill_head();
    head_stale_ = true;
  }

  bool full() const { return rows_ == capacity_; }
  std::size_t rows() const { return rows_; }

  // Hands the rows gathered so far to `out` (which the caller releases) and
  // starts the next batch.
  void export_batch(ArrowArray* out);

 private:
  struct Dictionary;
  struct DimensionColumn {
    std::size_t dim;
    std::string name;
    std::shared_ptr<const Dictionary> dictionary;  // none: a date column
    // Position in the dimension -> entry of `dictionary`; labels that repeat
    // share one entry, since consumers want distinct dictionary values.
    std::vector<std::int32_t> dictionary_index;
    Buffer<std::int32_t> positions;
    std::int32_t head_value = 0;  // for a column of an earlier dimension
  };
  // A column of the last dimension, as write_row reads it.
  struct LastColumn {
    std::int32_t* positions = nullptr;
    const std::int32_t* dictionary_index = nullptr;
  };

  void refresh_head(const std::vector<std::uint64_t>& indices);
  void fill_head();
  // A null value, and the flag of a special value; false for a value that
  // is none.
  bool write_special(std::string_view value, bool empty_value);
  void start_batch();
  // A content column's value of the current row.
  struct ContentColumn;
  void write_content(ContentColumn& column, const ContentCell& cell);

  const bool with_flag_;
  const std::size_t batch_rows_;
  std::uint64_t rows_left_;   // rows still to come at most
  std::size_t capacity_ = 0;  // rows of this batch's buffers
  std::vector<DimensionColumn> dimension_columns_;
  std::size_t n_head_ = 0;  // the columns of the earlier dimensions come first
  std::array<LastColumn, 3> last_{};  // code, label and date
  std::size_t n_last_ = 0;
  bool head_stale_ = true;
  std::size_t head_from_ = 0;  // first row whose head columns are not filled
  std::shared_ptr<const Dictionary> flag_dictionary_;
  std::size_t rows_ = 0;
  Buffer<double> values_;
  Buffer<std::uint8_t> value_valid_;
  std::int64_t value_nulls_ = 0;
  Buffer<std::int32_t> flags_;
  Buffer<std::uint8_t> flag_valid_;
  std::int64_t flags_set_ = 0;
  std::string table_metadata_;                   // encoded; empty: none
  std::vector<std::string> dimension_metadata_;  // per dimension
  std::string value_metadata_;
  struct ContentColumn {
    std::string name;
    std::size_t value = 0;  // in the contents dimension
    std::string metadata;   // encoded
    Buffer<double> values;
    Buffer<std::uint8_t> valid;
    std::int64_t nulls = 0;
    Buffer<std::int32_t> flags;
    Buffer<std::uint8_t> flag_valid;
    std::int64_t flags_set = 0;
  };
  std::vector<ContentColumn> contents_;  // empty: the one `value` column
};

}  // namespace cubeflat_detail
