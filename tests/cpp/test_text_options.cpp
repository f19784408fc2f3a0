// The text options of the engine: character sets (named, detected, UTF-16,
// invalid bytes), language variants, PX special values, and info(). Fixture
// bytes are written here, in each encoding, by the tests themselves.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cubeflat/cells/values.h"
#include "cubeflat/cubeflat.h"
#include "cubeflat/writers/arrow_abi.h"
#include "test_support.h"

namespace {

using cftest::Entry;
using cftest::Result;
using cftest::run;

cubeflat::Options with_encoding(const std::string& encoding) {
  cubeflat::Options o;
  o.encoding = encoding;
  return o;
}

// UTF-16 of a UTF-8 text of the Basic Multilingual Plane.
std::string utf16(const std::string& utf8, bool big_endian) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    unsigned cp = b;
    std::size_t n = 1;
    if (b >= 0xE0) {
      cp = b & 0x0Fu;
      n = 3;
    } else if (b >= 0xC0) {
      cp = b & 0x1Fu;
      n = 2;
    }
    for (std::size_t k = 1; k < n; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
    }
    i += n;
    const char hi = static_cast<char>(cp >> 8);
    const char lo = static_cast<char>(cp & 0xFF);
    out.push_back(big_endian ? hi : lo);
    out.push_back(big_endian ? lo : hi);
  }
  return out;
}

// A two-place cube whose first label and first value carry the text under
// test: `head` (charset statements) goes first.
std::string cube(const std::string& head, const std::string& label,
                 const std::string& data = "5 6;\n") {
  return head + "STUB=\"place\";\nHEADING=\"year\";\nVALUES(\"place\")=\"" +
         label + "\",\"Bar\";\nVALUES(\"year\")=\"2020\";\nDATA=\n" + data;
}

std::string table(const std::string& label, const std::string& value = "6") {
  return "place,year,value\n" + label + ",2020,5\nBar,2020," + value + "\n";
}

const std::string CAFE = "Caf\xC3\xA9";  // Café in UTF-8

struct EncodingCase {
  const char* name;
  std::string px;
  const char* encoding;
  std::string expected;
};

class Encodings : public testing::TestWithParam<Entry> {};

