// Conversion engine: metadata reading, column layout, header and rows, the
// data section scanner, missing values and errors. Every case runs through
// every way of feeding the engine (string stream, 1- and 7-byte
// non-seekable stream buffers, file paths) unless it is about one of them.
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "utils/text.h"

namespace {

using namespace std::string_literals;
using cftest::codes_and_labels;
using cftest::convert_ok;
using cftest::Entry;
using cftest::EntryTest;
using cftest::labels_only;
using cftest::lines;
using cftest::Options;
using cftest::Result;
using cftest::run;

// Builds Options from the three output switches; skip_empty defaults to false so most cases pass
// only two flags, and every other Options field keeps its default.
Options flags(bool codes, bool labels, bool skip_empty = false) {
  Options o;
  o.include_codes = codes;
  o.include_labels = labels;
  o.skip_empty = skip_empty;
  return o;
}

// ---------------------------------------------------------------------------
// The worked example: two dimensions, codes for one of them.

const char* const WORKED_EXAMPLE =
    "STUB=\"region\";\n"
    "HEADING=\"year\";\n"
    "VALUES(\"region\")=\"North\",\"South\";\n"
    "VALUES(\"year\")=\"2020\",\"2021\";\n"
    "CODES(\"region\")=\"N\",\"S\";\n"
    "DATA=\n"
    "1 2 3 4;\n";

using WorkedExample = EntryTest;

// Trace: region is the STUB and year the HEADING, so the four values run with year fastest, giving
// (N,2020)=1, (N,2021)=2, (S,2020)=3 and (S,2021)=4. Year has no CODES, so its label fills both
// the code and the label column.
TEST_P(WorkedExample, GivesExactlyTheFiveLines) {
  EXPECT_EQ(convert_ok(GetParam(), WORKED_EXAMPLE, codes_and_labels()),
            "region_code,region_label,year_code,year_label,value\n"
            "N,North,2020,2020,1\n"
            "N,North,2021,2021,2\n"
            "S,South,2020,2020,3\n"
            "S,South,2021,2021,4\n");
}

// ---------------------------------------------------------------------------
// Column choice: region has codes, unit has only CODES (one position labelled
// with its own name), year has only VALUES (its labels serve as codes).

const char* const COLUMNS_PX =
    "STUB=\"region\",\"unit\";\n"
    "HEADING=\"year\";\n"
    "VALUES(\"region\")=\"North\",\"South\";\n"
    "CODES(\"region\")=\"N\",\"S\";\n"
    "CODES(\"unit\")=\"EUR\",\"USD\";\n"
    "VALUES(\"year\")=\"2020\",\"2021\",\"2022\";\n"
    "DATA=\n"
    "11 12 13\n"
    "21 22 23;\n";

using ColumnFlags = EntryTest;

// The six values fill 2 regions x 1 unit x 3 years. Unit has CODES but no VALUES, so it has one
// position, coded by its first code EUR and labelled "unit". The _code and _label suffixes appear
// only when both switches are on. With one switch on, each dimension gets a single column under
// its plain name.
TEST_P(ColumnFlags, EveryCombinationOfCodesAndLabels) {
  struct Case {
    const char* name;
    bool codes;
    bool labels;
    std::string expected;
  };
  // Each case runs the same COLUMNS_PX input and changes only the two switches, so any difference
  // in the output comes from the column choice alone.
  const Case cases[] = {
      {"codes and labels", true, true,
       lines({"region_code,region_label,unit_code,unit_label,year_code,"
              "year_label,value",
              "N,North,EUR,unit,2020,2020,11", "N,North,EUR,unit,2021,2021,12",
              "N,North,EUR,unit,2022,2022,13", "S,South,EUR,unit,2020,2020,21",
              "S,South,EUR,unit,2021,2021,22",
              "S,South,EUR,unit,2022,2022,23"})},
      {"codes only", true, false,
       lines({"region,unit,year,value", "N,EUR,2020,11", "N,EUR,2021,12",
              "N,EUR,2022,13", "S,EUR,2020,21", "S,EUR,2021,22",
              "S,EUR,2022,23"})},
      {"labels only", false, true,
       lines({"region,unit,year,value", "North,unit,2020,11",
              "North,unit,2021,12", "North,unit,2022,13", "South,unit,2020,21",
              "South,unit,2021,22", "South,unit,2022,23"})},
      // The comma before the value is written even without any column.
      {"neither", false, false,
       lines({",value", ",11", ",12", ",13", ",21", ",22", ",23"})},
  };
  // SCOPED_TRACE adds the case name to any failure message, because every case shares one
  // EXPECT_EQ line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert_ok(GetParam(), COLUMNS_PX, flags(c.codes, c.labels)),
              c.expected);
  }
}

// A file whose metadata is only DATA= has no dimensions, so its cube has exactly one cell. The
// header is an empty column list followed by ",value", whatever the switches say.
TEST_P(ColumnFlags, NoDimensionsGiveOneCellWithCommaBeforeValue) {
  for (const Options& o : {flags(true, true), flags(true, false),
                           flags(false, true), flags(false, false)}) {
    // Prints the two switches as a digit pair such as "10", so a failure shows which combination
    // broke.
    SCOPED_TRACE(std::to_string(o.include_codes) +
                 std::to_string(o.include_labels));
    EXPECT_EQ(convert_ok(GetParam(), "DATA=\n5\n", o), ",value\n,5\n");
  }
}

// ---------------------------------------------------------------------------
// Metadata statements.

struct ConversionCase {
  // Shown by SCOPED_TRACE when a case fails.
  const char* name;
  // The whole input text, metadata and data section together.
  std::string px;
  // The complete CSV output, header row included.
  std::string expected;
  // Turns on code columns; the loops always pass labels as true, so false means a labels-only
  // output.
  bool codes = false;
};

using Metadata = EntryTest;

