// Data scanning stage, KEYS form: rows read by their keys, absent rows
// given as zeros.
#include "cubeflat/input/keys_scanner.h"

#include <algorithm>
#include <string>

#include "cubeflat/errors.h"
#include "cubeflat/input/scanner.h"
#include "utils/text.h"

namespace cubeflat_detail {

namespace {

constexpr std::string_view ZERO = "0";

}  // namespace

KeysScanner::KeysScanner(std::istream& in, BlockHook& hook,
                         LineStart first_line, const ColumnLayout& layout)
    : layout_(layout),
      n_stub_(layout.key_refs.size()),
      row_cells_(layout.row_cells),
      key_index_(n_stub_),
      reader_(in, hook, first_line),
      row_keys_(n_stub_),
      cur_(n_stub_, 0),
      target_(n_stub_, 0) {
  for (std::size_t d = 0; d < n_stub_; ++d) {
    // A list may hold more entries than the dimension has positions (CODES
    // of a dimension without VALUES, another language's list): a key past
    // the positions names no cell.
    const StringList& keys = *layout.key_refs[d];
    const std::size_t n_keys =
        std::min<std::uint64_t>(keys.size(), layout.extents[d]);
    for (std::size_t i = 0; i < n_keys; ++i) {
      key_index_[d].try_emplace(keys[i], i);  // the first of equal keys wins
    }
  }
}

bool KeysScanner::fill() {
  if (eof_) return false;
  // Between rows, the row being read, or its key read last, may run on
  // into the next block and be the one a message names: its place stays
  // known.
  if (mode_ == Mode::BETWEEN_ROWS) {
    const std::uint64_t held = std::max(row_start_, key_start_);
    if (held >= reader_.block_start()) reader_.hold(held);
  }
  got_ = reader_.read();
  pos_ = 0;
  if (got_ != 0) return true;
  // The rows after a failed read are unknown: giving them as absent would
  // write zeros that are not in the file.
  if (reader_.bad()) throw error_read_input();
  eof_ = true;
  return false;
}

bool KeysScanner::next_in_any_state(std::string_view& value) {
  for (;;) {
    switch (mode_) {
      case Mode::IN_ROW:
        if (value_on_line(value)) {
          if (++row_values_ <= row_cells_ || counting_) return true;
          uncounted_ = 1;  // one value too many: the row is wrong
          return false;
        }
        finish_row();
        if (faulted() && !counting_) return false;
        continue;
      case Mode::ZERO_ROW:
        if (zeros_left_ > 0) {
          --zeros_left_;
          value = ZERO;
          return true;
        }
        step_row();
        continue;
      case Mode::BETWEEN_ROWS:
        if (!has_target_ && !rows_done_) {
          has_target_ = read_row_keys();
          rows_done_ = !has_target_;
        }
        if (cube_done_) return false;
        if (has_target_ && target_ == cur_) {
          has_target_ = false;
          row_values_ = 0;
          mode_ = Mode::IN_ROW;
        } else {
          zeros_left_ = row_cells_;
          mode_ = Mode::ZERO_ROW;
        }
        continue;
    }
  }
}

std::uint64_t KeysScanner::count_rest() {
  std::uint64_t n = uncounted_;
  uncounted_ = 0;
  counting_ = true;
  std::string_view value;
  while (next(value)) ++n;
  return n;
}

bool KeysScanner::value_on_line(std::string_view& value) {
  for (;;) {
    if (pos_ == got_ && !fill()) return false;
    const char* const data = reader_.data();
    const char c = data[pos_];
    if (is_value_gap(c)) {
      ++pos_;
      continue;
    }
    if (is_line_end(c)) {
      line_end_ = reader_.block_start() + pos_;
      ++pos_;
      return false;
    }
    const std::size_t end = find_token_end(data, pos_ + 1);
    if (end < got_) {
      value = std::string_view(data + pos_, end - pos_);
      pos_ = end;  // the delimiter may end the line: look at it next time
      return true;
    }
    reader_.carry(data + pos_);
    pos_ = got_;
    while (fill()) {
      const std::size_t tail = find_token_end(reader_.data(), 0);
      reader_.extend_carry(tail);
      pos_ = tail;
      if (tail < got_) break;
    }
    value = reader_.carried();
    return true;
  }
}

bool KeysScanner::read_row_keys() {
  // Blank lines and stray separators between rows are skipped.
  for (int c = peek();; c = peek()) {
    if (c < 0) return false;
    if (!is_value_gap(static_cast<char>(c)) &&
        !is_line_end(static_cast<char>(c))) {
      break;
    }
    ++pos_;
  }
  row_start_ = key_start_ = reader_.block_start() + pos_;
  for (std::size_t d = 0; d < n_stub_; ++d) {
    if (d > 0) {
      int c = peek();
      while (c == ' ' || c == '\t' || c == ',') {
        ++pos_;
        c = peek();
      }
    }
    std::string_view key = read_key();
    if (decoder_ != nullptr && has_high_byte(key)) key = decode_key(key);
    // Rows mostly follow each other: try the current position first.
    const StringList& keys = *layout_.key_refs[d];
    if (!cube_done_ && cur_[d] < keys.size() && keys[cur_[d]] == key) {
      target_[d] = cur_[d];
    } else {
      const auto found = key_index_[d].find(key);
      if (found == key_index_[d].end()) {
        throw error_keys_unknown(key, layout_.names[d], key_place());
      }
      target_[d] = found->second;
    }
    row_keys_[d] = key;
  }
  // Every position up to cur_ has had its cells: a row there came too late.
  if (cube_done_ || target_ < cur_) {
    // The row's first key; its last when the row began in a block gone.
    Place place = reader_.place_at(row_start_);
    if (!place.known()) place = key_place();
    throw error_keys_order(row_text(), place);
  }
  return true;
}

std::string_view KeysScanner::decode_key(std::string_view key) {
  std::string_view decoded;
  const std::size_t bad = decoder_->decode(key, decoded);
  if (bad != charset::NPOS) {
    // A key lies on one line: its bytes follow its opening quote's place.
    const auto at = static_cast<std::uint64_t>(key.data() - key_.data()) + bad;
    const Place quote = key_place();
    throw decoder_->invalid_byte(key, bad, key_start_ + at,
                                 {quote.line, quote.column + at});
  }
  return decoded;
}

// A key is a double-quoted text on one line, in which a doubled quote does
// not end it. Its text is that of a VALUES or CODES item written the same
// way: trimmed of quotes, blanks and semicolons at both ends.
std::string_view KeysScanner::read_key() {
  if (peek() != '"') throw error_keys_row(here());
  key_start_ = reader_.block_start() + pos_;
  ++pos_;
  key_.assign(1, '"');
  for (;;) {
    if (pos_ == got_ && !fill()) throw error_keys_row(here());
    // The key's text up to the next quote or line end, at once.
    const char* const start = reader_.data() + pos_;
    const char* const stop = reader_.data() + got_;
    const char* p = start;
    while (p != stop && *p != '"' && !is_line_end(*p)) ++p;
    if (static_cast<std::size_t>(p - start) > MAX_VALUE - key_.size()) {
      throw error_value_too_long(key_place());
    }
    key_.append(start, p);
    pos_ = static_cast<std::size_t>(p - reader_.data());
    if (p == stop) continue;
    if (*p != '"') throw error_keys_row(here());
    ++pos_;
    key_.push_back('"');
    if (peek() != '"') return trim_view(key_);
    ++pos_;
    key_.push_back('"');
  }
}

void KeysScanner::finish_row() {
  if (row_values_ != row_cells_ && fault_.empty()) {
    fault_ = text_keys_row_count(row_text(), row_values_, row_cells_);
    // Where the row ended: its line end, or the end of the input.
    fault_place_ = eof_ ? here() : reader_.place_at(line_end_);
  }
  step_row();
}

void KeysScanner::step_row() {
  mode_ = Mode::BETWEEN_ROWS;
  for (std::size_t d = n_stub_; d-- > 0;) {
    if (++cur_[d] < layout_.extents[d]) return;
    cur_[d] = 0;
  }
  cube_done_ = true;
}

std::string KeysScanner::row_text() const { return text_keys_row(row_keys_); }

}  // namespace cubeflat_detail
