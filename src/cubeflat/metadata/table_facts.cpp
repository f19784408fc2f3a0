// Facts stage: the statements the metadata stage kept, read into the
// table's facts in the chosen language.
#include "cubeflat/metadata/table_facts.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cubeflat/metadata/time_periods.h"
#include "utils/json.h"
#include "utils/text.h"

namespace cubeflat_detail {

namespace {

using Info = cubeflat::Info;

// Table facts: keyword and key, in the order Info::table lists them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22>
    TABLE_KEYS = {{
        {"TITLE", "title"},
        {"DESCRIPTION", "description"},
        {"CONTENTS", "contents"},
        {"UNITS", "units"},
        {"SOURCE", "source"},
        {"DATABASE", "database"},
        {"MATRIX", "matrix"},
        {"TABLEID", "table_id"},
        {"SUBJECT-CODE", "subject_code"},
        {"SUBJECT-AREA", "subject_area"},
        {"SURVEY", "survey"},
        {"CREATION-DATE", "creation_date"},
        {"LAST-UPDATED", "last_updated"},
        {"NEXT-UPDATE", "next_update"},
        {"UPDATE-FREQUENCY", "update_frequency"},
        {"COPYRIGHT", "copyright"},
        {"CONTACT", "contact"},
        {"LINK", "link"},
        {"INFOFILE", "infofile"},
        {"AXIS-VERSION", "axis_version"},
        {"DECIMALS", "decimals"},
        {"SHOWDECIMALS", "show_decimals"},
    }};

// Keywords given per content value (`UNITS("Births")=...`), or once for
// the table's only content.
constexpr std::array<std::string_view, 9> MEASURE_KEYWORDS = {
    "UNITS",  "REFPERIOD", "BASEPERIOD",   "CFPRICES", "STOCKFA",
    "DAYADJ", "SEASADJ",   "LAST-UPDATED", "CONTACT",
};

// DATASYMBOL keywords and the special value each stands for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8>
    SYMBOL_KEYS = {{
        {"DATASYMBOL1", "."},
        {"DATASYMBOL2", ".."},
        {"DATASYMBOL3", "..."},
        {"DATASYMBOL4", "...."},
        {"DATASYMBOL5", "....."},
        {"DATASYMBOL6", "......"},
        {"DATASYMBOLNIL", "-"},
        {"DATASYMBOLSUM", "sum"},
    }};

// Linear search; the keyword arrays here hold at most nine entries, so a scan is enough.
template <std::size_t N>
bool is_one_of(std::string_view word,
               const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The whole trimmed text must be one integer: "12 " gives 12, while "1.5", "" or a value too large
// for int give nullopt, since from_chars reports an error or stops before the end.
std::optional<int> parse_int(std::string_view text) {
  text = trim_view(text);
  int n = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return n;
}

// Compares case-blind for ASCII letters only; any other byte must match exactly, so "time" equals
// "TIME" but differs from "tim".
bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The quoted strings of `piece`, in order.
std::vector<std::string_view> quoted_strings(std::string_view piece) {
  std::vector<std::string_view> strings;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = piece.find('"', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = piece.find('"', open + 1);
    if (close == std::string_view::npos) break;
    strings.push_back(piece.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  return strings;
}

// TIMEVAL's value: `TLIST(A1),"2008","2009"` or `TLIST(A1,"1994"-"1996")`.
void read_timeval(std::string_view value, Info::Dimension& dim) {
  // Without a well-formed pair of parentheses nothing is set, so time_frequency stays empty and a
  // later TIMEVAL statement may still be read.
  const std::size_t open = value.find('(');
  const std::size_t close = value.find(')');
  if (open == std::string_view::npos || close == std::string_view::npos ||
      close < open) {
    return;
  }
  // For `TLIST(A1,"1994"-"1996")` this is `A1,"1994"-"1996"`: frequency "A1", then the quoted ends
  // 1994 and 1996, which period_range expands to 1994, 1995, 1996.
  const std::string_view inside = value.substr(open + 1, close - open - 1);
  const std::size_t comma = inside.find(',');
  dim.time_frequency = std::string(trim_view(inside.substr(0, comma)));
  dim.time_values.clear();
  if (comma != std::string_view::npos) {
    // The range form: the periods from the first to the last, else (ends
    // of no form the unit counts in, or reversed) the two ends as written:
    // a range is not turned round unasked.
    const std::vector<std::string_view> ends =
        quoted_strings(inside.substr(comma + 1));
    // Any other count of quoted ends leaves the frequency set but no time values.
    if (ends.size() != 2) return;
    dim.time_values = period_range(ends[0], ends[1], *dim.time_frequency);
    if (dim.time_values.empty()) {
      dim.time_values = {std::string(ends[0]), std::string(ends[1])};
    }
    return;
  }
  // The list form: only quotes after the closing parenthesis count, so nothing inside TLIST(...)
  // is taken as a period.
  for (const std::string_view period : quoted_strings(value.substr(close))) {
    dim.time_values.emplace_back(period);
  }
}

// How statements name dimensions and values: in one language, with its
// dimension names and lists.
class Names {
 public:
  // The current (chosen) language: the layout's names and lists.
  explicit Names(const ColumnLayout& layout) : layout_(&layout) {
    // try_emplace keeps the first position when two dimensions share a name.
    for (std::size_t d = 0; d < layout.names.size(); ++d) {
      index_.try_emplace(layout.names[d], d);
    }
  }
  // The default language's names and lists, kept by resolve_language.
  Names(const ColumnLayout& layout, const Metadata& meta)
      : layout_(&layout), meta_(&meta) {
    for (std::size_t d = 0; d < meta.default_dimensions.size(); ++d) {
      // Default names map to the same positions d as the layout's dimensions, so both languages
      // yield positions merge can pair d by d.
      index_.try_emplace(meta.default_dimensions[d], d);
    }
  }

  // A default name whose position lies past the layout's dimensions is treated as unknown.
  std::optional<std::size_t> dimension(std::string_view name) const {
    const auto it = index_.find(name);
    if (it == index_.end() || it->second >= layout_->names.size()) {
      return std::nullopt;
    }
    return it->second;
  }

  // Position of the value a statement names in dimension d: by label,
  // else by code. A dimension's lists are indexed at its first lookup, so
  // that a note on every value of a long list costs no search each.
  std::optional<std::size_t> value(std::size_t d, std::string_view name) {
    // Grown once to one slot per layout dimension; each slot's maps are filled only when that
    // dimension is first asked.
    if (positions_.size() <= d) positions_.resize(layout_->names.size());
    ValueIndex& index = positions_[d];
    if (!index.built) {
      index.built = true;
      // Labels are indexed before codes and both are searched labels first, so a label wins over
      // an equal code of another value; a repeated label or code keeps its first position.
      for (auto [list, map] : {std::pair{labels(d), &index.by_label},
                               std::pair{codes(d), &index.by_code}}) {
        // A dimension with no list in this language (nullptr) simply contributes no names.
        if (list == nullptr) continue;
        for (std::size_t v = 0; v < list->size(); ++v) {
          map->try_emplace((*list)[v], v);
        }
      }
    }
    for (const auto* map : {&index.by_label, &index.by_code}) {
      const auto it = map->find(name);
      if (it != map->end()) return it->second;
    }
    return std::nullopt;
  }

 private:
  // Keys are views into the dimension's lists, so those lists must outlive this Names.
  struct ValueIndex {
    bool built = false;
    std::unordered_map<std::string_view, std::size_t> by_label;
    std::unordered_map<std::string_view, std::size_t> by_code;
  };

  // The current language reads the layout's lists; the default language looks its lists up by
  // default dimension name and gives nullptr when none was kept.
  const StringList* labels(std::size_t d) const {
    if (meta_ == nullptr) return layout_->value_refs[d];
    const auto it = meta_->default_values.find(meta_->default_dimensions[d]);
    return it == meta_->default_values.end() ? nullptr : &it->second;
  }
  const StringList* codes(std::size_t d) const {
    if (meta_ == nullptr) return layout_->code_refs[d];
    const auto it = meta_->default_codes.find(meta_->default_dimensions[d]);
    return it == meta_->default_codes.end() ? nullptr : &it->second;
  }

  const ColumnLayout* layout_;
  const Metadata* meta_ = nullptr;
  // Transparent comparator, so a string_view argument is searched without building a string.
  std::map<std::string, std::size_t, std::less<>> index_;
  std::vector<ValueIndex> positions_;
};

// The facts of the statements of one language.
struct Collected {
  // Filled with try_emplace, so the first statement of a keyword in this language wins.
  std::map<std::string, std::string> table;  // by keyword
  std::vector<Info::Note> notes;
  // Every DATASYMBOL-prefixed keyword is kept here; only those in SYMBOL_KEYS reach the Info.
  std::map<std::string, std::string> symbols;  // by keyword
  std::vector<Info::Dimension> dimensions;
  // Per content value, by keyword; the table's own under no position.
  std::map<std::size_t, std::map<std::string, std::string>> contents;
  std::vector<Info::CellNote> cell_notes;
};

// The first statement in a language sets a field; repeats are ignored.
void set_once(std::optional<std::string>& field, std::string text) {
  if (!field) field = std::move(text);
}

void read_hierarchy(std::string_view value, Names& names, std::size_t d,
                    std::size_t n_values, Info::Dimension& dim) {
  // Only the first HIERARCHIES statement of a dimension is read.
  if (!dim.parents.empty()) return;
  // Every value starts with no parent; a pair naming an unknown value leaves its child top-level.
  dim.parents.assign(n_values, std::nullopt);
  for_each_list_piece(value, [&](std::string_view piece, bool) {
    const std::vector<std::string_view> pair = quoted_strings(piece);
    if (pair.size() != 2) return;
    const auto parent = names.value(d, pair[0]);
    const auto child = names.value(d, pair[1]);
    if (parent && child && *child < n_values) dim.parents[*child] = parent;
  });
}

// Handles one-argument statements about dimension d; keywords not listed here are ignored.
void read_dimension_statement(const FactStatement& fact, Names& names,
                              std::size_t d, std::size_t n_values,
                              Info::Dimension& dim) {
  const std::string_view k = fact.keyword;
  if (k == "VARIABLECODE") {
    set_once(dim.code, parse_text(fact.value));
  } else if (k == "VARIABLE-TYPE") {
    set_once(dim.type, parse_text(fact.value));
  } else if (k == "MAP") {
    set_once(dim.map, parse_text(fact.value));
  } else if (k == "DOMAIN") {
    set_once(dim.domain, parse_text(fact.value));
  } else if (k == "ELIMINATION") {
    set_once(dim.elimination, parse_text(fact.value));
  } else if (k == "NOTE" || k == "NOTEX") {
    // Notes accumulate in statement order; NOTEX marks the note as mandatory.
    dim.notes.push_back({parse_text(fact.value), k == "NOTEX"});
  } else if (k == "TIMEVAL") {
    // Only the first TIMEVAL that read_timeval could parse counts.
    if (!dim.time_frequency) read_timeval(fact.value, dim);
  } else if (k == "HIERARCHIES") {
    read_hierarchy(fact.value, names, d, n_values, dim);
  } else if (k == "HIERARCHYNAMES") {
    if (dim.hierarchy_names.empty()) {
      dim.hierarchy_names = split_quoted_list(fact.value);
    }
  }
}

// Calls `on_fact(fact)` for the statements of the default language (plain,
// then suffixed with the file's LANGUAGE), or with `chosen`, for those of
// that other language; in file order within each.
template <typename OnFact>
void for_each_fact(const Metadata& meta, const std::string* chosen,
                   const OnFact& on_fact) {
  // Plain statements are visited before suffixed ones, so with try_emplace and set_once in the
  // callers a plain statement wins over a same-keyword suffixed one.
  const FactStatements& facts = meta.facts;
  if (chosen != nullptr) {
    for (std::size_t i = 0; i < facts.size(); ++i) {
      const FactStatement fact = facts[i];
      if (fact.language == *chosen) on_fact(fact);
    }
    return;
  }
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const FactStatement fact = facts[i];
    if (fact.language.empty()) on_fact(fact);
  }
  if (!meta.language || meta.language->empty()) return;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const FactStatement fact = facts[i];
    if (fact.language == *meta.language) on_fact(fact);
  }
}

// Sorts each statement by its argument count: none for table facts, notes and symbols; one per
// dimension for cell notes; two for a value of a dimension; one for a content value or a
// dimension.
Collected collect(const Metadata& meta, const std::string* chosen, Names& names,
                  const ColumnLayout& layout,
                  std::optional<std::size_t> contents_dim) {
  Collected out;
  out.dimensions.resize(layout.names.size());
  // A dimension's value count comes from the layout's labels, the length read_hierarchy gives the
  // parents list.
  const auto extent = [&](std::size_t d) {
    return layout.value_refs[d]->size();
  };
  for_each_fact(meta, chosen, [&](const FactStatement& statement) {
    const FactStatement* fact = &statement;
    const std::string_view k = fact->keyword;
    const FactArgs& args = fact->args;
    if (args.empty()) {
      if (k == "NOTE" || k == "NOTEX") {
        out.notes.push_back({parse_text(fact->value), k == "NOTEX"});
      } else if (k.compare(0, 10, "DATASYMBOL") == 0) {
        out.symbols.try_emplace(std::string(k), parse_text(fact->value));
      } else {
        out.table.try_emplace(std::string(k), parse_text(fact->value));
      }
      return;
    }
    if (k == "CELLNOTE" || k == "CELLNOTEX") {
      // A cell note needs one argument per layout dimension, in layout order.
      if (args.size() != layout.names.size()) return;
      Info::CellNote note{{}, {parse_text(fact->value), k == "CELLNOTEX"}};
      bool known = true;
      for (std::size_t d = 0; d < args.size() && known; ++d) {
        // "*" stands for any value of that dimension and is kept as an empty position.
        if (args[d] == "*") {
          note.cell.emplace_back();
          continue;
        }
        const auto v = names.value(d, args[d]);
        // One unknown value drops the whole note and stops the loop.
        known = v.has_value();
        note.cell.push_back(v);
      }
      if (known) out.cell_notes.push_back(std::move(note));
      return;
    }
    const std::optional<std::size_t> d = names.dimension(args[0]);
    // Two arguments whose first does not name a dimension end up at the size check below and are
    // dropped.
    if (args.size() == 2 && d) {
      const auto v = names.value(*d, args[1]);
      if (!v) return;
      Info::Dimension& dim = out.dimensions[*d];
      if (k == "VALUENOTE" || k == "VALUENOTEX") {
        dim.value_notes.push_back(
            {*v, {parse_text(fact->value), k == "VALUENOTEX"}});
      } else if (k == "PRECISION") {
        const std::optional<int> n = parse_int(parse_text(fact->value));
        // Only the first PRECISION per value is kept, and a non-integer one is skipped.
        const bool seen = std::any_of(
            dim.precisions.begin(), dim.precisions.end(),
            [&](const Info::Precision& p) { return p.value == *v; });
        if (n && !seen) dim.precisions.push_back({*v, *n});
      }
      return;
    }
    if (args.size() != 1) return;
    // A content value's statement, keyed by its label; a statement that
    // names a dimension is about that dimension.
    if (is_one_of(k, MEASURE_KEYWORDS) && contents_dim && !d) {
      if (const auto v = names.value(*contents_dim, args[0])) {
        out.contents[*v].try_emplace(std::string(k), parse_text(fact->value));
      }
      return;
    }
    // E.g. `VARIABLECODE("Region")="REG"`; an argument naming neither a dimension nor a content
    // value is dropped.
    if (d) {
      read_dimension_statement(*fact, names, *d, extent(*d),
                               out.dimensions[*d]);
    }
  });
  return out;
}

// Moves the chosen language's value in only when it has one, keeping the default otherwise.
template <typename T>
void prefer(std::optional<T>& field, std::optional<T>& chosen) {
  if (chosen) field = std::move(chosen);
}

// `base` with what `chosen` has put in its place.
void merge(Collected& base, Collected& chosen) {
  // Table facts and symbols are overridden keyword by keyword.
  for (auto& [k, text] : chosen.table) base.table[k] = std::move(text);
  for (auto& [k, text] : chosen.symbols) base.symbols[k] = std::move(text);
  // Note lists are replaced whole when the chosen language has any, never merged item by item.
  if (!chosen.notes.empty()) base.notes = std::move(chosen.notes);
  if (!chosen.cell_notes.empty()) {
    base.cell_notes = std::move(chosen.cell_notes);
  }
  for (auto& [v, texts] : chosen.contents) {
    for (auto& [k, text] : texts) base.contents[v][k] = std::move(text);
  }
  // Both Collected were sized to the layout's dimension count, so `chosen.dimensions[d]` exists
  // for every d.
  for (std::size_t d = 0; d < base.dimensions.size(); ++d) {
    Info::Dimension& to = base.dimensions[d];
    Info::Dimension& from = chosen.dimensions[d];
    prefer(to.code, from.code);
    prefer(to.type, from.type);
    prefer(to.map, from.map);
    prefer(to.domain, from.domain);
    prefer(to.elimination, from.elimination);
    // Frequency and time values move together so a chosen frequency never pairs with default
    // periods.
    if (from.time_frequency) {
      to.time_frequency = std::move(from.time_frequency);
      to.time_values = std::move(from.time_values);
    }
    if (!from.notes.empty()) to.notes = std::move(from.notes);
    if (!from.value_notes.empty()) to.value_notes = std::move(from.value_notes);
    if (!from.precisions.empty()) to.precisions = std::move(from.precisions);
    if (!from.parents.empty()) to.parents = std::move(from.parents);
    if (!from.hierarchy_names.empty()) {
      to.hierarchy_names = std::move(from.hierarchy_names);
    }
  }
}

std::optional<std::string> lookup(
    const std::map<std::string, std::string>& texts, std::string_view k) {
  // The map has no transparent comparator, so the key is built as a string.
  const auto it = texts.find(std::string(k));
  if (it == texts.end()) return std::nullopt;
  return it->second;
}

// A content's facts: its own statements, else the table's.
Info::Measure make_measure(const std::map<std::string, std::string>& own,
                           const std::map<std::string, std::string>& table) {
  // Per keyword: the content value's own statement, else the table-wide one; e.g. no own UNITS but
  // table UNITS="number" gives "number".
  const auto text = [&](std::string_view k) {
    std::optional<std::string> found = lookup(own, k);
    return found ? found : lookup(table, k);
  };
  Info::Measure m;
  m.unit = text("UNITS");
  m.reference_period = text("REFPERIOD");
  m.base_period = text("BASEPERIOD");
  m.price_basis = text("CFPRICES");
  m.stock_flow = text("STOCKFA");
  m.day_adjusted = text("DAYADJ");
  m.seasonally_adjusted = text("SEASADJ");
  m.last_updated = text("LAST-UPDATED");
  m.contact = text("CONTACT");
  // Decimals come only from the table's DECIMALS here; read_facts then lets a PRECISION for the
  // value override it.
  if (const auto decimals = lookup(table, "DECIMALS")) {
    m.decimals = parse_int(*decimals);
  }
  return m;
}

bool has_type(const Info::Dimension& dim, std::string_view letter,
              std::string_view word) {
  // Accepts the single letter or the full word in any ASCII case: "t", "T" and "TIME" all match
  // time.
  return dim.type &&
         (same_letters(*dim.type, letter) || same_letters(*dim.type, word));
}

std::optional<std::size_t> contents_dimension(const Metadata& meta,
                                              const std::string* chosen,
                                              const Names& names) {
  std::optional<std::string> name;
  for_each_fact(meta, chosen, [&](const FactStatement& fact) {
    // The first CONTVARIABLE without arguments in that language gives the name; a name no
    // dimension has yields nullopt.
    if (!name && fact.keyword == "CONTVARIABLE" && fact.args.empty()) {
      name = parse_text(fact.value);
    }
  });
  return name ? names.dimension(*name) : std::nullopt;
}

// ---- JSON ----

void append_notes(std::string& out, const std::vector<Info::Note>& notes) {
  // Writes a JSON array of {"text", "mandatory"} objects with mandatory as a JSON boolean.
  out.push_back('[');
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i != 0) out.push_back(',');
    json::Object note(out);
    json::append_text(note.key("text"), notes[i].text);
    note.key("mandatory") += notes[i].mandatory ? "true" : "false";
    note.close();
  }
  out.push_back(']');
}

void append_name(std::string& out, const std::optional<std::size_t>& d,
                 const ColumnLayout& layout) {
  // The dimension's layout name as JSON text, or JSON null when there is no such dimension.
  if (d) {
    json::append_text(out, layout.names[*d]);
  } else {
    out += "null";
  }
}

}  // namespace

