// Choosing and running the user's hooks around the coding agent's work, and
// the texts a hook's outcome gives the model. Hooks run through a copy of the
// session's command runner (same shell, sandbox and PATH) without approval.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <AgentKit/agents/AgentHook.hpp>
#include <AgentKit/shell/CommandRunner.hpp>
#include <conc/Task.hpp>

namespace sys {
class SettingsStore;
}

namespace AgentKit::AgentHooks {

inline constexpr std::int64_t outputCap = 16'384;
inline constexpr std::size_t maxArgumentsBytes = 32'000;
inline constexpr std::size_t maxOutputCharacters = 4'000;
// The key of the stored list in the settings store.
inline constexpr std::string_view settingsKey = "orvane.agent.hooks";

struct Context {
  AgentHook::Event event = AgentHook::Event::beforeTool;
  std::optional<std::string> tool;
  std::optional<std::string> path;
  std::optional<std::string> command;
  std::optional<std::string> arguments;
  bool operator==(const Context&) const = default;
};

struct Outcome {
  AgentHook hook;
  CommandResult result;

  bool passed() const;
  std::string endingText() const;
  std::string blockMessage() const;
  std::optional<std::string> afterNote() const;
  bool operator==(const Outcome&) const = default;
};

// What one hook run is made of: the runner copy, the folder and the limit.
struct Invocation {
  CommandRunner runner;
  std::string command;
  std::filesystem::path folder;
  std::chrono::seconds timeout{30};
};

// The user's list kept in the settings store as data under "orvane.agent.hooks":
// a list that does not decode, in whole or in one entry, is no hooks at all.
std::vector<AgentHook> storedHooks(const sys::SettingsStore& settings);
// Stores the first 20 hooks; nothing is stored when encoding fails.
void storeHooks(sys::SettingsStore& settings, const std::vector<AgentHook>& hooks);

// Whether the hook's `tools` patterns admit the tool name (none: a turn end).
bool matches(const AgentHook& hook, const std::optional<std::string>& tool);

// The enabled hooks of the event with a command and matching tool, in order.
std::vector<AgentHook> hooks(const std::vector<AgentHook>& configured, AgentHook::Event event,
                             const std::optional<std::string>& tool);

// The ORVANE_* variables of a run. A value holding a NUL character cannot be
// passed in an environment and is left out, as are arguments over 32,000 bytes.
std::map<std::string, std::string> environment(const Context& context, const std::filesystem::path& projectDirectory);

// The time limit clamped to 1...300 s and the runner copy with the hook
// output cap and the hook variables laid over its extra environment.
Invocation invocation(const AgentHook& hook, const Context& context, const std::filesystem::path& projectDirectory,
                      const CommandRunner& runner);

conc::Task<Outcome> run(AgentHook hook, Context context, std::filesystem::path projectDirectory, CommandRunner runner);

}  // namespace AgentKit::AgentHooks
