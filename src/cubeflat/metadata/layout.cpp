// Layout and filter stage.
#include "cubeflat/metadata/layout.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cubeflat/errors.h"
#include "utils/text.h"

namespace cubeflat_detail {

namespace {

// Where the statement for `name` in `places` begins; unknown without one.
Place place_of(const std::unordered_map<std::string, Place>& places,
               const std::string& name) {
  const auto it = places.find(name);
  return it == places.end() ? Place{} : it->second;
}

// The first in the input of the statements of `names`.
Place first_place(const std::unordered_map<std::string, Place>& places,
                  const StringList& names) {
  Place first;
  for (const std::string& name : names) {
    const Place place = place_of(places, name);
    if (place.known() &&
        (!first.known() || place.line < first.line ||
         (place.line == first.line && place.column < first.column))) {
      first = place;
    }
  }
  return first;
}

bool keyed_by_codes(const Metadata& meta, const std::string& name) {
  const auto keys = meta.dimension_keys.find(name);
  return keys != meta.dimension_keys.end() &&
         key_kind(keys->second) == KeyKind::codes;
}

// Real files hold CODES lists of the wrong length, which other readers
// read: where no code is needed and the caller takes warnings, such a list
// is dropped, so the dimension's labels serve as its codes.
void check_list_counts(Metadata& meta, const StringList& names,
                       bool codes_wanted,
                       const std::function<void(const std::string&)>& warn) {
  for (const std::string& nd : names) {
    const auto values = meta.dimension_values.find(nd);
    const auto codes = meta.dimension_codes.find(nd);
    if (values == meta.dimension_values.end() ||
        codes == meta.dimension_codes.end() ||
        values->second.size() == codes->second.size()) {
      continue;
    }
    const std::string message =
        text_count_mismatch(nd, values->second.size(), codes->second.size());
    if (codes_wanted || !warn || keyed_by_codes(meta, nd)) {
      throw error_count_mismatch(message, place_of(meta.places.codes, nd));
    }
    meta.dimension_codes.erase(codes);
    warn(warning_labels_as_codes(message));
  }
}

// A dimension needs at least one position: its labels, or without VALUES
// the first entry of its CODES.
void check_lists_not_empty(const Metadata& meta, const StringList& names) {
  for (const std::string& nd : names) {
    const auto values = meta.dimension_values.find(nd);
    if (values != meta.dimension_values.end()) {
      if (values->second.empty()) {
        throw error_empty_values(nd, place_of(meta.places.values, nd));
      }
      continue;
    }
    const auto codes = meta.dimension_codes.find(nd);
    if (codes != meta.dimension_codes.end() && codes->second.empty()) {
      throw error_empty_codes(nd, place_of(meta.places.codes, nd));
    }
  }
}

EscapedFields escape_all(const StringList& fields) {
  EscapedFields escaped;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const std::string& field = fields[k];
    if (std::none_of(field.begin(), field.end(), is_csv_special)) continue;
    // Positions fit: a list comes from one statement of at most 64 MiB.
    if (escaped.index.empty()) {
      escaped.index.assign(fields.size(), EscapedFields::NOT_ESCAPED);
    }
    escaped.index[k] = static_cast<std::uint32_t>(escaped.escaped.size());
    escaped.escaped.push_back(csv_escape(field));
  }
  return escaped;
}

// Decimal digits of the product of `factors`, which may pass 64 bits.
// Works in base 10^9 limbs, least significant first.
std::string decimal_product(const std::vector<std::uint64_t>& factors) {
  constexpr std::uint64_t BASE = 1'000'000'000;
  std::vector<std::uint64_t> product{1};
  for (std::uint64_t factor : factors) {
    std::vector<std::uint64_t> digits;
    do {
      digits.push_back(factor % BASE);
      factor /= BASE;
    } while (factor != 0);
    std::vector<std::uint64_t> next(product.size() + digits.size(), 0);
    for (std::size_t i = 0; i < product.size(); ++i) {
      std::uint64_t carry = 0;  // stays below BASE: every term is < BASE^2
      for (std::size_t j = 0; j < digits.size(); ++j) {
        const std::uint64_t cur = next[i + j] + product[i] * digits[j] + carry;
        next[i + j] = cur % BASE;
        carry = cur / BASE;
      }
      next[i + digits.size()] = carry;
    }
    while (next.size() > 1 && next.back() == 0) next.pop_back();
    product = std::move(next);
  }
  std::string text = std::to_string(product.back());
  for (std::size_t i = product.size() - 1; i-- > 0;) {
    const std::string limb = std::to_string(product[i]);
    text.append(9 - limb.size(), '0');
    text += limb;
  }
  return text;
}

// Product of `factors[first..]`; false when it passes 64 bits, and
// `product` is then the largest 64-bit value.
bool checked_product(const std::vector<std::uint64_t>& factors,
                     std::size_t first, std::uint64_t& product) {
  product = 1;
  for (std::size_t d = first; d < factors.size(); ++d) {
    if (__builtin_mul_overflow(product, factors[d], &product)) {
      product = UINT64_MAX;
      return false;
    }
  }
  return true;
}

// A KEYS data section needs a KEYS statement for every STUB dimension and
// none for any other name; each names the labels or the codes. The rows name
// them in the file's default language, also when another one is chosen.
void resolve_keys(const Metadata& meta, ColumnLayout& layout) {
  const TextMap& keys = meta.dimension_keys;
  if (keys.empty()) return;
  const auto stub_begin = layout.names.begin();
  const auto stub_end = stub_begin + static_cast<std::ptrdiff_t>(layout.n_stub);
  StringList missing;
  for (auto it = stub_begin; it != stub_end; ++it) {
    if (keys.count(*it) == 0) missing.push_back(*it);
  }
  StringList others;
  for (const auto& [name, kind] : keys) {
    if (std::find(stub_begin, stub_end, name) == stub_end) {
      others.push_back(name);
    }
  }
  if (!missing.empty() || !others.empty()) {
    std::sort(others.begin(), others.end());
    // A KEYS statement for no STUB dimension is at fault; else the KEYS
    // statements as a whole, which leave dimensions out.
    StringList keyed;
    for (const auto& entry : keys) keyed.push_back(entry.first);
    const Place place =
        first_place(meta.places.keys, others.empty() ? keyed : others);
    throw error_keys_dimensions(missing, others, place);
  }
  for (std::size_t d = 0; d < layout.n_stub; ++d) {
    const KeyKind kind = key_kind(keys.at(layout.names[d]));
    if (kind == KeyKind::other) {
      throw error_keys_kind(layout.names[d],
                            place_of(meta.places.keys, layout.names[d]));
    }
    const std::vector<std::optional<StringList>>& defaults =
        kind == KeyKind::values ? meta.default_stub_values
                                : meta.default_stub_codes;
    if (d < defaults.size() && defaults[d]) {
      layout.key_refs.push_back(&*defaults[d]);
    } else {
      layout.key_refs.push_back(kind == KeyKind::values ? layout.value_refs[d]
                                                        : layout.code_refs[d]);
    }
  }
}

}  // namespace

