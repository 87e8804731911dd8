/*
 * Converts a task checklist to and from its stored JSON text. Both directions go through the same
 * status words, so a change to one of them makes lists already stored under the old word
 * unreadable.
 */
#include <AgentKit/tools/AgentTodoItem.hpp>

#include <jsontext/Parse.hpp>

#include <nlohmann/json.hpp>

namespace AgentKit {

std::string_view AgentTodoItem::rawValue(Status status) {
  switch (status) {
    case Status::pending: return "pending";
    case Status::inProgress: return "in_progress";
    case Status::completed: return "completed";
  }
  // Reached only by a value outside the enumeration.
  return {};
}

std::optional<AgentTodoItem::Status> AgentTodoItem::statusFromRawValue(std::string_view text) {
  if (text == "pending") return Status::pending;
  if (text == "in_progress") return Status::inProgress;
  if (text == "completed") return Status::completed;
  return std::nullopt;
}

std::optional<std::string> AgentTodoItem::encodeList(const std::vector<AgentTodoItem>& items) {
  if (items.empty()) return std::nullopt;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& item : items) {
    // nlohmann::json keeps object keys in a sorted map, so the output order is content, id, status
    // whatever the order here.
    list.push_back({{"id", item.id}, {"content", item.content}, {"status", rawValue(item.status)}});
  }
  try {
    return list.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // text that is not UTF-8
  }
}

// All or nothing: a single entry with a missing key, a non-string value or an unknown status
// empties the whole result, so no partial list is returned. Extra keys are ignored.
std::vector<AgentTodoItem> AgentTodoItem::decodeList(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  nlohmann::json list = jsontext::parseOrDiscarded(*text);
  if (!list.is_array()) return {};
  std::vector<AgentTodoItem> items;
  for (const auto& entry : list) {
    if (!entry.is_object()) return {};
    auto id = entry.find("id");
    auto content = entry.find("content");
    auto status = entry.find("status");
    if (id == entry.end() || content == entry.end() || status == entry.end() || !id->is_string() ||
        !content->is_string() || !status->is_string()) {
      return {};
    }
    auto parsed = statusFromRawValue(status->get_ref<const std::string&>());
    if (!parsed) return {};
    items.push_back({id->get<std::string>(), content->get<std::string>(), *parsed});
  }
  return items;
}

}  // namespace AgentKit
