// Data scanning stage, KEYS form. Each row of the data section stands on its
// own line: one double-quoted key per STUB dimension, naming a label or a
// code, then the values of that STUB position's HEADING cells. Rows come in
// cell order, and rows of zeros are left out. The scanner hands out the
// values in the order of the equivalent dense data section, "0" for every
// cell of an absent row, so the stages after it see a dense file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cubeflat/input/chunk_reader.h"
#include "cubeflat/input/scanner.h"
#include "cubeflat/metadata/encoding.h"
#include "cubeflat/metadata/layout.h"
#include "cubeflat/place.h"
#include "cubeflat/progress.h"

namespace cubeflat_detail {

// Separate the values of a KEYS row; a line end ends the row.
constexpr std::array<bool, 256> KEYS_VALUE_GAP = [] {
  std::array<bool, 256> table{};
  for (const char c : {' ', '\t', ',', ';'}) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}();

inline bool is_value_gap(char c) {
  return KEYS_VALUE_GAP[static_cast<unsigned char>(c)];
}

inline bool is_line_end(char c) { return c == '\n' || c == '\r'; }

class KeysScanner {
 public:
  // `layout` must have key lists (a KEYS data section) and outlive the
  // scanner.
  KeysScanner(std::istream& in, BlockHook& hook, LineStart first_line,
              const ColumnLayout& layout);

  // The next value in dense cell order, valid until the next call. False
  // once every cell has had its value and the input is at its end, and at a
  // row with more or fewer values than its cells (count_rest() then goes
  // on). Throws on a key that names nothing, a row out of order or without
  // its keys, a value longer than MAX_VALUE, and a read error.
  bool next(std::string_view& value) {
    // Most calls: the next value of a present row, inside the current chunk.
    if (mode_ == Mode::IN_ROW && row_values_ < row_cells_) {
      const char* const data = reader_.data();
      std::size_t i = pos_;
      while (i < got_ && is_value_gap(data[i])) ++i;
      pos_ = i;
      if (i < got_ && !is_line_end(data[i])) {
        const std::size_t end = find_token_end(data, i + 1);
        if (end < got_) {
          value = std::string_view(data + i, end - i);
          pos_ = end;  // the delimiter may end the line: look at it next time
          ++row_values_;
          return true;
        }
      }
    }
    return next_in_any_state(value);
  }

  // Keys holding a byte >= 0x80 are decoded with `decoder` before they are
  // looked up, as the labels and codes they name have been.
  void decode_keys_with(TokenDecoder& decoder) { decoder_ = &decoder; }
  // The decoding of values: a row's values are few and short, so every one
  // is looked at.
  void watch_high_bytes() {}
  bool may_hold_high_byte() const { return true; }
  // Offset in the input of a value next() handed out last.
  std::uint64_t offset_of(std::string_view value) const {
    return reader_.offset_of(value.data());
  }
  // Its line and column.
  Place place_of(std::string_view value) const {
    return reader_.place_of(value.data());
  }
  // Line and column of the key read last (its opening quote).
  Place key_place() const { return reader_.place_at(key_start_); }
  // Line and column of the next byte to read, or of the end of the input.
  Place here() const { return reader_.place_of(reader_.data() + pos_); }

  // Reads to the end of the input and returns the number of values left,
  // counted as in the equivalent dense data section: each row with the
  // values it holds, each absent row with its cells.
  std::uint64_t count_rest();

  // Some row held more or fewer values than its cells.
  bool faulted() const { return !fault_.empty(); }
  // Names the first such row and its count, for the error message.
  const std::string& fault() const { return fault_; }
  // Where that row ended.
  Place fault_place() const { return fault_place_; }

 private:
  enum class Mode { BETWEEN_ROWS, IN_ROW, ZERO_ROW };
  // Looked up by string_view, so that finding a key copies nothing.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  using KeyIndex =
      std::unordered_map<std::string, std::uint64_t, KeyHash, std::equal_to<>>;

  bool next_in_any_state(std::string_view& value);
  // The next value on the current line; false at the line's end (which is
  // consumed) or the input's.
  bool value_on_line(std::string_view& value);
  // Reads the keys of the next row into `target_`; false at the end of the
  // input.
  bool read_row_keys();
  // Reads one quoted key into `key_`; returns its text.
  std::string_view read_key();
  // `key`, a view into key_, decoded; throws on a byte the character set
  // does not define.
  std::string_view decode_key(std::string_view key);
  // Ends a present row: notes a wrong value count, moves to the next
  // position.
  void finish_row();
  void step_row();
  std::string row_text() const;
  // The next byte, or -1 at the end of the input.
  int peek() {
    if (pos_ == got_ && !fill()) return -1;
    return static_cast<unsigned char>(reader_.data()[pos_]);
  }
  // Reads a block; false at the end of the input. Throws on a read error.
  bool fill();

  const ColumnLayout& layout_;
  const std::size_t n_stub_;
  const std::uint64_t row_cells_;
  std::vector<KeyIndex> key_index_;  // per STUB dimension: key -> position

  TokenDecoder* decoder_ = nullptr;

  ChunkReader reader_;
  std::uint64_t key_start_ = 0;  // input offset of the key read last
  std::uint64_t row_start_ = 0;  // input offset of the row read last
  std::uint64_t line_end_ = 0;   // input offset of the line end read last
  std::size_t got_ = 0;
  std::size_t pos_ = 0;
  bool eof_ = false;
  std::string key_;
  std::vector<std::string> row_keys_;  // the keys of the last row read

  std::vector<std::uint64_t> cur_;     // STUB position whose cells come next
  std::vector<std::uint64_t> target_;  // STUB position of the next row read
  bool has_target_ = false;
  bool rows_done_ = false;  // the input holds no more rows
  bool cube_done_ = false;  // every STUB position has had its cells
  Mode mode_ = Mode::BETWEEN_ROWS;
  std::uint64_t zeros_left_ = 0;
  std::uint64_t row_values_ = 0;  // values of the present row so far
  bool counting_ = false;         // count_rest(): wrong rows do not stop
  std::uint64_t uncounted_ = 0;   // a value next() read but did not hand out
  std::string fault_;
  Place fault_place_;
};

}  // namespace cubeflat_detail
