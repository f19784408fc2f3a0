// Every message the engine throws, in one place, with the functions that
// build them: a throw site only calls one of them. Only dimension names,
// values, counts and the place in the input are ever added to a fixed text,
// never a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cubeflat/cubeflat.h"
#include "cubeflat/place.h"

namespace cubeflat_detail {

constexpr const char* ERROR_NO_DATA = "DATA= section not found in PX file";
// Added to ERROR_NO_DATA, or to ERROR_STATEMENT_TOO_LONG, when the input
// tells why: "... (unterminated quote opened on line 12)".
constexpr const char* HINT_OPEN_QUOTE = " (unterminated quote opened on line ";
constexpr const char* HINT_OPEN_QUOTE_END = ")";
constexpr const char* HINT_UTF16 =
    " (the input looks like UTF-16: pass encoding=\"utf-16\" or \"auto\")";
// When an encoding is named already, or "auto" found no byte-order mark.
constexpr const char* HINT_UTF16_NAMED =
    " (the input looks like UTF-16: pass encoding=\"utf-16\")";
constexpr const char* ERROR_COUNT_MISMATCH =
    "VALUES and CODES count mismatch for dimension '";
// Appended to the count mismatch when it is only a warning.
constexpr const char* WARNING_LABELS_AS_CODES =
    "; its labels serve as its codes";
constexpr const char* ERROR_EMPTY_VALUES =
    "VALUES list is empty for dimension '";
constexpr const char* ERROR_EMPTY_CODES = "CODES list is empty for dimension '";
constexpr const char* ERROR_SELECT_UNKNOWN =
    "select filter references unknown ";
// Ends a list cut short: "a=x1, ..., a=x20 and 999980 more".
constexpr const char* ERROR_LIST_MORE = " and ";
constexpr const char* ERROR_LIST_MORE_END = " more";
constexpr const char* ERROR_OPEN_INPUT = "Failed to open input file";
constexpr const char* ERROR_OPEN_OUTPUT = "Failed to open output file";
constexpr const char* ERROR_SAME_FILE = "Input and output are the same file";
constexpr const char* ERROR_READ_INPUT = "Failed to read input file";
constexpr const char* ERROR_WRITE_OUTPUT = "Failed to write output file";
// Completed by the name, the byte and its offset in the input:
// "Input is not valid cp1252: byte 0x81 at offset 1234".
constexpr const char* ERROR_INVALID_INPUT = "Input is not valid ";
// A compressed input that breaks off or holds a fault, completed by the
// format, the reason and the offset in the compressed bytes:
// "Input is not valid gzip: unexpected end of stream at offset 1234".
constexpr const char* REASON_TRUNCATED = "unexpected end of stream";
// "Input is zstd-compressed, but this build of cubeflat cannot read zstd".
constexpr const char* ERROR_NOT_BUILT = "Input is ";
constexpr const char* ERROR_NOT_BUILT_MIDDLE =
    "-compressed, but this build of cubeflat cannot read ";
constexpr const char* ERROR_ZIP_STREAM =
    "Input is a zip archive, which is read from a file, not from a stream";
constexpr const char* ERROR_NOT_ZIP =
    "A member is named, but the input is not a zip archive";
constexpr const char* ERROR_ZIP_NO_PX = "Zip archive holds no .px member";
// members() of a file that is no zip archive at all.
constexpr const char* ERROR_NOT_A_ZIP = "Input is not a zip archive";
// Completed by the name that two or more members share.
constexpr const char* ERROR_ZIP_DUPLICATE =
    "Zip archive holds several members named ";
// Compressed data whose decompressed bytes are compressed again, deeper
// than any honest file (a .gz sent with Content-Encoding: gzip is two).
constexpr const char* ERROR_TOO_MANY_LAYERS =
    "Input is compressed more than 4 times over";
// Bytes other than zeros after the zero padding of a compressed stream.
constexpr const char* REASON_AFTER_PADDING = "data after the zero padding";
// Completed by the member asked for.
constexpr const char* ERROR_ZIP_NO_MEMBER = "Zip archive has no member ";
// Completed by the .px members: "...; name one: a.px, b.px".
constexpr const char* ERROR_ZIP_SEVERAL =
    "Zip archive holds several .px members; name one: ";
constexpr const char* ERROR_UNKNOWN_ENCODING = "Unknown encoding: ";
// Completed by the code asked for and the file's languages.
constexpr const char* ERROR_UNKNOWN_LANGUAGE = "Language not in PX file: ";
constexpr const char* ERROR_STATEMENT_TOO_LONG =
    "Metadata line or statement longer than 64 MiB";
constexpr const char* ERROR_METADATA_TOO_LONG =
    "Metadata section longer than 256 MiB";
constexpr const char* ERROR_VALUE_TOO_LONG = "Data value longer than 1 MiB";
// "Data section holds N values but the cube has M cells"
constexpr const char* ERROR_DATA_COUNT = "Data section holds ";
constexpr const char* ERROR_DATA_COUNT_CELLS = " values but the cube has ";
constexpr const char* ERROR_DATA_COUNT_END = " cells";
// Stands before a count too long to print whole: "about 1.6e60205".
constexpr const char* TEXT_ABOUT = "about ";
// Longest count printed whole in a message: any count of 128 bits.
constexpr std::size_t MAX_COUNT_DIGITS = 39;
constexpr const char* ERROR_KEYS_DIMENSIONS =
    "KEYS must be given for every STUB dimension and no other: ";
constexpr const char* ERROR_KEYS_KIND =
    "KEYS must be VALUES or CODES for dimension '";
constexpr const char* ERROR_KEYS_UNKNOWN = "KEYS row names unknown value '";
constexpr const char* ERROR_KEYS_ORDER = "KEYS rows out of order at row ";
constexpr const char* ERROR_KEYS_ROW =
    "KEYS row does not begin with a quoted key for every STUB dimension";
constexpr const char* ERROR_NOT_A_NUMBER =
    "Value is neither a number nor a missing-value marker: '";
constexpr const char* ERROR_DICTIONARY_TOO_BIG =
    "Labels or codes of one dimension exceed 2 GiB";
constexpr const char* ERROR_ARROW_NOT_UTF8 =
    "Names, labels or codes are not valid UTF-8, as Arrow text must be: read "
    "the file with an encoding (such as \"auto\")";
constexpr const char* ERROR_NO_ICONV = "iconv cannot convert from ";
constexpr const char* ERROR_NOT_ASCII = "Not an ASCII-compatible code page: ";
// Thrown inside the UTF-16 reader, where the stream turns it into a read
// error; the engine then reports the invalid input with its offset.
constexpr const char* ERROR_UTF16 = "Invalid UTF-16 input";
// An exported Arrow stream's texts for failures that bring none.
constexpr const char* ERROR_STREAM_OUT_OF_MEMORY = "Out of memory";
constexpr const char* ERROR_STREAM_UNKNOWN = "Unknown error";
// A forced unwind ends a thread half-way through a batch: in practice
// Python's shutdown ending a daemon thread that reads the stream.
constexpr const char* ERROR_STREAM_THREAD_ENDED =
    "The thread reading the stream was ended by Python's shutdown";
constexpr const char* ERROR_NO_TIME_DIMENSION =
    "No time dimension in PX file (no TIMEVAL, no VARIABLE-TYPE of time)";
constexpr const char* ERROR_TIME_CODE = "Time code is not a period of ";
// JSON-stat names dimensions and values by keys of objects, which must
// differ: "JSON-stat needs distinct value codes: 'N' twice in dimension
// 'region'".
constexpr const char* ERROR_JSONSTAT_DUPLICATE_CODE =
    "JSON-stat needs distinct value codes: '";
constexpr const char* ERROR_JSONSTAT_DUPLICATE_CODE_END =
    "' twice in dimension '";
// Appended to the repeated code when it is only a warning: "... 'x' twice
// in dimension 'a'; the repeats get ids of their own: the code with ~2,
// ~3... appended".
constexpr const char* WARNING_JSONSTAT_REPEAT_IDS =
    "; the repeats get ids of their own: the code with ~2, ~3... appended";
constexpr const char* ERROR_JSONSTAT_DUPLICATE_NAME =
    "JSON-stat needs distinct dimension names: '";
constexpr const char* ERROR_JSONSTAT_DUPLICATE_NAME_END = "' twice";
// The temporary file that holds JSON-stat's status entries beyond memory.
constexpr const char* ERROR_STATUS_SPILL =
    "Failed to write the temporary file of the JSON-stat status";

// One value column per content needs a contents dimension; the names of
// the columns must differ, as a table library keys columns by them.
constexpr const char* ERROR_CONTENTS_NONE =
    "contents=\"columns\" needs a CONTVARIABLE, and this file has none";
constexpr const char* ERROR_CONTENTS_DUPLICATE =
    "contents=\"columns\" would give two columns named '";
constexpr const char* ERROR_CONTENTS_JSONSTAT =
    "contents=\"columns\" does not apply to JSON-stat, which keeps the "
    "contents as its metric dimension";
// The temporary file that holds the cells of a row's earlier contents.
constexpr const char* ERROR_CONTENTS_SPILL =
    "Failed to write the temporary file of the content columns";
// A front end that removes the temporary files of atomic outputs at exit
// refuses new ones from then on.
constexpr const char* ERROR_EXITING =
    "The process is exiting: no new output file is made";

using Error = cubeflat::Error;
using ErrorKind = cubeflat::ErrorKind;

// A message that carries text of the input or of the caller (a name, a
// value, a key): a NUL byte there would end what() early and hide the rest,
// so it is written as \x00.
inline std::string with_visible_nul(std::string message) {
  for (std::size_t at = message.find('\0'); at != std::string::npos;
       at = message.find('\0', at + 4)) {
    message.replace(at, 1, "\\x00");
  }
  return message;
}

// ---- Pieces of messages ----

// " (line 12, column 7)": the end of a message that names where in the
// input its fault is; empty when the place is unknown.
inline std::string place_text(Place place) {
  if (!place.known()) return {};
  return " (line " + std::to_string(place.line) + ", column " +
         std::to_string(place.column) + ")";
}

inline std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += parts[i];
  }
  return joined;
}

