// The JSON-stat writer: numbers and texts made JSON byte for byte, PX dates
// made ISO 8601, and whole datasets through the engine's entries, the
// status entries past the writer's memory among them.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cubeflat/writers/jsonstat_writer.h"
#include "test_support.h"
#include "utils/json.h"

namespace {

using cubeflat_detail::append_json_number;
using cubeflat_detail::iso_date_time;

// Runs append_json_number on a copy of px and returns the JSON text it wrote.
std::string json_number(std::string_view px) {
  // An exact-size copy, so that ASan sees any read past the value.
  std::vector<char> input(px.begin(), px.end());
  // The buffer is kept well above the input's length because the JSON form can be longer than the
  // PX form: "+.5" becomes "0.5".
  std::string out(2 * px.size() + 8, '\0');
  // append_json_number writes from the start of out and returns the end of what it wrote. The
  // resize keeps only those bytes.
  char* end = append_json_number(out.data(), {input.data(), input.size()});
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

// Same exact-size copy as json_number. json::append_text appends the value to out in quotes, with
// its escapes.
std::string json_text(std::string_view text) {
  std::vector<char> input(text.begin(), text.end());
  std::string out;
  json::append_text(out, {input.data(), input.size()});
  return out;
}

TEST(JsonNumber, KeepsDigitsAndMakesJson) {
  struct Case {
    const char* px;
    const char* json;
  };
  // The sign, digits and exponent are kept as written. Only a '+', leading zeros and a point with
  // no digit on one side are changed. For example, "-000" keeps its sign as "-0", and "2.e+03"
  // only loses the point.
  const Case cases[] = {
      {"1.50", "1.50"},  // trailing zeros are the file's
      {"10", "10"},
      {"0.5", "0.5"},
      {"-0.5", "-0.5"},
      {"00", "0"},
      {"01.5", "1.5"},
      {"-05", "-5"},
      {"0", "0"},
      {"-0", "-0"},
      {"+3", "3"},     // JSON has no '+'
      {"+.5", "0.5"},  // nor a point without a digit before
      {"-.5", "-0.5"},
      {"5.", "5"},  // ... or after it
      {"-5.", "-5"},
      {"007", "7"},  // nor leading zeros
      {"000.25", "0.25"},
      {"-000", "-0"},
      {"1E5", "1E5"},  // exponents as written
      {"3.6521398E7", "3.6521398E7"},
      {"2.e+03", "2e+03"},
      {".5e-3", "0.5e-3"},
      {"12345678901234567890123", "12345678901234567890123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.px);
    EXPECT_EQ(json_number(c.px), c.json);
  }
}

TEST(JsonText, EscapesWhatJsonNeeds) {
  struct Case {
    const char* name;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain", "Helsinki", "\"Helsinki\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"short escapes", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {"other controls", std::string("\x01\x1f\x7f", 3),
       "\"\\u0001\\u001f\\u007f\""},
      {"NUL", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"valid UTF-8 stays", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"cp1252 byte", "Caf\xe9", "\"Caf\\ufffd\""},
      {"stray continuation", "\x80x", "\"\\ufffdx\""},
      {"overlong", "\xc0\x80", "\"\\ufffd\\ufffd\""},
      {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"cut short at the end", "a\xe2\x82", "\"a\\ufffd\\ufffd\""},
      {"cut short before ASCII", "\xe2\x82z", "\"\\ufffd\\ufffdz\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_text(c.text), c.json);
  }
}

// Every byte alone: what comes out is printable ASCII, or the byte itself
// when it is one.
TEST(JsonText, EveryByteComesOutAsPrintableAscii) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string out = json_text(std::string(1, static_cast<char>(b)));
    for (const char c : out) {
      const auto u = static_cast<unsigned char>(c);
      EXPECT_TRUE(u >= 0x20 && u < 0x7f);
    }
    // Printable bytes other than the quote and the backslash need no escape and come back alone
    // between two quotes.
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      std::string expected = "\"\"";
      expected.insert(1, 1, static_cast<char>(b));
      EXPECT_EQ(out, expected);
    }
  }
}

