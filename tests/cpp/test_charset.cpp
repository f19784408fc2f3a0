// Character-set utilities: name lookup, UTF-8 validation offsets, the byte
// tables iconv gives, and the UTF-16 and prefix stream buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <istream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "cubeflat/metadata/charset.h"
#include "test_support.h"

namespace {

TEST(CharsetLookup, NamesAsFilesAndCallersWriteThem) {
  struct Case {
    const char* name;
    const char* expected;  // Python's spelling; nullptr: unknown
  };
  const Case cases[] = {
      {"UTF-8", "utf-8"},
      {"utf8", "utf-8"},
      {"utf-16", "utf-16"},
      {"UTF-16LE", "utf-16-le"},
      {"utf_16_be", "utf-16-be"},
      {"Windows-1251", "cp1251"},
      {"windows-1252", "cp1252"},
      {"cp1250", "cp1250"},
      {"win1258", "cp1258"},
      {"iso-8859-15", "iso8859-15"},
      {"ISO_8859-1", "iso8859-1"},
      {"iso8859_2", "iso8859-2"},
      {"latin-1", "iso8859-1"},
      {"latin9", "iso8859-15"},
      {"cp850", "cp850"},
      {"IBM437", "cp437"},
      {"850", "cp850"},
      {"us-ascii", "ascii"},
      {"ANSI", nullptr},  // a CHARSET value, not a code page
      {"cp1259", nullptr},
      {"iso-8859-12", nullptr},  // never published
      {"windows-850", nullptr},
      {"ibm1252", nullptr},
      {"klingon", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cs = charset::lookup(c.name);
    if (c.expected == nullptr) {
      EXPECT_FALSE(cs.has_value());
    } else {
      ASSERT_TRUE(cs.has_value());
      EXPECT_EQ(cs->name, c.expected);
    }
  }
}

TEST(CharsetUtf8, FirstInvalidSequenceAsPythonReportsIt) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t expected;
  };
  const Case cases[] = {
      {"ascii", "plain", charset::NPOS},
      {"two-byte", "caf\xC3\xA9", charset::NPOS},
      {"four-byte", "\xF0\x9F\x98\x80!", charset::NPOS},
      {"lone continuation", "ab\x80", 2},
      {"lead then ascii", "a\xC3z", 1},
      {"truncated at end", "ab\xE2\x82", 2},
      {"overlong", "\xC0\xAF", 0},
      {"overlong three-byte", "x\xE0\x80\xAF", 1},
      {"surrogate", "\xED\xA0\x80", 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"F5 lead", "\xF5\x80\x80\x80", 0},
      {"second sequence bad", "\xC3\xA9\xC3(", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size copy, so that a read past the end shows under ASan.
    const std::unique_ptr<char[]> copy(new char[c.input.size()]);
    std::memcpy(copy.get(), c.input.data(), c.input.size());
    EXPECT_EQ(charset::find_invalid_utf8(
                  std::string_view(copy.get(), c.input.size())),
              c.expected);
  }
}

TEST(CharsetByteTable, DecodesWhatIconvDefines) {
  struct Case {
    const char* charset;
    std::string input;
    std::string expected;  // UTF-8; empty when `bad` is set
    std::size_t bad;
  };
  const Case cases[] = {
      {"cp1252", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC", charset::NPOS},
      {"cp1252", "a\x81", "", 1},  // undefined in Windows-1252
      {"iso-8859-15", "\xA4", "\xE2\x82\xAC", charset::NPOS},
      {"iso-8859-1", "\xA4\x85", "\xC2\xA4\xC2\x85", charset::NPOS},
      {"windows-1251", "\xD0\xE5", "\xD0\xA0\xD0\xB5", charset::NPOS},
      {"cp850", "\x82\xA5", "\xC3\xA9\xC3\x91", charset::NPOS},
      {"cp437", "\x81", "\xC3\xBC", charset::NPOS},
      {"ascii", "ok\xC3", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.charset) + " " + c.expected);
    const charset::ByteTable table(*charset::lookup(c.charset));
    std::string out;
    const std::size_t bad = table.decode(c.input, out);
    EXPECT_EQ(bad, c.bad);
    if (c.bad == charset::NPOS) {
      EXPECT_EQ(out, c.expected);
    }
  }
}

std::string read_all(std::streambuf& buf) {
  std::istream in(&buf);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

TEST(CharsetUtf16Reader, TranscodesAcrossReadBlocks) {
  // A surrogate pair (U+1F600) cut by the reader's 65536-byte block, read
  // through a source that hands out 7 bytes at a time.
  std::string le(65534, '\0');
  for (std::size_t i = 0; i < le.size(); i += 2) le[i] = 'x';
  le += std::string("\x3D\xD8\x00\xDE", 4);  // D83D DE00, little-endian
  le += std::string("\xE9\x00", 2);          // é
  cftest::ShortReadBuf source(le, 7);
  charset::Utf16Reader reader(source, false, 2);
  const std::string out = read_all(reader);
  EXPECT_EQ(out, std::string(32767, 'x') + "\xF0\x9F\x98\x80\xC3\xA9");
  EXPECT_FALSE(reader.failed());
}

TEST(CharsetUtf16Reader, InvalidInputIsNamedWithItsOffset) {
  struct Case {
    const char* name;
    std::string input;  // big-endian
    std::uint64_t offset;
  };
  const Case cases[] = {
      // A low surrogate with no high one before it.
      {"lone low surrogate", std::string("\0A\xDC\x00\0B", 6), 2 + 2},
      // A high surrogate followed by a letter.
      {"unpaired high surrogate", std::string("\0A\0B\xD8\x3D\0C", 8), 2 + 4},
      // Half a unit at the end.
      {"odd byte at the end", std::string("\0A\0", 3), 2 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stringbuf source(c.input);
    charset::Utf16Reader reader(source, true, 2);  // after a 2-byte mark
    std::istream in(&reader);
    std::string got;
    char ch = 0;
    while (in.get(ch)) got.push_back(ch);
    EXPECT_TRUE(in.bad());
    ASSERT_TRUE(reader.failed());
    EXPECT_EQ(reader.error_offset(), c.offset);
    EXPECT_EQ(got.substr(0, 1), "A");  // what came before is delivered
  }
}

TEST(CharsetPrefixedReader, ServesThePrefixThenTheSource) {
  std::stringbuf source("rest of the input");
  charset::PrefixedReader reader("\xEF\xBB", source);
  std::istream in(&reader);
  EXPECT_EQ(in.get(), 0xEF);
  EXPECT_EQ(in.peek(), 0xBB);
  char block[8];
  in.read(block, sizeof block);
  EXPECT_EQ(std::string(block, sizeof block), "\xBBrest of");
  EXPECT_EQ(read_all(reader), " the input");
}

}  // namespace
