// Compressed input: each format gives the bytes of the plain file through
// every entry, a stream that breaks off or holds a flipped byte is always an
// error naming the format, a bomb ends with the engine's limits, and the
// hook counts compressed bytes.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cubeflat/input/decompress.h"
#include "test_support.h"

namespace {

using cubeflat_detail::Compression;
using namespace cftest;

const Compression FORMATS[] = {Compression::gzip, Compression::zstd,
                               Compression::xz, Compression::bzip2};

std::string gzip(const std::string& text, int level = 6) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zstd(const std::string& text) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // With the content checksum, as the zstd command writes it.
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t n =
      ZSTD_compress2(c, out.data(), out.size(), text.data(), text.size());
  EXPECT_FALSE(ZSTD_isError(n));
  ZSTD_freeCCtx(c);
  out.resize(n);
  return out;
}

std::string xz(const std::string& text) {
  std::string out(lzma_stream_buffer_bound(text.size()), '\0');
  std::size_t pos = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(
                1, LZMA_CHECK_CRC64, nullptr,
                reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()),
            LZMA_OK);
  out.resize(pos);
  return out;
}

std::string bzip2(const std::string& text) {
  auto size = static_cast<unsigned>(text.size() + text.size() / 100 + 600);
  std::string out(size, '\0');
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(
                out.data(), &size, const_cast<char*>(text.data()),
                static_cast<unsigned>(text.size()), 9, 0, 0),
            BZ_OK);
  out.resize(size);
  return out;
}

std::string compress(Compression c, const std::string& text) {
  switch (c) {
    case Compression::gzip:
      return gzip(text);
    case Compression::zstd:
      return zstd(text);
    case Compression::xz:
      return xz(text);
    case Compression::bzip2:
      return bzip2(text);
    case Compression::zip:
    case Compression::none:
      break;
  }
  return text;
}

std::string format_name(Compression c) {
  return std::string(cubeflat_detail::compression_name(c));
}

std::string format_param_name(const testing::TestParamInfo<Compression>& info) {
  return format_name(info.param);
}

// A cube of 2 x 3 x 40 cells, every value distinct, some lines long enough
// that a cut or a flipped byte can land in labels and in data alike.
std::string cube_px() {
  std::string px =
      "CHARSET=\"ANSI\";\nMATRIX=\"zipped\";\nSTUB=\"region\",\"sex\";\n"
      "HEADING=\"year\";\nVALUES(\"region\")=\"North\",\"South, far\";\n"
      "VALUES(\"sex\")=\"men\",\"women\",\"all\";\nVALUES(\"year\")=";
  for (int y = 0; y < 40; ++y) {
    px.append(y ? ",\"" : "\"").append(std::to_string(1980 + y)).append("\"");
  }
  px += ";\nDATA=\n";
  for (int row = 0; row < 6; ++row) {
    for (int y = 0; y < 40; ++y) {
      px.append(std::to_string(row * 1000 + y * 7 + 3))
          .append(y == 39 ? "\n" : " ");
    }
  }
  return px.append(";\n");
}

const std::string CUBE = cube_px();

class Compressed : public testing::TestWithParam<Compression> {};

// Every entry (string stream, a stream that hands out one byte per read and
// so cannot give back what was looked at, and file paths) reads the
// compressed cube as the plain one.
TEST_P(Compressed, EveryEntryGivesThePlainTable) {
  const std::string packed = compress(GetParam(), CUBE);
  ASSERT_NE(packed, CUBE);
  for (const Entry entry : ALL_ENTRIES) {
    SCOPED_TRACE(entry_name(entry));
    EXPECT_EQ(convert_ok(entry, packed), convert_ok(entry, CUBE));
  }
  std::istringstream in(packed);
  const cubeflat::Info info = cubeflat::info(in, Options{});
  EXPECT_EQ(info.cell_count, "240");
}

// Streams of several members or frames, one after the other, are one text.
TEST_P(Compressed, ConcatenatedStreamsAreOneText) {
  const std::size_t cut1 = CUBE.size() / 3;
  const std::size_t cut2 = 2 * CUBE.size() / 3;
  std::string packed = compress(GetParam(), CUBE.substr(0, cut1)) +
                       compress(GetParam(), CUBE.substr(cut1, cut2 - cut1)) +
                       compress(GetParam(), CUBE.substr(cut2));
  EXPECT_EQ(convert_ok(Entry::STRING_STREAM, packed),
            convert_ok(Entry::STRING_STREAM, CUBE));
  EXPECT_EQ(convert_ok(Entry::FILE_PATHS, packed),
            convert_ok(Entry::FILE_PATHS, CUBE));
}

