// A project's settings for the coding agent and its tools, kept as compact JSON
// text (sorted keys, "/" unescaped) in the project's `settings` column. Text
// that cannot be read gives the defaults, never an error.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <ChatKit/records/OrvaneRecord.hpp>

namespace ChatKit {

struct ProjectSettings {
  std::optional<std::string> defaultShellMode;  // raw text of a shell mode
  std::vector<std::string> approvedCommands;
  std::vector<std::string> safeRules;
  std::optional<std::string> reviewInstructions;
  std::optional<std::string> mcpServersJSON;  // opaque text, never parsed here
  bool webSearchEnabled = false;

  // The settings in a text. Unset or empty text, text that is not one JSON
  // object, or an object that lacks "approvedCommands", "safeRules" or
  // "webSearchEnabled" or holds a value of the wrong type all give the
  // defaults as a whole; keys not named here are ignored.
  static ProjectSettings fromJSONText(const std::optional<std::string>& text);
  // The compact text, keys sorted, unset optional members left out. Invalid
  // UTF-8 in a text is replaced rather than failing, so this always gives text.
  std::optional<std::string> json() const;

  bool operator==(const ProjectSettings&) const = default;
};

}  // namespace ChatKit

template <>
struct std::hash<ChatKit::ProjectSettings> {
  std::size_t operator()(const ChatKit::ProjectSettings& s) const {
    return ChatKit::RecordCoding::hashFields(s.defaultShellMode, s.approvedCommands, s.safeRules, s.reviewInstructions,
                                             s.mcpServersJSON, s.webSearchEnabled);
  }
};
