// The readers of the five kinds of chat export. Imported JSON is read
// leniently: a value of another JSON type than the one a key needs counts as
// absent, and a message or node that lacks what it needs is dropped, not the
// chat.
#include <ChatKit/import/ChatImporter.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include <ChatKit/import/ImportJSON.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace ChatKit {

namespace TU = OrvaneCore::TextUnits;
using JSON = ChatImporter::JSON;
using EngineKit::ChatRole;
using Message = ImportedChat::Message;

namespace {

using namespace ImportJSON;

using OrvaneCore::TextUnits::trimmedText;

// Seconds since 1970; nothing for a value no date can hold.
std::optional<Date> dateFromSeconds(std::optional<double> seconds) {
  // The conversion works in milliseconds, so 1.5 becomes 1500. A failure there counts as a missing
  // date and does not stop the import.
  if (!seconds) return std::nullopt;
  try {
    return RecordCoding::dateFromMillisecondsSince1970(*seconds * 1000);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Date> isoDateAt(const JSON& object, const char* key) {
  const auto text = stringAt(object, key);
  if (!text) return std::nullopt;
  return OrvaneCore::parseISO8601(*text);
}

// The "text" blocks of a block array joined by line feeds; anything else
// gives the empty text.
std::string blockText(const JSON* value) {
  // Null is accepted so that callers can pass the result of a lookup directly.
  if (value == nullptr || !isArrayOfObjects(*value)) return {};
  std::string out;
  bool first = true;
  for (const auto& block : *value) {
    if (stringAt(block, "type") != "text") continue;
    const auto text = stringAt(block, "text");
    // A block without a string is skipped before the separator is added, so it leaves no blank
    // line behind.
    if (!text) continue;
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

// ---- ChatGPT ----------------------------------------------------------

bool isLeaf(const JSON& node) {
  // Missing children, a value that is no array and an empty array all make the node a leaf.
  const JSON* children = valueAt(node, "children");
  return children == nullptr || !children->is_array() || children->empty();
}

// The id of the leaf with the greatest create_time, used when the conversation names no current
// node. A leaf without a time counts as 0. With leaves a (no time), b (200) and c (150), a is
// taken first, b replaces it and c does not. On equal times the earlier one in iteration order
// stays. Nothing when no node is a leaf.
std::optional<std::string> latestLeaf(const JSON& mapping) {
  std::optional<std::string> best;
  double bestTime = 0;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    if (!isLeaf(it.value())) continue;
    double time = 0;
    if (const JSON* message = objectAt(it.value(), "message")) time = numberAt(*message, "create_time").value_or(0);
    if (!best || time > bestTime) {
      best = it.key();
      bestTime = time;
    }
  }
  return best;
}

// ---- LM Studio --------------------------------------------------------

bool isShownStep(const JSON& step) {
  // A step without a style, or whose style has no string type, counts as "default" and is shown; a
  // block with another style is left out.
  if (stringAt(step, "type") != "contentBlock") return false;
  std::string style = "default";
  if (const JSON* s = objectAt(step, "style"))
    if (auto type = stringAt(*s, "type")) style = *type;
  return style == "default";
}

// Reads the selected version of a message only. Nothing for a message without versions, with
// another role or without text, and the caller then leaves it out. The result carries no date.
std::optional<Message> readLMStudioMessage(const JSON& message) {
  const JSON* versions = arrayOfObjectsAt(message, "versions");
  if (versions == nullptr || versions->empty()) return std::nullopt;
  const auto count = static_cast<std::int64_t>(versions->size());
  const std::int64_t index = integerAt(message, "currentlySelected").value_or(0);
  // An index outside the list selects the last version: with 3 versions, 5 and -1 both give number
  // 2. The list is not empty here, so count - 1 is a valid index.
  const JSON& version = (*versions)[static_cast<std::size_t>(index >= 0 && index < count ? index : count - 1)];
  const auto role = stringAt(version, "role");
  // An absent role compares unequal to both names, so `role` certainly holds a value when it is
  // read below.
  if (role != "user" && role != "assistant") return std::nullopt;
  std::string text = blockText(valueAt(version, "content"));
  // The steps are consulted only when the version's own content gave no text. Blocks within a step
  // are separated by line feeds, but the texts of successive steps are joined directly.
  if (text.empty()) {
    if (const JSON* steps = arrayOfObjectsAt(version, "steps"))
      for (const auto& step : *steps)
        if (isShownStep(step)) text += blockText(valueAt(step, "content"));
  }
  text = trimmedText(text);
  if (text.empty()) return std::nullopt;
  return Message{*role == "user" ? ChatRole::user : ChatRole::assistant, std::move(text), std::nullopt};
}

// ---- Message list -----------------------------------------------------

std::optional<Message> readListMessage(const JSON& message, std::optional<std::string>& systemPrompt) {
  std::string text;
  const JSON* content = valueAt(message, "content");
  // The content may be a plain string or an array of blocks; with any other form the message is
  // dropped.
  if (content != nullptr && content->is_string()) {
    text = content->get<std::string>();
  } else if (content != nullptr && isArrayOfObjects(*content)) {
    text = blockText(content);
  } else {
    return std::nullopt;
  }
  text = trimmedText(text);
  if (text.empty()) return std::nullopt;
  const auto role = stringAt(message, "role");
  if (role == "user" || role == "assistant")
    return Message{*role == "user" ? ChatRole::user : ChatRole::assistant, std::move(text), std::nullopt};
  if ((role == "system" || role == "developer") && !systemPrompt) systemPrompt = std::move(text);
  return std::nullopt;
}

}  // namespace

std::optional<ImportedChat> ChatImporter::readChatGPTConversation(const JSON& conversation) {
  // The mapping is a tree of nodes by id, in which several branches can leave one message. Only
  // the branch that ends at the start node is imported.
  const JSON* mapping = objectAt(conversation, "mapping");
  if (mapping == nullptr) return std::nullopt;
  // One node that is not an object rejects the whole conversation, so the walk and the loop below
  // can treat each node as an object.
  for (const auto& node : *mapping)
    if (!node.is_object()) return std::nullopt;

  std::optional<std::string> id = stringAt(conversation, "current_node");
  if (!id) id = latestLeaf(*mapping);
  // From the start node up to the root; a repeated id (a cycle) ends it.
  std::vector<const JSON*> path;
  std::unordered_set<std::string> visited;
  while (id) {
    const auto found = mapping->find(*id);
    // The id is marked as visited only after it was found; insert reports a repeated one, and
    // without that test a cycle of parents would never end.
    if (found == mapping->end() || !visited.insert(*id).second) break;
    // Points into `conversation`, which must stay unchanged while the path is in use.
    path.push_back(&*found);
    if (found->empty()) break;
    id = stringAt(*found, "parent");
  }

  std::optional<std::string> systemPrompt;
  std::vector<Message> messages;
  // The path runs from the leaf to the root, so it is read backwards to get the messages in the
  // order of the chat: a, u, r becomes r, u, a.
  for (auto node = path.rbegin(); node != path.rend(); ++node) {
    const JSON* message = objectAt(**node, "message");
    if (message == nullptr || message->empty()) continue;
    const JSON* author = objectAt(*message, "author");
    const auto role = author ? stringAt(*author, "role") : std::nullopt;
    const JSON* content = objectAt(*message, "content");
    if (!role || content == nullptr) continue;
    if (const JSON* metadata = objectAt(*message, "metadata")) {
      const JSON* hidden = valueAt(*metadata, "is_visually_hidden_from_conversation");
      // Only a real boolean true hides a message. A hidden system message is skipped here too and
      // so never becomes the system prompt.
      if (hidden != nullptr && hidden->is_boolean() && hidden->get<bool>()) continue;
    }
    // Content without a type is read as text; types other than the two below are left out.
    const std::string type = stringAt(*content, "content_type").value_or("text");
    if (type != "text" && type != "multimodal_text") continue;
    std::string text;
    bool first = true;
    if (const JSON* parts = arrayAt(*content, "parts")) {
      for (const auto& part : *parts) {
        // Parts that are not strings, such as objects, are passed over, and the strings around
        // them are joined by a line feed.
        if (!part.is_string()) continue;
        if (!first) text += '\n';
        text += part.get_ref<const std::string&>();
        first = false;
      }
    }
    text = trimmedText(text);
    if (text.empty()) continue;
    const auto date = dateFromSeconds(numberAt(*message, "create_time"));
    if (*role == "user" || *role == "assistant") {
      messages.push_back({*role == "user" ? ChatRole::user : ChatRole::assistant, std::move(text), date});
    } else if (*role == "system" && !systemPrompt) {
      systemPrompt = std::move(text);
    }
  }
  return makeChat(stringAt(conversation, "title"), dateFromSeconds(numberAt(conversation, "create_time")), systemPrompt,
                  std::move(messages));
}

std::optional<ImportedChat> ChatImporter::readClaudeConversation(const JSON& conversation) {
  const JSON* list = arrayOfObjectsAt(conversation, "chat_messages");
  if (list == nullptr) return std::nullopt;
  std::vector<Message> messages;
  for (const auto& message : *list) {
    const auto sender = stringAt(message, "sender");
    if (sender != "human" && sender != "assistant") continue;
    std::string text = trimmedText(blockText(valueAt(message, "content")));
    // The plain "text" value is the fallback for messages whose blocks give no text, and it is not
    // added to them.
    if (text.empty()) text = trimmedText(stringAt(message, "text").value_or(""));
    if (text.empty()) continue;
    messages.push_back(
        {*sender == "human" ? ChatRole::user : ChatRole::assistant, std::move(text), isoDateAt(message, "created_at")});
  }
  return makeChat(stringAt(conversation, "name"), isoDateAt(conversation, "created_at"), std::nullopt,
                  std::move(messages));
}

std::optional<ImportedChat> ChatImporter::readLMStudioConversation(const JSON& conversation) {
  const JSON* list = arrayOfObjectsAt(conversation, "messages");
  if (list == nullptr) return std::nullopt;
  std::vector<Message> messages;
  for (const auto& message : *list)
    if (auto m = readLMStudioMessage(message)) messages.push_back(std::move(*m));

  std::optional<std::string> systemPrompt;
  if (const JSON* config = objectAt(conversation, "perChatPredictionConfig")) {
    if (const JSON* fields = arrayOfObjectsAt(*config, "fields")) {
      for (const auto& field : *fields) {
        // The search ends at the first field with this key, even if its value is not a string.
        if (stringAt(field, "key") != "llm.prediction.systemPrompt") continue;
        systemPrompt = stringAt(field, "value");
        break;
      }
    }
  }
  // A string at the top level takes precedence over the prompt from the configuration fields.
  if (auto own = stringAt(conversation, "systemPrompt")) systemPrompt = std::move(own);
  std::optional<double> seconds;
  // The file counts in milliseconds while dateFromSeconds expects seconds: 1500 becomes 1.5.
  if (auto ms = numberAt(conversation, "createdAt")) seconds = *ms / 1000;
  return makeChat(stringAt(conversation, "name"), dateFromSeconds(seconds), systemPrompt, std::move(messages));
}

// Needs both the thread object and the message array; without either the document is not read as
// this kind.
std::optional<ImportedChat> ChatImporter::readOrvaneExport(const JSON& document) {
  const JSON* thread = objectAt(document, "thread");
  const JSON* list = arrayOfObjectsAt(document, "messages");
  if (thread == nullptr || list == nullptr) return std::nullopt;
  std::vector<Message> messages;
  for (const auto& message : *list) {
    const auto role = stringAt(message, "role");
    if (role != "user" && role != "assistant") continue;
    auto content = stringAt(message, "content");
    // Trims only to test for blank content. The message itself keeps its outer white space, unlike
    // in the other readers.
    if (!content || TU::trimmed(*content).empty()) continue;
    messages.push_back({*role == "user" ? ChatRole::user : ChatRole::assistant, std::move(*content),
                        isoDateAt(message, "created_at")});
  }
  return makeChat(stringAt(*thread, "title"), isoDateAt(*thread, "created_at"), stringAt(*thread, "system_prompt"),
                  std::move(messages));
}

// The list has no title or date of its own, so the caller supplies the title and the date stays
// empty.
std::optional<ImportedChat> ChatImporter::readMessageList(const JSON& list, const std::optional<std::string>& title) {
  if (!isArrayOfObjects(list)) return std::nullopt;
  std::optional<std::string> systemPrompt;
  std::vector<Message> messages;
  for (const auto& message : list)
    if (auto m = readListMessage(message, systemPrompt)) messages.push_back(std::move(*m));
  // Called after the loop because the system message may stand anywhere in the list, and
  // readListMessage fills `systemPrompt` on the way.
  return makeChat(title, std::nullopt, systemPrompt, std::move(messages));
}

}  // namespace ChatKit