// Each case checks one metadata parsing rule by its visible effect on the CSV. When a statement is
// defeated or dropped, its dimension falls back to one position named after itself, as the "a,1"
// rows show.
TEST_P(Metadata, StatementsFillDimensionsValuesAndCodes) {
  // Several cases pin down whitespace before a keyword. Spaces before STUB, or a whitespace-only
  // line ahead of it, still work. A blank before VALUES or a tab before STUB defeat the statement.
  // Lower-case keywords and [lang] variants are skipped. For a repeated VALUES or CODES of one
  // dimension, only the first counts. A statement still open when DATA= is reached adds nothing.
  const ConversionCase cases[] = {
      {"two STUB statements append",
       "STUB=\"a\";\nSTUB=\"b\";\nVALUES(\"a\")=\"a1\",\"a2\";\n"
       "VALUES(\"b\")=\"b1\",\"b2\";\nDATA=\n1 2 3 4\n",
       lines({"a,b,value", "a1,b1,1", "a1,b2,2", "a2,b1,3", "a2,b2,4"})},
      {"duplicate dimension names are kept",
       "STUB=\"a\",\"a\";\nVALUES(\"a\")=\"x\",\"y\";\nDATA=\n1 2 3 4\n",
       lines({"a,a,value", "x,x,1", "x,y,2", "y,x,3", "y,y,4"})},
      {"spaces around the STUB keyword",
       " STUB = \"a\";\nVALUES(\"a\")=\"x\",\"y\";\nDATA=\n1 2\n",
       lines({"a,value", "x,1", "y,2"})},
      {"a line of spaces before STUB starts its statement",
       "   \nSTUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\";\nDATA=\n1 2\n",
       lines({"a,value", "x,1", "y,2"})},
      {"a line of spaces before VALUES defeats it",
       "STUB=\"a\";\n  \nVALUES(\"a\")=\"x\",\"y\";\nDATA=\n1\n",
       lines({"a,value", "a,1"})},
      {"a blank before VALUES defeats it",
       "STUB=\"a\";\n VALUES(\"a\")=\"x\",\"y\";\nDATA=\n1\n",
       lines({"a,value", "a,1"})},
      {"a tab before STUB defeats it", "\tSTUB=\"a\";\nSTUB=\"b\";\nDATA=\n7\n",
       lines({"b,value", "b,7"})},
      {"language variants are ignored",
       "STUB=\"a\";\nSTUB[en]=\"z\";\nVALUES[en](\"a\")=\"X\",\"Y\";\n"
       "CODES[en](\"a\")=\"K\",\"L\";\n"
       "VALUES(\"a\")=\"x\",\"y\";\nDATA=\n1 2\n",
       lines({"a_code,a_label,value", "x,x,1", "y,y,2"}), true},
      {"lower-case keywords are ignored",
       "stub=\"q\";\nSTUB=\"a\";\nvalues(\"a\")=\"X\";\n"
       "VALUES(\"a\")=\"x\",\"y\";\nDATA=\n1 2\n",
       lines({"a,value", "x,1", "y,2"})},
      {"first VALUES statement wins",
       "STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\";\n"
       "VALUES(\"a\")=\"p\",\"q\",\"r\";\nDATA=\n1 2\n",
       lines({"a,value", "x,1", "y,2"})},
      {"first CODES statement wins",
       "STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\";\nCODES(\"a\")=\"1\",\"2\";\n"
       "CODES(\"a\")=\"7\",\"8\",\"9\";\nDATA=\n10 20\n",
       lines({"a_code,a_label,value", "1,x,10", "2,y,20"}), true},
      {"VALUES and CODES of a name outside STUB and HEADING, also empty",
       "STUB=\"a\";\nVALUES(\"zz\")=;\nCODES(\"zz\")=\"1\";\n"
       "VALUES(\"a\")=\"x\";\nDATA=\n5\n",
       lines({"a,value", "x,5"})},
      {"list over three lines",
       "STUB=\"a\";\nVALUES(\"a\")=\"x\",\n\"y\",\n\"z\";\nDATA=\n1 2 3\n",
       lines({"a,value", "x,1", "y,2", "z,3"})},
      {"joined lines keep their own blanks",
       "STUB=\"a\";\nVALUES(\"a\")=\"x \n  y\"\n,\"z\";\nDATA=\n1 2\n",
       lines({"a,value", "x    y,1", "z,2"})},
      {"semicolon inside quotes does not end the statement",
       "STUB=\"a\";\nVALUES(\"a\")=\"x;1\",\n\"y\";\nDATA=\n1 2\n",
       lines({"a,value", "x;1,1", "y,2"})},
      {"statement without equals sign is discarded",
       "NOTE;\nSTUB=\"a\";\nDATA=\n5\n", lines({"a,value", "a,5"})},
      {"statement still open at DATA= is dropped", "STUB=\"a\"\nDATA=\n5\n",
       lines({",value", ",5"})},
      {"DATA= inside an open quote does not end the metadata",
       "NOTE=\"abc\nDATA=\nxyz\"\n;\nSTUB=\"a\";\nVALUES(\"a\")=\"p\",\"q\";\n"
       "DATA=\n1 2\n",
       lines({"a,value", "p,1", "q,2"})},
      {"DATA= as the first line", "DATA=\n5\n", lines({",value", ",5"})},
      {"dimension names are normalised for lookups",
       "STUB=\"region \";\nVALUES(\" region\")=\"x\",\"y\";\n"
       "CODES(\"region\")=\"1\",\"2\";\nDATA=\n10 20\n",
       lines({"region_code,region_label,value", "1,x,10", "2,y,20"}), true},
      {"CODES without VALUES: one position labelled with the name",
       "STUB=\"a\",\"b\";\nVALUES(\"a\")=\"x\",\"y\";\n"
       "CODES(\"b\")=\"k1\",\"k2\";\nDATA=\n1 2\n",
       lines(
           {"a_code,a_label,b_code,b_label,value", "x,x,k1,b,1", "y,y,k1,b,2"}),
       true},
      {"neither VALUES nor CODES: name as code and label",
       "STUB=\"a\";\nDATA=\n5\n", lines({"a_code,a_label,value", "a,a,5"}),
       true},
      {"malformed VALUES forms are ignored",
       "STUB=\"a\";\nVALUES (\"a\")=\"x\",\"y\";\nVALUES(\"a\") =\"p\",\"q\";\n"
       "VALUES( \"a\")=\"r\",\"s\";\nDATA=\n5\n",
       lines({"a,value", "a,5"})},
      {"items and names without quotes",
       "STUB=a, b;\nVALUES(\"a\")=x, y ;\nDATA=\n1 2\n",
       lines({"a,b,value", "x,b,1", "y,b,2"})},
      {"doubled quotes in an item are not collapsed",
       "STUB=\"a\";\nVALUES(\"a\")=\"say \"\"hi\"\"\",\"z\";\nDATA=\n1 2\n",
       lines({"a,value", "\"say \"\"\"\"hi\",1", "z,2"})},
      {"semicolon at the end of a quoted item is trimmed",
       "STUB=\"a\";\nVALUES(\"a\")=\"x;\",\"y\";\nDATA=\n1 2\n",
       lines({"a,value", "x,1", "y,2"})},
      {"a quote inside a dimension name stays",
       "STUB=\"a\"b\"\";\nVALUES(\"a\"b\"\")=\"x\";\nDATA=\n1\n",
       lines({"\"a\"\"b\",value", "x,1"})},
      {"names with comma and quote are quoted with their suffix",
       "STUB=\"a,b\",\"c\"\"d\";\nDATA=\n5\n",
       lines({"\"a,b_code\",\"a,b_label\",\"c\"\"\"\"d_code\",\"c\"\"\"\"d_"
              "label\","
              "value",
              "\"a,b\",\"a,b\",\"c\"\"\"\"d\",\"c\"\"\"\"d\",5"}),
       true},
      {"codes and labels needing quotes come from the caches",
       "STUB=\"a\";\nVALUES(\"a\")=\"x,1\",\"y\"\"2\";\n"
       "CODES(\"a\")=\"c,1\",\"c\n2\"\n;\nDATA=\n1 2\n",
       lines({"a_code,a_label,value", "\"c,1\",\"x,1\",1",
              "c 2,\"y\"\"\"\"2\",2"}),
       true},
  };
  // Labels are always on, and codes only where the case asks, so each case's expected header
  // follows from c.codes.
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert_ok(GetParam(), c.px, flags(c.codes, true)), c.expected);
  }
}

// A line that begins inside a quoted string and closes it ends the statement
// when a semicolon stands outside quotes as counted from the quote state the
// line began in.
TEST_P(Metadata, QuoteStateCarriesIntoTheTerminatorTest) {
  // Trace of the first case: "North\nEast" is one quoted item across two lines. The line ending
  // becomes one space, giving the label "North East". The semicolon after "South" ends the list on
  // the second line.
  const ConversionCase cases[] = {
      {"label broken over two lines, list ends on the second",
       "STUB=\"region\";\nVALUES(\"region\")=\"North\nEast\",\"South\";\n"
       "CODES(\"region\")=\"NE\",\"S\";\nDATA=\n1 2\n",
       lines(
           {"region_code,region_label,value", "NE,North East,1", "S,South,2"}),
       true},
      {"note over three lines does not swallow the next statement",
       "NOTE=\"line one\nline two\nline three\";\nSTUB=\"a\";\n"
       "VALUES(\"a\")=\"x\",\"y\";\nDATA=\n1 2\n",
       lines({"a,value", "x,1", "y,2"})},
      {"semicolon before the closing quote does not end the statement",
       "STUB=\"r\";\nVALUES(\"r\")=\"a;\nx;y\"\n,\"z\";\nDATA=\n1 2\n",
       lines({"r,value", "a; x;y,1", "z,2"})},
      {"closing quote then a quoted item holding a semicolon",
       "STUB=\"r\";\nVALUES(\"r\")=\"a\nb\",\"c;d\";\nDATA=\n1 2\n",
       lines({"r,value", "a b,1", "c;d,2"})},
  };
  // The same loop as the previous test, kept separate so failures in quote-state handling are
  // reported under their own test name.
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert_ok(GetParam(), c.px, flags(c.codes, true)), c.expected);
  }
}

