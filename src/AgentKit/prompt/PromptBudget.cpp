/*
 * Measures how much of a context window the fixed texts of a persona take. Parts::make builds
 * those texts: the system prompt through AgentPrompt::build, the tool schemas as JSON lines, and
 * the skills. make or measure then turns them into token counts, which level and summary describe.
 * make lets an exception from its counter through, while measure awaits one text after another and
 * falls back to estimate. Memory arrives as a token count and is passed along uncounted.
 */
#include <AgentKit/prompt/PromptBudget.hpp>

#include <AgentKit/agents/AgentPersona.hpp>
#include <AgentKit/project/ProjectRoot.hpp>
#include <AgentKit/prompt/AgentPrompt.hpp>
#include <AgentKit/tools/ToolSchemas.hpp>
#include <EngineKit/JSONValue.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <charconv>
#include <filesystem>

namespace AgentKit {

namespace {

// The "function"/"name" of a well-formed tool schema.
std::optional<std::string> schemaName(const EngineKit::JSONValue& schema) {
  // Checks the type at each step down, so a malformed schema yields nullopt and is skipped by keep
  // instead of throwing.
  const auto* object = schema.objectValue();
  if (!object) return std::nullopt;
  auto function = object->find("function");
  if (function == object->end() || !function->second.objectValue()) return std::nullopt;
  const auto& members = *function->second.objectValue();
  auto name = members.find("name");
  if (name == members.end() || !name->second.stringValue()) return std::nullopt;
  return *name->second.stringValue();
}

// A schema that cannot be encoded yields nullopt, and keep then leaves out that one line.
std::optional<std::string> compactJSON(const EngineKit::JSONValue& schema) {
  try {
    // Keys sorted, whatever order the schema's author wrote them in.
    OrvaneCore::JSONEncoder encoder;
    encoder.sortedKeys = true;
    return encoder.text(EngineKit::toJSON(schema, encoder));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// 980 stays "980", and 3400 becomes "3.4k".
std::string thousands(std::int64_t value) {
  if (value < 1000) return std::to_string(value);
  char buffer[64];
  // Always a full stop, whatever the locale.
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value) / 1000.0, std::chars_format::fixed, 1);
  return std::string(buffer, ec == std::errc() ? end : buffer) + "k";
}

}  // namespace

PromptBudget::Parts PromptBudget::Parts::make(const std::optional<AgentPersona>& persona,
                                              const std::optional<ProjectRoot>& givenRoot, std::string_view skills,
                                              const std::vector<EngineKit::JSONValue>& externalTools,
                                              std::int64_t memoryTokens, bool shell, bool compact) {
  // A copy, because the temporary folder may stand in for a missing root. If that fails too, root
  // stays empty and the system text is the persona's instructions alone.
  std::optional<ProjectRoot> root = givenRoot;
  if (!root) {
    try {
      root.emplace(std::filesystem::temp_directory_path());
    } catch (const std::exception&) {}
  }
  const std::string personaText = persona ? persona->instructionsPrompt() : std::string();

  Parts parts;
  if (root) {
    AgentPrompt::Inputs inputs{.root = *root};
    inputs.shellEnabled = shell;
    inputs.compact = compact;
    inputs.persona = persona;
    // delegate is left out here and again in keep, so the tool names in the prompt agree with the
    // definitions that are counted.
    inputs.excludedTools = {AgentToolName::delegate};
    parts.system = AgentPrompt::build(inputs);
    if (persona) parts.system += "\n\n" + personaText;
  } else {
    parts.system = personaText;
  }

  std::vector<std::string> lines;
  // A built-in schema must carry a known tool name; an external one skips that test, since its
  // name need not be in the enum. Both must be allowed by the persona, if there is one.
  auto keep = [&](const EngineKit::JSONValue& schema, bool builtIn) {
    auto name = schemaName(schema);
    if (!name) return;
    if (builtIn) {
      auto tool = AgentToolNames::fromRawValue(*name);
      if (!tool || *tool == AgentToolName::delegate) return;
    }
    if (persona && !persona->allowsTool(*name)) return;
    if (auto text = compactJSON(schema)) lines.push_back(std::move(*text));
  };
  for (auto tool : ToolSchemas::availableTools(shell, false, compact)) keep(ToolSchemas::schema(tool, false), true);
  for (const auto& schema : externalTools) keep(schema, false);
  for (std::size_t i = 0; i < lines.size(); ++i) parts.tools += (i ? "\n" : "") + lines[i];

  // The skills text counts only when the persona may call read_skill, just as memory counts only
  // with the memory ability.
  if (!persona || persona->allowsTool("read_skill")) parts.skills = std::string(skills);
  std::int64_t memory = !persona || persona->options.allows(AgentAbility::memory) ? memoryTokens : 0;
  // Clamped at 0 so that a negative count cannot lower the total.
  parts.memoryTokens = std::max<std::int64_t>(memory, 0);
  return parts;
}

// Adding 3 before the integer division rounds up: 0 characters give 0, 4 give 1 and 5 give 2.
std::int64_t PromptBudget::estimate(const std::string& text) {
  const auto characters = static_cast<std::int64_t>(OrvaneCore::TextUnits::characterCount(text));
  return (characters + 3) / 4;
}

// The braces fill the fields by position, so reordering the members of PromptBudget would silently
// swap the counts.
PromptBudget PromptBudget::make(const Parts& parts, const Count& count) {
  auto measured = [&](const std::string& text) -> std::int64_t { return text.empty() ? 0 : count(text); };
  return PromptBudget{measured(parts.system), measured(parts.tools), measured(parts.skills), parts.memoryTokens};
}

// Both parameters are taken by value so that they live in the coroutine's frame; references could
// dangle once it suspends.
conc::Task<PromptBudget> PromptBudget::measure(Parts parts, AsyncCount count) {
  PromptBudget budget;
  budget.memoryTokens = parts.memoryTokens;
  // The two arrays run in parallel: entry i of texts is counted into entry i of fields, so they
  // must keep the same order.
  std::int64_t* fields[] = {&budget.systemTokens, &budget.toolTokens, &budget.skillsTokens};
  const std::string* texts[] = {&parts.system, &parts.tools, &parts.skills};
  for (int i = 0; i < 3; ++i) {
    if (texts[i]->empty()) continue;
    std::optional<std::int64_t> counted;
    try {
      counted = co_await count(*texts[i]);
    } catch (const std::exception&) {}
    *fields[i] = counted ? *counted : estimate(*texts[i]);
  }
  co_return budget;
}

// A context length of 0 or less gives high and avoids the division. Boundaries belong to the upper
// level: with a length of 10,000, a total of 1,499 is low, 1,500 is medium and 3,500 is high.
PromptBudget::Level PromptBudget::level(std::int64_t contextLength) const {
  if (contextLength <= 0) return Level::high;
  const double ratio = static_cast<double>(total()) / static_cast<double>(contextLength);
  if (ratio < 0.15) return Level::low;
  if (ratio < 0.35) return Level::medium;
  return Level::high;
}

std::string PromptBudget::summary() const {
  std::string text = "instructions " + thousands(systemTokens) + " · tools " + thousands(toolTokens);
  if (skillsTokens > 0) text += " · skills " + thousands(skillsTokens);
  if (memoryTokens > 0) text += " · memory " + thousands(memoryTokens);
  return text;
}

std::string_view PromptBudget::rawValue(Level level) {
  switch (level) {
    case Level::low: return "low";
    case Level::medium: return "medium";
    case Level::high: return "high";
  }
  return {};
}

// Goes through rawValue, so the two directions cannot drift apart. The match is exact: "low" is
// found, "Low" is not.
std::optional<PromptBudget::Level> PromptBudget::levelFromRawValue(std::string_view text) {
  for (auto level : {Level::low, Level::medium, Level::high})
    if (rawValue(level) == text) return level;
  return std::nullopt;
}

std::string_view PromptBudget::label(Level level) {
  switch (level) {
    case Level::low: return "Low";
    case Level::medium: return "Medium";
    case Level::high: return "High";
  }
  return {};
}

}  // namespace AgentKit
