// Encoding stage: the input's character set (named by the caller or
// detected per file), its byte-order mark, UTF-16 input, and the decoding
// of metadata strings and data values into UTF-8.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cubeflat/errors.h"
#include "cubeflat/metadata/charset.h"
#include "cubeflat/metadata/metadata.h"

namespace cubeflat_detail {

// The input as the later stages read it: the caller's stream, with a
// byte-order mark consumed, or UTF-8 transcoded from UTF-16 input.
class InputText {
 public:
  // `encoding`: empty (bytes pass through), "auto" or a character-set
  // name. Throws for a name it does not know, before reading anything.
  InputText(std::istream& in, const std::string& encoding);
  InputText(const InputText&) = delete;
  InputText& operator=(const InputText&) = delete;
  ~InputText();

  std::istream& stream() { return wrapped_ ? *wrapped_ : in_; }
  bool decodes() const { return decodes_; }
  // The input is UTF-16, and stream() gives it as UTF-8.
  bool utf16() const { return utf16_ != nullptr; }
  // The character set named by the caller or fixed by a byte-order mark.
  const std::optional<charset::Charset>& fixed() const { return fixed_; }
  // Bytes of the byte-order mark, consumed before the first statement.
  std::uint64_t skipped() const { return skipped_; }

  // Called while a read error unwinds: a UTF-16 decoding failure becomes
  // the invalid-input error with its offset; anything else goes on as is.
  void rethrow_decoding_error() const;

 private:
  void read_byte_order_mark();

  std::istream& in_;
  bool decodes_ = false;
  std::optional<charset::Charset> fixed_;
  std::uint64_t skipped_ = 0;
  std::unique_ptr<charset::PrefixedReader> prefixed_;
  std::unique_ptr<charset::Utf16Reader> utf16_;
  std::unique_ptr<std::istream> wrapped_;
};

// Data values in the chosen character set, as UTF-8.
class TokenDecoder {
 public:
  TokenDecoder() = default;  // bytes pass through
  TokenDecoder(charset::Charset cs, std::optional<charset::ByteTable> table);

  // Whether a value with a byte >= 0x80 needs decode(); values of plain
  // ASCII never do.
  bool active() const { return active_; }
  const std::string& name() const { return cs_.name; }

  // `token` (a data value or key holding a byte >= 0x80) as UTF-8 into
  // `decoded`, valid until the next call. Returns the index of the first
  // byte the character set does not define (what was decoded before it is
  // not to be used), or charset::NPOS.
  std::size_t decode(std::string_view token, std::string_view& decoded);

  // The error for byte `bad` of `token`, at input offset `offset` and place
  // `place`.
  Error invalid_byte(std::string_view token, std::size_t bad,
                     std::uint64_t offset, Place place) const;

 private:
  bool active_ = false;
  charset::Charset cs_{charset::Kind::UTF8, "", ""};
  std::optional<charset::ByteTable> table_;
  std::string decoded_;
};

// Chooses the character set of a file whose metadata has just been read
// ("auto": byte-order mark, UTF-8, CODEPAGE, CHARSET="ANSI", else DOS code
// page 850), checks every byte of the metadata section against it and
// decodes every string of `meta` into UTF-8. Returns the decoder for the
// data values; without decoding, one that passes bytes through.
TokenDecoder decode_metadata(const InputText& input, Metadata& meta);

inline bool has_high_byte(std::string_view s) {
  unsigned char any = 0;
  for (const char c : s) any |= static_cast<unsigned char>(c);
  return any >= 0x80;
}

}  // namespace cubeflat_detail
