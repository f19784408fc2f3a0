// Trimming, quoted-list splitting and CSV field escaping.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"
#include "utils/text.h"

namespace {

using namespace std::string_literals;

// Copies `s` into a heap block of exactly its size, so that AddressSanitizer
// reports any read before or after the text.
class ExactBuffer {
 public:
  // For empty text a one-byte block is still allocated, so `data_` always holds a real heap block.
  // Nothing is copied into it in that case.
  explicit ExactBuffer(std::string_view s)
      : size_(s.size()), data_(new char[s.size() == 0 ? 1 : s.size()]) {
    if (size_ != 0) std::memcpy(data_.get(), s.data(), size_);
  }
  std::string_view view() const {
    // An empty text still points at a real (one-byte) block, never read.
    return std::string_view(data_.get(), size_);
  }
  // An empty view counts as contained wherever it points, because trimming or splitting to nothing
  // may return an empty view whose pointer carries no meaning; "   " trims to such a view.
  bool contains(std::string_view part) const {
    // Checks that both ends lie inside the block. For the input "abc" of size 3, the view "bc"
    // starts at data+1 and ends at data+3, which is not past data+3, so it passes.
    return part.empty() || (part.data() >= data_.get() &&
                            part.data() + part.size() <= data_.get() + size_);
  }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

struct TrimCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Each case runs `trim_view` on an exact-size copy, checks that the result lies inside that copy,
// and checks that `normalize` gives the same text. For example, " \";\"; " trims to nothing
// because all six bytes are trim bytes.
TEST(TrimView, StripsOnlySpaceQuoteAndSemicolonAtBothEnds) {
  const TrimCase cases[] = {
      {"empty", "", ""},
      {"spaces only", "   ", ""},
      {"two quotes", "\"\"", ""},
      {"lone semicolon", ";", ""},
      {"mixed trim bytes only", " \";\"; ", ""},
      {"quoted last item of a statement", "\"North\";", "North"},
      {"plain", "abc", "abc"},
      {"single byte kept", "x", "x"},
      {"triple quotes each side", "\"\"\"abc\"\"\"", "abc"},
      {"quoted item ending in semicolon", "\"abc;\"", "abc"},
      {"inner space, quote, semicolon stay", " a b\"c;d ", "a b\"c;d"},
      {"doubled inner quotes stay", "\"say \"\"hi\"\" now\"",
       "say \"\"hi\"\" now"},
      // Only the three bytes are trimmed; trimming stops at anything else.
      {"leading tab then space kept", "\t a", "\t a"},
      {"trailing line feed kept", "a \n", "a \n"},
      {"carriage return kept", "\r\"a\"\r", "\r\"a\"\r"},
      {"form feed and vertical tab kept", "\f\va\v\f", "\f\va\v\f"},
      {"high bytes kept",
       "\xEF\xBB\xBF"
       "a\xC3\xA9",
       "\xEF\xBB\xBF"
       "a\xC3\xA9"},
      {"zero bytes kept", "\0a\0"s, "\0a\0"s},
      {"zero byte inside trim run", " \0 "s, "\0"s},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ExactBuffer buf(c.input);
    // The view comes from the `ExactBuffer` copy, not from `c.input`, so the containment check
    // below tests against the block AddressSanitizer watches.
    const std::string_view got = trim_view(buf.view());
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(buf.contains(got))
        << "trim_view must return a view into its input";
    // `normalize` takes the original string rather than the buffer, and must agree byte for byte
    // with `trim_view`.
    EXPECT_EQ(normalize(c.input), c.expected);
  }
}

// `expected` is always compared with the view-returning split. `joined` replaces it for the owned
// split only when `joins` is set.
struct SplitCase {
  const char* name;
  std::string input;
  std::vector<std::string> expected;
  // What split_quoted_list gives when it differs: it joins a quoted text
  // split into parts.
  std::vector<std::string> joined = {};
  // Defaults to false, so cases with three initialisers compare both splits against `expected`.
  bool joins = false;
};

TEST(SplitQuotedList, SplitsAtCommasOutsideQuotesAndTrimsItems) {
  const SplitCase cases[] = {
      {"empty", "", {}},
      {"lone comma", ",", {}},
      {"spaces", "    ", {}},
      {"one quoted item", "\"a\"", {"a"}},
      {"typical list",
       "\"North\",\"South\",\"East\";",
       {"North", "South", "East"}},
      {"two commas in a row", "\"a\",,\"b\"", {"a", "b"}},
      {"leading and trailing commas", ",\"a\",", {"a"}},
      {"trailing comma before the semicolon", "\"1\",\"2\",;", {"1", "2"}},
      {"comma inside quotes", "\"1,5\",\"x\"", {"1,5", "x"}},
      {"unquoted items", " a , b ,c", {"a", "b", "c"}},
      {"unbalanced quote shields the rest", "\"a\",\"b,c,d", {"a", "b,c,d"}},
      {"doubled quotes are not an escape",
       "\"x\"\",\"\"y\",z",
       {"x\"\",\"\"y", "z"}},
      {"semicolon inside item stays", "\"a;b\",\"c\";", {"a;b", "c"}},
      {"semicolon at item end trimmed", "\"a;\",\"b\"", {"a", "b"}},
      {"tab is not trimmed", "\ta,\"b\"\t", {"\ta", "b\"\t"}},
      {"high and zero bytes", "\"\xC3\xA9\",\"\0\""s, {"\xC3\xA9", "\0"s}},
      // A piece with a quote is a position even when it trims to nothing.
      {"empty quoted item is an empty item",
       "\"a\",\"\",\"b\"",
       {"a", "", "b"}},
      {"blank quoted item is an empty item", "\" \",\"b\"", {"", "b"}},
      {"only empty quoted items", "\"\",\"\"", {"", ""}},
      {"empty quoted item last", "\"a\",\"\";", {"a", ""}},
      // Parts of one quoted text, split over lines (now one space apart).
      {"two parts joined",
       "\"South, \" \"coast\",\"x\"",
       {"South, \" \"coast", "x"},
       {"South, coast", "x"},
       true},
      {"parts split by a tab, CR LF and spaces",
       "\"a\"\t\"b\"\r\n \"c\"",
       {"a\"\t\"b\"\r\n \"c"},
       {"abc"},
       true},
      {"doubled quote stays", "\"a\"\"b\",\"c\"", {"a\"\"b", "c"}},
      {"text between the parts: no join", "\"a\" x \"b\"", {"a\" x \"b"}},
      {"unquoted text then a quote: no join", "a \"b\"", {"a \"b"}},
  };
  // Every case checks both entry points on the same exact-size buffer.
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ExactBuffer buf(c.input);
    const std::vector<std::string_view> views =
        split_quoted_list_sv(buf.view());
    // On a count mismatch, `ASSERT_EQ` returns from the whole test, so the later cases do not run.
    // `views[i]` is therefore never read past the end.
    ASSERT_EQ(views.size(), c.expected.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
      EXPECT_EQ(views[i], c.expected[i]) << "item " << i;
      EXPECT_TRUE(buf.contains(views[i]))
          << "item " << i << " is not a view into the input";
    }
    // The owned split agrees with the views except where quoted parts are joined. For example,
    // "\"South, \" \"coast\"" becomes "South, coast".
    EXPECT_EQ(split_quoted_list(buf.view()), c.joins ? c.joined : c.expected);
  }
}

// The input is overwritten and then destroyed before the check. The items must therefore hold
// their own bytes, not point into `input`.
TEST(SplitQuotedList, OwnedItemsOutliveTheInput) {
  std::vector<std::string> items;
  {
    std::string input = "\"first\",\"second\"";
    items = split_quoted_list(input);
    // Overwriting with 'x' keeps the size the same, so any item still pointing into `input` would
    // read x's instead of the expected text.
    input.assign(input.size(), 'x');
  }
  EXPECT_EQ(items, (std::vector<std::string>{"first", "second"}));
}

struct EscapeCase {
  const char* name;
  std::string field;
  std::string expected;
};

TEST(CsvEscape, QuotesOnlyFieldsWithCommaLineFeedOrQuote) {
  const EscapeCase cases[] = {
      {"empty stays empty", "", ""},
      {"decimal point", "12.5", "12.5"},
      {"decimal comma", "1,5", "\"1,5\""},
      {"comma first", ",a", "\",a\""},
      {"comma last", "a,", "\"a,\""},
      {"lone quote", "\"", "\"\"\"\""},
      {"quoted number", "\"12\"", "\"\"\"12\"\"\""},
      {"line feed", "a\nb", "\"a\nb\""},
      {"carriage return alone", "a\rb", "a\rb"},
      {"spaces and tab", " a\tb ", " a\tb "},
      {"semicolon", "a;b", "a;b"},
      {"utf-8 text",
       "K\xC3\xB8"
       "benhavn",
       "K\xC3\xB8"
       "benhavn"},
      {"utf-8 text with comma", "\xC3\xA6,\xC3\xB8", "\"\xC3\xA6,\xC3\xB8\""},
      {"zero byte", "a\0b"s, "a\0b"s},
      {"zero byte and quote", "\0\""s, "\"\0\"\"\""s},
  };
  // Checks only the escaped text. `expect_round_trip` below checks that the text parses back to
  // the same field.
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(csv_escape(c.field), c.expected);
  }
}

