// Importing chat export files: the open panel, then the files read one after
// another off the main executor, their chats stored as new threads a batch
// of messages at a time with the progress in the import's sheet (which can
// cancel it between two chats), the newest imported chat selected and the
// outcome reported (the last failure on the status line, else the count in
// the notice line).
#include <Orvane/chat/ChatImport.hpp>

#include <algorithm>
#include <exception>
#include <memory>

#include <ChatKit/store/ChatStore.hpp>

#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/desktop/FilePanel.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace fs = std::filesystem;
using ChatKit::ChatImporter;

namespace {

// Runs the whole parse on the global executor, so a large export doesn't block the main one. The
// path is taken by value because the coroutine still needs it after the hop. What importFile()
// throws comes out at the caller's co_await.
conc::Task<ChatImporter::Result> readExport(fs::path file) {
  co_await conc::hopTo(conc::globalExecutor());
  co_return ChatImporter::importFile(file);
}

// The pointer form of dynamic_cast gives null for another exception type, so a ChatImportError
// gets its own sentence and anything else, such as the missing store thrown in importChats(),
// falls back to the name plus what().
std::string failureText(const std::exception& e, const std::string& name) {
  if (const auto* known = dynamic_cast<const ChatKit::ChatImportError*>(&e)) return importFailureMessage(*known, name);
  return name + " couldn't be read: " + e.what();
}

std::string chatCount(std::size_t n) { return std::to_string(n) + (n == 1 ? " chat" : " chats"); }

}  // namespace

// Handles the two kinds that carry details and leaves the rest to the overload below, which takes
// the bare kind. A damaged a.json whose error sits at byte 12 ends in "(at byte 12).".
std::string importFailureMessage(const ChatKit::ChatImportError& error, std::string_view fileName) {
  const std::string name(fileName);
  switch (error.kind()) {
    case ChatKit::ChatImportError::Kind::damagedJSON:
      return name + " isn't valid JSON: " + error.problem() + " (at byte " + std::to_string(error.byte()) + ").";
    case ChatKit::ChatImportError::Kind::newerExport:
      return name + " was exported by a newer version of Orvane (export version " + std::to_string(error.version()) +
             "). Update Orvane to import it.";
    default: return importFailureMessage(error.kind(), fileName);
  }
}

// Serves callers that have just the kind; the damagedJSON and newerExport texts here therefore
// lack the byte and the version.
std::string importFailureMessage(ChatKit::ChatImportError::Kind kind, std::string_view fileName) {
  const std::string name(fileName);
  switch (kind) {
    case ChatKit::ChatImportError::Kind::tooLarge: return name + " is too large to import (the limit is 512 MB).";
    case ChatKit::ChatImportError::Kind::notJSON:
      return name + " isn't a JSON file. Unzip the export first and choose conversations.json.";
    case ChatKit::ChatImportError::Kind::unknownFormat:
      return name + " isn't a chat export Orvane can read. ChatGPT, Claude, LM Studio and Orvane JSON exports work.";
    case ChatKit::ChatImportError::Kind::nothingToImport: return name + " has no conversations with text in them.";
    case ChatKit::ChatImportError::Kind::damagedJSON: return name + " isn't valid JSON.";
    case ChatKit::ChatImportError::Kind::newerExport: return name + " was exported by a newer version of Orvane.";
  }
  // The switch has no default, so a value outside the listed kinds ends up here.
  return name + " couldn't be read.";
}

// Returns as soon as the panel is open. The import itself starts in the panel's callback, which
// may run much later.
void ChatFlow::importChats() {
  if (!state_.filePanel) return;
  OpenPanelRequest request;
  request.title = "Import Chats";
  request.message =
      "Choose a chat export: conversations.json from ChatGPT or Claude, an LM Studio conversation, or a chat "
      "exported from Orvane as JSON.";
  request.allowsMultipleSelection = true;
  request.allowedTypes = {PanelFileType::forExtension("json")};
  std::weak_ptr<AppState> weak = state_.weak_from_this();
  state_.filePanel->open(request, [weak, this](std::vector<fs::path> files) {
    const auto self = weak.lock();
    // The lock comes first: the callback uses the raw `this`, and the flow lives no longer than
    // its state. A running import is checked for here and not before opening, since one may have
    // begun while the panel was up.
    if (!self || files.empty() || self->chats.chatImport()) return;
    self->tasks.chatImportTask = conc::spawn(self->mainExecutor(), importChats(std::move(files)));
  });
}

