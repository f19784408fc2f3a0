// One value column per content: the tables of a contents dimension in the
// HEADING and first in the STUB through every entry, the naming, flag,
// select and skip_empty options, the errors found before any output, and
// the queues that hold a row's earlier contents, in memory and spilled.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cubeflat/cells/content_columns.h"
#include "cubeflat/writers/spill_file.h"
#include "test_support.h"

namespace {

using cftest::Entry;
using cftest::lines;
using cftest::Options;

Options columns(Options o = Options{}) {
  o.contents = Options::Contents::columns;
  return o;
}

// The contents dimension last, in the HEADING: a row's cells lie side by
// side.
const std::string HEADING_PX = lines({
    "CONTVARIABLE=\"measure\";",
    "STUB=\"region\",\"year\";",
    "HEADING=\"measure\";",
    "VALUES(\"region\")=\"North\",\"South\";",
    "VALUES(\"year\")=\"2020\",\"2021\";",
    "VALUES(\"measure\")=\"Births\",\"Deaths\";",
    "CODES(\"measure\")=\"B\",\"D\";",
    "DATA=",
    "1 2",
    "3 4",
    "5 .",
    "7 8;",
});

// The contents dimension first in the STUB, as Irish CSO tables have it: a
// row's cells lie a whole block apart.
const std::string STUB_PX = lines({
    "CONTVARIABLE=\"Statistic\";",
    "STUB=\"Statistic\",\"region\";",
    "HEADING=\"year\";",
    "VALUES(\"Statistic\")=\"Births\",\"Deaths\",\"Rate\";",
    "CODES(\"Statistic\")=\"B1\",\"D1\",\"R1\";",
    "VALUES(\"region\")=\"North\",\"South\";",
    "CODES(\"region\")=\"N\",\"S\";",
    "VALUES(\"year\")=\"2020\",\"2021\";",
    "DATA=",
    "1 2",
    "3 4",
    "10 20",
    "30 40",
    "0.1 0.2",
    "0.3 0.4;",
});

class ContentColumns : public cftest::EntryTest {};

TEST_P(ContentColumns, HeadingContentsBecomeColumns) {
  EXPECT_EQ(cftest::convert_ok(GetParam(), HEADING_PX, columns()),
            lines({"region,year,Births,Deaths", "North,2020,1,2",
                   "North,2021,3,4", "South,2020,5,", "South,2021,7,8"}));
}

TEST_P(ContentColumns, StubContentsBecomeColumns) {
  EXPECT_EQ(cftest::convert_ok(GetParam(), STUB_PX, columns()),
            lines({"region,year,Births,Deaths,Rate", "North,2020,1,10,0.1",
                   "North,2021,2,20,0.2", "South,2020,3,30,0.3",
                   "South,2021,4,40,0.4"}));
}

// The contents dimension inside the HEADING: a row's cells lie a year
// apart within each STUB row.
TEST_P(ContentColumns, ContentsInsideTheHeading) {
  const std::string px = lines({
      "CONTVARIABLE=\"measure\";",
      "STUB=\"region\";",
      "HEADING=\"measure\",\"year\";",
      "VALUES(\"region\")=\"North\",\"South\";",
      "VALUES(\"measure\")=\"Births\",\"Deaths\";",
      "VALUES(\"year\")=\"2020\",\"2021\",\"2022\";",
      "DATA=",
      "1 2 3 10 20 30",
      "4 5 6 40 50 60;",
  });
  EXPECT_EQ(cftest::convert_ok(GetParam(), px, columns()),
            lines({"region,year,Births,Deaths", "North,2020,1,10",
                   "North,2021,2,20", "North,2022,3,30", "South,2020,4,40",
                   "South,2021,5,50", "South,2022,6,60"}));
}

// KEYS data leave rows out, which count as zeros: the same table as the
// dense twin's.
TEST_P(ContentColumns, KeysRowsGiveTheDenseTwinsTable) {
  const std::string meta = lines({
      "CONTVARIABLE=\"Statistic\";",
      "STUB=\"Statistic\",\"region\";",
      "HEADING=\"year\";",
      "VALUES(\"Statistic\")=\"Births\",\"Deaths\";",
      "VALUES(\"region\")=\"North\",\"South\";",
      "VALUES(\"year\")=\"2020\",\"2021\";",
  });
  const std::string dense =
      meta + lines({"DATA=", "1 2", "0 0", "0 0", "30 40;"});
  const std::string keys =
      meta + lines({"KEYS(\"Statistic\")=VALUES;", "KEYS(\"region\")=VALUES;",
                    "DATA=", "\"Births\",\"North\",1,2",
                    "\"Deaths\",\"South\",30,40"});
  const std::string expected =
      lines({"region,year,Births,Deaths", "North,2020,1,0", "North,2021,2,0",
             "South,2020,0,30", "South,2021,0,40"});
  EXPECT_EQ(cftest::convert_ok(GetParam(), dense, columns()), expected);
  EXPECT_EQ(cftest::convert_ok(GetParam(), keys, columns()), expected);
}

INSTANTIATE_TEST_SUITE_P(AllEntries, ContentColumns,
                         testing::ValuesIn(cftest::ALL_ENTRIES),
                         cftest::entry_param_name);

TEST(ContentColumnsOptions, NamingFlagsSelectAndSkipEmpty) {
  // Missing and special values spread so that one row is all special.
  const std::string px = lines({
      "CONTVARIABLE=\"Statistic\";",
      "STUB=\"Statistic\",\"region\";",
      "HEADING=\"year\";",
      "VALUES(\"Statistic\")=\"Births\",\"Deaths\";",
      "CODES(\"Statistic\")=\"B1\",\"D1\";",
      "VALUES(\"region\")=\"North\",\"South\";",
      "CODES(\"region\")=\"N\",\"S\";",
      "VALUES(\"year\")=\"2020\",\"2021\";",
      "DATA=",
      "1 \"..\"",
      "3 -",
      "10 \"...\"",
      ". 40;",
  });
  struct Case {
    const char* name;
    Options options;
    std::string csv;
  };
  Options codes = columns();
  codes.include_codes = true;
  Options codes_only = codes;
  codes_only.include_labels = false;
  Options flag = columns();
  flag.markers = cubeflat::Markers::flag;
  Options empty = columns();
  empty.markers = cubeflat::Markers::empty;
  Options skip = empty;
  skip.skip_empty = true;
  Options one = flag;
  one.select = {{"Statistic", {"D1"}}, {"year", {"2021"}}};
  const Case cases[] = {
      {"codes name the value columns", codes,
       lines({"region_code,region_label,year_code,year_label,B1,D1",
              "N,North,2020,2020,1,10",
              "N,North,2021,2021,\"\"\"..\"\"\",\"\"\"...\"\"\"",
              "S,South,2020,2020,3,", "S,South,2021,2021,-,40"})},
      {"codes only", codes_only,
       lines({"region,year,B1,D1", "N,2020,1,10",
              "N,2021,\"\"\"..\"\"\",\"\"\"...\"\"\"", "S,2020,3,",
              "S,2021,-,40"})},
      {"a flag column after each value column", flag,
       lines({"region,year,Births,Births_flag,Deaths,Deaths_flag",
              "North,2020,1,,10,", "North,2021,,..,,...", "South,2020,3,,,.",
              "South,2021,,-,40,"})},
      // A row goes only when every content of it would be skipped.
      {"skip_empty drops only all-empty rows", skip,
       lines({"region,year,Births,Deaths", "North,2020,1,10", "South,2020,3,",
              "South,2021,,40"})},
      {"select keeps some contents, by code or label", one,
       lines({"region,year,Deaths,Deaths_flag", "North,2021,,...",
              "South,2021,40,"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cftest::convert_ok(Entry::STRING_STREAM, px, c.options), c.csv);
  }
}

TEST(ContentColumnsOptions, DefaultIsOneRowPerCell) {
  EXPECT_EQ(
      cftest::convert_ok(Entry::STRING_STREAM, HEADING_PX),
      lines({"region,year,measure,value", "North,2020,Births,1",
             "North,2020,Deaths,2", "North,2021,Births,3",
             "North,2021,Deaths,4", "South,2020,Births,5", "South,2020,Deaths,",
             "South,2021,Births,7", "South,2021,Deaths,8"}));
}

// Every error comes before the output is touched: a stream gets nothing,
// an output file is not made.
TEST(ContentColumnsErrors, RefusedBeforeAnyOutput) {
  const std::string clash_dimension =
      lines({"CONTVARIABLE=\"measure\";", "STUB=\"region\";",
             "HEADING=\"measure\";", "VALUES(\"region\")=\"North\";",
             "VALUES(\"measure\")=\"Births\",\"region\";", "DATA=", "1 2;"});
  const std::string clash_contents =
      lines({"CONTVARIABLE=\"measure\";", "STUB=\"region\";",
             "HEADING=\"measure\";", "VALUES(\"region\")=\"North\";",
             "VALUES(\"measure\")=\"Births\",\"Births\";", "DATA=", "1 2;"});
  Options flag = columns();
  flag.markers = cubeflat::Markers::flag;
  const std::string clash_flag =
      lines({"CONTVARIABLE=\"measure\";", "STUB=\"region\";",
             "HEADING=\"measure\";", "VALUES(\"region\")=\"North\";",
             "VALUES(\"measure\")=\"A\",\"A_flag\";", "DATA=", "1 2;"});
  Options jsonstat = columns();
  jsonstat.format = Options::Format::jsonstat;
  struct Case {
    const char* name;
    std::string px;
    Options options;
    std::string error;
  };
  const Case cases[] = {
      {"no CONTVARIABLE", cftest::PX, columns(),
       "contents=\"columns\" needs a CONTVARIABLE, and this file has none"},
      {"a content named as a dimension column", clash_dimension, columns(),
       "contents=\"columns\" would give two columns named 'region'"},
      {"two contents of one label", clash_contents, columns(),
       "contents=\"columns\" would give two columns named 'Births'"},
      {"a content named as another's flag column", clash_flag, flag,
       "contents=\"columns\" would give two columns named 'A_flag'"},
      {"JSON-stat has its own metric dimension", HEADING_PX, jsonstat,
       "contents=\"columns\" does not apply to JSON-stat, which keeps the "
       "contents as its metric dimension"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Entry entry : {Entry::STRING_STREAM, Entry::FILE_PATHS}) {
      SCOPED_TRACE(cftest::entry_name(entry));
      if (entry == Entry::FILE_PATHS &&
          c.options.format == Options::Format::jsonstat) {
        continue;  // the file entry is the same check, shown by the stream
      }
      const cftest::Result r = cftest::run(entry, c.px, c.options);
      EXPECT_TRUE(r.threw);
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(r.csv, "");
    }
  }
  // The no-CONTVARIABLE error is an Error of kind format.
  std::istringstream in(cftest::PX);
  std::ostringstream out;
  try {
    cubeflat::convert_stream_binary(in, out, columns());
    FAIL() << "no error";
  } catch (const cubeflat::Error& e) {
    EXPECT_EQ(e.kind(), cubeflat::ErrorKind::format);
  }
}

TEST(ContentColumnsInfo, ColumnsListTheValueColumns) {
  struct Case {
    const char* name;
    Options options;
    std::vector<std::string> columns;
  };
  Options codes = columns();
  codes.include_codes = true;
  Options flag = columns();
  flag.markers = cubeflat::Markers::flag;
  const Case cases[] = {
      {"labels", columns(), {"region", "year", "Births", "Deaths", "Rate"}},
      {"codes",
       codes,
       {"region_code", "region_label", "year_code", "year_label", "B1", "D1",
        "R1"}},
      {"flags",
       flag,
       {"region", "year", "Births", "Births_flag", "Deaths", "Deaths_flag",
        "Rate", "Rate_flag"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(STUB_PX);
    EXPECT_EQ(cubeflat::info(in, c.options).columns, c.columns);
  }
}

// A queue with a bound of a few entries: pushes and pops interleaved as
// either layout makes them, entries straddling every read of the file.
TEST(ContentQueue, KeepsOrderInMemoryAndSpilled) {
  for (const std::size_t memory : {std::size_t{1}, std::size_t{13},
                                   std::size_t{64}, std::size_t{1} << 20}) {
    SCOPED_TRACE(memory);
    cubeflat_detail::SpillFile spill(cubeflat_detail::error_contents_spill);
    cubeflat_detail::ContentQueue queue(memory, spill);
    std::size_t pushed = 0;
    std::size_t popped = 0;
    const auto value_of = [](std::size_t i) {
      // Lengths 0 to 10, so that entries fall across every boundary.
      return std::string(i % 11, static_cast<char>('a' + i % 26));
    };
    const auto pop_check = [&] {
      const cubeflat_detail::ContentCell cell = queue.pop();
      ASSERT_EQ(std::string(cell.value), value_of(popped));
      ASSERT_EQ(cell.empty, popped % 3 == 0);
      ++popped;
    };
    // Blocks of growing size pushed whole, then drained whole (the STUB
    // layout), then a push and a pop in turn (the HEADING layout).
    for (std::size_t block = 1; block <= 2000; block *= 3) {
      for (std::size_t i = 0; i < block; ++i, ++pushed) {
        queue.push(value_of(pushed), pushed % 3 == 0);
      }
      while (popped < pushed) pop_check();
    }
    for (std::size_t i = 0; i < 500; ++i, ++pushed) {
      queue.push(value_of(pushed), pushed % 3 == 0);
      if (i % 2 == 1) {
        pop_check();
        pop_check();
      }
    }
    EXPECT_EQ(popped, pushed);
    EXPECT_EQ(queue.spilled() != 0, memory < 1000);
  }
}

// Spills under a file size limit of 4 KiB; exits 0 when that ends in the
// spill error, with the system's reason.
[[noreturn]] void spill_past_size_limit() {
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{4096, 4096};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  cubeflat_detail::SpillFile spill(cubeflat_detail::error_contents_spill);
  cubeflat_detail::ContentQueue queue(16, spill);
  try {
    for (int i = 0; i < 100000; ++i) queue.push("0123456789", false);
  } catch (const cubeflat::FileError& e) {
    const bool expected =
        std::string(e.what()) ==
            "Failed to write the temporary file of the content columns" &&
        e.error_number() == EFBIG && e.kind() == cubeflat::ErrorKind::output;
    std::exit(expected ? 0 : 2);
  }
  std::exit(1);
}

// A full disk while spilling is an error, never a queue that silently
// lost cells.
TEST(ContentQueueDeathTest, AFailedSpillWriteIsAnError) {
  EXPECT_EXIT(spill_past_size_limit(), testing::ExitedWithCode(0), "");
}

// Many queues over one file, each past its memory: pushes and pops of all
// of them interleaved, in bursts of different lengths, so that their
// chunks alternate in the file and chunks given back are taken again.
TEST(ContentQueue, ManyQueuesShareOneFileInOrder) {
  constexpr std::size_t QUEUES = 300;
  cubeflat_detail::SpillFile spill(cubeflat_detail::error_contents_spill);
  std::vector<cubeflat_detail::ContentQueue> queues;
  queues.reserve(QUEUES);
  for (std::size_t q = 0; q < QUEUES; ++q) queues.emplace_back(100, spill);
  std::vector<std::size_t> pushed(QUEUES);
  std::vector<std::size_t> popped(QUEUES);
  // Every cell of every queue distinct, of lengths 0 to 20.
  const auto value_of = [](std::size_t q, std::size_t i) {
    std::string value = std::to_string(q) + ':' + std::to_string(i);
    value.resize((q + i) % 21, '#');
    return value + (i % 2 == 0 ? "" : std::to_string(i));
  };
  for (std::size_t round = 0; round < 6; ++round) {
    for (std::size_t q = 0; q < QUEUES; ++q) {
      const std::size_t burst = 50 + (q * 7 + round * 13) % 400;
      for (std::size_t i = 0; i < burst; ++i, ++pushed[q]) {
        queues[q].push(value_of(q, pushed[q]), pushed[q] % 5 == 0);
      }
    }
    // Half of what each holds, from the last queue to the first.
    for (std::size_t q = QUEUES; q-- > 0;) {
      const std::size_t target = popped[q] + (pushed[q] - popped[q]) / 2;
      for (; popped[q] < target; ++popped[q]) {
        const cubeflat_detail::ContentCell cell = queues[q].pop();
        ASSERT_EQ(std::string(cell.value), value_of(q, popped[q])) << q;
        ASSERT_EQ(cell.empty, popped[q] % 5 == 0) << q;
      }
    }
  }
  for (std::size_t q = 0; q < QUEUES; ++q) {
    for (; popped[q] < pushed[q]; ++popped[q]) {
      ASSERT_EQ(std::string(queues[q].pop().value), value_of(q, popped[q]));
    }
    EXPECT_NE(queues[q].spilled(), 0u) << q;
  }
  EXPECT_TRUE(spill.made());
}

// Sets TMPDIR for a scope, as it was before after it.
class TmpdirSetting {
 public:
  explicit TmpdirSetting(const std::string& value) {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_ = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~TmpdirSetting() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TmpdirSetting(const TmpdirSetting&) = delete;
  TmpdirSetting& operator=(const TmpdirSetting&) = delete;

 private:
  std::optional<std::string> old_;
};

// The file is made in $TMPDIR, and a failure names it: the folder when the
// file could not be made there.
TEST(SpillFile, IsMadeInTmpdirAndNamedByItsErrors) {
  cftest::TempDir dir;
  {
    const TmpdirSetting tmpdir(dir.path() + "/");
    cubeflat_detail::SpillFile spill(cubeflat_detail::error_contents_spill);
    spill.write_at(0, "abc");
    EXPECT_EQ(spill.path().rfind(dir.path() + "/cubeflat-spill-", 0), 0u)
        << spill.path();
    // Unlinked at once: nothing is left in the folder.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    char back[8] = {};
    EXPECT_EQ(spill.read_at(0, back, sizeof back), 3u);
    EXPECT_EQ(std::string(back), "abc");
  }
  const std::string missing = dir.file("missing");
  const TmpdirSetting tmpdir(missing);
  cubeflat_detail::SpillFile spill(cubeflat_detail::error_contents_spill);
  cubeflat_detail::ContentQueue queue(16, spill);
  try {
    for (int i = 0; i < 10; ++i) queue.push("0123456789", false);
    FAIL() << "no error";
  } catch (const cubeflat::FileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to write the temporary file of the content columns");
    EXPECT_EQ(e.path(), missing);
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(e.kind(), cubeflat::ErrorKind::output);
  }
}

// A cube whose earlier contents pass the queues' memory: the table equals
// the one-row-per-cell table pivoted.
TEST(ContentColumnsSpill, BigStubCubeEqualsRowsPivoted) {
  constexpr std::size_t CONTENTS = 3;
  constexpr std::size_t REGIONS = 1000;
  constexpr std::size_t YEARS = 300;
  std::string px =
      "CONTVARIABLE=\"s\";\nSTUB=\"s\",\"region\";\nHEADING=\"year\";\n"
      "VALUES(\"s\")=\"A\",\"B\",\"C\";\nVALUES(\"region\")=";
  for (std::size_t r = 0; r < REGIONS; ++r) {
    px += r ? ",\"r" : "\"r";
    px += std::to_string(r) + '"';
  }
  px += ";\nVALUES(\"year\")=";
  for (std::size_t y = 0; y < YEARS; ++y) {
    px += y ? ",\"" : "\"";
    px += std::to_string(1700 + y) + '"';
  }
  px += ";\nDATA=\n";
  std::size_t queued_bytes = 0;
  for (std::size_t i = 0; i < CONTENTS * REGIONS * YEARS; ++i) {
    // Every cell distinct; some missing.
    const std::string value = i % 97 == 0 ? "." : std::to_string(i);
    if (i < REGIONS * YEARS) queued_bytes += value.size() + 5;
    px += value;
    px += (i % YEARS == YEARS - 1) ? '\n' : ' ';
  }
  px += ";\n";
  ASSERT_GT(queued_bytes, 2 * cubeflat_detail::CONTENT_MEMORY);

  const auto rows =
      cftest::read_csv(cftest::convert_ok(Entry::STRING_STREAM, px));
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> pivot;
  std::vector<std::pair<std::string, std::string>> order;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto key = std::make_pair(rows[i][1], rows[i][2]);
    auto& cells = pivot[key];
    if (cells.empty()) order.push_back(key);
    cells.push_back(rows[i][3]);
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    const auto num = [](const std::string& s) {
      return std::stoul(s.substr(1));
    };
    return num(a.first) != num(b.first) ? num(a.first) < num(b.first)
                                        : a.second < b.second;
  });
  std::string expected = "region,year,A,B,C\n";
  for (const auto& key : order) {
    expected += key.first + ',' + key.second;
    for (const std::string& cell : pivot[key]) expected += ',' + cell;
    expected += '\n';
  }
  for (const Entry entry : {Entry::STRING_STREAM, Entry::FILE_PATHS}) {
    SCOPED_TRACE(cftest::entry_name(entry));
    EXPECT_EQ(cftest::convert_ok(entry, px, columns()), expected);
  }
}

}  // namespace
