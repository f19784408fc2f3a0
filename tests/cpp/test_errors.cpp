// Typed errors: the kind of every failure, and the place (line, column in
// input bytes) of the faults the engine finds in the input, the same through
// every entry and however the input arrives.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cubeflat/cubeflat.h"
#include "cubeflat/writers/arrow_abi.h"
#include "test_support.h"

namespace {

using Kind = cubeflat::ErrorKind;

struct Caught {
  bool threw = false;
  Kind kind = Kind::cancelled;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::string what;
};

template <typename Body>
Caught catch_error(const Body& body) {
  Caught c;
  try {
    body();
  } catch (const cubeflat::Error& e) {
    c = {true, e.kind(), e.line(), e.column(), e.what()};
  }
  return c;
}

void read_all_batches(std::istream& in, const cubeflat::Options& o) {
  cubeflat::BatchReader reader(in, o, 2);
  ArrowArray batch;
  while (reader.next(&batch)) batch.release(&batch);
}

// The ways a text reaches the engine: a string stream, seven-byte reads, a
// file, and a batch reader (small batches) over seven-byte reads.
std::vector<std::pair<std::string, Caught>> run_all(
    const std::string& px, const cubeflat::Options& o) {
  std::vector<std::pair<std::string, Caught>> runs;
  runs.emplace_back("stream", catch_error([&] {
                      std::istringstream in(px);
                      std::ostringstream out;
                      cubeflat::convert_stream_binary(in, out, o);
                    }));
  runs.emplace_back("short reads", catch_error([&] {
                      cftest::ShortReadBuf buf(px, 7);
                      std::istream in(&buf);
                      std::ostringstream out;
                      cubeflat::convert_stream_binary(in, out, o);
                    }));
  runs.emplace_back("file", catch_error([&] {
                      cftest::TempDir dir;
                      cftest::write_file(dir.file("in.px"), px);
                      cubeflat::convert(dir.file("in.px"), dir.file("out.csv"),
                                        o);
                    }));
  runs.emplace_back("batches", catch_error([&] {
                      cftest::ShortReadBuf buf(px, 7);
                      std::istream in(&buf);
                      read_all_batches(in, o);
                    }));
  return runs;
}

cubeflat::Options with(const std::string& encoding,
                       cubeflat::Markers markers = cubeflat::Markers::keep) {
  cubeflat::Options o;
  o.encoding = encoding;
  o.markers = markers;
  return o;
}

// UTF-16LE of ASCII text.
std::string utf16le(const std::string& ascii) {
  std::string out;
  for (const char c : ascii) out.append({c, '\0'});
  return out;
}

// A cube of two regions and two years whose metadata spans several lines.
const std::string HEAD =
    "CHARSET=\"ANSI\";\n"
    "STUB=\"region\";\n"
    "HEADING=\"year\";\n"
    "VALUES(\"region\")=\"North\",\n"
    "\"South\";\n"
    "VALUES(\"year\")=\"2020\",\"2021\";\n";

struct Case {
  const char* name;
  std::string px;
  cubeflat::Options options;
  Kind kind;
  std::uint64_t line;
  std::uint64_t column;
  std::string what;  // whole, the place included where it is written
};

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  for (const auto& [entry, got] : run_all(c.px, c.options)) {
    SCOPED_TRACE(entry);
    ASSERT_TRUE(got.threw);
    EXPECT_EQ(got.what, c.what);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.line, c.line);
    EXPECT_EQ(got.column, c.column);
  }
}

