// Conversions running at the same time on different inputs: both entries,
// different options, filters and failures at once, each thread's result equal
// to the one-at-a-time run. Built once under ThreadSanitizer as well, where a
// shared mutable state in the engine shows as a data race.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using cftest::Entry;
using cftest::Options;
using cftest::Result;

// A cube of `rows` x 3 cells with a distinct value per cell, so a row taken
// from another conversion or a shifted value shows; every 5th value missing.
std::string cube(std::size_t rows, const std::string& tag) {
  std::string px = "STUB=\"row " + tag + "\";\nHEADING=\"col\";\n";
  px += "VALUES(\"row " + tag + "\")=";
  for (std::size_t r = 0; r < rows; ++r) {
    px += (r == 0 ? "\"" : ",\"") + tag + "-r" + std::to_string(r) + "\"";
  }
  px += ";\nVALUES(\"col\")=\"a\",\"b, with comma\",\"c\";\n";
  px += "CODES(\"col\")=\"A\",\"B\",\"C\";\nDATA=\n";
  for (std::size_t i = 0; i < rows * 3; ++i) {
    px += (i % 5 == 4) ? "\".\"" : tag + std::to_string(i);
    px += (i % 3 == 2) ? "\n" : " ";
  }
  return px;
}

struct Job {
  Entry entry;
  std::string px;
  Options options;
};

std::vector<Job> jobs() {
  std::vector<Job> list;
  const Entry entries[] = {Entry::STRING_STREAM, Entry::FILE_PATHS,
                           Entry::SEVEN_BYTE_READS, Entry::FILE_PATHS};
  for (std::size_t t = 0; t < 8; ++t) {
    Job job;
    job.entry = entries[t % 4];
    const std::string tag = "t" + std::to_string(t);
    // Sizes around the 64 KiB read and write blocks.
    job.px = cube(1500 + 700 * t, tag);
    job.options.include_codes = (t & 1) != 0;
    job.options.include_labels = (t & 2) == 0 || t == 3;
    job.options.skip_empty = (t & 4) != 0;
    if (t == 5) job.options.select = {{"col", {"B", "c"}}};
    if (t == 6)
      job.options.select = {{"row " + tag, {tag + "-r7", tag + "-r900"}}};
    list.push_back(job);
  }
  // Failures running beside successes: a filter error after the header, a
  // count mismatch before it.
  list.push_back({Entry::STRING_STREAM, cube(300, "e1"), {}});
  list.back().options.select = {{"col", {"nope"}}};
  list.push_back(
      {Entry::FILE_PATHS,
       "STUB=\"d\";\nVALUES(\"d\")=\"x\",\"y\";\nCODES(\"d\")=\"1\";\n"
       "DATA=\n1 2\n",
       {}});
  return list;
}

TEST(Threads, ConcurrentConversionsMatchSequentialRuns) {
  const std::vector<Job> list = jobs();
  std::vector<Result> expected;
  for (const Job& job : list)
    expected.push_back(cftest::run(job.entry, job.px, job.options));
  // The fixtures must cover what they claim: successes and both failures.
  ASSERT_FALSE(expected[0].threw) << expected[0].error;
  ASSERT_GT(expected[0].csv.size(), 65536u);
  ASSERT_TRUE(expected[list.size() - 2].threw);
  ASSERT_TRUE(expected[list.size() - 1].threw);

  constexpr int ROUNDS = 3;
  std::atomic<bool> go{false};
  std::vector<std::vector<Result>> got(list.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < list.size(); ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < ROUNDS; ++round) {
        got[t].push_back(
            cftest::run(list[t].entry, list[t].px, list[t].options));
      }
    });
  }
  go.store(true);
  for (std::thread& th : threads) th.join();

  for (std::size_t t = 0; t < list.size(); ++t) {
    SCOPED_TRACE("job " + std::to_string(t) + " via " +
                 cftest::entry_name(list[t].entry));
    ASSERT_EQ(got[t].size(), static_cast<std::size_t>(ROUNDS));
    for (const Result& r : got[t]) {
      EXPECT_EQ(r.threw, expected[t].threw);
      EXPECT_EQ(r.error, expected[t].error);
      EXPECT_TRUE(r.csv == expected[t].csv)
          << "output differs from the sequential run";
    }
  }
}

}  // namespace