TEST(IsoDateTime, PxDatesBecomeIso) {
  struct Case {
    const char* px;
    // Non-null fields hold the exact ISO text expected.
    const char* iso;  // null: no ISO date
  };
  // Only yyyymmdd, with an optional hh:mm or hh:mm:ss, or an ISO date alone, is turned into ISO.
  // The date must exist in the calendar: 20240229 passes as a leap day, 20230229 does not.
  const Case cases[] = {
      {"20240131 09:00", "2024-01-31T09:00:00"},
      {"20240131", "2024-01-31"},
      {"20240131 09:00:30", "2024-01-31T09:00:30"},
      {"2024-01-31", "2024-01-31"},  // ISO already
      {"20240229 23:59", "2024-02-29T23:59:00"},
      {"05/10/99", nullptr},  // written by hand: not a date `updated` takes
      {"20240131 9:00", nullptr},
      {"2024013", nullptr},
      {"202401311", nullptr},
      {"20240131 09:00 ", nullptr},
      {"20241301", nullptr},  // no such month
      {"20230229", nullptr},  // nor day
      {"20240100", nullptr},
      {"20240131 24:00", nullptr},
      {"20240131 09:60", nullptr},
      {"2024-01-31 09:00", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.px);
    const std::optional<std::string> iso = iso_date_time(c.px);
    if (c.iso == nullptr) {
      // gtest streams the message only when the expectation fails, that is when iso holds a value.
      // So the dereference prints the unwanted date.
      EXPECT_EQ(iso, std::nullopt) << *iso;
    } else {
      EXPECT_EQ(iso, c.iso);
    }
  }
}

cubeflat::Options jsonstat() {
  cubeflat::Options options;
  options.format = cubeflat::Options::Format::jsonstat;
  return options;
}

std::string convert_stream(const std::string& px,
                           cubeflat::Options options = jsonstat()) {
  std::istringstream in(px);
  std::ostringstream out;
  cubeflat::convert_stream_binary(in, out, options);
  return out.str();
}

// An ANSI table with one CODES list, a TIMEVAL and a CREATION-DATE. Its data mixes a number
// written with trailing zeros, one with a '+', and two missing-value markers.
const std::string CUBE =
    "CHARSET=\"ANSI\";\n"
    "TITLE=\"Births\";\n"
    "CREATION-DATE=\"20240131 09:00\";\n"
    "STUB=\"region\";\nHEADING=\"year\";\n"
    "VALUES(\"region\")=\"North\",\"Caf\xe9\";\n"
    "CODES(\"region\")=\"N\",\"C\";\n"
    "VALUES(\"year\")=\"2023\",\"2024\";\n"
    "TIMEVAL(\"year\")=TLIST(A1),\"2023\",\"2024\";\n"
    "DATA=\n1.50 +2\n\"..\" -;\n";

// The CODES N and C become the category ids, and the 0xE9 byte comes out as UTF-8 é. TIMEVAL puts
// year under role.time. The markers give null values, with their texts under status, keyed by cell
// index 2 and 3.
const std::string CUBE_JSON =
    "{\"version\":\"2.0\",\"class\":\"dataset\",\"label\":\"Births\","
    "\"updated\":\"2024-01-31T09:00:00\",\"id\":[\"region\",\"year\"],"
    "\"size\":[2,2],\"role\":{\"time\":[\"year\"]},\"dimension\":{"
    "\"region\":{\"label\":\"region\",\"category\":{\"index\":[\"N\",\"C\"],"
    "\"label\":{\"N\":\"North\",\"C\":\"Caf\xc3\xa9\"}}},"
    "\"year\":{\"label\":\"year\",\"category\":{\"index\":[\"2023\",\"2024\"],"
    "\"label\":{\"2023\":\"2023\",\"2024\":\"2024\"}}}},"
    "\"extension\":{\"px\":{\"title\":\"Births\","
    "\"creation_date\":\"20240131 09:00\",\"notes\":[],\"symbols\":{},"
    "\"contents_dimension\":null,\"time_dimension\":\"year\","
    "\"measures\":[{}],\"cell_notes\":[]}},"
    "\"value\":[1.50,2,null,null],\"status\":{\"2\":\"..\",\"3\":\"-\"}}";

