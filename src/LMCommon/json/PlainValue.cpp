/*
 * Brings text to Unicode's composed normal form through utf8proc, so that equivalent strings with
 * different bytes compare equal; ASCII text skips the library because it is already in that form.
 */
#include <LMCommon/json/PlainValue.hpp>

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace LMCommon {

namespace {
bool isAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}
}  // namespace

std::string canonicalForm(std::string_view text) {
  if (isAscii(text)) return std::string(text);
  utf8proc_uint8_t* out = nullptr;
  auto length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (length < 0) return std::string(text);  // not valid UTF-8: compare bytes
  // utf8proc_map allocates the result with malloc, so it is released with free, even if building
  // the string throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Differing ASCII texts are their own canonical forms and cannot be equivalent.
  if (isAscii(a) && isAscii(b)) return false;
  return canonicalForm(a) == canonicalForm(b);
}

}  // namespace LMCommon
