// The file-path and descriptor entries: opening, replacing, refusing to
// overwrite their input, and reporting failed writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using cftest::read_file;
using cftest::write_file;

using cftest::CSV;
using cftest::PX;

// Runs cubeflat::convert with labels only and returns what() of the
// std::runtime_error it threw, or an empty string.
std::string convert_error(const std::string& in, const std::string& out,
                          const cubeflat::SelectMap& select = {}) {
  // Only std::runtime_error is caught, so any other exception type reaches the test body uncaught
  // and gtest reports it as a failure. Success comes back as "", which is why callers compare the
  // result with "" to assert that the conversion ran.
  try {
    cubeflat::convert(in, out, false, true, false, select);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

class PathEntry : public testing::Test {
 protected:
  void SetUp() override { write_file(in_, PX); }

  // dir_ must stay declared before in_ and out_, because members are initialized in declaration
  // order and both paths ask dir_ for their file names.
  cftest::TempDir dir_;
  const std::string in_ = dir_.file("in.px");
  const std::string out_ = dir_.file("out.csv");
};

TEST_F(PathEntry, ReplacesAnExistingOutputFile) {
  // The placeholder of 100000 bytes is much longer than the expected CSV, so any leftover tail
  // would show if the old file were written over without being truncated or replaced.
  write_file(out_, std::string(100000, 'x'));
  EXPECT_EQ(convert_error(in_, out_), "");
  EXPECT_EQ(read_file(out_), CSV);
}

TEST_F(PathEntry, MissingInputLeavesTheOutputAlone) {
  write_file(out_, "keep me");
  // The input is opened before anything happens to the output, so an existing output keeps its
  // bytes.
  EXPECT_EQ(convert_error(dir_.file("missing.px"), out_),
            "Failed to open input file");
  EXPECT_EQ(read_file(out_), "keep me");
  const std::string new_out = dir_.file("new.csv");
  // When the output does not exist yet, the same failure must not create it.
  EXPECT_EQ(convert_error(dir_.file("missing.px"), new_out),
            "Failed to open input file");
  EXPECT_FALSE(fs::exists(new_out));
}

TEST_F(PathEntry, OutputThatCannotBeOpened) {
  fs::create_directory(dir_.file("subdir"));
  // These are a path under folders that do not exist, an existing directory and the empty path.
  // Each must give the same message and leave the input byte for byte as written.
  const std::string cases[] = {dir_.file("no/such/dir/out.csv"),
                               dir_.file("subdir"), ""};
  for (const std::string& out : cases) {
    SCOPED_TRACE(out);
    EXPECT_EQ(convert_error(in_, out), "Failed to open output file");
    EXPECT_EQ(read_file(in_), PX);
  }
}

// Restores the working directory when the test ends.
class WorkingDirectory {
 public:
  // The old path is saved before changing directory. If fs::current_path(dir) throws, the object
  // is never built and its destructor does not run, so the working directory stays unchanged.
  explicit WorkingDirectory(const std::string& dir)
      : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  // The working directory is shared by the whole process, so restoring it keeps relative paths in
  // later tests resolving where they did before.
  ~WorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST_F(PathEntry, RefusesToWriteOverItsInput) {
  fs::create_directory(dir_.file("sub"));
  fs::create_symlink(in_, dir_.file("link.px"));
  // A relative symlink target resolves against the folder holding the link, so "in.px" here points
  // to in_ whatever the working directory is.
  fs::create_symlink("in.px", dir_.file("relative_link.px"));
  fs::create_hard_link(in_, dir_.file("hard.px"));
  // The "through the parent" case uses this folder name to climb out with ".." and come back in.
  const std::string dir_name = fs::path(dir_.path()).filename().string();
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"same spelling", in_, in_},
      {"dot component", in_, dir_.path() + "/./in.px"},
      {"double slash", in_, dir_.path() + "//in.px"},
      {"dot-dot component", in_, dir_.path() + "/sub/../in.px"},
      {"through the parent", in_, dir_.path() + "/../" + dir_name + "/in.px"},
      {"output is a symlink to the input", in_, dir_.file("link.px")},
      {"output is a relative symlink", in_, dir_.file("relative_link.px")},
      {"input is a symlink", dir_.file("link.px"), in_},
      {"hard link", in_, dir_.file("hard.px")},
      {"relative and absolute", "in.px", in_},
      {"dot-slash and bare relative", "./in.px", "in.px"},
  };
  // Relative spellings such as "in.px" and "./in.px" name the input only after this change of
  // directory. The change is undone at the end of the test body, even when an expectation has
  // failed.
  WorkingDirectory cwd(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert_error(c.in, c.out), "Input and output are the same file");
    EXPECT_EQ(read_file(in_), PX) << "the input must stay untouched";
    // The link must still be a symlink afterwards, so the refusal did not replace it with a
    // regular file.
    EXPECT_TRUE(fs::is_symlink(dir_.file("link.px")));
  }
}

