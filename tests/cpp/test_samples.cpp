// Real PX files from the shared sample store, read in place: row counts,
// both entries giving the same bytes, the one sample that must fail, and the
// KEYS sample against its dense twin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "test_support.h"

namespace {

// The samples sit beside the project (../shared/px-samples from its root,
// which CMake passes in) in a checkout and in CI's clone alike;
// CUBEFLAT_SAMPLES names another folder.
std::filesystem::path samples_dir() {
  const char* from_env = std::getenv("CUBEFLAT_SAMPLES");
  if (from_env != nullptr && *from_env != '\0') return from_env;
  return std::filesystem::path(CUBEFLAT_PROJECT_ROOT) / ".." / "shared" /
         "px-samples";
}

bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

// Skips where the samples are not laid out, but fails under CI: there a
// missing folder would otherwise let every sample test pass unseen.
class SampleFolder : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = samples_dir();
    if (std::filesystem::is_directory(dir_)) return;
    if (under_ci())
      FAIL() << "the sample folder " << dir_ << " is missing, and CI is set";
    GTEST_SKIP() << "no sample folder at " << dir_;
  }

  std::string path(const std::string& file) const {
    return (dir_ / file).string();
  }

  std::filesystem::path dir_;
};

struct Sample {
  const char* file;
  std::size_t cells;
  // Rows left with skip_empty, when the number of "." markers is known;
  // 0 means not checked.
  std::size_t rows_without_missing;
  const char* error;
};

const Sample SAMPLE_TABLE[] = {
    {"ch-bfs_0602000000_107_multilingual.px", 60800, 0, nullptr},
    // A semicolon ends every data line.
    {"es-ine_14001_semicolon-per-data-line.px", 8064, 0, nullptr},
    // Values start on the DATA= line; 252 "." markers.
    {"es-ine_27067_data-on-DATA-line.px", 812, 812 - 252, nullptr},
    // No closing semicolon.
    {"eu-eustat_112311_cindus_ind01_es-eu-en.px", 19200, 0, nullptr},
    {"fi-traficom_010_kats_tau_101_2017-2020.px", 197064, 197064 - 136566,
     nullptr},
    {"fi-statfin_020_ati_tau_102_en_heading-only.px", 265, 0, nullptr},
    {"gl-statgl_SOXATI4_utf8.px", 864, 0, nullptr},
    {"ie-cso_MIM04_utf8-bom.px", 13320, 0, nullptr},
    {"ie-cso_VSA08_deaths_large.px", 961200, 0, nullptr},
    {"se-scb_BE0101F1allKeywords_all-markers.px", 48, 47, nullptr},
    {"se-scb_BE101ACE_dense.px", 0, 0,
     "VALUES and CODES count mismatch for dimension 'sex': 3 values vs 2 "
     "codes"},
    // KEYS rows: 78 of the 84 STUB rows are written, the other 6 are zeros.
    {"se-scb_BE101ACEkeys_keys.px", 8064, 8064, nullptr},
    {"se-scb_PR0101D8_stub-only.px", 58, 0, nullptr},
    {"ua-ukrstat_020101_cp1251.px", 682, 0, nullptr},
};

std::size_t count_rows(const std::string& csv) {
  return static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n'));
}

class Samples : public SampleFolder,
                public testing::WithParamInterface<Sample> {};

TEST_P(Samples, ConvertWithTheExpectedRowCount) {
  const Sample& s = GetParam();
  ASSERT_TRUE(std::filesystem::exists(path(s.file)))
      << "not in the sample folder";
  const std::string px = cftest::read_file(path(s.file));

  cftest::Options opts;
  const cftest::Result by_path =
      cftest::run(cftest::Entry::FILE_PATHS, px, opts);
  if (s.error != nullptr) {
    EXPECT_EQ(by_path.error, s.error);
    EXPECT_EQ(by_path.csv, "");
    return;
  }
  ASSERT_FALSE(by_path.threw) << by_path.error;
  EXPECT_EQ(count_rows(by_path.csv), s.cells + 1);
  // The largest sample only checks its row count: the cross-checks below
  // take a minute under the sanitizers for it.
  if (px.size() > 2'000'000) return;
  EXPECT_NO_THROW(cftest::read_csv(by_path.csv));

  const cftest::Result by_stream =
      cftest::run(cftest::Entry::SEVEN_BYTE_READS, px, opts);
  ASSERT_FALSE(by_stream.threw) << by_stream.error;
  EXPECT_TRUE(by_stream.csv == by_path.csv) << "entries disagree";

  opts.skip_empty = true;
  opts.include_codes = true;
  const cftest::Result skipped =
      cftest::run(cftest::Entry::STRING_STREAM, px, opts);
  ASSERT_FALSE(skipped.threw) << skipped.error;
  if (s.rows_without_missing != 0) {
    EXPECT_EQ(count_rows(skipped.csv), s.rows_without_missing + 1);
  } else {
    EXPECT_LE(count_rows(skipped.csv), s.cells + 1);
  }
}

// The KEYS sample and its dense twin hold the same cube. The twin's
// CODES("sex") has two codes for three values, so it is compared without
// that statement, with labels only (the twins' codes differ there).
using SampleTwins = SampleFolder;

TEST_F(SampleTwins, KeysFileGivesTheTableOfItsDenseTwin) {
  std::string dense = cftest::read_file(path("se-scb_BE101ACE_dense.px"));
  const std::string sex_codes = "CODES(\"sex\")=\"1\",\"2\",;\n";
  const std::size_t at = dense.find(sex_codes);
  ASSERT_NE(at, std::string::npos);
  dense.erase(at, sex_codes.size());
  const std::string keys =
      cftest::read_file(path("se-scb_BE101ACEkeys_keys.px"));
  for (const bool skip_empty : {false, true}) {
    cftest::Options opts;
    opts.skip_empty = skip_empty;
    const cftest::Result from_dense =
        cftest::run(cftest::Entry::STRING_STREAM, dense, opts);
    ASSERT_FALSE(from_dense.threw) << from_dense.error;
    const cftest::Result from_keys =
        cftest::run(cftest::Entry::FILE_PATHS, keys, opts);
    ASSERT_FALSE(from_keys.threw) << from_keys.error;
    EXPECT_EQ(count_rows(from_keys.csv), 8064u + 1);
    EXPECT_TRUE(from_keys.csv == from_dense.csv) << "skip_empty " << skip_empty;
  }
}

// A sample added to the folder (or one replaced by a newer release) gets
// its row of expectations instead of going untested.
using SampleTable = SampleFolder;

TEST_F(SampleTable, NamesEveryFileOfTheFolder) {
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    if (entry.path().extension() != ".px") continue;
    ++files;
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(std::any_of(std::begin(SAMPLE_TABLE), std::end(SAMPLE_TABLE),
                            [&](const Sample& s) { return name == s.file; }))
        << name << " has no row in SAMPLE_TABLE";
  }
  EXPECT_EQ(files, std::size(SAMPLE_TABLE));
}

INSTANTIATE_TEST_SUITE_P(Shared, Samples, testing::ValuesIn(SAMPLE_TABLE),
                         [](const testing::TestParamInfo<Sample>& param_info) {
                           std::string name = param_info.param.file;
                           name = name.substr(0, name.find('.'));
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           }
                           return name;
                         });

}  // namespace
