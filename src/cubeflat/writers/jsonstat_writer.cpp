// JSON-stat writer stage: the dataset's head from the layout, the filter and
// the table's facts; the status entries and their spill file.
#include "cubeflat/writers/jsonstat_writer.h"

#include <cerrno>
#include <charconv>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "cubeflat/errors.h"
#include "cubeflat/metadata/table_facts.h"
#include "utils/json.h"

namespace cubeflat_detail {
namespace {

using Info = cubeflat::Info;

void append_texts(std::string& out, const std::vector<Info::Note>& notes) {
  out.push_back('[');
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i != 0) out.push_back(',');
    json::append_text(out, notes[i].text);
  }
  out.push_back(']');
}

// Returns a copy of the text of the first table fact named `key`, so a later fact with the same
// name is never seen; nullopt when none matches.
std::optional<std::string> table_fact(const Info& facts, std::string_view key) {
  for (const auto& [name, text] : facts.table) {
    if (name == key) return text;
  }
  return std::nullopt;
}

// The dataset's `updated`: the latest LAST-UPDATED, of the table or of a
// content (`LAST-UPDATED("Births")=...`), CREATION-DATE only when there is
// no LAST-UPDATED at all. A date not in PX's form gives none: `updated`
// must be ISO 8601, and extension.px keeps the date as written.
std::optional<std::string> updated_date(const Info& facts) {
  // `any` marks that some LAST-UPDATED was present even if it did not parse, so an unreadable one
  // still stops the fallback to CREATION-DATE.
  bool any = false;
  std::optional<std::string> latest;
  const auto take = [&](const std::optional<std::string>& date) {
    if (!date) return;
    any = true;
    std::optional<std::string> iso = iso_date_time(*date);
    // ISO dates of one calendar sort as text; a date alone before the
    // same date with a time.
    if (iso && (!latest || *latest < *iso)) latest = std::move(iso);
  };
  take(table_fact(facts, "last_updated"));
  for (const Info::Measure& m : facts.measures) take(m.last_updated);
  // When every LAST-UPDATED failed to parse, `latest` is still nullopt and is returned as such;
  // CREATION-DATE is read only when no LAST-UPDATED exists at all.
  if (any) return latest;
  const auto created = table_fact(facts, "creation_date");
  return created ? iso_date_time(*created) : std::nullopt;
}

// Without a filter every value is kept; with one, keep_masks must have an entry for each dimension
// d and each value k.
bool kept(const RowFilter& filter, std::size_t d, std::size_t k) {
  return !filter.has_filter || filter.keep_masks[d][k] != 0;
}

