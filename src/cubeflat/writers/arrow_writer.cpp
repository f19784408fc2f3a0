// Arrow writer stage: dictionaries, batch buffers and their export through
// the Arrow C data interface.
#include "cubeflat/writers/arrow_writer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "cubeflat/errors.h"
#include "cubeflat/metadata/charset.h"
#include "cubeflat/metadata/table_facts.h"

namespace cubeflat_detail {

namespace {

// Arrow's text is UTF-8; bytes passed through undecoded may not be.
void require_utf8(std::string_view text) {
  if (charset::find_invalid_utf8(text) != charset::NPOS) {
    throw error_arrow_not_utf8();
  }
}

}  // namespace

// A utf8 array built once: int32 offsets and the bytes of every entry.
struct ArrowWriter::Dictionary {
  // The leading 0 lets entry k span offsets[k] to offsets[k + 1], so the count of entries is one
  // less than the count of offsets.
  std::vector<std::int32_t> offsets{0};
  std::string bytes;

  std::int64_t size() const {
    return static_cast<std::int64_t>(offsets.size() - 1);
  }
  void add(std::string_view entry) {
    require_utf8(entry);
    // The check runs before the append, so a refused entry leaves the dictionary as it was, and
    // every offset stays within int32.
    if (bytes.size() + entry.size() >
        static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      throw error_dictionary_too_big();
    }
    bytes.append(entry);
    offsets.push_back(static_cast<std::int32_t>(bytes.size()));
  }
};

namespace {

// Owns what one exported array points to. The consumer may move children
// (and the dictionary) out and release them on their own, so each has its
// own owner and the parent releases only those still present.
struct ArrayOwner {
  // Shared owners of the memory the buffers point into: a column keeps its batch's block, or its
  // dictionary, alive after the parent batch is released.
  std::vector<std::shared_ptr<const void>> keep;
  std::vector<const void*> buffers;
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_refs;
  ArrowArray dictionary{};
};

// Releases only the children and dictionary whose release is still set, because a consumer that
// moved one out has cleared it there. A second call finds release null and returns.
void release_array(ArrowArray* array) {
  if (array == nullptr || array->release == nullptr) return;
  auto* owner = static_cast<ArrayOwner*>(array->private_data);
  for (ArrowArray& child : owner->children) {
    if (child.release != nullptr) child.release(&child);
  }
  if (owner->dictionary.release != nullptr) {
    owner->dictionary.release(&owner->dictionary);
  }
  delete owner;
  array->release = nullptr;
  array->private_data = nullptr;
}

// Fills `out` from `owner`, whose buffers and children are complete.
void publish_array(ArrowArray* out, ArrayOwner* owner, std::int64_t length,
                   std::int64_t null_count, bool has_dictionary) {
  // children is not resized after this, so these pointers into it stay valid as long as the owner
  // lives.
  owner->child_refs.reserve(owner->children.size());
  for (ArrowArray& child : owner->children) owner->child_refs.push_back(&child);
  out->length = length;
  out->null_count = null_count;
  out->offset = 0;
  out->n_buffers = static_cast<std::int64_t>(owner->buffers.size());
  out->n_children = static_cast<std::int64_t>(owner->children.size());
  out->buffers = owner->buffers.data();
  out->children =
      owner->child_refs.empty() ? nullptr : owner->child_refs.data();
  out->dictionary = has_dictionary ? &owner->dictionary : nullptr;
  out->release = release_array;
  out->private_data = owner;
}

// Owns what one exported schema points to, in the same way ArrayOwner does for arrays.
struct SchemaOwner {
  const char* format = "";  // always a literal
  std::string name;
  std::string metadata;  // encoded as the C data interface lays it out
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_refs;
  ArrowSchema dictionary{};
};

// Follows release_array: it skips moved-out children, deletes the owner and marks the schema
// released.
void release_schema(ArrowSchema* schema) {
  if (schema == nullptr || schema->release == nullptr) return;
  auto* owner = static_cast<SchemaOwner*>(schema->private_data);
  for (ArrowSchema& child : owner->children) {
    if (child.release != nullptr) child.release(&child);
  }
  if (owner->dictionary.release != nullptr) {
    owner->dictionary.release(&owner->dictionary);
  }
  delete owner;
  schema->release = nullptr;
  schema->private_data = nullptr;
}

void publish_schema(ArrowSchema* out, SchemaOwner* owner, std::int64_t flags,
                    bool has_dictionary) {
  owner->child_refs.reserve(owner->children.size());
  for (ArrowSchema& child : owner->children) {
    owner->child_refs.push_back(&child);
  }
  out->format = owner->format;
  out->name = owner->name.c_str();
  // Empty metadata is published as null, which means the field has none.
  out->metadata = owner->metadata.empty() ? nullptr : owner->metadata.data();
  out->flags = flags;
  out->n_children = static_cast<std::int64_t>(owner->children.size());
  out->children =
      owner->child_refs.empty() ? nullptr : owner->child_refs.data();
  out->dictionary = has_dictionary ? &owner->dictionary : nullptr;
  out->release = release_schema;
  out->private_data = owner;
}

// The schema of one column; a dictionary column has int32 indices into utf8.
void make_column_schema(ArrowSchema* out, const std::string& name,
                        bool dictionary, bool nullable,
                        const std::string& metadata = {}) {
  auto owner = std::make_unique<SchemaOwner>();
  // "i" is int32 dictionary indices and "g" is float64 values.
  owner->format = dictionary ? "i" : "g";
  // date32 (days since 1970-01-01): a column of a time dimension's dates,
  // the only other column that is not nullable.
  if (!dictionary && !nullable) owner->format = "tdD";
  owner->name = name;
  owner->metadata = metadata;
  if (dictionary) {
    // The dictionary's value type: utf8 ("u").
    auto values = std::make_unique<SchemaOwner>();
    values->format = "u";
    publish_schema(&owner->dictionary, values.release(), ARROW_FLAG_NULLABLE,
                   false);
  }
  publish_schema(out, owner.release(), nullable ? ARROW_FLAG_NULLABLE : 0,
                 dictionary);
}

// Writes the int32 bytes in native order by copying them. For example, encode_metadata({{"px",
// "{}"}}) gives count 1, then length 2 and "px", then length 2 and "{}": 16 bytes.
void append_int32(std::string& out, std::size_t n) {
  const auto value = static_cast<std::int32_t>(n);
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

// Key and value pairs as the C data interface lays metadata out: a count,
// then each key and value after its length, all int32 in native order.
// Empty without pairs (no metadata).
std::string encode_metadata(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  if (pairs.empty()) return out;
  append_int32(out, pairs.size());
  for (const auto& [key, value] : pairs) {
    append_int32(out, key.size());
    out += key;
    append_int32(out, value.size());
    out += value;
  }
  return out;
}

// One validity bit per row, rounded up: 10 rows take 2 bytes.
std::size_t bitmap_bytes(std::size_t rows) { return (rows + 7) / 8; }

// Column buffers start on 64-byte boundaries, as Arrow recommends.
constexpr std::size_t BUFFER_ALIGNMENT = 64;
// A batch's block of at least half this size is given whole huge pages: a
// table of many batches then costs the kernel one page fault per 2 MiB
// instead of one per 4 KiB, which was a third of the time of building it.
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// round_up(100, 64) is 128, and round_up(128, 64) stays 128.
std::size_t round_up(std::size_t n, std::size_t unit) {
  return (n + unit - 1) / unit * unit;
}

std::size_t aligned(std::size_t n) { return round_up(n, BUFFER_ALIGNMENT); }

// aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded up to the
// unit. A request of 0 bytes still gets one unit. For example, a 3 MiB request is given 4 MiB
// aligned to 2 MiB, and a 100-byte request gets 128 bytes aligned to 64.
std::shared_ptr<void> allocate_block(std::size_t bytes) {
  const std::size_t unit =
      bytes >= HUGE_PAGE / 2 ? HUGE_PAGE : BUFFER_ALIGNMENT;
  const std::size_t size = round_up(std::max<std::size_t>(bytes, 1), unit);
  void* block = std::aligned_alloc(unit, size);
  if (block == nullptr) throw std::bad_alloc();
  // Only a hint: without transparent huge pages nothing changes.
  if (unit == HUGE_PAGE) ::madvise(block, size, MADV_HUGEPAGE);
  // std::free matches aligned_alloc. Each buffer carved from the block shares this owner.
  return std::shared_ptr<void>(block, std::free);
}

// Calls `add` with each distinct entry of the first `n` of `entries`, in
// order of first appearance, and returns per position the index of its
// entry among them. An open-addressing table of first positions, at most
// two thirds full, costs 6 to 12 bytes per entry, where a hash map of views
// took some 60.
template <typename Add>
std::vector<std::int32_t> distinct_entries(const StringList& entries,
                                           std::size_t n, const Add& add) {
  // A power of two, so `& mask` wraps slots, and at least 1.5 × n, so the table is at most two
  // thirds full and probing always finds a free slot. For n = 100 it is 256.
  std::size_t capacity = 16;
  while (capacity < n + n / 2) capacity *= 2;
  const std::size_t mask = capacity - 1;
  // -1 marks a free slot; any other value is the first position of an entry.
  std::vector<std::int32_t> first_at(capacity, -1);
  std::vector<std::int32_t> index;
  index.reserve(n);
  std::int32_t distinct = 0;
  const std::hash<std::string_view> hash;
  for (std::size_t k = 0; k < n; ++k) {
    const std::string& entry = entries[k];
    // Linear probing: on a collision the next slot is tried, wrapping at the end.
    for (std::size_t slot = hash(entry) & mask;; slot = (slot + 1) & mask) {
      const std::int32_t first = first_at[slot];
      if (first < 0) {
        first_at[slot] = static_cast<std::int32_t>(k);
        add(entry);
        index.push_back(distinct++);
        break;
      }
      const auto at = static_cast<std::size_t>(first);
      if (entries[at] == entry) {
        // The repeat takes the index of the entry's first position, which is already set because
        // that position is earlier than k.
        index.push_back(index[at]);
        break;
      }
    }
  }
  return index;
}

}  // namespace

// A batch size of 0 is taken as 1; rows_left_ limits the sizes of later batches.
ArrowWriter::ArrowWriter(const ColumnLayout& layout, bool include_codes,
                         bool include_labels, bool with_flag,
                         std::size_t batch_rows, std::uint64_t max_rows,
                         const std::vector<std::int32_t>* dates,
                         std::size_t date_dim)
    : with_flag_(with_flag),
      batch_rows_(batch_rows == 0 ? 1 : batch_rows),
      rows_left_(max_rows) {
  const std::size_t n_dims = layout.names.size();
  // Only the first extent entries of the dimension are read, so entries beyond that never reach
  // the dictionary.
  auto add_column = [&](std::size_t d, std::string name,
                        const StringList& entries) {
    auto dictionary = std::make_shared<Dictionary>();
    DimensionColumn column;
    column.dim = d;
    require_utf8(name);
    column.name = std::move(name);
    const auto n = static_cast<std::size_t>(layout.extents[d]);
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < n; ++k) bytes += entries[k].size();
    // At most: equal entries are stored once.
    dictionary->bytes.reserve(bytes);
    dictionary->offsets.reserve(n + 1);
    column.dictionary_index = distinct_entries(
        entries, n,
        [&dictionary](const std::string& entry) { dictionary->add(entry); });
    dictionary->offsets.shrink_to_fit();  // when entries repeat
    column.dictionary = std::move(dictionary);
    dimension_columns_.push_back(std::move(column));
  };
  // The names come in the order of the loop below: per dimension its code column, its label
  // column, then the date column after the date dimension's own columns.
  const StringList names = table_column_names(
      layout.names, include_codes, include_labels, with_flag,
      dates != nullptr ? std::optional<std::size_t>(date_dim) : std::nullopt);
  std::size_t next_name = 0;
  for (std::size_t d = 0; d < n_dims; ++d) {
    if (include_codes && include_labels) {
      add_column(d, names[next_name++], *layout.code_refs[d]);
      add_column(d, names[next_name++], *layout.value_refs[d]);
    } else if (include_codes) {
      add_column(d, names[next_name++], *layout.code_refs[d]);
    } else if (include_labels) {
      add_column(d, names[next_name++], *layout.value_refs[d]);
    }
    // A date column has no dictionary: its index table holds the days themselves, so rows write
    // dates by the same lookup as dictionary indices.
    if (dates != nullptr && d == date_dim) {
      DimensionColumn column;
      column.dim = d;
      column.name = names[next_name++];
      require_utf8(column.name);
      column.dictionary_index = *dates;
      dimension_columns_.push_back(std::move(column));
    }
  }
  // Columns are in dimension order, so the last dimension's columns come last. The others form the
  // head, whose values hold over runs of rows. This is why last_[i] matches
  // dimension_columns_[n_head_ + i].
  for (const DimensionColumn& column : dimension_columns_) {
    if (column.dim + 1 < n_dims) {
      ++n_head_;
    } else {
      last_[n_last_++].dictionary_index = column.dictionary_index.data();
    }
  }
  if (with_flag_) {
    auto flags = std::make_shared<Dictionary>();
    // Index k - 1 holds k dots, and index 7 holds the dash.
    for (std::size_t dots = 1; dots <= MAX_SYMBOL_DOTS; ++dots) {
      flags->add(std::string(dots, '.'));
    }
    flags->add("-");
    flag_dictionary_ = std::move(flags);
  }
  // Allocates a first batch so that rows can be written before set_contents, which allocates
  // again.
  start_batch();
}

ArrowWriter::~ArrowWriter() = default;

void ArrowWriter::start_batch() {
  rows_ = 0;
  head_from_ = 0;
  // A batch size far beyond the table's rows costs only what the rows need.
  capacity_ = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(rows_left_, 1, batch_rows_));
  const std::size_t rows = capacity_;
  const std::size_t bitmap = bitmap_bytes(rows);
  const std::size_t n_values = contents_.empty() ? 1 : contents_.size();
  // The total adds the same aligned sizes that carve takes below, so carving never passes the
  // block's end. For 1000 rows, one value column, no flags and two dimension columns: 8000 + 128 +
  // 2 × 4032 = 16192 bytes.
  std::size_t total =
      n_values * (aligned(rows * sizeof(double)) + aligned(bitmap));
  total += dimension_columns_.size() * aligned(rows * sizeof(std::int32_t));
  if (with_flag_) {
    total +=
        n_values * (aligned(rows * sizeof(std::int32_t)) + aligned(bitmap));
  }
  const std::shared_ptr<void> block = allocate_block(total);
  char* next = static_cast<char*>(block.get());
  // Each buffer shares the block, so an exported column keeps the whole block alive after the
  // writer moves on to a new one.
  auto carve = [&](auto& buffer, std::size_t n) {
    using T = std::remove_pointer_t<decltype(buffer.data)>;
    buffer.block = block;
    buffer.data = reinterpret_cast<T*>(next);
    next += aligned(n * sizeof(T));
  };
  for (DimensionColumn& column : dimension_columns_) {
    carve(column.positions, rows);
  }
  // last_ holds raw pointers, so it is pointed at the new block each batch.
  for (std::size_t i = 0; i < n_last_; ++i) {
    last_[i].positions = dimension_columns_[n_head_ + i].positions.data;
  }
  for (ContentColumn& column : contents_) {
    carve(column.values, rows);
    carve(column.valid, bitmap);
    // Every row starts valid; a null row clears its bit.
    std::fill(column.valid.data, column.valid.data + bitmap, 0xFF);
    column.nulls = 0;
    if (!with_flag_) continue;
    carve(column.flags, rows);
    carve(column.flag_valid, bitmap);
    // Flags start null; a bit is set only where a marker is written.
    std::fill(column.flags.data, column.flags.data + rows, 0);
    std::fill(column.flag_valid.data, column.flag_valid.data + bitmap, 0);
    column.flags_set = 0;
  }
  // Without content columns a single value column, and its flag column, take the rows.
  if (!contents_.empty()) return;
  carve(values_, rows);
  carve(value_valid_, bitmap);
  std::fill(value_valid_.data, value_valid_.data + bitmap, 0xFF);
  value_nulls_ = 0;
  if (with_flag_) {
    carve(flags_, rows);
    carve(flag_valid_, bitmap);
    // Position 0 in the null slots: consumers may look at them.
    std::fill(flags_.data, flags_.data + rows, 0);
    std::fill(flag_valid_.data, flag_valid_.data + bitmap, 0);
    flags_set_ = 0;
  }
}

