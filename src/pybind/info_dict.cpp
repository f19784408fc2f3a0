// cubeflat::Info as the dict info() returns: the dimensions' lists, the
// table's facts and their notes, with positions turned into value codes.
#include "info_dict.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arguments.h"

namespace cubeflat_py {

namespace {

using Info = cubeflat::Info;

// Each note becomes a dict of its text and its mandatory flag; the table's notes and each
// dimension's notes use this shape.
py::list notes_list(const std::vector<Info::Note>& notes) {
  py::list out;
  for (const Info::Note& note : notes) {
    py::dict entry;
    entry["text"] = to_str(note.text);
    entry["mandatory"] = py::bool_(note.mandatory);
    out.append(entry);
  }
  return out;
}

py::object int_or_none(const std::optional<int>& n) {
  return n ? py::object(py::int_(*n)) : py::object(py::none());
}

// Turns a dimension's position in info.dimensions into that dimension's name as str, or None when
// no position is given.
py::object name_or_none(const Info& info, const std::optional<std::size_t>& d) {
  return d ? py::object(to_str(info.dimensions[*d].name))
           : py::object(py::none());
}

// The per-dimension facts; `codes` are the dimension's value codes as str.
void add_dimension_facts(const Info::Dimension& d, const py::list& codes,
                         py::dict& dim) {
  dim["code"] = to_str_or_none(d.code);
  dim["type"] = to_str_or_none(d.type);
  dim["role"] = to_str_or_none(d.role);
  dim["map"] = to_str_or_none(d.map);
  dim["domain"] = to_str_or_none(d.domain);
  dim["elimination"] = to_str_or_none(d.elimination);
  dim["notes"] = notes_list(d.notes);
  dim["time_frequency"] = to_str_or_none(d.time_frequency);
  dim["time_values"] = to_str_list(d.time_values);
  // Value notes and precisions name a value by its position. codes[v.value] turns that position
  // into the code, reusing the str object already in the codes list.
  py::list value_notes;
  for (const Info::ValueNote& v : d.value_notes) {
    py::dict entry;
    entry["code"] = codes[v.value];
    entry["text"] = to_str(v.note.text);
    entry["mandatory"] = py::bool_(v.note.mandatory);
    value_notes.append(entry);
  }
  dim["value_notes"] = value_notes;
  py::dict precision;
  for (const Info::Precision& p : d.precisions) {
    precision[codes[p.value]] = py::int_(p.decimals);
  }
  dim["precision"] = precision;
  // No parents at all gives None rather than an empty list. Otherwise there is one entry per
  // value, and a missing parent shows as None.
  if (d.parents.empty()) {
    dim["parents"] = py::none();
  } else {
    py::list parents;
    for (const std::optional<std::size_t>& parent : d.parents) {
      parents.append(parent ? py::object(codes[*parent])
                            : py::object(py::none()));
    }
    dim["parents"] = parents;
  }
  dim["hierarchy_names"] = to_str_list(d.hierarchy_names);
}

// A measure's code needs both a value position and a contents dimension. Example: with
// contents_dimension 2 and value 0, the code is the first item of dimensions[2]["codes"]. If
// either is missing, the code is None.
py::list measures_list(const Info& info, const py::list& dimensions) {
  py::list out;
  for (const Info::Measure& m : info.measures) {
    py::dict entry;
    if (m.value && info.contents_dimension) {
      entry["code"] = dimensions[*info.contents_dimension]["codes"]
                          .cast<py::list>()[*m.value];
    } else {
      entry["code"] = py::none();
    }
    entry["label"] = to_str_or_none(m.label);
    entry["unit"] = to_str_or_none(m.unit);
    entry["decimals"] = int_or_none(m.decimals);
    entry["reference_period"] = to_str_or_none(m.reference_period);
    entry["base_period"] = to_str_or_none(m.base_period);
    entry["price_basis"] = to_str_or_none(m.price_basis);
    entry["stock_flow"] = to_str_or_none(m.stock_flow);
    entry["day_adjusted"] = to_str_or_none(m.day_adjusted);
    entry["seasonally_adjusted"] = to_str_or_none(m.seasonally_adjusted);
    entry["last_updated"] = to_str_or_none(m.last_updated);
    entry["contact"] = to_str_or_none(m.contact);
    out.append(entry);
  }
  return out;
}

// Each cell becomes a list with one item per position in note.cell, where item d is taken from
// dimension d's codes. A dimension the note leaves open becomes None. Example: {none, 3} gives
// [None, the fourth code of dimension 1].
py::list cell_notes_list(const Info& info, const py::list& dimensions) {
  py::list out;
  for (const Info::CellNote& note : info.cell_notes) {
    py::list cell;
    for (std::size_t d = 0; d < note.cell.size(); ++d) {
      if (note.cell[d]) {
        cell.append(dimensions[d]["codes"].cast<py::list>()[*note.cell[d]]);
      } else {
        cell.append(py::none());
      }
    }
    py::dict entry;
    entry["cell"] = cell;
    entry["text"] = to_str(note.note.text);
    entry["mandatory"] = py::bool_(note.note.mandatory);
    out.append(entry);
  }
  return out;
}

}  // namespace

// Takes Info by non-const reference because each dimension's code and label vectors are emptied as
// they are converted. The measures and cell notes are built after the dimensions loop because they
// read codes from the dicts built there.
py::dict info_dict(Info& result) {
  py::list dimensions;
  for (Info::Dimension& d : result.dimensions) {
    py::dict dim;
    dim["name"] = to_str(d.name);
    // Codes that are the labels (a dimension without CODES) share their
    // str objects.
    const bool same = d.codes == d.labels;
    // When codes equal labels, swapping with an empty vector frees the codes right away, so only
    // the labels are converted.
    if (same) std::vector<std::string>().swap(d.codes);
    const py::list labels = to_str_list_freeing(d.labels);
    py::list codes;
    if (same) {
      // A full slice makes a separate list holding the same str objects as labels. Changing one
      // list in Python then leaves the other unchanged.
      codes = py::reinterpret_steal<py::list>(
          PyList_GetSlice(labels.ptr(), 0, PY_SSIZE_T_MAX));
      // PyList_GetSlice returns null with a Python error set when it fails.
      if (!codes) throw py::error_already_set();
    } else {
      codes = to_str_list_freeing(d.codes);
    }
    dim["codes"] = codes;
    dim["labels"] = labels;
    add_dimension_facts(d, codes, dim);
    dimensions.append(dim);
  }
  py::dict out;
  out["dimensions"] = dimensions;
  out["columns"] = to_str_list(result.columns);
  // Exactly, also past 64 bits.
  out["cells"] = py::reinterpret_steal<py::int_>(
      PyLong_FromString(result.cell_count.c_str(), nullptr, 10));
  out["languages"] = to_str_list(result.languages);
  out["language"] = to_str_or_none(result.language);
  out["encoding"] = to_str_or_none(result.encoding);
  out["keys"] = py::bool_(result.keys);
  out["title"] = to_str_or_none(result.title);
  out["contents"] = to_str_or_none(result.contents);
  out["units"] = to_str_or_none(result.units);
  out["source"] = to_str_or_none(result.source);
  py::dict table;
  for (const auto& [key, text] : result.table)
    table[to_str(key)] = to_str(text);
  out["table"] = table;
  out["notes"] = notes_list(result.notes);
  // Both the contents dimension and the time dimension are given as a dimension name, or None when
  // the file has none.
  out["contents_dimension"] = name_or_none(result, result.contents_dimension);
  out["time_dimension"] = name_or_none(result, result.time_dimension);
  // The dimensions list passed here already holds each dimension's "codes".
  out["measures"] = measures_list(result, dimensions);
  out["cell_notes"] = cell_notes_list(result, dimensions);
  py::dict symbols;
  for (const auto& [symbol, text] : result.symbols) {
    symbols[to_str(symbol)] = to_str(text);
  }
  out["symbols"] = symbols;
  return out;
}

}  // namespace cubeflat_py
