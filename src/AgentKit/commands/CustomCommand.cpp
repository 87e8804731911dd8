/*
 * Turns Markdown command files into slash commands and typed text into the message to send. The
 * library walks the folders from definitionFolders in order of precedence, has
 * CustomCommand::parse read each file, and returns the accepted commands sorted by name. Both
 * suggestions and the library's expand start from commands(), so they read the disk again on each
 * call and keep nothing between calls. The library's expand only finds the command and cuts off
 * its name; CustomCommand::expand then fills the arguments into the body.
 */
#include <AgentKit/commands/CustomCommand.hpp>

#include <AgentKit/agents/AgentFile.hpp>
#include <AgentKit/agents/AgentOptions.hpp>
#include <AgentKit/agents/DefinitionText.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <sys/Folders.hpp>

#include <algorithm>
#include <map>

namespace AgentKit {

namespace T = DefinitionText;
namespace fs = std::filesystem;
using OrvaneCore::TextUnits::isWhiteSpace;

namespace {}  // namespace

bool CommandToolLimit::allows(std::string_view tool) const { return toolListAllows(tools, tool); }

// The text says the tool was not run, so it holds only when it is returned in place of running the
// tool.
std::string CommandToolLimit::refusal(std::string_view tool) const {
  return "The command /" + command + " may not use " + std::string(tool) +
         " in this turn; it was not run. Use one of your listed tools, or tell the user what you could not do.";
}

std::string_view CustomCommand::rawValue(Source source) {
  switch (source) {
    case Source::project: return "Project (.agents)";
    case Source::user: return "Orvane";
    case Source::projectClaude: return "Project (.claude)";
    case Source::claudeUser: return "Claude (~/.claude)";
  }
  return {};
}

// Tries each entry of allSources, so a source left out of that array could not be read back. The
// match is exact, including case.
std::optional<CustomCommand::Source> CustomCommand::sourceFromRawValue(std::string_view text) {
  for (auto source : allSources)
    if (rawValue(source) == text) return source;
  return std::nullopt;
}

// The length counts bytes, which equals characters here because only ASCII passes. Capitals are
// refused, which fits the lookups: they lowercase the typed name before comparing.
bool CustomCommand::isValidName(std::string_view name) {
  if (name.empty() || name.size() > 40 || name[0] == '-' || name[0] == '_') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; });
}

std::optional<CustomCommand> CustomCommand::parse(std::string name, std::string_view text, Source source,
                                                  fs::path fileURL) {
  auto lines = T::splitLines(text);
  bool opens = !lines.empty() && T::isFence(lines[0]);
  std::size_t closing = 0;
  if (opens)
    for (std::size_t i = 1; i < lines.size(); ++i)
      if (T::isFence(lines[i])) {
        closing = i;
        break;
      }

  // Without a closing fence the whole text stays the body, opening fence included, while the lines
  // after that fence are still searched for settings.
  std::string bodyText = closing > 0 ? T::join(lines, "\n", closing + 1) : std::string(text);
  auto trimmedBody = T::trimWhitespace(bodyText);
  if (trimmedBody.empty()) return std::nullopt;

  std::map<std::string, std::string> settings;
  if (opens) {
    std::size_t end = closing > 0 ? closing : lines.size();
    for (std::size_t i = 1; i < end; ++i) {
      std::string_view line = lines[i];
      // Only the first colon divides key from value, so "description: Fix: all" keeps "Fix: all".
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto key = OrvaneCore::TextUnits::lowercased(T::trimSpacesAndTabs(line.substr(0, colon)));
      auto value = T::trimCharacters(T::trimSpacesAndTabs(line.substr(colon + 1)), "\"'");
      // A key without a value counts as absent: a bare "tools:" sets no limit, and an earlier
      // value of the same key stays. Otherwise the last duplicate wins.
      if (value.empty()) continue;
      settings[key] = std::string(value);
    }
  }
  auto setting = [&](const char* key) -> std::optional<std::string> {
    auto it = settings.find(key);
    if (it == settings.end()) return std::nullopt;
    return it->second;
  };

  CustomCommand command;
  command.name = std::move(name);
  command.body = std::string(trimmedBody);
  if (auto d = setting("description"))
    command.description = *d;
  else
    command.description = T::prefixCharacters(T::splitLines(command.body).front(), 80);
  command.argumentHint = setting("argument-hint");
  // Unset tools mean that the command sets no limit, which differs from an empty list; toolLimit
  // and toolSummary rely on the difference.
  if (auto t = setting("tools")) command.tools = AgentFile::toolList(*t);
  command.model = AgentFile::modelName(setting("model"));
  command.source = source;
  command.fileURL = std::move(fileURL);
  return command;
}