// Looks up each head column's dictionary index for the current indices. It is called when the head
// dimensions change.
void ArrowWriter::refresh_head(const std::vector<std::uint64_t>& indices) {
  for (std::size_t c = 0; c < n_head_; ++c) {
    DimensionColumn& column = dimension_columns_[c];
    column.head_value = column.dictionary_index[indices[column.dim]];
  }
  head_stale_ = false;
}

// Writes the held head values into the rows added since the last fill, so a run of rows with the
// same head costs one fill. It must run before the head values change and before export.
void ArrowWriter::fill_head() {
  for (std::size_t c = 0; c < n_head_; ++c) {
    DimensionColumn& column = dimension_columns_[c];
    std::fill(column.positions.data + head_from_, column.positions.data + rows_,
              column.head_value);
  }
  head_from_ = rows_;
}

// Returns false for an ordinary value, leaving the row untouched. An empty value without a marker
// becomes null with a null flag. Row 10 clears byte 1, bit 2.
bool ArrowWriter::write_special(std::string_view value, bool empty_value) {
  const std::int32_t marker = marker_index(value);
  if (marker < 0 && !empty_value) return false;
  values_.data[rows_] = 0;
  value_valid_.data[rows_ >> 3] &=
      static_cast<std::uint8_t>(~(1u << (rows_ & 7)));
  ++value_nulls_;
  if (!with_flag_ || marker < 0) return true;
  flags_.data[rows_] = marker;
  flag_valid_.data[rows_ >> 3] |= static_cast<std::uint8_t>(1u << (rows_ & 7));
  ++flags_set_;
  return true;
}

