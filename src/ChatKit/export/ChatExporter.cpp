/*
 * Lays out a stored chat for export as Markdown or JSON, and reads the JSON form back. json()
 * builds one tree from the thread, messages and attachments, checks its numbers and turns it into
 * bytes; decodeDocument() goes the other way and reports a wrong shape as a DecodingError.
 * markdown() writes one section per message it keeps, joins attachments to messages by id and
 * leaves the fencing of tool text to codeFence().
 */
#include <ChatKit/export/ChatExporter.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include <jsontext/Parse.hpp>

namespace ChatKit {
namespace {

std::string_view roleLabel(EngineKit::ChatRole role) {
  switch (role) {
    case EngineKit::ChatRole::system: return "System";
    case EngineKit::ChatRole::user: return "You";
    case EngineKit::ChatRole::assistant: return "Assistant";
    case EngineKit::ChatRole::tool: return "Tool";
  }
  return "Message";
}

// The text put in is not scanned again, so `to` may itself contain `from`.
std::string replaced(std::string_view text, char from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == from)
      out += to;
    else
      out += c;
  }
  return out;
}

// JSON has no notation for NaN or infinity, so json() has the finished tree checked at every depth
// before any text is made.
void requireFiniteNumbers(const JSON& tree) {
  if (tree.is_number_float() && !std::isfinite(tree.get<double>()))
    throw std::domain_error("A number that is not finite cannot be exported as JSON.");
  if (tree.is_array() || tree.is_object())
    for (const auto& e : tree) requireFiniteNumbers(e);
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

Document decodeDocument(std::string_view text) {
  JSON tree;
  try {
    tree = jsontext::parseOrdered(text);
  } catch (const nlohmann::json::exception& e) {
    throw OrvaneCore::DecodingError::dataCorrupted(e.what());
  }
  const JSONDecoder decoder;
  // A missing key and a key set to null give different errors, keyNotFound and valueNotFound.
  const auto member = [&](std::string_view key) -> const JSON& {
    const JSON* j = RecordCoding::member(tree, key);
    if (j == nullptr) throw OrvaneCore::DecodingError::keyNotFound(std::string(key));
    if (j->is_null()) throw OrvaneCore::DecodingError::valueNotFound(std::string(key));
    return *j;
  };
  const auto list = [&](std::string_view key) -> const JSON& {
    const JSON& j = member(key);
    if (!j.is_array()) throw OrvaneCore::DecodingError::typeMismatch("Expected an array.");
    return j;
  };
  const auto version = RecordCoding::required<std::int64_t>(tree, "schema_version", decoder);
  ChatThread thread = decodeChatThread(member("thread"), decoder);
  std::vector<StoredMessage> messages;
  for (const auto& m : list("messages")) messages.push_back(decodeStoredMessage(m, decoder));
  auto attachments = decoder.value<std::vector<StoredAttachment>>(list("attachments"));
  return Document{version, std::move(thread), std::move(messages), std::move(attachments)};
}

std::vector<std::uint8_t> json(const ChatThread& thread, const std::vector<StoredMessage>& messages,
                               const std::vector<StoredAttachment>& attachments) {
  JSONEncoder encoder;
  encoder.sortedKeys = true;
  encoder.prettyPrinted = true;
  JSON document = JSON::object();
  document["schema_version"] = schemaVersion;
  document["thread"] = encoder.value(thread);
  document["messages"] = encoder.value(messages);
  document["attachments"] = encoder.value(attachments);
  requireFiniteNumbers(document);
  std::string text = encoder.text(document);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string codeFence(std::string_view text, std::string_view language) {
  // "a```b" holds a run of 3 and gets a fence of 4, so nothing inside can close it early; text
  // without backticks gets 3.
  std::size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  std::string out = fence;
  out += language;
  out += '\n';
  out += text;
  // The closing fence must start its own line; text that already ends in a newline gets no second
  // one.
  if (text.empty() || text.back() != '\n') out += '\n';
  out += fence;
  out += '\n';
  return out;
}

std::string markdown(const ChatThread& thread, const std::vector<StoredMessage>& messages,
                     const std::vector<StoredAttachment>& attachments, const std::map<UUID, std::string>& imagePaths) {
  std::string out = "# " + thread.title + "\n";
  // Each further line of the prompt needs its own "> " to stay in the quote: the lines "a" and "b"
  // become "> System prompt: a" and "> b".
  if (thread.systemPrompt && !thread.systemPrompt->empty())
    out += "\n> System prompt: " + replaced(*thread.systemPrompt, '\n', "\n> ") + "\n";

  std::unordered_map<UUID, const StoredAttachment*> stored;
  // The map points into `attachments` instead of copying; the first record wins when an id
  // repeats.
  for (const auto& a : attachments) stored.try_emplace(a.id, &a);

  for (const auto& m : messages) {
    const auto parts = m.parts();
    if (m.role == EngineKit::ChatRole::assistant && m.content.empty() && parts.empty()) continue;
    out += "\n## ";
    out += roleLabel(m.role);
    out += "\n\n";
    const auto refs = m.attachmentRefs();
    for (const auto& ref : refs) {
      const auto found = stored.find(ref.id);
      // The stored record's filename is preferred; the reference's own serves when no record has
      // that id.
      const std::string& name = found == stored.end() ? ref.filename : found->second->filename;
      const auto path = imagePaths.find(ref.id);
      // Spaces in the path become %20, as a bare space would end the link target.
      if (path != imagePaths.end())
        out += "![" + name + "](" + replaced(path->second, ' ', "%20") + ")\n";
      else
        out += "- Attachment: " + name + "\n";
    }
    // The blank line ends the attachment list, so the text after it is not taken as part of the
    // last item.
    if (!refs.empty()) out += "\n";
    // A tool message is written as fenced text, so Markdown in its content stays literal; the rest
    // of the loop is for the other roles.
    if (m.role == EngineKit::ChatRole::tool) {
      out += "Result of `" + m.toolName.value_or("tool") + "`";
      if (m.toolCallID) out += " (" + *m.toolCallID + ")";
      out += ":\n\n" + codeFence(m.content, "");
      continue;
    }
    if (!m.content.empty()) out += m.content + "\n";
    for (const auto& call : m.toolCalls())
      out += "\n- Tool call `" + call.function.name + "` (" + call.id + "):\n\n" +
             codeFence(call.function.arguments, "json");
  }
  return out;
}

}  // namespace ChatExporter
}  // namespace ChatKit
