// Contents stage: one value column per content. Sits between the cells and
// a row writer (CSV, Arrow) with the row interface of cell_cursor.h, and
// hands the writer whole rows, each with the values of every kept content.
//
// A row's cells lie I cells apart in data order (I: the cells of the
// dimensions after the contents dimension), so the cells of the earlier
// contents wait in a queue each until the last content's cell comes. With
// the contents dimension in the HEADING that is at most one STUB row; with
// it first in the STUB nearly the whole file, so a queue holds a bounded
// amount in memory and the rest in a temporary file, read back in order;
// all queues share one file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cubeflat/cells/values.h"
#include "cubeflat/errors.h"
#include "cubeflat/metadata/layout.h"
#include "cubeflat/metadata/time_periods.h"
#include "cubeflat/writers/spill_file.h"

namespace cubeflat_detail {

// Bytes of entries a queue holds in memory before it spills, at most and
// at least; all queues together stay under CONTENT_MEMORY_TOTAL when that
// leaves each its least.
constexpr std::size_t CONTENT_MEMORY = std::size_t{1} << 20;
constexpr std::size_t CONTENT_MEMORY_LEAST = std::size_t{64} << 10;
constexpr std::size_t CONTENT_MEMORY_TOTAL = std::size_t{16} << 20;

// What the contents dimension makes of the table: which of its values stay,
// the layout of the other dimensions and the names of every column.
struct ContentPlan {
  static constexpr std::size_t NOT_KEPT = SIZE_MAX;
  std::size_t dim = 0;  // the contents dimension in the cube's layout
  // Per value of the contents dimension, its place among the kept values,
  // or NOT_KEPT.
  std::vector<std::size_t> rank;
  std::vector<std::size_t> kept;  // the kept values, in order
  // The cube's layout without the contents dimension: the rows' layout.
  ColumnLayout layout;
  StringList dimension_columns;  // as the CSV header names them
  StringList value_columns;      // one per kept value
  bool with_flag = false;
  // The time dimension's dates, placed in the rows' layout; none when not
  // asked for, or when the contents dimension is the time dimension too.
  std::optional<TimeDates> dates;
  // The most rows there can be: the other dimensions' kept values
  // multiplied, held at the largest 64-bit value.
  std::uint64_t rows = 1;

  const TimeDates* time_dates() const { return dates ? &*dates : nullptr; }

  // Every column in order: dimension columns, then each value column and,
  // with_flag, its `<name>_flag`.
  StringList columns() const;
  // The CSV header row of columns(), ending in a line feed.
  std::string header_row() const;
};

// Throws Error (kind format) when `contents_dimension` is none (the file
// has no CONTVARIABLE) and when two columns would have one name, naming
// it. `filter`: resolved for `layout`, or default for no filter. `dates`:
// the time dimension's dates in `layout`, or null.
ContentPlan plan_content_columns(
    const ColumnLayout& layout, const RowFilter& filter,
    const std::optional<std::size_t>& contents_dimension, bool include_codes,
    bool include_labels, bool with_flag, const TimeDates* dates = nullptr);

// The cells of one content in arrival order. push() appends a cell; pop()
// gives the oldest, its value valid until the next pop(). Up to `memory`
// bytes of entries wait in memory, the rest in chunks of `spill`, a file
// that the queues of a conversion share (one descriptor for any count of
// contents) and that must outlive the queue.
class ContentQueue {
 public:
  ContentQueue(std::size_t memory, SpillFile& spill)
      : memory_(memory), spill_(&spill) {}

  void push(std::string_view value, bool empty) {
    const auto size = static_cast<std::uint32_t>(value.size());
    char head[ENTRY_HEAD];
    head[0] = empty ? 1 : 0;
    std::memcpy(head + 1, &size, sizeof size);
    tail_.append(head, ENTRY_HEAD);
    tail_.append(value);
    if (tail_.size() >= memory_) spill();
  }

  ContentCell pop() {
    need(ENTRY_HEAD);
    std::uint32_t size = 0;
    std::memcpy(&size, head_.data() + at_ + 1, sizeof size);
    need(ENTRY_HEAD + size);
    const ContentCell cell{
        std::string_view(head_.data() + at_ + ENTRY_HEAD, size),
        head_[at_] != 0};
    at_ += ENTRY_HEAD + size;
    return cell;
  }

  // Bytes that went to the temporary file so far: for tests.
  std::uint64_t spilled() const { return spilled_total_; }

 private:
  static constexpr std::size_t ENTRY_HEAD = 1 + sizeof(std::uint32_t);

