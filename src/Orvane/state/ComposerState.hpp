// The root state's composer attachments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <ChatKit/StoredAttachment.hpp>

#include <Orvane/AppStateTypes.hpp>
#include <Orvane/Observed.hpp>

namespace Orvane {

struct ComposerState {
  explicit ComposerState(ObservationRegistrar& r) : registrar(r) {}
  ObservationRegistrar& registrar;

  Observed<std::vector<ChatKit::StoredAttachment>> composerAttachments{registrar, "composerAttachments"};
  Observed<std::map<UUID, std::string>> attachmentNotes{registrar, "attachmentNotes"};
  Observed<std::int64_t> attachmentsBeingRead{registrar, "attachmentsBeingRead", 0};
  Observed<std::optional<std::string>> attachmentProgress{registrar, "attachmentProgress"};
  Observed<std::map<UUID, ChatKit::StoredAttachment>> attachmentsByID{registrar, "attachmentsByID"};
  Observed<std::map<UUID, std::filesystem::path>> attachmentURLs{registrar, "attachmentURLs"};
};

}  // namespace Orvane