// The category of dimension d: the kept values' codes in order, their
// labels, their notes, and for the contents dimension their units.
void append_category(std::string& out, const ColumnLayout& layout,
                     const RowFilter& filter, const Info& facts,
                     std::size_t d) {
  // Empty when the kept codes all differ; the layout's codes then serve as ids. With codes A, B, A
  // all kept the ids are A, B, A~2.
  const StringList repeat_ids =
      jsonstat_repeat_ids(*layout.code_refs[d], filter, d);
  const StringList& codes =
      repeat_ids.empty() ? *layout.code_refs[d] : repeat_ids;
  // Labels run parallel to the codes: labels[k] belongs to value k.
  const StringList& labels = *layout.value_refs[d];
  const Info::Dimension& dim = facts.dimensions[d];
  json::Object category(out);
  std::string& index = category.key("index");
  index.push_back('[');
  bool first = true;
  // Only kept values appear, so `first` decides the comma: the first kept value need not be value
  // 0.
  for (std::size_t k = 0; k < codes.size(); ++k) {
    if (!kept(filter, d, k)) continue;
    if (!first) out.push_back(',');
    first = false;
    json::append_text(out, codes[k]);
  }
  out.push_back(']');
  {
    json::Object label(category.key("label"));
    // Keyed by the id, not the raw code, so values that repeat a code each get their own label.
    for (std::size_t k = 0; k < codes.size(); ++k) {
      if (kept(filter, d, k)) json::append_text(label.key(codes[k]), labels[k]);
    }
    label.close();
  }
  // A value's notes in file order, under its code once.
  std::vector<std::vector<const Info::Note*>> notes(codes.size());
  bool any_note = false;
  for (const Info::ValueNote& note : dim.value_notes) {
    // A note whose value is past the end of the codes is ignored, and so is the note of a value
    // the filter drops.
    if (note.value < codes.size() && kept(filter, d, note.value)) {
      notes[note.value].push_back(&note.note);
      any_note = true;
    }
  }
  // The `note` object appears only when at least one kept value has a note.
  if (any_note) {
    json::Object note(category.key("note"));
    for (std::size_t k = 0; k < codes.size(); ++k) {
      if (notes[k].empty()) continue;
      std::string& list = note.key(codes[k]);
      list.push_back('[');
      for (std::size_t i = 0; i < notes[k].size(); ++i) {
        if (i != 0) list.push_back(',');
        json::append_text(list, notes[k][i]->text);
      }
      list.push_back(']');
    }
    note.close();
  }
  // Units go only into the category of the contents dimension.
  if (facts.contents_dimension == d) {
    bool any_unit = false;
    // A measure counts only when it maps to a value, that value is kept, and it has a unit or
    // decimals.
    for (const Info::Measure& m : facts.measures) {
      any_unit |=
          m.value && kept(filter, d, *m.value) && (m.unit || m.decimals);
    }
    if (any_unit) {
      int default_decimals = 0;
      if (const auto shown = table_fact(facts, "show_decimals")) {
        // On a parse failure from_chars leaves default_decimals unchanged, so a SHOWDECIMALS of
        // "2" gives 2 and an unreadable one leaves 0.
        std::from_chars(shown->data(), shown->data() + shown->size(),
                        default_decimals);
      }
      json::Object unit(category.key("unit"));
      // Entries follow the order of the measures, not of the values, and are keyed by the id of
      // the measure's value.
      for (const Info::Measure& m : facts.measures) {
        if (!m.value || !kept(filter, d, *m.value) || !(m.unit || m.decimals)) {
          continue;
        }
        json::Object fields(unit.key(codes[*m.value]));
        // JSON-stat requires decimals in a unit. Without PRECISION and
        // DECIMALS (mandatory in PX, yet missing in some files) the
        // decimals PX shows, SHOWDECIMALS, else 0: the head goes out
        // before the data, which cannot be counted first.
        fields.key("decimals") +=
            std::to_string(m.decimals ? *m.decimals : default_decimals);
        // The label is written only when the measure has a unit.
        if (m.unit) json::append_text(fields.key("label"), *m.unit);
        fields.close();
      }
      unit.close();
    }
  }
  category.close();
}

}  // namespace

StringList jsonstat_repeat_ids(const StringList& codes, const RowFilter& filter,
                               std::size_t d) {
  std::unordered_set<std::string_view> seen;
  bool repeats = false;
  // The scan stops at the first kept code already seen; dropped values never count as repeats.
  for (std::size_t k = 0; k < codes.size() && !repeats; ++k) {
    repeats = kept(filter, d, k) && !seen.insert(codes[k]).second;
  }
  if (!repeats) return {};
  // Starts as a copy of the codes, so first occurrences and dropped values keep their own code.
  StringList ids(codes.begin(), codes.end());
  // Every code, kept or not, so that no id is ever one of them.
  std::unordered_set<std::string> taken(codes.begin(), codes.end());
  // Numbering starts at 2 for each code: the first occurrence keeps the bare code, the second
  // tries "~2". With codes A, A~2, A all kept, the third value tries A~2, finds it taken and gets
  // A~3.
  std::unordered_map<std::string_view, std::size_t> next;  // per code
  for (std::size_t k = 0; k < codes.size(); ++k) {
    if (!kept(filter, d, k)) continue;
    const auto [at, first] = next.try_emplace(codes[k], 2);
    if (first) continue;
    std::string id;
    do {
      id = codes[k] + '~' + std::to_string(at->second++);
    } while (!taken.insert(id).second);
    ids[k] = std::move(id);
  }
  return ids;
}