// A cut anywhere past the magic is the truncation error with the offset of
// the cut, never a short table; before the full magic the input is plain
// text, which is no PX file either.
TEST_P(Compressed, EveryCutIsTheTruncationError) {
  const std::string packed = compress(GetParam(), CUBE);
  const std::string name = format_name(GetParam());
  for (std::size_t cut = 1; cut < packed.size();
       cut += cut < 64 ? 1 : packed.size() / 97 + 1) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const Result r =
        run(Entry::STRING_STREAM, packed.substr(0, cut), Options{});
    ASSERT_TRUE(r.threw);
    if (cut >= 10) {
      std::string expected = "Input is not valid ";
      expected.append(name).append(": unexpected end of stream at offset ");
      EXPECT_EQ(r.error, expected.append(std::to_string(cut)));
    }
  }
}

// One byte flipped past the header (gzip's time stamp and flags, which no
// check covers, lie there): an error, from the decoder or from the text it
// made, or else the very table of the plain file, never another one. Only
// bzip2 leaves a few bits unchecked (a flip there changes no byte of the
// text); the others catch every flip.
TEST_P(Compressed, EveryFlippedByteIsAnError) {
  const std::string packed = compress(GetParam(), CUBE);
  const std::string plain_csv = convert_ok(Entry::STRING_STREAM, CUBE);
  std::size_t flips = 0;
  std::size_t errors = 0;
  for (std::size_t at = 10; at < packed.size();
       at += packed.size() / 151 + 1, ++flips) {
    SCOPED_TRACE("flipped at " + std::to_string(at));
    std::string bad = packed;
    bad[at] = static_cast<char>(bad[at] ^ 0x55);
    const Result r = run(Entry::STRING_STREAM, bad, Options{});
    if (r.threw) {
      ++errors;
    } else {
      EXPECT_EQ(r.csv, plain_csv);
    }
  }
  if (GetParam() == Compression::bzip2) {
    EXPECT_GE(errors * 10, flips * 9);
  } else {
    EXPECT_EQ(errors, flips);
  }
}

// A fault in the text names its place in the decompressed text, as for the
// plain file; the hook sees the compressed bytes, up to the file's size.
TEST_P(Compressed, PlacesStayInTheTextAndTheHookCountsCompressedBytes) {
  std::string bad = CUBE;
  bad.replace(bad.rfind("5010"), 4, "50x0");
  Options markers;
  markers.markers = cubeflat::Markers::empty;
  const Result plain = run(Entry::FILE_PATHS, bad, markers);
  ASSERT_TRUE(plain.threw);
  EXPECT_NE(plain.error.find("(line "), std::string::npos) << plain.error;
  const std::string packed = compress(GetParam(), bad);
  EXPECT_EQ(run(Entry::FILE_PATHS, packed, markers).error, plain.error);

  TempDir dir;
  write_file(dir.file("in"), compress(GetParam(), CUBE));
  std::vector<std::uint64_t> seen;
  Options o;
  o.on_block = [&](std::uint64_t n) { seen.push_back(n); };
  std::ostringstream out;
  cubeflat::convert(dir.file("in"), out, o);
  ASSERT_FALSE(seen.empty());
  for (const std::uint64_t n : seen) EXPECT_LE(n, packed.size() + 64);
  EXPECT_EQ(seen.back(), std::filesystem::file_size(dir.file("in")));
}

// A hook that stops the conversion midway, while the decompressing thread
// is blocks ahead: the exception comes out as itself, and nothing hangs.
TEST_P(Compressed, AStopFromTheHookEndsTheConversionMidway) {
  std::string px = "STUB=\"r\";\nHEADING=\"c\";\nVALUES(\"r\")=";
  for (int r = 0; r < 1000; ++r)
    px.append(r ? ",\"r" : "\"r").append(std::to_string(r)).append("\"");
  px.append(";\nVALUES(\"c\")=");
  for (int c = 0; c < 200; ++c)
    px.append(c ? ",\"c" : "\"c").append(std::to_string(c)).append("\"");
  px.append(";\nDATA=\n");
  for (int i = 0; i < 1000 * 200; ++i)
    px.append(std::to_string(i % 9973)).append(i % 200 == 199 ? "\n" : " ");
  TempDir dir;
  write_file(dir.file("in"), compress(GetParam(), px));
  Options o;
  int calls = 0;
  o.on_block = [&](std::uint64_t) {
    if (++calls == 3) throw std::logic_error("stopped");
  };
  std::ostringstream out;
  EXPECT_THROW(cubeflat::convert(dir.file("in"), out, o), std::logic_error);
  EXPECT_EQ(calls, 3);
  const Result whole =
      run(Entry::FILE_PATHS, compress(GetParam(), px), Options{});
  EXPECT_FALSE(whole.threw) << whole.error;
  EXPECT_EQ(whole.csv, convert_ok(Entry::STRING_STREAM, px));
}

