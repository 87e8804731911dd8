#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ChatKit/store/ChatStore.hpp>

#include "../ChatStoreHarness.hpp"
#include "../ImageFixtures.hpp"

namespace fs = std::filesystem;
using ChatKit::ChatExportFormat;
using ChatKit::ChatStoreError;
using ChatKit::ChatThread;
using ChatKit::MessagePart;
using ChatKit::StoredAttachment;
using ChatKit::StoredMessage;
using ChatKit::UUID;
using EngineKit::ChatContentPart;
using EngineKit::ChatRole;
using testing::HasSubstr;
using testing::Not;

namespace ChatKitTests {
namespace {

std::string dataURL(const std::string& mime, const std::string& bytes) {
  return ChatContentPart::image(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), mime).value;
}

// A thread, saved or private by the parameter, with helpers that put
// attachment records and their files where the store looks for them.
class ChatStoreExport : public ::testing::TestWithParam<bool> {
 protected:
  StoreHarness h;
  ChatThread thread = h->createThread(GetParam(), std::nullopt, std::nullopt, "Trip notes");

  ChatKit::ChatStoreBackend& backend() {
    return h.inMemory(thread.id) ? static_cast<ChatKit::ChatStoreBackend&>(*h.ephemeral) : *h.persistent;
  }
  fs::path root() { return h->files().root(h.inMemory(thread.id)); }

