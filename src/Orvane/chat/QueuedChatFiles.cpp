// Files given to a message that waits in the chat queue: read into stored
// attachments as for the composer, then added to the waiting message, which
// is looked up again before each file since it may be sent or removed while
// the store reads.
#include <exception>

#include <ChatKit/store/ChatStore.hpp>

#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/desktop/FilePanel.hpp>
#include <Orvane/chat/AttachTasks.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace fs = std::filesystem;
using ChatKit::StoredAttachment;

namespace {

// Returns a copy, so the result stays usable when the queue changes during a later await. Nothing
// is returned once the message has left the queue.
std::optional<ChatKit::ChatQueue::Item> waitingItem(const AppState& state, const UUID& thread, const UUID& item) {
  for (const auto& i : state.queues.chatQueue().items(thread)) {
    if (i.id == item) return i;
  }
  return std::nullopt;
}

// The flow is reached only while the state that owns it lives.
conc::Task<void> readIntoQueuedChat(std::weak_ptr<AppState> weak, ChatFlow& chat, UUID key, std::vector<fs::path> files,
                                    std::optional<UUID> wanted) {
  auto self = weak.lock();
  if (!self) co_return;
  // Carried out of the handler so that success, refusal, cancellation and failure all pass through
  // the one endAttachTask call at the end.
  std::exception_ptr failure;
  // Tells endAttachTask whether beginReading was reached.
  bool reading = false;
  try {
    // Message and thread are settled once, before the first file. If the person starts editing
    // another waiting message meanwhile, the remaining files still go to this one.
    const auto target = wanted ? wanted : self->queues.editingQueuedChat();
    const auto thread = self->activeThreadID();
    const auto line = chat.queuedChats();
    const bool listed = target && std::any_of(line.begin(), line.end(), [&](const auto& i) { return i.id == *target; });
    // With no files, model, thread or listed message there is nothing to do and no notice; the
    // task still has to be ended below.
    if (files.empty() || !self->loadedChatModel() || !target || !thread || !listed) {
    } else if (const auto blocked = chat.attachBlocker()) {
      self->showModelNotice(*blocked);
    } else {
      reading = true;
      beginReading(*self, files.size());
      for (const auto& file : files) {
        // Checked between files. The exception is caught below and handed to endAttachTask like
        // any other failure; files already added stay with the message.
        if (co_await conc::isCancelled()) throw conc::CancellationError();
        // A fresh look also gives attachFile the current attachments: for the third file they
        // include the two added just before.
        const auto item = waitingItem(*self, *thread, *target);
        if (!item) break;  // sent or removed meanwhile
        auto attaching = chat.attachFile(file, *thread, item->attachments);
        const auto added = co_await std::move(attaching);
        std::vector<StoredAttachment> taken;
        self->queues.chatQueue.modify(
            [&](ChatKit::ChatQueue& queue) { taken = queue.addAttachments({added}, *target, *thread); });
        // The queue did not take the file, for instance because the message was sent during the
        // read. The attachment is already stored by then, so its note and stored data are removed;
        // otherwise they would belong to no message.
        if (taken.empty()) {
          self->composer.attachmentNotes.modify([&](std::map<UUID, std::string>& notes) { notes.erase(added.id); });
          auto deleting = deleteAttachmentsQuietly(self->store(), std::vector<StoredAttachment>{added});
          co_await std::move(deleting);
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  endAttachTask(*self, key, files, reading, failure);
}

}  // namespace

void ChatFlow::chooseFilesForQueuedChat() {
  if (!state_.queues.editingQueuedChat() || !state_.filePanel) return;
  state_.filePanel->open(OpenPanelRequest::waitingMessageFiles(),
                         [weak = state_.weak_from_this(), this](std::vector<fs::path> chosen) {
                           if (const auto self = weak.lock(); self && !chosen.empty())
                             attachFilesToQueuedChat(std::move(chosen), {});
                         });
}

// The maker holds `files` by reference and moves from it, so startAttachTask must call it before
// returning, and only once.
void ChatFlow::attachFilesToQueuedChat(std::vector<fs::path> files, std::optional<UUID> item) {
  startAttachTask(state_, [weak = state_.weak_from_this(), this, &files, item](UUID key) {
    return readIntoQueuedChat(weak, *this, key, std::move(files), item);
  });
}

void ChatFlow::removeAttachmentFromQueuedChat(const UUID& attachment) {
  const auto editing = state_.queues.editingQueuedChat();
  const auto thread = state_.activeThreadID();
  if (!editing || !thread) return;
  std::optional<StoredAttachment> removed;
  state_.queues.chatQueue.modify(
      [&](ChatKit::ChatQueue& queue) { removed = queue.removeAttachment(attachment, *editing, *thread, true); });
  // Deletion from the store comes only after the queue has let go of the attachment, so the
  // waiting message does not list one whose data is being deleted.
  if (!removed) return;
  state_.composer.attachmentNotes.modify([&](std::map<UUID, std::string>& notes) { notes.erase(removed->id); });
  conc::spawn(state_.services().mainExecutor, deleteAttachmentsQuietly(state_.services().store, {*removed}));
}

}  // namespace Orvane
