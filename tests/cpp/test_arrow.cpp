// The Arrow batch reader: the same rows and columns as the CSV of the same
// options, batches of the size asked for, errors that never pass for the
// end of the data, and arrays that outlive the reader; the same through
// the exported Arrow C stream, which keeps its first failure.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "cubeflat/cubeflat.h"
#include "cubeflat/writers/arrow_abi.h"
#include "cubeflat/writers/arrow_writer.h"
#include "test_support.h"

namespace {

using Options = cubeflat::Options;

// Releases an exported schema or array at the end of a scope, unless the
// test released it already.
struct SchemaGuard {
  // Zero-initialized, so `release` stays null until a producer fills the schema, and the
  // destructor then has nothing to free.
  ArrowSchema s{};
  ~SchemaGuard() {
    if (s.release != nullptr) s.release(&s);
  }
};
// Movable but not copyable: the move copies the C struct and nulls the source's `release`, so
// exactly one guard frees a batch; two copies would release it twice.
struct ArrayGuard {
  ArrowArray a{};
  ArrayGuard() = default;
  ArrayGuard(ArrayGuard&& other) noexcept : a(other.a) {
    other.a.release = nullptr;
  }
  ArrayGuard(const ArrayGuard&) = delete;
  ArrayGuard& operator=(const ArrayGuard&) = delete;
  ~ArrayGuard() {
    if (a.release != nullptr) a.release(&a);
  }
};

// `buffers[0]` is the validity bitmap, and a null bitmap means every entry is valid. Bit i is bit
// (i & 7), least significant first, of byte i >> 3: for i = 10 that is bit 2 of byte 1.
bool is_valid(const ArrowArray& a, std::int64_t i) {
  const auto* bits = static_cast<const std::uint8_t*>(a.buffers[0]);
  return bits == nullptr || ((bits[i >> 3] >> (i & 7)) & 1) != 0;
}

// A string array keeps int32 offsets in `buffers[1]` and the bytes in `buffers[2]`. Entry k spans
// offsets[k] to offsets[k + 1]: with offsets {0, 12, 17}, entry 1 is the 5 bytes from 12, "South"
// after "North, upper".
std::string dictionary_entry(const ArrowArray& dict, std::int32_t k) {
  const auto* offsets = static_cast<const std::int32_t*>(dict.buffers[1]);
  const auto* bytes = static_cast<const char*>(dict.buffers[2]);
  return std::string(bytes + offsets[k],
                     static_cast<std::size_t>(offsets[k + 1] - offsets[k]));
}

// One cell of a batch as text: the dictionary entry, the number as the CSV
// would compare it, or nullopt for null.
std::optional<std::string> cell(const ArrowSchema& schema, const ArrowArray& a,
                                std::int64_t i) {
  // Nulls are checked first because a null slot's position or number is not read as data.
  if (!is_valid(a, i)) return std::nullopt;
  // A column whose schema has a dictionary holds int32 positions into `a.dictionary` in
  // `buffers[1]`. Any other column is read as doubles.
  if (schema.dictionary != nullptr) {
    const auto* positions = static_cast<const std::int32_t*>(a.buffers[1]);
    return dictionary_entry(*a.dictionary, positions[i]);
  }
  const auto* values = static_cast<const double*>(a.buffers[1]);
  std::ostringstream text;
  // Both this and expected_from_csv print with 17 significant digits in the default format, so
  // equal doubles give equal text: 3.6521398E7 prints as 36521398 on both sides.
  text.precision(17);
  text << values[i];
  return text.str();
}

// Column names, each row's cells as text (nullopt for null), and the length of every batch in the
// order they came, for the batch-size checks.
struct Table {
  std::vector<std::string> names;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::vector<std::int64_t> batch_lengths;
};

// Reads every batch that `get_next` (false at the end) hands out, checking
// the invariants of the interface on the way.
template <typename GetSchema, typename GetNext>
Table read_batches(const GetSchema& get_schema, const GetNext& get_next) {
  Table t;
  SchemaGuard schema;
  // The schema guard frees the schema when the function returns, after every row has been copied
  // out as strings.
  get_schema(&schema.s);
  // The top-level schema must be a struct ("+s") whose children are the columns.
  EXPECT_STREQ(schema.s.format, "+s");
  for (std::int64_t c = 0; c < schema.s.n_children; ++c) {
    t.names.emplace_back(schema.s.children[c]->name);
  }
  for (;;) {
    // A fresh guard on each pass releases each batch at the end of its iteration, once its cells
    // are copied.
    ArrayGuard batch;
    if (!get_next(&batch.a)) {
      // The end of the data is a call that succeeds but leaves the array released, that is with a
      // null `release`.
      EXPECT_EQ(batch.a.release, nullptr);
      break;
    }
    EXPECT_EQ(batch.a.n_children, schema.s.n_children);
    // An empty batch is never handed out, so a zero-length array cannot stand in for the end.
    EXPECT_GT(batch.a.length, 0);
    t.batch_lengths.push_back(batch.a.length);
    for (std::int64_t i = 0; i < batch.a.length; ++i) {
      std::vector<std::optional<std::string>> row;
      for (std::int64_t c = 0; c < batch.a.n_children; ++c) {
        // Every column of a batch must have the batch's length; `cell` indexes all of them with
        // the same i.
        EXPECT_EQ(batch.a.children[c]->length, batch.a.length);
        row.push_back(cell(*schema.s.children[c], *batch.a.children[c], i));
      }
      t.rows.push_back(std::move(row));
    }
  }
  return t;
}

// Adapts BatchReader, whose `next` returns false at the end, to the two callbacks of read_batches.
Table read_all(cubeflat::BatchReader& reader) {
  return read_batches([&](ArrowSchema* out) { reader.schema(out); },
                      [&](ArrowArray* out) { return reader.next(out); });
}

Table read_string(const std::string& px, const Options& options,
                  std::size_t batch_rows = 65536) {
  // The reader reads from `in`, so the stream must outlive it; both live until the function
  // returns.
  std::istringstream in(px);
  cubeflat::BatchReader reader(in, options, batch_rows);
  return read_all(reader);
}

// The CSV of the same options, as the Arrow reader must see it: the value
// field as a number, or null when empty.
Table expected_from_csv(const std::string& px, const Options& options) {
  std::istringstream in(px);
  std::ostringstream out;
  // The CSV writer runs with the same options, and its output is parsed back into records, the
  // header first.
  cubeflat::convert_stream_binary(in, out, options);
  const auto records = cftest::read_csv(out.str());
  Table t;
  t.names = records.at(0);
  // Without dimension columns a CSV row still begins with a comma.
  const std::size_t first = t.names.size() > 1 && t.names[0].empty() ? 1 : 0;
  t.names.erase(t.names.begin(),
                t.names.begin() + static_cast<std::ptrdiff_t>(first));
  for (std::size_t r = 1; r < records.size(); ++r) {
    std::vector<std::optional<std::string>> row;
    for (std::size_t c = first; c < records[r].size(); ++c) {
      const std::string& field = records[r][c];
      // In the flag column an empty CSV field is null in Arrow; any other text is the marker
      // itself.
      if (t.names[c - first] == "flag") {
        row.emplace_back(field.empty() ? std::nullopt
                                       : std::optional<std::string>(field));
        continue;
      }
      // Dimension columns, codes or labels, compare as plain text.
      if (t.names[c - first] != "value") {
        row.emplace_back(field);
        continue;
      }
      // A quoted number is text in the CSV and a number in Arrow.
      std::string text_value = field;
      if (text_value.size() >= 2 && text_value.front() == '"' &&
          text_value.back() == '"') {
        text_value = text_value.substr(1, text_value.size() - 2);
      }
      // strtod must consume the whole field. A marker such as `..` or `-` converts nothing, so
      // `end` stays on its first byte and the cell counts as null.
      char* end = nullptr;
      const double number = std::strtod(text_value.c_str(), &end);
      if (text_value.empty() || *end != '\0') {
        row.emplace_back(std::nullopt);  // missing, or a marker kept as text
        continue;
      }
      // Printed with the same settings as `cell`, so the two tables compare as strings.
      std::ostringstream text;
      text.precision(17);
      text << number;
      row.emplace_back(text.str());
    }
    t.rows.push_back(std::move(row));
  }
  return t;
}

// Distinct values; a label with a comma, two equal labels,
// numbers with exponents, signs and quotes, and every kind of marker.
const char* const CUBE_PX =
    "STUB=\"region\",\"sex\";\n"
    "HEADING=\"year\";\n"
    "VALUES(\"region\")=\"North, upper\",\"South\",\"South\";\n"
    "CODES(\"region\")=\"N\",\"S1\",\"S2\";\n"
    "VALUES(\"sex\")=\"Men\",\"Women\";\n"
    "VALUES(\"year\")=\"2020\",\"2021\",\"2022\";\n"
    "DATA=\n"
    "1 2.5 -3\n"
    "3.6521398E7 . \"..\"\n"
    "\"7\" +8 1e-3\n"
    "\"-\" ... \".\"\n"
    "13 14 15\n"
    "16 17 18\n";

// One set of output options; every test that uses these cases copies them into Options field by
// field.
struct OptionCase {
  const char* name;
  bool codes;
  bool labels;
  bool skip_empty;
  cubeflat::SelectMap select;
};

// The select case names one region by code (S2) and one by label ("North, upper"), so both ways of
// selecting are exercised.
const OptionCase OPTION_CASES[] = {
    {"labels", false, true, false, {}},
    {"codes", true, false, false, {}},
    {"codes_and_labels", true, true, false, {}},
    {"no_dimension_columns", false, false, false, {}},
    {"skip_empty", false, true, true, {}},
    {"select_by_code_and_label",
     true,
     true,
     false,
     {{"region", {"S2", "North, upper"}}, {"year", {"2021"}}}},
    {"select_and_skip_empty", false, true, true, {{"sex", {"Women"}}}},
};

// Every marker mode times every option set times four batch sizes: 1 and 2 give many small
// batches, 5 does not divide the 18 cells, and 65536 holds them all in one batch.
TEST(ArrowReader, SameRowsAndColumnsAsTheCsvForEveryOptionSet) {
  for (const auto markers : {cubeflat::Markers::keep, cubeflat::Markers::empty,
                             cubeflat::Markers::flag})
    for (const OptionCase& c : OPTION_CASES) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(static_cast<int>(markers));
      Options options;
      options.include_codes = c.codes;
      options.include_labels = c.labels;
      options.skip_empty = c.skip_empty;
      options.select = c.select;
      options.markers = markers;
      // The CSV is built once per option set; only the Arrow side depends on the batch size.
      const Table expected = expected_from_csv(CUBE_PX, options);
      for (const std::size_t batch_rows :
           {std::size_t{1}, std::size_t{2}, std::size_t{5},
            std::size_t{65536}}) {
        SCOPED_TRACE(batch_rows);
        const Table got = read_string(CUBE_PX, options, batch_rows);
        EXPECT_EQ(got.names, expected.names);
        EXPECT_EQ(got.rows, expected.rows);
        for (const std::int64_t length : got.batch_lengths) {
          // No batch may hold more rows than were asked for.
          EXPECT_LE(static_cast<std::size_t>(length), batch_rows);
        }
        if (!got.batch_lengths.empty()) {
          // Every batch but the last is full.
          for (std::size_t b = 0; b + 1 < got.batch_lengths.size(); ++b) {
            EXPECT_EQ(static_cast<std::size_t>(got.batch_lengths[b]),
                      batch_rows);
          }
        }
      }
    }
}

