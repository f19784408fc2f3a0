// PX syntax as statistics offices and their tools write it: a byte-order
// mark, statements sharing a line, empty quoted items, quoted texts split
// over lines, HEADING written before STUB; and the limits that keep a runaway
// input from growing memory. Every case runs through every entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>

#include "test_support.h"

namespace {

using namespace std::string_literals;
using cftest::convert_ok;
using cftest::Entry;
using cftest::EntryTest;
using cftest::lines;
using cftest::Options;
using cftest::Result;
using cftest::run;

// These are the three bytes of the UTF-8 byte-order mark, which only count as a mark at the very
// start of the input.
const std::string BOM = "\xEF\xBB\xBF";

struct SyntaxCase {
  const char* name;
  std::string px;
  std::string expected;
  // When codes is true, include_codes gives each dimension a _code and a _label column, as in
  // "a_code,a_label,value".
  bool codes = false;
};

Options with_codes(bool codes) {
  Options o;
  o.include_codes = codes;
  return o;
}

void expect_conversions(Entry entry, const SyntaxCase* begin,
                        const SyntaxCase* end) {
  for (const SyntaxCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    // SCOPED_TRACE names the case in any failure, and with_codes builds fresh Options for each
    // case.
    EXPECT_EQ(convert_ok(entry, c->px, with_codes(c->codes)), c->expected);
  }
}

using PxSyntax = EntryTest;

TEST_P(PxSyntax, ByteOrderMarkAtTheStartIsSkipped) {
  const SyntaxCase cases[] = {
      {"before the first statement",
       BOM + "STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\";\nDATA=\n1 2\n",
       lines({"a,value", "x,1", "y,2"})},
      {"before DATA= on the first line", BOM + "DATA=5",
       lines({",value", ",5"})},
      {"with CRLF lines",
       BOM + "STUB=\"a\";\r\nVALUES(\"a\")=\"x\",\"y\";\r\nDATA=\r\n1 2\r\n",
       lines({"a,value", "x,1", "y,2"})},
      // Anywhere else the three bytes are text, as before.
      {"a second mark is text", BOM + BOM + "STUB=\"a\";\nDATA=\n5\n",
       lines({",value", ",5"})},
      {"at the start of a later line",
       "STUB=\"a\";\n" + BOM + "VALUES(\"a\")=\"x\",\"y\";\nDATA=\n5\n",
       lines({"a,value", "a,5"})},
      {"inside a name", "STUB=\"" + BOM + "a\";\nDATA=\n5\n",
       lines({BOM + "a,value", BOM + "a,5"})},
      {"the first two bytes only", "\xEF\xBBSTUB=\"a\";\nDATA=\n5\n",
       lines({",value", ",5"})},
  };
  // GetParam() is the entry under test, so the same cases run through every entry given at
  // instantiation.
  expect_conversions(GetParam(), std::begin(cases), std::end(cases));
}

TEST_P(PxSyntax, SemicolonEndsAStatementAnywhereOnTheLine) {
  const SyntaxCase cases[] = {
      {"STUB and HEADING on one line",
       "STUB=\"region\",\"sex\";HEADING=\"year\";\n"
       "VALUES(\"region\")=\"N\",\"S\";VALUES(\"sex\")=\"m\",\"w\";"
       "VALUES(\"year\")=\"2020\";\nDATA=\n1 2 3 4\n",
       lines({"region,sex,year,value", "N,m,2020,1", "N,w,2020,2", "S,m,2020,3",
              "S,w,2020,4"})},
      {"blanks after the semicolon are not part of the next statement",
       "STUB=\"a\"; \t VALUES(\"a\")=\"x\",\"y\";  CODES(\"a\")=\"1\",\"2\";\n"
       "DATA=\n1 2\n",
       lines({"a_code,a_label,value", "1,x,1", "2,y,2"}), true},
      {"the whole file on one line",
       "STUB=\"a\";HEADING=\"b\";VALUES(\"a\")=\"x\",\"y\";VALUES(\"b\")=\"p\";"
       "DATA=1 2",
       lines({"a,b,value", "x,p,1", "y,p,2"})},
      {"DATA= after a semicolon and blanks, values on that line",
       "STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\",\"z\"; \t DATA=1 2\n3\n",
       lines({"a,value", "x,1", "y,2", "z,3"})},
      {"text after the last semicolon goes on to the next line",
       "STUB=\"a\";VALUES(\"a\")=\"x\",\n\"y\";\nDATA=\n1 2\n",
       lines({"a,value", "x,1", "y,2"})},
      {"a semicolon inside quotes ends nothing",
       "VALUES(\"a\")=\"x;y\",\"z;\";STUB=\"a\";\nDATA=1 2",
       lines({"a,value", "x;y,1", "z,2"})},
      {"DATA= after a semicolon inside quotes is text",
       "NOTE=\"a; DATA=1\";STUB=\"a\";\nDATA=\n5\n", lines({"a,value", "a,5"})},
      {"DATA= not right after the blanks is text",
       "STUB=\"a\"; xDATA=1;\nDATA=\n5\n", lines({"a,value", "a,5"})},
      {"a string opened on an earlier line, closed before the semicolon",
       "NOTE=\"two\nlines\";STUB=\"a\";VALUES(\"a\")=\"x\";\nDATA=\n5\n",
       lines({"a,value", "x,5"})},
      {"empty statements between semicolons", "STUB=\"a\";;; ;\nDATA=5",
       lines({"a,value", "a,5"})},
  };
  expect_conversions(GetParam(), std::begin(cases), std::end(cases));
}

TEST_P(PxSyntax, EmptyQuotedItemIsAPosition) {
  const SyntaxCase cases[] = {
      {"empty label in the middle",
       "STUB=\"a\";\nVALUES(\"a\")=\"x\",\"\",\"y\";\nDATA=\n1 2 3\n",
       lines({"a,value", "x,1", ",2", "y,3"})},
      {"blank label", "STUB=\"a\";\nVALUES(\"a\")=\" \",\"y\";\nDATA=\n1 2\n",
       lines({"a,value", ",1", "y,2"})},
      {"empty label last",
       "STUB=\"a\";\nVALUES(\"a\")=\"x\",\"\";\nDATA=\n1 2\n",
       lines({"a,value", "x,1", ",2"})},
      {"empty code",
       "STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\";\nCODES(\"a\")=\"\",\"k\";\n"
       "DATA=\n1 2\n",
       lines({"a_code,a_label,value", ",x,1", "k,y,2"}), true},
      {"empty dimension name in STUB and HEADING",
       "STUB=\"a\",\"\";\nHEADING=\"\";\nVALUES(\"a\")=\"x\";\nDATA=\n5\n",
       lines({"a,,,value", "x,,,5"})},
      // Pieces without quotes that trim to nothing are still no items.
      {"unquoted empty pieces are dropped",
       "STUB=\"a\";\nVALUES(\"a\")=x,,y, ;\nDATA=\n1 2\n",
       lines({"a,value", "x,1", "y,2"})},
      {"trailing comma before the semicolon adds nothing",
       "STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\";\nCODES(\"a\")=\"1\",\"2\",;\n"
       "DATA=\n1 2\n",
       lines({"a_code,a_label,value", "1,x,1", "2,y,2"}), true},
  };
  expect_conversions(GetParam(), std::begin(cases), std::end(cases));
}

TEST_P(PxSyntax, QuotedTextSplitOverLinesIsJoined) {
  const SyntaxCase cases[] = {
      {"label in two parts",
       "STUB=\"r\";\nVALUES(\"r\")=\"North\",\"South, \"\n\"coast\";\n"
       "DATA=\n1 2\n",
       lines({"r,value", "North,1", "\"South, coast\",2"})},
      {"CRLF between the parts",
       "STUB=\"r\";\r\nVALUES(\"r\")=\"South, \"\r\n\"coast\",\"North\";\r\n"
       "DATA=\r\n1 2\r\n",
       lines({"r,value", "\"South, coast\",1", "North,2"})},
      {"three parts, tabs and blanks between",
       "STUB=\"r\";\nVALUES(\"r\")=\"a \"\t\"b \"  \n  \"c\";\nDATA=\n1\n",
       lines({"r,value", "a b c,1"})},
      {"dimension name in parts, found by VALUES",
       "STUB=\"long \"\n\"name\";\nVALUES(\"long name\")=\"x\",\"y\";\n"
       "DATA=\n1 2\n",
       lines({"long name,value", "x,1", "y,2"})},
      {"code in parts",
       "STUB=\"r\";\nVALUES(\"r\")=\"x\";\nCODES(\"r\")=\"K\"\n\"1\";\nDATA="
       "\n5\n",
       lines({"r_code,r_label,value", "K1,x,5"}), true},
      {"doubled quote is not a split",
       "STUB=\"r\";\nVALUES(\"r\")=\"say \"\"hi\"\"\";\nDATA=\n5\n",
       lines({"r,value", "\"say \"\"\"\"hi\",5"})},
      {"text between the parts keeps them apart",
       "STUB=\"r\";\nVALUES(\"r\")=\"a\" - \"b\";\nDATA=\n5\n",
       lines({"r,value", "\"a\"\" - \"\"b\",5"})},
  };
  expect_conversions(GetParam(), std::begin(cases), std::end(cases));
}

TEST_P(PxSyntax, DimensionsAreStubThenHeadingWhateverTheOrder) {
  const SyntaxCase cases[] = {
      {"HEADING before STUB",
       "HEADING=\"h\";\nSTUB=\"s\";\nVALUES(\"s\")=\"s1\",\"s2\";\n"
       "VALUES(\"h\")=\"h1\",\"h2\";\nDATA=\n1 2 3 4\n",
       lines({"s,h,value", "s1,h1,1", "s1,h2,2", "s2,h1,3", "s2,h2,4"})},
      {"STUB, HEADING, STUB",
       "STUB=\"a\";\nHEADING=\"h\";\nSTUB=\"b\";\nVALUES(\"a\")=\"a1\",\"a2\";"
       "\n"
       "VALUES(\"h\")=\"h1\",\"h2\";\nDATA=\n1 2 3 4\n",
       lines({"a,b,h,value", "a1,b,h1,1", "a1,b,h2,2", "a2,b,h1,3",
              "a2,b,h2,4"})},
      {"HEADING only", "HEADING=\"h\";\nVALUES(\"h\")=\"h1\",\"h2\";\nDATA=1 2",
       lines({"h,value", "h1,1", "h2,2"})},
  };
  expect_conversions(GetParam(), std::begin(cases), std::end(cases));
}

// ---------------------------------------------------------------------------
// Limits. A stream buffer that makes its bytes as they are read keeps the
// tests' own memory small.

// `head`, then `count` copies of `unit`, then `tail`.
class PatternBuf : public std::streambuf {
 public:
  PatternBuf(std::string head, std::string unit, std::size_t count,
             std::string tail)
      : head_(std::move(head)), count_(count), tail_(std::move(tail)) {
    // The block holds whole units, about 64 KiB: a unit "x" gives 65536 per block, and a unit of
    // 1024 bytes gives 64. The max of 1 keeps one unit even when a unit is longer than 65536
    // bytes.
    per_block_ = std::max<std::size_t>(1, 65536 / unit.size());
    for (std::size_t i = 0; i < per_block_; ++i) block_ += unit;
    unit_size_ = unit.size();
  }

