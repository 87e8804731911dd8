/*
 * Appends compact JSON to a single string as the calls arrive. Each open container has a flag on a
 * stack, and separate() uses it to place commas before keys, values and nested containers. Callers
 * must pair each begin with its end and follow each key with one value.
 */
#include "MLXHelperCore/JSONEncoder.hpp"

#include <textcoding/UTF8.hpp>

#include <charconv>
#include <cmath>

namespace MLXHelperCore {

void writeJSONString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t codePoint = 0;
      const std::size_t n = textcoding::validUTF8SequenceLength(s, i, codePoint);
      if (n == 0) {
        // Just one byte is replaced before scanning resumes, so two stray bytes in a row give two
        // U+FFFD and valid text after them is kept.
        out.append("\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void JSONWriter::separate() {
  // For {"a":1,"b":2}, key "a" finds the flag false and sets it, the value 1 clears afterKey_
  // without a comma, and key "b" finds the flag true and writes one. At top level the stack is
  // empty, so nothing is written.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasElement_.empty()) {
    if (hasElement_.back()) out_.push_back(',');
    hasElement_.back() = true;
  }
}

void JSONWriter::beginObject() {
  // Must run before the push, because the comma depends on the enclosing container's flag.
  separate();
  out_.push_back('{');
  hasElement_.push_back(false);
}

void JSONWriter::endObject() {
  out_.push_back('}');
  hasElement_.pop_back();
}

void JSONWriter::beginArray() {
  separate();
  out_.push_back('[');
  hasElement_.push_back(false);
}

void JSONWriter::endArray() {
  out_.push_back(']');
  hasElement_.pop_back();
}

void JSONWriter::key(std::string_view name) {
  separate();
  writeJSONString(out_, name);
  out_.push_back(':');
  afterKey_ = true;
}

void JSONWriter::null() {
  separate();
  out_.append("null");
}

void JSONWriter::value(bool v) {
  separate();
  out_.append(v ? "true" : "false");
}

void JSONWriter::value(std::int64_t v) {
  separate();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

namespace {

// Shortest text that reads back as the same number. An integral value keeps
// a ".0" so that it reads back as a decimal, not as an integer.
template <typename F>
void appendNumber(std::string& out, F v) {
  if (!std::isfinite(v)) throw EncodingError("Unable to encode a number that is not finite as JSON");
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out.append(text);
  // 3.0 is converted to "3" and becomes "3.0", while "0.5" and "1e+30" already read back as
  // decimals.
  if (text.find_first_of(".eEn") == std::string_view::npos) out.append(".0");
}

}  // namespace

void JSONWriter::value(double v) {
  // Checked before separate(), so that a refused number leaves no dangling comma and no changed
  // flags.
  if (!std::isfinite(v)) throw EncodingError("Unable to encode a number that is not finite as JSON");
  separate();
  appendNumber(out_, v);
}

void JSONWriter::value(float v) {
  if (!std::isfinite(v)) throw EncodingError("Unable to encode a number that is not finite as JSON");
  separate();
  appendNumber(out_, v);
}

void JSONWriter::value(std::string_view v) {
  separate();
  writeJSONString(out_, v);
}

}  // namespace MLXHelperCore
