// The texts an import failure is shown with.
#pragma once

#include <string>
#include <string_view>

#include <ChatKit/import/ChatImporter.hpp>

namespace Orvane {

std::string importFailureMessage(ChatKit::ChatImportError::Kind kind, std::string_view fileName);
// The same, with what a damaged file or a newer export carries.
std::string importFailureMessage(const ChatKit::ChatImportError& error, std::string_view fileName);

}  // namespace Orvane