// One dataset whatever the entry, and whatever the reads the input gives.
TEST(JsonStatDataset, ExactThroughEveryEntry) {
  EXPECT_EQ(convert_stream(CUBE), CUBE_JSON);

  // The same input fed through cftest::ShortReadBuf with 1 as its second argument. The JSON must
  // not change with how the stream hands over its bytes.
  cftest::ShortReadBuf bytes(CUBE, 1);
  std::istream in(&bytes);
  std::ostringstream out;
  cubeflat::convert_stream_binary(in, out, jsonstat());
  EXPECT_EQ(out.str(), CUBE_JSON);

  cftest::TempDir dir;
  const std::string input = dir.file("in.px");
  const std::string output = dir.file("out.json");
  cftest::write_file(input, CUBE);
  // Both settings of atomic write the same path in turn. Each run's file must be the whole
  // dataset.
  for (const bool atomic : {false, true}) {
    SCOPED_TRACE(atomic);
    cubeflat::Options options = jsonstat();
    options.atomic = atomic;
    cubeflat::convert(input, output, options);
    EXPECT_EQ(cftest::read_file(output), CUBE_JSON);
  }
}

TEST(JsonStatDataset, KeysGiveTheValuesOfTheDenseForm) {
  const std::string keys =
      "STUB=\"region\";\nHEADING=\"year\";\n"
      "VALUES(\"region\")=\"North\",\"South\";\n"
      "VALUES(\"year\")=\"2023\",\"2024\";\n"
      "KEYS(\"region\")=VALUES;\n"
      "DATA=\n\"South\" 3 \"..\";\n";
  // The one row is South: 3 for 2023 and ".." for 2024. In region-major order these are cells 2
  // and 3, while North's cells 0 and 1 get 0.
  const std::string out = convert_stream(keys);
  // Cells without a KEYS row are zero.
  EXPECT_NE(out.find("\"value\":[0,0,3,null],\"status\":{\"3\":\"..\"}}"),
            std::string::npos)
      << out;
}

// Default options give CSV, where values stay as written, "+2" and the quoted ".." included.
// Labels keep their file bytes.
TEST(JsonStatDataset, CsvOutputIsUntouchedByTheNewField) {
  cubeflat::Options csv;
  EXPECT_EQ(convert_stream(CUBE, csv),
            "region,year,value\nNorth,2023,1.50\nNorth,2024,+2\n"
            "Caf\xe9,2023,\"\"\"..\"\"\"\nCaf\xe9,2024,-\n");
}

TEST(JsonStatDataset, AValueThatIsNoNumberIsAnError) {
  std::string bad = CUBE;
  bad.replace(bad.find("+2"), 2, "2x");
  try {
    convert_stream(bad);
    FAIL() << "no error";
  } catch (const cubeflat::Error& e) {
    EXPECT_EQ(e.kind(), cubeflat::ErrorKind::format);
    EXPECT_EQ(std::string(e.what()),
              "Value is neither a number nor a missing-value marker: '2x' in "
              "cell region=North, year=2024 (line 11, column 6)");
  }
}

