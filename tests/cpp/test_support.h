// Shared fixtures of the engine tests: the ways a PX text can reach the
// engine (string stream, short-read stream buffers, files), stream buffers
// that misbehave on purpose, temporary directories and a small CSV reader.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "cubeflat/cubeflat.h"

namespace cftest {

// Every harness below takes the engine's own options and calls its Options
// entries (the six-argument entries only forward to them).
using Options = cubeflat::Options;

inline Options labels_only() { return Options{}; }
inline Options codes_and_labels() {
  Options o;
  o.include_codes = true;
  return o;
}
inline Options with_select(cubeflat::SelectMap select) {
  Options o;
  o.select = std::move(select);
  return o;
}

// Hands out the input at most `step` bytes per underflow, like a pipe, and
// refuses to seek (the std::streambuf defaults for seekoff/seekpos fail), so
// the engine can rely neither on big reads nor on rewinding. With
// `fail_at_end` the buffer throws instead of reporting the end of the input;
// std::istream turns that into badbit, which is how a read error shows.
class ShortReadBuf : public std::streambuf {
 public:
  ShortReadBuf(std::string data, std::size_t step, bool fail_at_end = false)
      : data_(std::move(data)), step_(step), fail_at_end_(fail_at_end) {}

 protected:
  int_type underflow() override {
    if (gptr() != nullptr && gptr() < egptr()) {
      return traits_type::to_int_type(*gptr());
    }
    if (pos_ >= data_.size()) {
      if (fail_at_end_) throw std::runtime_error("simulated read error");
      return traits_type::eof();
    }
    const std::size_t n = std::min(step_, data_.size() - pos_);
    char* const p = data_.data() + pos_;
    setg(p, p, p + n);
    pos_ += n;
    return traits_type::to_int_type(*p);
  }

 private:
  std::string data_;
  std::size_t step_;
  bool fail_at_end_;
  std::size_t pos_ = 0;
};

// Output buffer that keeps everything and counts flush requests.
class CountingSyncBuf : public std::stringbuf {
 public:
  int sync_calls = 0;