  StoredAttachment addImage(const std::string& filename, const std::string& bytes, std::string mime = "image/jpeg") {
    StoredAttachment a{UUID::random(),
                       thread.id,
                       StoredAttachment::Kind::image,
                       filename,
                       std::move(mime),
                       static_cast<std::int64_t>(bytes.size()),
                       thread.id.uuidString() + "/" + filename,
                       std::nullopt};
    writeFile(root() / a.path, bytes);
    backend().addAttachment(a);
    return a;
  }
  StoredAttachment addDocument(const std::string& filename, const std::optional<std::string>& text) {
    StoredAttachment a{UUID::random(), thread.id, StoredAttachment::Kind::document,        filename,
                       "text/plain",   3,         thread.id.uuidString() + "/" + filename, std::nullopt};
    writeFile(root() / a.path, "raw");
    if (text) {
      a.extractedTextPath = a.path + ".txt";
      writeFile(root() / *a.extractedTextPath, *text);
    }
    backend().addAttachment(a);
    return a;
  }
  StoredMessage add(ChatRole role, std::string content, const std::vector<MessagePart>& parts = {}) {
    StoredMessage m = makeMessage(thread.id, std::move(content), 100, role);
    m.partsJSON = StoredMessage::encodeParts(parts);
    return backend().appendMessage(m);
  }
};

INSTANTIATE_TEST_SUITE_P(SavedAndPrivate, ChatStoreExport, ::testing::Bool());

TEST_P(ChatStoreExport, MessageWithoutAttachmentsIsItsPlainEngineForm) {
  EngineKit::ChatToolCall call("call-1", {"read_file", "{\"path\":\"a\"}"});
  StoredMessage reply = add(ChatRole::assistant, "Reading.", {MessagePart::toolCall(call)});
  StoredMessage result = makeMessage(thread.id, "contents", 101, ChatRole::tool);
  result.toolCallID = "call-1";
  result.toolName = "read_file";
  for (const auto& m : {reply, result}) {
    auto out = h->engineMessage(m);
    EXPECT_EQ(out.message, m.chatMessage());
    EXPECT_TRUE(out.citations.empty());
  }
  EXPECT_EQ(h->engineMessage(reply).message.toolCalls, std::vector<EngineKit::ChatToolCall>{call});
}

TEST_P(ChatStoreExport, PictureAndDocumentBecomeOneTextPartThenTheImage) {
  std::string jpeg = jpegBytes(8, 6);
  StoredAttachment photo = addImage("photo.jpg", jpeg);
  StoredAttachment notes = addDocument("notes.txt", "Bring a map.");
  StoredMessage m = add(ChatRole::user, "What should I pack?", {MessagePart(photo), MessagePart(notes)});

  auto out = h->engineMessage(m, ChatKit::RetrievalContext{100'000, nullptr, std::nullopt});
  std::string text = "<document name=\"notes.txt\">\nBring a map.\n</document>\n\nWhat should I pack?";
  ASSERT_TRUE(out.message.parts.has_value());
  EXPECT_EQ(*out.message.parts, (std::vector<ChatContentPart>{ChatContentPart::text(text),
                                                              ChatContentPart::imageURL(dataURL("image/jpeg", jpeg))}));
  EXPECT_EQ(out.message.content, text);
  EXPECT_EQ(out.message.role, ChatRole::user);
  EXPECT_FALSE(out.message.toolCalls || out.message.toolCallID || out.message.name);
  EXPECT_TRUE(out.citations.empty());
}

TEST_P(ChatStoreExport, AttachmentsThatCannotBeReadAreLeftOutSilently) {
  StoredAttachment gone = makeAttachment(thread.id, "deleted.txt");  // no record
  StoredAttachment noText = addDocument("scan.pdf", std::nullopt);
  StoredAttachment lostText = addDocument("lost.txt", "x");
  fs::remove(root() / *lostText.extractedTextPath);
  StoredAttachment lostPicture = addImage("lost.jpg", "bytes");
  fs::remove(root() / lostPicture.path);
  // A picture read by text recognition is recorded as a document: only its text goes.
  StoredAttachment recognised = addDocument("sign.png", "EXIT");

  StoredMessage m = add(ChatRole::user, "typed",
                        {MessagePart(gone), MessagePart(noText), MessagePart(lostText), MessagePart(lostPicture),
                         MessagePart(recognised)});
  auto out = h->engineMessage(m);
  EXPECT_EQ(out.message,
            EngineKit::ChatMessage(ChatRole::user, "<document name=\"sign.png\">\nEXIT\n</document>\n\ntyped"));
  EXPECT_FALSE(out.message.parts.has_value());

  StoredMessage onlyGone = add(ChatRole::user, "alone", {MessagePart(gone)});
  EXPECT_EQ(h->engineMessage(onlyGone).message, EngineKit::ChatMessage(ChatRole::user, "alone"));
}

TEST_P(ChatStoreExport, HTMLEmbedsPicturesUpToTheLimitTypedByExtension) {
  const std::size_t limit = ChatKit::ChatStore::maxEmbeddedImageBytes;
  StoredAttachment exact = addImage("exact.png", std::string(limit, 'a'), "image/jpeg");
  StoredAttachment over = addImage("over.png", std::string(limit + 1, 'b'));
  StoredAttachment caps = addImage("caps.JPG", "jpg-bytes", "image/png");
  StoredAttachment heic = addImage("phone.HEIC", "heic-bytes");
  StoredAttachment bare = addImage("noext", "plain");
  add(ChatRole::user, "look <here> & there",
      {MessagePart(exact), MessagePart(over), MessagePart(caps), MessagePart(heic), MessagePart(bare)});

  std::string page = h->exportHTML(thread.id, true);
  EXPECT_THAT(page, HasSubstr(dataURL("image/png", std::string(limit, 'a'))));
  EXPECT_THAT(page, Not(HasSubstr("base64,YmJi")));  // the oversized picture
  EXPECT_THAT(page, HasSubstr(dataURL("image/jpeg", "jpg-bytes")));
  EXPECT_THAT(page, HasSubstr(dataURL("image/heic", "heic-bytes")));
  EXPECT_THAT(page, HasSubstr(dataURL("image/jpeg", "plain")));
  EXPECT_THAT(page, HasSubstr("look &lt;here&gt; &amp; there"));

  EXPECT_THAT(h->exportHTML(thread.id, false), Not(HasSubstr(";base64,")));
}

TEST_P(ChatStoreExport, MarkdownCopiesPicturesIntoAFolderBesideTheFile) {
  StoredAttachment photo = addImage("photo.JPG", "jpeg-bytes");
  StoredAttachment lost = addImage("lost.png", "x");
  fs::remove(root() / lost.path);
  StoredAttachment notes = addDocument("notes.txt", "text");
  StoredAttachment bare = addImage("scan", "raw-bytes");
  add(ChatRole::user, "see", {MessagePart(photo), MessagePart(lost), MessagePart(notes), MessagePart(bare)});

  fs::path out = h.dir.path / "out" / "Notes.md";
  fs::create_directories(out.parent_path());
  fs::path folder = h.dir.path / "out" / "Notes files";
  fs::create_directories(folder);
  writeFile(folder / (photo.id.lowercaseString() + ".JPG"), "stale");

  h->exportChat(thread.id, ChatExportFormat::markdown, out, true);
  std::string copy = photo.id.lowercaseString() + ".JPG";
  EXPECT_EQ(readFile(folder / copy), "jpeg-bytes");
  EXPECT_FALSE(fs::exists(folder / (lost.id.lowercaseString() + ".png")));
  EXPECT_FALSE(fs::exists(folder / "notes.txt"));
  std::string text = readFile(out);
  EXPECT_THAT(text, HasSubstr("# Trip notes"));
  EXPECT_THAT(text, HasSubstr("](Notes%20files/" + copy + ")"));
  EXPECT_THAT(text, Not(HasSubstr(lost.id.lowercaseString())));
  EXPECT_EQ(readFile(folder / (bare.id.lowercaseString() + ".")), "raw-bytes");
  EXPECT_THAT(text, HasSubstr("![scan](Notes%20files/" + bare.id.lowercaseString() + ".)\n"));
  EXPECT_THAT(text, HasSubstr("- Attachment: lost.png\n- Attachment: notes.txt\n"));
}

TEST_P(ChatStoreExport, MarkdownMakesNoFolderWithoutPicturesOrWhenTheyAreNotWanted) {
  add(ChatRole::user, "just text");
  fs::path out = h.dir.path / "Plain.md";
  h->exportChat(thread.id, ChatExportFormat::markdown, out, true);
  EXPECT_FALSE(fs::exists(h.dir.path / "Plain files"));

  StoredAttachment photo = addImage("p.jpg", "bytes");
  add(ChatRole::user, "pic", {MessagePart(photo)});
  h->exportChat(thread.id, ChatExportFormat::markdown, out, false);
  EXPECT_FALSE(fs::exists(h.dir.path / "Plain files"));
  EXPECT_THAT(readFile(out), HasSubstr("pic"));
}

TEST_P(ChatStoreExport, JSONAndHTMLFilesAreWrittenWholeAndReplaceEarlierOnes) {
  StoredAttachment photo = addImage("p.jpg", "bytes");
  add(ChatRole::user, "a/b", {MessagePart(photo)});
  add(ChatRole::assistant, "reply");
  StoredMessage old = makeMessage(thread.id, "archived", 90, ChatRole::user);
  old.archivedAt = ChatKit::Date(std::chrono::seconds(95));
  backend().appendMessage(old);

  fs::path json = h.dir.path / "Chat.json";
  writeFile(json, "old");
  h->exportChat(thread.id, ChatExportFormat::json, json, true);
  EXPECT_FALSE(fs::exists(h.dir.path / "Chat files"));
  std::string text = readFile(json);
  EXPECT_THAT(text, HasSubstr("a/b"));  // slashes as they are
  auto doc = ChatKit::JSON::parse(text);
  EXPECT_EQ(doc["schema_version"], 1);
  EXPECT_EQ(doc["thread"]["title"], "Trip notes");
  EXPECT_EQ(doc["messages"].size(), 2u);  // the archived message is not exported
  EXPECT_THAT(text, Not(HasSubstr("archived_at")));
  EXPECT_EQ(doc["attachments"].size(), 1u);
  EXPECT_TRUE(doc["thread"]["created_at"].is_string());  // ISO 8601

  fs::path html = h.dir.path / "Chat.html";
  h->exportChat(thread.id, ChatExportFormat::html, html, true);
  EXPECT_EQ(readFile(html), h->exportHTML(thread.id, true));
  for (const auto& entry : fs::directory_iterator(h.dir.path))
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".tmp")));
}

