// The tool table: every built-in tool is served by exactly one group, what
// the session may do with a tool never lets a changing tool slip through as a
// lookup or in plan mode, and the schemas a step offers.
#include <AgentKit/handlers/ToolTable.hpp>
#include <AgentKit/tools/ToolSchemas.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using AgentKit::AgentTool;
using AgentKit::AgentToolName;
using AgentKit::ToolTable;
namespace Names = AgentKit::AgentToolNames;

// A group that serves the given tools and runs nothing.
class ListedTools final : public AgentTool {
 public:
  // Each name becomes one entry whose other member is value-initialised. Nothing is filtered, so a
  // name given twice would be listed twice.
  explicit ListedTools(std::vector<AgentToolName> names) {
    for (AgentToolName name : names) entries_.push_back({name, {}});
  }
  // The span points into entries_, which is filled only in the constructor, so it stays valid as
  // long as the group lives.
  std::span<const Entry> entries() const override { return entries_; }
  conc::Task<std::string> run(AgentKit::ToolContext&) const override { co_return std::string(); }

 private:
  std::vector<Entry> entries_;
};

// An empty list gives a real group that serves no tool. The cases below use that as the app group,
// so it cannot add a repeated tool.
std::unique_ptr<AgentTool> listing(std::vector<AgentToolName> names) {
  return std::make_unique<ListedTools>(std::move(names));
}

TEST(ToolTable, RefusesGroupsThatLeaveOutOrRepeatATool) {
  std::vector<AgentToolName> all(Names::allCases().begin(), Names::allCases().end());
  std::vector<AgentToolName> allButLast(all.begin(), all.end() - 1);
  struct Case {
    const char* what;
    std::vector<std::vector<AgentToolName>> groups;
    bool hasAppTools;
    bool valid;
  };
  // Each refused case breaks one rule. In the last one every tool is served exactly once, so its
  // refusal can come only from the null app group.
  const Case cases[] = {
      {"every tool once", {allButLast, {all.back()}}, true, true},
      {"one left out", {allButLast}, true, false},
      {"one served twice", {all, {AgentToolName::search}}, true, false},
      {"no app tools", {all}, false, false},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because the table takes over the unique_ptrs; the case itself
    // stores only names.
    std::vector<std::unique_ptr<AgentTool>> groups;
    for (const auto& names : c.groups) groups.push_back(listing(names));
    // This moves `groups` out, so it may be called only once per case.
    auto make = [&] { return ToolTable(std::move(groups), c.hasAppTools ? listing({}) : nullptr); };
    if (c.valid) {
      EXPECT_NO_THROW(make()) << c.what;
    } else {
      EXPECT_THROW(make(), std::logic_error) << c.what;
    }
  }
}

TEST(ToolTable, ServesEachToolFromItsGroupAndNoChangingToolAsALookupOrInPlanMode) {
  const ToolTable& table = ToolTable::shared();
  for (AgentToolName tool : Names::allCases()) {
    const auto& traits = table.traits(tool);
    const auto entries = table.tool(tool).entries();
    // The group the table returns must list the tool exactly once. Zero means the table routed to
    // the wrong group, two means the group repeats itself.
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == tool; }), 1)
        << Names::rawValue(tool);
    // Tools that change nothing may have either trait, so only the changing ones are held to the
    // two checks below.
    if (!Names::isChanging(tool)) continue;
    EXPECT_FALSE(traits.lookup) << Names::rawValue(tool);
    EXPECT_FALSE(traits.inPlanMode) << Names::rawValue(tool);
  }
}

AgentKit::AgentPersona scout() {
  return AgentKit::AgentPersona("Scout", "Look around.", std::nullopt, "", std::nullopt, {}, std::nullopt, false,
                                AgentKit::AgentOptions{});
}

TEST(ToolTable, StepSchemasNameTheOfferedAgentsOnlyInExploreAndDelegate) {
  const ToolTable& table = ToolTable::shared();
  for (bool withRisk : {false, true}) {
    // One agent is enough to make the explore and delegate schemas differ from the plain ones
    // checked at the end.
    const AgentKit::ToolOffer offer{.withRisk = withRisk, .subAgents = {scout()}};
    for (AgentToolName tool : Names::allCases()) {
      const auto schema = table.tool(tool).schema(tool, offer);
      // The explore schema takes no risk flag, so the same text is expected in both rounds of the
      // outer loop.
      if (tool == AgentToolName::explore) {
        EXPECT_EQ(schema, AgentKit::ToolSchemas::exploreSchema(offer.subAgents));
      } else if (tool == AgentToolName::delegate) {
        EXPECT_EQ(schema, AgentKit::ToolSchemas::delegateSchema(offer.subAgents, withRisk));
      } else {
        EXPECT_EQ(schema, AgentKit::ToolSchemas::schema(tool, withRisk)) << Names::rawValue(tool);
      }
    }
    // Without agents to name, every schema is the plain one.
    for (AgentToolName tool : {AgentToolName::explore, AgentToolName::delegate})
      EXPECT_EQ(table.tool(tool).schema(tool, {.withRisk = withRisk, .subAgents = {}}),
                AgentKit::ToolSchemas::schema(tool, withRisk));
  }
}

}  // namespace
