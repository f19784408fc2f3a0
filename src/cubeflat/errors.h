// Every message the engine throws, in one place. Only dimension names,
// values and counts are ever appended, never a path.
#pragma once

#include <cstddef>
#include <string>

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
constexpr const char* ERROR_EMPTY_VALUES = "VALUES list is empty for dimension '";
constexpr const char* ERROR_EMPTY_CODES = "CODES list is empty for dimension '";
constexpr const char* ERROR_SELECT_UNKNOWN = "select filter references unknown ";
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
constexpr const char* ERROR_UNKNOWN_ENCODING = "Unknown encoding: ";
// Completed by the code asked for and the file's languages.
constexpr const char* ERROR_UNKNOWN_LANGUAGE = "Language not in PX file: ";
constexpr const char* ERROR_STATEMENT_TOO_LONG =
    "Metadata line or statement longer than 64 MiB";
constexpr const char* ERROR_VALUE_TOO_LONG = "Data value longer than 1 MiB";
// "Data section holds N values but the cube has M cells"
constexpr const char* ERROR_DATA_COUNT = "Data section holds ";
constexpr const char* ERROR_DATA_COUNT_CELLS = " values but the cube has ";
constexpr const char* ERROR_DATA_COUNT_END = " cells";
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

}  // namespace cubeflat_detail