// CRLF counts as one line ending and yields one space. LF followed by CR counts as two endings and
// yields two spaces, so the dimension name becomes "a  b".
TEST_P(Metadata, LineEndingInsideQuotesBecomesOneSpace) {
  struct Case {
    const char* name;
    const char* eol;
    const char* dimension;
  };
  const Case cases[] = {
      {"LF", "\n", "a b"},
      {"CRLF", "\r\n", "a b"},
      {"CR", "\r", "a b"},
      {"LF CR is two line endings", "\n\r", "a  b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The semicolon stands alone on the next line, so the statement stays open across the closing
    // quote. The only variable part is the line ending inside the quotes.
    const std::string px = "STUB=\"a"s + c.eol + "b\"\n;\nDATA=\n5\n";
    // The expected name is both the header column and the one label of the only position, because
    // the dimension has no VALUES.
    const std::string d = c.dimension;
    EXPECT_EQ(convert_ok(GetParam(), px), d + ",value\n" + d + ",5\n");
  }
}

// Rewrites every LF of `px` with the given line endings, cycling through them.
std::string with_line_endings(const std::string& px,
                              const std::vector<std::string>& eols) {
  // Only LF bytes are replaced; a CR already in px is copied unchanged. eols must not be empty,
  // since k is taken modulo its size.
  std::string out;
  // Counts replaced line endings, so the k-th LF gets eols[k % eols.size()] and the styles cycle
  // in order.
  std::size_t k = 0;
  for (const char c : px) {
    if (c == '\n') {
      out += eols[k++ % eols.size()];
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// HEADING comes before STUB in the text, yet the columns still start with the STUB dimensions.
// Data values sit on the DATA= line itself, a semicolon appears mid-data and an empty line is
// included. None of these may change the eight rows.
TEST_P(Metadata, LfCrlfCrAndMixedLineEndingsGiveTheSameTable) {
  const std::string base =
      "HEADING=\"year\";\n"
      "STUB=\"region\",\n\"sex\";\n"
      "NOTE=\"two\nlines\"\n;\n"
      "\n"
      "VALUES(\"region\")=\"North\nEast\"\n,\"South\";\n"
      "CODES(\"region\")=\"NE\",\n\"S\";\n"
      "VALUES(\"sex\")=\"men\",\"women\";\n"
      "VALUES(\"year\")=\"2020\",\"2021\";\n"
      "DATA=1 2\n3 4;\n5 6\n\n7 8\n";
  // region has CODES and a two-line label, while sex and year fall back to their labels as codes.
  // The year varies fastest, then sex, then region.
  const std::string expected = lines(
      {"region_code,region_label,sex_code,sex_label,year_code,year_label,value",
       "NE,North East,men,men,2020,2020,1", "NE,North East,men,men,2021,2021,2",
       "NE,North East,women,women,2020,2020,3",
       "NE,North East,women,women,2021,2021,4", "S,South,men,men,2020,2020,5",
       "S,South,men,men,2021,2021,6", "S,South,women,women,2020,2020,7",
       "S,South,women,women,2021,2021,8"});
  // With these cycles a CR ending is never directly followed by a lone LF ending, so no two
  // endings merge into one CRLF. Every style therefore keeps the same number of lines.
  const std::vector<std::vector<std::string>> styles = {
      {"\n"}, {"\r\n"}, {"\r"}, {"\r\n", "\n", "\r"}, {"\r", "\r\n"}};
  for (const auto& style : styles) {
    const std::string px = with_line_endings(base, style);
    // PrintToString shows CR and LF as escapes, so the trace reveals which mix of endings failed.
    SCOPED_TRACE(testing::PrintToString(px));
    EXPECT_EQ(convert_ok(GetParam(), px, codes_and_labels()), expected);
  }
}

// ---------------------------------------------------------------------------
// Errors before the header row: nothing is written.

struct ErrorCase {
  // Shown by SCOPED_TRACE.
  const char* name;
  // The input; the error must come before any output is written.
  std::string px;
  // The exact text the engine must report.
  std::string message;
};

using LayoutErrors = EntryTest;

TEST_P(LayoutErrors, UnterminatedQuoteNamesTheLineItOpenedOn) {
  const std::string no_data = "DATA= section not found in PX file";
  const auto opened_on = [&](int line) {
    return no_data + " (unterminated quote opened on line " +
           std::to_string(line) + ")";
  };
  const ErrorCase cases[] = {
      {"after closed quotes",
       "STUB=\"a\";\nVALUES(\"a\")=\"x\";\nTITLE=\"abc\n\nDATA=\n1\n",
       opened_on(3)},
      {"lines without a quote after it", "T=\"x\nfoo\nDATA=\nbar\n",
       opened_on(1)},
      {"closed on a later line and opened again there",
       "NOTE=\"a\nb\" NOTE2=\"c\nDATA=\n1\n", opened_on(2)},
      {"the last of several on its line", "NOTE=\"a\" \"b\" \"c;\nDATA=\n1\n",
       opened_on(1)},
      {"CR LF and CR end one line each",
       "A=1;\r\nB=2;\rNOTE=\"x\r\nDATA=\r\n1\r\n", opened_on(3)},
      {"a byte-order mark before it", "\xEF\xBB\xBFT=\"x;\nDATA=\n1\n",
       opened_on(1)},
      {"every quote closed", "STUB=\"a\";\nNOTE=\"x\ny\";\n", no_data},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // labels_only keeps the header small. Only the error text and the empty output are checked
    // here.
    const Result r = run(GetParam(), c.px, labels_only());
    EXPECT_EQ(r.error, c.message);
    // No header may be written when the layout fails.
    EXPECT_EQ(r.csv, "");
  }
}

// The count check on all dimensions comes before the empty-list check: dimension b's 2-versus-1
// mismatch is reported although a comes first with an empty VALUES. Messages carry the normalised
// name, so " reg " becomes 'reg'. An empty first VALUES or CODES statement still counts as the
// winner and blocks later ones.
TEST_P(LayoutErrors, FailWithExactMessageAndWriteNothing) {
  const std::string no_data = "DATA= section not found in PX file";
  const ErrorCase cases[] = {
      {"empty input", "", no_data},
      {"metadata only", "STUB=\"a\";\nVALUES(\"a\")=\"x\";\n", no_data},
      {"blank before DATA=", "STUB=\"a\";\n DATA=\n1\n", no_data},
      {"lower-case data=", "data=\n1\n", no_data},
      {"DATA without equals sign", "DATA\n1\n", no_data},
      {"DATA= only inside an open quote", "NOTE=\"x\nDATA=\n1 2\n",
       no_data + " (unterminated quote opened on line 1)"},
      {"count mismatch names the second dimension",
       "STUB=\"a\",\"b\";\nVALUES(\"a\")=\"x\",\"y\";\nCODES(\"a\")=\"1\","
       "\"2\";\n"
       "VALUES(\"b\")=\"p\",\"q\",\"r\";\nCODES(\"b\")=\"1\",\"2\";\nDATA="
       "\n1\n",
       "VALUES and CODES count mismatch for dimension 'b': 3 values vs 2 "
       "codes"},
      {"count mismatch shows the normalised name",
       "STUB=\" reg \";\nVALUES(\"reg \")=\"x\";\nCODES(\" "
       "reg\")=\"1\",\"2\";\n"
       "DATA=\n1\n",
       "VALUES and CODES count mismatch for dimension 'reg': 1 values vs 2 "
       "codes"},
      {"a first, empty CODES statement wins",
       "STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\";\nCODES(\"a\")=;\n"
       "CODES(\"a\")=\"1\",\"2\";\nDATA=\n1\n",
       "VALUES and CODES count mismatch for dimension 'a': 2 values vs 0 "
       "codes"},
      {"empty VALUES with CODES is a count mismatch",
       "STUB=\"a\";\nVALUES(\"a\")=;\nCODES(\"a\")=\"1\",\"2\";\nDATA=\n1\n",
       "VALUES and CODES count mismatch for dimension 'a': 0 values vs 2 "
       "codes"},
      {"count check runs before the empty-list check",
       "STUB=\"a\",\"b\";\nVALUES(\"a\")=;\nVALUES(\"b\")=\"x\",\"y\";\n"
       "CODES(\"b\")=\"1\";\nDATA=\n1\n",
       "VALUES and CODES count mismatch for dimension 'b': 2 values vs 1 "
       "codes"},
      {"VALUES without items", "STUB=\"a\";\nVALUES(\"a\")=;\nDATA=\n1\n",
       "VALUES list is empty for dimension 'a'"},
      {"VALUES of empty unquoted pieces only",
       "STUB=\"a\";\nVALUES(\"a\")= , ,;\nDATA=\n1\n",
       "VALUES list is empty for dimension 'a'"},
      {"an empty VALUES statement blocks a later one",
       "STUB=\"a\";\nVALUES(\"a\")=;\nVALUES(\"a\")=\"x\";\nDATA=\n1\n",
       "VALUES list is empty for dimension 'a'"},
      {"empty VALUES and empty CODES",
       "STUB=\"a\";\nVALUES(\"a\")=;\nCODES(\"a\")=;\nDATA=\n1\n",
       "VALUES list is empty for dimension 'a'"},
      {"empty CODES without VALUES", "STUB=\"a\";\nCODES(\"a\")=;\nDATA=\n1\n",
       "CODES list is empty for dimension 'a'"},
      {"the first empty dimension in order is named",
       "STUB=\"a\",\"b\";\nVALUES(\"b\")=;\nCODES(\"a\")=;\nDATA=\n1\n",
       "CODES list is empty for dimension 'a'"},
      {"empty dimension in HEADING, normalised name",
       "STUB=\"a\";\nHEADING=\" b \";\nVALUES(\"a\")=\"x\";\n"
       "VALUES(\" b\")=;\nDATA=\n1\n",
       "VALUES list is empty for dimension 'b'"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = run(GetParam(), c.px, labels_only());
    // Unlike the previous test, this checks the thrown flag too, so a quiet failure with an empty
    // output is not accepted.
    EXPECT_TRUE(r.threw);
    EXPECT_EQ(r.error, c.message);
    // The header row is written only after the whole layout check passes.
    EXPECT_EQ(r.csv, "") << "nothing may be written before the header";
  }
}

// ---------------------------------------------------------------------------
// Data section: tokens, delimiters, end of data, missing values.

const char* const FOUR_CELLS =
    "STUB=\"d\";\nVALUES(\"d\")=\"d1\",\"d2\",\"d3\",\"d4\";\n";

// Each case is one data section appended to FOUR_CELLS, a single dimension d with four positions.
struct DataCase {
  // Shown by SCOPED_TRACE.
  const char* name;
  std::string data;  // from "DATA=" on
  // Expected data rows as "position,value", without the "d,value" header, which the loop adds.
  std::vector<std::string> rows;
  // Drops rows whose value is a missing marker. Those markers still use up their cells.
  bool skip_empty = false;
  // The error raised after `rows`, if the values do not fill the cube.
  std::string error = "";
};

// `place`: where the count went wrong, the first value past the last cell
// or the end of the input.
std::string count_error(const char* values, const char* cells,
                        const char* place) {
  return cftest::cat("Data section holds ", values, " values but the cube has ",
                     cells, " cells", place);
}

using DataSection = EntryTest;

TEST_P(DataSection, TokensBecomeRowsInOrder) {
  const std::vector<std::string> all = {"d1,1", "d2,2", "d3,3", "d4,4"};
  // Delimiters are blank, tab, CR, LF, semicolon and comma. Other control bytes and high bytes
  // stay part of a token.
  const DataCase cases[] = {
      {"values on the DATA= line", "DATA=1 2\n3 4\n", all},
      {"DATA= then a space then values", "DATA= 1 2 3 4;", all},
      {"quoted values right after DATA=",
       "DATA=\".\" \"12\"\n13 14\n",
       {"d1,", "d2,\"\"\"12\"\"\"", "d3,13", "d4,14"}},
      {"DATA= line ending is a delimiter", "DATA=1\n2\r3\r\n4", all},
      {"CRLF after DATA=", "DATA=\r\n1 2\r\n3 4\r\n", all},
      {"CR after DATA=", "DATA=\r1 2\r3 4\r", all},
      {"every data line ends with a semicolon", "DATA=\n1 2;\n3 4;\n", all},
      {"semicolons as the only delimiters", "DATA=\n;;1;2;;3;4;", all},
      {"leading semicolon line", "DATA=\n;\n1 2 3 4", all},
      {"only the final semicolon", "DATA=\n1 2 3 4;\n", all},
      {"blanks, line ends and semicolons after the last value",
       "DATA=\n1 2 3 4 \r\n;\n\t; ;;\n\n", all},
      {"last token without delimiter", "DATA=\n1 2 3 4", all},
      {"commas separate values", "DATA=\n1,2,3,4", all},
      {"commas mixed with blanks, tabs, line ends and semicolons",
       "DATA=\n1 ,2\t,;3,\r\n,4,;", all},
      {"a decimal comma is two values",
       "DATA=\n1,5 2 3",
       {"d1,1", "d2,5", "d3,2", "d4,3"}},
      {"tabs, line feeds, CRLF and runs of them",
       "DATA=\n\t1\t\t2\n\n\n3\r\n\r\n  4  \n", all},
      {"other control bytes are token bytes",
       "DATA=\n1\v2 3\f 4 5",
       {"d1,1\v2", "d2,3\f", "d3,4", "d4,5"}},
      {"zero byte inside a token",
       "DATA=\na\0b \0 3 4"s,
       {"d1,a\0b"s, "d2,\0"s, "d3,3", "d4,4"}},
      {"high bytes pass unchanged",
       "DATA=\n\xC3\xA9 \xFF 3 4",
       {"d1,\xC3\xA9", "d2,\xFF", "d3,3", "d4,4"}},
      {"quoted text with a space is two tokens",
       "DATA=\n\"a b\" 3 4",
       {"d1,\"\"\"a\"", "d2,\"b\"\"\"", "d3,3", "d4,4"}},
      {"missing markers give an empty value",
       "DATA=\n. \".\" .. -",
       {"d1,", "d2,", "d3,..", "d4,-"}},
      {"skip_empty drops markers but uses their cells",
       "DATA=\n. \".\" .. -",
       {"d3,..", "d4,-"},
       true},
      {"look-alikes are values, also with skip_empty",
       "DATA=\n'.' \"-\" .5 \".",
       {"d1,'.'", "d2,\"\"\"-\"\"\"", "d3,.5", "d4,\"\"\".\""},
       true},
      {"skip_empty with the last cell missing",
       "DATA=\n1 2 3 .\n",
       {"d1,1", "d2,2", "d3,3"},
       true},
      // A table is whole or an error, raised after the rows written. The
      // data begin on line 3.
      {"DATA= as the last line without ending",
       "DATA=",
       {},
       false,
       count_error("0", "4", " (line 3, column 6)")},
      {"one value at end of input",
       "DATA=7",
       {"d1,7"},
       false,
       count_error("1", "4", " (line 3, column 7)")},
      {"fewer values than cells",
       "DATA=\n1 2;",
       {"d1,1", "d2,2"},
       false,
       count_error("2", "4", " (line 4, column 5)")},
      {"fewer values, with skip_empty",
       "DATA=\n1 . 3",
       {"d1,1", "d3,3"},
       true,
       count_error("3", "4", " (line 4, column 6)")},
      {"more values than cells", "DATA=\n1 2 3 4 5 6;", all, false,
       count_error("6", "4", " (line 4, column 9)")},
      {"values after the cube are counted to the end",
       "DATA=\n1 2 3 4\n\"unclosed , ; \xFF\n", all, false,
       count_error("6", "4", " (line 5, column 1)")},
      {"a semicolon does not end the data section", "DATA=\n1 2 3 4;\n5\n", all,
       false, count_error("5", "4", " (line 5, column 1)")},
  };
  // Each case has its own expected rows and error. Rows before a count error must already be
  // written.
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Header for the labels-only output of one dimension.
    std::string expected = "d,value\n";
    for (const std::string& row : c.rows) expected += row + "\n";
    const Result r =
        run(GetParam(), FOUR_CELLS + c.data, flags(false, true, c.skip_empty));
    EXPECT_EQ(r.error, c.error);
    // threw must be set exactly when an error text is expected.
    EXPECT_EQ(r.threw, !c.error.empty());
    EXPECT_EQ(r.csv, expected);
  }
}

// The cell count is exact also beyond 64 bits: five dimensions of 10^4
// positions make 10^20 cells.
TEST_P(DataSection, CountErrorGivesCellsBeyond64BitsExactly) {
  // Builds one list of 10^4 quoted numbers "0" to "9999", shared by all five dimensions. The cube
  // then has 10^20 cells, above the 2^64 limit (about 1.8e19) of a 64-bit count.
  std::string list;
  for (int i = 0; i < 10000; ++i)
    list += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  std::string px = "STUB=\"a\",\"b\",\"c\",\"d\",\"e\";\n";
  for (const char* d : {"a", "b", "c", "d", "e"}) {
    px += cftest::cat("VALUES(\"", d, "\")=", list, ";\n");
  }
  px += "DATA=\n7 8\n";
  const Result r = run(GetParam(), px, labels_only());
  EXPECT_EQ(r.error,
            count_error("2", "100000000000000000000", " (line 9, column 1)"));
  // The last dimension varies fastest, so the two values fill (0,0,0,0,0) and (0,0,0,0,1).
  EXPECT_EQ(r.csv, lines({"a,b,c,d,e,value", "0,0,0,0,0,7", "0,0,0,0,1,8"}));
}

// A count of more digits than any 128-bit number is shortened to two
// figures: a cube of many small dimensions has a count of thousands.
TEST_P(DataSection, CountErrorShortensCountsOfManyDigits) {
  // Worked numbers: 38 tens make 10^38, 39 digits, printed whole. 39 tens make 10^39, 40 digits,
  // printed "about 1.0e39". 2^130 is 1.36e39, giving 1.4e39. 2^200 is 1.607e60, giving 1.6e60.
  // 10^40 times 999 is 9.99e42, which rounds to 10.0e42 and is written 1.0e43.
  struct Case {
    const char* name;
    std::vector<int> extents;  // values per dimension
    const char* cells;
  };
  // Gives n dimensions of the same extent.
  const auto times = [](std::size_t n, int extent) {
    return std::vector<int>(n, extent);
  };
  // 40 dimensions of ten and one of 999, for the case whose mantissa rounds up into the next power
  // of ten.
  std::vector<int> carry = times(40, 10);
  carry.push_back(999);
  const Case cases[] = {
      {"39 digits, whole", times(38, 10),
       "100000000000000000000000000000000000000"},
      {"40 digits", times(39, 10), "about 1.0e39"},
      {"rounded down", times(130, 2), "about 1.4e39"},  // 1.36e39
      {"rounded up", times(200, 2), "about 1.6e60"},    // 1.607e60
      {"rounded up to the next power of ten", carry, "about 1.0e43"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stub;
    std::string lists;
    // Dimensions are named d0, d1, ... and get quoted values "0" up to extent-1, one VALUES line
    // each.
    for (std::size_t d = 0; d < c.extents.size(); ++d) {
      const std::string name = cftest::cat("d", std::to_string(d));
      stub += cftest::cat(d ? "," : "", "\"", name, "\"");
      lists += cftest::cat("VALUES(\"", name, "\")=");
      for (int v = 0; v < c.extents[d]; ++v) {
        lists += cftest::cat(v ? "," : "", "\"", std::to_string(v), "\"");
      }
      lists += ";\n";
    }
    const std::string px =
        cftest::cat("STUB=", stub, ";\n", lists, "DATA=\n7 8\n");
    const Result r = run(GetParam(), px, labels_only());
    const std::string place = cftest::cat(
        " (line ", std::to_string(c.extents.size() + 4), ", column 1)");
    EXPECT_EQ(r.error, count_error("2", c.cells, place.c_str()));
  }
}

// Three dimensions without VALUES or CODES each have one position, so the cube holds one cell.
TEST_P(DataSection, CubeOfSizeOneTakesOneValue) {
  const std::string meta = "STUB=\"a\",\"b\";\nHEADING=\"c\";\nDATA=\n";
  EXPECT_EQ(convert_ok(GetParam(), meta + "5\n"),
            lines({"a,b,c,value", "a,b,c,5"}));
  const Result r = run(GetParam(), meta + "5 6\n", labels_only());
  EXPECT_EQ(r.error, count_error("2", "1", " (line 4, column 3)"));
  EXPECT_EQ(r.csv, lines({"a,b,c,value", "a,b,c,5"}));
}

// Every data token byte at the start, middle and end of a value, and one
// value holding all of them: the value field must be exactly what
// csv_escape makes of the token.
TEST_P(DataSection, ValuesAreEscapedLikeCsvEscape) {
  // Skips the six data delimiters. Each other byte appears alone, after "x", before "y" and inside
  // quotes. One last token holds every non-delimiter byte, making 250 x 4 + 1 = 1001 tokens in
  // all.
  std::vector<std::string> tokens;
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';' ||
        c == ',') {
      continue;
    }
    all_bytes.push_back(c);
    for (const std::string& t :
         {std::string(1, c), "x"s + c, c + "y"s, "\""s + c + "\""}) {
      tokens.push_back(t);
    }
  }
  tokens.push_back(all_bytes);
  // Positions are labelled c0, c1, ... so each output row names its token's index.
  std::string px = "STUB=\"d\";\nVALUES(\"d\")=";
  std::string data = "DATA=\n";
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    px += (i == 0 ? "" : ",") + ("\"c" + std::to_string(i) + "\"");
    // Each token ends with LF, a delimiter, so no token runs into the next.
    data += tokens[i] + "\n";
  }
  px += ";\n" + data;

  std::string expected = "d,value\n";
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Only "." and "\".\"" become empty values. Every other token must come out as csv_escape
    // makes it.
    const bool missing = tokens[i] == "." || tokens[i] == "\".\"";
    expected += "c" + std::to_string(i) + "," +
                (missing ? "" : csv_escape(tokens[i])) + "\n";
  }
  const std::string csv = convert_ok(GetParam(), px);
  EXPECT_EQ(csv, expected);

  // A second check reads the CSV back and compares each field with its token. A wrong escape that
  // still matched byte for byte would fail here.
  const auto records = cftest::read_csv(csv);
  ASSERT_EQ(records.size(), tokens.size() + 1);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Missing markers are skipped, since their empty field no longer equals the token.
    if (tokens[i] == "." || tokens[i] == "\".\"") continue;
    ASSERT_EQ(records[i + 1].size(), 2u);
    EXPECT_EQ(records[i + 1][1], tokens[i]) << "token " << i;
  }
}

