// KEYS data sections: rows named by the keys of their STUB position, rows of
// zeros left out. A KEYS file must give exactly the table of its dense twin,
// with every option; wrong rows and wrong KEYS statements fail with their
// own messages. Every case runs through every entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using cftest::convert_ok;
using cftest::EntryTest;
using cftest::lines;
using cftest::Options;
using cftest::Result;
using cftest::run;

// ---------------------------------------------------------------------------
// Twins: a 2 x 3 STUB (keys with a comma and with blanks) and a 2 x 2
// HEADING; `present` has bit r set for each STUB row r written. The dense
// twin writes every absent row as zeros.

const char* const TWIN_META =
    "STUB=\"region\",\"age\";\n"
    "HEADING=\"sex\",\"year\";\n"
    "VALUES(\"region\")=\"North\",\"South, coast\";\n"
    "CODES(\"region\")=\"N\",\"S\";\n"
    "VALUES(\"age\")=\"0-4\",\"5 - 9\",\"10+\";\n"
    "VALUES(\"sex\")=\"men\",\"women\";\n"
    "VALUES(\"year\")=\"2020\",\"2021\";\n";

const char* const REGION_LABELS[] = {"North", "South, coast"};
const char* const REGION_CODES[] = {"N", "S"};
const char* const AGE_LABELS[] = {"0-4", "5 - 9", "10+"};

// Distinct per cell, with a quoted marker and a missing value.
std::string twin_value(unsigned r, unsigned j) {
  if (r == 1 && j == 2) return "\"..\"";
  if (r == 4 && j == 0) return "\".\"";
  return std::to_string(100 + 4 * r + j);
}

struct Twin {
  std::string dense;
  std::string keys;
};

Twin make_twin(unsigned present, bool by_codes) {
  Twin t;
  t.dense = std::string(TWIN_META) + "DATA=\n";
  t.keys =
      std::string(TWIN_META) +
      (by_codes ? "KEYS(\"region\")=CODES;\n" : "KEYS(\"region\")=VALUES;\n") +
      "KEYS(\"age\")=VALUES;\nDATA=\n";
  for (unsigned r = 0; r < 6; ++r) {
    std::string values;
    for (unsigned j = 0; j < 4; ++j) {
      values += cftest::cat(j ? " " : "", twin_value(r, j));
    }
    if ((present >> r & 1u) == 0) {
      t.dense += "0 0 0 0\n";
      continue;
    }
    t.dense += values + "\n";
    t.keys +=
        cftest::cat("\"", by_codes ? REGION_CODES[r / 3] : REGION_LABELS[r / 3],
                    "\",\"", AGE_LABELS[r % 3], "\",", values, "\n");
  }
  return t;
}

using KeysData = EntryTest;

