// Inputs the fuzz target (fuzz/fuzz_convert.cpp) found to break the engine,
// each kept as the smallest case that showed the fault.
#include <gtest/gtest.h>

#include <cstddef>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using cftest::convert_until_read_error;
using cftest::lines;

// A token still open when a read fails was cut short: the bytes of the failed
// read are gone. It used to be written as the cell's value ("12345" became
// "123") before the read error was raised.
TEST(Regressions, TokenCutByAReadErrorIsNotWritten) {
  const std::string head =
      "HEADING=\"h\";\nVALUES(\"h\")=\"a\",\"b\";\nDATA=\n";
  struct Case {
    const char* name;
    std::string data;  // the data section; the read after it fails
  };
  const Case cases[] = {
      // the token starts 3 bytes before the 65536-byte read boundary
      {"across the boundary", std::string(65533, ' ') + "12345"},
      // the token fills the whole first read and goes on
      {"longer than a read", std::string(70000, '7')},
      // complete first value, the second cut
      {"after a full row", "1 " + std::string(65531, ' ') + "23456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t step : {std::size_t{7}, std::size_t{65536}}) {
      SCOPED_TRACE("step " + std::to_string(step));
      const cftest::Result r = convert_until_read_error(head + c.data, step);
      EXPECT_TRUE(r.threw);
      EXPECT_EQ(r.error, "Failed to read input file");
      const std::string expected =
          c.data[0] == '1' ? lines({"h,value", "a,1"}) : lines({"h,value"});
      EXPECT_EQ(r.csv, expected);
    }
  }
}

// A dimension without VALUES has one position whatever its CODES hold, but
// kept the whole list as its codes: JSON-stat wrote a category per code and
// read a label past the one there is, and info() listed codes the table
// does not have.
TEST(Regressions, CodesWithoutValuesGiveOneCode) {
  const std::string px =
      "STUB=\"a\",\"b\";\nVALUES(\"a\")=\"x\",\"y\";\n"
      "CODES(\"b\")=\"k1\",\"k2\";\nDATA=\n1 2\n";
  cubeflat::Options options;
  options.format = cubeflat::Options::Format::jsonstat;
  std::istringstream in(px);
  std::ostringstream out;
  cubeflat::convert_stream_binary(in, out, options);
  EXPECT_NE(out.str().find("\"size\":[2,1]"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("\"b\":{\"label\":\"b\",\"category\":{"
                           "\"index\":[\"k1\"],\"label\":{\"k1\":\"b\"}}}"),
            std::string::npos)
      << out.str();

  std::istringstream again(px);
  const cubeflat::Info info = cubeflat::info(again, cubeflat::Options{});
  ASSERT_EQ(info.dimensions.size(), 2u);
  EXPECT_EQ(info.dimensions[1].codes, std::vector<std::string>{"k1"});
  EXPECT_EQ(info.dimensions[1].labels, std::vector<std::string>{"b"});
}

}  // namespace