// Labels and codes holding every byte a quoted metadata item can hold: the
// cached, pre-escaped texts must equal csv_escape of the item.
TEST_P(DataSection, LabelsAndCodesAreEscapedLikeCsvEscape) {
  // CR, LF and the quote are left out, the three bytes the test keeps out of a quoted item. Each
  // label is x<byte>y and each code k<byte><byte>z, giving 253 positions.
  std::vector<std::string> labels;
  std::vector<std::string> codes;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (c == '\n' || c == '\r' || c == '"') continue;
    labels.push_back("x"s + c + "y");
    codes.push_back("k"s + c + c + "z");
  }
  std::string px = "STUB=\"d\";\nVALUES(\"d\")=";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    px += (i == 0 ? "\"" : ",\"") + labels[i] + "\"";
  }
  px += ";\nCODES(\"d\")=";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    px += (i == 0 ? "\"" : ",\"") + codes[i] + "\"";
  }
  px += ";\nDATA=\n";
  std::string expected = "d_code,d_label,value\n";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Data tokens v0, v1, ... are plain and separated by blanks, so only the code and label fields
    // test escaping.
    px += "v" + std::to_string(i) + " ";
    expected += csv_escape(codes[i]) + "," + csv_escape(labels[i]) + ",v" +
                std::to_string(i) + "\n";
  }
  EXPECT_EQ(convert_ok(GetParam(), px, codes_and_labels()), expected);
}