  // Spilled entries at `offset` in the file, `size` bytes of a chunk.
  struct Chunk {
    std::uint64_t offset = 0;
    std::size_t size = 0;
  };

  void spill();
  // Brings `n` bytes of entries from `at_` on into `head_`: from the file
  // while it holds unread ones, then from `tail_`, which is newer.
  void need(std::size_t n) {
    if (head_.size() - at_ < n) refill(n);
  }
  void refill(std::size_t n);

  const std::size_t memory_;
  std::string tail_;  // the newest entries
  std::string head_;  // the oldest entries, read from `at_`
  std::size_t at_ = 0;
  SpillFile* spill_;
  std::deque<Chunk> chunks_;    // the spilled entries, oldest first
  std::size_t chunk_read_ = 0;  // bytes of chunks_.front() read
  std::uint64_t spilled_total_ = 0;
};

// The row interface of cell_cursor.h over a writer that takes whole rows:
// write_contents(indices, cells) with the row's indices in `plan.layout`
// and one ContentCell per kept content, and carried() before a row whose
// earlier dimensions differ from the last one's. The cursor must hand it
// every kept cell (skip_empty is applied here, per row).
template <typename Writer>
class ContentRows {
 public:
  // A writer that reads numbers has its values checked here, as they
  // come, so that an error names the cell where the input holds it.
  static constexpr bool READS_NUMBERS = Writer::READS_NUMBERS;

  // `queue_memory`: the bytes each queue holds in memory; 0 chooses.
  ContentRows(Writer& writer, const ContentPlan& plan, bool skip_empty,
              std::size_t queue_memory = 0)
      : writer_(writer),
        plan_(plan),
        skip_empty_(skip_empty),
        cells_(plan.kept.size()),
        row_(plan.layout.names.size()) {
    const std::size_t n_queues = plan.kept.empty() ? 0 : plan.kept.size() - 1;
    if (queue_memory == 0) {
      queue_memory = CONTENT_MEMORY;
      if (n_queues != 0 && CONTENT_MEMORY_TOTAL / n_queues < queue_memory) {
        queue_memory =
            std::max(CONTENT_MEMORY_TOTAL / n_queues, CONTENT_MEMORY_LEAST);
      }
    }
    queues_.reserve(n_queues);
    for (std::size_t q = 0; q < n_queues; ++q)
      queues_.emplace_back(queue_memory, spill_);
  }

  // False, and nothing kept, for a value a number-reading writer would
  // refuse.
  bool write_row(const std::vector<std::uint64_t>& indices,
                 std::string_view value, bool empty_value) {
    if constexpr (READS_NUMBERS) {
      if (!empty_value && !is_number(value) && !is_px_symbol(unquoted(value)))
          [[unlikely]] {
        return false;
      }
    }
    const std::size_t rank = plan_.rank[indices[plan_.dim]];
    if (rank < queues_.size()) {
      queues_[rank].push(value, empty_value);
      return true;
    }
    bool all_empty = empty_value;
    for (std::size_t q = 0; q < rank; ++q) {
      cells_[q] = queues_[q].pop();
      all_empty = all_empty && cells_[q].empty;
    }
    cells_[rank] = ContentCell{value, empty_value};
    if (skip_empty_ && all_empty) return true;
    // The row's place without the contents dimension; a move of any but
    // its last dimension is a carry for the writer.
    bool head_moved = first_;
    std::size_t out = 0;
    for (std::size_t d = 0; d < indices.size(); ++d) {
      if (d == plan_.dim) continue;
      if (out + 1 < row_.size() && row_[out] != indices[d]) head_moved = true;
      row_[out++] = indices[d];
    }
    first_ = false;
    if (head_moved) writer_.carried();
    writer_.write_contents(row_, cells_.data());
    return true;
  }

  // With a flag: the flag of a content is its value when that is special.
  bool write_row(const std::vector<std::uint64_t>& indices,
                 std::string_view value, bool empty_value,
                 std::string_view /*flag*/) {
    return write_row(indices, value, empty_value);
  }

  void carried() {}

  bool full() const requires requires(const Writer& w) { w.full(); }
  { return writer_.full(); }

  void flush() requires requires(Writer& w) { w.flush(); }
  { writer_.flush(); }

  const std::vector<ContentQueue>& queues() const { return queues_; }

 private:
  Writer& writer_;
  const ContentPlan& plan_;
  const bool skip_empty_;
  SpillFile spill_{error_contents_spill};  // the queues' one file
  std::vector<ContentQueue> queues_;       // per kept value but the last
  std::vector<ContentCell> cells_;
  std::vector<std::uint64_t> row_;
  bool first_ = true;
};

}  // namespace cubeflat_detail