// Zeros after a complete stream pad it to a tape block, as gzip -d reads
// them (xz's own format allows padding in multiples of four); anything but
// zeros after the stream, or after its padding, stays an error.
TEST_P(Compressed, ZeroPaddingAfterTheStreamIsRead) {
  const std::string packed = compress(GetParam(), CUBE);
  const std::string plain_csv = convert_ok(Entry::STRING_STREAM, CUBE);
  const bool xz = GetParam() == Compression::xz;
  const struct {
    const char* name;
    std::string tail;
    bool ok;
  } cases[] = {
      {"four zeros", std::string(4, '\0'), true},
      {"a tape block of zeros",
       std::string(10240 - packed.size() % 10240, '\0'),
       xz ? (10240 - packed.size() % 10240) % 4 == 0 : true},
      // Past the raw block of 128 KiB, so the padding spans refills.
      {"zeros past a block", std::string(300000, '\0'), true},
      {"one zero", std::string(1, '\0'), !xz},
      {"garbage", "garbage", false},
      {"garbage after zeros", std::string(8, '\0') + "garbage", false},
  };
  for (const auto& c : cases) {
    for (const Entry entry : {Entry::STRING_STREAM, Entry::FILE_PATHS}) {
      SCOPED_TRACE(std::string(c.name) + " " + entry_name(entry));
      const Result r = run(entry, packed + c.tail, Options{});
      EXPECT_EQ(r.threw, !c.ok) << r.error;
      if (c.ok) {
        EXPECT_EQ(r.csv, plain_csv);
      } else {
        EXPECT_EQ(
            r.error.rfind("Input is not valid " + format_name(GetParam()), 0),
            0u)
            << r.error;
      }
    }
  }
  if (!xz) {
    const Result r = run(Entry::STRING_STREAM,
                         packed + std::string(8, '\0') + "x", Options{});
    EXPECT_EQ(r.error, "Input is not valid " + format_name(GetParam()) +
                           ": data after the zero padding at offset " +
                           std::to_string(packed.size() + 8));
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Compressed, testing::ValuesIn(FORMATS),
                         format_param_name);

TEST(CompressedInput, TheFirstBytesTellTheFormat) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string head;
    Compression expected;
  } cases[] = {
      {"gzip", "\x1F\x8B\x08\0\0\0\0\0\0\x03"s, Compression::gzip},
      {"zstd frame", "\x28\xB5\x2F\xFD\x20\x10"s, Compression::zstd},
      // A skippable frame before the first one.
      {"zstd skippable", "\x5A\x2A\x4D\x18\x04\0\0\0"s, Compression::zstd},
      {"xz",
       "\xFD"
       "7zXZ\0\0\x04"s,
       Compression::xz},
      {"bzip2", "BZh91AY&SY"s, Compression::bzip2},
      {"empty bzip2", "BZh9\x17\x72\x45\x38\x50\x90"s, Compression::bzip2},
      // Text that begins like a magic is text.
      {"BZh text", "BZh9 is a keyword;"s, Compression::none},
      {"short bzip2 head", "BZh91AY"s, Compression::none},
      {"P of PX", "PX-AXIS=1;"s, Compression::none},
      {"ZIP-like text", "\x5A\x2A\x4D\x19"s, Compression::none},
      {"empty", ""s, Compression::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cubeflat_detail::sniff_compression(c.head), c.expected);
  }
}

// Plain files whose first byte could begin a magic ('S' of STUB, 'T' of
// TITLE, 'B'), read through entries that can and cannot give back the bytes
// looked at.
TEST(CompressedInput, PlainTextBeginningLikeAMagicIsReadAsBefore) {
  const std::string expected = convert_ok(Entry::STRING_STREAM, CUBE);
  for (const std::string first : {"STUB", "TITLE=\"T\";\n", "BZh=\"1\";\n"}) {
    std::string px = CUBE;
    if (first == "STUB") {
      px.erase(0, px.find("STUB"));
    } else {
      px.insert(0, first);
    }
    for (const Entry entry : ALL_ENTRIES) {
      SCOPED_TRACE(first + " " + entry_name(entry));
      EXPECT_EQ(convert_ok(entry, px), expected);
    }
  }
}