 protected:
  int sync() override {
    ++sync_calls;
    return std::stringbuf::sync();
  }
};

// A fresh directory under the test temp dir, removed with all its content.
class TempDir {
 public:
  TempDir() {
    std::string templ = testing::TempDir();
    if (templ.empty() || templ.back() != '/') templ += '/';
    templ += "cubeflat_test_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.close();
  if (!f) throw std::runtime_error("cannot write fixture " + path);
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(f),
                     std::istreambuf_iterator<char>());
}

// How a PX text reaches the engine.
enum class Entry {
  STRING_STREAM,   // convert_stream_binary on std::istringstream
  ONE_BYTE_READS,  // convert_stream_binary on a 1-byte, non-seekable buffer
  SEVEN_BYTE_READS,
  FILE_PATHS,  // convert between two files
};

inline const char* entry_name(Entry e) {
  switch (e) {
    case Entry::STRING_STREAM:
      return "StringStream";
    case Entry::ONE_BYTE_READS:
      return "OneByteReads";
    case Entry::SEVEN_BYTE_READS:
      return "SevenByteReads";
    case Entry::FILE_PATHS:
      return "FilePaths";
  }
  return "Unknown";
}

inline const Entry ALL_ENTRIES[] = {Entry::STRING_STREAM, Entry::ONE_BYTE_READS,
                                    Entry::SEVEN_BYTE_READS, Entry::FILE_PATHS};

struct Result {
  std::string csv;  // everything the output received, also after a failure
  bool threw = false;
  std::string error;  // what() of the std::runtime_error, if any
};

// Converts `in` into `r.csv`, which keeps what was written also when the
// conversion throws (the exception goes on).
inline void convert_keeping_output(std::istream& in, const Options& o,
                                   Result& r) {
  std::ostringstream out;
  try {
    cubeflat::convert_stream_binary(in, out, o);
  } catch (...) {
    r.csv = out.str();
    throw;
  }
  r.csv = out.str();
}

// Converts `in`; the output and the runtime error, if any, go into the
// result.
inline Result convert_stream(std::istream& in, const Options& o = Options{}) {
  Result r;
  try {
    convert_keeping_output(in, o, r);
  } catch (const std::runtime_error& e) {
    r.threw = true;
    r.error = e.what();
  }
  return r;
}

// Converts through a stream buffer that hands out `step` bytes per read and
// fails where the input would end.
inline Result convert_until_read_error(const std::string& px, std::size_t step,
                                       const Options& o = Options{}) {
  ShortReadBuf buf(px, step, /*fail_at_end=*/true);
  std::istream in(&buf);
  return convert_stream(in, o);
}

// Converts `px` through `entry`; the output (also what a failed conversion
// left) and the runtime error, if any, go into the result.
inline Result run(Entry entry, const std::string& px, const Options& o) {
  Result r;
  try {
    switch (entry) {
      case Entry::STRING_STREAM: {
        std::istringstream in(px);
        convert_keeping_output(in, o, r);
        break;
      }
      case Entry::ONE_BYTE_READS:
      case Entry::SEVEN_BYTE_READS: {
        ShortReadBuf buf(px, entry == Entry::ONE_BYTE_READS ? 1 : 7);
        std::istream in(&buf);
        convert_keeping_output(in, o, r);
        break;
      }
      case Entry::FILE_PATHS: {
        TempDir dir;
        const std::string in_path = dir.file("in.px");
        const std::string out_path = dir.file("out.csv");
        write_file(in_path, px);
        try {
          cubeflat::convert(in_path, out_path, o);
        } catch (...) {
          r.csv = std::filesystem::exists(out_path) ? read_file(out_path) : "";
          throw;
        }
        r.csv = read_file(out_path);
        break;
      }
    }
  } catch (const std::runtime_error& e) {
    r.threw = true;
    r.error = e.what();
  }
  return r;
}

// Runs a conversion that must succeed and returns its CSV.
inline std::string convert_ok(Entry entry, const std::string& px,
                              const Options& o = Options{}) {
  const Result r = run(entry, px, o);
  EXPECT_FALSE(r.threw) << "unexpected error: " << r.error;
  return r.csv;
}

// What the output holds after a rejected select filter: a stream has been
// given the header row; an output file is opened only once the filter is
// resolved, so none exists.
inline std::string header_before_filter_error(Entry entry,
                                              const std::string& header) {
  return entry == Entry::FILE_PATHS ? std::string() : header + "\n";
}

class EntryTest : public testing::TestWithParam<Entry> {};

inline std::string entry_param_name(const testing::TestParamInfo<Entry>& info) {
  return entry_name(info.param);
}

// Reads one CSV record (RFC 4180: fields quoted with double quotes, inner
// quotes doubled) from `text` starting at `pos`; `pos` ends after the line
// feed. Throws on malformed quoting, so a wrongly escaped field shows.
inline std::vector<std::string> read_csv_record(const std::string& text,
                                                std::size_t& pos) {
  std::vector<std::string> fields;
  std::string field;
  for (;;) {
    field.clear();
    if (pos < text.size() && text[pos] == '"') {
      ++pos;
      for (;;) {
        if (pos >= text.size()) throw std::runtime_error("unclosed quote");
        const char c = text[pos++];
        if (c != '"') {
          field.push_back(c);
        } else if (pos < text.size() && text[pos] == '"') {
          field.push_back('"');
          ++pos;
        } else {
          break;
        }
      }
      if (pos < text.size() && text[pos] != ',' && text[pos] != '\n') {
        throw std::runtime_error("text after closing quote");
      }
    } else {
      while (pos < text.size() && text[pos] != ',' && text[pos] != '\n') {
        if (text[pos] == '"') throw std::runtime_error("bare quote in field");
        field.push_back(text[pos++]);
      }
    }
    fields.push_back(field);
    if (pos >= text.size()) throw std::runtime_error("record without line end");
    if (text[pos++] == '\n') return fields;
  }
}

inline std::vector<std::vector<std::string>> read_csv(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  std::size_t pos = 0;
  while (pos < text.size()) records.push_back(read_csv_record(text, pos));
  return records;
}

// Concatenates strings by appending (GCC 12 flags `"x" + std::string` with a
// false -Wrestrict warning at -O3).
template <typename... Parts>
std::string cat(const Parts&... parts) {
  std::string s;
  ((s += parts), ...);
  return s;
}

// How an error message names the place of the byte at `offset` of `text`:
// " (line 3, column 7)", lines ended by LF or CR LF, the column in bytes.
// Counted here byte by byte, apart from the engine's block-wise count.
inline std::string place_in(const std::string& text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " (line " + std::to_string(line) + ", column " +
         std::to_string(offset - line_start + 1) + ")";
}

// Joins lines, each followed by a line feed.
inline std::string lines(std::initializer_list<std::string> ls) {
  std::string s;
  for (const std::string& l : ls) {
    s += l;
    s += '\n';
  }
  return s;
}

// A small cube, every cell distinct, and its CSV: for the tests of files
// and paths, where the table itself is not the point.
inline const char* const PX =
    "STUB=\"region\";\nHEADING=\"year\";\n"
    "VALUES(\"region\")=\"North\",\"South\";\n"
    "VALUES(\"year\")=\"2020\",\"2021\";\n"
    "DATA=\n1 2 3 4;\n";

inline const std::string CSV =
    lines({"region,year,value", "North,2020,1", "North,2021,2", "South,2020,3",
           "South,2021,4"});

}  // namespace cftest