// Faults in the metadata section: the place of the byte, counted from the
// start of the input, a byte-order mark included; messages written out as
// they always were keep their text, the place travels beside it.
TEST(ErrorPlaces, MetadataFaults) {
  const std::string bad_label =
      cftest::cat("CHARSET=\"ANSI\";\nSTUB=\"r\";\n",
                  "VALUES(\"r\")=\"a\",\n\"b\x81\";\n", "DATA=\n1 2;\n");
  const std::string invalid_81 =
      "Input is not valid cp1252: byte 0x81 at offset 45 (line 4, column 3)";
  const std::string broken_utf8 =
      "NOTE=\"x\xC3\";\nSTUB=\"r\";\nVALUES(\"r\")=\"\xC3\xA9\";\nDATA=\n1;\n";
  const std::string with_bom =
      "\xEF\xBB\xBFNOTE=\"\x81\";\nSTUB=\"r\";\nDATA=\n1;\n";
  // The H of HEADING on line 2 made an unpaired low surrogate.
  std::string lone_surrogate =
      "\xFF\xFE" + utf16le("STUB=\"r\";\nHEADING=\"y\";\nDATA=\n1;\n");
  lone_surrogate.replace(2 + 2 * 10, 2, std::string("\x00\xDC", 2));
  cubeflat::Options codes_wanted;
  codes_wanted.include_codes = true;
  cubeflat::Options unknown_select;
  unknown_select.select = {{"regoin", {"x"}}};
  cubeflat::Options italian;
  italian.language = "it";
  cubeflat::Options english_codes = codes_wanted;
  english_codes.language = "en";

  const Case cases[] = {
      {"a byte the named code page lacks, in a list over two lines", bad_label,
       with("cp1252"), Kind::encoding, 4, 3, invalid_81},
      {"the same code page, chosen by CHARSET=\"ANSI\"", bad_label,
       with("auto"), Kind::encoding, 4, 3, invalid_81},
      {"a UTF-8 sequence cut by a line end, seen on a later line", broken_utf8,
       with("utf-8"), Kind::encoding, 1, 8,
       "Input is not valid utf-8: byte 0xC3 at offset 7 (line 1, column 8)"},
      {"line 1 counts the byte-order mark", with_bom, with("utf-8"),
       Kind::encoding, 1, 10,
       "Input is not valid utf-8: byte 0x81 at offset 9 (line 1, column 10)"},
      {"UTF-16: the column in input bytes, two per character", lone_surrogate,
       with("auto"), Kind::encoding, 2, 1,
       "Input is not valid utf-16-le: byte 0x00 at offset 22 (line 2, column "
       "1)"},
      // The texts of these stand as they always have: no place added.
      {"no data keyword after a quote left open: the quote's place",
       "STUB=\"r\";\nNOTE=\"open;\nDATA=\n1;\n",
       {},
       Kind::format,
       2,
       6,
       "DATA= section not found in PX file (unterminated quote opened on line "
       "2)"},
      // The lists' faults: the place of the statement at fault.
      {"count mismatch: the CODES statement",
       HEAD + "NOTE=\"x\"; CODES(\"region\")=\"N\";\nDATA=\n1 2 3 4;\n",
       codes_wanted, Kind::format, 7, 11,
       "VALUES and CODES count mismatch for dimension 'region': 2 values vs 1 "
       "codes"},
      {"count mismatch in the chosen language: its CODES statement",
       "LANGUAGE=\"fi\";\nLANGUAGES=\"fi\",\"en\";\nSTUB=\"a\";\n"
       "VALUES(\"a\")=\"x\",\"y\";\nCODES(\"a\")=\"1\",\"2\";\n"
       "VALUES[en](\"a\")=\"X\",\"Y\";\nCODES[en](\"a\")=\"1\";\nDATA=\n1 2;\n",
       english_codes, Kind::format, 7, 1,
       "VALUES and CODES count mismatch for dimension 'a': 2 values vs 1 "
       "codes"},
      {"an empty VALUES list",
       "STUB=\"a\",\"b\";\nVALUES(\"a\")=\"x\";  VALUES(\"b\")=;\nDATA=\n1;\n",
       {},
       Kind::format,
       2,
       19,
       "VALUES list is empty for dimension 'b'"},
      {"an empty CODES list without VALUES",
       "STUB=\"a\";\nCODES(\"a\")=;\nDATA=\n1;\n",
       {},
       Kind::format,
       2,
       1,
       "CODES list is empty for dimension 'a'"},
      {"a KEYS statement for no STUB dimension",
       HEAD + "KEYS(\"region\")=VALUES;\nKEYS(\"year\")=VALUES;\nDATA=\n",
       {},
       Kind::format,
       8,
       1,
       "KEYS must be given for every STUB dimension and no other: given for "
       "'year' (line 8, column 1)"},
      {"a KEYS statement of another kind",
       HEAD + "KEYS(\"region\")=LABELS;\nDATA=\n",
       {},
       Kind::format,
       7,
       1,
       "KEYS must be VALUES or CODES for dimension 'region' (line 7, column "
       "1)"},
      {"lines ended by a CR alone",
       "STUB=\"r\";\rVALUES(\"r\")=\"a\","
       "\"b\";\rCODES(\"r\")=\"a\";\rDATA=\n1 2;\n",
       codes_wanted, Kind::format, 3, 1,
       "VALUES and CODES count mismatch for dimension 'r': 2 values vs 1 "
       "codes"},
      {"select names a dimension the file lacks", HEAD + "DATA=\n1 2 3 4;\n",
       unknown_select, Kind::select, 0, 0,
       "select filter references unknown dimension(s): regoin"},
      {"unknown encoding", HEAD + "DATA=\n1 2 3 4;\n", with("klingon"),
       Kind::encoding, 0, 0, "Unknown encoding: klingon"},
      {"unknown language", HEAD + "DATA=\n1 2 3 4;\n", italian, Kind::encoding,
       0, 0, "Language not in PX file: it (languages: none)"},
  };
  for (const Case& c : cases) check(c);
}