void check_jsonstat_keys(
    const ColumnLayout& layout, const RowFilter& filter,
    const std::function<void(const std::string&)>& on_warning) {
  std::unordered_set<std::string_view> seen;
  // Names are checked across all dimensions, whatever the filter keeps; two equal names would be
  // two equal keys in the `dimension` object.
  for (const std::string& name : layout.names) {
    if (!seen.insert(name).second) throw error_jsonstat_duplicate_name(name);
  }
  for (std::size_t d = 0; d < layout.names.size(); ++d) {
    // Codes are compared only within one dimension. The views point into the layout's strings,
    // which outlive the set.
    seen.clear();
    const StringList& codes = *layout.code_refs[d];
    for (std::size_t k = 0; k < codes.size(); ++k) {
      // Skips dropped values and the first value with each code.
      if (!kept(filter, d, k) || seen.insert(codes[k]).second) continue;
      if (!on_warning) {
        throw error_jsonstat_duplicate_code(codes[k], layout.names[d]);
      }
      on_warning(warning_jsonstat_repeat_ids(codes[k], layout.names[d]));
      // Only the first repeat in a dimension is reported; jsonstat_repeat_ids later gives ids to
      // every repeat.
      break;  // once per dimension
    }
  }
}

// Copies an optional minus (a plus is dropped), the integer digits without leading zeros, and the
// point with its digits only when at least one digit follows it. The remainder is copied as is.
// "-007.50e3" becomes "-7.50e3", "+.5" becomes "0.5" and "5." becomes "5".
char* append_json_number_rewritten(char* dst, std::string_view number) {
  std::size_t i = 0;
  const std::size_t n = number.size();
  if (i < n && (number[i] == '+' || number[i] == '-')) {
    if (number[i] == '-') *dst++ = '-';
    ++i;
  }
  std::size_t start = i;
  while (i < n && is_digit(number[i])) ++i;
  // Leading zeros go, one digit stays.
  while (start + 1 < i && number[start] == '0') ++start;
  // No integer digits at all, as in ".5", gives a single 0.
  if (start == i) {
    *dst++ = '0';
  } else {
    dst = copy_bytes(dst, number.substr(start, i - start));
  }
  if (i < n && number[i] == '.') {
    const std::size_t point = i++;
    while (i < n && is_digit(number[i])) ++i;
    // i - point > 1 means at least one digit follows the point; a bare point is dropped.
    if (i - point > 1) dst = copy_bytes(dst, number.substr(point, i - point));
  }
  // An exponent, which JSON writes as PX does: e or E, a sign, digits.
  return copy_bytes(dst, number.substr(i));
}

