// Text decoding of arbitrary bytes: whatever decodes must be well-formed
// UTF-8, and well-formed UTF-8 input without a mark must come back unchanged.
#include <ChatKit/documents/DocumentExtractor.hpp>
#include <textcoding/UTF8.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto text = ChatKit::DocumentExtractor::decodeText(bytes);
  if (text && !textcoding::isValidUTF8(*text)) std::abort();
  if (!bytes.starts_with("\xEF\xBB\xBF") && textcoding::isValidUTF8(bytes) && text != bytes) std::abort();
  return 0;
}
