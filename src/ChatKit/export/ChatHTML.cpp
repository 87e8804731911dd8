/*
 * Renders a chat as one HTML page. render() puts the page together in order: fixed head, title,
 * style, system prompt, then the messages through appendSection(), which appends straight to the
 * output string. Names, titles and tool text go through escape() before they join the page, while
 * the system prompt and the text of other messages go through markdown(), whose result is inserted
 * as it is. Attachments and pictures are both matched to messages by attachment id.
 */
#include <ChatKit/export/ChatHTML.hpp>

#include <unordered_map>
#include <unordered_set>

#include <OrvaneCore/coding/RawValueEnum.hpp>
#include <textcoding/Markup.hpp>

namespace ChatKit::ChatHTML {
namespace {

// Ends inside an open title element, which `style` closes, so the escaped title must come between
// the two. The policy lets the page load images from data: URLs and use inline styles; scripts and
// pictures at web addresses do not load.
constexpr std::string_view head =
    "<!doctype html>\n"
    "<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
    "initial-scale=1\">\n"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; style-src "
    "'unsafe-inline'\">\n"
    "<title>";

// The section selectors must match the class names that appendSection() writes from the role's raw
// value.
constexpr std::string_view style =
    "</title><style>\n"
    "body{font:11pt -apple-system,BlinkMacSystemFont,\"Segoe "
    "UI\",Helvetica,sans-serif;color:#111;background:#fff;line-height:1.5;max-width:46em;margin:2em auto;padding:0 "
    "1em}\n"
    "h1{font-size:20pt;margin:0 0 .8em}h2{font-size:15pt}h3{font-size:12.5pt}h4,h5,h6{font-size:11pt}\n"
    "section{margin:0 0 1.1em;padding:0 0 0 .9em;border-left:3px solid #ddd}\n"
    "section.user{border-color:#3b82f6}section.assistant{border-color:#10b981}section.system,section.tool{border-"
    "color:#bbb;color:#444}\n"
    ".who{font-size:8.5pt;font-weight:600;letter-spacing:.04em;text-transform:uppercase;color:#666;margin-bottom:."
    "3em}\n"
    ".file{font-size:9.5pt;color:#555}\n"
    "p{margin:.5em 0}img{max-width:100%}\n"
    "pre{background:#f5f5f5;border:1px solid #e2e2e2;border-radius:5px;padding:.7em .9em;white-space:pre-wrap;word-"
    "break:break-word;font:9.5pt ui-monospace,Menlo,monospace}\n"
    "code{font:9.5pt ui-monospace,Menlo,monospace;background:#f1f1f1;border-radius:3px;padding:0 .25em}pre "
    "code{background:none;padding:0}\n"
    "blockquote{margin:.5em 0;padding-left:.9em;border-left:3px solid #ccc;color:#444}\n"
    "table{border-collapse:collapse;margin:.6em 0}th,td{border:1px solid #ccc;padding:.25em "
    ".55em;text-align:left}th{background:#f2f2f2}\n"
    "hr{border:0;border-top:1px solid #ccc;margin:1em 0}a{color:#1d4ed8}\n"
    "</style></head><body>\n";

// Returns markup, not plain text: the tool name is escaped here and the caller appends the label
// as it stands.
std::string roleLabel(const StoredMessage& m) {
  switch (m.role) {
    case EngineKit::ChatRole::system: return "System";
    case EngineKit::ChatRole::user: return "You";
    case EngineKit::ChatRole::assistant: return "Assistant";
    case EngineKit::ChatRole::tool: return "Result of " + (m.toolName ? escape(*m.toolName) : std::string("tool"));
  }
  return "";
}

void appendSection(std::string& out, const StoredMessage& m,
                   const std::unordered_map<UUID, const StoredAttachment*>& stored,
                   const std::map<UUID, std::string>& pictures) {
  const bool isTool = m.role == EngineKit::ChatRole::tool;
  const auto toolCalls = isTool ? std::vector<EngineKit::ChatToolCall>{} : m.toolCalls();
  // An assistant message with neither text nor tool calls gets no section.
  if (m.role == EngineKit::ChatRole::assistant && m.content.empty() && toolCalls.empty()) return;

  out += "<section class=\"";
  out += OrvaneCore::rawValue(m.role);  // the class: "system", "user", "assistant" or "tool"
  out += "\"><div class=\"who\">";
  out += roleLabel(m);
  out += "</div>";
  for (const auto& ref : m.attachmentRefs()) {
    const auto found = stored.find(ref.id);
    const std::string& name = found == stored.end() ? ref.filename : found->second->filename;
    // The map's value becomes the image source itself, which the page's policy accepts only as a
    // data: URL; an id without a picture gets a line with the filename.
    const auto picture = pictures.find(ref.id);
    if (picture != pictures.end())
      out += "<p><img src=\"" + escape(picture->second) + "\" alt=\"" + escape(name) + "\"></p>";
    else
      out += "<p class=\"file\">Attachment: " + escape(name) + "</p>";
  }
  if (isTool) {
    // Tool output is shown literally as preformatted text and is not read as Markdown.
    out += "<pre><code>" + escape(m.content) + "</code></pre>";
  } else {
    out += markdown(m.content);
    for (const auto& call : toolCalls)
      out += "<p class=\"file\">Tool call: <code>" + escape(call.function.name) + "</code></p><pre><code>" +
             escape(call.function.arguments) + "</code></pre>";
    std::vector<std::string> labels;
    std::unordered_set<std::string> seen;
    for (const auto& citation : m.citations()) {
      std::string label = citation.source.value_or(citation.document);
      // The set takes a copy before the label is moved into the list, so that order must stay.
      // Labels A, B, A give "A, B": the first appearance sets the place.
      if (seen.insert(label).second) labels.push_back(std::move(label));
    }
    if (!labels.empty()) {
      out += "<p class=\"file\">Sources: ";
      // Escaping waits until here, so duplicates were compared as raw text.
      for (std::size_t i = 0; i < labels.size(); ++i) out += (i ? ", " : "") + escape(labels[i]);
      out += "</p>";
    }
  }
  out += "</section>\n";
}

}  // namespace

std::string escape(std::string_view text) { return textcoding::escapedMarkup(text); }

std::string render(const ChatThread& thread, const std::vector<StoredMessage>& messages,
                   const std::vector<StoredAttachment>& attachments, const std::map<UUID, std::string>& pictures) {
  std::unordered_map<UUID, const StoredAttachment*> stored;
  // The pointers lead into `attachments`, which outlives the map; the first of two records with
  // one id is kept.
  for (const auto& a : attachments) stored.try_emplace(a.id, &a);

  // Escaped once for both uses, the title element and the heading.
  const std::string title = escape(thread.title);
  std::string out;
  out += head;
  out += title;
  out += style;
  out += "<h1>" + title + "</h1>\n";
  // An unset or empty prompt gives no section; otherwise it shares the style of system messages.
  if (thread.systemPrompt && !thread.systemPrompt->empty())
    out += "<section class=\"system\"><div class=\"who\">System prompt</div>" + markdown(*thread.systemPrompt) +
           "</section>\n";
  for (const auto& m : messages) appendSection(out, m, stored, pictures);
  out += "</body></html>\n";
  return out;
}

}  // namespace ChatKit::ChatHTML
