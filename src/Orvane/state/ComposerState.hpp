// The root state's composer attachments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <ChatKit/records/StoredAttachment.hpp>

#include <Orvane/state/AppStateTypes.hpp>
#include <Orvane/state/Observed.hpp>

namespace Orvane {

// Progress of indexing the documents being attached.
struct DocumentIndexProgress {
  std::string filename;
  // Both counts start at 0, so code that turns them into a fraction must handle a total of 0
  // before dividing.
  std::int64_t done = 0;
  std::int64_t total = 0;
  bool operator==(const DocumentIndexProgress&) const = default;
};

struct ComposerState {
  explicit ComposerState(ObservationRegistrar& r) : registrar(r) {}
  // Declared ahead of the properties because members initialise in declaration order and each one
  // below takes this reference in its initialiser. It is not owned, and it makes the struct
  // non-assignable.
  ObservationRegistrar& registrar;

  Observed<std::vector<ChatKit::StoredAttachment>> composerAttachments{registrar, "composerAttachments"};
  Observed<std::map<UUID, std::string>> attachmentNotes{registrar, "attachmentNotes"};
  Observed<std::int64_t> attachmentsBeingRead{registrar, "attachmentsBeingRead", 0};
  Observed<std::optional<std::string>> attachmentProgress{registrar, "attachmentProgress"};
  Observed<std::map<UUID, ChatKit::StoredAttachment>> attachmentsByID{registrar, "attachmentsByID"};
  Observed<std::map<UUID, std::filesystem::path>> attachmentURLs{registrar, "attachmentURLs"};
  // Optional, so that no indexing at all stays distinct from a run that stands at 0 of 0.
  Observed<std::optional<DocumentIndexProgress>> documentIndexProgress{registrar, "documentIndexProgress"};
};

}  // namespace Orvane