// The text of `key`'s value in `json` (an object or string as written);
// empty when the key is absent.
std::string json_field(const std::string& json, const std::string& key) {
  // The key is found at its first match anywhere in json, nested or not.
  const std::string opening = "\"" + key + "\":";
  const std::size_t at = json.find(opening);
  if (at == std::string::npos) return "";
  std::size_t end = at + opening.size();
  // A string value is returned with its quotes, up to the next quote.
  if (json[end] == '"')
    return json.substr(end, json.find('"', end + 1) + 1 - end);
  // Otherwise brackets are counted from the value's first character until the one that opened it
  // closes.
  int depth = 0;
  do {
    depth += json[end] == '{' || json[end] == '[';
    depth -= json[end] == '}' || json[end] == ']';
    ++end;
  } while (depth > 0 && end < json.size());
  return json.substr(at + opening.size(), end - at - opening.size());
}

// Two contents, so that LAST-UPDATED, UNITS and DECIMALS may be given per
// content or for the table.
std::string two_contents(const std::string& statements) {
  // measure is the content variable, with codes B and D, one year and the data 1 and 2. statements
  // go just before DATA.
  return "CONTVARIABLE=\"measure\";\nSTUB=\"measure\";\nHEADING=\"year\";\n"
         "VALUES(\"measure\")=\"Births\",\"Deaths\";\n"
         "CODES(\"measure\")=\"B\",\"D\";\nVALUES(\"year\")=\"2023\";\n" +
         statements + "DATA=\n1\n2;\n";
}