std::optional<std::string> iso_date_time(std::string_view px_date) {
  // Reads `count` digits at the fixed offset `from`. It gives nullopt when the text is too short,
  // a byte is not a digit, or the value falls outside low..high.
  const auto number = [&](std::size_t from, std::size_t count, int low,
                          int high) -> std::optional<int> {
    if (px_date.size() < from + count) return std::nullopt;
    int n = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (!is_digit(px_date[i])) return std::nullopt;
      n = n * 10 + (px_date[i] - '0');
    }
    if (n < low || n > high) return std::nullopt;
    return n;
  };
  // "YYYYMMDD" or "YYYY-MM-DD", the day one of its month.
  const bool dashed =
      px_date.size() >= 10 && px_date[4] == '-' && px_date[7] == '-';
  const std::size_t date_size = dashed ? 10 : 8;
  // Any four digits count as a year; the month and the day are range-checked first, and the day
  // against its month below.
  const auto year = number(0, 4, 0, 9999);
  const auto month = number(dashed ? 5 : 4, 2, 1, 12);
  const auto day = number(dashed ? 8 : 6, 2, 1, 31);
  if (!year || !month || !day) return std::nullopt;
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
  const bool leap = *year % 4 == 0 && (*year % 100 != 0 || *year % 400 == 0);
  constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // "20230229" fails here (February has 28 days in 2023), while "20240229" passes.
  if (*day > DAYS[*month - 1] + (*month == 2 && leap ? 1 : 0)) {
    return std::nullopt;
  }
  std::string iso = std::string(px_date.substr(0, 4)) + '-' +
                    std::string(px_date.substr(dashed ? 5 : 4, 2)) + '-' +
                    std::string(px_date.substr(dashed ? 8 : 6, 2));
  // The bare date, in either form, ends here; anything longer has to be a time.
  if (px_date.size() == date_size) return iso;
  // A time is accepted only after the eight-digit form: "2024-01-31 09:00" gives nullopt.
  if (dashed) return std::nullopt;
  // " HH:MM" or " HH:MM:SS".
  const std::string_view time = px_date.substr(8);
  // The time starts at offset 8, so positions 9, 12 and 15 of px_date are the hour, the minute and
  // the second.
  if ((time.size() != 6 && time.size() != 9) || time[0] != ' ' ||
      time[3] != ':' || !number(9, 2, 0, 23) || !number(12, 2, 0, 59)) {
    return std::nullopt;
  }
  if (time.size() == 9 && (time[6] != ':' || !number(15, 2, 0, 59))) {
    return std::nullopt;
  }
  iso += 'T';
  iso += time.substr(1);
  // Seconds are added so the result always has the form HH:MM:SS: "20240131 09:00" becomes
  // "2024-01-31T09:00:00".
  if (time.size() == 6) iso += ":00";
  return iso;
}

// Only references are kept, so the layout, the filter and the facts must outlive the writer.
JsonStatWriter::JsonStatWriter(std::ostream& out, const ColumnLayout& layout,
                               const RowFilter& filter,
                               const cubeflat::Info& facts, bool with_status,
                               BlockHook& hook, std::size_t status_memory)
    : layout_(layout),
      filter_(filter),
      facts_(facts),
      with_status_(with_status),
      status_memory_(status_memory),
      values_(out, hook) {}

// Builds the whole head in one string and commits it at once, so it must run before any write_row;
// the cells then continue the open `value` array.
void JsonStatWriter::write_head() {
  const ColumnLayout& layout = layout_;
  const Info& facts = facts_;
  const std::size_t n_dims = layout.names.size();
  std::string head;
  json::Object root(head);
  // These values are JSON string literals, so they are appended without escaping.
  root.key("version") += "\"2.0\"";
  root.key("class") += "\"dataset\"";
  if (const auto title = table_fact(facts, "title")) {
    json::append_text(root.key("label"), *title);
  }
  if (const auto source = table_fact(facts, "source")) {
    json::append_text(root.key("source"), *source);
  }
  if (const auto updated = updated_date(facts)) {
    json::append_text(root.key("updated"), *updated);
  }
  if (!facts.notes.empty()) append_texts(root.key("note"), facts.notes);

  std::string& ids = root.key("id");
  ids.push_back('[');
  for (std::size_t d = 0; d < n_dims; ++d) {
    if (d != 0) head.push_back(',');
    json::append_text(head, layout.names[d]);
  }
  head.push_back(']');
  std::string& size = root.key("size");
  size.push_back('[');
  // Counts the kept values of each dimension: a dimension of 5 values with 2 dropped gets a size
  // of 3.
  for (std::size_t d = 0; d < n_dims; ++d) {
    std::size_t count = 0;
    const std::size_t extent = layout.value_refs[d]->size();
    for (std::size_t k = 0; k < extent; ++k) count += kept(filter_, d, k);
    if (d != 0) head.push_back(',');
    head += std::to_string(count);
  }
  head.push_back(']');

  bool any_role = false;
  for (const Info::Dimension& dim : facts.dimensions) any_role |= !!dim.role;
  // The `role` object appears only when some dimension has a role.
  if (any_role) {
    json::Object role(root.key("role"));
    // Roles are listed in the fixed order time, geo, metric; a role with any other name is not
    // written.
    for (const char* name : {"time", "geo", "metric"}) {
      std::string list;
      for (std::size_t d = 0; d < n_dims; ++d) {
        if (facts.dimensions[d].role != name) continue;
        list.push_back(list.empty() ? '[' : ',');
        json::append_text(list, layout.names[d]);
      }
      if (!list.empty()) role.key(name) += list + ']';
    }
    role.close();
  }

  {
    json::Object dimensions(root.key("dimension"));
    for (std::size_t d = 0; d < n_dims; ++d) {
      json::Object dimension(dimensions.key(layout.names[d]));
      json::append_text(dimension.key("label"), layout.names[d]);
      if (!facts.dimensions[d].notes.empty()) {
        append_texts(dimension.key("note"), facts.dimensions[d].notes);
      }
      append_category(dimension.key("category"), layout, filter_, facts, d);
      dimension.close();
    }
    dimensions.close();
  }
  {
    json::Object extension(root.key("extension"));
    extension.key("px") += facts_json(facts, layout);
    extension.close();
  }
  // The head ends inside the open `value` array; finish() writes its closing bracket.
  root.key("value") += '[';
  values_.commit(copy_bytes(values_.reserve(head.size()), head));
}