// Labels are switched off, and the test reads the value as the first column of each row.
TEST(ArrowReader, ParsesNumbersAndNullsMarkers) {
  Options options;
  options.include_labels = false;
  const Table t = read_string(CUBE_PX, options);
  std::vector<std::optional<std::string>> values;
  for (const auto& row : t.rows) values.push_back(row.at(0));
  // The 18 values in data order: quotes around a number go ("\"7\"" is 7), a leading plus goes,
  // exponents are read, and every marker token, quoted or not, is null.
  const std::vector<std::optional<std::string>> expected = {
      "1",  "2.5", "-3",    "36521398",   std::nullopt, std::nullopt,
      "7",  "8",   "0.001", std::nullopt, std::nullopt, std::nullopt,
      "13", "14",  "15",    "16",         "17",         "18"};
  EXPECT_EQ(values, expected);
}

// With flag markers the table has a value and a flag column; the flag holds the marker with its
// quotes removed, so "\"..\"" becomes "..".
TEST(ArrowReader, FlagColumnHoldsTheSymbolWithoutQuotes) {
  Options options;
  options.include_labels = false;
  options.markers = cubeflat::Markers::flag;
  const Table t = read_string(CUBE_PX, options);
  ASSERT_EQ(t.names, (std::vector<std::string>{"value", "flag"}));
  std::vector<std::optional<std::string>> flags;
  for (const auto& row : t.rows) flags.push_back(row.at(1));
  const auto none = std::optional<std::string>();
  // Nulls wherever the data held a number, and a symbol at the six marker cells (indexes 4, 5, 9,
  // 10 and 11).
  const std::vector<std::optional<std::string>> expected = {
      none, none,  none, none, ".",  "..", none, none, none,
      "-",  "...", ".",  none, none, none, none, none, none};
  EXPECT_EQ(flags, expected);
}