void ArrowWriter::write_content(ContentColumn& column,
                                const ContentCell& cell) {
  double number = 0;
  // A value that fails to parse as a number becomes null, and its flag is set only when
  // marker_index finds it.
  if (!cell.empty && parse_number(cell.value, number)) {
    column.values.data[rows_] = number;
    return;
  }
  column.values.data[rows_] = 0;
  column.valid.data[rows_ >> 3] &=
      static_cast<std::uint8_t>(~(1u << (rows_ & 7)));
  ++column.nulls;
  const std::int32_t marker = marker_index(cell.value);
  if (!with_flag_ || marker < 0) return;
  column.flags.data[rows_] = marker;
  column.flag_valid.data[rows_ >> 3] |=
      static_cast<std::uint8_t>(1u << (rows_ & 7));
  ++column.flags_set;
}

// Setting rows_ to 0 in start_batch drops rows already written to the batch. The block layout
// depends on the count of content columns, so it is rebuilt.
void ArrowWriter::set_contents(const StringList& names,
                               const std::vector<std::size_t>& values) {
  contents_.clear();
  for (std::size_t i = 0; i < names.size(); ++i) {
    require_utf8(names[i]);
    ContentColumn column;
    column.name = names[i];
    column.value = values[i];
    contents_.push_back(std::move(column));
  }
  start_batch();
}

