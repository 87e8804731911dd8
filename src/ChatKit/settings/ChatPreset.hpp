// Chat presets: a system prompt and sampling saved under a name, and the
// library of presets with each model's default preset. The library keeps
// itself clean (normalised presets, names unique ignoring letter case and
// diacritics, at most 50 presets) and is stored as one JSON document.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ChatKit/threads/ThreadSampling.hpp>
#include <ChatKit/records/UUID.hpp>

namespace ChatKit {

struct ChatPreset {
  // In user-perceived characters.
  static constexpr std::size_t maxNameLength = 60;
  static constexpr std::size_t maxPromptLength = 20000;

  UUID id;
  std::string name;
  std::optional<std::string> systemPrompt;  // absent: applying leaves a chat's prompt alone
  ThreadSampling sampling;

  // The name on one line, trimmed and cut to 60 characters; a blank prompt
  // absent, any other trimmed and cut to 20000; the sampling clamped.
  ChatPreset normalized() const;
  // "System prompt · Temperature 0.20 · …", or "App settings" when the
  // preset sets nothing. Numbers are written with a point whatever the locale.
  std::string summary() const;

  bool operator==(const ChatPreset&) const = default;
};

// True when two names are the same text once letter case and diacritical
// marks are ignored (composed and decomposed forms alike, no locale).
bool presetNamesMatch(std::string_view a, std::string_view b);

struct ChatPresetLibrary {
  static constexpr std::size_t maxPresets = 50;

  std::vector<ChatPreset> presets;
  std::map<std::string, UUID> modelDefaults;  // model identifier -> preset id

  ChatPresetLibrary() = default;
  // A clean library: every preset saved in order (refused ones dropped), then
  // every default set.
  ChatPresetLibrary(const std::vector<ChatPreset>& presets, const std::map<std::string, UUID>& modelDefaults);

  // "Precise", "Creative writer" and "Code reviewer", no defaults.
  static const ChatPresetLibrary& builtIn();

  // Adds or replaces a preset: the same id replaces in place (refused when
  // its name belongs to another preset); a matching name takes over that
  // preset's id and place; a new one is appended unless 50 are held. The
  // preset as stored, or nothing when refused.
  std::optional<ChatPreset> save(const ChatPreset& preset);
  // Removes the preset and every model default that points to it.
  void remove(const UUID& id);
  // Nothing changes for an empty model identifier or an id no preset has;
  // no id clears the model's default.
  void setDefault(const std::optional<UUID>& presetID, const std::string& model);

  std::optional<ChatPreset> preset(const UUID& id) const;  // withID:
  std::optional<ChatPreset> presetForModel(const std::optional<std::string>& model) const;
  // The first preset whose prompt and sampling are these, normalised as a
  // preset's would be; the name plays no part.
  std::optional<ChatPreset> matching(const std::optional<std::string>& systemPrompt,
                                     const ThreadSampling& sampling) const;

  // Compact JSON with sorted keys; "{}" if it cannot be encoded.
  std::string encoded() const;
  // No bytes or bytes that do not decode give the built-in library; anything
  // that decodes is cleaned again as a new library.
  static ChatPresetLibrary decoded(const std::optional<std::string>& data);

  bool operator==(const ChatPresetLibrary&) const = default;
};

// Keys "id", "name", "systemPrompt" (left out when absent), "sampling";
// "id", "name" and "sampling" are required when reading.
JSON toJSON(const ChatPreset& p, const JSONEncoder& e);
void fromJSON(const JSON& j, const JSONDecoder& d, ChatPreset& p);

}  // namespace ChatKit

template <>
struct std::hash<ChatKit::ChatPreset> {
  std::size_t operator()(const ChatKit::ChatPreset& p) const {
    return ChatKit::RecordCoding::hashFields(p.id, p.name, p.systemPrompt, p.sampling);
  }
};
