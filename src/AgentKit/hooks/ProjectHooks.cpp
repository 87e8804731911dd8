/*
 * Reads the hooks a project brings in its own file and lets them run only after the user has
 * allowed exactly that list. load() checks and reads the file, and parse() turns its JSON into
 * hooks, a list of problems and a fingerprint of what the hooks do. answer() ties the user's
 * decision to the fingerprint, and trust() compares the two again later. A change to an event,
 * tool pattern, command, effective timeout or the order therefore brings the question back.
 */
#include <AgentKit/hooks/ProjectHooks.hpp>

#include <AgentKit/checkpoints/CheckpointManifest.hpp>
#include <AgentKit/project/ProjectRoot.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <jsontext/Parse.hpp>
#include <sys/Sha256.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>

namespace AgentKit::ProjectHooks {

namespace {

const std::string kFile(relativePath);

// A refused file has a problem to report but no hooks, so trust() gives none for it.
Loaded refused(std::string problem) { return Loaded{{}, {}, {std::move(problem)}}; }

// Gives whole seconds from 1 to 300, and 30 when the value is missing or not a number: 2.9 becomes
// 2, 0.5 becomes 1. The bounds are tested before the cast, because converting a double too large
// for the integer type is undefined.
std::int64_t timeoutOf(const nlohmann::json& entry) {
  auto it = entry.find("timeout");
  if (it == entry.end() || !it->is_number()) return 30;
  const double value = it->get<double>();
  if (!(value >= 1)) return 1;
  if (value >= 300) return 300;
  return static_cast<std::int64_t>(std::trunc(value));
}

// A list such as ["read", "git*"] becomes "read, git*", the form the hook matcher splits again.
// Any other shape gives an empty text, which sets no restriction on tools.
std::string toolsOf(const nlohmann::json& entry) {
  auto it = entry.find("tools");
  if (it == entry.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array()) return {};
  std::string joined;
  for (const auto& name : *it) {
    if (!name.is_string()) return {};
    if (!joined.empty()) joined += ", ";
    joined += name.get<std::string>();
  }
  return joined;
}

// Derives the id from the content, so loading an unchanged file again gives the same ids. The
// position is part of it to keep two identical entries apart; moving an entry changes its id.
OrvaneCore::UUID identity(std::size_t position, const AgentHook& hook) {
  const std::string text = std::to_string(position) + '\x01' + std::string(OrvaneCore::rawValue(hook.event)) + '\x01' +
                           hook.tools + '\x01' + hook.command + '\x01' + std::to_string(hook.timeoutSeconds);
  const std::string hex = sys::Sha256::of(text);
  OrvaneCore::UUID::Bytes bytes{};
  // Two hex digits make one byte: byte 0 comes from digits 0 and 1, byte 1 from digits 2 and 3.
  // The rest of the hash is unused.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return OrvaneCore::UUID(bytes);
}

}  // namespace

std::string_view rawValue(Trust trust) {
  switch (trust) {
    case Trust::none: return "none";
    case Trust::pending: return "pending";
    case Trust::allowed: return "allowed";
    case Trust::declined: return "declined";
  }
  return {};
}

std::optional<Loaded> load(const ProjectRoot& root) {
  struct stat info {};
  // Looks at the entry itself, not at a link's target, so a link fails the plain file test below.
  // When this call fails there is no result at all, rather than a problem to show.
  if (::fstatat(root.descriptor(), kFile.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode)) return refused(kFile + " is not a plain file, so it was not read.");
  if (static_cast<std::uintmax_t>(info.st_size) > maxFileBytes)
    return refused(kFile + " is larger than 64 KB, so it was not read.");
  // Opened below the project folder without following any link on the way.
  auto read = readRegularFile(root.descriptor(), kFile, maxFileBytes);
  if (!read) return refused(kFile + " could not be read.");
  // The file may have grown since its size was taken, so the limit is checked again on what was
  // read.
  if (!read->complete) return refused(kFile + " is larger than 64 KB, so it was not read.");
  return parse(read->bytes);
}

Loaded parse(std::string_view bytes) {
  nlohmann::json document = jsontext::parseOrDiscarded(bytes);
  if (document.is_discarded() || !(document.is_array() || document.is_object()))
    return refused(kFile + " is not valid JSON.");
  const nlohmann::json* entries = &document;
  if (document.is_object()) {
    auto it = document.find("hooks");
    entries = it == document.end() ? nullptr : &*it;
  }
  if (!entries || !entries->is_array())
    return refused(kFile + " must hold a list of hooks, or an object with a \"hooks\" list.");

  Loaded out;
  std::size_t position = 0;
  for (const auto& entry : *entries) {
    const std::string n = std::to_string(position + 1);
    // Counts accepted hooks, not entries, so faulty entries do not use up the limit.
    if (out.hooks.size() == AgentHook::maxStored) {
      out.problems.push_back("Only the first 20 hooks are used.");
      break;
    }
    // Advances for skipped entries too: if the first is faulty, the next is still "Hook 2" in
    // messages and has index 1 in its id.
    const std::size_t index = position++;
    if (!entry.is_object()) {
      out.problems.push_back("Hook " + n + " is not an object.");
      continue;
    }
    auto eventIt = entry.find("event");
    std::optional<AgentHook::Event> event;
    if (eventIt != entry.end() && eventIt->is_string())
      event = OrvaneCore::fromRawValue<AgentHook::Event>(eventIt->get<std::string>());
    if (!event) {
      out.problems.push_back("Hook " + n + " needs an \"event\": before_tool, after_tool, turn_end.");
      continue;
    }
    auto commandIt = entry.find("command");
    std::string command;
    if (commandIt != entry.end() && commandIt->is_string())
      command = std::string(OrvaneCore::TextUnits::trimmed(commandIt->get<std::string>()));
    if (command.empty()) {
      out.problems.push_back("Hook " + n + " needs a \"command\".");
      continue;
    }
    AgentHook hook;
    hook.event = *event;
    // A turn end has no tool to match, so its patterns are dropped and do not affect the
    // fingerprint.
    hook.tools = *event == AgentHook::Event::turnEnd ? std::string() : toolsOf(entry);
    hook.command = std::move(command);
    hook.timeoutSeconds = timeoutOf(entry);
    hook.isEnabled = true;
    // Must come after the fields above are set, since the id is a hash of them.
    hook.id = identity(index, hook);
    out.hooks.push_back(std::move(hook));
  }
  out.fingerprint = fingerprint(out.hooks);
  return out;
}

// Covers the parsed hooks rather than the file's bytes, so reformatting the JSON keeps an earlier
// answer valid. A timeout changed from 400 to 500 does too, as both were limited to 300.
std::string fingerprint(const std::vector<AgentHook>& hooks) {
  if (hooks.empty()) return {};
  std::string text;
  for (std::size_t i = 0; i < hooks.size(); ++i) {
    const auto& h = hooks[i];
    if (i > 0) text += '\x02';
    text += std::string(OrvaneCore::rawValue(h.event)) + '\x01' + h.tools + '\x01' + h.command + '\x01' +
            std::to_string(h.timeoutSeconds);
  }
  return sys::Sha256::of(text);
}

std::string answer(bool allow, std::string_view fingerprint) {
  return (allow ? "allow:" : "deny:") + std::string(fingerprint);
}

// An answer given for another fingerprint matches neither text and counts as pending, as does no
// answer.
Trust trust(const std::optional<Loaded>& loaded, const std::optional<std::string>& answer) {
  if (!loaded || loaded->hooks.empty()) return Trust::none;
  if (answer == "allow:" + loaded->fingerprint) return Trust::allowed;
  if (answer == "deny:" + loaded->fingerprint) return Trust::declined;
  return Trust::pending;
}

// Only an allowed list is returned, and that implies `loaded` holds a value.
std::vector<AgentHook> hooksToRun(const std::optional<Loaded>& loaded, const std::optional<std::string>& answer) {
  return trust(loaded, answer) == Trust::allowed ? loaded->hooks : std::vector<AgentHook>{};
}

}  // namespace AgentKit::ProjectHooks
