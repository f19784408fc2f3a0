// Metadata stage: reads the PX statements up to the data keyword.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cubeflat/metadata/charset.h"
#include "cubeflat/place.h"
#include "cubeflat/progress.h"

namespace cubeflat_detail {

using StringList = std::vector<std::string>;
// Node-based, so references to the lists stay valid while entries are added.
using ListMap = std::unordered_map<std::string, StringList>;

using TextMap = std::unordered_map<std::string, std::string>;

// The title-like keywords, as text (quoted pieces joined).
struct Texts {
  std::optional<std::string> title;
  std::optional<std::string> contents;
  std::optional<std::string> units;
  std::optional<std::string> source;
};

// Where the VALUES, CODES and KEYS statements of each dimension (by
// trimmed name) begin: the place an error about a list names.
struct StatementPlaces {
  std::unordered_map<std::string, Place> values;
  std::unordered_map<std::string, Place> codes;
  std::unordered_map<std::string, Place> keys;
};

// Statements of one language: `STUB[en]=`, `VALUES[en]("d")=`, ... For the
// plain (unsuffixed) statements, the STUB/HEADING split, KEYS and texts;
// their VALUES and CODES are the tables of Metadata.
struct LanguageStatements {
  std::optional<StringList> stub;
  std::optional<StringList> heading;
  ListMap values;
  ListMap codes;
  TextMap keys;  // dimension name -> VALUES or CODES
  Texts texts;
  StatementPlaces places;  // of the plain ones: also of Metadata's lists
};

// What the metadata section's raw bytes >= 0x80 tell, for choosing and
// checking a character set once the section has been read: where each
// byte value first occurs, and whether the bytes are valid UTF-8.
struct ByteNotes {
  static constexpr std::uint64_t NOT_SEEN = ~std::uint64_t{0};
  std::array<std::uint64_t, 128> first_offset;
  std::array<Place, 128> first_place;
  charset::Utf8Tracker utf8;
  Place utf8_error_place;  // of utf8's error, once it has one

  ByteNotes() { first_offset.fill(NOT_SEEN); }
  // `bytes` begin at input offset `start`, on `line`.
  void note(std::string_view bytes, std::uint64_t start, LineStart line);
  // Ends the section: a UTF-8 sequence still open is cut short.
  void finish();

 private:
  LineStart last_high_line_;  // where the last byte >= 0x80 was noted
};

// The quoted names in a fact statement's parentheses, trimmed, viewed in
// the store that packs them (each a length, then its bytes).
class FactArgs {
 public:
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Walks the packed names: a statement names a few.
  std::string_view operator[](std::size_t i) const;

 private:
  friend class FactStatements;
  std::string_view packed_;
  std::size_t count_ = 0;
};

// A statement of what the table says about its numbers (notes, units,
// codes, roles, ...), as written: `KEYWORD[lang]("a","b")=value;`. Kept
// whole for the facts stage, which resolves names and languages. Views
// into the FactStatements that holds it.
struct FactStatement {
  std::string_view keyword;   // without the language suffix
  std::string_view language;  // the suffix's code; empty for a plain one
  FactArgs args;
  std::string_view value;  // after "=", without the closing ";", trimmed
};

// The fact statements of a file, in file order, packed into an arena: a
// keyword's number, then the language, names and value, each after its
// length. A statement costs about its own bytes and four more, where a
// string and a vector per part cost ten to thirty times a short note. The
// arena grows by blocks, never copying itself, so that it peaks at its size.
class FactStatements {
 public:
  // `keyword` is one of the keywords the metadata stage keeps.
  void add(std::string_view keyword, std::string_view language,
           const std::vector<std::string_view>& args, std::string_view value);
  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  FactStatement operator[](std::size_t i) const;
  // Every language, name and value replaced by `decode(text)` (a
  // std::string to std::string function), the order kept.
  template <typename Decode>
  void decode_all(const Decode& decode);

