// Custom slash commands: Markdown files whose text becomes the message when
// the user types "/" and the command's name, read from four folders (the
// project's, the application's own and those of another agent tool). Also
// the folder sources and name rule that custom agents share, and the tool
// limit a command places on one agent turn.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace AgentKit {

struct CommandToolLimit {
  std::string command;             // without "/"
  std::vector<std::string> tools;  // names, or patterns ending in "*"

  bool allows(std::string_view tool) const;
  std::string refusal(std::string_view tool) const;

  bool operator==(const CommandToolLimit&) const = default;
};

struct CustomCommand {
  // The folders of agents and commands, in order of precedence.
  enum class Source { project, user, projectClaude, claudeUser };
  static constexpr std::array<Source, 4> allSources{Source::project, Source::user, Source::projectClaude,
                                                    Source::claudeUser};
  // The raw value, also the name shown: "Project (.agents)", "Orvane", ...
  static std::string_view rawValue(Source source);
  static std::optional<Source> sourceFromRawValue(std::string_view text);

  // 1 to 40 of "a-z0-9-_", not starting with "-" or "_".
  static bool isValidName(std::string_view name);

  static constexpr std::size_t maxFileBytes = 65536;

  std::string name;
  std::string description;
  std::optional<std::string> argumentHint;
  std::string body;
  Source source = Source::user;
  std::filesystem::path fileURL;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::string> model;

  // Reads a command file's text; nothing when its body is empty.
  static std::optional<CustomCommand> parse(std::string name, std::string_view text, Source source,
                                            std::filesystem::path fileURL);

  // The message for an argument text: $ARGUMENTS and $1 to $9 replaced, or the
  // arguments appended when nothing was replaced.
  std::string expand(std::string_view arguments) const;
  // Words split at white space; double quotes group and are dropped.
  static std::vector<std::string> splitArguments(std::string_view text);

  std::optional<CommandToolLimit> toolLimit() const;
  std::optional<std::string> toolSummary() const;

  bool operator==(const CustomCommand&) const = default;
};

struct CustomCommandLibrary {
  static constexpr std::size_t maxCommands = 100;

  std::filesystem::path userURL;
  std::optional<std::filesystem::path> projectRoot;
  std::filesystem::path homeURL;
  std::set<CustomCommand::Source> sources;
  std::set<std::string> reserved;

  // The "commands" folder of the application's data folder.
  static std::filesystem::path defaultUserURL();

  // Reads the folders on every call: an edited file counts at once.
  std::vector<CustomCommand> commands() const;
  // The commands whose names contain what follows the "/" of the composer text.
  std::vector<CustomCommand> suggestions(std::string_view text) const;
  // The command typed at the start of the text (exact name) and its message.
  std::optional<std::pair<CustomCommand, std::string>> expand(std::string_view text) const;
};

// The folders of a kind of definition ("agents" or "commands"), in order of
// precedence, restricted to the enabled sources.
std::vector<std::pair<CustomCommand::Source, std::filesystem::path>> definitionFolders(
    std::string_view kind, const std::filesystem::path& userURL,
    const std::optional<std::filesystem::path>& projectRoot, const std::filesystem::path& homeURL,
    const std::set<CustomCommand::Source>& sources);

}  // namespace AgentKit
