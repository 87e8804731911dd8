/*
 * Turns a file extension into a panel type, falling back to data() when no preferred MIME type is
 * known.
 */
#include <Orvane/FilePanel.hpp>

#include <ChatKit/FileType.hpp>
#include <OrvaneCore/TextUnits.hpp>

namespace Orvane {

PanelFileType PanelFileType::forExtension(std::string_view extension) {
  const auto type = ChatKit::FileType::forExtension(extension);
  if (!type || !type->preferredMIME) return data();
  return {std::string(*type->preferredMIME), {OrvaneCore::TextUnits::lowercased(extension)}};
}

}  // namespace Orvane