StringList dimension_column_names(const StringList& names, bool include_codes,
                                  bool include_labels,
                                  std::optional<std::size_t> date_dim) {
  StringList columns;
  for (std::size_t d = 0; d < names.size(); ++d) {
    const std::string& nd = names[d];
    if (include_codes && include_labels) {
      columns.push_back(nd + "_code");
      columns.push_back(nd + "_label");
    } else if (include_codes || include_labels) {
      columns.push_back(nd);
    }
    if (date_dim == d) columns.push_back(nd + DATE_SUFFIX);
  }
  return columns;
}

StringList table_column_names(const StringList& names, bool include_codes,
                              bool include_labels, bool with_flag,
                              std::optional<std::size_t> date_dim) {
  StringList columns =
      dimension_column_names(names, include_codes, include_labels, date_dim);
  // `taken` holds every name, so that a new one clashes with none; `given`
  // the names handed out so far, so that the first column of a name keeps
  // it.
  std::unordered_set<std::string> taken(columns.begin(), columns.end());
  std::unordered_set<std::string> given{VALUE_COLUMN};
  if (with_flag) given.insert(FLAG_COLUMN);
  taken.insert(given.begin(), given.end());
  for (std::string& column : columns) {
    if (given.count(column) != 0) {
      do {
        column += "_dim";
      } while (taken.count(column) != 0);
      taken.insert(column);
    }
    given.insert(column);
  }
  return columns;
}

StringList table_columns(const StringList& names, bool include_codes,
                         bool include_labels, bool with_flag,
                         std::optional<std::size_t> date_dim) {
  StringList columns = table_column_names(names, include_codes, include_labels,
                                          with_flag, date_dim);
  columns.emplace_back(VALUE_COLUMN);
  if (with_flag) columns.emplace_back(FLAG_COLUMN);
  return columns;
}

std::string csv_header(const StringList& dimension_columns,
                       const StringList& value_columns) {
  std::string header;
  for (const std::string& column : dimension_columns) {
    header += csv_escape(column);
    header.push_back(',');
  }
  // Without dimension columns every row starts with an empty field.
  if (dimension_columns.empty()) header.push_back(',');
  for (const std::string& column : value_columns) {
    header += csv_escape(column);
    header.push_back(',');
  }
  header.back() = '\n';
  return header;
}

std::string header_row(const StringList& names, bool include_codes,
                       bool include_labels,
                       std::optional<std::size_t> date_dim) {
  return csv_header(
      dimension_column_names(names, include_codes, include_labels, date_dim),
      {VALUE_COLUMN});
}

void throw_not_a_number(const ColumnLayout& layout,
                        const std::vector<std::uint64_t>& indices,
                        std::string_view value, Place place) {
  throw error_not_a_number(value, layout.names, layout.value_refs, indices,
                           place);
}

