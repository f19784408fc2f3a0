// Character sets of PX files, decoded through the C library's iconv: name
// lookup, byte tables of single-byte code pages, and a stream buffer that
// turns UTF-16 input into UTF-8. UTF-8 validation is utils/utf8.h's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utf8.h"

namespace charset {

enum class Kind {
  UTF8,
  UTF16,  // byte order from the byte-order mark or the first bytes
  UTF16LE,
  UTF16BE,
  SINGLE_BYTE,  // ASCII-compatible code pages: ISO 8859, Windows, DOS
};

struct Charset {
  Kind kind;
  // As Python's codecs spell it: "cp1252", "iso8859-15".
  std::string name;
  std::string iconv_name;  // as iconv_open() takes it
};

// The character set a PX file or a caller names (`"Windows-1251"`,
// `"iso-8859-15"`, `"cp850"`, `"UTF-8"`, ...); case, '-', '_' and spaces do
// not matter. nullopt for a name this module does not know.
std::optional<Charset> lookup(std::string_view name);

// The UTF-8 form of every byte of a single-byte code page, asked of iconv
// once. Bytes below 0x80 must stand for themselves: the PX structure is
// ASCII.
class ByteTable {
 public:
  // Throws cubeflat::Error (kind encoding) when iconv lacks the code page or
  // it is not ASCII-compatible.
  explicit ByteTable(const Charset& cs);

  bool valid(unsigned char byte) const { return length_[byte] != 0; }

  // Appends the UTF-8 form of `in` to `out`. Returns the index of the first
  // byte the code page does not define (what was decoded before it has been
  // appended), or NPOS.
  std::size_t decode(std::string_view in, std::string& out) const;

  // Takes `other`'s form of every byte from `first` to `last` that `other`
  // defines; the other bytes keep their own.
  void overlay(const ByteTable& other, unsigned char first, unsigned char last);

 private:
  std::array<std::array<char, 4>, 256> utf8_{};
  std::array<unsigned char, 256> length_{};
};

// Reads UTF-16 from `source` and hands it out as UTF-8, in blocks. Invalid
// input (an unpaired surrogate, an odd byte at the end) makes underflow
// throw, which std::istream turns into badbit; failed() then says why.
class Utf16Reader : public std::streambuf {
 public:
  // `start_offset`: input bytes before the first one this reader sees (a
  // byte-order mark), so that offsets count from the start of the input.
  Utf16Reader(std::streambuf& source, bool big_endian,
              std::uint64_t start_offset);
  ~Utf16Reader() override;
  Utf16Reader(const Utf16Reader&) = delete;
  Utf16Reader& operator=(const Utf16Reader&) = delete;

  bool failed() const { return failed_; }
  std::uint64_t error_offset() const { return error_offset_; }
  unsigned char error_byte() const { return error_byte_; }
  // The line of the error, from 1, and the input offset where it begins.
  std::uint64_t error_line() const { return error_line_; }
  std::uint64_t error_line_start() const { return error_line_start_; }

 protected:
  int_type underflow() override;

 private:
  // Line ends (LF, CR, CR LF) of the input, counted per UTF-16 unit.
  struct Lines {
    std::uint64_t line = 1;
    std::uint64_t start = 0;  // input offset where `line` begins
    bool after_cr = false;
  };

  [[noreturn]] void fail(const char* at);
  // Counts the line ends of the first `n` bytes of in_ into `lines`.
  void count_lines(std::size_t n, Lines& lines) const;

  std::streambuf& source_;
  void* cd_;  // iconv_t
  std::vector<char> in_;
  std::vector<char> out_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::uint64_t in_offset_;  // input offset of in_[0]
  bool big_endian_;
  Lines lines_;  // up to in_offset_
  bool source_done_ = false;
  bool failed_ = false;
  std::uint64_t error_offset_ = 0;
  unsigned char error_byte_ = 0;
  std::uint64_t error_line_ = 0;
  std::uint64_t error_line_start_ = 0;
};

// Serves a few bytes first, then everything of `source`: puts back bytes
// that were read to look for a byte-order mark and were not one.
class PrefixedReader : public std::streambuf {
 public:
  PrefixedReader(std::string prefix, std::streambuf& source);

 protected:
  int_type underflow() override;
  int_type uflow() override;
  std::streamsize xsgetn(char* s, std::streamsize n) override;

 private:
  std::string prefix_;
  std::streambuf& source_;
};

}  // namespace charset
