/*
 * Pins how a permission policy settles a tool call: run it, ask first, or refuse. Rules sit in
 * ordered layers; a lookup by tool name takes the first layer with a match, and that answer is
 * weighed with tool class, mode, command verdict, risk and allow-list flag into one decision.
 * Building a policy also normalises it, most strongly for beginners, so one test looks at the
 * stored layers directly.
 */
#include <AgentKit/tools/PermissionPolicy.hpp>

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

using namespace AgentKit;

namespace {

ToolRules rules(std::map<std::string, ToolRule> map) { return ToolRules(std::move(map)); }

// Layer order is precedence: the first entry of `layers` is asked first. The allow-list entry
// gives the adding test something to compare; decision() learns about allow-listing through its
// own argument.
PermissionPolicy policy(PermissionMode mode, std::vector<ToolRules> layers = {}, bool beginner = false) {
  return PermissionPolicy(mode, beginner, {"git status"}, std::move(layers));
}

}  // namespace

TEST(PermissionPolicy, RuleLookupAcrossLayers) {
  using R = ToolRule;
  EXPECT_EQ(policy(PermissionMode::ask, {rules({{"write_file", R::allow}}), rules({{"write_file", R::deny}})})
                .rule("write_file"),
            R::allow);
  // Within one layer an exact allow does not shield a tool from a matching wildcard deny.
  auto one = policy(PermissionMode::ask, {rules({{"run_command", R::allow}, {"run_*", R::deny}})});
  EXPECT_EQ(one.rule("run_command"), R::deny);
  // Of two matching patterns the longer wins: git_diff fits both, and `git_d*` (6 characters)
  // beats `git_*` (5), while git_log fits just the shorter one.
  auto longer = policy(PermissionMode::ask, {rules({{"git_*", R::ask}, {"git_d*", R::allow}})});
  EXPECT_EQ(longer.rule("git_diff"), R::allow);
  EXPECT_EQ(longer.rule("git_log"), R::ask);
  // Letter case is ignored for a pattern with a wildcard but counts for a plain name, so `Write_*`
  // finds write_file and `Write_file` finds nothing.
  EXPECT_EQ(policy(PermissionMode::ask, {rules({{"Write_*", R::deny}})}).rule("write_file"), R::deny);
  EXPECT_EQ(policy(PermissionMode::ask, {rules({{"Write_file", R::deny}})}).rule("write_file"), std::nullopt);
  // A layer without a match passes the question on.
  EXPECT_EQ(policy(PermissionMode::ask, {rules({{"search", R::deny}}), rules({{"*", R::ask}})}).rule("glob"), R::ask);
}

TEST(PermissionPolicy, EqualLengthPatternsTieToTheKeyThatSortsFirst) {
  // Many keys of the same length, built through a hash map so that their
  // insertion order says nothing: the answer must not depend on it.
  std::unordered_map<std::string, ToolRule> source;
  for (char c = 'a'; c <= 'z'; ++c) source[std::string("?") + c + "*"] = ToolRule::allow;
  source["?e*"] = ToolRule::allow;
  source["?a*"] = ToolRule::ask;
  source["s?*"] = ToolRule::allow;
  source["r??d*"] = ToolRule::ask;
  source["re??*"] = ToolRule::allow;
  std::map<std::string, ToolRule> sorted(source.begin(), source.end());
  auto p = policy(PermissionMode::ask, {ToolRules(sorted)});
  EXPECT_EQ(p.rule("read_file"), ToolRule::ask);  // "r??d*" and "re??*" tie at 5; "r??d*" sorts first
  EXPECT_EQ(p.rule("save"), ToolRule::ask);       // "?a*" and "s?*" tie at 3; "?a*" sorts first
}

TEST(PermissionPolicy, BeginnerNarrowingAndAddingLayers) {
  // The beginner flag strips whatever would loosen the policy: auto becomes ask, the allow list is
  // emptied, and of the rules just the denials stay. The second layer held a lone ask, so it
  // vanishes and one layer is left.
  auto beginner = PermissionPolicy(
      PermissionMode::auto_, true, {"ls"},
      {rules({{"read_file", ToolRule::allow}, {"delete_file", ToolRule::deny}}), rules({{"search", ToolRule::ask}})});
  EXPECT_EQ(beginner.mode, PermissionMode::ask);
  EXPECT_TRUE(beginner.allowList.empty());
  ASSERT_EQ(beginner.ruleLayers.size(), 1u);
  EXPECT_EQ(beginner.ruleLayers[0].text(), "delete_file=deny");
  EXPECT_TRUE(PermissionPolicy(PermissionMode::ask, true, {}, {rules({{"a", ToolRule::allow}})}).ruleLayers.empty());

  EXPECT_EQ(beginner.adding(ToolRules()), beginner);
  EXPECT_EQ(beginner.adding(rules({{"write_file", ToolRule::allow}})), beginner);
  // Mixed rules are cut down to their denial, and the new layer goes in front of the old one.
  auto withDeny = beginner.adding(rules({{"write_file", ToolRule::allow}, {"glob", ToolRule::deny}}));
  ASSERT_EQ(withDeny.ruleLayers.size(), 2u);
  EXPECT_EQ(withDeny.ruleLayers[0].text(), "glob=deny");

  auto plain = policy(PermissionMode::auto_, {rules({{"write_file", ToolRule::deny}})});
  EXPECT_EQ(plain.adding(ToolRules()), plain);
  // Without the beginner flag the added allow is kept, and as the front layer it overrules the
  // older deny.
  auto added = plain.adding(rules({{"write_file", ToolRule::allow}}));
  EXPECT_EQ(added.rule("write_file"), ToolRule::allow);
  EXPECT_EQ(added.allowList, plain.allowList);
  EXPECT_EQ(
      PermissionPolicy(PermissionMode::ask, false, {}, {ToolRules(), rules({{"", ToolRule::deny}})}).ruleLayers.size(),
      0u);
}