TEST_P(Encodings, EveryOutputByteIsUtf8) {
  const EncodingCase cases[] = {
      {"cp1252 named; a value is decoded too",
       cube("CHARSET=\"ANSI\";\n", "Caf\xE9 \x80", "5 6\x80;\n"), "cp1252",
       table(CAFE + " \xE2\x82\xAC", "6\xE2\x82\xAC")},
      {"iso-8859-15 named", cube("", "\xA4uro \xBD"), "iso-8859-15",
       table("\xE2\x82\xACuro \xC5\x93")},
      {"windows-1251 named", cube("", "\xCA\xE8\xBF\xE2"), "windows-1251",
       table("\xD0\x9A\xD0\xB8\xD1\x97\xD0\xB2")},
      {"cp850 named", cube("", "M\x81nchen \x82"), "cp850",
       table("M\xC3\xBCnchen \xC3\xA9")},
      {"auto: CODEPAGE names it",
       cube("CHARSET=\"ANSI\";\nCODEPAGE=\"Windows-1251\";\n", "\xCA\xE8"),
       "auto", table("\xD0\x9A\xD0\xB8")},
      // 0x9B is a cent sign in code page 437 and an o with a stroke in 850.
      {"auto: CODEPAGE after the labels still counts",
       "STUB=\"place\";\nHEADING=\"year\";\nVALUES(\"place\")=\"\x9B\","
       "\"Bar\";\nVALUES(\"year\")=\"2020\";\nCODEPAGE=\"cp437\";\nDATA=\n5 "
       "6;\n",
       "auto", table("\xC2\xA2")},
      {"auto: CHARSET=ANSI is Windows-1252",
       cube("CHARSET=\"ANSI\";\n", "Caf\xE9 \x80"), "auto",
       table(CAFE + " \xE2\x82\xAC")},
      {"auto: no CHARSET is DOS code page 850", cube("", "M\x81nchen"), "auto",
       table("M\xC3\xBCnchen")},
      {"auto: UTF-8 declared as ISO-8859-15",
       cube("CODEPAGE=\"iso-8859-15\";\n", CAFE), "auto", table(CAFE)},
      {"auto: CODEPAGE says UTF-8, the bytes are not",
       cube("CHARSET=\"ANSI\";\nCODEPAGE=\"utf-8\";\n", "Caf\xE9"), "auto",
       table(CAFE)},
      {"auto: UTF-8 mark, declared as UTF-16",
       "\xEF\xBB\xBF" + cube("CHARSET=\"UTF-16\";\n", CAFE), "auto",
       table(CAFE)},
      {"auto: UTF-16 little-endian with a mark",
       "\xFF\xFE" + utf16(cube("", CAFE), false), "auto", table(CAFE)},
      {"auto: UTF-16 big-endian with a mark",
       "\xFE\xFF" + utf16(cube("", CAFE), true), "auto", table(CAFE)},
      {"utf-16 named, no mark, little-endian", utf16(cube("", CAFE), false),
       "utf-16", table(CAFE)},
      {"utf-16 named, no mark, big-endian", utf16(cube("", CAFE), true),
       "utf-16", table(CAFE)},
      {"utf-8 named skips the mark", "\xEF\xBB\xBF" + cube("", CAFE), "utf-8",
       table(CAFE)},
      // A code page named by the caller wins over the file's own word.
      {"cp1252 named, file says UTF-8",
       cube("CODEPAGE=\"utf-8\";\n", "Caf\xE9"), "cp1252", table(CAFE)},
      // Not a mark: the 0xEF that starts it is an ordinary first byte.
      {"auto: half a mark is text",
       "\xEF\xBB;\n" + cube("CHARSET=\"ANSI\";\n", "Caf\xE9"), "auto",
       table("Caf\xC3\xA9")},
      {"none: bytes pass through", cube("", "Caf\xE9"), "", table("Caf\xE9")},
      // 0x80-0x9F are control characters in ISO 8859, never text: a file
      // declaring ISO-8859-1 or -15 that holds them is Windows-1252 (0x92 a
      // right single quote, 0x80 the euro sign).
      {"auto: ISO-8859-1 declared, 0x92 in a label",
       cube("CHARSET=\"ANSI\";\nCODEPAGE=\"ISO-8859-1\";\n",
            "d\x92"
            "Caf\xE9"),
       "auto", table("d\xE2\x80\x99" + CAFE)},
      {"auto: ISO-8859-15 declared, 0x80 in a label: Windows-1252 throughout",
       cube("CODEPAGE=\"iso-8859-15\";\n", "\x80 \xA4"), "auto",
       table("\xE2\x82\xAC \xC2\xA4")},
      {"auto: ISO-8859-15 declared, 0x92 in a value only",
       cube("CODEPAGE=\"iso-8859-15\";\n", "\xA4", "5 6\x92;\n"), "auto",
       table("\xE2\x82\xAC", "6\xE2\x80\x99")},
      {"auto: 0x81, which Windows-1252 lacks, stays what ISO-8859-1 says",
       cube("CODEPAGE=\"latin1\";\n", "\x81\x92"), "auto",
       table("\xC2\x81\xE2\x80\x99")},
      {"iso-8859-1 named: taken as given",
       cube("CODEPAGE=\"ISO-8859-1\";\n", "d\x92"), "iso-8859-1",
       table("d\xC2\x92")},
  };
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = run(GetParam(), c.px, with_encoding(c.encoding));
    EXPECT_FALSE(r.threw) << r.error;
    EXPECT_EQ(r.csv, c.expected);
  }
}

