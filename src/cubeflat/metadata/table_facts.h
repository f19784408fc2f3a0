// Facts stage: turns the statements the metadata stage kept (notes, units,
// codes, roles, time, symbols) into the table's facts, in the chosen
// language, with names and values resolved to positions. Built once per
// file, after the layout; nothing here runs per cell.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cubeflat/cubeflat.h"
#include "cubeflat/metadata/layout.h"
#include "cubeflat/metadata/metadata.h"

namespace cubeflat_detail {

// An Info holding the facts of `meta`: its dimensions (one per layout
// dimension, with name and facts, but no codes or labels), table facts,
// notes, measures, cell notes and symbols; the rest is left default.
// `language` is the language resolve_language chose (empty: the default).
// Statements that name a dimension or value the file lacks are left out.
cubeflat::Info read_facts(const Metadata& meta, const ColumnLayout& layout,
                          const std::string& language);

// The default language's lists that resolve_language kept for the facts
// stage, released once read.
void release_default_lists(Metadata& meta);

// The facts as JSON, for the Arrow schema's "px" entry: the table facts,
// "notes", "symbols", "contents_dimension", "time_dimension", "measures"
// and "cell_notes" (each cell a list of value codes, null for any value).
// `labels_of(d)`/`codes_of(d)` give dimension d's lists.
std::string facts_json(const cubeflat::Info& facts, const ColumnLayout& layout);

// The metadata of dimension d's columns as key and value pairs: "code",
// "type", "role", "elimination", "time_frequency" and "notes" (a JSON
// list of {"text", "mandatory"}), those present.
std::vector<std::pair<std::string, std::string>> dimension_field_metadata(
    const cubeflat::Info::Dimension& dimension);

// The metadata of the value column: "unit" and "decimals" of the one
// measure, when the table has exactly one.
std::vector<std::pair<std::string, std::string>> value_field_metadata(
    const cubeflat::Info& facts);

// The same for the value column of value `value` of the contents dimension:
// the "unit" and "decimals" of its measure.
std::vector<std::pair<std::string, std::string>> content_field_metadata(
    const cubeflat::Info& facts, std::size_t value);

}  // namespace cubeflat_detail