// Faults in the data section, after the metadata's lines: counted on
// across blocks, however the reads cut the input, in a dense or a KEYS
// data section, by the CSV and the Arrow reader alike.
TEST(ErrorPlaces, DataFaults) {
  const auto markers = cubeflat::Markers::empty;
  // A value that begins 2 bytes before the first 65536-byte block of the
  // data ends, on the line of "DATA=", at column 6 + 65534.
  const std::string pad(65534 - 6, ' ');
  const std::string keys_head =
      "STUB=\"region\";\r\nHEADING=\"year\";\r\n"
      "VALUES(\"region\")=\"North\",\"South\",\"W\xE9st\";\r\n"
      "VALUES(\"year\")=\"2020\",\"2021\";\r\n"
      "KEYS(\"region\")=VALUES;\r\nDATA=\r\n";
  const std::string not_a_number =
      "Value is neither a number nor a missing-value marker: 'n/a' in cell ";
  const std::string count = "Data section holds ";
  const Case cases[] = {
      {"a value that is no number, on the third data line",
       HEAD + "DATA=\n1\n2\n  3 n/a;\n", with("", markers), Kind::format, 10, 5,
       not_a_number + "region=South, year=2021 (line 10, column 5)"},
      {"a value carried across the first block",
       HEAD + "DATA=" + pad + "1 2 3 n/a\n", with("", markers), Kind::format, 7,
       65540, not_a_number + "region=South, year=2021 (line 7, column 65540)"},
      // A metadata section that is no UTF-8: "auto" goes by CHARSET.
      {"a byte the code page lacks, in a value, encoding from CHARSET",
       "NOTE=\"caf\xE9\";\n" + HEAD + "DATA=\n1 2\n3 4\x81;\n", with("auto"),
       Kind::encoding, 10, 4,
       "Input is not valid cp1252: byte 0x81 at offset 138 (line 10, column "
       "4)"},
      // Lines end with LF, CR LF or a CR alone, in the data as in the
      // metadata, also where a block ends between the CR and the LF.
      {"a CR alone ends a line, in the metadata as in the data",
       "STUB=\"r\";\rVALUES(\"r\")=\"a\",\"b\";\rDATA=\r1 2\r\n3\r",
       {},
       Kind::format,
       5,
       1,
       "Data section holds 3 values but the cube has 2 cells (line 5, column "
       "1)"},
      {"a CR LF across the first block's end",
       HEAD + "DATA=" + std::string(65535, ' ') + "\r\n1 2 3 4 5",
       {},
       Kind::format,
       8,
       9,
       count + "5 values but the cube has 4 cells (line 8, column 9)"},
      {"a CR alone at the first block's end",
       HEAD + "DATA=" + std::string(65535, ' ') + "\r1 2 3 4 5",
       {},
       Kind::format,
       8,
       9,
       count + "5 values but the cube has 4 cells (line 8, column 9)"},
      {"CR LF and CRs alone past the first block",
       HEAD + "DATA=" + std::string(70000, ' ') + "\r\r\n1\r2 3\r\n4 5",
       {},
       Kind::format,
       11,
       3,
       count + "5 values but the cube has 4 cells (line 11, column 3)"},
      {"a value past the last cell",
       HEAD + "DATA=\n1 2\n3 4\n5\n",
       {},
       Kind::format,
       10,
       1,
       count + "5 values but the cube has 4 cells (line 10, column 1)"},
      {"values missing: the end of the input",
       HEAD + "DATA=\n1 2\n3",
       {},
       Kind::format,
       9,
       2,
       count + "3 values but the cube has 4 cells (line 9, column 2)"},
      {"a value longer than 1 MiB",
       HEAD + "DATA=\n1 2\n3 " + std::string((1 << 20) + 1, '9'),
       {},
       Kind::format,
       9,
       3,
       "Data value longer than 1 MiB (line 9, column 3)"},
      // KEYS rows with CR LF line ends, the data from line 7; read as
      // cp1252, which the Arrow reader needs for its labels.
      {"KEYS: a key that names nothing",
       keys_head + "\"North\",1 2\r\n"
                   "\"East\",3 4\r\n",
       with("cp1252"), Kind::format, 8, 1,
       "KEYS row names unknown value 'East' of dimension 'region' (line 8, "
       "column 1)"},
      {"KEYS: a row out of order",
       keys_head + "\"South\",3 4\r\n  "
                   "\"North\",1 2\r\n",
       with("cp1252"), Kind::format, 8, 3,
       "KEYS rows out of order at row \"North\" (line 8, column 3)"},
      {"KEYS: a row without its key", keys_head + "\"North\",1 2\r\n3 4\r\n",
       with("cp1252"), Kind::format, 8, 1,
       "KEYS row does not begin with a quoted key for every STUB dimension "
       "(line 8, column 1)"},
      {"KEYS: a row of the wrong length, placed by its end",
       keys_head + "\"North\",1 2 9\r\n", with("cp1252"), Kind::format, 7, 14,
       count + "7 values but the cube has 6 cells (KEYS row \"North\" holds "
               "3 values, not 2) (line 7, column 14)"},
      {"KEYS: a value that is no number",
       keys_head + "\"North\",1 2\r\n"
                   "\"South\",3 n/a\r\n",
       with("cp1252", markers), Kind::format, 8, 11,
       not_a_number + "region=South, year=2021 (line 8, column 11)"},
      {"KEYS: a key's byte the code page lacks",
       keys_head + "\"W\x81st\",1 2\r\n", with("cp1252"), Kind::encoding, 7, 3,
       "Input is not valid cp1252: byte 0x81 at offset 139 (line 7, column "
       "3)"},
  };
  for (const Case& c : cases) check(c);
}

