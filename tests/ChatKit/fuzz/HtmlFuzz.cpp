// HTML to text on arbitrary input: it must never crash, and the output of
// well-formed UTF-8 input must stay well-formed.
#include <ChatKit/documents/HTMLText.hpp>
#include <textcoding/UTF8.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  const bool valid = textcoding::isValidUTF8(html);
  auto text = ChatKit::HTMLText::text(html);
  auto decoded = ChatKit::HTMLText::decodeEntities(html);
  if (valid && (!textcoding::isValidUTF8(text) || !textcoding::isValidUTF8(decoded))) std::abort();
  return 0;
}