// Just asks for the stop. importChats() notices the token at its next check and clears the
// progress itself; until then the sheet shows the import as stopping. The guard also ensures that
// the optional dereferenced below holds a value.
void ChatFlow::cancelChatImport() {
  if (!state_.tasks.chatImportCancel || !state_.chats.chatImport()) return;
  state_.tasks.chatImportCancel->cancel();
  state_.chats.chatImport.modify([](std::optional<ChatImportProgress>& p) { p->stopping = true; });
}

conc::Task<void> ChatFlow::importChats(std::vector<fs::path> files) {
  // Keeps the state alive across each co_await below, even if the rest of the application lets go
  // of it.
  const auto self = state_.shared_from_this();
  // The copy in tasks is the one cancelChatImport() cancels, while the loop and the store look at
  // this one.
  const conc::CancellationToken cancel;
  state_.tasks.chatImportCancel = cancel;
  std::vector<ChatKit::ChatThread> imported;
  std::optional<std::string> failure;
  for (std::size_t index = 0; index < files.size() && !cancel.isCancelled(); ++index) {
    const fs::path& file = files[index];
    const std::string name = file.filename().string();
    // Replaces the whole progress, so the counts of the previous file don't linger. The file
    // number starts at one: index 0 of three files shows as file 1 of 3.
    state_.chats.chatImport.set(ChatImportProgress{.fileName = name, .file = index + 1, .files = files.size()});
    try {
      auto reading = readExport(file);
      const ChatImporter::Result result = co_await std::move(reading);
      if (!state_.services().store) throw std::runtime_error("the chat store is not available");
      // A cancel that arrived during the reading ends the import before anything of this file is
      // stored.
      if (cancel.isCancelled()) break;
      state_.chats.chatImport.modify([](std::optional<ChatImportProgress>& shown) { shown->reading = false; });
      // The store reports after each batch, on its own thread; the sheet
      // hears of it on the main executor.
      auto report = [weak = state_.weak_from_this(),
                     main = &state_.mainExecutor()](const ChatKit::ChatStore::ImportProgress& p) {
        // The progress is copied into the post, and the state is held weakly. The post may run
        // after the import has ended and chatImport is empty, hence the check before the optional
        // is dereferenced.
        main->post([weak, p] {
          const auto state = weak.lock();
          if (!state || !state->chats.chatImport()) return;
          state->chats.chatImport.modify([&](std::optional<ChatImportProgress>& shown) {
            shown->chats = p.chats;
            shown->chatsTotal = p.chatsTotal;
            shown->messages = p.messages;
            shown->messagesTotal = p.messagesTotal;
          });
        });
      };
      // A store failure ends the file; the threads stored before it stay
      // and show after the reload, as do those stored before a cancel.
      auto storing =
          onChatStore(state_.services().store, [chats = result.chats, report, cancel](ChatKit::ChatStore& s) {
            // The token goes along so that the store can stop partway through a file, not just
            // between files.
            return s.importChats(chats, report, cancel);
          });
      const auto created = co_await std::move(storing);
      // Reached when the store call returns without throwing, so the selection and the count below
      // rest on those files alone.
      imported.insert(imported.end(), created.begin(), created.end());
    } catch (const std::exception& e) {
      // The loop goes on with the next file, and a later failure replaces this text.
      failure = failureText(e, name);
    }
  }
  const bool stopped = cancel.isCancelled();
  state_.chats.chatImport.set(std::nullopt);
  // Both are cleared before the reload, which may suspend. An empty chatImport already lets a new
  // import start, and a reset after the reload could drop that import's token.
  state_.tasks.chatImportCancel.reset();
  // Reloading first puts the new threads in the lists before one of them is selected.
  co_await reloadThreads();
  if (!imported.empty()) {
    // The list isn't empty here, so the iterator can be dereferenced. With dates 5, 9 and 9 the
    // second thread is selected.
    const auto newest = std::ranges::max_element(imported, [](const auto& a, const auto& b) {
      return a.updatedAt < b.updatedAt;  // the first of equal dates wins
    });
    state_.chats.screen.set(std::nullopt);
    state_.chats.workMode.set(WorkMode::chat);
    state_.chats.selectedChatID.set(newest->id);
  }
  // One outcome is shown, a failure before a stop before the count. If the first of two files
  // stores three chats and the second fails, the failure appears and "Imported 3 chats." doesn't.
  // An import that created nothing, without failure or stop, shows no message.
  if (failure) {
    state_.status.status.set(StatusItem::error(OrvaneCore::UserFacingError::unknown(*failure)));
  } else if (stopped) {
    state_.agents.agentNotice.set(imported.empty() ? std::string("Import stopped.")
                                                   : "Import stopped after " + chatCount(imported.size()) + ".");
  } else if (!imported.empty()) {
    state_.agents.agentNotice.set("Imported " + chatCount(imported.size()) + ".");
  }
}

}  // namespace Orvane