// A gzip stream of zeros that expands far past every limit ends with the
// engine's own errors, in the metadata and in the data section alike.
TEST(CompressedInput, ABombEndsWithTheLimitsError) {
  const std::string zeros(std::size_t{80} << 20, '\0');
  Result r = run(Entry::STRING_STREAM, gzip(zeros, 9), Options{});
  ASSERT_TRUE(r.threw);
  EXPECT_EQ(r.error.rfind("Metadata line or statement longer than 64 MiB", 0),
            0u)
      << r.error;
  const std::string head = CUBE.substr(0, CUBE.find("DATA=") + 6);
  r = run(Entry::FILE_PATHS, gzip(head + std::string(8 << 20, '7'), 9),
          Options{});
  ASSERT_TRUE(r.threw);
  EXPECT_EQ(r.error.rfind("Data value longer than 1 MiB", 0), 0u) << r.error;
}

// Compressed bytes inside compressed bytes (a .gz sent gzip-encoded, a
// .gz recompressed by a tool) are read down to the text, a few layers deep;
// deeper is an error of its own, never a PX error about the bytes.
TEST(CompressedInput, NestedLayersAreReadDownToTheText) {
  const std::string expected = convert_ok(Entry::STRING_STREAM, CUBE);
  const struct {
    const char* name;
    std::vector<Compression> layers;  // innermost first
  } cases[] = {
      {"gzip of gzip", {Compression::gzip, Compression::gzip}},
      {"zstd of xz", {Compression::xz, Compression::zstd}},
      {"xz of bzip2", {Compression::bzip2, Compression::xz}},
      {"bzip2 of zstd", {Compression::zstd, Compression::bzip2}},
      {"four layers",
       {Compression::gzip, Compression::bzip2, Compression::xz,
        Compression::zstd}},
  };
  for (const auto& c : cases) {
    std::string packed = CUBE;
    for (const Compression layer : c.layers) packed = compress(layer, packed);
    for (const Entry entry : ALL_ENTRIES) {
      SCOPED_TRACE(std::string(c.name) + " " + entry_name(entry));
      EXPECT_EQ(convert_ok(entry, packed), expected);
    }
    std::istringstream in(packed);
    EXPECT_EQ(cubeflat::info(in, Options{}).cell_count, "240");
  }
  std::string five = CUBE;
  for (int i = 0; i < 5; ++i) five = gzip(five);
  for (const Entry entry : ALL_ENTRIES) {
    SCOPED_TRACE(entry_name(entry));
    EXPECT_EQ(run(entry, five, Options{}).error,
              "Input is compressed more than 4 times over");
  }
  // A fault of an inner layer names that layer's format.
  std::string cut = zstd(CUBE);
  cut.resize(cut.size() / 2);
  const Result r = run(Entry::FILE_PATHS, gzip(cut), Options{});
  EXPECT_EQ(
      r.error.rfind("Input is not valid zstd: unexpected end of stream", 0), 0u)
      << r.error;
}

// The hook counts the outer layer's bytes, which is what the file holds.
TEST(CompressedInput, TheHookCountsTheFilesBytesUnderNestedLayers) {
  TempDir dir;
  const std::string packed = gzip(xz(CUBE));
  write_file(dir.file("in"), packed);
  std::uint64_t last = 0;
  Options o;
  o.on_block = [&](std::uint64_t n) { last = n; };
  std::ostringstream out;
  cubeflat::convert(dir.file("in"), out, o);
  EXPECT_EQ(last, packed.size());
  EXPECT_EQ(out.str(), convert_ok(Entry::STRING_STREAM, CUBE));
}

// This file is built only where every library was found.
TEST(CompressedInput, EveryFormatIsBuilt) {
  EXPECT_EQ(cubeflat::compressions(),
            (std::vector<std::string>{"gzip", "zstd", "xz", "bzip2"}));
}

// Every real sample, compressed in each format, read by path gives the
// bytes (or the error) of the plain file.
TEST(CompressedInput, SamplesGiveThePlainBytes) {
  const char* from_env = std::getenv("CUBEFLAT_SAMPLES");
  const std::filesystem::path dir =
      from_env != nullptr && *from_env != '\0'
          ? std::filesystem::path(from_env)
          : std::filesystem::path(CUBEFLAT_PROJECT_ROOT) / ".." / "shared" /
                "px-samples";
  if (!std::filesystem::is_directory(dir)) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && *ci != '\0')
      FAIL() << "no sample folder " << dir << " under CI";
    GTEST_SKIP() << "no " << dir;
  }
  std::size_t files = 0;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    if (item.path().extension() != ".px") continue;
    ++files;
    const std::string px = read_file(item.path().string());
    const Result plain = run(Entry::FILE_PATHS, px, Options{});
    for (const Compression c : FORMATS) {
      SCOPED_TRACE(item.path().filename().string() + " " + format_name(c));
      const Result packed = run(Entry::FILE_PATHS, compress(c, px), Options{});
      EXPECT_EQ(packed.csv, plain.csv);
      EXPECT_EQ(packed.error, plain.error);
    }
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
