// Exporting one chat or coding session: the save panel, then the chat store's
// Markdown, JSON or web page, or a PDF drawn from the page, written in a
// task. Every file is written beside its target and renamed over it, so that
// a failure leaves what stood there before; a failure is one status error.
#include <Orvane/desktop/SafeFileName.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include <ChatKit/export/ChatExporter.hpp>
#include <ChatKit/store/ChatStore.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <sys/FileUtil.hpp>

#include <Orvane/telemetry/Telemetry.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/desktop/FilePanel.hpp>
#include <Orvane/desktop/PDFRenderer.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace fs = std::filesystem;
using ChatKit::ChatExportFormat;
using ChatKit::ChatThread;

namespace {

// Looks through the current chats and then the archived ones. It returns a copy, so the result
// stays good if the lists change while the save panel is open.
std::optional<ChatThread> listedThread(const AppState& state, const UUID& id) {
  for (const auto* list : {&state.chats.threads(), &state.chats.archivedThreads()}) {
    for (const auto& thread : *list)
      if (thread.id == id) return thread;
  }
  return std::nullopt;
}

// A chat with a project is called a session in the panel's title. The suggested name is made from
// the chat's title through safeFileName, since a title may hold characters that a file name can't.
SavePanelRequest exportPanel(const ChatThread& thread, std::string_view extension, PanelFileType type) {
  return SavePanelRequest{thread.projectID ? "Export Session" : "Export Chat",
                          safeFileName(thread.title) + "." + std::string(extension),
                          {std::move(type)},
                          true};
}

void exportFailed(AppState& state, const std::exception& e) {
  state.status.status.set(StatusItem::error(
      OrvaneCore::UserFacingError::unknown("The chat couldn't be exported: " + std::string(e.what()))));
}

void exported(AppState& state, const ChatThread& thread) {
  // Exporting a private chat sends no event at all. For other chats the event is given only its
  // kind and the feature's name, nothing about the chat.
  if (thread.isPrivate) return;
  TelemetryEvent event;
  event.kind = TelemetryEvent::Kind::featureUsed;
  event.feature = "export";
  state.telemetry().send(event);
}

// Thrown inside the try blocks below, so that a missing store takes the same way to the status
// line as a failed write: "The chat couldn't be exported: the chat store is not available".
struct NoChatStore : std::runtime_error {
  NoChatStore() : std::runtime_error("the chat store is not available") {}
};

// Everything is taken by value, because the task goes on after the panel's callback has returned.
// The shared pointer keeps the state alive until the file is written and the status set.
conc::Task<void> writeExport(std::shared_ptr<AppState> self, ChatThread thread, ChatExportFormat format, fs::path url) {
  try {
    if (!self->store()) throw NoChatStore();
    // The callback copies the id, format and path, so it does not depend on this frame while the
    // store runs it.
    auto writing = onChatStore(
        self->store(), [id = thread.id, format, url](ChatKit::ChatStore& s) { s.exportChat(id, format, url, true); });
    co_await std::move(writing);
  } catch (const std::exception& e) {
    exportFailed(*self, e);
    co_return;
  }
  // Reached only after a finished write, so a failed export is not counted as a use of the
  // feature.
  exported(*self, thread);
}

struct NoRenderer : std::runtime_error {
  NoRenderer() : std::runtime_error("no PDF renderer is available") {}
};

// Works in two steps: the store builds the page as HTML, then the renderer turns it into the bytes
// of the PDF. Nothing is written to the target until all the bytes are there.
conc::Task<void> writePDF(std::shared_ptr<AppState> self, ChatThread thread, fs::path url) {
  try {
    if (!self->store()) throw NoChatStore();
    auto building =
        onChatStore(self->store(), [id = thread.id](ChatKit::ChatStore& s) { return s.exportHTML(id, true); });
    const std::string page = co_await std::move(building);
    // Back on the main executor: the renderer draws here.
    if (!self->makePDFRenderer) throw NoRenderer();
    // The factory may be missing or may return nothing; both end in the same NoRenderer message.
    const auto renderer = self->makePDFRenderer();
    if (!renderer) throw NoRenderer();
    const auto bytes = renderer->render(page);
    // The bytes are passed with their length, so zero bytes within the PDF don't cut the file
    // short.
    sys::writeFileAtomically(url, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception& e) {
    exportFailed(*self, e);
    co_return;
  }
  exported(*self, thread);
}

}  // namespace

// Does nothing when the chat is in neither list or there is no panel to ask with. The work starts
// only in the panel's callback, after a target has been picked.
void ChatFlow::exportChat(const UUID& threadID, ChatExportFormat format) {
  const auto thread = listedThread(state_, threadID);
  if (!thread || !state_.filePanel) return;
  const std::string_view extension = ChatKit::fileExtension(format);
  // The open panel holds only a weak pointer, so it doesn't keep the state alive while it waits
  // for an answer.
  std::weak_ptr<AppState> weak = state_.weak_from_this();
  state_.filePanel->save(exportPanel(*thread, extension, PanelFileType::forExtension(extension)),
                         [weak, thread = *thread, format](std::optional<fs::path> url) {
                           const auto self = weak.lock();
                           // Ends quietly when the state is gone or the person cancelled, which
                           // comes as an empty path.
                           if (!self || !url) return;
                           // From here the task holds the locked pointer, so an export that has
                           // started can finish.
                           conc::spawn(self->mainExecutor(), writeExport(self, thread, format, std::move(*url)));
                         });
}

// Follows the same path as exportChat but starts writePDF, because the drawing needs the renderer
// as well as the store.
void ChatFlow::exportChatAsPDF(const UUID& threadID) {
  const auto thread = listedThread(state_, threadID);
  if (!thread || !state_.filePanel) return;
  std::weak_ptr<AppState> weak = state_.weak_from_this();
  state_.filePanel->save(exportPanel(*thread, "pdf", PanelFileType::forExtension("pdf")),
                         [weak, thread = *thread](std::optional<fs::path> url) {
                           const auto self = weak.lock();
                           if (!self || !url) return;
                           // Spawned on the main executor, where writePDF has to be when it draws
                           // the page.
                           conc::spawn(self->mainExecutor(), writePDF(self, thread, std::move(*url)));
                         });
}

}  // namespace Orvane
