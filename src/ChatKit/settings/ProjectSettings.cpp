/*
 * Converts project settings to and from JSON text. Both directions spell out the same six keys, so
 * a key renamed on one side makes stored settings unreadable or silently drops a value.
 */
#include <ChatKit/settings/ProjectSettings.hpp>

namespace ChatKit {

ProjectSettings ProjectSettings::fromJSONText(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  try {
    JSONDecoder d;
    JSON j = JSONDecoder::parse(*text);
    if (!j.is_object()) return {};
    // Filled as a local, so when a later field fails the values already read are discarded with it
    // and the caller gets plain defaults.
    ProjectSettings s;
    s.defaultShellMode = RecordCoding::optional<std::string>(j, "defaultShellMode", d);
    s.approvedCommands = RecordCoding::required<std::vector<std::string>>(j, "approvedCommands", d);
    s.safeRules = RecordCoding::required<std::vector<std::string>>(j, "safeRules", d);
    s.reviewInstructions = RecordCoding::optional<std::string>(j, "reviewInstructions", d);
    s.mcpServersJSON = RecordCoding::optional<std::string>(j, "mcpServersJSON", d);
    s.webSearchEnabled = RecordCoding::required<bool>(j, "webSearchEnabled", d);
    return s;
  } catch (const OrvaneCore::DecodingError&) {
    return {};
  }
}

std::optional<std::string> ProjectSettings::json() const {
  JSONEncoder e;
  e.sortedKeys = true;
  JSON j = JSON::object();
  RecordCoding::put(j, "defaultShellMode", defaultShellMode, e);
  // Both lists and the web search flag are put in even at their defaults, because fromJSONText
  // rejects an object that lacks one of them.
  RecordCoding::put(j, "approvedCommands", approvedCommands, e);
  RecordCoding::put(j, "safeRules", safeRules, e);
  RecordCoding::put(j, "reviewInstructions", reviewInstructions, e);
  RecordCoding::put(j, "mcpServersJSON", mcpServersJSON, e);
  RecordCoding::put(j, "webSearchEnabled", webSearchEnabled, e);
  return e.text(j);
}

}  // namespace ChatKit