// Quotes switch grouping on and off, even inside a word: x"y z" gives the one word "xy z". An
// unclosed quote takes in the rest of the text.
std::vector<std::string> CustomCommand::splitArguments(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  bool inQuotes = false;
  // Remembers that quotes were seen, so that "" yields an empty word and keeps the later words at
  // their numbers.
  bool wasQuoted = false;
  auto end = [&] {
    if (!current.empty() || wasQuoted) words.push_back(current);
    current.clear();
    inQuotes = false;
    wasQuoted = false;
  };
  for (std::size_t i = 0; i < text.size();) {
    // Steps by whole code points, so white space of several bytes also separates words.
    auto [cp, len] = T::decodeAt(text, i);
    if (cp == '"') {
      inQuotes = !inQuotes;
      wasQuoted = true;
    } else if (isWhiteSpace(cp) && !inQuotes) {
      end();
    } else {
      current.append(text.substr(i, len));
    }
    i += len;
  }
  end();
  return words;
}

std::string CustomCommand::expand(std::string_view argumentText) const {
  auto arguments = T::trimWhitespace(argumentText);
  auto words = splitArguments(arguments);
  std::string result;
  bool replaced = false;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // A single pass over the body: a "$1" inside the arguments is copied as text and never expanded
  // again.
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '$') {
      result += c;
      continue;
    }
    std::string_view rest = std::string_view(body).substr(i + 1);
    if (rest.substr(0, 9) == "ARGUMENTS") {
      result += arguments;
      replaced = true;
      // Moves to the last letter of the placeholder; the loop's own step then passes it.
      i += 9;
    } else if (!rest.empty() && rest[0] >= '1' && rest[0] <= '9' && !(rest.size() > 1 && isDigit(rest[1]))) {
      auto index = static_cast<std::size_t>(rest[0] - '1');
      // A number beyond the given words leaves nothing in its place, yet still counts as replaced,
      // so the arguments are not appended below.
      if (index < words.size()) result += words[index];
      replaced = true;
      i += 1;
    } else {
      result += c;
    }
  }
  if (!replaced && !arguments.empty()) {
    result += "\n\n";
    result += arguments;
  }
  return std::string(T::trimWhitespace(result));
}

std::optional<CommandToolLimit> CustomCommand::toolLimit() const {
  if (!tools) return std::nullopt;
  return CommandToolLimit{name, *tools};
}

std::optional<std::string> CustomCommand::toolSummary() const {
  std::vector<std::string> parts;
  if (tools) parts.push_back(tools->empty() ? "no tools" : "tools " + T::join(*tools, ", "));
  if (model) parts.push_back("model " + *model);
  if (parts.empty()) return std::nullopt;
  return T::join(parts, " \u00B7 ");
}