 private:
  // Blocks of at least a megabyte, or of one long statement.
  std::vector<std::string> blocks_;
  // Where each statement begins in its block: a statement is at most
  // 64 MiB, and at most three times that once decoded.
  std::vector<std::uint32_t> starts_;
  // The index of the first statement of each block.
  std::vector<std::size_t> block_firsts_;
};

// What a KEYS statement says the rows of the data section name.
enum class KeyKind { values, codes, other };

// What the later stages need of the metadata section.
struct Metadata {
  StringList stub;     // STUB names, as written, of every STUB statement
  StringList heading;  // HEADING names likewise
  // The cube's dimensions: `stub` then `heading`, whatever the order of the
  // two statements in the file, since the data are laid out stub first.
  StringList dimensions;
  ListMap dimension_values;
  ListMap dimension_codes;

  // Language and character-set statements.
  LanguageStatements plain;
  // By language code, in order of first appearance.
  std::vector<std::pair<std::string, LanguageStatements>> variants;
  std::optional<std::string> language;  // LANGUAGE
  StringList languages;                 // LANGUAGES
  std::optional<std::string> codepage;  // CODEPAGE
  std::optional<std::string> charset;   // CHARSET
  ByteNotes notes;                      // filled only when asked to
  FactStatements facts;                 // in file order; none unless asked for

  // The default language's dimension names (normalised) and lists, when
  // resolve_language chose another language: the facts stage reads the
  // default statements with them. Empty otherwise; released once read.
  StringList default_dimensions;
  ListMap default_values;
  ListMap default_codes;

  // Of the chosen language, after resolve_language.
  Texts texts;
  TextMap dimension_keys;  // KEYS("d")=VALUES; or =CODES; by trimmed name
  StatementPlaces places;  // of dimension_values, _codes and _keys
  // The data section names its KEYS rows once, in the default language:
  // per STUB position, that language's VALUES and CODES of the dimension
  // (empty when the file has none), kept when another language is chosen.
  std::vector<std::optional<StringList>> default_stub_values;
  std::vector<std::optional<StringList>> default_stub_codes;

  // The line the data section begins on (right after "DATA=", as the input
  // stream stands when read_metadata returns), for the places of the data
  // section's bytes: their lines are counted on from here.
  LineStart data_line;
};

// Reads statements up to the "DATA=" keyword and leaves `in` on the byte
// right after it. With `note_bytes`, fills `notes`. `utf16`: `in` is UTF-8
// transcoded from UTF-16 input, so that a column counts two input bytes per
// UTF-16 unit. With `keep_facts`, keeps the statements the facts stage
// reads; an entry that reports no facts leaves them, so that notes cost it
// nothing. Throws cubeflat::Error when the input ends first (format), on a
// read error (input), when a line or a statement grows beyond 64 MiB
// (format, at the place where it began) and when the section grows beyond
// 256 MiB (format, at the line that passed it).
Metadata read_metadata(std::istream& in, BlockHook& hook,
                       bool note_bytes = false, bool utf16 = false,
                       bool keep_facts = true);

// The file's languages: LANGUAGES, then LANGUAGE and the codes of language
// suffixes when LANGUAGES lacks them.
StringList file_languages(const Metadata& meta);

// Makes the dimension tables, texts and KEYS those of `language`, or of the
// file's default language when it is empty or the file's LANGUAGE. Default
// statements are the plain ones, completed by those suffixed with the
// file's LANGUAGE code. A dimension without a statement in `language` takes
// the default statement of the dimension at the same position in
// STUB/HEADING. Throws cubeflat::Error (kind encoding) when the file does
// not have `language`.
void resolve_language(Metadata& meta, const std::string& language);

// What a KEYS statement's text ("VALUES" or "CODES") says the rows name.
KeyKind key_kind(const std::string& text);

template <typename Decode>
void FactStatements::decode_all(const Decode& decode) {
  FactStatements decoded;
  decoded.starts_.reserve(starts_.size());
  std::vector<std::string_view> args;
  std::vector<std::string> owned;
  for (std::size_t i = 0; i < size(); ++i) {
    const FactStatement fact = (*this)[i];
    owned.clear();
    owned.push_back(decode(std::string(fact.language)));
    owned.push_back(decode(std::string(fact.value)));
    for (std::size_t a = 0; a < fact.args.size(); ++a) {
      owned.push_back(decode(std::string(fact.args[a])));
    }
    args.assign(owned.begin() + 2, owned.end());
    decoded.add(fact.keyword, owned[0], args, owned[1]);
  }
  *this = std::move(decoded);
}

}  // namespace cubeflat_detail