// Checks the Arrow C format strings: "i" is int32 dictionary positions, "u" a UTF-8 dictionary and
// "g" float64. Dimension columns are never null; value and flag may be.
TEST(ArrowReader, SchemaNamesFormatsAndNullability) {
  Options options;
  options.include_codes = true;
  options.markers = cubeflat::Markers::flag;
  std::istringstream in(CUBE_PX);
  cubeflat::BatchReader reader(in, options);
  SchemaGuard schema;
  reader.schema(&schema.s);
  struct Column {
    const char* name;
    const char* format;
    bool nullable;
    bool dictionary;
  };
  const Column expected[] = {
      {"region_code", "i", false, true}, {"region_label", "i", false, true},
      {"sex_code", "i", false, true},    {"sex_label", "i", false, true},
      {"year_code", "i", false, true},   {"year_label", "i", false, true},
      {"value", "g", true, false},       {"flag", "i", true, true},
  };
  ASSERT_EQ(schema.s.n_children, 8);
  for (std::size_t c = 0; c < 8; ++c) {
    SCOPED_TRACE(expected[c].name);
    const ArrowSchema& child = *schema.s.children[c];
    EXPECT_STREQ(child.name, expected[c].name);
    EXPECT_STREQ(child.format, expected[c].format);
    EXPECT_EQ((child.flags & ARROW_FLAG_NULLABLE) != 0, expected[c].nullable);
    ASSERT_EQ(child.dictionary != nullptr, expected[c].dictionary);
    if (child.dictionary != nullptr) {
      EXPECT_STREQ(child.dictionary->format, "u");
    }
  }
}

// Rows run region by sex by year, so cell index = region × 6 + sex × 3 + year: row 6 is the first
// "South" region, row 12 the second.
TEST(ArrowReader, RepeatedLabelsShareOneDictionaryEntry) {
  // Consumers such as pandas want distinct dictionary values.
  std::istringstream in(CUBE_PX);
  cubeflat::BatchReader reader(in, Options{});
  ArrayGuard batch;
  ASSERT_TRUE(reader.next(&batch.a));
  const ArrowArray& region = *batch.a.children[0];
  // Two regions share the label "South", so the dictionary holds 2 entries for 3 regions.
  ASSERT_EQ(region.dictionary->length, 2);
  EXPECT_EQ(dictionary_entry(*region.dictionary, 0), "North, upper");
  EXPECT_EQ(dictionary_entry(*region.dictionary, 1), "South");
  const auto* positions = static_cast<const std::int32_t*>(region.buffers[1]);
  EXPECT_EQ(positions[6], 1);   // first South
  EXPECT_EQ(positions[12], 1);  // second South, same entry
}