namespace {

// A dictionary has no nulls, so there is no validity buffer; keep_alive holds the offsets and
// bytes.
void export_utf8(ArrowArray* out, const std::shared_ptr<const void>& keep_alive,
                 const std::int32_t* offsets, const char* bytes,
                 std::int64_t length) {
  auto owner = std::make_unique<ArrayOwner>();
  owner->keep.push_back(keep_alive);
  owner->buffers = {nullptr, offsets, bytes};
  publish_array(out, owner.release(), length, 0, false);
}

}  // namespace

// Exports the batch as a struct array whose children follow export_schema's order, then starts a
// new block. The exported columns keep the old one alive.
void ArrowWriter::export_batch(ArrowArray* out) {
  // Head columns hold their values only up to head_from_ until this fills the rest of the rows.
  fill_head();
  const auto length = static_cast<std::int64_t>(rows_);
  auto batch = std::make_unique<ArrayOwner>();
  batch->buffers = {nullptr};
  const std::size_t n_values = contents_.empty() ? 1 : contents_.size();
  const std::size_t n_columns =
      dimension_columns_.size() + n_values * (with_flag_ ? 2 : 1);
  batch->children.resize(n_columns);

  auto export_indices =
      [&](ArrowArray* column, const Buffer<std::int32_t>& positions,
          const Buffer<std::uint8_t>& valid, std::int64_t nulls,
          const std::shared_ptr<const Dictionary>& dictionary) {
        auto owner = std::make_unique<ArrayOwner>();
        owner->keep.push_back(positions.block);
        // Arrow allows the validity buffer to be null when the null count is 0.
        owner->buffers = {nulls != 0 ? valid.data : nullptr, positions.data};
        // Each column carries its own dictionary array over the shared bytes, so the consumer can
        // release either on its own.
        export_utf8(&owner->dictionary, dictionary, dictionary->offsets.data(),
                    dictionary->bytes.data(), dictionary->size());
        publish_array(column, owner.release(), length, nulls, true);
      };

  std::size_t c = 0;
  for (const DimensionColumn& column : dimension_columns_) {
    // The date column: plain int32 days, published as date32 by the schema.
    if (!column.dictionary) {
      auto owner = std::make_unique<ArrayOwner>();
      owner->keep.push_back(column.positions.block);
      owner->buffers = {nullptr, column.positions.data};
      publish_array(&batch->children[c++], owner.release(), length, 0, false);
      continue;
    }
    export_indices(&batch->children[c++], column.positions, {}, 0,
                   column.dictionary);
  }
  for (const ContentColumn& column : contents_) {
    auto owner = std::make_unique<ArrayOwner>();
    owner->keep.push_back(column.values.block);
    owner->buffers = {column.nulls != 0 ? column.valid.data : nullptr,
                      column.values.data};
    publish_array(&batch->children[c++], owner.release(), length, column.nulls,
                  false);
    if (with_flag_) {
      export_indices(&batch->children[c++], column.flags, column.flag_valid,
                     length - column.flags_set, flag_dictionary_);
    }
  }
  if (contents_.empty()) {
    auto owner = std::make_unique<ArrayOwner>();
    owner->keep.push_back(values_.block);
    owner->buffers = {value_nulls_ != 0 ? value_valid_.data : nullptr,
                      values_.data};
    publish_array(&batch->children[c++], owner.release(), length, value_nulls_,
                  false);
  }
  if (with_flag_ && contents_.empty()) {
    export_indices(&batch->children[c++], flags_, flag_valid_,
                   length - flags_set_, flag_dictionary_);
  }
  publish_array(out, batch.release(), length, 0, false);
  // Saturates at 0 rather than wrapping.
  rows_left_ -= std::min<std::uint64_t>(rows_left_, rows_);
  start_batch();
}

