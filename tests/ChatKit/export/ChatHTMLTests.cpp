/*
 * Checks the complete HTML page of a chat: its fixed head and style, the section written for each
 * role, source lists, pictures and the escaping of chat text. Each test builds a thread and
 * messages from the fixtures and passes them to render. Some compare the whole body, cut out by
 * bodyOf, while others look for fragments that must or must not appear. Pictures reach the page as
 * ready data URLs in a map keyed by attachment ID.
 */
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ChatKit/export/ChatHTML.hpp>

#include "ExportFixtures.hpp"

using ChatKit::ChatThread;
using ChatKit::MessagePart;
using ChatKit::StoredAttachment;
using ChatKit::StoredMessage;
using ChatKit::UUID;
using EngineKit::ChatRole;
using testing::HasSubstr;
using testing::Not;
namespace ChatHTML = ChatKit::ChatHTML;

namespace ChatKitTests {
namespace {

// The page's body: what follows the style literal, up to the closing tags.
std::string bodyOf(const std::string& page) {
  const std::string open = "</style></head><body>\n";
  const auto start = page.find(open);
  // Searched from the end, because the closing tags are the last thing on the page.
  const auto end = page.rfind("</body></html>\n");
  // Checked before the subtraction below, which would give a meaningless length for a missing
  // marker. The returned text makes the caller's comparison fail visibly.
  if (start == std::string::npos || end == std::string::npos) return "(no body)";
  return page.substr(start + open.size(), end - start - open.size());
}

std::string render(const ChatThread& thread, const std::vector<StoredMessage>& messages,
                   const std::vector<StoredAttachment>& attachments = {},
                   const std::map<UUID, std::string>& pictures = {}) {
  return ChatHTML::render(thread, messages, attachments, pictures);
}

// The two sizes pin the fixed parts of the page: 251 bytes before the title text, and 1275 from
// `</title>` up to the heading. A change to the head or the style sheet that alters its length has
// to update them.
TEST(ChatHTMLPage, EmptyChatIsHeadTitleStyleHeadingAndEnd) {
  const std::string page = render(makeThread(threadA, "Notes"), {});
  const auto titleAt = page.find("Notes</title>");
  ASSERT_NE(titleAt, std::string::npos);
  const std::string head = page.substr(0, titleAt);
  EXPECT_EQ(head.size(), 251u);
  EXPECT_EQ(head.substr(0, 16), "<!doctype html>\n");
  // This policy lets the page load nothing but pictures embedded as data URLs, and permits its own
  // inline style.
  EXPECT_THAT(head, HasSubstr("content=\"default-src 'none'; img-src data:; style-src 'unsafe-inline'\""));
  // Skips the five letters of `Notes`.
  const std::string afterTitle = page.substr(titleAt + 5);
  const auto styleEnd = afterTitle.find("<h1>");
  EXPECT_EQ(styleEnd, 1275u);
  EXPECT_EQ(afterTitle.substr(0, 16), "</title><style>\n");
  EXPECT_EQ(afterTitle.substr(styleEnd), "<h1>Notes</h1>\n</body></html>\n");
}

// Single quotes stay as they are, and an `&amp;` typed by the user is escaped again so that it
// shows as typed.
TEST(ChatHTMLPage, TitleIsEscapedInBothPlaces) {
  const std::string page = render(makeThread(threadA, "Q&A <b>\"x\" 'y' &amp;"), {});
  const std::string escaped = "Q&amp;A &lt;b&gt;&quot;x&quot; 'y' &amp;amp;";
  EXPECT_THAT(page, HasSubstr("<title>" + escaped + "</title>"));
  EXPECT_THAT(page, HasSubstr("<h1>" + escaped + "</h1>\n"));
}

// Only a truly empty prompt drops the section. Three spaces still give one, with the label but no
// paragraph, since the blank text renders to nothing.
TEST(ChatHTMLPage, SystemPromptSectionOnlyWhenNotEmpty) {
  ChatThread thread = makeThread(threadA, "T");
  thread.systemPrompt = "";
  EXPECT_EQ(bodyOf(render(thread, {})), "<h1>T</h1>\n");
  thread.systemPrompt = "   ";
  EXPECT_EQ(bodyOf(render(thread, {})),
            "<h1>T</h1>\n<section class=\"system\"><div class=\"who\">System prompt</div></section>\n");
}

// An assistant message holding nothing but a citation writes no section, and a citation on a tool
// message is not shown. Tool output is escaped but not read as Markdown, so its stars survive. The
// system message of one space keeps its label.
TEST(ChatHTMLPage, SectionsByRole) {
  EngineKit::ChatToolCall call("c1", {"run<x>", "{\"a\":\"<b>\"}"});
  const MessagePart cite = MessagePart::citation({"doc.pdf", std::nullopt, "t"});
  StoredMessage tool = partsMessage(ChatRole::tool, "**not bold** <script>", {cite});
  tool.toolName = "shell & co";
  StoredMessage anonymousTool = partsMessage(ChatRole::tool, "x");
  // A name that is set but empty is printed as it is, giving `Result of `; only an unset name
  // falls back to `tool`.
  StoredMessage emptyName = partsMessage(ChatRole::tool, "y");
  emptyName.toolName = "";
  const std::string body =
      bodyOf(render(makeThread(threadA, "T"),
                    {partsMessage(ChatRole::user, "Hi *there*"), partsMessage(ChatRole::assistant, "", {cite}),
                     partsMessage(ChatRole::assistant, "", {MessagePart::toolCall(call)}), tool, anonymousTool,
                     emptyName, partsMessage(ChatRole::system, " ")}));
  EXPECT_EQ(body,
            "<h1>T</h1>\n"
            "<section class=\"user\"><div class=\"who\">You</div><p>Hi <i>there</i></p></section>\n"
            "<section class=\"assistant\"><div class=\"who\">Assistant</div><p class=\"file\">Tool call: "
            "<code>run&lt;x&gt;</code></p><pre><code>{&quot;a&quot;:&quot;&lt;b&gt;&quot;}</code></pre></section>\n"
            "<section class=\"tool\"><div class=\"who\">Result of shell &amp; co</div><pre><code>**not bold** "
            "&lt;script&gt;</code></pre></section>\n"
            "<section class=\"tool\"><div class=\"who\">Result of tool</div><pre><code>x</code></pre></section>\n"
            "<section class=\"tool\"><div class=\"who\">Result of </div><pre><code>y</code></pre></section>\n"
            "<section class=\"system\"><div class=\"who\">System</div></section>\n");
}

// The label is the URL when there is one and the title otherwise. The first two share a URL, and
// the fourth has that same text as its title, so four citations give two labels, in order of first
// appearance.
TEST(ChatHTMLPage, SourcesAreDeduplicatedByLabel) {
  const StoredMessage m = partsMessage(ChatRole::assistant, "Answer",
                                       {MessagePart::citation({"a.pdf", "https://x.test/?a=1&b", "1"}),
                                        MessagePart::citation({"b.pdf", "https://x.test/?a=1&b", "2"}),
                                        MessagePart::citation({"notes.txt", std::nullopt, "3"}),
                                        MessagePart::citation({"https://x.test/?a=1&b", std::nullopt, "4"})});
  EXPECT_THAT(render(makeThread(threadA, "T"), {m}),
              HasSubstr("<p>Answer</p><p class=\"file\">Sources: https://x.test/?a=1&amp;b, notes.txt</p></section>"));
}

TEST(ChatHTMLPage, PicturesFromDataURLsElseAttachmentLines) {
  const UUID photo = uuid("C0C0C0C0-0000-4000-8000-000000000001");
  StoredAttachment stored = makeAttachment(threadA, "stored \"1\".png");
  stored.id = photo;
  // The random ID matches no stored record, so that line has to use the name in the part itself.
  const StoredMessage m =
      partsMessage(ChatRole::user, "",
                   {MessagePart::image({photo, "ref.png"}), MessagePart::document({UUID::random(), "gone<.txt"})});
  // The quote inside the data URL must be escaped, or it would end the `src` attribute early.
  EXPECT_THAT(render(makeThread(threadA, "T"), {m}, {stored}, {{photo, "data:image/png;base64,AA\"=="}}),
              HasSubstr("<div class=\"who\">You</div><p><img src=\"data:image/png;base64,AA&quot;==\" alt=\"stored "
                        "&quot;1&quot;.png\"></p><p class=\"file\">Attachment: gone&lt;.txt</p></section>"));
  // With no data URL for the picture, it falls back to an attachment line under its stored name.
  EXPECT_THAT(render(makeThread(threadA, "T"), {m}, {stored}),
              HasSubstr("<p class=\"file\">Attachment: stored &quot;1&quot;.png</p>"));
}

// The same text goes through every place a chat can fill here: title, system prompt, message, tool
// name and tool output. The user message passes through Markdown and the tool output does not, so
// both ways of escaping are covered.
TEST(ChatHTMLPage, NoMarkupFromAChatReachesThePage) {
  const std::string hostile = "<script>alert(1)</script> <img src=x onerror=alert(1)> [x](javascript:alert(1))";
  ChatThread thread = makeThread(threadA, hostile);
  thread.systemPrompt = hostile;
  StoredMessage tool = partsMessage(ChatRole::tool, hostile);
  tool.toolName = hostile;
  const std::string page = render(thread, {partsMessage(ChatRole::user, hostile), tool});
  // The words themselves may remain as escaped text; what must be absent is the form a browser
  // would read as a tag or a link.
  EXPECT_THAT(page, Not(HasSubstr("<script")));
  EXPECT_THAT(page, Not(HasSubstr("<img src=x")));
  EXPECT_THAT(page, Not(HasSubstr("href=\"javascript")));
}

}  // namespace
}  // namespace ChatKitTests
