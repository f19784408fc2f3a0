// Layout and filter stage.
#include "cubeflat/layout.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cubeflat/errors.h"
#include "utils/text.h"

namespace cubeflat_detail {

namespace {

// Only dimensions that have both VALUES and CODES are compared; for example, 3 labels against 2
// codes throws, naming the dimension and both counts.
void check_list_counts(const Metadata& meta, const StringList& names) {
  for (const std::string& nd : names) {
    const auto values = meta.dimension_values.find(nd);
    const auto codes = meta.dimension_codes.find(nd);
    if (values == meta.dimension_values.end() ||
        codes == meta.dimension_codes.end() ||
        values->second.size() == codes->second.size()) {
      continue;
    }
    throw std::runtime_error(ERROR_COUNT_MISMATCH + nd + "': " +
                             std::to_string(values->second.size()) +
                             " values vs " +
                             std::to_string(codes->second.size()) + " codes");
  }
}

// A dimension needs at least one position: its labels, or without VALUES
// the first entry of its CODES.
void check_lists_not_empty(const Metadata& meta,
                           const StringList& names) {
  // VALUES takes precedence: when it exists, only its emptiness matters, and CODES is checked only
  // for dimensions without VALUES.
  for (const std::string& nd : names) {
    const auto values = meta.dimension_values.find(nd);
    if (values != meta.dimension_values.end()) {
      if (values->second.empty()) {
        throw std::runtime_error(ERROR_EMPTY_VALUES + nd + "'");
      }
      continue;
    }
    const auto codes = meta.dimension_codes.find(nd);
    if (codes != meta.dimension_codes.end() && codes->second.empty()) {
      throw std::runtime_error(ERROR_EMPTY_CODES + nd + "'");
    }
  }
}

// Escapes each field once so that rows can reuse the escaped strings instead of escaping them per
// cell.
StringList escape_all(const StringList& fields) {
  StringList escaped;
  escaped.reserve(fields.size());
  for (const std::string& field : fields) escaped.push_back(csv_escape(field));
  return escaped;
}

std::string join(const StringList& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += parts[i];
  }
  return joined;
}

}  // namespace

// For names {"year"} with both flags set, the header is "year_code,year_label,value" plus a
// newline; with only one flag set, it is "year,value".
std::string header_row(const StringList& names, bool include_codes,
                       bool include_labels) {
  std::string header;
  bool first_col = true;
  for (const std::string& nd : names) {
    // With neither codes nor labels, no dimension gets a column and only the value column remains.
    if (!include_codes && !include_labels) continue;
    if (!first_col) header.push_back(',');
    if (include_codes && include_labels) {
      header += csv_escape(nd + "_code");
      header.push_back(',');
      header += csv_escape(nd + "_label");
    } else {
      header += csv_escape(nd);
    }
    first_col = false;
  }
  header.push_back(',');
  header += csv_escape("value");
  header.push_back('\n');
  return header;
}

// Takes `meta` non-const because dimensions lacking VALUES get an entry added to it, and the
// layout keeps pointers into meta's tables, so `meta` must outlive the layout.
ColumnLayout build_layout(Metadata& meta) {
  StringList names;
  names.reserve(meta.dimensions.size());
  for (const std::string& name : meta.dimensions) {
    // Names are normalized once, and every lookup and select match below uses the normalized form.
    names.push_back(normalize(name));
  }
  // The count and emptiness checks run before any defaults are added, so they see only the
  // declared lists.
  check_list_counts(meta, names);
  check_lists_not_empty(meta, names);
  ColumnLayout layout;
  layout.names = std::move(names);
  const std::size_t n_dims = layout.names.size();
  layout.value_refs.reserve(n_dims);
  layout.code_refs.reserve(n_dims);
  for (const std::string& nd : layout.names) {
    auto values = meta.dimension_values.find(nd);
    if (values == meta.dimension_values.end()) {
      // A dimension without VALUES gets one position labelled with its own name.
      values = meta.dimension_values.emplace(nd, StringList{nd}).first;
    }
    layout.value_refs.push_back(&values->second);
    const auto codes = meta.dimension_codes.find(nd);
    // Without CODES, the labels double as codes, so both pointer lists always have one entry per
    // dimension.
    layout.code_refs.push_back(codes == meta.dimension_codes.end()
                                   ? &values->second
                                   : &codes->second);
  }
  layout.extents.reserve(n_dims);
  layout.escaped_value_refs.reserve(n_dims);
  layout.escaped_code_refs.reserve(n_dims);
  for (std::size_t d = 0; d < n_dims; ++d) {
    // The extent is the label count, which equals the code count wherever both lists exist.
    layout.extents.push_back(layout.value_refs[d]->size());
    layout.escaped_value_refs.push_back(escape_all(*layout.value_refs[d]));
    layout.escaped_code_refs.push_back(escape_all(*layout.code_refs[d]));
  }
  return layout;
}

