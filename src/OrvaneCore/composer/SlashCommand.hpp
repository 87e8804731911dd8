// The commands the user can type first in the message box ("/new",
// "/model <name>", ...): parsing a finished text into a command and its
// argument, and the commands to suggest while the user is typing.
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

enum class SlashCommandKind {
  new_,
  fork,
  archive,
  compact,
  skill,
  model,
  reasoning,
  plan,
  agent,
  checkpoint,
  rewind,
  clear,
  export_,
};

template <>
struct RawValues<SlashCommandKind> {
  using K = SlashCommandKind;
  static constexpr std::string_view typeName = "SlashCommandKind";
  static constexpr std::array<std::pair<K, std::string_view>, 13> table{{
      {K::new_, "new"},
      {K::fork, "fork"},
      {K::archive, "archive"},
      {K::compact, "compact"},
      {K::skill, "skill"},
      {K::model, "model"},
      {K::reasoning, "reasoning"},
      {K::plan, "plan"},
      {K::agent, "agent"},
      {K::checkpoint, "checkpoint"},
      {K::rewind, "rewind"},
      {K::clear, "clear"},
      {K::export_, "export"},
  }};
};

// Every command in catalogue order.
std::array<SlashCommandKind, 13> allSlashCommands();
std::string_view summary(SlashCommandKind kind);
// "/" and the command's name.
std::string trigger(SlashCommandKind kind);
// The commands of the coding agent, offered only in coding mode.
bool isCodingOnly(SlashCommandKind kind);

struct ParsedSlashCommand {
  SlashCommandKind kind = SlashCommandKind::new_;
  std::string argument;

  bool operator==(const ParsedSlashCommand&) const = default;
};

namespace SlashCommandRegistry {

// The command the text names, with what follows its name (spaces and tabs
// trimmed); nothing when the text is not a known command.
std::optional<ParsedSlashCommand> parse(std::string_view text);
// The commands whose names contain the word being typed after "/", in
// catalogue order; empty when the text cannot be a command in progress.
std::vector<SlashCommandKind> suggestions(std::string_view text, bool includeCodingCommands);

}  // namespace SlashCommandRegistry

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::SlashCommandKind> {
  std::size_t operator()(OrvaneCore::SlashCommandKind k) const noexcept {
    return std::hash<std::string_view>{}(OrvaneCore::rawValue(k));
  }
};
template <>
struct std::hash<OrvaneCore::ParsedSlashCommand> {
  std::size_t operator()(const OrvaneCore::ParsedSlashCommand& p) const noexcept {
    return std::hash<OrvaneCore::SlashCommandKind>{}(p.kind) * 31 + std::hash<std::string>{}(p.argument);
  }
};
