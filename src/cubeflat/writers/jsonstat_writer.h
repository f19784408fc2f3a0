// JSON-stat writer stage: the cube as one JSON-stat 2.0 dataset. Everything
// but the cells is known before the data section and written first; the
// cells then go out as the `value` array while they are read, and the
// special values' symbols follow as the `status` object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cubeflat/cells/values.h"
#include "cubeflat/errors.h"
#include "cubeflat/metadata/layout.h"
#include "cubeflat/progress.h"
#include "cubeflat/writers/csv_writer.h"
#include "cubeflat/writers/spill_file.h"

namespace cubeflat_detail {

// Status entries ("12":"..",) held in memory before they go to the spill
// file: the bound of the writer's memory whatever the count of special
// values.
constexpr std::size_t STATUS_MEMORY = 1 << 20;

// append_json_number for the values that JSON does not write as PX does.
char* append_json_number_rewritten(char* dst, std::string_view number);

// Writes the JSON number of a PX number (as parse_number reads one) at
// `dst`, digit for digit, never through a double: "1.50" stays 1.50; a
// leading '+' goes, a point without digits on one side gets them ("-.5" is
// -0.5, "5." is 5), leading zeros of the integer part go. Returns the end.
//
// Most values are plain decimals that JSON writes alike (digits, a point
// inside them, no leading zero): those are copied after a check that does
// not branch per byte, as is_number's; the rest are rewritten out of line.
inline char* append_json_number(char* dst, std::string_view number) {
  const std::size_t n = number.size();
  if (n != 0 && n <= PLAIN_NUMBER_MAX) {
    const std::size_t sign = number[0] == '-' ? 1 : 0;
    unsigned other = 0;
    for (std::size_t i = sign; i < n; ++i) {
      other |= NOT_DECIMAL[static_cast<unsigned char>(number[i])];
    }
    if (other == 0 && sign < n && number[sign] != '.' && number[n - 1] != '.' &&
        (number[sign] != '0' || sign + 1 == n || number[sign + 1] == '.')) {
      return copy_bytes(dst, number);
    }
  }
  return append_json_number_rewritten(dst, number);
}

// "20240131 09:00" (the form PX dates take) as "2024-01-31T09:00:00",
// "20240131 09:00:30" as "2024-01-31T09:00:30", "20240131" as
// "2024-01-31", an ISO date ("2024-01-31") as it is; nullopt for anything
// else ("05/10/99") and for a day or time that does not exist.
std::optional<std::string> iso_date_time(std::string_view px_date);

// The ids JSON-stat gives the values of dimension `d` (codes `codes`) that
// `filter` keeps: their codes, but a code already taken by an earlier kept
// value gets "~2", "~3"... appended, the first number that makes an id no
// code of the dimension and no earlier id has. Empty when the kept codes
// all differ (the codes are the ids).
StringList jsonstat_repeat_ids(const StringList& codes, const RowFilter& filter,
                               std::size_t d);

// Throws Error (kind format) when two dimensions have one name: JSON-stat
// keys its objects by them, and one entry would hide the other. Two values
// of a dimension that `filter` keeps with one code (or one label, without
// CODES) are an error too without `on_warning`; with it, a warning per
// dimension, and the later ones get ids of their own (jsonstat_repeat_ids).
// Called before the output is touched.
void check_jsonstat_keys(
    const ColumnLayout& layout, const RowFilter& filter,
    const std::function<void(const std::string&)>& on_warning);

// The dataset: the head (write_head), one entry of `value` per row handed
// to it, then finish(). A special value is null in `value`; with
// `with_status` its symbol goes to `status` under the cell's index, in
// memory up to `status_memory` bytes of entries and beyond that to an
// unnamed temporary file (SpillFile), which finish() copies out after
// `value`: memory stays flat on any count of special values.
class JsonStatWriter {
 public:
  JsonStatWriter(std::ostream& out, const ColumnLayout& layout,
                 const RowFilter& filter, const cubeflat::Info& facts,
                 bool with_status, BlockHook& hook,
                 std::size_t status_memory = STATUS_MEMORY);

  // Everything up to the opening of `value`; check_jsonstat_keys first.
  void write_head();

  // The value comes checked and unquoted from the cells.
  static constexpr bool READS_NUMBERS = false;

  void write_row(const std::vector<std::uint64_t>& /*indices*/,
                 std::string_view value, bool empty_value) {
    char* dst = values_.reserve(value.size() + 8);
    if (cell_ != 0) *dst++ = ',';
    if (empty_value) {
      dst = copy_bytes(dst, "null");
    } else {
      dst = append_json_number(dst, value);
    }
    values_.commit(dst);
    ++cell_;
  }

  // With the special value's symbol (empty for a number).
  void write_row(const std::vector<std::uint64_t>& indices,
                 std::string_view value, bool empty_value,
                 std::string_view flag) {
    if (!flag.empty()) add_status(flag);
    write_row(indices, value, empty_value);
  }

  void carried() {}

  // Closes `value`, writes `status` and closes the dataset.
  void finish();

  void flush() { values_.flush(); }

 private:
  void add_status(std::string_view symbol);
  void spill_status();

  const ColumnLayout& layout_;
  const RowFilter& filter_;
  const cubeflat::Info& facts_;
  const bool with_status_;
  const std::size_t status_memory_;
  BlockWriter values_;
  std::uint64_t cell_ = 0;  // the index of the next cell in `value`
  std::string status_;      // entries not yet spilled, each with its comma
  SpillFile spill_{error_status_spill};
  std::uint64_t spilled_ = 0;  // bytes of entries in `spill_`
  bool any_status_ = false;
};

}  // namespace cubeflat_detail