ColumnLayout build_layout(Metadata& meta, bool codes_wanted,
                          const std::function<void(const std::string&)>& warn) {
  StringList names;
  names.reserve(meta.dimensions.size());
  for (const std::string& name : meta.dimensions) {
    names.push_back(normalize(name));
  }
  check_list_counts(meta, names, codes_wanted, warn);
  check_lists_not_empty(meta, names);
  ColumnLayout layout;
  layout.names = std::move(names);
  const std::size_t n_dims = layout.names.size();
  layout.value_refs.reserve(n_dims);
  layout.code_refs.reserve(n_dims);
  for (const std::string& nd : layout.names) {
    auto values = meta.dimension_values.find(nd);
    const auto codes = meta.dimension_codes.find(nd);
    if (values == meta.dimension_values.end()) {
      values = meta.dimension_values.emplace(nd, StringList{nd}).first;
      // One position, so one code: the writers and info() walk the codes
      // as the positions.
      if (codes != meta.dimension_codes.end()) codes->second.resize(1);
    }
    layout.value_refs.push_back(&values->second);
    layout.code_refs.push_back(
        codes == meta.dimension_codes.end() ? &values->second : &codes->second);
  }
  layout.extents.reserve(n_dims);
  layout.escaped_value_refs.reserve(n_dims);
  layout.escaped_code_refs.reserve(n_dims);
  for (std::size_t d = 0; d < n_dims; ++d) {
    layout.extents.push_back(layout.value_refs[d]->size());
    layout.escaped_value_refs.push_back(escape_all(*layout.value_refs[d]));
    layout.escaped_code_refs.push_back(escape_all(*layout.code_refs[d]));
  }
  layout.n_stub = std::min(meta.stub.size(), n_dims);
  layout.cell_count = decimal_product(layout.extents);
  layout.cells_fit = checked_product(layout.extents, 0, layout.cells);
  checked_product(layout.extents, layout.n_stub, layout.row_cells);
  resolve_keys(meta, layout);
  return layout;
}

RowFilter resolve_select(const cubeflat::SelectMap& select,
                         const ColumnLayout& layout) {
  const std::size_t n_dims = layout.names.size();
  RowFilter filter;
  filter.has_filter = !select.empty();
  filter.keep_masks.resize(n_dims);
  if (!filter.has_filter) return filter;

  // Per normalised name, the wanted strings as a set, and as the caller
  // listed them, the order unmatched ones are reported in.
  std::unordered_map<std::string, std::unordered_set<std::string>> select_sets;
  std::unordered_map<std::string, const std::vector<std::string>*> select_lists;
  for (const auto& [name, wanted] : select) {
    const auto [entry, added] =
        select_sets.try_emplace(normalize(name), wanted.begin(), wanted.end());
    if (added) select_lists.emplace(entry->first, &wanted);
  }

  CappedList unmatched_values;
  for (std::size_t d = 0; d < n_dims; ++d) {
    const std::string& nd = layout.names[d];
    const StringList& labels = *layout.value_refs[d];
    const StringList& codes = *layout.code_refs[d];
    const std::size_t dim_size = labels.size();
    const auto entry = select_sets.find(nd);
    if (entry == select_sets.end()) {
      filter.keep_masks[d].assign(dim_size, 1);
      continue;
    }
    const std::unordered_set<std::string>& wanted = entry->second;
    filter.keep_masks[d].assign(dim_size, 0);
    std::unordered_set<std::string> matched;
    for (std::size_t i = 0; i < dim_size; ++i) {
      if (wanted.count(codes[i]) != 0) {
        filter.keep_masks[d][i] = 1;
        matched.insert(codes[i]);
      }
      if (wanted.count(labels[i]) != 0) {
        filter.keep_masks[d][i] = 1;
        matched.insert(labels[i]);
      }
    }
    // Once reported, a string counts as matched: a repeat is not reported.
    for (const std::string& w : *select_lists.at(nd)) {
      if (matched.insert(w).second) unmatched_values.add(nd + "=" + w);
    }
  }

  CappedList unknown_dims;
  for (const auto& [name, wanted] : select_sets) {
    if (std::find(layout.names.begin(), layout.names.end(), name) ==
        layout.names.end()) {
      unknown_dims.add(name);
    }
  }

  if (!unknown_dims.empty() || !unmatched_values.empty()) {
    throw error_select_unknown(unknown_dims.text(), unmatched_values.text());
  }

  for (const std::vector<unsigned char>& mask : filter.keep_masks) {
    if (mask[0] == 0) ++filter.unkept_dims;
  }
  return filter;
}

std::uint64_t max_kept_rows(const ColumnLayout& layout,
                            const RowFilter& filter) {
  if (!filter.has_filter) return layout.cells_fit ? layout.cells : UINT64_MAX;
  std::uint64_t rows = 1;
  for (const std::vector<unsigned char>& mask : filter.keep_masks) {
    const auto kept =
        static_cast<std::uint64_t>(std::count(mask.begin(), mask.end(), 1));
    if (__builtin_mul_overflow(rows, kept, &rows)) return UINT64_MAX;
  }
  return rows;
}

}  // namespace cubeflat_detail
