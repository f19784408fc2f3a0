// JSON string escaping.
#include "utils/json.h"

#include <cstddef>

#include "utils/utf8.h"

namespace json {

namespace {

// Appends `text`, valid UTF-8, escaped for a JSON string.
void append_escaped(std::string& out, std::string_view text) {
  constexpr std::string_view HEX = "0123456789abcdef";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\u00";
      out.push_back(HEX[byte >> 4]);
      out.push_back(HEX[byte & 15]);
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

void append_text(std::string& out, std::string_view text) {
  out.push_back('"');
  for (;;) {
    const std::size_t bad = charset::find_invalid_utf8(text);
    if (bad == charset::NPOS) break;
    append_escaped(out, text.substr(0, bad));
    // One byte at a time: the bytes after a broken lead byte may begin a
    // sequence of their own.
    out += "\\ufffd";
    text.remove_prefix(bad + 1);
  }
  append_escaped(out, text);
  out.push_back('"');
}

}  // namespace json