// The items of an error message: the first MAX_LISTED in full, the rest
// only counted, so that a selection of a million unknown values still gives
// a message of one line.
class CappedList {
 public:
  static constexpr std::size_t MAX_LISTED = 20;

  void add(std::string item) {
    if (shown_.size() < MAX_LISTED) {
      shown_.push_back(std::move(item));
    } else {
      ++more_;
    }
  }
  bool empty() const { return shown_.empty(); }
  // "a, b, c", or "a, ..., t and 7 more".
  std::string text() const {
    std::string joined = join(shown_);
    if (more_ != 0) {
      joined.append(ERROR_LIST_MORE).append(std::to_string(more_));
      joined.append(ERROR_LIST_MORE_END);
    }
    return joined;
  }

 private:
  std::vector<std::string> shown_;
  std::uint64_t more_ = 0;
};

// Why the metadata section ended without data: the line an open quote was
// opened on.
inline std::string hint_open_quote(std::uint64_t line) {
  return HINT_OPEN_QUOTE + std::to_string(line) + HINT_OPEN_QUOTE_END;
}

// The count mismatch of a dimension's lists, as an error's or a warning's
// text.
inline std::string text_count_mismatch(const std::string& nd,
                                       std::size_t values, std::size_t codes) {
  return with_visible_nul(ERROR_COUNT_MISMATCH + nd +
                          "': " + std::to_string(values) + " values vs " +
                          std::to_string(codes) + " codes");
}

