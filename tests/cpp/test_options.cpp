// The Options entries: the caller's block hook, and the entries that have a
// file on one side and a stream on the other.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using cftest::read_file;
using cftest::write_file;

// A cube of 3 x 40000 cells, every value distinct: about 300 KB of data, so
// the input spans several read chunks and the output several write blocks.
std::string big_px() {
  std::string px =
      "STUB=\"a\";\nHEADING=\"b\";\nVALUES(\"a\")=\"x\",\"y\",\"z\";\n"
      "VALUES(\"b\")=";
  for (int i = 0; i < 40000; ++i) {
    if (i > 0) px += ',';
    px += '"' + std::to_string(i) + '"';
  }
  px += ";\nDATA=\n";
  for (int i = 0; i < 120000; ++i) px += std::to_string(i) + ' ';
  px += ";\n";
  return px;
}

std::string convert_with(const std::string& px,
                         const cubeflat::Options& options) {
  std::istringstream in(px);
  std::ostringstream out;
  cubeflat::convert_stream_binary(in, out, options);
  return out.str();
}

TEST(BlockHook, SeesTheInputConsumedGrowToItsSize) {
  const std::string px = big_px();
  std::vector<std::uint64_t> seen;
  cubeflat::Options options;
  options.on_block = [&](std::uint64_t bytes_read) {
    seen.push_back(bytes_read);
  };
  EXPECT_EQ(convert_with(px, options), convert_with(px, cubeflat::Options{}))
      << "the hook must not change the table";
  ASSERT_GE(seen.size(), px.size() / 65536) << "called once per block";
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);
  EXPECT_EQ(seen.back(), px.size());
}

// Throwing from the hook is how a caller cancels: the exception arrives
// unchanged and every row handed out before it is whole.
TEST(BlockHook, AnExceptionStopsTheConversionAndKeepsWholeRows) {
  const std::string px = big_px();
  const std::string full = convert_with(px, cubeflat::Options{});
  cubeflat::Options options;
  int calls = 0;
  options.on_block = [&](std::uint64_t) {
    if (++calls == 3) throw std::out_of_range("cancelled");
  };
  std::istringstream in(px);
  std::ostringstream out;
  EXPECT_THROW(cubeflat::convert_stream_binary(in, out, options),
               std::out_of_range);
  const std::string partial = out.str();
  EXPECT_LT(partial.size(), full.size());
  EXPECT_EQ(full.compare(0, partial.size(), partial), 0);
  ASSERT_FALSE(partial.empty());
  EXPECT_EQ(partial.back(), '\n');
}

class MixedEntries : public testing::Test {
 protected:
  cftest::TempDir dir_;
  const std::string in_ = dir_.file("in.px");
  const std::string out_ = dir_.file("out.csv");
};

TEST_F(MixedEntries, GiveTheSameTableAsTheStreamEntry) {
  const std::string px = big_px();
  cubeflat::Options options;
  options.include_codes = true;
  options.select = {{"a", {"y"}}};
  const std::string expected = convert_with(px, options);

  write_file(in_, px);
  std::ostringstream out;
  cubeflat::convert(in_, out, options);
  EXPECT_EQ(out.str(), expected) << "file to stream";

  std::istringstream in(px);
  cubeflat::convert(in, out_, options);
  EXPECT_EQ(read_file(out_), expected) << "stream to file";
}

TEST_F(MixedEntries, ReportFailuresLikeTheOtherEntries) {
  std::ostringstream out;
  try {
    cubeflat::convert(dir_.file("missing.px"), out, cubeflat::Options{});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to open input file");
  }

  // The output file is opened only once the filter is resolved.
  write_file(out_, "keep me");
  cubeflat::Options options;
  options.select = {{"b", {"no such year"}}};
  std::istringstream in(big_px());
  EXPECT_THROW(cubeflat::convert(in, out_, options), std::runtime_error);
  EXPECT_EQ(read_file(out_), "keep me");
}

}  // namespace
