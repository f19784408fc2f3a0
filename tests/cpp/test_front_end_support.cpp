// What the engine gives its front ends beside the table: file errors with
// their errno and path, messages that keep their whole text, unique column
// names for table libraries, exact cell counts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "cubeflat/cubeflat.h"
#include "cubeflat/errors.h"
#include "cubeflat/metadata/layout.h"
#include "test_support.h"

namespace {

constexpr const char* PX =
    "STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\";\nDATA=\n1 2;\n";

struct FileErrorCase {
  const char* name;
  const char* message;
  int error_number;
  bool output;  // the path named is the output's
};

TEST(FileErrors, CarryErrnoAndPathBesideTheFixedText) {
  cftest::TempDir dir;
  const std::string input = dir.file("in.px");
  cftest::write_file(input, PX);
  const FileErrorCase cases[] = {
      {"missing input", "Failed to open input file", ENOENT, false},
      {"output in a missing folder", "Failed to open output file", ENOENT,
       true},
      {"full disk", "Failed to write output file", ENOSPC, true},
  };
  for (const FileErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in_path = c.output ? input : dir.file("missing.px");
    std::string out_path = dir.file("out.csv");
    if (c.error_number == ENOENT && c.output) out_path = dir.file("no/out.csv");
    if (c.error_number == ENOSPC) {
      if (access("/dev/full", W_OK) != 0) continue;
      out_path = "/dev/full";
    }
    try {
      cubeflat::convert(in_path, out_path, cubeflat::Options{});
      ADD_FAILURE() << "no error";
    } catch (const cubeflat::FileError& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.error_number(), c.error_number);
      EXPECT_EQ(e.path(), c.output ? out_path : in_path);
    }
  }
}

TEST(Messages, NulBytesAreShownNotCut) {
  cubeflat::Options options;
  options.encoding = std::string("cp1252\0x", 8);
  std::istringstream in(PX);
  std::ostringstream out;
  try {
    cubeflat::convert_stream_binary(in, out, options);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown encoding: cp1252\\x00x");
  }
  EXPECT_EQ(cubeflat_detail::with_visible_nul(std::string("\0\0a", 3)),
            "\\x00\\x00a");
}

TEST(Encoding, AutoInAnyCase) {
  for (const char* name : {"auto", "AUTO", "Auto"}) {
    SCOPED_TRACE(name);
    cubeflat::Options options;
    options.encoding = name;
    std::istringstream in(PX);
    EXPECT_EQ(cubeflat::info(in, options).encoding, "utf-8");
  }
}

struct NamesCase {
  const char* name;
  std::vector<std::string> dims;
  bool codes;
  bool labels;
  bool flag;
  std::vector<std::string> expected;
};

TEST(TableColumnNames, UniqueWhereTheCsvHeaderRepeats) {
  const NamesCase cases[] = {
      {"plain", {"a", "b"}, false, true, true, {"a", "b"}},
      {"value", {"value", "b"}, false, true, false, {"value_dim", "b"}},
      {"flag only with its column", {"flag"}, false, true, false, {"flag"}},
      {"flag", {"flag"}, true, false, true, {"flag_dim"}},
      // The suffix must not take a name another column has.
      {"suffix taken",
       {"value", "value_dim"},
       false,
       true,
       false,
       {"value_dim_dim", "value_dim"}},
      {"repeated name", {"a", "a"}, false, true, false, {"a", "a_dim"}},
      {"codes and labels",
       {"value"},
       true,
       true,
       true,
       {"value_code", "value_label"}},
      {"neither", {"value"}, false, false, true, {}},
  };
  for (const NamesCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        cubeflat_detail::table_column_names(c.dims, c.codes, c.labels, c.flag),
        c.expected);
  }
}

TEST(Info, CellCountPast64BitsIsExact) {
  std::string labels;
  for (int i = 0; i < 1024; ++i) {
    labels += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\"";
  }
  std::string px = "STUB=\"d0\",\"d1\",\"d2\",\"d3\",\"d4\",\"d5\",\"d6\";\n";
  for (int d = 0; d < 7; ++d) {
    px += "VALUES(\"d" + std::to_string(d) + "\")=" + labels + ";\n";
  }
  px += "DATA=\n1;\n";
  std::istringstream in(px);
  const cubeflat::Info info = cubeflat::info(in, cubeflat::Options{});
  EXPECT_EQ(info.cell_count, "1180591620717411303424");  // 2^70
  EXPECT_EQ(info.cells, UINT64_MAX);
}

}  // namespace
