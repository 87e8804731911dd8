/*
 * Builds model identifiers and prepares the text they are compared by. The constructor keeps the
 * raw text as given and stores a composed copy only when that differs, so equality and hashing
 * need no Unicode work later.
 */
#include "OrvaneCore/ids/OrvaneModelID.hpp"

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

namespace OrvaneCore {

namespace {

bool isASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Canonical composition; text that is not valid UTF-8 is compared as bytes.
std::string nfc(const std::string& s) {
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                        &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return s;
  // utf8proc allocates the result with malloc, so it is released with free, even if building the
  // string throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

OrvaneModelID::OrvaneModelID(std::string rawValue) : rawValue_(std::move(rawValue)) {
  // ASCII text is already in composed form, so the library call can be skipped.
  if (isASCII(rawValue_)) return;
  std::string composed = nfc(rawValue_);
  if (composed != rawValue_) normalized_ = std::move(composed);
}

OrvaneModelID OrvaneModelID::fromFileURL(const std::filesystem::path& location) {
  std::filesystem::path p = location;
  if (p.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) p = cwd / p;
  }
  // Normalising keeps the final slash of "/models/a/"; the loop strips it but leaves the root "/"
  // whole.
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return OrvaneModelID("file:" + text);
}

}  // namespace OrvaneCore