inline std::string warning_labels_as_codes(const std::string& mismatch) {
  return mismatch + WARNING_LABELS_AS_CODES;
}

// A KEYS row as the data section writes it: "a","x".
inline std::string text_keys_row(const std::vector<std::string>& keys) {
  std::string text;
  for (std::size_t d = 0; d < keys.size(); ++d) {
    if (d > 0) text.push_back(',');
    text += '"' + keys[d] + '"';
  }
  return text;
}

// Added to the data count when a KEYS row held the wrong number of values.
inline std::string text_keys_row_count(const std::string& row,
                                       std::uint64_t holds,
                                       std::uint64_t cells) {
  return " (KEYS row " + row + " holds " + std::to_string(holds) +
         " values, not " + std::to_string(cells) + ")";
}

// `decimal` (digits, no leading zero) as it is when it has at most
// MAX_COUNT_DIGITS digits, else rounded to two figures: "about 1.6e60205".
// A cube of many dimensions has a cell count of thousands of digits.
inline std::string short_count(const std::string& decimal) {
  if (decimal.size() <= MAX_COUNT_DIGITS) return decimal;
  // The first three digits, rounded to two.
  int figures = ((decimal[0] - '0') * 100 + (decimal[1] - '0') * 10 +
                 (decimal[2] - '0') + 5) /
                10;
  std::size_t exponent = decimal.size() - 1;
  if (figures == 100) {
    figures = 10;
    ++exponent;
  }
  std::string text = TEXT_ABOUT;
  text += static_cast<char>('0' + figures / 10);
  text += '.';
  text += static_cast<char>('0' + figures % 10);
  text += 'e';
  text += std::to_string(exponent);
  return text;
}

