/*
 * Lays out one chat thread as a JSON document, a Markdown text or an HTML page, and returns the
 * result in memory. The Markdown and HTML writers take the same path: index the attachments by id,
 * write the title, then walk the messages in the order given and, after each message's text, its
 * parts that refer to an attachment. Such a part becomes a picture or a note of its file name. The
 * JSON writer instead hands the models to the encoder as they are.
 */
#include <ChatKit/ChatExporter.hpp>

#include <unordered_map>

namespace ChatKit {
namespace {

std::string roleHeading(EngineKit::ChatRole role) {
  switch (role) {
    case EngineKit::ChatRole::system: return "System";
    case EngineKit::ChatRole::user: return "User";
    case EngineKit::ChatRole::assistant: return "Assistant";
    case EngineKit::ChatRole::tool: return "Tool";
  }
  // Reached by a value outside the enumerators; without it the function would end with no return
  // value.
  return "Message";
}

// The index holds pointers into `attachments`, so it must not outlive that vector. On a repeated
// id try_emplace keeps the first.
std::unordered_map<UUID, const StoredAttachment*> byID(const std::vector<StoredAttachment>& attachments) {
  std::unordered_map<UUID, const StoredAttachment*> index;
  for (const auto& a : attachments) index.try_emplace(a.id, &a);
  return index;
}

// Markdown image text: brackets escaped; the path in angle brackets so that
// spaces (the " files" folder) need no encoding.
std::string markdownLabel(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The backslash is escaped too, since one standing before a bracket would otherwise cancel the
    // bracket's own escape.
    if (c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Fits element text and quoted attribute values alike, as both quote marks are replaced. One pass
// over the input keeps the ampersand of an entity just written from being escaped again.
std::string htmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string_view fileExtension(ChatExportFormat format) {
  switch (format) {
    case ChatExportFormat::markdown: return "md";
    case ChatExportFormat::json: return "json";
    case ChatExportFormat::html: return "html";
  }
  return "md";
}

namespace ChatExporter {

std::vector<std::uint8_t> json(const ChatThread& thread, const std::vector<StoredMessage>& messages,
                               const std::vector<StoredAttachment>& attachments) {
  JSONEncoder encoder;
  // Sorted keys make the order of the assignments below irrelevant to the output.
  encoder.sortedKeys = true;
  encoder.prettyPrinted = true;
  JSON document = JSON::object();
  document["schemaVersion"] = schemaVersion;
  document["thread"] = encoder.value(thread);
  document["messages"] = encoder.value(messages);
  document["attachments"] = encoder.value(attachments);
  std::string text = encoder.text(document);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string markdown(const ChatThread& thread, const std::vector<StoredMessage>& messages,
                     const std::vector<StoredAttachment>& attachments, const std::map<UUID, std::string>& imagePaths) {
  auto index = byID(attachments);
  std::string out = "# " + thread.title + "\n";
  if (thread.systemPrompt) out += "\n> System prompt: " + *thread.systemPrompt + "\n";
  for (const auto& m : messages) {
    out += "\n## " + roleHeading(m.role) + "\n\n" + m.content + "\n";
    for (const auto& part : m.parts()) {
      auto ref = part.attachmentRef();
      // A part without a reference adds nothing here; the message's text was already written from
      // `content`.
      if (!ref) continue;
      auto path = imagePaths.find(ref->id);
      // A picture needs an image part, a path from the caller and an attachment among those passed
      // in. When one is lacking the file name is written, so the reference still shows.
      if (part.isImage() && path != imagePaths.end() && index.contains(ref->id))
        out += "\n![" + markdownLabel(ref->filename) + "](<" + path->second + ">)\n";
      else
        out += "\n*Attachment: " + ref->filename + "*\n";
    }
  }
  return out;
}

}  // namespace ChatExporter

namespace ChatHTML {

std::string page(const ChatThread& thread, const std::vector<StoredMessage>& messages,
                 const std::vector<StoredAttachment>& attachments, const std::map<UUID, std::string>& imageURLs) {
  auto index = byID(attachments);
  std::string out = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" + htmlEscaped(thread.title) +
                    "</title>\n<style>body{font-family:sans-serif;max-width:48em;margin:2em auto;}"
                    ".message{margin:1em 0;}.role{font-weight:bold;}.content{white-space:pre-wrap;}"
                    "img{max-width:100%;}</style>\n</head>\n<body>\n<h1>" +
                    htmlEscaped(thread.title) + "</h1>\n";
  for (const auto& m : messages) {
    // Line breaks in the content stay plain characters; pre-wrap in the page's style makes them
    // visible.
    out += "<div class=\"message\"><div class=\"role\">" + roleHeading(m.role) + "</div><div class=\"content\">" +
           htmlEscaped(m.content) + "</div>";
    for (const auto& part : m.parts()) {
      auto ref = part.attachmentRef();
      if (!ref) continue;
      auto url = imageURLs.find(ref->id);
      // The same three conditions as in markdown. URL and file name land in quoted attributes,
      // where a bare quote mark would end the value early, so both are escaped.
      if (part.isImage() && url != imageURLs.end() && index.contains(ref->id))
        out += "<img src=\"" + htmlEscaped(url->second) + "\" alt=\"" + htmlEscaped(ref->filename) + "\">";
      else
        out += "<div class=\"attachment\">Attachment: " + htmlEscaped(ref->filename) + "</div>";
    }
    out += "</div>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace ChatHTML
}  // namespace ChatKit
