// Cell stage: the cells of the cube in data order, each given its value
// from the data section, and the one loop that hands their rows to a row
// writer (CSV, Arrow) through one interface:
//
//   write_row(indices, value, empty_value)  the row of the cell at
//       `indices`; `empty_value`: the value is missing or a special value.
//   static constexpr bool READS_NUMBERS  write_row reads the value as a
//       number itself and returns false when it is none (nor missing nor a
//       special value). Otherwise it returns nothing, the cursor checks the
//       value where the output is numeric, and with markers "flag" calls
//       write_row(indices, value, empty_value, flag) with the flag column's
//       text.
//   carried()     the odometer carried into the earlier dimensions
//   full()        optional: the writer takes no more rows for now
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "cubeflat/cells/values.h"
#include "cubeflat/cubeflat.h"
#include "cubeflat/errors.h"
#include "cubeflat/input/keys_scanner.h"
#include "cubeflat/input/scanner.h"
#include "cubeflat/metadata/encoding.h"
#include "cubeflat/metadata/layout.h"

namespace cubeflat_detail {

// Walks the cells in data order (the odometer, last dimension fastest),
// keeps the select filter's count of dropped positions up to date, and
// brings each value into the form every writer takes: UTF-8 when the input
// is decoded; with special values recognised (markers "empty" and "flag"),
// without enclosing quotes, and a number unless it is missing.
class CellCursor {
 public:
  // The layout, the filter and the decoder outlive the cursor.
  CellCursor(const ColumnLayout& layout, const RowFilter& filter,
             const cubeflat::Options& options, TokenDecoder& decoder)
      : layout_(layout),
        filter_(filter),
        decoder_(decoder),
        n_dims_(layout.names.size()),
        has_filter_(filter.has_filter),
        // With a value column per content, a row's cells are skipped
        // together (ContentRows).
        skip_empty_(options.skip_empty &&
                    options.contents == cubeflat::Options::Contents::rows),
        symbols_(options.markers != cubeflat::Markers::keep),
        flag_column_(options.markers == cubeflat::Markers::flag),
        decoding_(decoder.active()),
        indices_(n_dims_, 0),
        unkept_dims_(filter.unkept_dims) {}

  const ColumnLayout& layout() const { return layout_; }
  bool decoding() const { return decoding_; }

  // The loop: gives each cell in turn the next value of `values` and
  // hands its row to `writer` unless the filter or skip_empty leaves it
  // out. Returns true when the writer is full (call again with room in
  // it), false once the cube is complete or the values end. Throws when a
  // value must be a number and is none.
  //
  // The settings and the filter's count are copied into locals: the
  // writer's byte stores could change the members, for all the compiler
  // knows, and every row would load them again.
  template <typename Values, typename Writer>
  [[gnu::always_inline]] bool run(Values& values, Writer& writer) {
    const ColumnLayout& layout = layout_;
    const bool has_filter = has_filter_;
    const bool skip_empty = skip_empty_;
    const bool symbols = symbols_;
    const bool flag_column = flag_column_;
    const bool decoding = decoding_;
    const std::size_t n_dims = n_dims_;
    std::vector<std::uint64_t>& indices = indices_;
    std::size_t unkept_dims = unkept_dims_;
    bool full = false;
    std::string_view value;
    while (values.next(value)) {
      // Where the value begins as the input holds it, for a message: its
      // place, found only then.
      const char* const raw = value.data();
      if (decoding && values.may_hold_high_byte() && has_high_byte(value)) {
        value = decode(values, value);
      }
      bool empty_value;
      if (symbols) {
        value = unquoted(value);
        empty_value = is_px_symbol(value);
      } else {
        empty_value = is_empty_data_value(value);
      }
      const bool row_filtered_out = has_filter && unkept_dims != 0;
      if (!row_filtered_out && !(skip_empty && empty_value)) {
        if constexpr (Writer::READS_NUMBERS) {
          if (!writer.write_row(indices, value, empty_value)) [[unlikely]] {
            throw_not_a_number(layout, indices, value,
                               values.place_of({raw, 0}));
          }
        } else {
          // With special values recognised the value column is numeric,
          // as in a writer that reads numbers.
          if (symbols && !empty_value && !is_number(value)) [[unlikely]] {
            throw_not_a_number(layout, indices, value,
                               values.place_of({raw, 0}));
          }
          if (flag_column) {
            writer.write_row(indices, value, empty_value,
                             empty_value ? value : std::string_view());
          } else {
            writer.write_row(indices, value, empty_value);
          }
        }
      }
      const bool complete =
          has_filter ? advance_indices_filtered(indices, layout.extents,
                                                filter_.keep_masks, unkept_dims)
                     : advance_indices(indices, layout.extents);
      // The last position wrapped to 0: an earlier dimension moved on.
      if (n_dims == 0 || indices.back() == 0) writer.carried();
      if (complete) {
        complete_ = true;
        break;
      }
      if constexpr (requires { writer.full(); }) {
        if (writer.full()) {
          full = true;
          break;
        }
      }
    }
    unkept_dims_ = unkept_dims;
    return full;
  }