TEST_F(PathEntry, ACopyOfTheInputIsAnotherFile) {
  // A byte-identical copy at another path is a different file, so sameness is judged by the file
  // itself and not by its content.
  write_file(out_, PX);
  EXPECT_EQ(convert_error(in_, out_), "");
  EXPECT_EQ(read_file(out_), CSV);
  EXPECT_EQ(read_file(in_), PX);
}

TEST_F(PathEntry, FailedWritesAreReported) {
  // On Linux, /dev/full can be opened for writing, but every write to it fails with ENOSPC.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  // A small table stays in the stream buffer until the file is closed; a
  // large one fails while rows are still being written.
  std::string big = "STUB=\"r\";\nVALUES(\"r\")=";
  // This builds 100000 stub values: i=0 adds "r0" in quotes and i=1 adds ,"r1", which gives one
  // comma-separated VALUES list that is closed below.
  for (int i = 0; i < 100000; ++i)
    big += (i ? ",\"r" : "\"r") + std::to_string(i) + "\"";
  big += ";\nDATA=\n";
  for (int i = 0; i < 100000; ++i) big += std::to_string(i) + " ";
  const std::string big_in = dir_.file("big.px");
  write_file(big_in, big);
  for (const std::string& in : {in_, big_in}) {
    SCOPED_TRACE(in);
    // Both sizes must give the same message: one failing when the file is closed, the other while
    // rows are written.
    EXPECT_EQ(convert_error(in, "/dev/full"), "Failed to write output file");
  }
}