TEST_P(ChatStoreExport, AnUnknownThreadFailsAndWritesNothing) {
  UUID unknown = UUID::random();
  fs::path out = h.dir.path / "Gone.md";
  for (auto format : {ChatExportFormat::markdown, ChatExportFormat::json, ChatExportFormat::html}) {
    try {
      h->exportChat(unknown, format, out, true);
      ADD_FAILURE() << "no error";
    } catch (const ChatStoreError& e) {
      EXPECT_EQ(e, ChatStoreError::threadNotFound(unknown));
    }
  }
  EXPECT_THROW(h->exportHTML(unknown, true), ChatStoreError);
  EXPECT_FALSE(fs::exists(out));
}

TEST(ChatStoreSearch, CoversSavedChatsOnly) {
  StoreHarness h;
  ChatThread saved = h->createThread(false, std::nullopt, std::nullopt, "saved");
  ChatThread hidden = h->createThread(true, std::nullopt, std::nullopt, "hidden");
  h->appendMessage(ChatRole::user, "walrus facts", saved.id);
  h->appendMessage(ChatRole::user, "walrus secrets", hidden.id);
  auto hits = h->search("walrus", ChatKit::ThreadScope::all(), 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].threadID, saved.id);

  StoreHarness noDatabase(false);
  ChatThread t = noDatabase->createThread(false, std::nullopt, std::nullopt, "t");
  noDatabase->appendMessage(ChatRole::user, "walrus", t.id);
  EXPECT_TRUE(noDatabase->search("walrus", ChatKit::ThreadScope::all(), 10).empty());
}

}  // namespace
}  // namespace ChatKitTests