// `updated` is ISO 8601, the latest LAST-UPDATED of the table and its
// contents, else CREATION-DATE; none for a date not in PX's form.
TEST(JsonStatDataset, UpdatedIsTheLatestLastUpdated) {
  struct Case {
    const char* name;
    std::string statements;
    std::string updated;  // empty: none
  };
  // A LAST-UPDATED for the whole table that is not in PX's form leaves updated out even with a
  // CREATION-DATE. One such date per content is passed over when another is in form.
  const Case cases[] = {
      {"per content, newer than the creation",
       "CREATION-DATE=\"20190514 09:00\";\n"
       "LAST-UPDATED(\"Births\")=\"20251114 08:00\";\n"
       "LAST-UPDATED(\"Deaths\")=\"20251110 08:00\";\n",
       "\"2025-11-14T08:00:00\""},
      {"per content only", "LAST-UPDATED(\"Deaths\")=\"20240301 10:00\";\n",
       "\"2024-03-01T10:00:00\""},
      {"a content newer than the table",
       "LAST-UPDATED=\"20240101\";\n"
       "LAST-UPDATED(\"Deaths\")=\"20240315 10:00\";\n",
       "\"2024-03-15T10:00:00\""},
      {"the table newer than its contents",
       "LAST-UPDATED=\"20240401 12:00\";\n"
       "LAST-UPDATED(\"Births\")=\"20240315 10:00\";\n",
       "\"2024-04-01T12:00:00\""},
      {"a date with a time after the same date",
       "LAST-UPDATED(\"Births\")=\"20240315\";\n"
       "LAST-UPDATED(\"Deaths\")=\"20240315 10:00\";\n",
       "\"2024-03-15T10:00:00\""},
      {"the creation without a LAST-UPDATED",
       "CREATION-DATE=\"20190514 09:00\";\n", "\"2019-05-14T09:00:00\""},
      {"not in PX's form", "LAST-UPDATED=\"05/10/99\";\n", ""},
      {"not in PX's form, with a creation",
       "CREATION-DATE=\"20190514 09:00\";\nLAST-UPDATED=\"05/10/99\";\n", ""},
      {"one of two in PX's form",
       "LAST-UPDATED(\"Births\")=\"05/10/99\";\n"
       "LAST-UPDATED(\"Deaths\")=\"20240315\";\n",
       "\"2024-03-15\""},
      {"no date", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = convert_stream(two_contents(c.statements));
    // updated is looked for only in the text before extension.
    const std::size_t px = out.find("\"extension\":");
    ASSERT_NE(px, std::string::npos);
    EXPECT_EQ(json_field(out.substr(0, px), "updated"), c.updated) << out;
  }
  // The date as written stays under extension.px.
  const std::string out =
      convert_stream(two_contents("LAST-UPDATED=\"05/10/99\";\n"));
  EXPECT_NE(out.find("\"last_updated\":\"05/10/99\""), std::string::npos);
}

// JSON-stat requires `decimals` in every unit.
TEST(JsonStatDataset, EveryUnitHasDecimals) {
  struct Case {
    const char* name;
    std::string statements;
    std::string unit;
  };
  // decimals falls back to SHOWDECIMALS when DECIMALS is absent, and then to 0. A PRECISION for a
  // content's value replaces DECIMALS for that content. A unit is given only to contents with
  // UNITS or PRECISION, and only UNITS adds a label.
  const Case cases[] = {
      {"no DECIMALS",
       "UNITS(\"Births\")=\"persons\";\nUNITS(\"Deaths\")=\"persons\";\n",
       "{\"B\":{\"decimals\":0,\"label\":\"persons\"},"
       "\"D\":{\"decimals\":0,\"label\":\"persons\"}}"},
      {"no DECIMALS, SHOWDECIMALS",
       "SHOWDECIMALS=1;\nUNITS(\"Births\")=\"persons\";\n",
       "{\"B\":{\"decimals\":1,\"label\":\"persons\"}}"},
      {"DECIMALS and PRECISION",
       "DECIMALS=2;\nSHOWDECIMALS=1;\nUNITS=\"persons\";\n"
       "PRECISION(\"measure\",\"Deaths\")=3;\n",
       "{\"B\":{\"decimals\":2,\"label\":\"persons\"},"
       "\"D\":{\"decimals\":3,\"label\":\"persons\"}}"},
      {"PRECISION alone", "PRECISION(\"measure\",\"Deaths\")=3;\n",
       "{\"D\":{\"decimals\":3}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = convert_stream(two_contents(c.statements));
    EXPECT_EQ(json_field(out, "unit"), c.unit) << out;
  }
}

// A repeated code (a repeated label, without CODES) is a warning with
// on_warning: the repeats get ids of their own, the labels stay; without
// it, the error it was.
TEST(JsonStatDataset, RepeatedCodesGetIdsOfTheirOwn) {
  struct Case {
    const char* name;
    std::string lists;
    cubeflat::SelectMap select;
    std::string category;
    std::vector<std::string> warnings;
  };
  // Ids are made by appending ~2, ~3 and so on to the repeated code, skipping any a code already
  // takes. In the second case the third k would be k~2, which is taken, so it gets k~3.
  const Case cases[] = {
      {"labels repeat, no CODES",
       "VALUES(\"a\")=\"x\",\"y\",\"x\",\"x\";\n",
       {},
       "{\"index\":[\"x\",\"y\",\"x~2\",\"x~3\"],\"label\":{\"x\":\"x\","
       "\"y\":\"y\",\"x~2\":\"x\",\"x~3\":\"x\"}}",
       {"JSON-stat needs distinct value codes: 'x' twice in dimension 'a'; "
        "the repeats get ids of their own: the code with ~2, ~3... "
        "appended"}},
      {"codes repeat, an id taken by a code",
       "VALUES(\"a\")=\"p\",\"q\",\"r\",\"s\";\n"
       "CODES(\"a\")=\"k\",\"k~2\",\"k\",\"k\";\n",
       {},
       "{\"index\":[\"k\",\"k~2\",\"k~3\",\"k~4\"],\"label\":{\"k\":\"p\","
       "\"k~2\":\"q\",\"k~3\":\"r\",\"k~4\":\"s\"}}",
       {"JSON-stat needs distinct value codes: 'k' twice in dimension 'a'; "
        "the repeats get ids of their own: the code with ~2, ~3... "
        "appended"}},
      {"a select that leaves no repeat",
       "VALUES(\"a\")=\"x\",\"y\",\"x\",\"z\";\n",
       {{"a", {"y", "z"}}},
       "{\"index\":[\"y\",\"z\"],\"label\":{\"y\":\"y\",\"z\":\"z\"}}",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dimension a's list comes from the case. b has one value, so the four data cells map one to
    // one onto a's values.
    const std::string px = "STUB=\"a\";\nHEADING=\"b\";\n" + c.lists +
                           "VALUES(\"b\")=\"p\";\nDATA=\n1 2 3 4;\n";
    std::vector<std::string> warnings;
    cubeflat::Options options = jsonstat();
    options.select = c.select;
    options.on_warning = [&](const std::string& message) {
      warnings.push_back(message);
    };
    const std::string out = convert_stream(px, options);
    // The category object is looked up under dimension a's own entry.
    EXPECT_EQ(json_field(json_field(out, "a"), "category"), c.category) << out;
    EXPECT_EQ(warnings, c.warnings);
    if (c.warnings.empty()) continue;
    // Without a handler the same input must fail. The error text is the warning minus
    // WARNING_JSONSTAT_REPEAT_IDS, the part about the new ids.
    options.on_warning = nullptr;
    try {
      convert_stream(px, options);
      FAIL() << "no error";
    } catch (const cubeflat::Error& e) {
      EXPECT_EQ(e.kind(), cubeflat::ErrorKind::format);
      EXPECT_EQ(
          std::string(e.what()) + cubeflat_detail::WARNING_JSONSTAT_REPEAT_IDS,
          c.warnings[0]);
    }
  }
}

// Far more status entries than the writer holds: they come out whole, in
// cell order, from the spill file and then from memory.
TEST(JsonStatDataset, StatusBeyondMemoryComesWholeAndInOrder) {
  // 30000 rows by 10 columns give 300000 cells. Every seventh is a number; the rest cycle through
  // three markers.
  constexpr std::size_t ROWS = 30000;
  constexpr std::size_t COLS = 10;
  std::string px = "STUB=\"r\";\nHEADING=\"c\";\nVALUES(\"r\")=";
  for (std::size_t r = 0; r < ROWS; ++r) {
    px += r ? ",\"" : "\"";
    px += std::to_string(r);
    px += '"';
  }
  px +=
      ";\nVALUES(\"c\")=\"0\",\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\","
      "\"8\",\"9\";\nDATA=\n";
  // values and status are built alongside the PX text, as the dataset's expected ending.
  std::string values = "\"value\":[";
  std::string status = "\"status\":{";
  const char* const symbols[] = {"..", "-", "...."};
  for (std::size_t i = 0; i < ROWS * COLS; ++i) {
    if (i != 0) values += ',';
    if (i % 7 == 0) {
      px += std::to_string(i);
      px += ' ';
      values += std::to_string(i);
      continue;
    }
    const char* symbol = symbols[i % 3];
    px += symbol;
    px += ' ';
    values += "null";
    // Each entry after the first needs a comma; the first is the one met while status still ends
    // in its opening brace.
    if (status.back() != '{') status += ',';
    status += '"';
    status += std::to_string(i);
    status += "\":\"";
    status += symbol;
    status += '"';
  }
  px += ";\n";
  // The expected status text is more than twice STATUS_MEMORY, so the writer cannot keep it all in
  // memory.
  ASSERT_GT(status.size(), 2 * cubeflat_detail::STATUS_MEMORY);
  std::string expected_tail = values;
  expected_tail += "],";
  expected_tail += status;
  expected_tail += "}}";
  const std::string out = convert_stream(px);
  ASSERT_GE(out.size(), expected_tail.size());
  // Only the end of the output is compared: the value array through the closing braces. It must
  // match cell for cell.
  EXPECT_EQ(out.substr(out.size() - expected_tail.size()), expected_tail);
}

}  // namespace