// Needs a layout from build_layout, because it reads labels and codes through its pointers.
RowFilter resolve_select(const cubeflat::SelectMap& select,
                         const ColumnLayout& layout) {
  const std::size_t n_dims = layout.names.size();
  RowFilter filter;
  filter.has_filter = !select.empty();
  // Masks are sized even when there is no filter, so callers can index them without checking
  // has_filter first.
  filter.keep_masks.resize(n_dims);
  if (!filter.has_filter) return filter;

  std::unordered_map<std::string, std::unordered_set<std::string>> select_sets;
  for (const auto& [name, wanted] : select) {
    // Requested names are normalized to match layout.names; when two keys normalize alike,
    // try_emplace keeps only the first one's values.
    select_sets.try_emplace(normalize(name), wanted.begin(), wanted.end());
  }

  StringList unmatched_values;
  for (std::size_t d = 0; d < n_dims; ++d) {
    const std::string& nd = layout.names[d];
    const StringList& labels = *layout.value_refs[d];
    const StringList& codes = *layout.code_refs[d];
    const std::size_t dim_size = labels.size();
    const auto entry = select_sets.find(nd);
    if (entry == select_sets.end()) {
      // A dimension not named in the select keeps all of its positions.
      filter.keep_masks[d].assign(dim_size, 1);
      continue;
    }
    const std::unordered_set<std::string>& wanted = entry->second;
    filter.keep_masks[d].assign(dim_size, 0);
    std::unordered_set<std::string> matched;
    for (std::size_t i = 0; i < dim_size; ++i) {
      // A wanted string may match either a code or a label, so selecting "01" or "Jan" keeps the
      // same position when that is its code and label.
      if (wanted.count(codes[i]) != 0) {
        filter.keep_masks[d][i] = 1;
        matched.insert(codes[i]);
      }
      if (wanted.count(labels[i]) != 0) {
        filter.keep_masks[d][i] = 1;
        matched.insert(labels[i]);
      }
    }
    // A wanted value that matched no code and no label is recorded as name=value for the error,
    // instead of silently selecting nothing.
    for (const std::string& w : wanted) {
      if (matched.count(w) == 0) unmatched_values.push_back(nd + "=" + w);
    }
  }

  StringList unknown_dims;
  // Requested dimensions missing from the layout are collected so that one error reports them
  // together with the unmatched values.
  for (const auto& [name, wanted] : select_sets) {
    if (std::find(layout.names.begin(), layout.names.end(), name) ==
        layout.names.end()) {
      unknown_dims.push_back(name);
    }
  }

  // The message lists unknown dimensions first, then unmatched values, separated by "; " when both
  // occur.
  if (!unknown_dims.empty() || !unmatched_values.empty()) {
    std::string message = ERROR_SELECT_UNKNOWN;
    if (!unknown_dims.empty()) message += "dimension(s): " + join(unknown_dims);
    if (!unknown_dims.empty() && !unmatched_values.empty()) message += "; ";
    if (!unmatched_values.empty()) {
      message += "value(s): " + join(unmatched_values);
    }
    throw std::runtime_error(message);
  }

  // Every mask has at least one entry, since build_layout ensures each dimension has a position,
  // so mask[0] can be read; a dimension is counted when its first position is filtered out.
  for (const std::vector<unsigned char>& mask : filter.keep_masks) {
    if (mask[0] == 0) ++filter.unkept_dims;
  }
  return filter;
}

}  // namespace cubeflat_detail
