// The chat as one self-contained HTML page: its own style sheet, a policy
// that loads nothing from outside and runs no script, pictures as data URLs.
// Message text is converted from a small Markdown subset; everything else
// from the chat is escaped, and the converter escapes every character it
// passes on, so no markup from a chat reaches the page.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ChatKit/records/ChatThread.hpp>
#include <ChatKit/records/StoredAttachment.hpp>
#include <ChatKit/records/StoredMessage.hpp>

namespace ChatKit::ChatHTML {

// The page; a picture whose attachment id is in `pictures` is shown from
// that data URL, any other attachment is named.
std::string render(const ChatThread& thread, const std::vector<StoredMessage>& messages,
                   const std::vector<StoredAttachment>& attachments, const std::map<UUID, std::string>& pictures);

// "&", "<", ">" and the double quote as entities; apostrophes as they are.
std::string escape(std::string_view text);

// Markdown to HTML: paragraphs, fenced code, block quotes, lists, pipe
// tables, headings, rules, code spans, emphasis and web links. No line feeds
// between blocks. Quotes nest at most `maxQuoteDepth` deep; a deeper one is
// written as one escaped paragraph.
inline constexpr int maxQuoteDepth = 32;
std::string markdown(std::string_view text);
// One line's inline Markdown. A line whose emphasis patterns run past the
// regular-expression time limit is written escaped without emphasis.
std::string inlineHTML(std::string_view line);

struct ListItem {
  int indent = 0;    // spaces count 1, tabs 4
  std::string tag;   // "ul" or "ol"
  std::string text;  // after the marker
  bool operator==(const ListItem&) const = default;
};
std::optional<ListItem> listItem(std::string_view line);
// 1 to 6 for "# " to "###### ".
std::optional<int> headingLevel(std::string_view trimmedLine);
// The cells between the outer pipes, trimmed; "\|" is a pipe inside a cell.
std::vector<std::string> tableCells(std::string_view trimmedLine);

}  // namespace ChatKit::ChatHTML