 protected:
  int_type underflow() override {
    // While the get area still has bytes, the same character is returned without reading further.
    if (gptr() != nullptr && gptr() < egptr()) {
      return traits_type::to_int_type(*gptr());
    }
    // current_ is refilled only once its bytes are used up, so the pointers handed to setg stay
    // valid for as long as they are read.
    current_.clear();
    if (!head_.empty()) {
      // head_ is swapped out and left empty, so it is served exactly once.
      current_.swap(head_);
    } else if (count_ > 0) {
      // The last block may be partial. For 64 MiB - 8 units of "x", there are 1023 full blocks of
      // 65536 and then one of 65528 units.
      const std::size_t units = std::min(count_, per_block_);
      // Copying units × unit_size_ bytes from block_ never splits a unit.
      current_.assign(block_, 0, units * unit_size_);
      count_ -= units;
    } else if (!tail_.empty()) {
      current_.swap(tail_);
    } else {
      return traits_type::eof();
    }
    setg(current_.data(), current_.data(), current_.data() + current_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::string head_;
  std::string block_;  // whole units, about 64 KiB
  std::size_t per_block_ = 1;
  std::size_t unit_size_ = 1;
  // count_ holds the units not yet served.
  std::size_t count_;
  std::string tail_;
  std::string current_;
};

constexpr std::size_t MIB = std::size_t{1} << 20;

Result convert_pattern(const std::string& head, const std::string& unit,
                       std::size_t count, const std::string& tail) {
  // The stream is read while buf is alive on this frame, so only about one block of the input
  // exists at a time.
  PatternBuf buf(head, unit, count, tail);
  std::istream in(&buf);
  return cftest::convert_stream(in);
}

TEST(Limits, MetadataLineOrStatementUpTo64MiB) {
  const std::string too_long = "Metadata line or statement longer than 64 MiB";
  struct Case {
    const char* name;
    std::string head;
    std::string unit;
    std::size_t count;
    std::string error;
  };
  const Case cases[] = {
      // NOTE=" and "; make 8 bytes.
      {"a line of exactly 64 MiB", "NOTE=\"", "x", 64 * MIB - 8, ""},
      // The place is where the runaway line or statement began.
      {"a line one byte longer", "NOTE=\"", "x", 64 * MIB - 7,
       too_long + " (line 1, column 1)"},
      {"a string of lines, joined by spaces, longer", "NOTE=\"",
       std::string(1023, 'x') + "\n", 65 * 1024,
       too_long + " (unterminated quote opened on line 1) (line 1, column 1)"},
      {"a line longer inside a quote opened on it", "T=\"t\";\nNOTE=\"", "x",
       64 * MIB,
       too_long + " (unterminated quote opened on line 2) (line 2, column 1)"},
      {"a statement begun after another on its line", "T=\"t\"; NOTE=\"",
       std::string(1023, 'x') + "\n", 65 * 1024,
       too_long + " (unterminated quote opened on line 1) (line 1, column 8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = convert_pattern(c.head, c.unit, c.count, "\";\nDATA=5");
    EXPECT_EQ(r.error, c.error);
    // A failing case must write no CSV at all, because the error comes before the header row. A
    // passing case gives the table of one empty column holding 5.
    EXPECT_EQ(r.csv, c.error.empty() ? lines({",value", ",5"}) : "");
  }
}

// Statements without end (a stream, a small compressed file) stop at a
// section of 256 MiB, whatever their lines.
TEST(Limits, MetadataSectionUpTo256MiB) {
  // Lines of 1 KiB: NOTE=" and "; and the line end make 9 bytes.
  const std::string line = "NOTE=\"" + std::string(1015, 'x') + "\";\n";
  // With "DATA=" (5 bytes), just under the limit.
  const Result ok = convert_pattern("", line, 256 * 1024 - 1, "DATA=5");
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.csv, lines({",value", ",5"}));
  const Result too_long = convert_pattern("", line, 256 * 1024 + 1, "DATA=5");
  // The place is the line that passed the limit.
  EXPECT_EQ(too_long.error,
            "Metadata section longer than 256 MiB (line 262145, column 1)");
  EXPECT_EQ(too_long.csv, "");
}

TEST(Limits, DataValueUpTo1MiB) {
  const std::string head = "STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\";\nDATA=\n1 ";
  // The second value is exactly 1 MiB of 7s and is accepted.
  const Result ok = convert_pattern(head, "7", MIB, "");
  EXPECT_FALSE(ok.threw) << ok.error;
  EXPECT_EQ(ok.csv, "a,value\nx,1\ny," + std::string(MIB, '7') + "\n");
  // The place is where the value begins.
  const Result too_long = convert_pattern(head, "7", MIB + 1, "");
  EXPECT_EQ(too_long.error, "Data value longer than 1 MiB (line 4, column 3)");
  EXPECT_EQ(too_long.csv, lines({"a,value", "x,1"}));
  // Also after the last cell, where the values are only counted.
  const Result counted = convert_pattern(head + "2 ", "7", 3 * MIB, "");
  EXPECT_EQ(counted.error, "Data value longer than 1 MiB (line 4, column 5)");
  EXPECT_EQ(counted.csv, lines({"a,value", "x,1", "y,2"}));
}

TEST(Limits, PathConversionOfDevZeroEndsInAnError) {
  // /dev/zero yields zero bytes without end and no line end, so the first line runs into the 64
  // MiB limit.
  if (!std::filesystem::exists("/dev/zero")) GTEST_SKIP();
  cftest::TempDir dir;
  const std::string out = dir.file("out.csv");
  try {
    cubeflat::convert("/dev/zero", out, false, true, false, {});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Metadata line or statement longer than 64 MiB (line 1, "
                 "column 1)");
  }
  // The output path must not exist after the metadata error.
  EXPECT_FALSE(std::filesystem::exists(out));
}

// Each PxSyntax test runs once per entry in ALL_ENTRIES, named by entry_param_name.
INSTANTIATE_TEST_SUITE_P(AllEntries, PxSyntax,
                         testing::ValuesIn(cftest::ALL_ENTRIES),
                         cftest::entry_param_name);

}  // namespace
