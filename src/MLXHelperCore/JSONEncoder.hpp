// The one JSON writer of every Engine API body and server-sent event:
// compact output, "/" never escaped, keys in the order the record writes them,
// and non-finite numbers refused rather than written.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace MLXHelperCore {

// Raised when a value cannot be written as JSON (a NaN or infinite number).
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A streaming writer: records call beginObject/key/value/endObject in their
// member order. Commas are placed by the writer.
class JSONWriter {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);

  void null();
  void value(bool v);
  void value(std::int64_t v);
  void value(int v) { value(static_cast<std::int64_t>(v)); }
  void value(double v);
  void value(float v);
  void value(std::string_view v);
  void value(const char* v) { value(std::string_view(v)); }
  void value(const std::string& v) { value(std::string_view(v)); }

  // Convenience for "key": value pairs.
  template <typename T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  // One entry per open container: true once it holds an element.
  std::vector<bool> hasElement_;
  bool afterKey_ = false;
};

// Writes a string as a JSON string literal: quotes, backslashes and control
// characters escaped, "/" kept, invalid UTF-8 replaced by U+FFFD so that the
// output is always valid UTF-8.
void writeJSONString(std::string& out, std::string_view s);

// Encodes any record that has `void encode(JSONWriter&) const`.
struct JSONEncoder {
  template <typename T>
  std::string encode(const T& record) const {
    JSONWriter w;
    record.encode(w);
    return w.take();
  }
};

inline constexpr JSONEncoder sharedJSONEncoder{};

}  // namespace MLXHelperCore