// ---- The errors ----

inline Error error_no_data(const std::string& hint, Place place) {
  return Error(ErrorKind::format, ERROR_NO_DATA + hint, 0, place.line,
               place.column);
}

inline Error error_statement_too_long(const std::string& hint, Place place) {
  return Error(ErrorKind::format,
               ERROR_STATEMENT_TOO_LONG + hint + place_text(place), 0,
               place.line, place.column);
}

inline Error error_read_input() {
  return Error(ErrorKind::input, ERROR_READ_INPUT);
}

// A read of an input file the engine opened: the system's reason and the
// path beside the fixed text.
inline cubeflat::FileError error_read_input(int error_number,
                                            const std::string& path) {
  return cubeflat::FileError(ERROR_READ_INPUT, error_number, path,
                             ErrorKind::input);
}

inline Error error_same_file() {
  return Error(ErrorKind::output, ERROR_SAME_FILE);
}

// `message`: text_count_mismatch(). `place`: of the CODES statement. The
// texts of these three keep no place; the error carries it.
inline Error error_count_mismatch(const std::string& message, Place place) {
  return Error(ErrorKind::format, message, 0, place.line, place.column);
}

inline Error error_empty_values(const std::string& nd, Place place) {
  return Error(ErrorKind::format,
               with_visible_nul(ERROR_EMPTY_VALUES + nd + "'"), 0, place.line,
               place.column);
}

inline Error error_empty_codes(const std::string& nd, Place place) {
  return Error(ErrorKind::format,
               with_visible_nul(ERROR_EMPTY_CODES + nd + "'"), 0, place.line,
               place.column);
}

inline std::string quoted_names(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const std::string& name : names) quoted.push_back("'" + name + "'");
  return join(quoted);
}

// STUB dimensions without a KEYS statement, and names with one that are no
// STUB dimension (sorted by the caller). `place`: of a KEYS statement.
inline Error error_keys_dimensions(const std::vector<std::string>& missing,
                                   const std::vector<std::string>& others,
                                   Place place) {
  std::string message = ERROR_KEYS_DIMENSIONS;
  if (!missing.empty()) message += "missing for " + quoted_names(missing);
  if (!missing.empty() && !others.empty()) message += "; ";
  if (!others.empty()) message += "given for " + quoted_names(others);
  return Error(ErrorKind::format, with_visible_nul(message + place_text(place)),
               0, place.line, place.column);
}

inline Error error_keys_kind(const std::string& nd, Place place) {
  return Error(ErrorKind::format,
               with_visible_nul(ERROR_KEYS_KIND + nd + "'" + place_text(place)),
               0, place.line, place.column);
}

// `dimensions` and `values`: CappedList texts, either may be empty.
inline Error error_select_unknown(const std::string& dimensions,
                                  const std::string& values) {
  std::string message = ERROR_SELECT_UNKNOWN;
  if (!dimensions.empty()) message += "dimension(s): " + dimensions;
  if (!dimensions.empty() && !values.empty()) message += "; ";
  if (!values.empty()) message += "value(s): " + values;
  return Error(ErrorKind::select, with_visible_nul(message));
}

// `languages`: the file's codes, none when empty.
inline Error error_unknown_language(const std::string& language,
                                    const std::vector<std::string>& languages) {
  const std::string listed = languages.empty() ? "none" : join(languages);
  return Error(ErrorKind::encoding,
               with_visible_nul(ERROR_UNKNOWN_LANGUAGE + language +
                                " (languages: " + listed + ")"));
}

