// The row writer's own escaper, append_csv_escaped, which every data value
// passes through: random fields, heavy in the bytes that matter to CSV,
// against a plain reference escaper, and read back by a CSV reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cubeflat/writers/csv_writer.h"
#include "test_support.h"
#include "utils/text.h"

namespace {

// RFC 4180 quoting as the writer applies it: a field holding a comma, a line
// feed or a double quote goes into double quotes with its quotes doubled;
// any other field (empty, with a carriage return, NUL or bytes >= 0x80)
// stays as it is.
std::string reference_escape(std::string_view field) {
  bool quote = false;
  for (const char c : field) quote = quote || c == ',' || c == '\n' || c == '"';
  if (!quote) return std::string(field);
  std::string out = "\"";
  for (const char c : field) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Random fields whose bytes are mostly the ones quoting depends on or that
// a careless escaper mishandles; lengths cover every size class of the
// writer's short-copy paths (0 to 64 bytes) and longer fields.
class FieldSource {
 public:
  explicit FieldSource(std::uint64_t seed) : rng_(seed) {}

  std::string next() {
    const std::size_t size =
        pick(8) == 0 ? pick(1000) : pick(80);  // sometimes long
    std::string field;
    for (std::size_t i = 0; i < size; ++i) field += next_byte();
    return field;
  }

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  char next_byte() {
    static constexpr char INTERESTING[] = {'"',  ',', '\r', '\n', '\0', ' ',
                                           '\t', ';', '.',  '1',  'a'};
    switch (pick(3)) {
      case 0:
        return INTERESTING[pick(sizeof INTERESTING)];
      case 1:
        return static_cast<char>(0x80 + pick(0x80));  // high byte
      default:
        return static_cast<char>(pick(256));
    }
  }

  std::mt19937_64 rng_;
};

std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xF];
    out += ' ';
  }
  return out;
}

// Escapes `field` the way the row writer does: the field in a heap block of
// exactly its size, the output into one of exactly the room the writer
// reserves, so AddressSanitizer sees a read or write past either.
std::string escape_as_the_writer_does(std::string_view field) {
  const std::unique_ptr<char[]> in(new char[field.size() + 1]);
  if (!field.empty()) std::memcpy(in.get(), field.data(), field.size());
  const std::size_t room = cubeflat_detail::max_escaped_size(field);
  const std::unique_ptr<char[]> out(new char[room]);
  const char* const end = cubeflat_detail::append_csv_escaped(
      out.get(), std::string_view(in.get(), field.size()));
  const auto written = static_cast<std::size_t>(end - out.get());
  EXPECT_LE(written, room) << "wrote past the reserved room";
  return std::string(out.get(), std::min(written, room));
}

TEST(AppendCsvEscaped, RandomFieldsMatchTheReferenceAndReadBack) {
  constexpr int CASES = 100000;
  FieldSource source(20240611);
  std::vector<std::string> fields = {
      "", "\"", ",", "\n", "\r", std::string(1, '\0'), "\xFF", "\r\n", "\"\""};
  for (int i = 0; i < CASES; ++i) fields.push_back(source.next());

  int failures = 0;
  for (std::size_t i = 0; i < fields.size() && failures < 5; ++i) {
    const std::string& field = fields[i];
    const std::string escaped = escape_as_the_writer_does(field);
    const std::string expected = reference_escape(field);
    bool ok = escaped == expected && csv_escape(field) == expected;
    EXPECT_EQ(escaped, expected) << "case " << i << ", field: " << hex(field);
    EXPECT_EQ(csv_escape(field), expected)
        << "the header's escaper differs, case " << i
        << ", field: " << hex(field);
    // In the middle of a row, a CSV reader gets the field's bytes back.
    const std::string row = cftest::cat("a,", escaped, ",z\n");
    std::size_t pos = 0;
    std::vector<std::string> record;
    try {
      record = cftest::read_csv_record(row, pos);
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << e.what() << ", case " << i << ", field: " << hex(field);
      ok = false;
    }
    const std::vector<std::string> expected_record = {"a", field, "z"};
    if (record != expected_record || pos != row.size()) {
      ADD_FAILURE() << "not read back, case " << i << ", field: " << hex(field);
      ok = false;
    }
    if (!ok) ++failures;
  }
}

}  // namespace