// ---------------------------------------------------------------------------
// Chunk boundaries. The data section begins right after "DATA="; it is read
// in blocks of 65536 bytes, so a token can be cut anywhere.

constexpr std::size_t CHUNK = 65536;
// Ends at "DATA=" itself, so everything appended is measured from the start of the data section.
const char* const THREE_CELLS =
    "STUB=\"d\";\nVALUES(\"d\")=\"a\",\"b\",\"c\";\nDATA=";

// Builds a PX text whose data section (counted from just after "DATA=")
// holds `token` at `offset`, after padding made of `pad`, followed by
// `delim`. The token is the second of three cells, or with `last` the third:
// then an empty `delim` ends the input right after it, and any other is
// followed by blanks and a semicolon only.
std::string px_with_token_at(std::size_t offset, const std::string& token,
                             const std::string& delim, const std::string& pad,
                             bool last, std::string* expected) {
  // The data starts with LF, then the first cell, or the first two with last. The token then fills
  // the second or third cell.
  const std::string head = last ? "\nfirst last " : "\nfirst ";
  // Requires offset >= head.size(). With head "\nfirst " (7 bytes) and offset 65536, 65529 padding
  // bytes follow.
  std::size_t pad_len = offset - head.size();
  std::string padding;
  // Spaces take up the remainder first, so the rest is whole copies of pad and the token starts
  // exactly at offset. With pad " ;\r\n" and pad_len 65523: 3 spaces, then 16380 copies.
  if (pad_len % pad.size() != 0) {
    padding.assign(pad_len % pad.size(), ' ');
    pad_len -= padding.size();
  }
  for (std::size_t i = 0; i < pad_len / pad.size(); ++i) padding += pad;
  // Missing markers give an empty value. Any other token must appear as csv_escape of its bytes.
  const std::string value =
      (token == "." || token == "\".\"") ? "" : csv_escape(token);
  if (last) {
    *expected = "d,value\na,first\nb,last\nc," + value + "\n";
    // With last and an empty delim, the token is the final byte of the input. Otherwise only
    // blanks and a semicolon follow.
    return THREE_CELLS + head + padding + token +
           (delim.empty() ? "" : delim + " ;\n");
  }
  *expected = "d,value\na,first\nb," + value + "\nc,last\n";
  // The token is the middle cell; the delim separates it from "last", the third value.
  return THREE_CELLS + head + padding + token + delim + "last;\n";
}

using ChunkBoundaries = EntryTest;

// Covers a plain token, a quoted one, a one-byte token and the quoted missing marker. Each is
// tried with every delimiter and with the cut falling anywhere from before its first byte to after
// its delimiter.
TEST_P(ChunkBoundaries, TokenCutAtEveryPositionAroundTheBoundary) {
  const std::string tokens[] = {"ABCDEFGHIJ", "\"1.5\"", "7", "\".\""};
  const std::string delims[] = {" ", "\t", "\n", "\r\n", "\r", ";", ",", ""};
  for (const std::string& token : tokens) {
    for (const std::string& delim : delims) {
      // From the delimiter being the last byte of the first chunk to the
      // token starting a few bytes into the second, with slack on both sides.
      for (const bool last : {false, true}) {
        // An empty delim in the middle cell would join the token with "last" into one token.
        if (delim.empty() && !last) continue;
        // For the token "7" the offsets run from 65532 to 65539.
        for (std::size_t offset = CHUNK - token.size() - 3; offset <= CHUNK + 3;
             ++offset) {
          SCOPED_TRACE("token " + token + " delim " +
                       testing::PrintToString(delim) + " offset " +
                       std::to_string(offset) + (last ? " last cell" : ""));
          std::string expected;
          const std::string px =
              px_with_token_at(offset, token, delim, " ", last, &expected);
          EXPECT_EQ(convert_ok(GetParam(), px), expected);
        }
      }
    }
  }
}

// The token is always followed by CRLF. The padding before it differs, so a CR, an LF, a semicolon
// or a comma can each sit on either side of the cut.
TEST_P(ChunkBoundaries, PaddingOfLineEndsAndSemicolonsAcrossTheBoundary) {
  const std::string pads[] = {"\r\n", "\n", ";", " ;\r\n", ",", ", "};
  for (const std::string& pad : pads) {
    for (std::size_t offset = CHUNK - 13; offset <= CHUNK + 3; ++offset) {
      SCOPED_TRACE("pad " + testing::PrintToString(pad) + " offset " +
                   std::to_string(offset));
      std::string expected;
      const std::string px =
          px_with_token_at(offset, "ABCDEFGHIJ", "\r\n", pad, false, &expected);
      EXPECT_EQ(convert_ok(GetParam(), px), expected);
    }
  }
}

// The offsets run from 131064 to 131074, around the second 65536-byte boundary. The token holds a
// quote, which must stay a plain byte.
TEST_P(ChunkBoundaries, TokenAroundTheSecondBoundary) {
  for (std::size_t offset = 2 * CHUNK - 8; offset <= 2 * CHUNK + 2; ++offset) {
    SCOPED_TRACE(offset);
    std::string expected;
    // expected is overwritten by each px_with_token_at call, so it always matches the px just
    // built.
    for (const bool last : {false, true}) {
      const std::string px =
          px_with_token_at(offset, "xyz\"q", ";", " ", last, &expected);
      EXPECT_EQ(convert_ok(GetParam(), px), expected) << "last " << last;
    }
  }
}

// The token is 3 x 65536 + 5 bytes of letters, longer than any single chunk. The quoted variant
// adds byte 0x01 and a quote inside it.
TEST_P(ChunkBoundaries, TokenLongerThanAWholeChunk) {
  std::string plain;
  for (std::size_t i = 0; i < 3 * CHUNK + 5; ++i) {
    plain.push_back(static_cast<char>('a' + (i * 7) % 26));
  }
  std::string quoted = plain;
  quoted[CHUNK + 100] = '\x01';
  quoted[2 * CHUNK] = '"';
  for (const std::string* token : {&plain, &quoted}) {
    for (const std::string delim : {" ", "\r\n", ";", ",", ""}) {
      // 12 is the smallest offset that head allows when last is set ("\nfirst last " is 12 bytes).
      // It leaves no padding.
      for (const std::size_t offset :
           {std::size_t{12}, CHUNK - 1, CHUNK, CHUNK + 1}) {
        SCOPED_TRACE(testing::PrintToString(delim) + " offset " +
                     std::to_string(offset) +
                     (token == &plain ? " plain" : " quoted"));
        for (const bool last : {false, true}) {
          if (delim.empty() && !last) continue;
          std::string expected;
          const std::string px =
              px_with_token_at(offset, *token, delim, " ", last, &expected);
          EXPECT_EQ(convert_ok(GetParam(), px), expected) << "last " << last;
        }
      }
    }
  }
}

