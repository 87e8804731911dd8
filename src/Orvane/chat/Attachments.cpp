// The attachments of the message being written: each list of files handed to
// the composer is one attach task that saves its files one by one into the
// chat store (documents and folders read into text, pictures kept as images
// or read as text), refusing with one sentence what the checks do not allow.
#include <cmath>
#include <exception>

#include <ChatKit/attachments/AttachmentStore.hpp>
#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/recognition/TextRecognizer.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <OrvaneCore/UserFacingError.hpp>

#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/desktop/FilePanel.hpp>
#include <Orvane/state/UserFacingErrors.hpp>
#include <Orvane/chat/AttachTasks.hpp>
#include <Orvane/state/Cancellation.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace fs = std::filesystem;
using ChatKit::StoredAttachment;
using OrvaneCore::UserFacingError;

namespace {

// The part of the context that documents may fill before the log line below is written: 0.6 of
// 8192 tokens is about 4915.
constexpr double documentShare = 0.6;
// Fixed text, so neither the name nor the content of a document gets into the log.
constexpr std::string_view overShareLine = "document search: <private> exceeds the context share; it will be searched";

// Estimated tokens of a text: a token for every 3.5 characters, rounded up.
std::int64_t estimatedTokens(const std::string& text) {
  // Eight characters give 8 / 3.5, about 2.29, and so 3 tokens. An empty text gives 0.
  return static_cast<std::int64_t>(std::ceil(static_cast<double>(OrvaneCore::TextUnits::characterCount(text)) / 3.5));
}

// The extracted text of an attachment; throws the store's read error.
conc::Task<std::string> readText(std::shared_ptr<ChatKit::ChatStore> store, StoredAttachment attachment,
                                 bool isPrivate) {
  // Reading the file happens on the global executor, so that it doesn't hold up the main one.
  co_await conc::hopTo(conc::globalExecutor());
  co_return store->files().extractedText(attachment, isPrivate);
}

conc::Task<ChatKit::AttachmentStore::Imported> importInto(std::shared_ptr<ChatKit::ChatStore> store, fs::path file,
                                                          UUID thread, bool readsText,
                                                          std::vector<std::string> languages,
                                                          ChatKit::ExtractionProgress progress) {
  // The token of the running task is handed to the import, so that cancelling the attach task can
  // also stop a long import partway.
  const conc::CancellationToken token = co_await conc::currentToken();
  co_await conc::hopTo(conc::globalExecutor());
  co_return store->importAttachment(file, thread, readsText, languages, progress, token);
}

// An empty note removes the entry, so the map holds only attachments that have something to say.
void setNote(AppState& state, const UUID& id, const std::optional<std::string>& note) {
  state.composer.attachmentNotes.modify([&](std::map<UUID, std::string>& notes) {
    if (note) {
      notes[id] = *note;
    } else {
      notes.erase(id);
    }
  });
}

// Checks that the documents, the new one included, fit the context share; a
// new document without readable text is deleted and refused. Any failure
// here deletes the new attachment, so that nothing stays stored that no
// composer holds.
conc::Task<void> checkDocumentShare(std::shared_ptr<AppState> self, ChatFlow& chat, StoredAttachment added,
                                    std::vector<StoredAttachment> existing) {
  const auto store = self->store();
  const bool isPrivate = chat.isThreadPrivate(added.threadID, false);
  std::int64_t context = 0;
  // The inspected context size goes before that of the loaded model. With neither, context stays 0
  // and the share is not judged.
  if (const auto& inspecting = self->models.inspected()) {
    context = inspecting->contextTokens;
  } else if (const auto model = self->loadedChatModel()) {
    context = model->request.contextLength;
  }
  std::exception_ptr failure;
  std::string text;
  std::int64_t total = 0;
  try {
    for (const auto& a : existing) {
      // Only documents count towards the share; images are passed over.
      if (a.kind != StoredAttachment::Kind::document) continue;
      auto reading = readText(store, a, isPrivate);
      total += estimatedTokens(co_await std::move(reading));
    }
    auto reading = readText(store, added, isPrivate);
    text = co_await std::move(reading);
    // Text of nothing but white space counts as no text, as a scan without recognised words would
    // give.
    if (OrvaneCore::TextUnits::trimmed(text).empty()) {
      throw UserFacingError(UserFacingError::Case::documentHasNoText);
    }
  } catch (...) {
    // The failure is kept and handled after the block, because C++ does not allow co_await inside
    // a catch handler and the deletion has to be awaited.
    failure = std::current_exception();
  }
  if (failure) {
    auto deleting = deleteAttachmentsQuietly(store, std::vector<StoredAttachment>{added});
    co_await std::move(deleting);
    // Thrown again once the deletion is done, so that attachFile fails and runAttach never puts
    // the document in the composer.
    std::rethrow_exception(failure);
  }
  if (context < 1) co_return;
  total += estimatedTokens(text);
  // Going over the share is only logged and the document stays attached. With a context of 8192
  // tokens, 4915 pass and 4916 write the line.
  if (documentShare * static_cast<double>(context) < static_cast<double>(total) && self->log()) {
    self->log()->info(overShareLine);
  }
}

// The flow is reached only while the state that owns it lives.
conc::Task<void> runAttach(std::weak_ptr<AppState> weak, ChatFlow& chat, UUID key, std::vector<fs::path> files) {
  // Holds what went wrong until endAttachTask, which runs at the end whether the files were added,
  // refused or failed.
  std::exception_ptr failure;
  // Set once the files are counted. A failure before that, such as in creating the chat, must not
  // make endAttachTask subtract files that were never added.
  bool reading = false;
  {
    auto self = weak.lock();
    if (!self) co_return;
    try {
      // An empty list is neither an error nor work; the task goes straight to its end.
      if (files.empty()) {
      } else if (!self->loadedChatModel()) {
        self->status.status.set(
            StatusItem::error(UserFacingError::actionUnavailable("Load a model first, then attach the file again.")));
      } else if (!chat.canAttachNow()) {
        self->status.status.set(StatusItem::error(
            UserFacingError::actionUnavailable("Wait for the reply to finish, then attach the file again.")));
      } else {
        // Attachments are stored under a chat, so when none is open one is created before the
        // first file is read.
        std::optional<UUID> thread = self->activeThreadID();
        if (!thread) {
          const auto model = *self->loadedChatModel();
          const std::string modelID = model.request.modelID.rawValue();
          const auto prompt = chat.defaultSystemPrompt();
          auto create = [modelID, prompt](ChatKit::ChatStore& s) {
            return s.createThread(false, modelID, prompt, std::string(ChatKit::ChatThread::defaultTitle));
          };
          auto creating = onChatStore(self->store(), std::move(create));
          const auto created = co_await std::move(creating);
          auto presetting = chat.applyPreset(std::nullopt, created);
          co_await std::move(presetting);
          auto reloading = chat.reloadThreads();
          co_await std::move(reloading);
          // The new chat becomes the active one only after the preset is applied and the lists are
          // reloaded, so that it is already listed when it is selected.
          self->setActiveThreadID(created.id);
          thread = created.id;
        }
        reading = true;
        beginReading(*self, files.size());
        for (const auto& file : files) {
          // Checked before each file. Files added before the cancellation stay in the composer;
          // the rest are not started.
          if (co_await conc::isCancelled()) throw conc::CancellationError();
          // The composer's list is read anew for each file, so that the image limit and the
          // document share take in the files this task has just added.
          auto attaching = chat.attachFile(file, *thread, self->composer.composerAttachments());
          auto added = co_await std::move(attaching);
          self->composer.composerAttachments.modify(
              [&](std::vector<StoredAttachment>& list) { list.push_back(added); });
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
    endAttachTask(*self, key, files, reading, failure);
  }
}

}  // namespace

void ChatFlow::chooseAttachments() {
  if (!state_.filePanel) return;
  // The panel may answer after the state is gone. The callback uses this only once the weak
  // pointer is locked, since the state owns the flow.
  state_.filePanel->open(OpenPanelRequest::attachFiles(),
                         [weak = state_.weak_from_this(), this](std::vector<fs::path> chosen) {
                           if (const auto self = weak.lock(); self && !chosen.empty()) attach(std::move(chosen));
                         });
}

// The count is shared by all attach tasks: tasks of two and three files show five, and three once
// the first has ended.
void beginReading(AppState& state, std::size_t files) {
  state.composer.attachmentsBeingRead.set(state.composer.attachmentsBeingRead() + static_cast<std::int64_t>(files));
}

void endAttachTask(AppState& state, const UUID& key, const std::vector<fs::path>& files, bool counted,
                   const std::exception_ptr& failure) {
  if (counted) {
    // Subtracts the whole list, including files a failure or cancellation kept from being read,
    // because beginReading counted the whole list. The progress line stays while another task
    // still has files left.
    const auto left = state.composer.attachmentsBeingRead() - static_cast<std::int64_t>(files.size());
    state.composer.attachmentsBeingRead.set(left);
    if (left == 0 && state.composer.attachmentProgress()) state.composer.attachmentProgress.set(std::nullopt);
  }
  // A cancellation was asked for by the person, so it ends without an error message.
  if (failure && !isCancellation(failure)) state.status.status.set(StatusItem::error(userFacingError(failure)));
  // Pasted pictures are temporary: their content now lives in the store or
  // was refused.
  state.pastedPictures().remove(files);
  // Posted, so that a task that ended before it was registered is still
  // taken off the list.
  state.mainExecutor().post([weak = state.weak_from_this(), key] {
    if (const auto self = weak.lock()) {
      self->tasks.attachTasks.modify([&](std::map<UUID, conc::TaskHandle<void>>& tasks) { tasks.erase(key); });
    }
  });
}

// Calls make before it returns, which is what allows attach to pass a lambda that refers to its
// own local list.
void startAttachTask(AppState& state, const std::function<conc::Task<void>(UUID key)>& make) {
  const UUID key = UUID::random();
  auto handle = conc::spawn(state.mainExecutor(), make(key));
  state.tasks.attachTasks.modify(
      [&](std::map<UUID, conc::TaskHandle<void>>& running) { running.emplace(key, handle); });
}

void ChatFlow::attach(std::vector<fs::path> files) {
  // The list is captured by reference and moved into the parameters of runAttach, so the task has
  // its own copy before this method returns.
  startAttachTask(state_, [weak = state_.weak_from_this(), this, &files](UUID key) {
    return runAttach(weak, *this, key, std::move(files));
  });
}

// Takes one of three ways: a document is read into text, a picture is read as text where images
// can't be used, and otherwise the picture is kept as an image. A refusal throws before the
// import, so nothing has been stored by then.
conc::Task<StoredAttachment> ChatFlow::attachFile(fs::path file, UUID thread, std::vector<StoredAttachment> existing) {
  const auto self = state_.shared_from_this();
  const auto languages = ChatKit::TextRecognizer::recognitionLanguages(state_.settings().recognitionLanguage());
  auto progress = reportScanProgress(file.filename().string());
  if (ChatKit::AttachmentStore::attachmentKind(file) == StoredAttachment::Kind::document) {
    if (const auto blocked = documentBlocker()) throw UserFacingError::attachmentNotAllowed(*blocked);
    auto importing = importInto(state_.services().store, file, thread, false, languages, progress);
    const auto imported = co_await std::move(importing);
    setNote(state_, imported.attachment.id,
            recognitionNote(imported.recognition.recognizedPages, imported.recognition.skippedPages, false));
    // Runs after the import, since the extracted text is needed to judge the document. It deletes
    // the attachment itself if it throws.
    auto checking = checkDocumentShare(self, *this, imported.attachment, std::move(existing));
    co_await std::move(checking);
    co_return imported.attachment;
  }
  // Comes before the image checks, which would refuse the very pictures that can still be read as
  // text.
  if (readsPicturesAsText()) {
    auto importing = importInto(state_.services().store, file, thread, true, languages, progress);
    const auto imported = co_await std::move(importing);
    setNote(state_, imported.attachment.id,
            recognitionNote(imported.recognition.recognizedPages, imported.recognition.skippedPages, true));
    co_return imported.attachment;
  }
  if (const auto blocked = imageBlocker()) throw UserFacingError::attachmentNotAllowed(*blocked);
  // imageBlocker counts the images in the composer, while this counts the list that was passed in,
  // which can be another one.
  if (const auto full = imageLimitMessage(existing)) throw UserFacingError::attachmentNotAllowed(*full);
  // The picture is not read for text here, so there are no languages or progress to pass.
  auto importing = importInto(state_.services().store, file, thread, false, {}, {});
  const auto imported = co_await std::move(importing);
  co_return imported.attachment;
}

void ChatFlow::cancelAttachmentReading() {
  // Only asks the tasks to stop. Each one takes its own key off the list in endAttachTask, so the
  // map is not changed during this loop.
  for (const auto& [key, task] : state_.tasks.attachTasks()) task.cancel();
}

void ChatFlow::removeAttachment(const UUID& id) {
  const auto& shown = state_.composer.composerAttachments();
  const auto found = std::find_if(shown.begin(), shown.end(), [&](const StoredAttachment& a) { return a.id == id; });
  if (found == shown.end()) return;
  // Copied before the list is changed, because the iterator points into that list and the deletion
  // below still needs the attachment.
  const StoredAttachment removed = *found;
  state_.composer.attachmentNotes.modify([&](std::map<UUID, std::string>& notes) { notes.erase(id); });
  state_.composer.composerAttachments.modify([&](std::vector<StoredAttachment>& list) {
    std::erase_if(list, [&](const StoredAttachment& a) { return a.id == id; });
  });
  // The attachment has left the composer already; its stored files are deleted in a task of their
  // own that nobody waits for.
  if (state_.services().store)
    conc::spawn(state_.services().mainExecutor, deleteAttachmentsQuietly(state_.services().store, {removed}));
}

// Keeps the attachments of the given chat and drops the others. With no chat given all are
// dropped, because an attachment's own id never equals an empty optional.
void ChatFlow::discardAttachments(std::optional<UUID> outside) {
  std::vector<StoredAttachment> removed;
  // The attachments are collected before the list is changed, as the erase below would lose what
  // the store still has to delete.
  for (const auto& a : state_.composer.composerAttachments()) {
    if (std::optional<UUID>(a.threadID) != outside) removed.push_back(a);
  }
  if (removed.empty()) return;
  state_.composer.composerAttachments.modify([&](std::vector<StoredAttachment>& list) {
    std::erase_if(list, [&](const StoredAttachment& a) { return std::optional<UUID>(a.threadID) != outside; });
  });
  if (state_.services().store)
    conc::spawn(state_.services().mainExecutor, deleteAttachmentsQuietly(state_.services().store, std::move(removed)));
}

}  // namespace Orvane