cubeflat::Info read_facts(const Metadata& meta, const ColumnLayout& layout,
                          const std::string& language) {
  // The statements of another language than the default, when chosen.
  const bool other =
      !language.empty() && !(meta.language && language == *meta.language);
  const std::string* chosen = other ? &language : nullptr;
  Names current(layout);
  const bool kept = !meta.default_dimensions.empty();
  // When resolve_language kept no default lists, the layout's own lists are the default
  // language's.
  Names default_names = kept ? Names(layout, meta) : Names(layout);
  std::optional<std::size_t> contents;
  // The chosen language's CONTVARIABLE is preferred; the default one is used when that gives
  // nothing.
  if (chosen != nullptr) contents = contents_dimension(meta, chosen, current);
  if (!contents) contents = contents_dimension(meta, nullptr, default_names);

  // Default statements first, then the chosen language's laid over them by merge.
  Collected facts = collect(meta, nullptr, default_names, layout, contents);
  if (chosen != nullptr) {
    Collected own = collect(meta, chosen, current, layout, contents);
    merge(facts, own);
  }

  Info info;
  // Output follows TABLE_KEYS order; keywords outside it (REFPERIOD and the like) are left out of
  // info.table but still feed make_measure below.
  for (const auto& [keyword, key] : TABLE_KEYS) {
    if (const auto text = lookup(facts.table, keyword)) {
      info.table.emplace_back(key, *text);
    }
  }
  info.notes = std::move(facts.notes);
  for (const auto& [keyword, symbol] : SYMBOL_KEYS) {
    if (const auto text = lookup(facts.symbols, keyword)) {
      info.symbols.emplace_back(symbol, *text);
    }
  }
  info.cell_notes = std::move(facts.cell_notes);
  info.contents_dimension = contents;
  info.dimensions = std::move(facts.dimensions);
  // Role order matters: a TIMEVAL or time type beats being the contents dimension, which beats MAP
  // or a geographical type; otherwise the role stays unset.
  for (std::size_t d = 0; d < info.dimensions.size(); ++d) {
    Info::Dimension& dim = info.dimensions[d];
    dim.name = layout.names[d];
    if (dim.time_frequency || has_type(dim, "T", "Time")) {
      dim.role = "time";
    } else if (d == contents || has_type(dim, "C", "Content")) {
      dim.role = "metric";
    } else if (dim.map || has_type(dim, "G", "Geographical")) {
      dim.role = "geo";
    }
  }

  // The one TIMEVAL names, else the first of type time.
  for (const bool by_timeval : {true, false}) {
    for (std::size_t d = 0; d < info.dimensions.size(); ++d) {
      const Info::Dimension& dim = info.dimensions[d];
      if (!info.time_dimension && dim.role == "time" &&
          (!by_timeval || dim.time_frequency)) {
        info.time_dimension = d;
      }
    }
  }

  // Stands in for a content value with no statements of its own, so the table's facts apply.
  const std::map<std::string, std::string> none;
  if (contents) {
    const StringList& labels = *layout.value_refs[*contents];
    const Info::Dimension& dim = info.dimensions[*contents];
    // One measure per label of the contents dimension, in list order, carrying its position.
    for (std::size_t v = 0; v < labels.size(); ++v) {
      const auto own = facts.contents.find(v);
      Info::Measure m = make_measure(
          own == facts.contents.end() ? none : own->second, facts.table);
      m.value = v;
      m.label = labels[v];
      // A PRECISION for this value replaces the table's DECIMALS.
      for (const Info::Precision& p : dim.precisions) {
        if (p.value == v) m.decimals = p.decimals;
      }
      info.measures.push_back(std::move(m));
    }
  } else {
    // Without a contents dimension there is one measure, with no position, labelled by CONTENTS.
    Info::Measure m = make_measure(none, facts.table);
    m.label = lookup(facts.table, "CONTENTS");
    info.measures.push_back(std::move(m));
  }
  return info;
}

