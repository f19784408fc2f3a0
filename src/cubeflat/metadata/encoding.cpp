// Encoding stage; see encoding.h.
#include "cubeflat/metadata/encoding.h"

#include <utility>

#include "cubeflat/cubeflat.h"
#include "cubeflat/errors.h"

namespace cubeflat_detail {

namespace {

constexpr std::string_view AUTO = "auto";
// What a file without CHARSET is written in, by the PX format's rules (DOS
// text); the real files written that way use this code page.
constexpr std::string_view DOS_CODE_PAGE = "cp850";
constexpr std::string_view ANSI_CODE_PAGE = "cp1252";

// "auto" in any case, as the names of character sets are.
bool is_auto(const std::string& encoding) {
  if (encoding.size() != AUTO.size()) return false;
  for (std::size_t i = 0; i < AUTO.size(); ++i) {
    const char c = encoding[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) !=
        AUTO[i]) {
      return false;
    }
  }
  return true;
}

bool is_ansi(const std::optional<std::string>& charset_statement) {
  if (!charset_statement) return false;
  std::string s;
  for (const char c : *charset_statement) {
    s.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return s == "ANSI";
}

// The "auto" order after the byte-order mark, which InputText has seen.
charset::Charset detect(const Metadata& meta) {
  if (meta.notes.utf8.valid()) return *charset::lookup("utf-8");
  // A CODEPAGE naming UTF-8 or UTF-16 is passed over: the bytes have just
  // shown that the section is neither.
  if (meta.codepage) {
    const auto named = charset::lookup(*meta.codepage);
    if (named && named->kind == charset::Kind::SINGLE_BYTE) return *named;
  }
  return *charset::lookup(is_ansi(meta.charset) ? ANSI_CODE_PAGE
                                                : DOS_CODE_PAGE);
}

// ISO-8859-1 and -15 give 0x80-0x9F to control characters, which no text
// holds; in real files that declare them those bytes are Windows-1252
// punctuation (curly quotes, dashes). So a detected ISO-8859-1 or -15 reads
// them as Windows-1252, and when the metadata holds one the file is taken
// for what it is, Windows-1252 throughout. The data come after that
// decision, so a value holding one gets the Windows-1252 character either
// way. A byte Windows-1252 leaves undefined keeps its ISO meaning, so no
// file that decoded before fails now.
bool is_latin_iso(const charset::Charset& cs) {
  return cs.name == "iso8859-1" || cs.name == "iso8859-15";
}

bool has_c1_byte(const ByteNotes& notes) {
  for (unsigned b = 0x80; b < 0xA0; ++b) {
    if (notes.first_offset[b - 0x80] != ByteNotes::NOT_SEEN) return true;
  }
  return false;
}

void read_c1_as_windows(charset::Charset& cs, charset::ByteTable& table,
                        const ByteNotes& notes) {
  charset::Charset windows = *charset::lookup(ANSI_CODE_PAGE);
  const bool seen = has_c1_byte(notes);
  const auto last = static_cast<unsigned char>(seen ? 0xFF : 0x9F);
  table.overlay(charset::ByteTable(windows), 0x80, last);
  if (seen) cs = std::move(windows);
}

// The first byte of the metadata section that `table` does not define.
void check_single_byte(const ByteNotes& notes, const charset::ByteTable& table,
                       const std::string& name) {
  std::uint64_t first = ByteNotes::NOT_SEEN;
  unsigned char byte = 0;
  for (unsigned b = 0x80; b < 0x100; ++b) {
    const std::uint64_t at = notes.first_offset[b - 0x80];
    if (at < first && !table.valid(static_cast<unsigned char>(b))) {
      first = at;
      byte = static_cast<unsigned char>(b);
    }
  }
  if (first != ByteNotes::NOT_SEEN) {
    throw error_invalid_input(name, byte, first,
                              notes.first_place[byte - 0x80]);
  }
}

template <typename Decode>
void decode_list(StringList& list, const Decode& decode) {
  for (std::string& s : list) s = decode(s);
}

template <typename Decode>
void decode_names(std::optional<StringList>& list, const Decode& decode) {
  if (list) decode_list(*list, decode);
}

// The lists move into the new map, decoded in place: a list of millions of
// labels is never copied.
template <typename Decode>
ListMap decode_map(ListMap& map, const Decode& decode) {
  ListMap decoded;
  for (auto& [name, list] : map) {
    decode_list(list, decode);
    decoded.try_emplace(decode(name), std::move(list));
  }
  return decoded;
}

template <typename Decode>
void decode_text(std::optional<std::string>& text, const Decode& decode) {
  if (text) text = decode(*text);
}

template <typename Decode>
void decode_statements(LanguageStatements& st, const Decode& decode) {
  decode_names(st.stub, decode);
  decode_names(st.heading, decode);
  st.values = decode_map(st.values, decode);
  st.codes = decode_map(st.codes, decode);
  TextMap keys;
  for (const auto& [name, key] : st.keys) keys.try_emplace(decode(name), key);
  st.keys = std::move(keys);
  decode_text(st.texts.title, decode);
  decode_text(st.texts.contents, decode);
  decode_text(st.texts.units, decode);
  decode_text(st.texts.source, decode);
}

// Every string the later stages or info() show.
template <typename Decode>
void decode_all(Metadata& meta, const Decode& decode) {
  decode_list(meta.dimensions, decode);
  meta.dimension_values = decode_map(meta.dimension_values, decode);
  meta.dimension_codes = decode_map(meta.dimension_codes, decode);
  decode_statements(meta.plain, decode);
  for (auto& [code, statements] : meta.variants) {
    code = decode(code);
    decode_statements(statements, decode);
  }
  decode_text(meta.language, decode);
  decode_list(meta.languages, decode);
  meta.facts.decode_all(decode);
}

}  // namespace

InputText::InputText(std::istream& in, const std::string& encoding) : in_(in) {
  if (encoding.empty()) return;
  decodes_ = true;
  if (!is_auto(encoding)) {
    fixed_ = charset::lookup(encoding);
    if (!fixed_) {
      throw error_unknown_encoding(encoding);
    }
    if (fixed_->kind == charset::Kind::SINGLE_BYTE) {
      charset::ByteTable check(*fixed_);  // fails now when iconv lacks it
      return;  // a code page named by the caller is taken as it is
    }
  }
  read_byte_order_mark();
  if (!fixed_) return;
  bool big_endian = false;
  switch (fixed_->kind) {
    case charset::Kind::UTF16BE:
      big_endian = true;
      break;
    case charset::Kind::UTF16LE:
      break;
    case charset::Kind::UTF16:
      // No mark: a PX file begins with an ASCII keyword, so the byte order
      // shows in whether its first byte is zero.
      big_endian = stream().peek() == 0;
      fixed_ = charset::lookup(big_endian ? "utf-16-be" : "utf-16-le");
      break;
    default:
      return;
  }
  std::streambuf& source = prefixed_ ? *prefixed_ : *in_.rdbuf();
  utf16_ = std::make_unique<charset::Utf16Reader>(source, big_endian, skipped_);
  wrapped_ = std::make_unique<std::istream>(utf16_.get());
}

InputText::~InputText() = default;

void InputText::read_byte_order_mark() {
  using traits = std::char_traits<char>;
  const auto byte = [](unsigned char b) {
    return traits::to_int_type(static_cast<char>(b));
  };
  const int first = in_.peek();
  std::string unread;
  std::optional<charset::Charset> found;
  if (first == byte(0xEF)) {
    unread.push_back(static_cast<char>(in_.get()));
    if (in_.peek() == byte(0xBB)) {
      unread.push_back(static_cast<char>(in_.get()));
      if (in_.peek() == byte(0xBF)) {
        in_.get();
        found = charset::lookup("utf-8");
      }
    }
  } else if (first == byte(0xFF) || first == byte(0xFE)) {
    unread.push_back(static_cast<char>(in_.get()));
    const int second = in_.peek();
    if (first == byte(0xFF) && second == byte(0xFE)) {
      in_.get();
      found = charset::lookup("utf-16-le");
    } else if (first == byte(0xFE) && second == byte(0xFF)) {
      in_.get();
      found = charset::lookup("utf-16-be");
    }
  }
  if (found) {
    skipped_ = found->kind == charset::Kind::UTF8 ? 3 : 2;
    const bool named_utf16 = fixed_ && fixed_->kind != charset::Kind::UTF8;
    const bool found_utf16 = found->kind != charset::Kind::UTF8;
    // A mark of the other family than the name is not a mark but text:
    // give it back. A mark of the same family fixes the byte order.
    if (fixed_ && named_utf16 != found_utf16) {
      skipped_ = 0;
    } else {
      fixed_ = found;
      return;
    }
  }
  if (unread.empty()) return;
  // Bytes read to look for a mark that were not one are served again.
  prefixed_ = std::make_unique<charset::PrefixedReader>(unread, *in_.rdbuf());
  wrapped_ = std::make_unique<std::istream>(prefixed_.get());
}

void InputText::rethrow_decoding_error() const {
  if (utf16_ && utf16_->failed()) {
    const LineStart line{utf16_->error_line(), utf16_->error_line_start()};
    throw error_invalid_input(fixed_->name, utf16_->error_byte(),
                              utf16_->error_offset(),
                              line.place_of(utf16_->error_offset()));
  }
}

TokenDecoder::TokenDecoder(charset::Charset cs,
                           std::optional<charset::ByteTable> table)
    : active_(cs.kind == charset::Kind::UTF8 ||
              cs.kind == charset::Kind::SINGLE_BYTE),
      cs_(std::move(cs)),
      table_(std::move(table)) {}

std::size_t TokenDecoder::decode(std::string_view token,
                                 std::string_view& decoded) {
  if (!table_) {
    decoded = token;
    return charset::find_invalid_utf8(token);
  }
  decoded_.clear();
  const std::size_t bad = table_->decode(token, decoded_);
  decoded = decoded_;
  return bad;
}

Error TokenDecoder::invalid_byte(std::string_view token, std::size_t bad,
                                 std::uint64_t offset, Place place) const {
  return error_invalid_input(cs_.name, static_cast<unsigned char>(token[bad]),
                             offset, place);
}

TokenDecoder decode_metadata(const InputText& input, Metadata& meta) {
  if (!input.decodes()) return TokenDecoder();
  charset::Charset cs = input.fixed() ? *input.fixed() : detect(meta);
  switch (cs.kind) {
    case charset::Kind::SINGLE_BYTE: {
      charset::ByteTable table(cs);
      // A name the caller gave is taken as given.
      if (!input.fixed() && is_latin_iso(cs)) {
        read_c1_as_windows(cs, table, meta.notes);
      }
      check_single_byte(meta.notes, table, cs.name);
      decode_all(meta, [&table](const std::string& s) {
        std::string out;
        table.decode(s, out);  // every byte was checked above
        return out;
      });
      return TokenDecoder(std::move(cs), std::move(table));
    }
    case charset::Kind::UTF8:
      if (!meta.notes.utf8.valid()) {
        throw error_invalid_input(cs.name, meta.notes.utf8.error_byte(),
                                  meta.notes.utf8.error_offset(),
                                  meta.notes.utf8_error_place);
      }
      return TokenDecoder(std::move(cs), std::nullopt);
    default:
      // Transcoded from UTF-16: valid UTF-8 by construction.
      return TokenDecoder(std::move(cs), std::nullopt);
  }
}

}  // namespace cubeflat_detail

std::optional<std::string> cubeflat::encoding_name(const std::string& name) {
  // "auto" is a choice made per file, not a character set.
  if (cubeflat_detail::is_auto(name)) return std::string(cubeflat_detail::AUTO);
  const std::optional<charset::Charset> found = charset::lookup(name);
  if (!found) return std::nullopt;
  return found->name;
}