// Many short tokens running over two boundaries, shifted so that the cut
// falls at every position of a token and of its delimiter.
TEST_P(ChunkBoundaries, ManyTokensCutAtEveryPhase) {
  // 150 x 140 = 21000 values of six bytes each, plus a delimiter, make about 147000 bytes of data.
  // This crosses both the 65536 and 131072 boundaries.
  constexpr std::size_t ROWS = 150;
  constexpr std::size_t COLS = 140;
  std::string meta = "STUB=\"r\";\nHEADING=\"c\";\nVALUES(\"r\")=";
  for (std::size_t i = 0; i < ROWS; ++i) {
    meta += (i ? ",\"r" : "\"r") + std::to_string(i) + "\"";
  }
  meta += ";\nVALUES(\"c\")=";
  for (std::size_t j = 0; j < COLS; ++j) {
    meta += (j ? ",\"c" : "\"c") + std::to_string(j) + "\"";
  }
  meta += ";\nDATA=";
  std::string body;
  std::string expected_rows;
  for (std::size_t k = 0; k < ROWS * COLS; ++k) {
    // 100000 + k stays six digits up to k = 20999, so every token has the same length.
    std::string value = std::to_string(100000 + k);  // six bytes each
    // A CRLF ends each row of 140 values; every other value is followed by one blank.
    body += value + (k % COLS == COLS - 1 ? "\r\n" : " ");
    // The stub dimension r varies slowest. k = 141 gives row r1, column c1.
    expected_rows += cftest::cat("r", std::to_string(k / COLS), ",c",
                                 std::to_string(k % COLS), ",", value, "\n");
  }
  // Tokens repeat every seven bytes, so shifts 0 to 6 put the boundary at every byte of a token
  // and its delimiter. Shift 7 repeats phase 0.
  for (std::size_t shift = 0; shift < 8; ++shift) {
    SCOPED_TRACE(shift);
    const std::string px = meta + std::string(shift, ' ') + "\n" + body;
    EXPECT_EQ(convert_ok(GetParam(), px), "r,c,value\n" + expected_rows);
  }
}

// ---------------------------------------------------------------------------
// Cell order (the odometer), without and with a filter.

using CellOrder = EntryTest;

// The last dimension varies fastest: in the first case value 4 is the fourth cell, (a1,b0).
TEST_P(CellOrder, LastDimensionVariesFastest) {
  const ConversionCase cases[] = {
      {"extents 2 and 3",
       "STUB=\"a\";\nHEADING=\"b\";\nVALUES(\"a\")=\"a0\",\"a1\";\n"
       "VALUES(\"b\")=\"b0\",\"b1\",\"b2\";\nDATA=\n1 2 3 4 5 6\n",
       lines({"a,b,value", "a0,b0,1", "a0,b1,2", "a0,b2,3", "a1,b0,4",
              "a1,b1,5", "a1,b2,6"})},
      {"extent 1 in the middle carries through",
       "STUB=\"a\",\"m\";\nHEADING=\"b\";\nVALUES(\"a\")=\"a0\",\"a1\";\n"
       "VALUES(\"b\")=\"b0\",\"b1\",\"b2\";\nDATA=\n1 2 3 4 5 6\n",
       lines({"a,m,b,value", "a0,m,b0,1", "a0,m,b1,2", "a0,m,b2,3", "a1,m,b0,4",
              "a1,m,b1,5", "a1,m,b2,6"})},
      {"three dimensions of two",
       "STUB=\"a\",\"b\";\nHEADING=\"c\";\nVALUES(\"a\")=\"a0\",\"a1\";\n"
       "VALUES(\"b\")=\"b0\",\"b1\";\nVALUES(\"c\")=\"c0\",\"c1\";\n"
       "DATA=\n1 2 3 4 5 6 7 8\n",
       lines({"a,b,c,value", "a0,b0,c0,1", "a0,b0,c1,2", "a0,b1,c0,3",
              "a0,b1,c1,4", "a1,b0,c0,5", "a1,b0,c1,6", "a1,b1,c0,7",
              "a1,b1,c1,8"})},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert_ok(GetParam(), c.px), c.expected);
  }
}

// Filtering drops rows but never reorders them. With a0 and b1,b2 kept, the values are 2 and 3, in
// data order.
TEST_P(CellOrder, FilterKeepsDataOrder) {
  const std::string px =
      "STUB=\"a\";\nHEADING=\"b\";\nVALUES(\"a\")=\"a0\",\"a1\";\n"
      "VALUES(\"b\")=\"b0\",\"b1\",\"b2\";\nDATA=\n1 2 3 4 5 6\n";
  EXPECT_EQ(
      convert_ok(GetParam(), px,
                 cftest::with_select({{"a", {"a0"}}, {"b", {"b1", "b2"}}})),
      lines({"a,b,value", "a0,b1,2", "a0,b2,3"}));
  EXPECT_EQ(convert_ok(GetParam(), px,
                       cftest::with_select({{"a", {"a1"}}, {"b", {"b0"}}})),
            lines({"a,b,value", "a1,b0,4"}));
}

