// The content of the help window: its fixed topics, the keyboard-shortcut
// table, the filter that hides what belongs to power mode, and the ranked
// word search over the topics.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvaneCore/coding/RawValueEnum.hpp"

namespace OrvaneCore {

struct HelpTopic {
  std::string id;
  std::string title;
  // A system symbol image name.
  std::string symbol;
  // Markdown paragraphs; one that starts with "- " is a bullet item.
  std::vector<std::string> paragraphs;
  // Extra lower-case search words, never shown.
  std::vector<std::string> keywords;
  bool isPowerOnly = false;

  bool operator==(const HelpTopic&) const = default;
};

struct HelpShortcut {
  // The groups of the shortcut table, in the order they are shown.
  enum class Area { general, chat, code, workspace };

  std::string keys;
  std::string action;
  Area area = Area::general;
  bool isPowerOnly = false;

  bool operator==(const HelpShortcut&) const = default;

  // The area's heading, the keys and the action, run together.
  std::string id() const;
};

template <>
struct RawValues<HelpShortcut::Area> {
  using K = HelpShortcut::Area;
  static constexpr std::string_view typeName = "HelpShortcut.Area";
  static constexpr std::array<std::pair<K, std::string_view>, 4> table{{
      {K::general, "General"},
      {K::chat, "Chat"},
      {K::code, "Code and approvals"},
      {K::workspace, "Workspace"},
  }};
};

namespace HelpLibrary {

inline constexpr std::string_view shortcutsTopicID = "shortcuts";
inline constexpr std::string_view slashCommandsTopicID = "slash-commands";
inline constexpr std::string_view troubleTopicID = "trouble";

// The topics in catalogue order, built once on first use.
const std::vector<HelpTopic>& topics();
const std::vector<HelpShortcut>& shortcuts();
std::array<HelpShortcut::Area, 4> allAreas();

std::vector<HelpTopic> visibleTopics(bool powerMode);
std::vector<HelpShortcut> visibleShortcuts(bool powerMode);
// The visible topics that contain every word of the query (title 4, keyword
// 2, body 1 per word), best first, catalogue order among equals; all visible
// topics when the query has no words.
std::vector<HelpTopic> search(std::string_view query, bool powerMode);

}  // namespace HelpLibrary

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::HelpTopic> {
  std::size_t operator()(const OrvaneCore::HelpTopic& topic) const;
};

template <>
struct std::hash<OrvaneCore::HelpShortcut> {
  std::size_t operator()(const OrvaneCore::HelpShortcut& shortcut) const;
};