TEST(PermissionPolicy, DecisionTable) {
  using M = PermissionMode;
  using C = ToolClass;
  const auto none = std::optional<CommandVerdict>();
  const auto warn = std::optional<CommandVerdict>(CommandVerdict::ask({"reaches outside"}));
  const auto refuse = std::optional<CommandVerdict>(CommandVerdict::deny("rm -rf /"));
  const auto ok = std::optional<CommandVerdict>(CommandVerdict::allow());
  const auto autoRun = PermissionDecision::automatic();
  const auto askNone = PermissionDecision::ask({});
  const auto askWarn = PermissionDecision::ask({"reaches outside"});
  // A rule's refusal carries the standard message for the tool; a verdict's refusal carries the
  // verdict's own text, as the last row of the table shows.
  const auto denied = PermissionDecision::deny(PermissionPolicy::denialMessage("tool"));
  struct Case {
    M mode;
    C toolClass;
    std::optional<ToolRule> rule;
    std::optional<CommandVerdict> verdict;
    std::optional<CallRisk> risk;
    bool allowListed;
    PermissionDecision expected;
  };
  // Rows that differ in one field show what that field does. In auto mode an exec call with an
  // allow verdict runs if allow-listed and asks if not; in modelDecides it runs at low risk off
  // the list and at high risk on it. A warning makes exec ask even under an allow rule, yet does
  // not stop a plain write in auto mode. A destructive write still asks in auto mode with an allow
  // rule.
  const Case cases[] = {
      // By class and mode, no rule.
      {M::ask, C::read, {}, none, {}, false, autoRun},
      {M::auto_, C::read, {}, none, {}, false, autoRun},
      {M::modelDecides, C::read, {}, none, {}, false, autoRun},
      {M::ask, C::write, {}, warn, {}, false, askWarn},
      {M::auto_, C::write, {}, warn, {}, false, autoRun},
      {M::modelDecides, C::write, {}, none, {}, false, autoRun},
      {M::ask, C::writeDestructive, {}, none, {}, false, askNone},
      {M::auto_, C::writeDestructive, {}, warn, {}, true, askWarn},
      {M::modelDecides, C::writeDestructive, {}, none, CallRisk::low, true, askNone},
      {M::ask, C::exec, {}, warn, CallRisk::low, true, askWarn},
      {M::auto_, C::exec, {}, warn, {}, true, askWarn},
      {M::modelDecides, C::exec, {}, warn, CallRisk::low, true, askWarn},
      {M::ask, C::exec, {}, ok, CallRisk::low, true, askNone},
      {M::auto_, C::exec, {}, ok, {}, true, autoRun},
      {M::auto_, C::exec, {}, ok, CallRisk::low, false, askNone},
      {M::modelDecides, C::exec, {}, ok, CallRisk::low, false, autoRun},
      {M::modelDecides, C::exec, {}, ok, CallRisk::high, true, autoRun},
      {M::modelDecides, C::exec, {}, none, CallRisk::high, false, askNone},
      {M::modelDecides, C::exec, {}, none, {}, false, askNone},
      // Rules come before the mode.
      {M::ask, C::write, ToolRule::allow, none, {}, false, autoRun},
      {M::auto_, C::writeDestructive, ToolRule::allow, none, {}, false, askNone},
      {M::auto_, C::exec, ToolRule::allow, warn, {}, false, askWarn},
      {M::ask, C::exec, ToolRule::allow, ok, {}, false, autoRun},
      {M::auto_, C::read, ToolRule::ask, none, {}, false, askNone},
      {M::modelDecides, C::exec, ToolRule::ask, warn, CallRisk::low, true, askWarn},
      {M::auto_, C::read, ToolRule::deny, none, {}, false, denied},
      // A verdict's refusal wins over everything.
      {M::auto_, C::exec, ToolRule::allow, refuse, CallRisk::low, true, PermissionDecision::deny("rm -rf /")},
  };
  for (const auto& c : cases) {
    std::vector<ToolRules> layers;
    // A row without a rule gets no layer at all, so the lookup finds nothing and the mode decides.
    if (c.rule) layers.push_back(rules({{"tool", *c.rule}}));
    auto p = policy(c.mode, layers);
    EXPECT_EQ(p.decision(c.toolClass, "tool", c.verdict, c.risk, c.allowListed), c.expected)
        << "mode " << PermissionModes::rawValue(c.mode) << " class " << rawValue(c.toolClass) << " rule "
        << (c.rule ? rawValue(*c.rule) : "none");
  }
  // Without a tool name no rule is consulted.
  auto denyAll = policy(PermissionMode::auto_, {rules({{"*", ToolRule::deny}})});
  // The `*` deny would match any name, so an automatic run here shows that the lookup was skipped.
  EXPECT_EQ(denyAll.decision(ToolClass::write, std::nullopt, none, {}, false), autoRun);
  EXPECT_EQ(denyAll.decision(ToolClass::write, "edit_file", none, {}, false),
            PermissionDecision::deny("The user's settings don't allow edit_file; it was not run. Do the task another "
                                     "way, or tell the user what you could not do."));
}

TEST(PermissionPolicy, ModeRawValues) {
  for (auto mode : PermissionModes::allCases)
    EXPECT_EQ(PermissionModes::fromRawValue(PermissionModes::rawValue(mode)), mode);
  EXPECT_EQ(PermissionModes::rawValue(PermissionMode::modelDecides), "modelDecides");
  EXPECT_EQ(PermissionModes::fromRawValue("Auto"), std::nullopt);
}
