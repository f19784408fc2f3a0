// The block reader under the scanners: the offset, line and column of every
// token, wherever the block edges fall, against a count over the whole
// input.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cubeflat/input/chunk_reader.h"
#include "cubeflat/input/scanner.h"
#include "test_support.h"

namespace {

using cubeflat_detail::BlockHook;
using cubeflat_detail::ChunkReader;
using cubeflat_detail::LineStart;
using cubeflat_detail::Place;
using cubeflat_detail::READ_CHUNK;
using cubeflat_detail::TokenScanner;

// What the metadata reader leaves behind: two lines, the second holding
// "DATA=", where the data section begins.
const std::string METADATA = "A=\"x\";\r\nDATA=";
const LineStart DATA_LINE{2, 8};

// The place of every input offset, counted over the whole input.
class Places {
 public:
  explicit Places(const std::string& input) {
    std::uint64_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i <= input.size(); ++i) {
      places_.push_back({line, i - line_start + 1});
      if (i < input.size() && input[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
  }
  Place operator[](std::uint64_t at) const { return places_.at(at); }

 private:
  std::vector<Place> places_;
};

// Runs `data` through a TokenScanner, fed `step` bytes per read, and checks
// each token's offset, line and column.
void check_token_places(const std::string& data, std::size_t step) {
  const std::string input = METADATA + data;
  const Places places(input);
  cftest::ShortReadBuf buf(data, step);
  std::istream in(&buf);
  const std::function<void(std::uint64_t)> no_hook;
  BlockHook hook(no_hook);
  hook.add_read(METADATA.size());
  TokenScanner scanner(in, hook, DATA_LINE);
  std::string_view token;
  std::size_t tokens = 0;
  while (scanner.next(token)) {
    const std::uint64_t offset = scanner.offset_of(token);
    ASSERT_EQ(input.substr(offset, token.size()), token) << "token " << tokens;
    const Place want = places[offset];
    const Place got = scanner.place_of(token);
    ASSERT_EQ(got.line, want.line) << "token " << tokens << " at " << offset;
    ASSERT_EQ(got.column, want.column)
        << "token " << tokens << " at " << offset;
    ++tokens;
  }
  EXPECT_GT(tokens, 0u);
}

// Values of distinct widths on lines of distinct lengths, so that tokens,
// line feeds and CR LF pairs land on the block edges in every way.
std::string data_lines(std::size_t bytes, const std::string& eol) {
  std::string data;
  for (std::size_t row = 0; data.size() < bytes; ++row) {
    for (std::size_t v = 0; v <= row % 7; ++v) {
      if (v > 0) data += ' ';
      data += std::to_string(row * 31 + v) + std::string(v % 3, '7');
    }
    data += eol;
  }
  return data;
}

TEST(ChunkReader, EveryTokenHasTheOffsetLineAndColumnOfTheWholeInput) {
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"values on the DATA= line, then LF lines",
       " 1 2\n" + data_lines(3 * READ_CHUNK, "\n")},
      {"CR LF lines", data_lines(3 * READ_CHUNK, "\r\n")},
      // A token that runs on across a block edge: carried, and its place
      // is that of its first byte.
      {"a token across the edge",
       "\n" + std::string(READ_CHUNK - 4, ' ') + "123456789\n1 2\n3"},
      {"a token across two edges",
       "1\n  " + std::string(READ_CHUNK + 100, '9') + " 5\n6"},
      {"a line feed the last byte of a block",
       std::string(READ_CHUNK - 2, ' ') + "1\n2\n"},
      {"one long line", std::string(READ_CHUNK * 2, ' ') + "1 2 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check_token_places(c.data, READ_CHUNK);
    check_token_places(c.data, 1000);
  }
}

TEST(ChunkReader, HeldTextKeepsItsPlaceOnceItsBlockIsGone) {
  const std::string data =
      "1\n22\n" + std::string(READ_CHUNK - 8, 'x') + "abcdefgh" + "\nz";
  const std::string input = METADATA + data;
  const Places places(input);
  std::istringstream in(data);
  const std::function<void(std::uint64_t)> no_hook;
  BlockHook hook(no_hook);
  hook.add_read(METADATA.size());
  ChunkReader reader(in, hook, DATA_LINE);
  ASSERT_EQ(reader.read(), READ_CHUNK);
  const std::uint64_t held = METADATA.size() + READ_CHUNK - 3;  // "fgh"
  reader.hold(held);
  const std::uint64_t before = METADATA.size() + 1;  // the first LF
  ASSERT_GT(reader.read(), 0u);
  for (const std::uint64_t at : {held, held + 2}) {
    const Place want = places[at];
    const Place got = reader.place_at(at);
    EXPECT_EQ(got.line, want.line) << at;
    EXPECT_EQ(got.column, want.column) << at;
  }
  const std::uint64_t z = input.size() - 1;
  EXPECT_EQ(reader.place_at(z).line, places[z].line);
  EXPECT_EQ(reader.place_at(z).column, 1u);
  // Bytes of a block gone and not held have no place any more.
  EXPECT_FALSE(reader.place_at(before).known());
}

// The line ends of every string of LF, CR and another byte up to 7 long,
// at every offset of a range that the 64-byte rounds cut anywhere: the
// fast count agrees with one byte at a time, as the metadata ends lines.
TEST(ChunkReader, LineEndsAreLfCrLfAndCrAlone) {
  const char alphabet[] = {'\n', '\r', 'x'};
  const std::size_t offsets[] = {0, 57, 63, 64, 127, 190};
  for (std::size_t length = 1; length <= 7; ++length) {
    std::size_t combos = 1;
    for (std::size_t i = 0; i < length; ++i) combos *= 3;
    for (std::size_t combo = 0; combo < combos; ++combo) {
      std::string piece;
      for (std::size_t i = 0, c = combo; i < length; ++i, c /= 3) {
        piece.push_back(alphabet[c % 3]);
      }
      for (const std::size_t at : offsets) {
        std::string text(200, 'y');
        text.replace(at, length, piece);
        std::uint64_t expected = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
          const bool crlf =
              text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
          if (text[i] == '\n' || (text[i] == '\r' && !crlf)) ++expected;
        }
        // An exact-size copy: a read past the end shows under ASan.
        const std::vector<char> copy(text.begin(), text.end());
        ASSERT_EQ(cubeflat_detail::count_line_ends(copy.data(), copy.size()),
                  expected)
            << cftest::cat("piece ", std::to_string(combo), " at ",
                           std::to_string(at));
      }
    }
  }
}

}  // namespace
