// The PDF of a chat export printed by the web engine from the chat store's
// page, with the chat's picture embedded.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include <poppler-document.h>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/EphemeralChatStore.hpp>
#include <ChatKit/records/MessagePart.hpp>
#include <Orvane/Views/qt/WebPagePDFRenderer.hpp>
#include <support/PictureFiles.hpp>
#include <support/TempDirectory.hpp>

namespace {

namespace fs = std::filesystem;
using EngineKit::ChatRole;

std::size_t count(const std::string& text, const std::regex& pattern) {
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), {}));
}

int pages(const std::vector<std::uint8_t>& bytes) {
  std::vector<char> data(bytes.begin(), bytes.end());
  std::unique_ptr<poppler::document> document(poppler::document::load_from_data(&data));
  return document ? document->pages() : -1;
}

TEST(ChatPDFExport, AChatWithAPictureBecomesPages) {
  TestSupport::TempDirectory home;
  ChatKit::ChatStore store(nullptr, std::make_unique<ChatKit::EphemeralChatStore>(), true,
                           ChatKit::AttachmentStore(home.path() / "attachments", home.path() / "private"));
  const auto thread = store.createThread(true, std::nullopt, std::nullopt, "Cat pictures");
  std::vector<std::uint8_t> red(64 * 48 * 4);
  for (std::size_t i = 0; i < red.size(); i += 4) red[i] = red[i + 3] = 255;
  const auto png = TestSupport::pngFile(64, 48, red);
  const fs::path picture = home.path() / "cat.png";
  std::ofstream(picture, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  const auto attachment = store.importAttachment(picture, thread.id).attachment;
  store.appendMessage(ChatRole::user, "look", thread.id, std::nullopt, std::nullopt,
                      {ChatKit::MessagePart(attachment)});
  for (int i = 0; i < 40; ++i) store.appendMessage(ChatRole::assistant, std::string(400, 'x') + " reply", thread.id);

  const std::string page = store.exportHTML(thread.id, true);
  ASSERT_NE(page.find("data:image/"), std::string::npos);
  OrvaneViews::WebPagePDFRenderer renderer;
  const auto bytes = renderer.render(page);
  // A long chat is laid out in several pages, with its picture drawn.
  EXPECT_GE(pages(bytes), 2);
  EXPECT_GE(count(std::string(bytes.begin(), bytes.end()), std::regex("/Subtype\\s*/Image")), 1u);
}

TEST(ChatPDFExport, PagesWithoutPicturesOrBody) {
  OrvaneViews::WebPagePDFRenderer renderer;
  const auto pdf = renderer.render(
      "<html><body><p>text</p><img src=\"file:///etc/hostname\">"
      "<img src=\"data:image/png;base64,AAAA\"></body></html>");
  // Unreadable pictures and a page without a body still print (the engine
  // draws its own mark for a missing picture).
  EXPECT_EQ(pages(pdf), 1);
  EXPECT_EQ(pages(renderer.render("")), 1);
}

}  // namespace
