// The one converting entry over every pairing of input and output kinds:
// each writes the table that the stream entry writes, and after a failure
// each keeps what its kind promises.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "test_support.h"

namespace {

using cftest::read_file;
using cftest::write_file;
using Input = cubeflat::Input;
using Output = cubeflat::Output;

enum class Out { file, atomic_file, stream, descriptor };

struct Case {
  const char* name;
  std::string px;
  cubeflat::SelectMap select;
};

const std::string GOOD =
    "STUB=\"r\";\nHEADING=\"y\";\nVALUES(\"r\")=\"N\",\"S\";\n"
    "VALUES(\"y\")=\"2020\",\"2021\";\nDATA=\n1 2\n3 4;\n";
// The fault is the last value: the rows before it are written.
const std::string BAD_DATA =
    "STUB=\"r\";\nHEADING=\"y\";\nVALUES(\"r\")=\"N\",\"S\";\n"
    "VALUES(\"y\")=\"2020\",\"2021\";\nDATA=\n1 2\n3 4 5;\n";

const Case CASES[] = {
    {"whole table", GOOD, {}},
    {"select names nothing", GOOD, {{"r", {"X"}}}},
    {"one value too many", BAD_DATA, {}},
};

// What the stream entry gives: the reference, rows before a fault kept.
cftest::Result by_streams(const Case& c) {
  cubeflat::Options options;
  options.select = c.select;
  std::istringstream in(c.px);
  return cftest::convert_stream(in, options);
}

struct Got {
  std::string error;
  std::string output;
  bool exists = true;
};

Got convert_to(const Case& c, bool file_input, Out out) {
  cftest::TempDir dir;
  const std::string in_path = dir.file("in.px");
  const std::string out_path = dir.file("out.csv");
  write_file(in_path, c.px);
  std::istringstream in_stream(c.px);
  const Input input =
      file_input ? Input::file(in_path) : Input::stream(in_stream);
  std::ostringstream out_stream;
  const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out != Out::descriptor) ::unlink(out_path.c_str());
  const Output output = out == Out::file          ? Output::file(out_path)
                        : out == Out::atomic_file ? Output::file(out_path, true)
                        : out == Out::stream      ? Output::stream(out_stream)
                                                  : Output::descriptor(fd);
  cubeflat::Options options;
  options.select = c.select;
  Got got;
  try {
    cubeflat::convert(input, output, options);
  } catch (const cubeflat::Error& e) {
    got.error = e.what();
  }
  ::close(fd);
  if (out == Out::stream) {
    got.output = out_stream.str();
  } else if (std::filesystem::exists(out_path)) {
    got.output = read_file(out_path);
  } else {
    got.exists = false;
  }
  return got;
}

TEST(OneEntry, EveryInputAndOutputKindGivesTheStreamEntrysTable) {
  const char* out_names[] = {"file", "atomic file", "stream", "descriptor"};
  for (const Case& c : CASES) {
    const cftest::Result expected = by_streams(c);
    for (const bool file_input : {false, true}) {
      for (const Out out :
           {Out::file, Out::atomic_file, Out::stream, Out::descriptor}) {
        SCOPED_TRACE(std::string(c.name) + ", " +
                     (file_input ? "file" : "stream") + " to " +
                     out_names[static_cast<int>(out)]);
        const Got got = convert_to(c, file_input, out);
        EXPECT_EQ(got.error, expected.error);
        if (expected.error.empty()) {
          EXPECT_EQ(got.output, expected.csv);
        } else if (out == Out::atomic_file ||
                   (out == Out::file && !c.select.empty())) {
          // A file is made only once the filter is resolved, and an
          // atomic one only once the table is whole.
          EXPECT_FALSE(got.exists);
        } else {
          // The rows (or the header) before the fault stay.
          EXPECT_EQ(got.output, expected.csv);
        }
      }
    }
  }
}

TEST(OneEntry, AFileInputAsItsOwnOutputIsRefusedBeforeTheOutputIsTouched) {
  cftest::TempDir dir;
  const std::string path = dir.file("in.px");
  write_file(path, GOOD);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  for (const Output& output :
       {Output::file(path), Output::file(path, true), Output::descriptor(fd)}) {
    try {
      cubeflat::convert(Input::file(path), output, {});
      ADD_FAILURE() << "no error";
    } catch (const cubeflat::Error& e) {
      EXPECT_STREQ(e.what(), "Input and output are the same file");
    }
    EXPECT_EQ(read_file(path), GOOD);
  }
  ::close(fd);
}

TEST(OneEntry, AFailedWriteToAFileNamesItAndStops) {
  // /dev/full takes the open and refuses every write.
  std::istringstream in(GOOD);
  try {
    cubeflat::convert(Input::stream(in), Output::file("/dev/full"), {});
    ADD_FAILURE() << "no error";
  } catch (const cubeflat::FileError& e) {
    EXPECT_STREQ(e.what(), "Failed to write output file");
    EXPECT_EQ(e.path(), "/dev/full");
    EXPECT_EQ(e.error_number(), ENOSPC);
  }
}

}  // namespace
