// Importing chat export files: the open panel, then the files read one after
// another off the main executor, their chats stored as new threads, the
// newest imported chat selected and the outcome reported (the last failure
// on the status line, else the count in the notice line).
#include <Orvane/chat/ChatImport.hpp>

#include <algorithm>
#include <exception>
#include <memory>

#include <ChatKit/ChatStore.hpp>

#include <Orvane/AppState.hpp>
#include <Orvane/FilePanel.hpp>
#include <Orvane/chat/StoreCalls.hpp>

namespace Orvane {

namespace fs = std::filesystem;
using ChatKit::ChatImporter;

namespace {

conc::Task<ChatImporter::Result> readExport(fs::path file) {
  co_await conc::hopTo(conc::globalExecutor());
  co_return ChatImporter::importFile(file);
}

std::string failureText(const std::exception& e, const std::string& name) {
  if (const auto* known = dynamic_cast<const ChatKit::ChatImportError*>(&e))
    return importFailureMessage(known->kind(), name);
  return name + " couldn't be read: " + e.what();
}

}  // namespace

std::string importFailureMessage(ChatKit::ChatImportError::Kind kind, std::string_view fileName) {
  const std::string name(fileName);
  switch (kind) {
    case ChatKit::ChatImportError::Kind::tooLarge: return name + " is too large to import (the limit is 512 MB).";
    case ChatKit::ChatImportError::Kind::notJSON:
      return name + " isn't a JSON file. Unzip the export first and choose conversations.json.";
    case ChatKit::ChatImportError::Kind::unknownFormat:
      return name + " isn't a chat export Orvane can read. ChatGPT, Claude, LM Studio and Orvane JSON exports work.";
    case ChatKit::ChatImportError::Kind::nothingToImport: return name + " has no conversations with text in them.";
  }
  return name + " couldn't be read.";
}

void AppState::importChats() {
  if (!filePanel) return;
  OpenPanelRequest request;
  request.title = "Import Chats";
  request.message =
      "Choose a chat export: conversations.json from ChatGPT or Claude, an LM Studio conversation, or a chat "
      "exported from Orvane as JSON.";
  request.allowsMultipleSelection = true;
  request.allowedTypes = {PanelFileType::forExtension("json")};
  std::weak_ptr<AppState> weak = weak_from_this();
  filePanel->open(request, [weak](std::vector<fs::path> files) {
    const auto self = weak.lock();
    if (!self || files.empty()) return;
    conc::spawn(self->mainExecutor(), self->importChats(std::move(files)));
  });
}

conc::Task<void> AppState::importChats(std::vector<fs::path> files) {
  const auto self = shared_from_this();
  std::vector<ChatKit::ChatThread> imported;
  std::optional<std::string> failure;
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    try {
      auto reading = readExport(file);
      const ChatImporter::Result result = co_await std::move(reading);
      if (!services_.store) throw std::runtime_error("the chat store is not available");
      // A store failure ends the file; the threads stored before it stay
      // and show after the reload.
      auto storing =
          onChatStore(services_.store, [chats = result.chats](ChatKit::ChatStore& s) { return s.importChats(chats); });
      const auto created = co_await std::move(storing);
      imported.insert(imported.end(), created.begin(), created.end());
    } catch (const std::exception& e) {
      failure = failureText(e, name);
    }
  }
  co_await reloadThreads();
  if (!imported.empty()) {
    const auto newest = std::ranges::max_element(imported, [](const auto& a, const auto& b) {
      return a.updatedAt < b.updatedAt;  // the first of equal dates wins
    });
    chats.screen.set(std::nullopt);
    chats.workMode.set(WorkMode::chat);
    chats.selectedChatID.set(newest->id);
  }
  if (failure) {
    status.status.set(StatusItem::error(OrvaneCore::UserFacingError::unknown(*failure)));
  } else if (imported.size() == 1) {
    agents.agentNotice.set("Imported 1 chat.");
  } else if (imported.size() > 1) {
    agents.agentNotice.set("Imported " + std::to_string(imported.size()) + " chats.");
  }
}

}  // namespace Orvane