TEST_P(Encodings, InvalidBytesAreNamedWithEncodingAndOffset) {
  // A data value that crosses the first 65536-byte block of the data.
  const std::string head = cube("", "A");
  std::string crossing = head.substr(0, head.find("DATA=\n") + 5);
  crossing += std::string(65535, ' ') + "99\x81 5;\n";
  // The same, with the bad byte last in the first block and the rest of the
  // value in a block of plain ASCII.
  std::string carried = head.substr(0, head.find("DATA=\n") + 5);
  carried += std::string(65534, ' ') + "9\x81" + "9 5;\n";
  const std::string utf16_text = "\xFF\xFE" + utf16(cube("", "A"), false);
  std::string lone_surrogate = utf16_text;
  const std::size_t label_at = lone_surrogate.find(std::string("A\0", 2));
  lone_surrogate.replace(label_at, 2, std::string("\x00\xDC", 2));
  struct Case {
    const char* name;
    std::string px;
    const char* encoding;
    const char* bad;      // the byte the message names, found in `px`
    const char* message;  // the offset and the place follow
  };
  const Case cases[] = {
      {"label, cp1252", cube("", "B\x81r"), "cp1252", "\x81",
       "Input is not valid cp1252: byte 0x81 at offset "},
      {"label, UTF-8 named", cube("", "B\xC3(r"), "utf-8", "\xC3",
       "Input is not valid utf-8: byte 0xC3 at offset "},
      {"value, cp1252", cube("", "A", "5 6\x81;\n"), "cp1252", "\x81",
       "Input is not valid cp1252: byte 0x81 at offset "},
      {"value, UTF-8 chosen from ASCII metadata", cube("", "A", "5 \xE9;\n"),
       "auto", "\xE9", "Input is not valid utf-8: byte 0xE9 at offset "},
      {"value across the first data block", crossing, "cp1252", "\x81",
       "Input is not valid cp1252: byte 0x81 at offset "},
      {"value carried into an ASCII block", carried, "cp1252", "\x81",
       "Input is not valid cp1252: byte 0x81 at offset "},
      {"lone surrogate in UTF-16", lone_surrogate, "auto", "\xDC",
       "Input is not valid utf-16-le: byte 0x00 at offset "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = run(GetParam(), c.px, with_encoding(c.encoding));
    ASSERT_TRUE(r.threw);
    std::size_t offset = c.px.find(c.bad);
    std::string place = cftest::place_in(c.px, offset);
    if (std::string(c.bad) == "\xDC") {
      offset -= 1;  // the unit's first byte
      // The A of HEADING, two input bytes per character.
      place = " (line 2, column 5)";
    }
    EXPECT_EQ(r.error, c.message + std::to_string(offset) + place);
  }
}

// UTF-16 read as bytes holds no data keyword: the message says which
// encoding to pass.
TEST_P(Encodings, Utf16ReadAsBytesNamesTheEncodingToPass) {
  const std::string no_data = "DATA= section not found in PX file";
  const std::string bytes_hint =
      no_data +
      " (the input looks like UTF-16: pass encoding=\"utf-16\" or \"auto\")";
  const std::string named_hint =
      no_data + " (the input looks like UTF-16: pass encoding=\"utf-16\")";
  const std::string px = cube("", "Foo");
  struct Case {
    const char* name;
    std::string px;
    const char* encoding;
    std::string error;
  };
  const Case cases[] = {
      {"little-endian, no encoding", utf16(px, false), "", bytes_hint},
      {"big-endian, no encoding", utf16(px, true), "", bytes_hint},
      {"little-endian with a mark, no encoding", "\xFF\xFE" + utf16(px, false),
       "", bytes_hint},
      {"big-endian with a mark, no encoding", "\xFE\xFF" + utf16(px, true), "",
       bytes_hint},
      // The line break's second byte begins the next line.
      {"blank first line", utf16("\r\n" + px, false), "", bytes_hint},
      {"auto finds no mark", utf16(px, false), "auto", named_hint},
      {"a code page named", utf16(px, true), "cp1252", named_hint},
      {"NUL bytes only", std::string(64, '\0'), "", no_data},
      {"ASCII without data", "STUB=\"place\";\nVALUES(\"place\")=\"a\";\n", "",
       no_data},
      {"NUL bytes in ASCII text",
       std::string("STUB=\"pl") + '\0' + "ce\";\nVALUES(\"place\")=\"a\";\n",
       "", no_data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = run(GetParam(), c.px, with_encoding(c.encoding));
    EXPECT_EQ(r.error, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(AllEntries, Encodings,
                         testing::ValuesIn(cftest::ALL_ENTRIES),
                         cftest::entry_param_name);

TEST(EncodingOptions, UnknownNameFailsBeforeTheOutputIsOpened) {
  const Result r =
      run(Entry::FILE_PATHS, cube("", "A"), with_encoding("klingon"));
  EXPECT_EQ(r.error, "Unknown encoding: klingon");
  EXPECT_EQ(r.csv, "");
}

TEST(EncodingOptions, SelectMatchesTheDecodedText) {
  cubeflat::Options o = with_encoding("auto");
  o.select = {{"place", {CAFE}}};
  const Result r =
      run(Entry::STRING_STREAM, cube("CHARSET=\"ANSI\";\n", "Caf\xE9"), o);
  EXPECT_FALSE(r.threw) << r.error;
  EXPECT_EQ(r.csv, "place,year,value\n" + CAFE + ",2020,5\n");
}

// ---------------------------------------------------------------------------
// Languages

const std::string MULTILINGUAL = cftest::lines({
    "LANGUAGE=\"fi\";",
    "LANGUAGES=\"fi\",\"sv\",\"en\";",
    "TITLE=\"Vaesto\";",
    "TITLE[en]=\"Population\";",
    "STUB=\"alue\";",
    "STUB[en]=\"area\";",
    "STUB[sv]=\"omrade\";",
    "HEADING=\"vuosi\";",
    "HEADING[en]=\"year\";",
    "VALUES(\"alue\")=\"Koko maa\",\"Helsinki\";",
    "VALUES[en](\"area\")=\"Whole country\",\"Helsinki\";",
    "VALUES[sv](\"omrade\")=\"Hela landet\",\"Helsingfors\";",
    "CODES(\"alue\")=\"SSS\",\"091\";",
    "VALUES(\"vuosi\")=\"2020\",\"2021\";",
    "CODES[en](\"year\")=\"y2020\",\"y2021\";",
    "DATA=",
    "1 2 3 4;",
});

cubeflat::Options in_language(const std::string& language) {
  cubeflat::Options o;
  o.language = language;
  o.include_codes = true;
  return o;
}

TEST(Languages, VariantsWithPositionalFallback) {
  struct Case {
    const char* language;
    std::string expected;
  };
  const std::string finnish = cftest::lines({
      "alue_code,alue_label,vuosi_code,vuosi_label,value",
      "SSS,Koko maa,2020,2020,1",
      "SSS,Koko maa,2021,2021,2",
      "091,Helsinki,2020,2020,3",
      "091,Helsinki,2021,2021,4",
  });
  const Case cases[] = {
      {"", finnish},
      {"fi", finnish},  // the file's LANGUAGE: its default statements
      // CODES("alue") has no [en] variant: the default codes of the first
      // dimension; VALUES("year") neither: the default labels.
      {"en", cftest::lines({
                 "area_code,area_label,year_code,year_label,value",
                 "SSS,Whole country,y2020,2020,1",
                 "SSS,Whole country,y2021,2021,2",
                 "091,Helsinki,y2020,2020,3",
                 "091,Helsinki,y2021,2021,4",
             })},
      // No HEADING[sv]: the default name of the heading dimension.
      {"sv", cftest::lines({
                 "omrade_code,omrade_label,vuosi_code,vuosi_label,value",
                 "SSS,Hela landet,2020,2020,1",
                 "SSS,Hela landet,2021,2021,2",
                 "091,Helsingfors,2020,2020,3",
                 "091,Helsingfors,2021,2021,4",
             })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    for (const Entry entry : {Entry::STRING_STREAM, Entry::FILE_PATHS}) {
      const Result r = run(entry, MULTILINGUAL, in_language(c.language));
      EXPECT_FALSE(r.threw) << r.error;
      EXPECT_EQ(r.csv, c.expected);
    }
  }
}

TEST(Languages, SelectUsesTheChosenLanguage) {
  cubeflat::Options o = in_language("en");
  o.select = {{"area", {"Whole country"}}, {"year", {"y2021"}}};
  const Result r = run(Entry::STRING_STREAM, MULTILINGUAL, o);
  EXPECT_EQ(r.csv, cftest::lines({
                       "area_code,area_label,year_code,year_label,value",
                       "SSS,Whole country,y2021,2021,2",
                   }));
}

TEST(Languages, UnknownLanguageListsTheFilesLanguages) {
  const Result r = run(Entry::FILE_PATHS, MULTILINGUAL, in_language("de"));
  EXPECT_EQ(r.error, "Language not in PX file: de (languages: fi, sv, en)");
  EXPECT_EQ(r.csv, "");
  const Result none =
      run(Entry::STRING_STREAM, cube("", "A"), in_language("en"));
  EXPECT_EQ(none.error, "Language not in PX file: en (languages: none)");
}

TEST(Languages, EveryStatementSuffixedWithTheFilesLanguage) {
  const std::string px = cftest::lines({
      "LANGUAGE=\"no\";",
      "STUB[no]=\"region\";",
      "HEADING[no]=\"aar\";",
      "VALUES[no](\"region\")=\"Oslo\",\"Bergen\";",
      "CODES[no](\"region\")=\"03\",\"46\";",
      "VALUES[no](\"aar\")=\"2023\";",
      "DATA=",
      "7 8;",
  });
  const std::string expected = cftest::lines({
      "region_code,region_label,aar_code,aar_label,value",
      "03,Oslo,2023,2023,7",
      "46,Bergen,2023,2023,8",
  });
  for (const char* language : {"", "no"}) {
    SCOPED_TRACE(language);
    const Result r = run(Entry::SEVEN_BYTE_READS, px, in_language(language));
    EXPECT_FALSE(r.threw) << r.error;
    EXPECT_EQ(r.csv, expected);
  }
}

// ---------------------------------------------------------------------------
// PX special values

// Eleven cells, a to k, each with a different spelling.
const std::string SYMBOLS = cftest::lines({
    "STUB=\"k\";",
    "VALUES(\"k\")=\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"i\",\"j\","
    "\"k\";",
    "DATA=",
    "1 \"..\" - \"-\" . \".\" \".......\" \"........\" \"12\" .. -5;",
});

// Eight dots are no special value: where the value column is numeric they
// stop the conversion (ValuesThatAreNoNumbersStopTheCsvAsTheyStopTheTable),
// so there h holds a number written with an exponent.
const std::string SYMBOLS_NUMERIC = [] {
  std::string px = SYMBOLS;
  px.replace(px.find("\"........\""), 10, "\"1e3\"");
  return px;
}();

TEST(Markers, EachSettingWithAndWithoutSkipEmpty) {
  struct Case {
    cubeflat::Markers markers;
    bool skip_empty;
    std::string expected;
  };
  const Case cases[] = {
      // Only "." and "\".\"" are missing; the rest as written.
      {cubeflat::Markers::keep, false,
       cftest::lines({"k,value", "a,1", "b,\"\"\"..\"\"\"", "c,-",
                      "d,\"\"\"-\"\"\"", "e,", "f,", "g,\"\"\".......\"\"\"",
                      "h,\"\"\"........\"\"\"", "i,\"\"\"12\"\"\"", "j,..",
                      "k,-5"})},
      {cubeflat::Markers::keep, true,
       cftest::lines({"k,value", "a,1", "b,\"\"\"..\"\"\"", "c,-",
                      "d,\"\"\"-\"\"\"", "g,\"\"\".......\"\"\"",
                      "h,\"\"\"........\"\"\"", "i,\"\"\"12\"\"\"", "j,..",
                      "k,-5"})},
      // One to seven dots and the dash are symbols; quotes come off.
      {cubeflat::Markers::empty, false,
       cftest::lines({"k,value", "a,1", "b,", "c,", "d,", "e,", "f,", "g,",
                      "h,1e3", "i,12", "j,", "k,-5"})},
      {cubeflat::Markers::empty, true,
       cftest::lines({"k,value", "a,1", "h,1e3", "i,12", "k,-5"})},
      {cubeflat::Markers::flag, false,
       cftest::lines({"k,value,flag", "a,1,", "b,,..", "c,,-", "d,,-", "e,,.",
                      "f,,.", "g,,.......", "h,1e3,", "i,12,", "j,,..",
                      "k,-5,"})},
      {cubeflat::Markers::flag, true,
       cftest::lines({"k,value,flag", "a,1,", "h,1e3,", "i,12,", "k,-5,"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.markers)) +
                 (c.skip_empty ? " skip_empty" : ""));
    cubeflat::Options o;
    o.markers = c.markers;
    o.skip_empty = c.skip_empty;
    const bool numeric = c.markers != cubeflat::Markers::keep;
    for (const Entry entry : cftest::ALL_ENTRIES) {
      const Result r = run(entry, numeric ? SYMBOLS_NUMERIC : SYMBOLS, o);
      EXPECT_FALSE(r.threw) << r.error;
      EXPECT_EQ(r.csv, c.expected) << cftest::entry_name(entry);
    }
  }
}

TEST(Markers, FlagColumnWithoutDimensionColumnsAndWithAFilter) {
  cubeflat::Options o;
  o.markers = cubeflat::Markers::flag;
  o.include_labels = false;
  EXPECT_EQ(run(Entry::STRING_STREAM, "DATA=\n\"..\"\n", o).csv,
            ",value,flag\n,,..\n");
  o.include_labels = true;
  o.select = {{"k", {"b", "i"}}};
  // The header is written before a filter is resolved; it has the column.
  EXPECT_EQ(run(Entry::STRING_STREAM, SYMBOLS, o).csv,
            "k,value,flag\nb,,..\ni,12,\n");
}

// With special values recognised the value column is numeric: a value that
// is neither a number nor a special value went into the CSV as it was, where
// the Arrow table refused it. Both now stop at it with one message, after the
// rows before it; `keep` still passes it through.
TEST(Markers, ValuesThatAreNoNumbersStopTheCsvAsTheyStopTheTable) {
  const std::string head =
      "STUB=\"region\";\nHEADING=\"year\";\n"
      "VALUES(\"region\")=\"North\",\"South\";\n"
      "VALUES(\"year\")=\"2020\",\"2021\";\nDATA=\n";
  const char* const cells[] = {"North,2020", "North,2021", "South,2020",
                               "South,2021"};
  struct Case {
    const char* name;
    std::string data;
    std::size_t bad;    // the cell of the bad value
    std::string value;  // as the message names it
    int column;         // of the value as written, on line 6
  };
  const Case cases[] = {
      {"a word", "1 2 n/a 4", 2, "n/a", 5},
      {"a quoted word: named without its quotes", "1 \"n/a\" 3 4", 1, "n/a", 3},
      {"an unterminated quote", "1 2 3 \"4", 3, "\"4", 7},
      // The NUL is shown as \x00, so the message is not cut at it.
      {"a NUL byte", std::string("1\0 2 3 4", 8), 0, "1\\x00", 1},
      {"eight dots", "1 2 3 ........", 3, "........", 7},
      {"infinity", "1 inf 3 4", 1, "inf", 3},
      {"out of range", "1 2 1e999 4", 2, "1e999", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string px = head + c.data + ";\n";
    std::string message =
        "Value is neither a number nor a missing-value marker: '" + c.value +
        "' in cell region=" + (c.bad < 2 ? "North" : "South") +
        ", year=" + (c.bad % 2 == 0 ? "2020" : "2021") + " (line 6, column " +
        std::to_string(c.column) + ")";
    for (const cubeflat::Markers markers :
         {cubeflat::Markers::empty, cubeflat::Markers::flag}) {
      const bool flag = markers == cubeflat::Markers::flag;
      cubeflat::Options o;
      o.markers = markers;
      std::string expected =
          flag ? "region,year,value,flag\n" : "region,year,value\n";
      for (std::size_t k = 0; k < c.bad; ++k) {
        expected += cftest::cat(cells[k], ",", std::to_string(k + 1),
                                flag ? ",\n" : "\n");
      }
      for (const Entry entry : cftest::ALL_ENTRIES) {
        SCOPED_TRACE(cftest::entry_name(entry));
        const Result r = run(entry, px, o);
        EXPECT_EQ(r.error, message);
        EXPECT_EQ(r.csv, expected);
      }
      std::istringstream in(px);
      cubeflat::BatchReader reader(in, o);
      try {
        for (ArrowArray batch{}; reader.next(&batch);) batch.release(&batch);
        ADD_FAILURE() << "the table took it";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), message);
      }
    }
    // A row the filter leaves out is not looked at, in either.
    cubeflat::Options other_rows;
    other_rows.markers = cubeflat::Markers::flag;
    other_rows.select = {{"region", {c.bad < 2 ? "South" : "North"}}};
    EXPECT_FALSE(run(Entry::STRING_STREAM, px, other_rows).threw);
    cubeflat::Options keep;
    const Result kept = run(Entry::STRING_STREAM, px, keep);
    EXPECT_FALSE(kept.threw) << kept.error;
  }
}

// The CSV's number check takes plain decimals at a glance: it must agree
// with the Arrow writer's parse_number on every string, here every one of up
// to five characters of a number's alphabet, random ones of up to 20, and
// long decimals.
TEST(Markers, NumberCheckAgreesWithTheTablesParsing) {
  const std::string alphabet = "0.9-+e\"x";
  std::vector<std::string> texts = {"",
                                    std::string(64, '9'),
                                    std::string(65, '9'),
                                    "0." + std::string(62, '0') + "1",
                                    "1" + std::string(400, '0'),
                                    "1e999",
                                    "-1e-999"};
  std::vector<std::string> shorter = {""};
  for (int length = 1; length <= 5; ++length) {
    std::vector<std::string> longer;
    for (const std::string& s : shorter) {
      for (const char c : alphabet) longer.push_back(s + c);
    }
    texts.insert(texts.end(), longer.begin(), longer.end());
    shorter = std::move(longer);
  }
  // Mostly digits, so that many are numbers.
  const std::string weighted = "0123456789012345678901234567.-+e/:";
  std::uint32_t state = 12345;
  for (int k = 0; k < 200000; ++k) {
    std::string text;
    state = state * 1664525u + 1013904223u;
    const std::size_t length = 1 + (state >> 8) % 20;
    for (std::size_t i = 0; i < length; ++i) {
      state = state * 1664525u + 1013904223u;
      text.push_back(weighted[(state >> 8) % weighted.size()]);
    }
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    double number = 0;
    EXPECT_EQ(cubeflat_detail::is_number(text),
              cubeflat_detail::parse_number(text, number))
        << "'" << text << "'";
  }
}

// ---------------------------------------------------------------------------
// A CODES list of the wrong length: an error, or with a warning hook, where
// no code is needed, a dimension whose labels serve as its codes.

const std::string SHORT_CODES = cftest::lines({
    "STUB=\"r\";",
    "HEADING=\"c\";",
    "VALUES(\"r\")=\"a\",\"b\",\"c\";",
    "CODES(\"r\")=\"A\",\"B\";",
    "VALUES(\"c\")=\"x\";",
    "CODES(\"c\")=\"X\";",
});
const std::string SHORT_CODES_ERROR =
    "VALUES and CODES count mismatch for dimension 'r': 3 values vs 2 codes";
const std::string SHORT_CODES_WARNING =
    SHORT_CODES_ERROR + "; its labels serve as its codes";

TEST(CodesOfTheWrongLength, AWarningWhereNoCodeIsNeeded) {
  struct Case {
    const char* name;
    std::string px;
    bool warn;  // a warning hook is set
    bool include_codes;
    bool include_labels;
    std::string csv;  // empty: the error
  };
  const std::string data = "DATA=\n1 2 3;\n";
  const Case cases[] = {
      {"no hook: an error, as always", SHORT_CODES + data, false, false, true,
       ""},
      {"labels", SHORT_CODES + data, true, false, true,
       "r,c,value\na,x,1\nb,x,2\nc,x,3\n"},
      {"codes asked for: the error", SHORT_CODES + data, true, true, true, ""},
      {"codes alone asked for: the error", SHORT_CODES + data, true, true,
       false, ""},
      {"KEYS rows named by labels",
       SHORT_CODES + "KEYS(\"r\")=VALUES;\n" + "DATA=\n\"b\",2\n", true, false,
       true, "r,c,value\na,x,0\nb,x,2\nc,x,0\n"},
      {"KEYS rows named by codes need them: the error",
       SHORT_CODES + "KEYS(\"r\")=CODES;\nDATA=\n\"B\",2\n", true, false, true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Entry entry : cftest::ALL_ENTRIES) {
      SCOPED_TRACE(cftest::entry_name(entry));
      std::vector<std::string> warnings;
      cubeflat::Options o;
      o.include_codes = c.include_codes;
      o.include_labels = c.include_labels;
      if (c.warn) {
        o.on_warning = [&](const std::string& m) { warnings.push_back(m); };
      }
      const Result r = run(entry, c.px, o);
      EXPECT_EQ(r.csv, c.csv);
      EXPECT_EQ(r.error, c.csv.empty() ? SHORT_CODES_ERROR : "");
      EXPECT_EQ(warnings, c.csv.empty()
                              ? std::vector<std::string>{}
                              : std::vector<std::string>{SHORT_CODES_WARNING});
    }
  }
}

TEST(CodesOfTheWrongLength, InfoAndTheTableTakeTheLabelsAsCodes) {
  const std::string px = SHORT_CODES + "DATA=\n1 2 3;\n";
  std::vector<std::string> warnings;
  cubeflat::Options o;
  {
    std::istringstream in(px);
    try {
      cubeflat::info(in, o);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), SHORT_CODES_ERROR);
    }
  }
  o.on_warning = [&](const std::string& m) { warnings.push_back(m); };
  // info() needs no code, also when the options ask for them.
  o.include_codes = true;
  std::istringstream in(px);
  const cubeflat::Info info = cubeflat::info(in, o);
  EXPECT_EQ(info.dimensions[0].codes, info.dimensions[0].labels);
  EXPECT_EQ(info.dimensions[1].codes, std::vector<std::string>{"X"});
  EXPECT_EQ(warnings, std::vector<std::string>{SHORT_CODES_WARNING});

  // The Arrow table likewise, warning once while its metadata is read.
  warnings.clear();
  o.include_codes = false;
  std::istringstream table_in(px);
  cubeflat::BatchReader reader(table_in, o);
  std::int64_t rows = 0;
  for (ArrowArray batch{}; reader.next(&batch);) {
    rows += batch.length;
    batch.release(&batch);
  }
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(warnings, std::vector<std::string>{SHORT_CODES_WARNING});
  o.include_codes = true;
  std::istringstream codes_in(px);
  EXPECT_THROW(cubeflat::BatchReader(codes_in, o), std::runtime_error);
}

// ---------------------------------------------------------------------------
// info()

TEST(Info, DimensionsLanguagesAndTexts) {
  cubeflat::Options o;
  std::istringstream in(MULTILINGUAL);
  const cubeflat::Info info = cubeflat::info(in, o);
  ASSERT_EQ(info.dimensions.size(), 2u);
  EXPECT_EQ(info.dimensions[0].name, "alue");
  EXPECT_EQ(info.dimensions[0].codes, (std::vector<std::string>{"SSS", "091"}));
  EXPECT_EQ(info.dimensions[0].labels,
            (std::vector<std::string>{"Koko maa", "Helsinki"}));
  // Without CODES the labels serve as codes.
  EXPECT_EQ(info.dimensions[1].codes,
            (std::vector<std::string>{"2020", "2021"}));
  EXPECT_EQ(info.cells, 4u);
  EXPECT_EQ(info.languages, (std::vector<std::string>{"fi", "sv", "en"}));
  EXPECT_EQ(info.language, "fi");
  EXPECT_EQ(info.encoding, std::nullopt);
  EXPECT_FALSE(info.keys);
  EXPECT_EQ(info.title, "Vaesto");
  EXPECT_EQ(info.units, std::nullopt);

  o.language = "en";
  o.encoding = "auto";
  std::istringstream again(MULTILINGUAL);
  const cubeflat::Info en = cubeflat::info(again, o);
  EXPECT_EQ(en.dimensions[1].name, "year");
  EXPECT_EQ(en.dimensions[1].codes,
            (std::vector<std::string>{"y2020", "y2021"}));
  EXPECT_EQ(en.title, "Population");
  EXPECT_EQ(en.encoding, "utf-8");
}

// info() moves each list out of the metadata once: a list that two places
// share must reach both whole.
TEST(Info, ListsSharedByTwoPlacesReachBoth) {
  const std::string px =
      "STUB=\"a\",\"b\",\"a\";\nVALUES(\"a\")=\"x\",\"y\";\n"
      "VALUES(\"b\")=\"p\";\nCODES(\"b\")=\"P\";\nDATA=\n1 2 3 4\n";
  std::istringstream in(px);
  const cubeflat::Info info = cubeflat::info(in, cubeflat::Options{});
  const std::vector<std::string> xy{"x", "y"};
  ASSERT_EQ(info.dimensions.size(), 3u);
  for (const std::size_t d : {0u, 2u}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(info.dimensions[d].name, "a");
    EXPECT_EQ(info.dimensions[d].codes, xy);
    EXPECT_EQ(info.dimensions[d].labels, xy);
  }
  EXPECT_EQ(info.dimensions[1].codes, std::vector<std::string>{"P"});
  EXPECT_EQ(info.dimensions[1].labels, std::vector<std::string>{"p"});
  EXPECT_EQ(info.cells, 4u);
}

TEST(Info, EncodingKeysAndJoinedTexts) {
  const std::string px =
      "CHARSET=\"ANSI\";\nCONTENTS=\"Caf\xE9s \"\n\"by place\";\n"
      "KEYS(\"place\")=VALUES;\n" +
      cube("", "Caf\xE9");
  cubeflat::Options o = with_encoding("auto");
  std::istringstream in(px);
  const cubeflat::Info info = cubeflat::info(in, o);
  EXPECT_EQ(info.encoding, "cp1252");
  EXPECT_TRUE(info.keys);
  EXPECT_EQ(info.contents, "Caf\xC3\xA9s by place");
  EXPECT_EQ(info.dimensions[0].labels, (std::vector<std::string>{CAFE, "Bar"}));
  EXPECT_EQ(info.title, std::nullopt);
}

// The character set info() reports for a declared ISO-8859-1 or -15: the
// metadata decides it, as it decides the decoding of every label.
TEST(Info, DeclaredIsoWithWindowsBytesIsWindows1252) {
  const struct {
    const char* name;
    std::string px;
    const char* encoding;
  } cases[] = {
      {"0x92 in a label", cube("CODEPAGE=\"iso-8859-15\";\n", "d\x92"),
       "cp1252"},
      {"0x92 in a title",
       "TITLE=\"d\x92\";\n" + cube("CODEPAGE=\"ISO-8859-1\";\n", "A"),
       "cp1252"},
      {"none in the metadata",
       cube("CODEPAGE=\"iso-8859-15\";\n", "\xA4", "5 6\x92;\n"), "iso8859-15"},
      {"no CODEPAGE: CHARSET=ANSI", cube("CHARSET=\"ANSI\";\n", "d\x92"),
       "cp1252"},
      {"no CHARSET: DOS, where 0x80-0x9F are letters", cube("", "d\x92"),
       "cp850"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.px);
    EXPECT_EQ(cubeflat::info(in, with_encoding("auto")).encoding, c.encoding);
  }
}

TEST(Info, ReadsNothingPastTheDataKeyword) {
  // The stream fails right after "DATA=": a conversion sees the error, the
  // metadata reading never gets there.
  const std::string px = "STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\";\nDATA=";
  cftest::ShortReadBuf buf(px, 1, /*fail_at_end=*/true);
  std::istream in(&buf);
  const cubeflat::Info info = cubeflat::info(in, cubeflat::Options{});
  EXPECT_EQ(info.cells, 2u);

  cftest::TempDir dir;
  cftest::write_file(dir.file("a.px"), px);
  EXPECT_EQ(cubeflat::info(dir.file("a.px"), cubeflat::Options{}).cells, 2u);
  try {
    cubeflat::info(dir.file("missing.px"), cubeflat::Options{});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to open input file");
  }
}

}  // namespace