void release_default_lists(Metadata& meta) {
  // Swapping with empty containers frees their storage, which clear() would keep; read_facts must
  // be done first, since its default names read these lists.
  StringList().swap(meta.default_dimensions);
  ListMap().swap(meta.default_values);
  ListMap().swap(meta.default_codes);
}

std::string facts_json(const cubeflat::Info& facts,
                       const ColumnLayout& layout) {
  std::string out;
  json::Object root(out);
  // Table facts come first as top-level keys in TABLE_KEYS order, then the fixed keys.
  for (const auto& [key, text] : facts.table) {
    json::append_text(root.key(key), text);
  }
  append_notes(root.key("notes"), facts.notes);
  {
    json::Object symbols(root.key("symbols"));
    for (const auto& [symbol, text] : facts.symbols) {
      json::append_text(symbols.key(symbol), text);
    }
    symbols.close();
  }
  append_name(root.key("contents_dimension"), facts.contents_dimension, layout);
  append_name(root.key("time_dimension"), facts.time_dimension, layout);
  std::string& measures = root.key("measures");
  measures.push_back('[');
  for (std::size_t i = 0; i < facts.measures.size(); ++i) {
    const Info::Measure& m = facts.measures[i];
    if (i != 0) out.push_back(',');
    json::Object measure(out);
    // A measure's "code" is its value's code in the contents dimension, written only when it has a
    // position.
    if (m.value && facts.contents_dimension) {
      json::append_text(
          measure.key("code"),
          (*layout.code_refs[*facts.contents_dimension])[*m.value]);
    }
    measure.text("label", m.label);
    measure.text("unit", m.unit);
    // Decimals go out as a JSON number, unquoted.
    if (m.decimals) measure.key("decimals") += std::to_string(*m.decimals);
    measure.text("reference_period", m.reference_period);
    measure.text("base_period", m.base_period);
    measure.text("price_basis", m.price_basis);
    measure.text("stock_flow", m.stock_flow);
    measure.text("day_adjusted", m.day_adjusted);
    measure.text("seasonally_adjusted", m.seasonally_adjusted);
    measure.text("last_updated", m.last_updated);
    measure.text("contact", m.contact);
    measure.close();
  }
  out.push_back(']');
  std::string& cells = root.key("cell_notes");
  cells.push_back('[');
  for (std::size_t i = 0; i < facts.cell_notes.size(); ++i) {
    const Info::CellNote& note = facts.cell_notes[i];
    if (i != 0) out.push_back(',');
    json::Object entry(out);
    std::string& cell = entry.key("cell");
    cell.push_back('[');
    for (std::size_t d = 0; d < note.cell.size(); ++d) {
      if (d != 0) out.push_back(',');
      // Each cell position becomes that dimension's value code, or JSON null for a "*" argument.
      if (note.cell[d]) {
        json::append_text(out, (*layout.code_refs[d])[*note.cell[d]]);
      } else {
        out += "null";
      }
    }
    out.push_back(']');
    json::append_text(entry.key("text"), note.note.text);
    entry.key("mandatory") += note.note.mandatory ? "true" : "false";
    entry.close();
  }
  out.push_back(']');
  root.close();
  return out;
}