inline Error error_unknown_encoding(const std::string& name) {
  return Error(ErrorKind::encoding,
               with_visible_nul(std::string(ERROR_UNKNOWN_ENCODING) + name));
}

inline Error error_no_iconv(const std::string& name) {
  return Error(ErrorKind::encoding, ERROR_NO_ICONV + name);
}

inline Error error_not_ascii(const std::string& name) {
  return Error(ErrorKind::encoding, ERROR_NOT_ASCII + name);
}

inline Error error_utf16() { return Error(ErrorKind::encoding, ERROR_UTF16); }

// "Input is not valid cp1252: byte 0x81 at offset 1234 (line 3, column 9)".
inline Error error_invalid_input(const std::string& name, unsigned char byte,
                                 std::uint64_t offset, Place place) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(byte));
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
  // `const char* + std::string`.
  std::string message = ERROR_INVALID_INPUT;
  message.append(name).append(": byte ").append(hex).append(" at offset ");
  message.append(std::to_string(offset));
  message.append(place_text(place));
  return Error(ErrorKind::encoding, message, 0, place.line, place.column);
}

// "Input is not valid xz: compressed data is corrupt at offset 96".
inline Error error_compressed_input(std::string_view format,
                                    const std::string& reason,
                                    std::uint64_t offset) {
  std::string message = ERROR_INVALID_INPUT;
  message.append(format).append(": ").append(reason).append(" at offset ");
  message.append(std::to_string(offset));
  return Error(ErrorKind::format, message);
}

inline std::string single_quoted(const std::string& name) {
  std::string q = "'";
  return q.append(name).append("'");
}

inline Error error_zip_no_member(const std::string& name) {
  return Error(ErrorKind::format,
               with_visible_nul(ERROR_ZIP_NO_MEMBER + single_quoted(name)));
}

inline Error error_zip_duplicate(const std::string& name) {
  return Error(ErrorKind::format,
               with_visible_nul(ERROR_ZIP_DUPLICATE + single_quoted(name)));
}

inline Error error_zip_several(const std::vector<std::string>& names) {
  CappedList list;
  for (const std::string& name : names) list.add(single_quoted(name));
  return Error(ErrorKind::format,
               with_visible_nul(ERROR_ZIP_SEVERAL + list.text()));
}

inline Error error_compression_not_built(std::string_view format) {
  std::string message = ERROR_NOT_BUILT;
  message.append(format).append(ERROR_NOT_BUILT_MIDDLE).append(format);
  return Error(ErrorKind::format, message);
}
// `place`: the line on which the section passed the limit.
inline Error error_metadata_too_long(Place place) {
  return Error(ErrorKind::format, ERROR_METADATA_TOO_LONG + place_text(place),
               0, place.line, place.column);
}

inline Error error_value_too_long(Place place) {
  return Error(ErrorKind::format, ERROR_VALUE_TOO_LONG + place_text(place), 0,
               place.line, place.column);
}

// `cells`: the cube's cell count in decimal, shortened when long;
// `fault`: text_keys_row_count() or empty.
inline Error error_data_count(std::uint64_t count, const std::string& cells,
                              const std::string& fault, Place place) {
  return Error(
      ErrorKind::format,
      with_visible_nul(ERROR_DATA_COUNT + std::to_string(count) +
                       ERROR_DATA_COUNT_CELLS + short_count(cells) +
                       ERROR_DATA_COUNT_END + fault + place_text(place)),
      0, place.line, place.column);
}

inline Error error_keys_unknown(std::string_view key, const std::string& nd,
                                Place place) {
  return Error(
      ErrorKind::format,
      with_visible_nul(ERROR_KEYS_UNKNOWN + std::string(key) +
                       "' of dimension '" + nd + "'" + place_text(place)),
      0, place.line, place.column);
}

// `row`: text_keys_row().
inline Error error_keys_order(const std::string& row, Place place) {
  return Error(ErrorKind::format,
               with_visible_nul(ERROR_KEYS_ORDER + row + place_text(place)), 0,
               place.line, place.column);
}

inline Error error_keys_row(Place place) {
  return Error(ErrorKind::format, ERROR_KEYS_ROW + place_text(place), 0,
               place.line, place.column);
}

