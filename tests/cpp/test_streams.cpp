// The stream entry's contract with the caller's streams: where reading
// starts, no flushing, no look at the output's state, read errors, and
// independent conversions running at the same time.
#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using cftest::convert_until_read_error;
using cftest::lines;

const char* const SMALL_PX =
    "STUB=\"region\";\nHEADING=\"year\";\n"
    "VALUES(\"region\")=\"North\",\"South\";\n"
    "CODES(\"region\")=\"N\",\"S\";\n"
    "VALUES(\"year\")=\"2020\",\"2021\";\n"
    "DATA=\n1 2 3 4;\n";

const std::string SMALL_CSV =
    lines({"region,year,value", "North,2020,1", "North,2021,2", "South,2020,3",
           "South,2021,4"});

void convert_default(std::istream& in, std::ostream& out) {
  cubeflat::convert_stream_binary(in, out, false, true, false, {});
}

TEST(StreamEntry, ReadsFromTheCurrentPosition) {
  const std::string skipped = "STUB=\"ignored\";\nDATA=\n9 9 9\n";
  std::istringstream in(skipped + SMALL_PX);
  in.seekg(static_cast<std::streamoff>(skipped.size()));
  std::ostringstream out;
  convert_default(in, out);
  EXPECT_EQ(out.str(), SMALL_CSV);
}

TEST(StreamEntry, NeverFlushesTheOutput) {
  // Large enough that the engine's own output blocks fill up several times.
  std::string px = "STUB=\"r\";\nVALUES(\"r\")=";
  std::string expected = "r,value\n";
  for (int i = 0; i < 50000; ++i) {
    px += (i ? ",\"r" : "\"r") + std::to_string(i) + "\"";
    expected += cftest::cat("r", std::to_string(i), ",",
                            std::to_string(7000000 + i), "\n");
  }
  px += ";\nDATA=\n";
  for (int i = 0; i < 50000; ++i) px += std::to_string(7000000 + i) + " ";
  cftest::CountingSyncBuf buf;
  std::ostream out(&buf);
  std::istringstream in(px);
  convert_default(in, out);
  EXPECT_EQ(buf.sync_calls, 0);
  EXPECT_EQ(buf.str(), expected);
}

TEST(StreamEntry, DoesNotLookAtTheOutputState) {
  std::istringstream in(SMALL_PX);
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_NO_THROW(convert_default(in, out));
}

TEST(StreamEntry, InputAtItsEndOrFailedHasNoData) {
  const struct {
    const char* name;
    void (*spoil)(std::istringstream&);
  } cases[] = {
      {"at end", [](std::istringstream& in) { in.seekg(0, std::ios::end); }},
      {"failbit set",
       [](std::istringstream& in) { in.setstate(std::ios::failbit); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(SMALL_PX);
    c.spoil(in);
    std::ostringstream out;
    try {
      convert_default(in, out);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "DATA= section not found in PX file");
    }
    EXPECT_EQ(out.str(), "");
  }
}

// A `rows` x 100 cube with only its first `n` values present.
std::string partial_cube(std::size_t n, std::string* expected,
                         std::size_t rows = 100) {
  std::string px = "STUB=\"a\";\nHEADING=\"b\";\nVALUES(\"a\")=";
  std::string vb;
  for (std::size_t i = 0; i < 100; ++i) {
    if (i < rows) px += (i ? ",\"a" : "\"a") + std::to_string(i) + "\"";
    vb += (i ? ",\"b" : "\"b") + std::to_string(i) + "\"";
  }
  px += ";\nVALUES(\"b\")=" + vb + ";\nDATA=\n";
  *expected = "a,b,value\n";
  for (std::size_t k = 0; k < n; ++k) {
    const std::string v = "v" + std::to_string(k);
    px += v + (k % 100 == 99 ? "\n" : " ");
    *expected += "a" + std::to_string(k / 100) + ",b" +
                 std::to_string(k % 100) + "," + v + "\n";
  }
  return px;
}

TEST(ReadErrors, FailAfterKeepingTheRowsAlreadyWritten) {
  std::string expected;
  // The values fill less than one block; the read error comes in a later
  // block, after a long run of blanks.
  std::string px = partial_cube(5000, &expected);
  px += std::string(100000, ' ');
  for (const std::size_t step :
       {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(step);
    const cftest::Result r = convert_until_read_error(px, step);
    EXPECT_TRUE(r.threw);
    EXPECT_EQ(r.error, "Failed to read input file");
    EXPECT_EQ(r.csv, expected);
  }
}

TEST(ReadErrors, FailInTheFirstBlockOfData) {
  const std::string cases[] = {
      "STUB=\"d\";\nVALUES(\"d\")=\"x\",\"y\",\"z\",\"w\";\nDATA=\n1 2 3 ",
      "STUB=\"d\";\nVALUES(\"d\")=\"x\",\"y\",\"z\",\"w\";\nDATA=1 2 3 ",
      "STUB=\"d\";\nVALUES(\"d\")=\"x\",\"y\",\"z\",\"w\";\nDATA=\n",
      "STUB=\"d\";\nVALUES(\"d\")=\"x\",\"y\",\"z\",\"w\";\nDATA=",
  };
  const std::string full = lines({"d,value", "x,1", "y,2", "z,3"});
  for (const std::string& px : cases) {
    for (const std::size_t step :
         {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
      SCOPED_TRACE(testing::PrintToString(px) + " step " +
                   std::to_string(step));
      const cftest::Result r = convert_until_read_error(px, step);
      EXPECT_TRUE(r.threw);
      EXPECT_EQ(r.error, "Failed to read input file");
      // Whatever was written before the error stays: some leading part of
      // the table (how much depends on the reads).
      EXPECT_EQ(full.compare(0, r.csv.size(), r.csv), 0) << r.csv;
    }
  }
}

// The rest of the input is read also once the cube is complete (it must hold
// no further value), so a read error there still fails the conversion, after
// the whole table.
TEST(ReadErrors, ReachedAlsoWhenTheCubeIsCompleteFirst) {
  std::string px = "STUB=\"d\";\nVALUES(\"d\")=\"x\",\"y\";\nDATA=\n1 2 ";
  px += std::string(3 * 65536, ' ');
  const cftest::Result r = convert_until_read_error(px, 7);
  EXPECT_TRUE(r.threw);
  EXPECT_EQ(r.error, "Failed to read input file");
  EXPECT_EQ(r.csv, lines({"d,value", "x,1", "y,2"}));
}

TEST(StreamEntry, ConversionsInParallelDoNotInterfere) {
  std::vector<std::string> inputs;
  std::vector<std::string> expected;
  for (int t = 0; t < 4; ++t) {
    std::string e;
    const std::size_t rows = 20 + 10 * static_cast<std::size_t>(t);
    inputs.push_back(partial_cube(rows * 100, &e, rows));
    expected.push_back(e);
  }
  std::vector<int> mismatches(inputs.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        std::istringstream in(inputs[t]);
        std::ostringstream out;
        convert_default(in, out);
        if (out.str() != expected[t]) ++mismatches[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  }
}

}  // namespace
