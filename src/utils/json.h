// JSON text for the documents the engine writes (the JSON-stat dataset, the
// table's facts in the Arrow schema): strings escaped so that the document
// stays valid whatever the input's bytes, objects written member by member.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace json {

// Appends `text` as a JSON string: quotes, backslashes and control bytes
// escaped, and every byte sequence that is no UTF-8 replaced by U+FFFD.
void append_text(std::string& out, std::string_view text);

// A JSON object written into `out` member by member: key() writes the
// member's name (after a comma but for the first) and hands `out` back for
// its value.
class Object {
 public:
  explicit Object(std::string& out) : out_(out) { out_.push_back('{'); }

  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_text(out_, name);
    out_.push_back(':');
    return out_;
  }

  // A string member when `value` is set; nothing otherwise.
  void text(std::string_view name, const std::optional<std::string>& value) {
    if (value) append_text(key(name), *value);
  }

  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace json
