// Character sets through iconv; see charset.h.
#include "cubeflat/metadata/charset.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "cubeflat/errors.h"

namespace charset {

namespace {

// Bytes of UTF-16 input read from the source per refill; the output buffer is sized from it so
// that a whole block converts in one call.
constexpr std::size_t UTF16_BLOCK = 65536;
// The value iconv_open() returns when it cannot open a conversion.
const iconv_t NO_ICONV = reinterpret_cast<iconv_t>(-1);

// Lower case without '-', '_', ' ' and '.': "ISO-8859-15" -> "iso885915".
std::string squeeze(std::string_view name) {
  // Only ASCII capitals are lowered; bytes of 0x80 and above are kept as they are.
  std::string s;
  for (const char c : name) {
    if (c == '-' || c == '_' || c == ' ' || c == '.') continue;
    s.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return s;
}

// The number after `prefix`, when `s` is exactly the prefix and digits.
std::optional<int> number_after(std::string_view s, std::string_view prefix) {
  // Takes one to four digits, so `n` stays far below int overflow: "cp1252" with "cp" gives 1252,
  // while "cp" alone and "cp12345" give nullopt.
  if (s.size() <= prefix.size() || s.substr(0, prefix.size()) != prefix ||
      s.size() > prefix.size() + 4) {
    return std::nullopt;
  }
  int n = 0;
  for (const char c : s.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

Charset single_byte(std::string name, std::string iconv_name) {
  return Charset{Kind::SINGLE_BYTE, std::move(name), std::move(iconv_name)};
}

Charset iso8859(int part) {
  const std::string n = std::to_string(part);
  return single_byte("iso8859-" + n, "ISO-8859-" + n);
}

}  // namespace

std::optional<Charset> lookup(std::string_view name) {
  const std::string s = squeeze(name);
  if (s == "utf8") return Charset{Kind::UTF8, "utf-8", "UTF-8"};
  if (s == "utf16") return Charset{Kind::UTF16, "utf-16", "UTF-16"};
  if (s == "utf16le") return Charset{Kind::UTF16LE, "utf-16-le", "UTF-16LE"};
  if (s == "utf16be") return Charset{Kind::UTF16BE, "utf-16-be", "UTF-16BE"};
  if (s == "ascii" || s == "usascii") return single_byte("ascii", "ASCII");
  // Accepts parts 1 to 16 except 12: "ISO_8859-15" squeezes to "iso885915", the part is 15, and
  // the result is named "iso8859-15" for iconv "ISO-8859-15".
  if (const auto part = number_after(s, "iso8859");
      part && *part >= 1 && *part <= 16 && *part != 12) {
    return iso8859(*part);
  }
  if (const auto latin = number_after(s, "latin"); latin) {
    // The Latin alphabets as ISO 8859 numbers them.
    constexpr int PARTS[] = {0, 1, 2, 3, 4, 9, 10, 13, 14, 15, 16};
    // Index 0 is unused, so "latin9" reads PARTS[9], part 15, and "latin5" reads part 9.
    if (*latin >= 1 && *latin <= 10) return iso8859(PARTS[*latin]);
  }
  // "windows" is tried before "win"; "windows1251" after "win" leaves eight characters, which is
  // too long for number_after.
  for (const std::string_view prefix : {"cp", "windows", "win", "ibm", "dos"}) {
    const auto page = number_after(s, prefix);
    if (!page) continue;
    const bool windows = *page >= 1250 && *page <= 1258;
    const bool dos = *page == 437 || *page == 850;
    // Windows pages 1250-1258 need a cp, windows or win prefix, while 437 and 850 need cp, ibm or
    // dos: "windows1251" gives "cp1251", but "ibm1252" gives nothing.
    if ((windows && prefix != "ibm" && prefix != "dos") ||
        (dos && prefix != "windows" && prefix != "win")) {
      const std::string n = std::to_string(*page);
      return single_byte("cp" + n, "CP" + n);
    }
  }
  if (s == "437" || s == "850") return single_byte("cp" + s, "CP" + s);
  return std::nullopt;
}

ByteTable::ByteTable(const Charset& cs) {
  // Each byte is converted alone, with the state reset before each call, so one byte never changes
  // how the next is read.
  const iconv_t cd = iconv_open("UTF-8", cs.iconv_name.c_str());
  if (cd == NO_ICONV) throw cubeflat_detail::error_no_iconv(cs.name);
  for (unsigned b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    char* in_ptr = &in;
    std::size_t in_left = 1;
    char* out_ptr = utf8_[b].data();
    std::size_t out_left = utf8_[b].size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // initial state
    const std::size_t r = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    // A byte that is not a whole character on its own is not defined.
    if (r == static_cast<std::size_t>(-1) || in_left != 0) continue;
    length_[b] = static_cast<unsigned char>(utf8_[b].size() - out_left);
  }
  // The descriptor is closed before the ASCII check, so the throw below leaves nothing open.
  iconv_close(cd);
  for (unsigned b = 0; b < 0x80; ++b) {
    if (length_[b] != 1 || static_cast<unsigned char>(utf8_[b][0]) != b) {
      throw cubeflat_detail::error_not_ascii(cs.name);
    }
  }
}

std::size_t ByteTable::decode(std::string_view in, std::string& out) const {
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto byte = static_cast<unsigned char>(in[i]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
      continue;
    }
    // Input "a?b" whose second byte is undefined appends "a" and returns 1.
    if (length_[byte] == 0) return i;
    out.append(utf8_[byte].data(), length_[byte]);
  }
  return NPOS;
}

void ByteTable::overlay(const ByteTable& other, unsigned char first,
                        unsigned char last) {
  // `b` is unsigned int, not unsigned char, so a `last` of 0xFF ends the loop at 256 instead of
  // wrapping around.
  for (unsigned b = first; b <= last; ++b) {
    if (other.length_[b] == 0) continue;
    utf8_[b] = other.utf8_[b];
    length_[b] = other.length_[b];
  }
}

Utf16Reader::Utf16Reader(std::streambuf& source, bool big_endian,
                         std::uint64_t start_offset)
    : source_(source),
      cd_(iconv_open("UTF-8", big_endian ? "UTF-16BE" : "UTF-16LE")),
      in_(UTF16_BLOCK),
      // A UTF-16 unit becomes at most three UTF-8 bytes.
      out_(UTF16_BLOCK / 2 * 3 + 4),
      in_offset_(start_offset),
      big_endian_(big_endian) {
  if (cd_ == NO_ICONV) {
    throw cubeflat_detail::error_no_iconv(big_endian ? "utf-16-be"
                                                     : "utf-16-le");
  }
}

Utf16Reader::~Utf16Reader() { iconv_close(static_cast<iconv_t>(cd_)); }

void Utf16Reader::count_lines(std::size_t n, Lines& lines) const {
  // An odd byte at the end is not read; `after_cr` carries over between calls, so a CR ending one
  // block and an LF opening the next count as one line end.
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    const auto b0 = static_cast<unsigned char>(in_[i]);
    const auto b1 = static_cast<unsigned char>(in_[i + 1]);
    const unsigned unit = big_endian_ ? (b0 << 8 | b1) : (b1 << 8 | b0);
    const bool after_cr = lines.after_cr;
    lines.after_cr = unit == '\r';
    if (unit != '\n' && unit != '\r') continue;
    // CR LF is one line end: the line counted at the CR begins after the LF.
    if (!(unit == '\n' && after_cr)) ++lines.line;
    lines.start = in_offset_ + i + 2;
  }
}

void Utf16Reader::fail(const char* at) {
  failed_ = true;
  const std::size_t index = static_cast<std::size_t>(at - in_.data());
  error_offset_ = in_offset_ + index;
  error_byte_ = static_cast<unsigned char>(in_[index]);
  // A copy: lines_ covers only the bytes before in_offset_, and this block's bytes up to the
  // failure are added to the copy.
  Lines lines = lines_;
  count_lines(index, lines);
  error_line_ = lines.line;
  error_line_start_ = lines.start;
  throw cubeflat_detail::error_utf16();
}

Utf16Reader::int_type Utf16Reader::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // failed_ is set before fail() throws, so every later read throws again.
  if (failed_) throw cubeflat_detail::error_utf16();
  for (;;) {
    if (in_begin_ < in_end_) {
      char* in_ptr = in_.data() + in_begin_;
      std::size_t in_left = in_end_ - in_begin_;
      char* out_ptr = out_.data();
      std::size_t out_left = out_.size();
      const std::size_t r = iconv(static_cast<iconv_t>(cd_), &in_ptr, &in_left,
                                  &out_ptr, &out_left);
      // errno is read at once, before any other call can change it.
      const int err = r == static_cast<std::size_t>(-1) ? errno : 0;
      in_begin_ = static_cast<std::size_t>(in_ptr - in_.data());
      const std::size_t produced = out_.size() - out_left;
      if (produced > 0) {
        // Hand out what came before a problem; the next call meets it again.
        setg(out_.data(), out_.data(), out_.data() + produced);
        return traits_type::to_int_type(out_[0]);
      }
      if (err == EILSEQ) fail(in_ptr);
      // EINVAL, an incomplete unit at the end of the block, falls through so that more input is
      // read.
      if (err != EINVAL && err != 0) fail(in_ptr);
    }
    // Everything converted, or an incomplete unit left at the end: read on.
    if (source_done_) {
      // At the end of the source, bytes left over are part of an incomplete unit.
      if (in_begin_ < in_end_) fail(in_.data() + in_begin_);  // truncated
      return traits_type::eof();
    }
    const std::size_t left = in_end_ - in_begin_;
    // Line ends must be counted before memmove overwrites the consumed bytes, because count_lines
    // reads in_ from index 0.
    count_lines(in_begin_, lines_);
    std::memmove(in_.data(), in_.data() + in_begin_, left);
    in_offset_ += in_begin_;
    in_begin_ = 0;
    in_end_ = left;
    const std::streamsize got = source_.sgetn(
        in_.data() + left, static_cast<std::streamsize>(in_.size() - left));
    // sgetn returning 0 or less marks the end of the source, and the next pass handles any bytes
    // still left.
    if (got <= 0) {
      source_done_ = true;
    } else {
      in_end_ += static_cast<std::size_t>(got);
    }
  }
}

PrefixedReader::PrefixedReader(std::string prefix, std::streambuf& source)
    : prefix_(std::move(prefix)), source_(source) {
  // The get area points into prefix_, which is not changed afterwards, so those pointers stay
  // valid.
  setg(prefix_.data(), prefix_.data(), prefix_.data() + prefix_.size());
}

PrefixedReader::int_type PrefixedReader::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // Once the prefix is used up the get area is cleared, so each later read goes to the source, and
  // sgetc peeks without consuming.
  setg(nullptr, nullptr, nullptr);
  return source_.sgetc();
}

PrefixedReader::int_type PrefixedReader::uflow() {
  if (gptr() < egptr()) {
    const int_type c = traits_type::to_int_type(*gptr());
    gbump(1);
    return c;
  }
  setg(nullptr, nullptr, nullptr);
  return source_.sbumpc();
}

std::streamsize PrefixedReader::xsgetn(char* s, std::streamsize n) {
  // With a 1-byte prefix left and n of 10, one byte is copied and the other 9 are asked of the
  // source, so the result is 1 plus what it gave.
  const std::streamsize buffered =
      std::min<std::streamsize>(n, egptr() - gptr());
  if (buffered > 0) {
    std::memcpy(s, gptr(), static_cast<std::size_t>(buffered));
    gbump(static_cast<int>(buffered));
  }
  if (buffered == n) return n;
  return buffered + source_.sgetn(s + buffered, n - buffered);
}

}  // namespace charset