// The children must match export_batch column for column. Metadata is empty until describe fills
// it.
void ArrowWriter::export_schema(ArrowSchema* out) const {
  auto owner = std::make_unique<SchemaOwner>();
  owner->format = "+s";
  const std::size_t n_values = contents_.empty() ? 1 : contents_.size();
  const std::size_t n_columns =
      dimension_columns_.size() + n_values * (with_flag_ ? 2 : 1);
  owner->children.resize(n_columns);
  std::size_t c = 0;
  for (const DimensionColumn& column : dimension_columns_) {
    make_column_schema(
        &owner->children[c++], column.name, column.dictionary != nullptr, false,
        dimension_metadata_.empty() ? std::string()
                                    : dimension_metadata_[column.dim]);
  }
  for (const ContentColumn& column : contents_) {
    make_column_schema(&owner->children[c++], column.name, false, true,
                       column.metadata);
    if (with_flag_) {
      // The flag column takes the content column's name with "_flag" added and uses the flag
      // dictionary.
      make_column_schema(&owner->children[c++], column.name + "_flag", true,
                         true);
    }
  }
  if (contents_.empty()) {
    make_column_schema(&owner->children[c++], VALUE_COLUMN, false, true,
                       value_metadata_);
    if (with_flag_) {
      make_column_schema(&owner->children[c++], FLAG_COLUMN, true, true);
    }
  }
  owner->metadata = table_metadata_;
  publish_schema(out, owner.release(), 0, false);
}

void ArrowWriter::describe(const cubeflat::Info& facts,
                           const ColumnLayout& layout,
                           std::optional<std::size_t> dropped) {
  // Table metadata holds one key, "px", with facts_json's text.
  table_metadata_ = encode_metadata({{"px", facts_json(facts, layout)}});
  dimension_metadata_.clear();
  for (std::size_t d = 0; d < facts.dimensions.size(); ++d) {
    // Comparing an empty `dropped` with d is false, so all dimensions are kept when no dimension
    // is dropped.
    if (d == dropped) continue;
    dimension_metadata_.push_back(
        encode_metadata(dimension_field_metadata(facts.dimensions[d])));
  }
  value_metadata_ = encode_metadata(value_field_metadata(facts));
  for (ContentColumn& column : contents_) {
    column.metadata =
        encode_metadata(content_field_metadata(facts, column.value));
  }
}

}  // namespace cubeflat_detail