// Every selection on a 2 x 3 x 2 cube (each dimension left out, or any
// subset of its positions, chosen by code for the first dimension and by
// label for the others) must give exactly the unfiltered rows whose
// positions are all kept.
TEST_P(CellOrder, EverySelectionMatchesTheUnfilteredRows) {
  // The extents match the three VALUES lists. Data values 10 to 21 fill the 12 cells in order.
  const std::size_t extents[] = {2, 3, 2};
  const std::string px =
      "STUB=\"p\",\"q\";\nHEADING=\"r\";\n"
      "VALUES(\"p\")=\"P0\",\"P1\";\nCODES(\"p\")=\"p0\",\"p1\";\n"
      "VALUES(\"q\")=\"q0\",\"q1\",\"q2\";\nVALUES(\"r\")=\"r0\",\"r1\";\n"
      "DATA=\n10 11 12 13 14 15 16 17 18 19 20 21\n";
  const std::string names[] = {"p", "q", "r"};
  // The positions are selected by these prefixes plus an index. For p that makes the codes p0 and
  // p1, not its labels P0 and P1.
  const std::string wanted_prefix[] = {"p", "q", "r"};
  // Choice per dimension: 0 = not in the select map, 1 + mask otherwise.
  const std::size_t choices[] = {1 + (1u << 2), 1 + (1u << 3), 1 + (1u << 2)};
  for (std::size_t c0 = 0; c0 < choices[0]; ++c0) {
    for (std::size_t c1 = 0; c1 < choices[1]; ++c1) {
      for (std::size_t c2 = 0; c2 < choices[2]; ++c2) {
        const std::size_t choice[] = {c0, c1, c2};
        cubeflat::SelectMap select;
        for (std::size_t d = 0; d < 3; ++d) {
          if (choice[d] == 0) continue;
          std::vector<std::string>& wanted = select[names[d]];
          for (std::size_t i = 0; i < extents[d]; ++i) {
            // >> binds tighter than &, so this tests bit i of the mask.
            if ((choice[d] - 1) >> i & 1u) {
              wanted.push_back(wanted_prefix[d] + std::to_string(i));
            }
          }
        }
        // A position is kept when its dimension is not filtered or its bit is set.
        auto kept = [&](std::size_t d, std::size_t i) {
          return choice[d] == 0 || ((choice[d] - 1) >> i & 1u) != 0;
        };
        std::string expected = "p,q,r,value\n";
        for (std::size_t k = 0; k < 12; ++k) {
          // Splits the cell index with the last dimension fastest. k = 7 gives i0 = 1, i1 = 0, i2
          // = 1, the row P1,q0,r1,17.
          const std::size_t i0 = k / 6, i1 = (k / 2) % 3, i2 = k % 2;
          if (kept(0, i0) && kept(1, i1) && kept(2, i2)) {
            expected += cftest::cat(
                "P", std::to_string(i0), ",q", std::to_string(i1), ",r",
                std::to_string(i2), ",", std::to_string(10 + k), "\n");
          }
        }
        SCOPED_TRACE(std::to_string(c0) + "/" + std::to_string(c1) + "/" +
                     std::to_string(c2));
        EXPECT_EQ(convert_ok(GetParam(), px, cftest::with_select(select)),
                  expected);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Select filter.

const char* const FILTER_PX =
    "STUB=\"region\",\"sex\";\n"
    "HEADING=\"year\";\n"
    "VALUES(\"region\")=\"North\",\"South\",\"East\";\n"
    "CODES(\"region\")=\"N\",\"S\",\"E\";\n"
    "VALUES(\"sex\")=\"men\",\"women\";\n"
    "VALUES(\"year\")=\"2020\",\"2021\";\n"
    "DATA=\n"
    "101 102 103 104\n"
    "105 106 107 108\n"
    "109 110 111 112;\n";

// Labels-only header for FILTER_PX; none of the filter tests switch codes on.
const char* const FILTER_HEADER = "region,sex,year,value";

// One filter run: the select map and the data rows that must remain, header excluded.
struct FilterCase {
  const char* name;
  cubeflat::SelectMap select;
  std::vector<std::string> rows;
};

using SelectFilter = EntryTest;

// Region is matched by code or label. Sex and year have no CODES, so their labels are their codes.
// Repeated wanted strings keep a row once. Keys are normalised: blanks and quotes around "region"
// are removed. An empty list for a dimension keeps no rows at all, while an empty map filters
// nothing.
TEST_P(SelectFilter, KeepsRowsWhoseCodeOrLabelIsWanted) {
  const FilterCase cases[] = {
      {"empty map is no filter",
       {},
       {"North,men,2020,101", "North,men,2021,102", "North,women,2020,103",
        "North,women,2021,104", "South,men,2020,105", "South,men,2021,106",
        "South,women,2020,107", "South,women,2021,108", "East,men,2020,109",
        "East,men,2021,110", "East,women,2020,111", "East,women,2021,112"}},
      {"by code",
       {{"region", {"S"}}},
       {"South,men,2020,105", "South,men,2021,106", "South,women,2020,107",
        "South,women,2021,108"}},
      {"by label",
       {{"region", {"South"}}},
       {"South,men,2020,105", "South,men,2021,106", "South,women,2020,107",
        "South,women,2021,108"}},
      {"code of one position and label of another",
       {{"region", {"N", "East"}}},
       {"North,men,2020,101", "North,men,2021,102", "North,women,2020,103",
        "North,women,2021,104", "East,men,2020,109", "East,men,2021,110",
        "East,women,2020,111", "East,women,2021,112"}},
      {"code and label of the same position",
       {{"region", {"S", "South", "S"}}},
       {"South,men,2020,105", "South,men,2021,106", "South,women,2020,107",
        "South,women,2021,108"}},
      {"key with surrounding blanks and quotes",
       {{" \"region\" ", {"E"}}},
       {"East,men,2020,109", "East,men,2021,110", "East,women,2020,111",
        "East,women,2021,112"}},
      {"dimension without CODES matches its labels",
       {{"sex", {"women"}}},
       {"North,women,2020,103", "North,women,2021,104", "South,women,2020,107",
        "South,women,2021,108", "East,women,2020,111", "East,women,2021,112"}},
      {"only the last position of the last dimension",
       {{"year", {"2021"}}},
       {"North,men,2021,102", "North,women,2021,104", "South,men,2021,106",
        "South,women,2021,108", "East,men,2021,110", "East,women,2021,112"}},
      {"first positions of two dimensions dropped",
       {{"region", {"S"}}, {"sex", {"women"}}},
       {"South,women,2020,107", "South,women,2021,108"}},
      {"three dimensions",
       {{"region", {"E", "N"}}, {"sex", {"men"}}, {"year", {"2020"}}},
       {"North,men,2020,101", "East,men,2020,109"}},
      {"empty wanted list keeps nothing", {{"sex", {}}}, {}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // FILTER_HEADER is a C string, so it is turned into a std::string before "\n" can be appended.
    std::string expected = std::string(FILTER_HEADER) + "\n";
    for (const std::string& row : c.rows) expected += row + "\n";
    EXPECT_EQ(convert_ok(GetParam(), FILTER_PX, cftest::with_select(c.select)),
              expected);
  }
}

// The cells of b0 are (a0,b0)=".", (a1,b0)=3 and (a2,b0)="\".\"". Without skip_empty the two
// markers give empty values; with it only a1's row remains.
TEST_P(SelectFilter, CombinesWithSkipEmpty) {
  const std::string px =
      "STUB=\"a\";\nHEADING=\"b\";\nVALUES(\"a\")=\"a0\",\"a1\",\"a2\";\n"
      "VALUES(\"b\")=\"b0\",\"b1\";\nDATA=\n. . 3 \".\" \".\" 6\n";
  Options o = cftest::with_select({{"b", {"b0"}}});
  EXPECT_EQ(convert_ok(GetParam(), px, o),
            lines({"a,b,value", "a0,b0,", "a1,b0,3", "a2,b0,"}));
  o.skip_empty = true;
  EXPECT_EQ(convert_ok(GetParam(), px, o), lines({"a,b,value", "a1,b0,3"}));
}

// "B" is the label of position 1 and the code of position 0, so both rows are kept.
TEST_P(SelectFilter, OneStringCanMatchACodeAndAnotherPositionsLabel) {
  const std::string px =
      "STUB=\"p\";\nVALUES(\"p\")=\"A\",\"B\",\"C\";\nCODES(\"p\")=\"B\",\"C\","
      "\"D\";\n"
      "DATA=\n1 2 3\n";
  EXPECT_EQ(convert_ok(GetParam(), px, cftest::with_select({{"p", {"B"}}})),
            lines({"p,value", "A,1", "B,2"}));
}

// u has CODES but no VALUES, so it has one position. It matches its name "u" or its first code
// "k1". "k2" names no position and is reported as unknown.
TEST_P(SelectFilter, DimensionWithoutValuesMatchesItsNameOrFirstCode) {
  const std::string px =
      "STUB=\"a\",\"u\";\nVALUES(\"a\")=\"x\",\"y\";\nCODES(\"u\")=\"k1\","
      "\"k2\";\n"
      "DATA=\n1 2\n";
  const std::string all = lines({"a,u,value", "x,u,1", "y,u,2"});
  EXPECT_EQ(convert_ok(GetParam(), px, cftest::with_select({{"u", {"u"}}})),
            all);
  EXPECT_EQ(convert_ok(GetParam(), px, cftest::with_select({{"u", {"k1"}}})),
            all);
  const Result r = run(GetParam(), px, cftest::with_select({{"u", {"k2"}}}));
  EXPECT_EQ(r.error, "select filter references unknown value(s): u=k2");
}

// " region" and "region" normalise to the same name. Only one of them is applied, and either may
// win. The test accepts the rows of either key and requires that no error is raised.
TEST_P(SelectFilter, KeysThatNormaliseToOneNameApplyOnlyOne) {
  const Result r =
      run(GetParam(), FILTER_PX,
          cftest::with_select({{"region", {"N"}}, {" region", {"S"}}}));
  ASSERT_FALSE(r.threw) << r.error;
  const std::string north =
      lines({FILTER_HEADER, "North,men,2020,101", "North,men,2021,102",
             "North,women,2020,103", "North,women,2021,104"});
  const std::string south =
      lines({FILTER_HEADER, "South,men,2020,105", "South,men,2021,106",
             "South,women,2020,107", "South,women,2021,108"});
  EXPECT_TRUE(r.csv == north || r.csv == south) << r.csv;
}

TEST_P(SelectFilter, LongListsOfUnknownValuesAreCutAfterTwenty) {
  // Builds prefix plus 100 + i, e.g. numbered("r", 0, 3) gives r100, r101, r102.
  const auto numbered = [](const char* prefix, int first, int count) {
    std::vector<std::string> items;
    for (int i = first; i < first + count; ++i) {
      items.push_back(std::string(prefix).append(std::to_string(100 + i)));
    }
    return items;
  };
  // Joins dim=item entries with ", ", as the error message lists them.
  const auto listed = [](const std::string& dim,
                         const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
      if (!text.empty()) text += ", ";
      text.append(dim).append("=").append(item);
    }
    return text;
  };
  const std::string prefix = "select filter references unknown value(s): ";
  // 21 unknown values plus a repeat of r100 and the matching label "North". Neither extra is
  // counted, leaving 20 listed and " and 1 more".
  std::vector<std::string> repeated = numbered("r", 0, 21);
  repeated.insert(repeated.begin() + 3, "r100");
  repeated.insert(repeated.begin() + 5, "North");
  struct Case {
    const char* name;
    cubeflat::SelectMap select;
    std::string message;
  };
  // Unknown values are listed in cube order of dimensions, and within one dimension in the
  // caller's order. In the last case, 15 region values come before 5 of year's 10, and the rest
  // become " and 5 more".
  const Case cases[] = {
      {"twenty: all listed",
       {{"region", numbered("r", 0, 20)}},
       prefix + listed("region", numbered("r", 0, 20))},
      {"twenty-five: the first twenty in the caller's order",
       {{"region", numbered("r", 0, 25)}},
       prefix + listed("region", numbered("r", 0, 20)) + " and 5 more"},
      {"a repeat and a match are not counted",
       {{"region", repeated}},
       prefix + listed("region", numbered("r", 0, 20)) + " and 1 more"},
      {"dimensions in cube order",
       {{"year", numbered("y", 0, 10)}, {"region", numbered("r", 0, 15)}},
       prefix + listed("region", numbered("r", 0, 15)) + ", " +
           listed("year", numbered("y", 0, 5)) + " and 5 more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = run(GetParam(), FILTER_PX, cftest::with_select(c.select));
    EXPECT_EQ(r.error, c.message);
  }
}

// Splits "select filter references unknown ..." into its two lists.
struct FilterMessage {
  // True only when the message parses fully and holds at least one of the two lists.
  bool well_formed = false;
  std::vector<std::string> dims;
  std::vector<std::string> values;
};

// Splits on ", ". The last piece runs to the end, because substr with npos - start takes all that
// remains. An empty string gives one empty item.
std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t sep = s.find(", ", start);
    items.push_back(s.substr(start, sep - start));
    if (sep == std::string::npos) return items;
    start = sep + 2;
  }
}

FilterMessage parse_filter_message(const std::string& message) {
  FilterMessage m;
  const std::string prefix = "select filter references unknown ";
  // Any other message leaves well_formed false.
  if (message.compare(0, prefix.size(), prefix) != 0) return m;
  std::string rest = message.substr(prefix.size());
  const std::string dims_tag = "dimension(s): ";
  const std::string values_tag = "value(s): ";
  if (rest.compare(0, dims_tag.size(), dims_tag) == 0) {
    // When there is no values section, end is npos, and the substr below takes the rest of the
    // text as the dimension list.
    const std::size_t end = rest.find("; " + values_tag);
    m.dims = split_list(rest.substr(dims_tag.size(), end - dims_tag.size()));
    // Skipping "; " leaves rest starting with "value(s): " for the next check.
    rest = end == std::string::npos ? "" : rest.substr(end + 2);
  }
  if (rest.compare(0, values_tag.size(), values_tag) == 0) {
    m.values = split_list(rest.substr(values_tag.size()));
    rest.clear();
  }
  // Text left over means the message has an unexpected shape.
  m.well_formed = rest.empty() && !(m.dims.empty() && m.values.empty());
  return m;
}

struct FilterErrorCase {
  const char* name;
  cubeflat::SelectMap select;
  // A set, because the order of unknown dimensions is not checked.
  std::set<std::string> dims;
  // Unmatched values grouped by dimension, groups in dimension order.
  std::vector<std::pair<std::string, std::set<std::string>>> value_groups;
};

// Unknown dimensions are compared as a set, and the size check catches one listed twice. Unmatched
// values must come in one group per dimension, in cube order, with no value twice. The order
// inside a group is free. An unknown dimension's wanted values are never reported.
TEST_P(SelectFilter, ErrorListsEveryUnknownNameAndValue) {
  const FilterErrorCase cases[] = {
      {"one unknown dimension; its values are not reported",
       {{"regoin", {"N", "zz"}}},
       {"regoin"},
       {}},
      {"one unmatched value", {{"region", {"99"}}}, {}, {{"region", {"99"}}}},
      {"unknown key shown normalised", {{" \"regoin\";", {}}}, {"regoin"}, {}},
      {"wanted strings are not trimmed",
       {{"region", {" N", "N"}}},
       {},
       {{"region", {" N"}}}},
      {"a code of another dimension does not match",
       {{"sex", {"N", "men"}}},
       {},
       {{"sex", {"N"}}}},
      {"several of each, grouped by dimension order",
       {{"year", {"1999", "2020"}},
        {"regoin", {"N"}},
        {"region", {"98", "N", "99", "North"}},
        {"yaer", {}},
        {"sex", {"men"}}},
       {"regoin", "yaer"},
       {{"region", {"98", "99"}}, {"year", {"1999"}}}},
  };
  for (const FilterErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = run(GetParam(), FILTER_PX, cftest::with_select(c.select));
    ASSERT_TRUE(r.threw);
    // header_before_filter_error gives the output expected for this entry when the filter error
    // comes after the header.
    EXPECT_EQ(r.csv, header_before_filter_error(GetParam(), FILTER_HEADER))
        << "a stream gets the header before the filter is resolved; a file "
           "is not even created";
    const FilterMessage m = parse_filter_message(r.error);
    // Stops here, since the lists below are only meaningful for a parsed message.
    ASSERT_TRUE(m.well_formed) << r.error;
    EXPECT_EQ(std::set<std::string>(m.dims.begin(), m.dims.end()), c.dims)
        << r.error;
    EXPECT_EQ(m.dims.size(), c.dims.size()) << r.error;
    std::vector<std::pair<std::string, std::set<std::string>>> groups;
    for (const std::string& v : m.values) {
      const std::size_t eq = v.find('=');
      ASSERT_NE(eq, std::string::npos) << r.error;
      const std::string dim = v.substr(0, eq);
      // A new group starts whenever the dimension changes. A dimension listed in two separate runs
      // would form two groups and fail the comparison below.
      if (groups.empty() || groups.back().first != dim)
        groups.push_back({dim, {}});
      // insert returns false on a repeat, which flags a value reported twice.
      EXPECT_TRUE(groups.back().second.insert(v.substr(eq + 1)).second)
          << "reported twice: " << v;
    }
    EXPECT_EQ(groups, c.value_groups) << r.error;
  }
}

// Shows the exact format: unknown dimensions first, then "; value(s): " and dim=value entries. A
// matched wanted value such as "S" is not listed.
TEST_P(SelectFilter, ExactMessages) {
  struct Case {
    const char* name;
    cubeflat::SelectMap select;
    std::string message;
  };
  const Case cases[] = {
      {"unknown dimension",
       {{"regoin", {"N"}}},
       "select filter references unknown dimension(s): regoin"},
      {"unmatched value",
       {{"region", {"99", "S"}}},
       "select filter references unknown value(s): region=99"},
      {"both",
       {{"regoin", {}}, {"region", {"99"}}},
       "select filter references unknown dimension(s): regoin; value(s): "
       "region=99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = run(GetParam(), FILTER_PX, cftest::with_select(c.select));
    EXPECT_TRUE(r.threw);
    EXPECT_EQ(r.error, c.message);
    EXPECT_EQ(r.csv, header_before_filter_error(GetParam(), FILTER_HEADER));
  }
}

// Adds 23 unknown dimensions next to one unmatched value. Only twenty dimensions are listed, then
// " and 3 more", and the values section follows that.
TEST_P(SelectFilter, LongListsOfUnknownDimensionsAreCutAfterTwenty) {
  cubeflat::SelectMap select{{"region", {"zz"}}};
  for (int i = 0; i < 23; ++i) select["dim" + std::to_string(i)] = {};
  const Result r = run(GetParam(), FILTER_PX, cftest::with_select(select));
  const std::string tail = "; value(s): region=zz";
  const std::string more = " and 3 more";
  // Makes sure the message is long enough for the substr below to cut off both endings.
  ASSERT_GT(r.error.size(), tail.size() + more.size()) << r.error;
  ASSERT_TRUE(r.error.ends_with(more + tail)) << r.error;
  // Removes " and 3 more" and the values section, leaving a message holding only the dimension
  // list.
  const FilterMessage m = parse_filter_message(
      r.error.substr(0, r.error.size() - more.size() - tail.size()));
  ASSERT_TRUE(m.well_formed) << r.error;
  EXPECT_EQ(std::set<std::string>(m.dims.begin(), m.dims.end()).size(), 20u)
      << r.error;
  // Each listed name must be one of the caller's keys.
  for (const std::string& dim : m.dims) EXPECT_EQ(select.count(dim), 1u);
}

// With no dimensions, both keys are unknown dimensions, and the value "x" of key a is not
// reported.
TEST_P(SelectFilter, FileWithoutDimensionsReportsEveryKey) {
  const Result r = run(GetParam(), "DATA=\n5\n",
                       cftest::with_select({{"a", {"x"}}, {"b", {}}}));
  ASSERT_TRUE(r.threw);
  EXPECT_EQ(r.csv, header_before_filter_error(GetParam(), ",value"));
  const FilterMessage m = parse_filter_message(r.error);
  ASSERT_TRUE(m.well_formed) << r.error;
  // A multiset, so a key listed twice would fail.
  EXPECT_EQ(std::multiset<std::string>(m.dims.begin(), m.dims.end()),
            (std::multiset<std::string>{"a", "b"}));
  EXPECT_TRUE(m.values.empty()) << r.error;
}

// ---------------------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(AllEntries, WorkedExample,
                         testing::ValuesIn(cftest::ALL_ENTRIES),
                         cftest::entry_param_name);
// Like WorkedExample above, each suite runs once for every entry in cftest::ALL_ENTRIES, named by
// cftest::entry_param_name.
INSTANTIATE_TEST_SUITE_P(AllEntries, ColumnFlags,
                         testing::ValuesIn(cftest::ALL_ENTRIES),
                         cftest::entry_param_name);
INSTANTIATE_TEST_SUITE_P(AllEntries, Metadata,
                         testing::ValuesIn(cftest::ALL_ENTRIES),
                         cftest::entry_param_name);
INSTANTIATE_TEST_SUITE_P(AllEntries, LayoutErrors,
                         testing::ValuesIn(cftest::ALL_ENTRIES),
                         cftest::entry_param_name);
INSTANTIATE_TEST_SUITE_P(AllEntries, DataSection,
                         testing::ValuesIn(cftest::ALL_ENTRIES),
                         cftest::entry_param_name);
INSTANTIATE_TEST_SUITE_P(AllEntries, ChunkBoundaries,
                         testing::ValuesIn(cftest::ALL_ENTRIES),
                         cftest::entry_param_name);
INSTANTIATE_TEST_SUITE_P(AllEntries, CellOrder,
                         testing::ValuesIn(cftest::ALL_ENTRIES),
                         cftest::entry_param_name);
INSTANTIATE_TEST_SUITE_P(AllEntries, SelectFilter,
                         testing::ValuesIn(cftest::ALL_ENTRIES),
                         cftest::entry_param_name);

}  // namespace