// ---------------------------------------------------------------------------
// What a data value is: a number, a special value, or neither.

TEST(ArrowValues, NumbersAsFromCharsReadsThem) {
  // Tokens paired with whether parse_number takes them as numbers and, if so, the double it must
  // give.
  struct Case {
    const char* token;
    bool number;
    double value;
  };
  const Case cases[] = {
      {"12", true, 12},
      {"-3.25", true, -3.25},
      {"+8", true, 8},  // a leading plus is allowed
      {"3.6521398E7", true, 3.6521398e7},
      {"1e-3", true, 0.001},
      {".5", true, 0.5},
      {"5.", true, 5},
      {"-.5", true, -0.5},
      {"\"7\"", true, 7},  // enclosing quotes go
      {"\"-2.5\"", true, -2.5},
      {"1e400", false, 0},  // out of range is no value
      {"inf", false, 0},    // from_chars reads these; PX does not
      {"-inf", false, 0},
      {"nan", false, 0},
      {"0x10", false, 0},  // bytes left over
      {"1,5", false, 0},
      {"+-5", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"\"\"", false, 0},
      {"\"", false, 0},
      {"12\"", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    // An exact-size heap copy, so that a read past the token shows in ASan.
    const std::string_view token(c.token);
    // A heap buffer of the token's exact size, with no terminating NUL, so parse_number has to
    // stop at the view's end.
    const auto copy = std::make_unique<char[]>(token.size());
    std::copy(token.begin(), token.end(), copy.get());
    double value = -1;
    EXPECT_EQ(cubeflat_detail::parse_number(
                  std::string_view(copy.get(), token.size()), value),
              c.number);
    // The value is compared only when the token is a number; for the other cases its content is
    // not checked.
    if (c.number) {
      EXPECT_EQ(value, c.value);
    }
  }
}

// The index of each special value in the eight-entry list in the comment below, or -1 for a token
// that is none of them.
TEST(ArrowValues, SpecialValuesAndTheirFlagEntries) {
  struct Case {
    const char* token;
    std::int32_t index;  // into . .. ... .... ..... ...... ....... -
  };
  const Case cases[] = {
      {".", 0},       {"\".\"", 0},     {"..", 1},
      {"\"...\"", 2}, {".......", 6},   {"-", 7},
      {"\"-\"", 7},   {"........", -1},  // eight dots are none
      {"--", -1},     {". .", -1},      {"\".", -1},
      {"", -1},       {"\"\"", -1},     {"0", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    // Quoted and unquoted forms map to the same entry, and an almost-marker (eight dots, `--`, `.
    // .`) maps to -1.
    EXPECT_EQ(cubeflat_detail::marker_index(c.token), c.index);
  }
}

// ---------------------------------------------------------------------------
// Failures: an error, never a short table.

const char* const SMALL_HEAD =
    "STUB=\"region\";\nHEADING=\"year\";\n"
    "VALUES(\"region\")=\"North\",\"South\";\n"
    "VALUES(\"year\")=\"2020\",\"2021\";\nDATA=\n";

TEST(ArrowReader, NonNumberNamesTheValueAndItsCell) {
  struct Case {
    const char* name;
    const char* data;
    const char* message;
  };
  // The data begin on line 6.
  const Case cases[] = {
      {"word", "1 2 abc 4",
       "Value is neither a number nor a missing-value marker: 'abc' in cell "
       "region=South, year=2020 (line 6, column 5)"},
      {"infinity_is_no_px_number", "inf 2 3 4",
       "Value is neither a number nor a missing-value marker: 'inf' in cell "
       "region=North, year=2020 (line 6, column 1)"},
      {"trailing_bytes", "1 2 3 4x",
       "Value is neither a number nor a missing-value marker: '4x' in cell "
       "region=South, year=2021 (line 6, column 7)"},
      {"quoted_word", "1 \"n/a\" 3 4",
       "Value is neither a number nor a missing-value marker: '\"n/a\"' in "
       "cell region=North, year=2021 (line 6, column 3)"},
      {"eight_dots", "1 2 3 ........",
       "Value is neither a number nor a missing-value marker: '........' in "
       "cell region=South, year=2021 (line 6, column 7)"},
  };
  // Batches of 2 put some bad values in the first batch and some in the second, so the error
  // surfaces from either call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(std::string(SMALL_HEAD) + c.data + ";\n");
    cubeflat::BatchReader reader(in, Options{}, 2);
    try {
      // The loop drains batches until the error; reaching the end without an exception fails the
      // case.
      for (;;) {
        ArrayGuard batch;
        if (!reader.next(&batch.a)) break;
      }
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// The bad value falls in the only batch, so no rows come out, and every later call throws again
// rather than report an end.
TEST(ArrowReader, ErrorDropsTheBatchAndComesBackOnEveryLaterCall) {
  std::istringstream in(std::string(SMALL_HEAD) + "1 2 3 x;\n");
  cubeflat::BatchReader reader(in, Options{});
  for (int call = 0; call < 3; ++call) {
    ArrayGuard batch;
    EXPECT_THROW(reader.next(&batch.a), std::runtime_error);
    EXPECT_EQ(batch.a.release, nullptr);
  }
}

// The reader must report the read failure instead of returning the values it had already parsed.
TEST(ArrowReader, ReadErrorAtTheEndWithholdsTheLastBatch) {
  cftest::ShortReadBuf buf(std::string(SMALL_HEAD) + "1 2 3 4", 7, true);
  std::istream in(&buf);
  cubeflat::BatchReader reader(in, Options{});
  ArrayGuard batch;
  try {
    reader.next(&batch.a);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to read input file");
  }
  // The batch that was being filled is never handed out.
  EXPECT_EQ(batch.a.release, nullptr);
}

// 200000 spaces spread the data over several input blocks, so on_block runs more than once and
// throws on its second call.
TEST(ArrowReader, HookExceptionStopsTheStream) {
  std::string px = SMALL_HEAD;
  // Several input blocks, so the hook runs between them.
  px += "1 2 3";
  px += std::string(200000, ' ');
  px += "4;\n";
  Options options;
  int calls = 0;
  options.on_block = [&calls](std::uint64_t) {
    if (++calls == 2) throw std::logic_error("stop");
  };
  std::istringstream in(px);
  cubeflat::BatchReader reader(in, options);
  ArrayGuard batch;
  // The hook's own exception type comes through next unchanged: a logic_error, not a
  // runtime_error.
  EXPECT_THROW(reader.next(&batch.a), std::logic_error);
  EXPECT_EQ(batch.a.release, nullptr);
}

// Three failures found before any batch is read: a select naming a dimension that does not exist,
// a file without DATA, and a path that cannot be opened.
TEST(ArrowReader, MetadataErrorsComeFromTheConstructor) {
  Options options;
  options.select = {{"regoin", {"North"}}};
  std::istringstream in(std::string(SMALL_HEAD) + "1 2 3 4;\n");
  EXPECT_THROW({ cubeflat::BatchReader r(in, options); }, std::runtime_error);
  std::istringstream no_data("STUB=\"a\";\n");
  EXPECT_THROW({ cubeflat::BatchReader r(no_data, Options{}); },
               std::runtime_error);
  EXPECT_THROW({ cubeflat::BatchReader r("/nonexistent/in.px", Options{}); },
               std::runtime_error);
}

// ---------------------------------------------------------------------------
// Lifetimes: what was handed out stays valid after the reader is gone, and
// children moved out of a batch are released on their own.

TEST(ArrowReader, BatchesAndSchemaOutliveTheReader) {
  // The guards are declared outside the block, so the batch and the schema outlive the reader and
  // its input stream.
  ArrayGuard first;
  SchemaGuard schema;
  {
    std::istringstream in(std::string(SMALL_HEAD) + "1 2 3 4;\n");
    // Batches of 3: the first batch holds cells 0 to 2, and the fourth value is never read.
    cubeflat::BatchReader reader(in, Options{}, 3);
    reader.schema(&schema.s);
    ASSERT_TRUE(reader.next(&first.a));
    // Released early: the rest of the data is never read.
  }
  ASSERT_EQ(first.a.length, 3);
  // Cell 2 is region South, year 2020, value 3; cell 1 has year 2021.
  EXPECT_EQ(cell(*schema.s.children[0], *first.a.children[0], 2), "South");
  EXPECT_EQ(cell(*schema.s.children[1], *first.a.children[1], 1), "2021");
  EXPECT_EQ(cell(*schema.s.children[2], *first.a.children[2], 2), "3");
}

// Moves a column out of a batch as the Arrow C interface allows: copy the child struct, null the
// child's `release`, then release the parent, which must then skip that child.
TEST(ArrowReader, ChildMovedOutIsReleasedOnItsOwn) {
  std::istringstream in(std::string(SMALL_HEAD) + "1 2 3 4;\n");
  cubeflat::BatchReader reader(in, Options{});
  ArrayGuard batch;
  ASSERT_TRUE(reader.next(&batch.a));
  ArrayGuard moved;
  moved.a = *batch.a.children[0];
  batch.a.children[0]->release = nullptr;
  batch.a.release(&batch.a);
  EXPECT_EQ(batch.a.release, nullptr);
  // The moved column and its dictionary are still whole.
  const auto* positions = static_cast<const std::int32_t*>(moved.a.buffers[1]);
  // Cell 3 is region South; its position still resolves through the moved child's dictionary.
  EXPECT_EQ(dictionary_entry(*moved.a.dictionary, positions[3]), "South");
}

// The file and the string stream must give the same 18 rows, 3 regions × 2 sexes × 3 years.
TEST(ArrowReader, PathAndStreamGiveTheSameTable) {
  cftest::TempDir dir;
  const std::string path = dir.file("cube.px");
  cftest::write_file(path, CUBE_PX);
  Options options;
  options.include_codes = true;
  options.markers = cubeflat::Markers::flag;
  cubeflat::BatchReader from_path(path, options, 4);
  const Table a = read_all(from_path);
  const Table b = read_string(CUBE_PX, options, 4);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.rows.size(), 18u);
}

// Without an encoding the reader rejects the byte 0xE9 in its constructor; with cp1252 the label
// comes out as the UTF-8 pair C3 A9.
TEST(ArrowReader, TextMustBeUtf8AsArrowWantsIt) {
  // "Caf\xe9" is Windows-1252: passed through as bytes it is no UTF-8.
  const std::string px =
      "STUB=\"place\";\nVALUES(\"place\")=\"Caf\xe9\",\"Bar\";\nDATA=\n5 6;\n";
  Options options;
  std::istringstream raw(px);
  try {
    cubeflat::BatchReader reader(raw, options);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Names, labels or codes are not valid UTF-8, as Arrow text "
                 "must be: read the file with an encoding (such as \"auto\")");
  }
  options.encoding = "cp1252";
  const Table t = read_string(px, options);
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0][0], "Caf\xc3\xa9");
}

