// Layout and filter stage: the cube's dimensions as output columns, the
// header row, the select filter as keep masks, and the cell odometer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cubeflat/cubeflat.h"
#include "cubeflat/errors.h"
#include "cubeflat/metadata/metadata.h"

namespace cubeflat_detail {

// The fields of a list that need CSV quoting, in escaped form: per
// position, the index of its escaped form or NOT_ESCAPED. Empty when no
// field needs quoting, as is usual: a list is never kept a second time.
struct EscapedFields {
  static constexpr std::uint32_t NOT_ESCAPED = UINT32_MAX;
  std::vector<std::uint32_t> index;
  StringList escaped;

  // `fields[k]` as a CSV field.
  const std::string& at(const StringList& fields, std::size_t k) const {
    if (index.empty() || index[k] == NOT_ESCAPED) return fields[k];
    return escaped[index[k]];
  }
};

// Per dimension, the label and code lists of the output and their escaped
// fields, which every row is assembled from.
struct ColumnLayout {
  StringList names;  // normalised dimension names
  std::vector<const StringList*> value_refs;
  std::vector<const StringList*> code_refs;
  std::vector<std::uint64_t> extents;  // label count of each dimension
  std::vector<EscapedFields> escaped_value_refs;
  std::vector<EscapedFields> escaped_code_refs;
  std::size_t n_stub = 0;  // the first n_stub dimensions are the STUB
  // The number of cells, exactly in decimal, and as a number: `cells` is
  // exact when `cells_fit`, otherwise the product passed 64 bits and
  // `cells` is held at the largest 64-bit value.
  std::string cell_count;
  std::uint64_t cells = 1;
  bool cells_fit = true;
  // Cells of one STUB row: the product of the HEADING extents, saturated
  // at the largest 64-bit value.
  std::uint64_t row_cells = 1;
  // A KEYS data section: per STUB dimension, the list its keys name (its
  // labels or its codes). Empty for a dense data section.
  std::vector<const StringList*> key_refs;
};

// Checks the dimension lists and fixes every dimension's label and code
// list: one without VALUES has one position labelled with its own name, one
// without CODES uses its labels as codes. The layout refers to lists in
// `meta`, which must outlive it. Throws on a VALUES/CODES count mismatch, on
// an empty list, and on KEYS statements that are not one per STUB dimension
// (and of the kind VALUES or CODES). With `warn` set, a count mismatch where
// no code is needed (`codes_wanted` off, KEYS rows not named by codes) is
// handed to `warn` instead, and the dimension's labels serve as its codes.
ColumnLayout build_layout(
    Metadata& meta, bool codes_wanted = true,
    const std::function<void(const std::string&)>& warn = {});

// The names of the dimension columns, as the CSV header writes them:
// `<dim>`, or `<dim>_code` and `<dim>_label` with both; `date_dim`, the time
// dimension given as dates, has a column `<dim>_date` after its own.
StringList dimension_column_names(
    const StringList& names, bool include_codes, bool include_labels,
    std::optional<std::size_t> date_dim = std::nullopt);

constexpr const char* DATE_SUFFIX = "_date";

// The same names where a table library reads them (Arrow, and the Parquet
// files and DataFrames made from it), which needs them unique: a column
// whose name `value`, `flag` (with `with_flag`) or an earlier column has
// gets "_dim" appended until it clashes with no column.
StringList table_column_names(
    const StringList& names, bool include_codes, bool include_labels,
    bool with_flag, std::optional<std::size_t> date_dim = std::nullopt);

// The last columns of every table, after the dimension columns.
constexpr const char* VALUE_COLUMN = "value";
constexpr const char* FLAG_COLUMN = "flag";  // with Markers::flag

// Every column of the table a table library reads: table_column_names,
// then the value column and, `with_flag`, the flag column.
StringList table_columns(const StringList& names, bool include_codes,
                         bool include_labels, bool with_flag,
                         std::optional<std::size_t> date_dim = std::nullopt);

// The CSV header row, ending in a line feed: the dimension columns, then
// the value columns (at least one).
std::string csv_header(const StringList& dimension_columns,
                       const StringList& value_columns);

// The header row of the table with one value column.
std::string header_row(const StringList& names, bool include_codes,
                       bool include_labels,
                       std::optional<std::size_t> date_dim = std::nullopt);

// The error for a data value that is neither a number nor a special value,
// naming it and its cell by the dimensions' labels, and its place in the
// input when known.
[[noreturn]] void throw_not_a_number(const ColumnLayout& layout,
                                     const std::vector<std::uint64_t>& indices,
                                     std::string_view value, Place place = {});

struct RowFilter {
  bool has_filter = false;
  std::vector<std::vector<unsigned char>> keep_masks;
  std::size_t unkept_dims = 0;
};

// Resolves the caller's selection into one keep mask per dimension. Every
// name and value that matches nothing is gathered into a single error.
RowFilter resolve_select(const cubeflat::SelectMap& select,
                         const ColumnLayout& layout);

// The most rows `filter` lets through: the product of the kept positions'
// counts, held at the largest 64-bit value.
std::uint64_t max_kept_rows(const ColumnLayout& layout,
                            const RowFilter& filter);

// Steps to the next cell, last dimension fastest. Returns true when every
// position has wrapped back to 0: the cube is complete.
inline bool advance_indices(std::vector<std::uint64_t>& indices,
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
inline bool advance_indices_filtered(
    std::vector<std::uint64_t>& indices,
    const std::vector<std::uint64_t>& extents,
    const std::vector<std::vector<unsigned char>>& keep_masks,
    std::size_t& unkept_dims) {
  for (std::size_t d = indices.size(); d-- > 0;) {
    const std::uint64_t old_idx = indices[d];
    const std::uint64_t new_idx = old_idx + 1 < extents[d] ? old_idx + 1 : 0;
    if (keep_masks[d][old_idx] == 0) --unkept_dims;
    if (keep_masks[d][new_idx] == 0) ++unkept_dims;
    indices[d] = new_idx;
    if (new_idx != 0) return false;
  }
  return true;
}

// Number of cells before the one at `indices`, in data order. Computed
// modulo 2^64, which is exact whenever that number fits: the dimensions
// whose strides pass 64 bits then stand at 0.
inline std::uint64_t cell_position(const std::vector<std::uint64_t>& indices,
                                   const std::vector<std::uint64_t>& extents) {
  std::uint64_t position = 0;
  std::uint64_t stride = 1;
  for (std::size_t d = indices.size(); d-- > 0;) {
    position += indices[d] * stride;
    stride *= extents[d];
  }
  return position;
}

}  // namespace cubeflat_detail
