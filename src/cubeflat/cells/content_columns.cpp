// Contents stage: the plan of the value columns and the queues' spill.
#include "cubeflat/cells/content_columns.h"

#include <cerrno>
#include <limits>
#include <unordered_set>
#include <utility>

#include "utils/text.h"

namespace cubeflat_detail {

namespace {

// Removes the element at `at` only when the list has one there; an index past the end leaves the
// list as it is.
template <typename T>
void erase_at(std::vector<T>& list, std::size_t at) {
  if (at < list.size())
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

// Each value column is directly followed by its flag column when with_flag is set. For example,
// values "A" and "B" give A, A_flag, B, B_flag after the dimension columns.
StringList ContentPlan::columns() const {
  StringList all = dimension_columns;
  for (const std::string& name : value_columns) {
    all.push_back(name);
    if (with_flag) all.push_back(name + "_flag");
  }
  return all;
}

// Splits columns() back at the count of dimension columns, so csv_header gets the dimension names
// and the value and flag names as two lists.
std::string ContentPlan::header_row() const {
  const StringList all = columns();
  return csv_header(dimension_columns,
                    StringList(all.begin() + static_cast<std::ptrdiff_t>(
                                                 dimension_columns.size()),
                               all.end()));
}

// The column names are checked for duplicates last, because they depend on the layout and the
// dates worked out before them.
ContentPlan plan_content_columns(
    const ColumnLayout& layout, const RowFilter& filter,
    const std::optional<std::size_t>& contents_dimension, bool include_codes,
    bool include_labels, bool with_flag, const TimeDates* dates) {
  if (!contents_dimension) throw error_contents_none();
  ContentPlan plan;
  const std::size_t c = *contents_dimension;
  plan.dim = c;
  plan.with_flag = with_flag;
  const auto kept = [&](std::size_t d, std::size_t k) {
    return !filter.has_filter || filter.keep_masks[d][k] != 0;
  };
  // The value columns are named by the contents dimension's codes or by its values, as
  // include_codes chooses.
  const StringList& names =
      include_codes ? *layout.code_refs[c] : *layout.value_refs[c];
  const auto extent = static_cast<std::size_t>(layout.extents[c]);
  plan.rank.assign(extent, ContentPlan::NOT_KEPT);
  // With extent 4 and index 1 filtered out, rank becomes {0, NOT_KEPT, 1, 2} and kept becomes {0,
  // 2, 3}.
  for (std::size_t k = 0; k < extent; ++k) {
    if (!kept(c, k)) continue;
    plan.rank[k] = plan.kept.size();
    plan.kept.push_back(k);
    plan.value_columns.push_back(names[k]);
  }
  // rows is the product of every other dimension's count of kept values; with 3 and 5 kept values
  // it is 15.
  for (std::size_t d = 0; d < layout.names.size(); ++d) {
    if (d == c) continue;
    std::uint64_t n = 0;
    for (std::size_t k = 0; k < layout.extents[d]; ++k)
      n += kept(d, k) ? 1u : 0u;
    // The product is tested before it is formed. Once it would pass the 64-bit maximum it is held
    // there, and any dimension with no kept value makes it 0.
    const bool overflows =
        n != 0 && plan.rows > std::numeric_limits<std::uint64_t>::max() / n;
    plan.rows =
        overflows ? std::numeric_limits<std::uint64_t>::max() : plan.rows * n;
  }
  // After the erasures, index d of the rows' layout is the cube's d when d < c, and the cube's d +
  // 1 otherwise.
  plan.layout = layout;
  ColumnLayout& rows = plan.layout;
  erase_at(rows.names, c);
  erase_at(rows.value_refs, c);
  erase_at(rows.code_refs, c);
  erase_at(rows.extents, c);
  erase_at(rows.escaped_value_refs, c);
  erase_at(rows.escaped_code_refs, c);
  if (c < rows.n_stub) --rows.n_stub;
  rows.key_refs.clear();  // the rows' layout is never scanned
  // A time dimension after the contents dimension moves down by one; with c = 1, index 3 becomes 2
  // and index 0 stays 0.
  if (dates != nullptr && dates->dim != c) {
    plan.dates = TimeDates{dates->dim - (dates->dim > c ? 1 : 0), dates->days};
  }
  plan.dimension_columns = dimension_column_names(
      rows.names, include_codes, include_labels,
      plan.dates ? std::optional<std::size_t>(plan.dates->dim) : std::nullopt);
  std::unordered_set<std::string> seen;
  for (const std::string& column : plan.columns()) {
    if (!seen.insert(column).second) throw error_contents_duplicate(column);
  }
  return plan;
}

// Spilled bytes extend the queue's oldest-first order. So the unused room of the last chunk is
// filled first, then new chunks of at most SPILL_CHUNK bytes are taken. Other queues share the
// file, so a queue's chunks need not be adjacent; each chunk keeps its own offset.
void ContentQueue::spill() {
  std::string_view rest(tail_);
  spilled_total_ += rest.size();
  // The last chunk's room first, then chunks of their own.
  if (!chunks_.empty() && chunks_.back().size < SPILL_CHUNK) {
    Chunk& last = chunks_.back();
    const std::size_t n = std::min(rest.size(), SPILL_CHUNK - last.size);
    spill_->write_at(last.offset + last.size, rest.substr(0, n));
    last.size += n;
    rest.remove_prefix(n);
  }
  while (!rest.empty()) {
    const std::size_t n = std::min(rest.size(), SPILL_CHUNK);
    const Chunk chunk{spill_->take_chunk(), n};
    spill_->write_at(chunk.offset, rest.substr(0, n));
    chunks_.push_back(chunk);
    rest.remove_prefix(n);
  }
  tail_.clear();
}

// Consumed bytes are dropped first, so at_ is 0 and head_ holds only unread entries.
void ContentQueue::refill(std::size_t n) {
  head_.erase(0, at_);
  at_ = 0;
  // The file is read up to the memory bound at a time, as tail_ fills.
  const std::size_t target = std::max(n, memory_);
  while (head_.size() < n) {
    // Chunks are older than tail_, so they are drained first.
    if (!chunks_.empty()) {
      while (!chunks_.empty() && head_.size() < target) {
        const Chunk& chunk = chunks_.front();
        const std::size_t want =
            std::min(chunk.size - chunk_read_, target - head_.size());
        const std::size_t old = head_.size();
        head_.resize(old + want);
        const std::size_t got = spill_->read_at(chunk.offset + chunk_read_,
                                                head_.data() + old, want);
        // The file holds what was written: a short read is a fault.
        if (got < want) throw spill_->failure(EIO);
        chunk_read_ += want;
        // A fully read chunk is given back to the file for reuse and leaves the deque; the next
        // chunk is then read from its start.
        if (chunk_read_ == chunk.size) {
          spill_->give_back(chunk.offset);
          chunks_.pop_front();
          chunk_read_ = 0;
        }
      }
    } else if (head_.empty()) {
      // With no chunks and nothing unread in head_, tail_ becomes head_ by a swap, without
      // copying.
      head_.swap(tail_);
      if (head_.empty()) break;  // nothing queued: never asked for
    } else {
      head_.append(tail_);
      tail_.clear();
      // Neither the chunks nor tail_ has more to give, so the loop stops short of `n`.
      if (head_.size() < n) break;
    }
  }
}

}  // namespace cubeflat_detail