TEST_P(KeysData, EveryChoiceOfRowsGivesTheDenseTwinsTable) {
  std::vector<Options> option_sets(4);
  option_sets[1].include_codes = true;
  option_sets[2].skip_empty = true;
  option_sets[3] = cftest::with_select({{"region", {"S"}}, {"year", {"2021"}}});
  option_sets[3].skip_empty = true;
  for (const bool by_codes : {false, true}) {
    for (unsigned present = 0; present < 64; ++present) {
      const Twin twin = make_twin(present, by_codes);
      for (std::size_t o = 0; o < option_sets.size(); ++o) {
        SCOPED_TRACE(cftest::cat("rows ", std::to_string(present), " options ",
                                 std::to_string(o),
                                 by_codes ? " by codes" : ""));
        const Result dense = run(GetParam(), twin.dense, option_sets[o]);
        ASSERT_FALSE(dense.threw) << dense.error;
        const Result keys = run(GetParam(), twin.keys, option_sets[o]);
        ASSERT_FALSE(keys.threw) << keys.error;
        EXPECT_EQ(keys.csv, dense.csv);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// One STUB dimension of four rows, one HEADING dimension of two cells.

const char* const ONE_STUB =
    "STUB=\"r\";\nHEADING=\"c\";\n"
    "VALUES(\"r\")=\"a\",\"b\",\"c\",\"d\";\nVALUES(\"c\")=\"x\",\"y\";\n"
    "KEYS(\"r\")=VALUES;\nDATA=";

struct KeysCase {
  const char* name;
  std::string px;
  std::vector<std::string> rows;  // after the header
  std::string error = "";
  bool skip_empty = false;
};

std::string header_and(const char* header,
                       const std::vector<std::string>& rows) {
  std::string csv = std::string(header) + "\n";
  for (const std::string& row : rows) csv += row + "\n";
  return csv;
}

void expect_cases(cftest::Entry entry, const char* header,
                  const std::vector<KeysCase>& cases) {
  for (const KeysCase& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.skip_empty = c.skip_empty;
    const Result r = run(entry, c.px, o);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.threw, !c.error.empty());
    EXPECT_EQ(r.csv, header_and(header, c.rows));
  }
}

TEST_P(KeysData, RowsAreReadByTheirKeysAndAbsentRowsAreZeros) {
  const std::string one = ONE_STUB;
  const std::vector<std::string> all = {"a,x,1", "a,y,2", "b,x,3", "b,y,4",
                                        "c,x,5", "c,y,6", "d,x,7", "d,y,8"};
  const std::vector<KeysCase> cases = {
      {"every row", one + "\n\"a\",1 2\n\"b\",3 4\n\"c\",5 6\n\"d\",7 8\n",
       all},
      {"first and third absent",
       one + "\n\"b\",3 4\n\"d\",7 8\n",
       {"a,x,0", "a,y,0", "b,x,3", "b,y,4", "c,x,0", "c,y,0", "d,x,7",
        "d,y,8"}},
      {"only the middle rows",
       one + "\n\"b\",3 4\n\"c\",5 6",
       {"a,x,0", "a,y,0", "b,x,3", "b,y,4", "c,x,5", "c,y,6", "d,x,0",
        "d,y,0"}},
      {"no row at all",
       one + "\n",
       {"a,x,0", "a,y,0", "b,x,0", "b,y,0", "c,x,0", "c,y,0", "d,x,0",
        "d,y,0"}},
      {"first row on the DATA= line",
       one + " \"a\",1 2\n\"b\",3 4\n\"c\",5 6\n\"d\",7 8", all},
      {"CRLF, blank lines and semicolons",
       one + "\r\n\r\n\"a\",1 2\r\n\"b\",3 4;\r\n\r\n\"c\",5 6\r\"d\",7 "
             "8;\r\n;\r\n",
       all},
      {"commas, tabs and blanks between keys and values",
       one + "\n\"a\" ,\t1,2\n\"b\"\t3 ,4\n\"c\" 5\t6\n\"d\",7,8,\n", all},
      {"quoted values and markers",
       one + "\n\"a\",\".\" \"..\"\n\"d\",\"7\" -\n",
       {"a,x,", "a,y,\"\"\"..\"\"\"", "b,x,0", "b,y,0", "c,x,0", "c,y,0",
        "d,x,\"\"\"7\"\"\"", "d,y,-"}},
      {"skip_empty leaves out markers, not zeros",
       one + "\n\"b\",3 .\n",
       {"a,x,0", "a,y,0", "b,x,3", "c,x,0", "c,y,0", "d,x,0", "d,y,0"},
       "",
       true},
  };
  expect_cases(GetParam(), "r,c,value", cases);
}

TEST_P(KeysData, KeysMatchLabelsOrCodesExactly) {
  const std::vector<KeysCase> cases = {
      {"by codes",
       "STUB=\"r\";\nVALUES(\"r\")=\"a\",\"b\",\"c\";\nCODES(\"r\")=\"A\","
       "\"B\",\"C\";\n"
       "KEYS(\"r\")=CODES;\nDATA=\n\"C\",3\n",
       {"a,0", "b,0", "c,3"}},
      {"by codes of a dimension without CODES: its labels",
       "STUB=\"r\";\nVALUES(\"r\")=\"a\",\"b\";\nKEYS(\"r\")=CODES;\nDATA="
       "\n\"b\",2\n",
       {"a,0", "b,2"}},
      {"a doubled quote in the key, as in the label",
       "STUB=\"r\";\nVALUES(\"r\")=\"say "
       "\"\"hi\"\"\",\"b\";\nKEYS(\"r\")=VALUES;\n"
       "DATA=\n\"say \"\"hi\"\"\",1\n",
       {"\"say \"\"\"\"hi\",1", "b,0"}},
      {"an empty key names an empty label",
       "STUB=\"r\";\nVALUES(\"r\")=\"a\",\"\";\nKEYS(\"r\")=VALUES;\nDATA="
       "\n\"\",2\n",
       {"a,0", ",2"}},
      {"keys with a comma and blanks, written after a comma and a blank",
       "STUB=\"r\",\"s\";\nVALUES(\"r\")=\"a, b\";\nVALUES(\"s\")=\"x y\",\" "
       "z\";\n"
       "KEYS(\"r\")=VALUES;\nKEYS(\"s\")=VALUES;\nDATA=\n\"a, b\", \"z\",5\n",
       {"\"a, b\",x y,0", "\"a, b\",z,5"}},
      {"KEYS written with blanks and quotes",
       "STUB=\"r\";\nVALUES(\"r\")=\"a\",\"b\";\nKEYS(\" r \")=\"VALUES\" ;\n"
       "DATA=\n\"a\",1\n",
       {"a,1", "b,0"}},
  };
  expect_cases(GetParam(), "r,value", {cases.begin(), cases.begin() + 4});
  expect_cases(GetParam(), "r,s,value", {cases.begin() + 4, cases.begin() + 5});
  expect_cases(GetParam(), "r,value", {cases.begin() + 5, cases.end()});
}

// ---------------------------------------------------------------------------
// Errors in the rows: raised after the rows written so far.

// `place`: where the first wrong row ends.
std::string count_error(const char* values, const char* note,
                        const char* place) {
  return cftest::cat("Data section holds ", values,
                     " values but the cube has 8 cells (KEYS row ", note, ")",
                     place);
}

TEST_P(KeysData, WrongRowsFailAfterTheRowsBefore) {
  const std::string one = ONE_STUB;
  const std::string two_stub =
      "STUB=\"r\",\"s\";\nVALUES(\"r\")=\"a\";\nVALUES(\"s\")=\"x\";\n"
      "KEYS(\"r\")=VALUES;\nKEYS(\"s\")=VALUES;\nDATA=\n";
  const std::string no_keys =
      "KEYS row does not begin with a quoted key for every STUB dimension";
  // The rows begin on line 7: a key is placed by its opening quote, a row
  // out of order by its first key, a row of the wrong length by its line
  // end, a row without its keys where a quote was due.
  const std::vector<KeysCase> cases = {
      {"unknown key",
       one + "\n\"a\",1 2\n\"e\",3 4\n",
       {"a,x,1", "a,y,2"},
       "KEYS row names unknown value 'e' of dimension 'r' (line 8, column 1)"},
      {"a key that differs in case",
       one + "\n\"A\",1 2\n",
       {},
       "KEYS row names unknown value 'A' of dimension 'r' (line 7, column 1)"},
      {"rows out of order",
       one + "\n\"b\",3 4\n\"a\",1 2\n",
       {"a,x,0", "a,y,0", "b,x,3", "b,y,4"},
       "KEYS rows out of order at row \"a\" (line 8, column 1)"},
      {"a row repeated",
       one + "\n\"a\",1 2\n\"a\",1 2\n",
       {"a,x,1", "a,y,2"},
       "KEYS rows out of order at row \"a\" (line 8, column 1)"},
      {"a row after the last",
       one + "\n\"d\",7 8\n\"d\",7 8\n",
       {"a,x,0", "a,y,0", "b,x,0", "b,y,0", "c,x,0", "c,y,0", "d,x,7", "d,y,8"},
       "KEYS rows out of order at row \"d\" (line 8, column 1)"},
      {"too few values",
       one + "\n\"a\",1 2\n\"b\",3\n\"c\",5 6\n\"d\",7 8\n",
       {"a,x,1", "a,y,2", "b,x,3"},
       count_error("7", "\"b\" holds 1 values, not 2", " (line 8, column 6)")},
      {"too many values",
       one + "\n\"a\",1 2 9\n\"b\",3 4\n",
       {"a,x,1", "a,y,2"},
       count_error("9", "\"a\" holds 3 values, not 2", " (line 7, column 10)")},
      {"too many values in the last row",
       one + "\n\"d\",7 8 9 10\n",
       {"a,x,0", "a,y,0", "b,x,0", "b,y,0", "c,x,0", "c,y,0", "d,x,7", "d,y,8"},
       count_error("10", "\"d\" holds 4 values, not 2",
                   " (line 7, column 13)")},
      {"a short and a long row that add up",
       one + "\n\"a\",1\n\"b\",3 4 5\n",
       {"a,x,1"},
       count_error("8", "\"a\" holds 1 values, not 2", " (line 7, column 6)")},
      {"a row without keys",
       one + "\n1 2\n",
       {},
       no_keys + " (line 7, column 1)"},
      {"a key without its closing quote",
       one + "\n\"a,1 2\n\"b\",3 4\n",
       {},
       no_keys + " (line 7, column 7)"},
      {"fewer keys than STUB dimensions",
       two_stub + "\"a\",5\n",
       {},
       no_keys + " (line 7, column 5)"},
  };
  expect_cases(GetParam(), "r,c,value", {cases.begin(), cases.end() - 1});
  expect_cases(GetParam(), "r,s,value", {cases.end() - 1, cases.end()});
}

// Without VALUES a dimension has one position, whatever its CODES hold: a key
// naming a later code named no cell, and its row's values went missing.
TEST_P(KeysData, KeysPastTheDimensionsPositionsAreUnknown) {
  const std::string meta =
      "STUB=\"a\";\nHEADING=\"x\";\nVALUES(\"x\")=\"1\";\n"
      "CODES(\"a\")=\"N\",\"001\",\"002\";\nKEYS(\"a\")=CODES;\nDATA=\n";
  const std::string unknown =
      "KEYS row names unknown value '001' of dimension 'a'";
  const std::vector<KeysCase> cases = {
      {"the second code",
       meta + "\"001\",2\n",
       {},
       unknown + " (line 7, column 1)"},
      {"the first code, then the second",
       meta + "\"N\",5\n\"001\",2\n",
       {"a,1,5"},
       unknown + " (line 8, column 1)"},
      {"the first code alone", meta + "\"N\",5\n", {"a,1,5"}},
  };
  expect_cases(GetParam(), "a,x,value", cases);
}

// KEYS statements that do not fit the STUB: nothing is written. The place
// is the KEYS statement at fault, or the first one when some are missing.
TEST_P(KeysData, KeysStatementsMustNameEveryStubDimensionAndNoOther) {
  const std::string meta =
      "STUB=\"r\",\"s\";\nHEADING=\"c\";\nVALUES(\"r\")=\"a\";\n"
      "VALUES(\"s\")=\"x\";\nVALUES(\"c\")=\"p\";\n";
  const std::string prefix =
      "KEYS must be given for every STUB dimension and no other: ";
  struct Case {
    const char* name;
    std::string keys;
    std::string error;
  };
  const Case cases[] = {
      {"one STUB dimension without", "KEYS(\"r\")=VALUES;\n",
       prefix + "missing for 's' (line 6, column 1)"},
      {"a HEADING dimension",
       "KEYS(\"r\")=VALUES;\nKEYS(\"s\")=VALUES;\nKEYS(\"c\")=VALUES;\n",
       prefix + "given for 'c' (line 8, column 1)"},
      {"names that are no dimension, and none for the STUB",
       "KEYS(\"zz\")=VALUES;\nKEYS(\"aa\")=CODES;\n",
       prefix +
           "missing for 'r', 's'; given for 'aa', 'zz' (line 6, column 1)"},
      {"neither VALUES nor CODES", "KEYS(\"r\")=VALUES;\nKEYS(\"s\")=LABELS;\n",
       "KEYS must be VALUES or CODES for dimension 's' (line 7, column 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r =
        run(GetParam(), meta + c.keys + "DATA=\n\"a\",\"x\",1\n", Options{});
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.csv, "");
  }
}

// A long KEYS section cut into reads at every phase of its rows: keys,
// values and line ends all cross the 65536-byte boundary somewhere.
TEST_P(KeysData, RowsAcrossReadBoundaries) {
  constexpr unsigned ROWS = 3000;
  std::string meta = "STUB=\"r\";\nHEADING=\"c\";\nVALUES(\"r\")=";
  for (unsigned i = 0; i < ROWS; ++i) {
    meta += cftest::cat(i ? "," : "", "\"row ", std::to_string(i), "\"");
  }
  meta += ";\nVALUES(\"c\")=\"p\",\"q\",\"r\",\"s\",\"t\";\n";
  std::string dense = "DATA=\n";
  std::string keys = "\n";
  for (unsigned i = 0; i < ROWS; ++i) {
    if (i % 3 == 1) {
      dense += "0 0 0 0 0\n";
      continue;
    }
    std::string values;
    for (unsigned j = 0; j < 5; ++j) {
      values += cftest::cat(j ? " " : "", std::to_string(1000000 + 5 * i + j));
    }
    dense += values + "\n";
    keys += cftest::cat("\"row ", std::to_string(i), "\",", values,
                        i % 2 ? "\r\n" : "\n");
  }
  const std::string expected = convert_ok(GetParam(), meta + dense);
  ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 5 * ROWS + 1);
  for (std::size_t shift = 0; shift < 12; ++shift) {
    SCOPED_TRACE(shift);
    const std::string px =
        meta + "KEYS(\"r\")=VALUES;\nDATA=" + std::string(shift, ' ') + keys;
    const std::string csv = convert_ok(GetParam(), px);
    EXPECT_TRUE(csv == expected) << "KEYS and dense tables differ";
  }
}

// Rows after a failed read are unknown: they must not be written as zeros.
// (The blanks put the rows into an earlier read than the failing one, whose
// bytes are lost.)
TEST(KeysReadError, NoZeroRowsAfterAFailedRead) {
  const std::string px = std::string(ONE_STUB) + "\n\"a\",1 2\n\"b\",3 4\n" +
                         std::string(100000, ' ');
  for (const std::size_t step :
       {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(step);
    const Result r = cftest::convert_until_read_error(px, step);
    EXPECT_EQ(r.error, "Failed to read input file");
    EXPECT_EQ(r.csv, lines({"r,c,value", "a,x,1", "a,y,2", "b,x,3", "b,y,4"}));
  }
}

INSTANTIATE_TEST_SUITE_P(AllEntries, KeysData,
                         testing::ValuesIn(cftest::ALL_ENTRIES),
                         cftest::entry_param_name);

}  // namespace