// With no STUB or HEADING the cube has one cell, so the table is one row of value and flag
// columns.
TEST(ArrowReader, CubeWithoutDimensionsIsOneValue) {
  Options options;
  options.markers = cubeflat::Markers::flag;
  const Table t = read_string("DATA=\n\"..\";\n", options);
  EXPECT_EQ(t.names, (std::vector<std::string>{"value", "flag"}));
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0][0], std::nullopt);
  EXPECT_EQ(t.rows[0][1], "..");
}

// In the KEYS form each data line is a region key followed by its two year values. A region with
// no line gets zeros, so the dense twin reads 1.5 ".." 0 0 3 4.
TEST(ArrowReader, KeysDataGiveTheTableOfTheDenseTwin) {
  // Region "b" is absent: a row of zeros.
  const std::string head =
      "STUB=\"region\";\nHEADING=\"year\";\n"
      "VALUES(\"region\")=\"a\",\"b\",\"c\";\n"
      "VALUES(\"year\")=\"2020\",\"2021\";\n";
  const std::string keys = head +
                           "KEYS(\"region\")=VALUES;\nDATA=\n"
                           "\"a\",1.5,\"..\"\n\"c\",3,4\n";
  const std::string dense = head + "DATA=\n1.5 \"..\" 0 0 3 4;\n";
  Options options;
  options.markers = cubeflat::Markers::flag;
  // Batches of 1 and of 4 check that the filled-in rows come out in order across batch boundaries.
  for (const std::size_t batch_rows : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(batch_rows);
    const Table got = read_string(keys, options, batch_rows);
    EXPECT_EQ(got.rows, read_string(dense, options).rows);
    EXPECT_EQ(got.rows.size(), 6u);
  }
}

