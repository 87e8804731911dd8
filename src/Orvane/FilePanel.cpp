#include <Orvane/FilePanel.hpp>

#include <ChatKit/FileType.hpp>

namespace Orvane {

PanelFileType PanelFileType::forExtension(std::string_view extension) {
  const auto type = ChatKit::FileType::forExtension(extension);
  if (!type || !type->preferredMIME) return data();
  return {std::string(*type->preferredMIME), {ChatKit::lowercaseExtension("x." + std::string(extension))}};
}

}  // namespace Orvane