// Failures before the first row leave an existing output exactly as it was.
TEST_F(PathEntry, FailureBeforeTheHeaderKeepsAnExistingOutput) {
  write_file(out_, "old content");
  const std::string no_data = dir_.file("no_data.px");
  write_file(no_data, "STUB=\"a\";\n");
  // The file has no DATA= at all, so parsing fails before any output work.
  EXPECT_EQ(convert_error(no_data, out_), "DATA= section not found in PX file");
  EXPECT_EQ(read_file(out_), "old content");

  const std::string mismatch = dir_.file("mismatch.px");
  write_file(mismatch,
             "STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\";\nCODES(\"a\")=\"1\";"
             "\nDATA=\n1 2\n");
  EXPECT_EQ(
      convert_error(mismatch, out_),
      "VALUES and CODES count mismatch for dimension 'a': 2 values vs 1 codes");
  EXPECT_EQ(read_file(out_), "old content");

  // region is accepted as a dimension, but West is none of its values, so the select filter is
  // rejected.
  EXPECT_EQ(convert_error(in_, out_, {{"region", {"West"}}}),
            "select filter references unknown value(s): region=West");
  EXPECT_EQ(read_file(out_), "old content");

  const std::string fresh = dir_.file("never_created.csv");
  // The misspelled dimension with an empty value list fails too, and with a fresh path the file
  // must not even be created.
  EXPECT_EQ(convert_error(in_, fresh, {{"regoin", {}}}),
            "select filter references unknown dimension(s): regoin");
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST_F(PathEntry, InputIsReadAsBytes) {
  // CRLF line ends, a zero byte, a Ctrl-Z and high bytes: text-mode
  // translation of any kind would change the table.
  const std::string px =
      "STUB=\"r\";\r\nVALUES(\"r\")=\"\xE6\xF8\",\"b\";\r\nDATA=\r\n"
      "a\x1A"
      "b \0\xFF\r\n"s;
  // The s suffix makes a std::string that keeps the zero byte. A plain character pointer would end
  // the text there.
  write_file(in_, px);
  EXPECT_EQ(convert_error(in_, out_), "");
  // Splitting the literals ends the hex escape: written as one literal, the sequence for Ctrl-Z
  // followed by b would be read as a single longer escape. The expected cells are the tokens "a",
  // Ctrl-Z, "b" and then zero, 0xFF, with only CR LF dropped as the line end.
  EXPECT_EQ(read_file(out_),
            "r,value\n\xE6\xF8,a\x1A"
            "b\nb,\0\xFF\n"s);
}

// ---- Output to a descriptor the caller holds (standard output) ----

// A descriptor that closes itself.
class Descriptor {
 public:
  Descriptor(const std::string& path, int flags)
      : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {
    EXPECT_GE(fd_, 0) << path;
  }
  ~Descriptor() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A default Caught (empty what, error_number 0, kind cancelled) is what caught() returns when the
// body threw nothing.
struct Caught {
  std::string what;
  int error_number = 0;
  cubeflat::ErrorKind kind = cubeflat::ErrorKind::cancelled;
};

template <typename Body>
Caught caught(const Body& body) {
  try {
    body();
  } catch (const cubeflat::Error& e) {
    return {e.what(), e.error_number(), e.kind()};
  }
  return {};
}

TEST_F(PathEntry, DescriptorIsWrittenAtItsOffsetAndLeftOpen) {
  write_file(out_, "before\n");
  // With O_APPEND every write lands at the end, so the final file shows "before\n" followed by one
  // CSV per conversion. This proves the descriptor stays open and is never truncated between the
  // three calls.
  const Descriptor out(out_, O_WRONLY | O_APPEND);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(caught([&] { cubeflat::convert(in_, out.fd(), {}); }).what, "");
  }
  std::istringstream in(PX);
  EXPECT_EQ(caught([&] { cubeflat::convert(in, out.fd(), {}); }).what, "");
  EXPECT_EQ(read_file(out_), "before\n" + CSV + CSV + CSV);
}

TEST_F(PathEntry, DescriptorOnItsInputIsRefusedBeforeAnyWrite) {
  fs::create_hard_link(in_, dir_.file("hard.px"));
  fs::create_symlink(in_, dir_.file("link.px"));
  for (const std::string& name : {in_, dir_.file("hard.px")}) {
    SCOPED_TRACE(name);
    // Opening with O_APPEND does not truncate, so the input still holds PX when convert checks the
    // descriptor against it.
    const Descriptor out(name, O_WRONLY | O_APPEND);
    // Also through a link, and the way a shell names standard input.
    for (const std::string& input : {in_, dir_.file("link.px")}) {
      // The input named through its symlink must still be seen as the file behind the descriptor.
      const Caught c = caught([&] { cubeflat::convert(input, out.fd(), {}); });
      EXPECT_EQ(c.what, "Input and output are the same file");
      EXPECT_EQ(c.kind, cubeflat::ErrorKind::output);
    }
    EXPECT_EQ(read_file(in_), PX);
  }
  // A copy is another file.
  write_file(out_, PX);
  // O_TRUNC empties the copy at open, so afterwards it must hold exactly one CSV.
  const Descriptor copy(out_, O_WRONLY | O_TRUNC);
  EXPECT_EQ(caught([&] { cubeflat::convert(in_, copy.fd(), {}); }).what, "");
  EXPECT_EQ(read_file(out_), CSV);
}

TEST_F(PathEntry, DescriptorWriteErrorsCarryErrno) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  const Descriptor full("/dev/full", O_WRONLY);
  write_file(out_, "");
  // write() on a descriptor opened read-only fails with EBADF. Descriptor 1000 is taken as not
  // open and gives EBADF as well.
  const Descriptor read_only(out_, O_RDONLY);
  const struct {
    const char* name;
    int fd;
    int error_number;
  } cases[] = {{"a full disk", full.fd(), ENOSPC},
               {"open for reading only", read_only.fd(), EBADF},
               {"closed", 1000, EBADF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Caught e = caught([&] { cubeflat::convert(in_, c.fd, {}); });
    EXPECT_EQ(e.what, "Failed to write output file");
    EXPECT_EQ(e.error_number, c.error_number);
    EXPECT_EQ(e.kind, cubeflat::ErrorKind::output);
    // The write wrapper used on its own must report the same errno as the full conversion.
    const cubeflat::OutputDescriptor out(c.fd);
    EXPECT_EQ(caught([&] { out.write("x", 1); }).error_number, c.error_number);
  }
  EXPECT_EQ(read_file(in_), PX);
}

TEST_F(PathEntry, DescriptorWriteErrorStopsTheConversionEarly) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  // A million cells whose 2 MB of data give some 15 MB of rows: the first
  // failed block ends the reading long before the input's end.
  std::string labels;
  for (int i = 0; i < 1000; ++i) {
    // Tracing the loop: i=0 adds "0" and i=1 adds ,"1" in quotes. The 1000 labels serve both
    // dimensions, which gives 1000 × 1000 cells.
    labels += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  }
  std::string px = "STUB=\"r\";\nHEADING=\"c\";\nVALUES(\"r\")=" + labels +
                   ";\nVALUES(\"c\")=" + labels + ";\nDATA=\n";
  for (int i = 0; i < 1000000; ++i) px += "1 ";
  const Descriptor full("/dev/full", O_WRONLY);
  std::uint64_t read = 0;
  cubeflat::Options o;
  // Each call overwrites read, so after the failure it holds the byte count reached when reading
  // stopped.
  o.on_block = [&read](std::uint64_t bytes) { read = bytes; };
  std::istringstream in(px);
  EXPECT_EQ(caught([&] { cubeflat::convert(in, full.fd(), o); }).error_number,
            ENOSPC);
  // The check is that fewer than half of the input bytes were consumed before the ENOSPC stopped
  // the run.
  EXPECT_LT(read, px.size() / 2);
}

TEST_F(PathEntry, FolderAsInputIsAnOpenError) {
  try {
    // check_input is expected to throw here, and FAIL() ends the test if it returns normally
    // instead.
    cubeflat::check_input(dir_.path());
    FAIL() << "no error";
  } catch (const cubeflat::FileError& e) {
    EXPECT_STREQ(e.what(), "Failed to open input file");
    EXPECT_EQ(e.error_number(), EISDIR);
    EXPECT_EQ(e.path(), dir_.path());
  }
  // A file, a missing path (left to the open) and a FIFO (not opened: this
  // would block) pass.
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  for (const std::string& path :
       {in_, dir_.file("missing.px"), dir_.file("fifo")}) {
    EXPECT_NO_THROW(cubeflat::check_input(path)) << path;
  }
}

}  // namespace
