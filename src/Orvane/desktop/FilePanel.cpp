/*
 * Builds the file types for the panels and the request for saving a plan; the base name "Notes"
 * proposes "Notes plan.md".
 */
#include <Orvane/desktop/FilePanel.hpp>

#include <ChatKit/attachments/FileType.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace Orvane {

PanelFileType PanelFileType::forExtension(std::string_view extension) {
  const auto type = ChatKit::FileType::forExtension(extension);
  // Without a known MIME type the extension is dropped too, so the result accepts any file.
  if (!type || !type->preferredMIME) return data();
  return {std::string(*type->preferredMIME), {OrvaneCore::TextUnits::lowercased(extension)}};
}

SavePanelRequest SavePanelRequest::savePlan(std::string_view safeBaseName) {
  return {"Save Plan", std::string(safeBaseName) + " plan.md", {PanelFileType::forExtension("md")}, true};
}

}  // namespace Orvane
