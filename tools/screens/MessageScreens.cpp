/*
 * Puts sample conversations into the app state for the message rows to show; nothing is drawn
 * here. Each function makes messages with `screenMessage` under one thread id and sets them as the
 * state's message list, so the latest call decides what is shown. Attachments are tied to their
 * messages by id through the composer's maps. The waiting queue also needs a chat of its own that
 * is selected, since queued messages are filed by thread.
 */
#include "MessageScreens.hpp"

#include <filesystem>

#include <QImage>

#include <ChatKit/records/MessagePart.hpp>

#include <Orvane/state/AppState.hpp>

namespace MessageScreens {

namespace {

using EngineKit::ChatRole;
using OrvaneCore::UUID;

// The time is derived from `seq`, so a later message is also newer: 1 gives 19 minutes ago and 2
// gives 18. Numbers above 20 would lie in the future. Optional fields stay empty for the caller to
// fill in.
ChatKit::StoredMessage screenMessage(const UUID& thread, int seq, ChatRole role, std::string text) {
  return ChatKit::StoredMessage(UUID::random(), thread, seq, role, std::move(text), std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::chrono::system_clock::now() - std::chrono::minutes(20 - seq));
}

}  // namespace

void replyWithVariantsAndSources(Orvane::AppState& state) {
  const UUID thread = UUID::random();
  auto question = screenMessage(thread, 1, ChatRole::user, "When do swifts arrive in Britain?");
  auto reply = screenMessage(thread, 2, ChatRole::assistant,
                             "Swifts reach the south of England in **late April** and most have arrived by "
                             "mid-May; they leave again in August.");
  reply.tokensOut = 96;
  reply.tokPerS = 41.2;
  // The older version lives only in the parts list, while the reply's own text holds the current
  // one.
  ChatKit::MessagePart::Variant older;
  older.index = 0;
  older.content = "Usually in May.";
  // One source has a web address and the other names a page in a file, so both kinds of citation
  // are shown. The fields are set before the reply is copied into the message list below.
  reply.partsJSON = ChatKit::MessagePart::encodeList(
      {ChatKit::MessagePart::citation(
           {"Web", "https://www.rspb.example/birds/swift", "Swifts arrive from late April and leave in August."}),
       ChatKit::MessagePart::citation({"Bird notes.pdf", "Bird notes.pdf, page 4", "First swift seen on 2 May."}),
       ChatKit::MessagePart::variant(older)});
  state.chats.messages.set({question, reply});
}

void messageWithAttachments(Orvane::AppState& state) {
  const UUID thread = UUID::random();
  const auto folder = state.locations().supportFolder("screens");
  // QImage does not create missing folders when it saves, so the folder has to exist first.
  std::filesystem::create_directories(folder);
  const auto picturePath = folder / "meadow.png";
  QImage picture(192, 192, QImage::Format_RGB32);
  // The colour runs from (90, 160, 80) at the top left to (153, 207, 80) at the bottom right, so
  // no channel passes 255.
  for (int y = 0; y < 192; ++y)
    for (int x = 0; x < 192; ++x) picture.setPixel(x, y, qRgb(90 + x / 3, 160 + y / 4, 80));
  // QImage picks the file format from the name's ending, here PNG.
  picture.save(QString::fromStdString(picturePath.string()));

  ChatKit::StoredAttachment image;
  image.id = UUID::random();
  image.kind = ChatKit::StoredAttachment::Kind::image;
  image.filename = "meadow.png";
  image.mime = "image/png";
  ChatKit::StoredAttachment document;
  document.id = UUID::random();
  document.kind = ChatKit::StoredAttachment::Kind::document;
  document.filename = "Planting plan for the north border, second draft with notes.txt";
  document.mime = "text/plain";
  auto message = screenMessage(thread, 1, ChatRole::user, "Which of these would suit the meadow?");
  // The parts carry the ids that the maps below are keyed by. The third part has a fresh id that
  // is put in neither map, which makes it the file the chat no longer has.
  message.partsJSON =
      ChatKit::MessagePart::encodeList({ChatKit::MessagePart::image({image.id, image.filename}),
                                        ChatKit::MessagePart::document({document.id, document.filename}),
                                        ChatKit::MessagePart::document({UUID::random(), "old list.pdf"})});
  // Both known attachments are entered by id, but the picture alone gets a path, as no file is
  // written for the document. The maps are filled before the messages that refer to them.
  state.composer.attachmentsByID.set({{image.id, image}, {document.id, document}});
  state.composer.attachmentURLs.set({{image.id, picturePath}});
  state.chats.messages.set({message, screenMessage(thread, 2, ChatRole::assistant, "Ox-eye daisies and red clover.")});
}

// Backslashes are doubled for C++, so the text itself holds `\pi`. The blank lines around the
// double dollars set that formula apart from the sentences.
void replyWithFormulas(Orvane::AppState& state) {
  const UUID thread = UUID::random();
  state.chats.messages.set(
      {screenMessage(thread, 1, ChatRole::user, "How large is a circle of radius 3?"),
       screenMessage(thread, 2, ChatRole::assistant,
                     "A circle of radius $r$ has the area $A=\\pi r^2$, so for $r=3$ it is $9\\pi \\approx 28.27$.\n\n"
                     "$$\\int_0^{2\\pi}\\int_0^r \\rho\\,d\\rho\\,d\\theta = \\pi r^2$$\n\n"
                     "The same sum in polar terms gives the formula above.")});
}

// The path and the names contain no spaces, so a narrow row finds no ordinary place to wrap them.
// The last one stands in a list item, where the indent leaves less room.
void replyWithLongInlineCode(Orvane::AppState& state) {
  const UUID thread = UUID::random();
  state.chats.messages.set(
      {screenMessage(thread, 1, ChatRole::user, "Where does the build put its cache?"),
       screenMessage(
           thread, 2, ChatRole::assistant,
           "It keeps it in `/home/someone/.cache/orvane/build-cache/objects/0f/9a3c5e7d1b2f4a6c8e0d2b4f6a8c0e2d.o` "
           "and reads the setting `ORVANE_BUILD_CACHE_DIRECTORY_OVERRIDE_FOR_CONTINUOUS_INTEGRATION_RUNS` "
           "first.\n\n- `SomeVeryLongTypeNameWithoutAnyBreakPointsInsideItAtAllWhatsoeverFactoryBuilder`")});
}

// The new chat is appended to a copy of the current list, so chats already there stay. Its id then
// ties the selection, the messages and the queue together.
void waitingQueue(Orvane::AppState& state) {
  auto threads = state.chats.threads();
  const ChatKit::ChatThread thread(UUID::random(), "Garden", std::chrono::system_clock::now(), std::nullopt,
                                   std::nullopt, std::nullopt, false, false, std::nullopt);
  threads.push_back(thread);
  state.chats.threads.set(threads);
  state.chats.workMode.set(Orvane::WorkMode::chat);
  state.chats.selectedChatID.set(thread.id);
  state.chats.messages.set(
      {screenMessage(thread.id, 1, ChatRole::user, "Plan the north border."),
       screenMessage(thread.id, 2, ChatRole::assistant, "Start with the tall plants at the back.")});
  ChatKit::StoredAttachment photo;
  photo.id = UUID::random();
  photo.kind = ChatKit::StoredAttachment::Kind::image;
  photo.filename = "border-in-june-taken-from-the-kitchen-window.jpg";
  ChatKit::StoredAttachment notes;
  notes.id = UUID::random();
  notes.kind = ChatKit::StoredAttachment::Kind::document;
  notes.filename = "soil.txt";
  // The first waiting message has text alone; the second also carries a picture with a long file
  // name and a document with a short one.
  state.queues.chatQueue.modify([&](ChatKit::ChatQueue& queue) {
    queue.add("And what goes in front?", {}, thread.id);
    queue.add("Here is the border now", {photo, notes}, thread.id);
  });
  // The items are read back to get the second one's id. The thread id is new, so two items are
  // expected; with another count no message is put in edit, and the index below stays in range.
  const auto items = state.queues.chatQueue().items(thread.id);
  if (items.size() == 2) state.queues.editingQueuedChat.set(items[1].id);
}

}  // namespace MessageScreens