// These are the three bytes that force quoting. A carriage return or semicolon alone does not,
// which matches the cases above.
bool has_csv_special(const std::string& s) {
  return s.find_first_of(",\n\"") != std::string::npos;
}

// Escapes `field`, reads it back as a one-field CSV record and checks that
// the bytes survive and that quoting happens exactly when it must.
void expect_round_trip(const std::string& field) {
  const std::string escaped = csv_escape(field);
  const std::string line = escaped + "\n";
  std::size_t pos = 0;
  std::vector<std::string> record;
  // If the reader throws, the test fails here and returns before `record` is used.
  ASSERT_NO_THROW(record = cftest::read_csv_record(line, pos));
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0], field);
  // `pos` must reach the end of the line, so the reader consumed the escaped field and its line
  // feed and nothing more.
  EXPECT_EQ(pos, line.size());
  if (has_csv_special(field)) {
    // Only the opening quote is checked; the exact inner doubling is covered by the table test.
    EXPECT_EQ(escaped.front(), '"');
  } else {
    EXPECT_EQ(escaped, field) << "fields without , LF or \" stay unquoted";
  }
}

// Every byte value is placed alone, doubled, after text, before text, between text, inside quotes
// and after a comma. For b=44 (comma), "x," must come back quoted as "\"x,\"".
TEST(CsvEscape, EveryByteAtEveryPositionRoundTrips) {
  for (int b = 0; b < 256; ++b) {
    // On platforms where `char` is signed, values 128–255 become negative, but the byte pattern is
    // kept.
    const char c = static_cast<char>(b);
    SCOPED_TRACE("byte " + std::to_string(b));
    for (const std::string& field :
         {std::string(1, c), std::string(2, c), "x"s + c, c + "x"s,
          "x"s + c + "y", "\""s + c + "\"", ","s + c}) {
      expect_round_trip(field);
    }
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // A single field holding all 256 bytes in ascending order puts line feed, quote and comma, at
  // 10, 34 and 44, into one record.
  expect_round_trip(all);
  std::string reversed(all.rbegin(), all.rend());
  // The reverse order puts these bytes and the zero byte at different positions, including the
  // zero byte last.
  expect_round_trip(reversed);
}

}  // namespace