TEST(ArrowReader, DataCountErrorEndsTheStream) {
  struct Case {
    const char* name;
    const char* data;
    const char* message;
  };
  const Case cases[] = {
      // Missing values: the end of the input, after the data's line.
      {"short", "1 2 3",
       "Data section holds 3 values but the cube has 4 cells (line 7, column "
       "1)"},
      // A value too many: that value.
      {"long", "1 2 3 4 5",
       "Data section holds 5 values but the cube has 4 cells (line 6, column "
       "9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(std::string(SMALL_HEAD) + c.data + ";\n");
    cubeflat::BatchReader reader(in, Options{});
    ArrayGuard batch;
    try {
      reader.next(&batch.a);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The rows before the error are not handed out as a short table.
    EXPECT_EQ(batch.a.release, nullptr);
  }
}

// With 4 cells and batches of 2 the reader stops after the fourth cell and hands out no empty
// third batch.
TEST(ArrowReader, BatchesEndExactlyAtTheLastCell) {
  // 4 cells in batches of 2: two full batches, then the end; the values
  // after the last cell are not read as cells.
  std::istringstream in(std::string(SMALL_HEAD) + "1 2 3 4;\n");
  cubeflat::BatchReader reader(in, Options{}, 2);
  const Table t = read_all(reader);
  EXPECT_EQ(t.batch_lengths, (std::vector<std::int64_t>{2, 2}));
}

// ---------------------------------------------------------------------------
// The exported Arrow C stream: the reader's table through the callbacks
// consumers call, its first failure kept, and releases at any point.

struct StreamGuard {
  // Releases the stream at the end of a scope unless the test released it already.
  ArrowArrayStream s{};
  ~StreamGuard() {
    if (s.release != nullptr) s.release(&s);
  }
};

using StreamHooks = cubeflat::BatchReader::StreamHooks;

// A stream over `px`, which the stream keeps (as a front end keeps its
// input) and frees on release, after the reader.
void export_string(const std::string& px, const Options& options,
                   std::size_t batch_rows, ArrowArrayStream* out,
                   StreamHooks hooks = {}) {
  // The reader keeps only a reference to `*in`, so the stream holds the input through `hooks.keep`
  // and must free it after the reader.
  auto in = std::make_shared<std::istringstream>(px);
  auto reader =
      std::make_unique<cubeflat::BatchReader>(*in, options, batch_rows);
  hooks.keep = in;
  cubeflat::BatchReader::export_stream(std::move(reader), out,
                                       std::move(hooks));
}

// Reads the whole stream; every call must succeed.
Table read_stream(ArrowArrayStream& stream) {
  // get_next returns 0 even at the end; the end is a returned array whose `release` is null.
  return read_batches(
      [&](ArrowSchema* out) { EXPECT_EQ(stream.get_schema(&stream, out), 0); },
      [&](ArrowArray* out) {
        EXPECT_EQ(stream.get_next(&stream, out), 0);
        return out->release != nullptr;
      });
}

// Every option set, exported as a C stream with flag markers, must give the CSV's names and rows.
// The hooks count each wrapped call and each end.
TEST(ArrowStream, GivesTheSchemaAndEveryRowOfTheCsv) {
  for (const OptionCase& c : OPTION_CASES) {
    SCOPED_TRACE(c.name);
    Options options;
    options.include_codes = c.codes;
    options.include_labels = c.labels;
    options.skip_empty = c.skip_empty;
    options.select = c.select;
    options.markers = cubeflat::Markers::flag;
    const Table expected = expected_from_csv(CUBE_PX, options);
    for (const std::size_t batch_rows : {std::size_t{1}, std::size_t{5}}) {
      SCOPED_TRACE(batch_rows);
      int calls = 0;
      int ends = 0;
      StreamHooks hooks;
      hooks.around_call = [&calls](const std::function<void()>& call) {
        ++calls;
        call();
      };
      hooks.on_end = [&ends] { ++ends; };
      StreamGuard stream;
      export_string(CUBE_PX, options, batch_rows, &stream.s, hooks);
      const Table got = read_stream(stream.s);
      EXPECT_EQ(got.names, expected.names);
      EXPECT_EQ(got.rows, expected.rows);
      EXPECT_EQ(stream.s.get_last_error(&stream.s), nullptr);
      // Asked again, the end stays the end, reported to on_end once.
      ArrayGuard after;
      // A get_next after the end returns 0 and no batch again, and on_end is not called a second
      // time.
      EXPECT_EQ(stream.s.get_next(&stream.s, &after.a), 0);
      EXPECT_EQ(after.a.release, nullptr);
      EXPECT_EQ(ends, 1);
      // The schema, each batch, the end and the call after it.
      EXPECT_EQ(calls, static_cast<int>(got.batch_lengths.size()) + 3);
    }
  }
}

// around_call that never runs the call: get_next must then fail with EINVAL and no batch, instead
// of reporting the end of the data.
TEST(ArrowStream, CallThatTheFrontEndSkipsIsNoEndOfData) {
  StreamHooks hooks;
  hooks.around_call = [](const std::function<void()>&) {};
  StreamGuard stream;
  export_string(CUBE_PX, Options{}, 4, &stream.s, hooks);
  ArrayGuard batch;
  EXPECT_EQ(stream.s.get_next(&stream.s, &batch.a), EINVAL);
  EXPECT_EQ(batch.a.release, nullptr);
}

// With batches of 2 the first batch holds cells 0 and 1 and comes out whole; the second meets `x`
// at cell 3 (South, 2021), column 7.
TEST(ArrowStream, ErrorMidWayIsKeptForEveryLaterCall) {
  // The second batch meets the bad value; the first was whole.
  std::vector<std::exception_ptr> errors;
  StreamHooks hooks;
  hooks.on_error = [&errors](const std::exception_ptr& e) {
    errors.push_back(e);
  };
  StreamGuard stream;
  export_string(std::string(SMALL_HEAD) + "1 2 3 x;\n", Options{}, 2, &stream.s,
                hooks);
  {
    ArrayGuard first;
    ASSERT_EQ(stream.s.get_next(&stream.s, &first.a), 0);
    EXPECT_EQ(first.a.length, 2);
  }
  const char* const message =
      "Value is neither a number nor a missing-value marker: 'x' in cell "
      "region=South, year=2021 (line 6, column 7)";
  // Each later get_next, and then get_schema, fails with EINVAL, hands out nothing and repeats the
  // first message.
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    ArrayGuard batch;
    EXPECT_EQ(stream.s.get_next(&stream.s, &batch.a), EINVAL);
    EXPECT_EQ(batch.a.release, nullptr);
    EXPECT_STREQ(stream.s.get_last_error(&stream.s), message);
  }
  SchemaGuard schema;
  EXPECT_EQ(stream.s.get_schema(&stream.s, &schema.s), EINVAL);
  EXPECT_EQ(schema.s.release, nullptr);
  EXPECT_STREQ(stream.s.get_last_error(&stream.s), message);
  // The front end gets the engine's error whole, once.
  ASSERT_EQ(errors.size(), 1u);
  try {
    std::rethrow_exception(errors[0]);
  } catch (const cubeflat::Error& e) {
    EXPECT_STREQ(e.what(), message);
    EXPECT_EQ(e.kind(), cubeflat::ErrorKind::format);
    EXPECT_EQ(e.line(), 6u);
    EXPECT_EQ(e.column(), 7u);
  }
}

// Thrown by a hook to reach the error path that has no what() text.
struct Stop {};  // not a std::exception

TEST(ArrowStream, HookExceptionFailsTheStreamAndComesBackAsThrown) {
  struct Case {
    const char* name;
    bool at_end;  // thrown by on_end rather than on_block
    std::function<void()> raise;
    int code;
    const char* text;
  };
  // Hooks that throw: text that is not UTF-8 comes back escaped as \xff, bad_alloc becomes ENOMEM
  // with a fixed text, and a throw of something that is no std::exception becomes "Unknown error".
  const Case cases[] = {
      {"logic_error", false, [] { throw std::logic_error("stop"); }, EINVAL,
       "stop"},
      // Consumers read the text as UTF-8.
      {"bytes_not_utf8", false,
       [] { throw std::runtime_error("bad \xff\xc3 end"); }, EINVAL,
       "bad \\xff\\xc3 end"},
      {"bad_alloc", false, [] { throw std::bad_alloc(); }, ENOMEM,
       "Out of memory"},
      {"not_an_exception", false, [] { throw Stop{}; }, EINVAL,
       "Unknown error"},
      {"at_the_end", true, [] { throw std::logic_error("late"); }, EINVAL,
       "late"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    // The hook captures `c` by reference; `c` lives until the stream is released at the end of
    // this iteration.
    if (!c.at_end) options.on_block = [&c](std::uint64_t) { c.raise(); };
    std::exception_ptr kept;
    StreamHooks hooks;
    hooks.on_error = [&kept](const std::exception_ptr& e) { kept = e; };
    if (c.at_end) hooks.on_end = c.raise;
    StreamGuard stream;
    export_string(std::string(SMALL_HEAD) + "1 2 3 4;\n", options, 4, &stream.s,
                  hooks);
    int code = 0;
    // At most three calls, stopping at the first failure: with batches of 4 the at_end case fails
    // on the second call, when on_end runs.
    for (int call = 0; call < 3 && code == 0; ++call) {
      ArrayGuard batch;
      code = stream.s.get_next(&stream.s, &batch.a);
    }
    EXPECT_EQ(code, c.code);
    EXPECT_STREQ(stream.s.get_last_error(&stream.s), c.text);
    ASSERT_TRUE(kept);
    // The very exception the hook threw, for the front end to raise.
    std::exception_ptr rethrown;
    try {
      c.raise();
    } catch (...) {
      rethrown = std::current_exception();
    }
    // Compares the dynamic type of the kept exception with a fresh throw of the same kind, so
    // on_error must receive the hook's own exception, not a copy as another type.
    const auto type_of = [](const std::exception_ptr& e) -> std::string {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        return typeid(ex).name();
      } catch (const Stop&) {
        return "Stop";
      }
    };
    EXPECT_EQ(type_of(kept), type_of(rethrown));
  }
}

// Releasing the stream after 0, 1 or 2 batches must free the reader and the input held in `keep`,
// exactly once.
TEST(ArrowStream, ReleaseAtAnyPointFreesTheReaderAndWhatItReads) {
  const std::string px = std::string(SMALL_HEAD) + "1 2 3 4;\n";
  for (const int batches_read : {0, 1, 2}) {
    SCOPED_TRACE(batches_read);
    // keep's deleter runs at the release, after the reader that reads it.
    bool freed = false;
    auto in = std::shared_ptr<std::istringstream>(
        new std::istringstream(px), [&freed](std::istringstream* p) {
          freed = true;
          delete p;
        });
    int releases = 0;
    StreamHooks hooks;
    hooks.keep = in;
    hooks.around_release = [&releases](const std::function<void()>& release) {
      ++releases;
      release();
    };
    ArrowArrayStream stream{};
    cubeflat::BatchReader::export_stream(
        std::make_unique<cubeflat::BatchReader>(*in, Options{}, 1), &stream,
        std::move(hooks));
    // Drops the test's own reference, so from here only the stream owns the input.
    in.reset();
    // Declared before the loop so that the last batch read outlives the stream; the swap hands
    // each new batch to it.
    ArrayGuard kept;  // a batch handed out outlives the stream
    for (int b = 0; b < batches_read; ++b) {
      ArrayGuard batch;
      ASSERT_EQ(stream.get_next(&stream, &batch.a), 0);
      ASSERT_NE(batch.a.release, nullptr);
      std::swap(kept.a, batch.a);
    }
    // The input is still alive after the batches are read; only the release may free it.
    EXPECT_FALSE(freed);
    stream.release(&stream);
    EXPECT_TRUE(freed);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(stream.release, nullptr);
    if (batches_read > 0) {
      const auto* values =
          static_cast<const double*>(kept.a.children[2]->buffers[1]);
      // With one row per batch, batch b holds the value b, so the last kept batch's value equals
      // batches_read.
      EXPECT_EQ(values[0], batches_read);
    }
  }
}

// 50 × 40 = 2000 cells holding 0 to 1999, so four threads between them must count 2000 rows
// summing to 2000 × 1999 / 2 = 1999000.
TEST(ArrowStream, CallsFromManyThreadsTakeTurns) {
  // One row per batch: every row is handed out once, whole, whatever the
  // thread that asks.
  constexpr int REGIONS = 50;
  constexpr int YEARS = 40;
  const auto names = [](const char* prefix, int n) {
    std::string items;
    for (int i = 0; i < n; ++i) {
      if (i > 0) items += ",";
      items += "\"" + std::string(prefix) + std::to_string(i) + "\"";
    }
    return items;
  };
  std::string px = "STUB=\"region\";\nHEADING=\"year\";\n";
  px += "VALUES(\"region\")=" + names("r", REGIONS) + ";\n";
  px += "VALUES(\"year\")=" + names("", YEARS);
  px += ";\nDATA=\n";
  for (int i = 0; i < REGIONS * YEARS; ++i) px += std::to_string(i) + " ";
  px += ";\n";
  StreamGuard stream;
  export_string(px, Options{}, 1, &stream.s);
  std::atomic<int> rows{0};
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        ArrayGuard batch;
        // A thread stops at the first failure or at the end, a batch with a null `release`.
        if (stream.s.get_next(&stream.s, &batch.a) != 0) return;
        if (batch.a.release == nullptr) return;
        rows += static_cast<int>(batch.a.length);
        // The value is the third column, after the region and year labels.
        sum += static_cast<long>(
            static_cast<const double*>(batch.a.children[2]->buffers[1])[0]);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  constexpr int CELLS = REGIONS * YEARS;
  EXPECT_EQ(rows.load(), CELLS);
  EXPECT_EQ(sum.load(), static_cast<long>(CELLS) * (CELLS - 1) / 2);
  // No call failed, so there is no last error.
  EXPECT_EQ(stream.s.get_last_error(&stream.s), nullptr);
}

}  // namespace
