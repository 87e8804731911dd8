/*
 * Picks the configured hooks that apply to an event and tool, runs one as a shell command, and
 * words its outcome for the model. hooks() filters the list through matches(), then run() has
 * invocation() prepare a runner copy with the hook's environment and limits, and awaits the
 * command. The resulting Outcome keeps the hook beside its result, so its texts can name the
 * command. Nothing here keeps state between calls; the stored list lives in the settings store.
 */
#include <AgentKit/hooks/AgentHooks.hpp>

#include <OrvaneCore/text/TextUnits.hpp>
#include <sys/SettingsStore.hpp>

#include <algorithm>
#include <utility>

namespace AgentKit::AgentHooks {

namespace {

namespace TU = OrvaneCore::TextUnits;

// "*" stands for any run of characters; everything else must match in place.
// Greedy with backtracking to the most recent star.
bool wildcardMatches(const std::u32string& pattern, const std::u32string& name) {
  // For "a*bc" on "abbc", the star first takes nothing and "b" matches, then "c" fails on the
  // second "b". The star then takes one character, matching resumes at that second "b", and "bc"
  // fits.
  std::size_t p = 0, n = 0;
  std::size_t star = std::u32string::npos, starName = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      starName = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::u32string::npos) {
      p = star + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  // The name is used up here, so the pattern must be too, apart from trailing stars that stand for
  // nothing.
  return p == pattern.size();
}

// Splits at commas, bars and white space and lowercases, so "Read, git*|run" gives "read", "git*"
// and "run". Runs of separators add no empty pattern, which would match only an empty name.
std::vector<std::u32string> patterns(const std::string& tools) {
  std::vector<std::u32string> out;
  std::u32string current;
  for (char32_t c : TU::codePoints(TU::lowercased(tools))) {
    if (c == U',' || c == U'|' || TU::isWhiteSpace(c)) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string trimmedSpacesAndTabs(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// The limit counts characters rather than bytes, so the cut never splits one in the middle.
std::string hookOutput(const CommandResult& result) {
  const std::string_view trimmed = TU::trimmed(result.output);
  const auto characters = TU::characters(trimmed);
  if (characters.size() <= maxOutputCharacters) return std::string(trimmed);
  std::string cut;
  for (std::size_t i = 0; i < maxOutputCharacters; ++i) cut += characters[i];
  return cut;
}

}  // namespace

std::vector<AgentHook> storedHooks(const sys::SettingsStore& settings) {
  auto data = settings.data(std::string(settingsKey));
  if (!data) return {};
  return AgentHook::decodeList(std::string(data->begin(), data->end()));
}

void storeHooks(sys::SettingsStore& settings, const std::vector<AgentHook>& hooks) {
  auto encoded = AgentHook::encodeList(hooks);
  if (!encoded) return;
  settings.set(std::string(settingsKey), sys::Data(encoded->begin(), encoded->end()));
}

// Both sides are lowercased, so case does not matter, and a pattern must cover the whole name. A
// `tools` text with nothing but separators restricts nothing, like an empty one.
bool matches(const AgentHook& hook, const std::optional<std::string>& tool) {
  const auto list = patterns(hook.tools);
  if (list.empty() || !tool) return true;
  const auto name = TU::codePoints(TU::lowercased(*tool));
  return std::any_of(list.begin(), list.end(), [&](const auto& p) { return wildcardMatches(p, name); });
}

std::vector<AgentHook> hooks(const std::vector<AgentHook>& configured, AgentHook::Event event,
                             const std::optional<std::string>& tool) {
  std::vector<AgentHook> out;
  for (const auto& hook : configured) {
    if (hook.isEnabled && hook.event == event && !trimmedSpacesAndTabs(hook.command).empty() && matches(hook, tool))
      out.push_back(hook);
  }
  return out;
}

// The tool variables are set only when the context has them, so a script can tell a missing value
// from an empty one. Oversized arguments are left out whole, never cut.
std::map<std::string, std::string> environment(const Context& context, const std::filesystem::path& projectDirectory) {
  std::map<std::string, std::string> env;
  auto put = [&env](const char* name, const std::string& value) {
    if (value.find('\0') == std::string::npos) env[name] = value;
  };
  put("ORVANE_HOOK_EVENT", std::string(OrvaneCore::rawValue(context.event)));
  put("ORVANE_PROJECT_DIR", projectDirectory.string());
  if (context.tool) put("ORVANE_TOOL_NAME", *context.tool);
  if (context.path) put("ORVANE_TOOL_PATH", *context.path);
  if (context.command) put("ORVANE_TOOL_COMMAND", *context.command);
  if (context.arguments && context.arguments->size() <= maxArgumentsBytes)
    put("ORVANE_TOOL_ARGUMENTS", *context.arguments);
  return env;
}

// Works on a copy of the runner, so the output cap and variables of this hook do not reach the
// session's own commands. A timeout of 0 becomes 1 s and 900 becomes 300 s.
Invocation invocation(const AgentHook& hook, const Context& context, const std::filesystem::path& projectDirectory,
                      const CommandRunner& runner) {
  Invocation out{runner, hook.command, projectDirectory,
                 std::chrono::seconds(std::clamp<std::int64_t>(hook.timeoutSeconds, 1, 300))};
  out.runner.outputCap = outputCap;
  for (auto& [name, value] : environment(context, projectDirectory)) out.runner.extraEnvironment[name] = value;
  return out;
}

// Takes its arguments by value because the coroutine may still be suspended after the caller's own
// objects are gone.
conc::Task<Outcome> run(AgentHook hook, Context context, std::filesystem::path projectDirectory, CommandRunner runner) {
  auto call = invocation(hook, context, projectDirectory, runner);
  auto result = co_await call.runner.run(call.command, call.folder, call.timeout);
  co_return Outcome{std::move(hook), std::move(result)};
}

bool Outcome::passed() const {
  // The kind is checked as well, since a code of 0 counts only when the process exited by itself.
  return result.ending.kind == sys::ProcessEnding::Kind::exited && result.ending.code == 0;
}

std::string Outcome::endingText() const {
  using Kind = sys::ProcessEnding::Kind;
  switch (result.ending.kind) {
    case Kind::exited: return "exit code " + std::to_string(result.ending.code);
    case Kind::signalled: return "killed by signal " + std::to_string(result.ending.code);
    case Kind::failedToStart: return "could not start: " + result.ending.message;
    case Kind::timedOut: return "timed out after " + std::to_string(hook.timeoutSeconds) + " s";
    case Kind::cancelled: return "stopped";
  }
  return {};
}

// Does not look at passed(); the caller decides whether the outcome blocks.
std::string Outcome::blockMessage() const {
  std::string text = "Blocked by the user's hook `" + hook.command + "` (" + endingText() + ").";
  if (auto output = hookOutput(result); !output.empty()) text += "\n" + output;
  return text;
}

std::optional<std::string> Outcome::afterNote() const {
  auto output = hookOutput(result);
  // Only a hook that passed and printed nothing goes unmentioned; a silent failure still gives a
  // note with its ending.
  if (passed() && output.empty()) return std::nullopt;
  std::string text = "[Hook `" + hook.command + "`: " + endingText() + "]";
  if (!output.empty()) text += "\n" + output;
  return text;
}

}  // namespace AgentKit::AgentHooks