  // `token`, the value `values` handed out last, decoded; throws on a byte
  // the character set does not define. Kept out of the loop.
  template <typename Values>
  [[gnu::noinline]] std::string_view decode(const Values& values,
                                            std::string_view token) {
    std::string_view decoded;
    const std::size_t bad = decoder_.decode(token, decoded);
    if (bad != charset::NPOS) [[unlikely]] {
      const std::string_view from = token.substr(bad);
      throw decoder_.invalid_byte(token, bad, values.offset_of(from),
                                  values.place_of(from));
    }
    return decoded;
  }

  // The cells that have had their value: the odometer tells how many,
  // without a count in the loop.
  std::uint64_t cells_passed() const {
    return complete_ ? layout_.cells : cell_position(indices_, layout_.extents);
  }

 private:
  const ColumnLayout& layout_;
  const RowFilter& filter_;
  TokenDecoder& decoder_;
  const std::size_t n_dims_;
  const bool has_filter_;
  const bool skip_empty_;
  const bool symbols_;
  const bool flag_column_;
  const bool decoding_;
  std::vector<std::uint64_t> indices_;
  std::size_t unkept_dims_;
  bool complete_ = false;
};

// The data section, dense (TokenScanner) or in KEYS form (KeysScanner): its
// values given to the cells in order, as rows of any writer. The table is
// whole only when the data section holds exactly one value per cell: after
// the last cell the rest of the input is still counted.
template <typename Values>
class DataSection {
 public:
  DataSection(std::istream& in, Values values, CellCursor cursor)
      : in_(in), values_(std::move(values)), cursor_(std::move(cursor)) {
    if (cursor_.decoding()) values_.watch_high_bytes();
  }

  // Writes rows into `writer` until it is full (true: call again with room
  // in it), or until the cube is complete or the values end (false).
  template <typename Writer>
  bool fill(Writer& writer) {
    if (ended_) return false;
    if (cursor_.run(values_, writer)) return true;
    ended_ = true;
    return false;
  }

  // After fill() returned false: reads to the end of the input, counting
  // the values left.
  void count_rest() { count_ = cursor_.cells_passed() + values_.count_rest(); }

  // After count_rest(): throws unless the data section held exactly one
  // value per cell and was read to its end. The error names where the
  // count went wrong: the row of a KEYS fault, the first value past the
  // last cell, or the end of the input when values are missing.
  void check_end() const {
    const ColumnLayout& layout = cursor_.layout();
    if (in_.bad()) throw error_read_input();
    std::string fault;
    Place place;
    if constexpr (std::is_same_v<Values, KeysScanner>) {
      fault = values_.fault();
      place = fault.empty() ? values_.here() : values_.fault_place();
    } else {
      place =
          count_ > layout.cells ? values_.rest_place() : values_.end_place();
    }
    // `cells` is exact when it fits; otherwise no count can reach it.
    if (count_ != layout.cells || !layout.cells_fit || !fault.empty()) {
      throw error_data_count(count_, layout.cell_count, fault, place);
    }
  }

 private:
  std::istream& in_;
  Values values_;
  CellCursor cursor_;
  bool ended_ = false;
  std::uint64_t count_ = 0;
};

}  // namespace cubeflat_detail