// Only fields that are set appear, always in this order; notes are a JSON array held as one
// string.
std::vector<std::pair<std::string, std::string>> dimension_field_metadata(
    const cubeflat::Info::Dimension& dimension) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto add = [&](const char* key, const std::optional<std::string>& v) {
    if (v) pairs.emplace_back(key, *v);
  };
  add("code", dimension.code);
  add("type", dimension.type);
  add("role", dimension.role);
  add("elimination", dimension.elimination);
  add("time_frequency", dimension.time_frequency);
  if (!dimension.notes.empty()) {
    std::string notes;
    append_notes(notes, dimension.notes);
    pairs.emplace_back("notes", std::move(notes));
  }
  return pairs;
}

namespace {

// Unit as text and decimals as decimal digits, each only when present.
std::vector<std::pair<std::string, std::string>> measure_field_metadata(
    const Info::Measure& m) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (m.unit) pairs.emplace_back("unit", *m.unit);
  if (m.decimals) pairs.emplace_back("decimals", std::to_string(*m.decimals));
  return pairs;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> value_field_metadata(
    const cubeflat::Info& facts) {
  // Empty unless there is exactly one measure; several content values are described per column by
  // content_field_metadata instead.
  if (facts.measures.size() != 1) return {};
  return measure_field_metadata(facts.measures.front());
}

std::vector<std::pair<std::string, std::string>> content_field_metadata(
    const cubeflat::Info& facts, std::size_t value) {
  // Finds the measure whose position in the contents dimension is `value`; none matching, e.g.
  // with no contents dimension, gives no pairs.
  for (const Info::Measure& m : facts.measures) {
    if (m.value == value) return measure_field_metadata(m);
  }
  return {};
}

}  // namespace cubeflat_detail
