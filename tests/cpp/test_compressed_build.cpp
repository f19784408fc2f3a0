// Compressed input in any build: a format whose library was found reads as
// the plain text; one whose library was not says so, never a parse error.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "test_support.h"

namespace {

using namespace cftest;
using namespace std::string_literals;

const std::string PLAIN =
    "STUB=\"r\";\nVALUES(\"r\")=\"a\",\"b\";\nDATA=\n1 2;\n";
// PLAIN, gzipped.
const std::string GZIPPED =
    "\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\x03\x0B\x0E\x09\x75\xB2\x55\x2A\x52"
    "\xB2\xE6\x0A\x73\xF4\x09\x75\x0D\xD6\x00\xB2\x35\x6D\x95\x12\x95\x74\x94"
    "\x92\x80\x82\x2E\x8E\x21\x8E\xB6\x5C\x86\x0A\x46\xD6\x5C\x00\x80\xEA\x8B"
    "\x2C\x2A\x00\x00\x00"s;

TEST(CompressedBuild, AFormatReadsOrSaysTheBuildLacksIt) {
  const auto built = cubeflat::compressions();
  const bool gzip =
      std::find(built.begin(), built.end(), "gzip") != built.end();
  for (const Entry entry : ALL_ENTRIES) {
    SCOPED_TRACE(entry_name(entry));
    const Result r = run(entry, GZIPPED, Options{});
    if (gzip) {
      EXPECT_FALSE(r.threw) << r.error;
      EXPECT_EQ(r.csv, convert_ok(entry, PLAIN));
    } else {
      EXPECT_EQ(r.error,
                "Input is gzip-compressed, but this build of cubeflat cannot "
                "read gzip");
    }
  }
}

}  // namespace