// The order of insertion is the order of precedence. The kind is not appended to userURL, so the
// caller must pass the folder that already belongs to that kind.
std::vector<std::pair<CustomCommand::Source, fs::path>> definitionFolders(
    std::string_view kind, const fs::path& userURL, const std::optional<fs::path>& projectRoot, const fs::path& homeURL,
    const std::set<CustomCommand::Source>& sources) {
  using S = CustomCommand::Source;
  std::vector<std::pair<S, fs::path>> all;
  if (projectRoot) all.emplace_back(S::project, *projectRoot / ".agents" / kind);
  all.emplace_back(S::user, userURL);
  if (projectRoot) all.emplace_back(S::projectClaude, *projectRoot / ".claude" / kind);
  all.emplace_back(S::claudeUser, homeURL / ".claude" / kind);
  std::erase_if(all, [&](const auto& folder) { return !sources.count(folder.first); });
  return all;
}

fs::path CustomCommandLibrary::defaultUserURL() { return sys::Folders::fromEnvironment().data / "commands"; }

std::vector<CustomCommand> CustomCommandLibrary::commands() const {
  std::vector<CustomCommand> taken;
  std::set<std::string> names;
  for (const auto& [source, folder] : definitionFolders("commands", userURL, projectRoot, homeURL, sources)) {
    for (const auto& entry : T::sortedEntryNames(folder)) {
      // Leaves only the inner loop, but the later folders stop at their first entry too. The cap
      // therefore favours folders of higher precedence.
      if (taken.size() >= maxCommands) break;
      auto name = T::definitionName(entry);
      if (!name || !CustomCommand::isValidName(*name) || reserved.count(*name) || names.count(*name)) continue;
      auto path = folder / entry;
      auto text = T::readTextFile(path, CustomCommand::maxFileBytes);
      if (!text) continue;
      auto command = CustomCommand::parse(*name, *text, source, path);
      if (!command) continue;
      // The name is taken only once the file has parsed. An empty or unreadable file thus does not
      // hide a command of the same name in a later folder.
      names.insert(*name);
      taken.push_back(std::move(*command));
    }
  }
  std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return taken;
}

std::vector<CustomCommand> CustomCommandLibrary::suggestions(std::string_view text) const {
  if (text.empty() || text[0] != '/' || text.find('\n') != std::string_view::npos) return {};
  auto rest = text.substr(1);
  std::size_t start = 0;
  while (start < rest.size()) {
    auto [cp, len] = T::decodeAt(rest, start);
    if (!isWhiteSpace(cp)) break;
    start += len;
  }
  std::size_t end = start;
  while (end < rest.size()) {
    auto [cp, len] = T::decodeAt(rest, end);
    if (isWhiteSpace(cp)) break;
    end += len;
  }
  // A lone "/" gives an empty query, which is found in every name and so lists all commands.
  auto query = OrvaneCore::TextUnits::lowercased(rest.substr(start, end - start));
  std::vector<CustomCommand> out;
  for (auto& command : commands())
    if (command.name.find(query) != std::string::npos) out.push_back(std::move(command));
  return out;
}

// Here the text may span lines and have white space before the slash, unlike in suggestions.
// "/Review a.cpp fast" looks up "review" and passes on "a.cpp fast".
std::optional<std::pair<CustomCommand, std::string>> CustomCommandLibrary::expand(std::string_view text) const {
  auto trimmed = T::trimWhitespace(text);
  if (trimmed.empty() || trimmed[0] != '/') return std::nullopt;
  auto rest = trimmed.substr(1);
  std::size_t start = 0;
  while (start < rest.size()) {
    auto [cp, len] = T::decodeAt(rest, start);
    if (!isWhiteSpace(cp)) break;
    start += len;
  }
  std::size_t end = start;
  std::string_view arguments;
  while (end < rest.size()) {
    auto [cp, len] = T::decodeAt(rest, end);
    if (isWhiteSpace(cp)) {
      arguments = rest.substr(end + len);
      break;
    }
    end += len;
  }
  auto name = OrvaneCore::TextUnits::lowercased(rest.substr(start, end - start));
  for (auto& command : commands())
    if (command.name == name) {
      // The message must be built before the command is moved into the pair.
      auto message = command.expand(arguments);
      return std::pair{std::move(command), std::move(message)};
    }
  return std::nullopt;
}

}  // namespace AgentKit
