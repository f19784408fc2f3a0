// Contents stage: the plan of the value columns and the queues' spill.
#include "cubeflat/content_columns.h"

#include <cerrno>
#include <limits>
#include <unordered_set>
#include <utility>

#include "utils/text.h"

namespace cubeflat_detail {

namespace {

template <typename T>
void erase_at(std::vector<T>& list, std::size_t at) {
  if (at < list.size())
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

StringList ContentPlan::columns() const {
  StringList all = dimension_columns;
  for (const std::string& name : value_columns) {
    all.push_back(name);
    if (with_flag) all.push_back(name + "_flag");
  }
  return all;
}

std::string ContentPlan::header_row() const {
  const StringList all = columns();
  return csv_header(dimension_columns,
                    StringList(all.begin() + static_cast<std::ptrdiff_t>(
                                                 dimension_columns.size()),
                               all.end()));
}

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
  const StringList& names =
      include_codes ? *layout.code_refs[c] : *layout.value_refs[c];
  const auto extent = static_cast<std::size_t>(layout.extents[c]);
  plan.rank.assign(extent, ContentPlan::NOT_KEPT);
  for (std::size_t k = 0; k < extent; ++k) {
    if (!kept(c, k)) continue;
    plan.rank[k] = plan.kept.size();
    plan.kept.push_back(k);
    plan.value_columns.push_back(names[k]);
  }
  for (std::size_t d = 0; d < layout.names.size(); ++d) {
    if (d == c) continue;
    std::uint64_t n = 0;
    for (std::size_t k = 0; k < layout.extents[d]; ++k)
      n += kept(d, k) ? 1u : 0u;
    const bool overflows =
        n != 0 && plan.rows > std::numeric_limits<std::uint64_t>::max() / n;
    plan.rows =
        overflows ? std::numeric_limits<std::uint64_t>::max() : plan.rows * n;
  }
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

void ContentQueue::spill() {
  // Appends tail_ at written_, the end of this queue's data in the file, then empties tail_.
  spill_.write_at(written_, tail_);
  written_ += tail_.size();
  spilled_total_ += tail_.size();
  tail_.clear();
}

// The file's bytes are older than tail_, so they are read first. Each read takes the larger of the
// shortfall and memory_, capped by the unread bytes. For example, with memory_ at 64 KiB, 10 bytes
// short and 200 KiB unread, it reads 64 KiB.
void ContentQueue::refill(std::size_t n) {
  head_.erase(0, at_);
  at_ = 0;
  while (head_.size() < n) {
    if (read_ < written_) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
          std::max(n - head_.size(), memory_), written_ - read_));
      const std::size_t old = head_.size();
      head_.resize(old + want);
      const std::size_t got = spill_.read_at(read_, head_.data() + old, want);
      // head_ is trimmed to the bytes actually read before the short-read check.
      head_.resize(old + got);
      // The file holds what was written: a short read is a fault.
      if (got < want) throw error_contents_spill(EIO);
      // read_ advances by the bytes read; when it reaches written_, both offsets return to 0.
      read_ += got;
      // All read: the file is written again from its start.
      if (read_ == written_) read_ = written_ = 0;
    } else if (head_.empty()) {
      // With the file drained and head_ empty, tail_ is swapped in whole instead of copied.
      head_.swap(tail_);
      if (head_.empty()) break;  // nothing queued: never asked for
    } else {
      // Leftover head_ bytes are older than tail_, so tail_ goes after them. If the result is
      // still short of `n`, no source is left and the loop stops.
      head_.append(tail_);
      tail_.clear();
      if (head_.size() < n) break;
    }
  }
}

}  // namespace cubeflat_detail