// Names the value and its cell by the dimensions' labels: `labels[d]` is
// the label list of dimension `names[d]`, `indices` the cell.
inline Error error_not_a_number(
    std::string_view value, const std::vector<std::string>& names,
    const std::vector<const std::vector<std::string>*>& labels,
    const std::vector<std::uint64_t>& indices, Place place) {
  std::string message = ERROR_NOT_A_NUMBER;
  message.append(value);
  message += "' in cell ";
  for (std::size_t d = 0; d < indices.size(); ++d) {
    if (d > 0) message += ", ";
    message += names[d];
    message += '=';
    message += (*labels[d])[indices[d]];
  }
  if (indices.empty()) message += "(no dimensions)";
  message += place_text(place);
  return Error(ErrorKind::format, with_visible_nul(message), 0, place.line,
               place.column);
}

inline Error error_dictionary_too_big() {
  return Error(ErrorKind::format, ERROR_DICTIONARY_TOO_BIG);
}

inline Error error_arrow_not_utf8() {
  return Error(ErrorKind::encoding, ERROR_ARROW_NOT_UTF8);
}

inline Error error_no_time_dimension() {
  return Error(ErrorKind::format, ERROR_NO_TIME_DIMENSION);
}

// "Time code is not a period of TLIST(Q1): '2024X' of dimension 'year'".
inline Error error_time_code(const std::string& frequency,
                             const std::string& code, const std::string& nd) {
  return Error(ErrorKind::format, std::string(ERROR_TIME_CODE) + "TLIST(" +
                                      frequency + "): '" + code +
                                      "' of dimension '" + nd + "'");
}

// The file errors: what() is the fixed text alone.
inline cubeflat::FileError error_open_input(int error_number,
                                            const std::string& path) {
  return cubeflat::FileError(ERROR_OPEN_INPUT, error_number, path,
                             ErrorKind::input);
}

inline cubeflat::FileError error_open_output(int error_number,
                                             const std::string& path) {
  return cubeflat::FileError(ERROR_OPEN_OUTPUT, error_number, path,
                             ErrorKind::output);
}

inline cubeflat::FileError error_write_output(int error_number,
                                              const std::string& path) {
  return cubeflat::FileError(ERROR_WRITE_OUTPUT, error_number, path,
                             ErrorKind::output);
}

inline Error error_jsonstat_duplicate_code(const std::string& code,
                                           const std::string& dimension) {
  return Error(
      ErrorKind::format,
      with_visible_nul(ERROR_JSONSTAT_DUPLICATE_CODE + code +
                       ERROR_JSONSTAT_DUPLICATE_CODE_END + dimension + "'"));
}

inline std::string warning_jsonstat_repeat_ids(const std::string& code,
                                               const std::string& dimension) {
  return with_visible_nul(ERROR_JSONSTAT_DUPLICATE_CODE + code +
                          ERROR_JSONSTAT_DUPLICATE_CODE_END + dimension + "'" +
                          WARNING_JSONSTAT_REPEAT_IDS);
}

inline Error error_jsonstat_duplicate_name(const std::string& name) {
  return Error(ErrorKind::format,
               with_visible_nul(ERROR_JSONSTAT_DUPLICATE_NAME + name +
                                ERROR_JSONSTAT_DUPLICATE_NAME_END));
}

// `path`: the spill file's, or its folder's when it could not be made.
inline cubeflat::FileError error_status_spill(int error_number,
                                              const std::string& path) {
  return cubeflat::FileError(ERROR_STATUS_SPILL, error_number, path,
                             ErrorKind::output);
}

inline Error error_contents_none() {
  return Error(ErrorKind::format, ERROR_CONTENTS_NONE);
}

inline Error error_contents_duplicate(const std::string& column) {
  return Error(ErrorKind::format,
               with_visible_nul(ERROR_CONTENTS_DUPLICATE + column + "'"));
}

inline Error error_contents_jsonstat() {
  return Error(ErrorKind::format, ERROR_CONTENTS_JSONSTAT);
}

// `path`: as for error_status_spill.
inline cubeflat::FileError error_contents_spill(int error_number,
                                                const std::string& path) {
  return cubeflat::FileError(ERROR_CONTENTS_SPILL, error_number, path,
                             ErrorKind::output);
}

}  // namespace cubeflat_detail