TEST(ErrorKinds, FilesThatCannotBeOpenedOrAreTheSame) {
  cftest::TempDir dir;
  const std::string in = dir.file("in.px");
  cftest::write_file(in, HEAD + "DATA=\n1 2 3 4;\n");
  const auto missing = catch_error(
      [&] { cubeflat::convert(dir.file("none.px"), dir.file("o.csv"), {}); });
  EXPECT_EQ(missing.kind, Kind::input);
  EXPECT_EQ(missing.what, "Failed to open input file");
  const auto no_folder = catch_error(
      [&] { cubeflat::convert(in, dir.file("no/such/o.csv"), {}); });
  EXPECT_EQ(no_folder.kind, Kind::output);
  EXPECT_EQ(no_folder.what, "Failed to open output file");
  const auto same = catch_error([&] { cubeflat::convert(in, in, {}); });
  EXPECT_EQ(same.kind, Kind::output);
  EXPECT_EQ(same.what, "Input and output are the same file");
}

// A hook's own exception is no Error: it comes out as the hook threw it.
TEST(ErrorKinds, HookExceptionsPassThroughUnchanged) {
  struct Stop {};
  cubeflat::Options o;
  o.on_block = [](std::uint64_t) { throw Stop{}; };
  std::istringstream in(HEAD + "DATA=\n1 2 3 4;\n");
  std::ostringstream out;
  EXPECT_THROW(cubeflat::convert_stream_binary(in, out, o), Stop);
}

}  // namespace