void JsonStatWriter::add_status(std::string_view symbol) {
  if (!with_status_) return;
  // Every entry except the first is preceded by a comma, so spilled and unspilled parts join into
  // one list. The entry uses cell_ before write_row increments it, so it carries the index of its
  // own cell.
  if (any_status_) status_.push_back(',');
  any_status_ = true;
  // Big enough for any 64-bit decimal, which has at most 20 digits.
  char index[24];
  const auto [end, ec] = std::to_chars(index, index + sizeof index, cell_);
  status_.push_back('"');
  status_.append(index, end);
  status_ += "\":\"";
  status_ += symbol;  // dots or a dash: nothing to escape
  status_.push_back('"');
  // Once the entries reach status_memory_ bytes they are moved to the spill file, so memory stays
  // near that bound plus one entry.
  if (status_.size() >= status_memory_) spill_status();
}

void JsonStatWriter::spill_status() {
  // Each batch is appended at the current end, so the file holds the entries contiguously and in
  // cell order.
  spill_.write_at(spilled_, status_);
  spilled_ += status_.size();
  status_.clear();
}

void JsonStatWriter::finish() {
  constexpr std::string_view STATUS = "],\"status\":{";
  // No status entries, or with_status off: "]}" closes `value` and the dataset.
  if (!any_status_) {
    values_.commit(copy_bytes(values_.reserve(2), "]}"));
    values_.flush();
    return;
  }
  values_.commit(copy_bytes(values_.reserve(STATUS.size()), STATUS));
  // Copies the spilled entries straight into the writer's blocks, one WRITE_BLOCK at a time,
  // before the entries still held in memory, which keeps the cell order.
  for (std::uint64_t at = 0; at < spilled_;) {
    char* dst = values_.reserve(WRITE_BLOCK);
    const std::size_t got = spill_.read_at(at, dst, WRITE_BLOCK);
    values_.commit(dst + got);
    at += got;
    // A short read means the end of the file; it also stops a loop that would never end if the
    // file held fewer bytes than spilled_.
    if (got < WRITE_BLOCK) break;
  }
  // Closes both the `status` object and the dataset.
  status_ += "}}";
  values_.commit(copy_bytes(values_.reserve(status_.size()), status_));
  // Swapping with an empty string frees the buffer's memory, not only its contents.
  std::string().swap(status_);
  values_.flush();
}

}  // namespace cubeflat_detail
