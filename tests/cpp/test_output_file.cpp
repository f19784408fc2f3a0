// Files replaced in one step (Options::atomic, cubeflat::AtomicFile): no
// temporary file left and the old file untouched after any failure, mode
// and owner kept, links kept; and the front ends' facts (encoding names,
// column names).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using cftest::read_file;
using cftest::write_file;

using cftest::CSV;
using cftest::PX;

// Names in `dir` other than the given ones: leftovers of a conversion.
std::vector<std::string> others(const std::string& dir,
                                const std::vector<std::string>& known) {
  // Collects each entry name in `dir` that is not in `known`; the order follows the directory
  // iterator, so callers only check whether the result is empty.
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      found.push_back(name);
    }
  }
  return found;
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so the result compares directly with 0640; a failed stat is reported as a test failure,
// and the zeroed struct then gives 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// gtest builds a new fixture for every test, so each test gets its own TempDir and leftovers()
// sees only what that test and its conversion left; SetUp always places the sample PX at in.px.
class Atomic : public testing::Test {
 protected:
  void SetUp() override { write_file(in_, PX); }

  // what() of the error, or "" after a success.
  std::string convert(const std::string& px_path,
                      const std::function<void(std::uint64_t)>& on_block = {}) {
    // Only runtime_error is turned into its message; any other exception leaves this helper and
    // fails the test.
    cubeflat::Options options;
    options.atomic = true;
    options.on_block = on_block;
    try {
      cubeflat::convert(px_path, out_, options);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }

  std::vector<std::string> leftovers() {
    return others(dir_.path(),
                  {"in.px", "bad.px", "out.csv", "link.csv", "sub"});
  }

  cftest::TempDir dir_;
  const std::string in_ = dir_.file("in.px");
  const std::string out_ = dir_.file("out.csv");
};

TEST_F(Atomic, NewFileGetsTheModeOfAPlainCreate) {
  // A create with mode 0666 under mask 027 gives 0640; the old mask is put back at once so later
  // tests create files as before.
  const mode_t mask = ::umask(027);
  EXPECT_EQ(convert(in_), "");
  ::umask(mask);
  EXPECT_EQ(read_file(out_), CSV);
  EXPECT_EQ(mode_of(out_), 0640u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Atomic, ReplacedFileKeepsItsModeAndGetsANewInode) {
  write_file(out_, "old\n");
  // A mode that a fresh create would not be expected to give, so finding 0604 afterwards shows it
  // was carried over from the replaced file.
  ASSERT_EQ(::chmod(out_.c_str(), 0604), 0);
  struct stat before {};
  ASSERT_EQ(::stat(out_.c_str(), &before), 0);
  EXPECT_EQ(convert(in_), "");
  EXPECT_EQ(read_file(out_), CSV);
  EXPECT_EQ(mode_of(out_), 0604u);
  struct stat after {};
  ASSERT_EQ(::stat(out_.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // renamed over, not rewritten
  EXPECT_TRUE(leftovers().empty());
}

// Each failure comes after the new file exists: it must go, and the old
// file stay as it was.
TEST_F(Atomic, FailuresLeaveNoTemporaryFileAndTheOldFileAlone) {
  struct Case {
    const char* name;
    std::string px;
    cubeflat::Markers markers;
    bool stop_in_hook;
  };
  const std::string px = PX;
  // The first case swaps "4;" for "4 5;", one value more than the cube holds; the second turns the
  // first character of "3 4" into "x"; the third keeps valid input and stops from the hook.
  const std::vector<Case> cases = {
      // One value too many: found after every row has been written.
      {"error in the last block",
       std::string(px).replace(px.find("4;"), 2, "4 5;"),
       cubeflat::Markers::keep, false},
      {"not a number past the header",
       std::string(px).replace(px.find("3 4"), 1, "x"),
       cubeflat::Markers::empty, false},
      {"cancelled by the block hook", px, cubeflat::Markers::keep, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for every case, so each case checks the old content on its own and not what an
    // earlier case left.
    write_file(out_, "old\n");
    const std::string bad = dir_.file("bad.px");
    write_file(bad, c.px);
    cubeflat::Options options;
    options.atomic = true;
    options.markers = c.markers;
    // The hook throws only once leftovers() shows a new name, so the failure always comes after
    // the temporary file exists.
    if (c.stop_in_hook) {
      options.on_block = [&](std::uint64_t) {
        // Once the new file exists: a Ctrl-C while the data are written.
        if (!leftovers().empty()) throw std::runtime_error("stop");
      };
    }
    EXPECT_THROW(cubeflat::convert(bad, out_, options), std::runtime_error);
    EXPECT_EQ(read_file(out_), "old\n");
    EXPECT_TRUE(leftovers().empty());
  }
}

// A FIFO whose writer sends the metadata and then falls silent, keeping its
// end open: the read waits, and the hook, asked while it waits, can stop
// the conversion (Ctrl-C), which leaves no temporary file behind.
TEST_F(Atomic, HookStopsAReadThatWaitsOnASilentPipe) {
  const std::string fifo = dir_.file("sub");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(out_, "old\n");
  // open(O_WRONLY) blocks until the conversion opens the FIFO for reading; the writer sends
  // everything before the first data "1 2", then holds its end open for a second, so the read sees
  // neither data nor end of file.
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string px = PX;
    const std::string head = px.substr(0, px.find("1 2"));
    EXPECT_EQ(::write(fd, head.data(), head.size()),
              static_cast<ssize_t>(head.size()));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::close(fd);
  });
  int waits = 0;
  std::string error;
  try {
    cubeflat::Options options;
    options.atomic = true;
    options.on_block = [&](std::uint64_t) {
      // Counting only calls made after the temporary file appears and stopping at the second means
      // the test passes only if the hook is called again while no new bytes arrive.
      if (!leftovers().empty() && ++waits == 2) {
        throw std::runtime_error("stop");
      }
    };
    cubeflat::convert(fifo, out_, options);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  // The error is caught and stored rather than left to propagate, so join always runs and the
  // writer has closed its end before the checks.
  writer.join();
  EXPECT_EQ(error, "stop");
  EXPECT_EQ(read_file(out_), "old\n");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Atomic, WithoutTheOptionAFailureKeepsTheRowsWritten) {
  // Today's behaviour, which the option changes.
  write_file(out_, "old\n");
  const std::string bad = dir_.file("bad.px");
  // One value too many, found only after every row is out; without `atomic` the rows already
  // written stay, so out.csv holds the full CSV even though convert threw.
  write_file(bad,
             std::string(PX).replace(std::string(PX).find("4;"), 2, "4 5;"));
  EXPECT_THROW(cubeflat::convert(bad, out_, cubeflat::Options{}),
               std::runtime_error);
  EXPECT_EQ(read_file(out_), CSV);
}

TEST_F(Atomic, ALinkStaysALinkToTheNewFile) {
  const std::string link = dir_.file("link.csv");
  write_file(out_, "old\n");
  // The link target is relative, so it resolves inside the temporary folder; the conversion must
  // replace out.csv and leave link.csv a link.
  ASSERT_EQ(::symlink("out.csv", link.c_str()), 0);
  cubeflat::Options options;
  options.atomic = true;
  cubeflat::convert(in_, link, options);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(out_), CSV);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Atomic, RefusalsNameTheTargetAndMakeNothing) {
  const std::string sub = dir_.file("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string target;
    int error_number;
  };
  // A folder as target gives EISDIR and a target in a missing folder gives ENOENT;
  // fs::is_empty(sub) afterwards shows that no temporary file was made inside the folder either.
  const std::vector<Case> cases = {
      {"a folder", sub, EISDIR},
      {"in a missing folder", sub + "/missing/out.csv", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      cubeflat::AtomicFile file(c.target);
      ADD_FAILURE() << "no error";
    } catch (const cubeflat::FileError& e) {
      EXPECT_STREQ(e.what(), "Failed to open output file");
      EXPECT_EQ(e.kind(), cubeflat::ErrorKind::output);
      EXPECT_EQ(e.error_number(), c.error_number);
      EXPECT_EQ(e.path(), c.target);
    }
  }
  EXPECT_TRUE(fs::is_empty(sub));
}

TEST_F(Atomic, ReadOnlyFileIsRefusedUnlessRoot) {
  // Permission checks do not stop root, so the refusal could not be observed.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anything";
  write_file(out_, "old\n");
  ASSERT_EQ(::chmod(out_.c_str(), 0444), 0);
  EXPECT_EQ(convert(in_), "Failed to open output file");
  EXPECT_EQ(read_file(out_), "old\n");
}

TEST_F(Atomic, LongNameFallsBackToAShortTemporaryName) {
  // The name is 254 characters long, so nothing much can be added to it within a usual 255-byte
  // name limit; the temporary name must still begin with ".cubeflat." and end with ".tmp".
  const std::string long_out = dir_.file(std::string(250, 'a') + ".csv");
  cubeflat::AtomicFile file(long_out);
  const std::string temp = fs::path(file.temp_path()).filename().string();
  EXPECT_EQ(temp.rfind(".cubeflat.", 0), 0u) << temp;
  EXPECT_EQ(temp.substr(temp.size() - 4), ".tmp");
  file.commit();
  EXPECT_TRUE(fs::exists(long_out));
}

TEST_F(Atomic, DiscardAndDestructorRemoveTheNewFile) {
  std::string temp;
  {
    // The scope ends without commit, so the destructor alone must remove the temporary file, and
    // out_ must never appear.
    cubeflat::AtomicFile file(out_);
    temp = file.temp_path();
    EXPECT_EQ(fs::path(temp).parent_path(), fs::path(out_).parent_path());
    ASSERT_EQ(::write(file.descriptor(), "x", 1), 1);
    EXPECT_TRUE(fs::exists(temp));
  }
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(out_));
  cubeflat::AtomicFile file(out_);
  temp = file.temp_path();
  // After discard the temporary file is gone and commit throws FileError instead of creating out_.
  file.discard();
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_THROW(file.commit(), cubeflat::FileError);
  EXPECT_FALSE(fs::exists(out_));
}

// A front end lists the temporary names it is told of, to remove them when
// the process exits under a writer that never ends.
TEST_F(Atomic, TempFileHookSeesEachNameComeAndGo) {
  std::vector<std::pair<std::string, bool>> told;
  const auto record = [&told](const std::string& path, bool exists) {
    told.emplace_back(path, exists);
    if (exists) {
      EXPECT_TRUE(fs::exists(path));
    }
  };
  cubeflat::Options options;
  options.atomic = true;
  options.on_temp_file = record;
  cubeflat::convert(in_, out_, options);
  // The hook is told exactly twice about one path: true once the file exists, then false once that
  // name is gone after the commit.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0], std::make_pair(told[0].first, true));
  EXPECT_EQ(told[1], std::make_pair(told[0].first, false));
  EXPECT_EQ(read_file(out_), CSV);

  told.clear();
  { cubeflat::AtomicFile file(out_, record); }  // discarded
  ASSERT_EQ(told.size(), 2u);
  EXPECT_FALSE(told[1].second);
  EXPECT_FALSE(fs::exists(told[0].first));

  // A refusal removes the new file and passes through the constructor.
  std::string refused;
  // The hook throws from inside the constructor; the file it was told of must already be removed,
  // and the hook's exception must come out unchanged.
  EXPECT_THROW(cubeflat::AtomicFile(out_,
                                    [&refused](const std::string& path, bool) {
                                      refused = path;
                                      throw std::runtime_error("no");
                                    }),
               std::runtime_error);
  EXPECT_FALSE(refused.empty());
  EXPECT_FALSE(fs::exists(refused));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Atomic, DeviceIsWrittenInPlace) {
  // replaces() is true for a missing path and for a regular file, and false for a character
  // device, which `atomic` then writes in place so /dev/null stays a device.
  EXPECT_TRUE(cubeflat::AtomicFile::replaces(out_));  // nothing there yet
  write_file(out_, "");
  EXPECT_TRUE(cubeflat::AtomicFile::replaces(out_));
  EXPECT_FALSE(cubeflat::AtomicFile::replaces("/dev/null"));
  cubeflat::Options options;
  options.atomic = true;
  cubeflat::convert(in_, "/dev/null", options);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(EncodingName, CanonicalOrNone) {
  // "auto" is matched without regard to case, known names map to one lower-case canonical name,
  // and unknown or empty names give nullopt.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases =
      {
          {"auto", "auto"},
          {"AUTO", "auto"},
          {"Windows-1252", "cp1252"},
          {"UTF-8", "utf-8"},
          {"no-such-charset", std::nullopt},
          {"", std::nullopt},
      };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cubeflat::encoding_name(name), expected);
  }
}

TEST(InfoColumns, ArrowNamesWithSuffixesWhereTheCsvHeaderHasNone) {
  // The dimensions are named "value" and "flag" so that they clash with output columns: with keep
  // markers only "value" clashes and gets "_dim"; with flag markers both do; with codes the
  // "_code" and "_label" suffixes already avoid it; with neither codes nor labels only "value" is
  // left.
  const std::string px =
      "STUB=\"value\";\nHEADING=\"flag\";\n"
      "VALUES(\"value\")=\"a\";\nVALUES(\"flag\")=\"b\";\nDATA=\n1;\n";
  struct Case {
    bool codes;
    bool labels;
    cubeflat::Markers markers;
    std::vector<std::string> columns;
  };
  const std::vector<Case> cases = {
      {false, true, cubeflat::Markers::keep, {"value_dim", "flag", "value"}},
      {false,
       true,
       cubeflat::Markers::flag,
       {"value_dim", "flag_dim", "value", "flag"}},
      {true,
       true,
       cubeflat::Markers::keep,
       {"value_code", "value_label", "flag_code", "flag_label", "value"}},
      {false, false, cubeflat::Markers::keep, {"value"}},
  };
  for (const Case& c : cases) {
    cubeflat::Options options;
    options.include_codes = c.codes;
    options.include_labels = c.labels;
    options.markers = c.markers;
    std::istringstream in(px);
    EXPECT_EQ(cubeflat::info(in, options).columns, c.columns);
  }
}

}  // namespace
