// Feeds arbitrary command lines to the shell reader, the capability statement
// and the safe rules: they must return or throw ShellParseError, never crash,
// hang or recurse without bound.
#include <AgentKit/shell/SafeRuleSet.hpp>
#include <AgentKit/shell/ShellCapability.hpp>
#include <AgentKit/shell/ShellCommand.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  try {
    (void)AgentKit::ShellCommand::parse(line);
  } catch (const AgentKit::ShellParseError&) {}
  auto capability = AgentKit::ShellCapability::analyze(line);
  (void)capability.summary();
  static const AgentKit::SafeRuleSet rules({"make test"});
  for (const auto& call : capability.commands) (void)rules.allows(call);
  (void)AgentKit::SafeRuleSet::isSafeSedScript(line);
  return 0;
}
