// The PDF of a chat export drawn off screen by Qt's text document and PDF
// writer from the chat store's page, with the chat's picture embedded.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include <ChatKit/ChatStore.hpp>
#include <ChatKit/EphemeralChatStore.hpp>
#include <ChatKit/MessagePart.hpp>
#include <Orvane/Views/TextDocumentPDFRenderer.hpp>
#include <support/PictureFiles.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

namespace fs = std::filesystem;
using EngineKit::ChatRole;

class ChatPDFExport : public ViewsTest::FreshHome {};

std::size_t count(const std::string& text, const std::regex& pattern) {
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), {}));
}

TEST_F(ChatPDFExport, AChatWithAPictureBecomesPages) {
  ChatKit::ChatStore store(nullptr, std::make_unique<ChatKit::EphemeralChatStore>(), true,
                           ChatKit::AttachmentStore(home() / "attachments", home() / "private"));
  const auto thread = store.createThread(true, std::nullopt, std::nullopt, "Cat pictures");
  std::vector<std::uint8_t> red(64 * 48 * 4);
  for (std::size_t i = 0; i < red.size(); i += 4) red[i] = red[i + 3] = 255;
  const auto png = TestSupport::pngFile(64, 48, red);
  const fs::path picture = home() / "cat.png";
  std::ofstream(picture, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  const auto attachment = store.importAttachment(picture, thread.id).attachment;
  store.appendMessage(ChatRole::user, "look", thread.id, std::nullopt, std::nullopt,
                      {ChatKit::MessagePart(attachment)});
  for (int i = 0; i < 40; ++i) store.appendMessage(ChatRole::assistant, std::string(400, 'x') + " reply", thread.id);

  const std::string page = store.exportHTML(thread.id, true);
  ASSERT_NE(page.find("data:image/"), std::string::npos);
  OrvaneViews::TextDocumentPDFRenderer renderer;
  const auto bytes = renderer.render(page);
  const std::string pdf(bytes.begin(), bytes.end());
  EXPECT_TRUE(pdf.starts_with("%PDF-"));
  // A long chat is laid out in several pages, with its picture drawn.
  EXPECT_GE(count(pdf, std::regex("/Type\\s*/Page[^s]")), 2u);
  EXPECT_GE(count(pdf, std::regex("/Subtype\\s*/Image")), 1u);
}

TEST_F(ChatPDFExport, PicturesComeOnlyFromDataURLs) {
  OrvaneViews::TextDocumentPDFRenderer renderer;
  // A picture from a file, a broken data URL and an empty page still give a PDF,
  // without any picture.
  const auto pdf = renderer.render(
      "<html><body><p>text</p><img src=\"file:///etc/hostname\">"
      "<img src=\"data:image/png;base64,AAAA\"></body></html>");
  const std::string text(pdf.begin(), pdf.end());
  EXPECT_TRUE(text.starts_with("%PDF-"));
  EXPECT_EQ(count(text, std::regex("/Subtype\\s*/Image")), 0u);
  const auto empty = renderer.render("");
  EXPECT_TRUE(std::string(empty.begin(), empty.end()).starts_with("%PDF-"));
}

}  // namespace
