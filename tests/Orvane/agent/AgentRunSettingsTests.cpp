// The run settings of an agent turn, the user's tool rules and a project's
// approved commands, the usable web-search sources, and which models may run
// the coding agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/session/AgentSession.hpp>
#include <OrvaneCore/text/ByteSize.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/agent/AgentTurnTypes.hpp>

#include "AgentTurnFixture.hpp"

namespace agentturntest {

using AgentKit::ShellMode;
using AgentKit::ToolRule;
using AgentKit::ToolRules;
using DocKit::WebSearchProvider;
using DocKit::WebSearchSource;
using Orvane::AgentRunSettings;

// Builds a loaded model by hand, with no engine process behind it. The port appears again in the
// base URL of the run settings, and the llama flag picks between llama.cpp and MLX, which decides
// whether a grammar is offered.
EngineKit::LoadedModel servedModel(const std::string& id, std::int64_t context, bool llama = true) {
  EngineKit::LoadedModel m;
  m.request.modelID = OrvaneCore::OrvaneModelID(id);
  m.request.contextLength = context;
  m.engine.id = llama ? OrvaneCore::EngineID::llamaCpp : OrvaneCore::EngineID::mlx;
  m.port = 4321;
  return m;
}

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the caller goes on to read it.
void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Each call draws a new random id, so two sources from the same provider are different sources.
// Copy a source to keep its id.
WebSearchSource searchSource(WebSearchProvider provider, bool enabled = true) {
  WebSearchSource s;
  s.id = OrvaneCore::UUID::random();
  s.provider = provider;
  s.enabled = enabled;
  return s;
}

TEST(AgentRunSettings, ModelProfilesFollowTheLibraryAndTheOnDeviceModelIsFixed) {
  TurnFixture f;
  auto& s = *f.state;
  // Registers a chat model whose size and tool support are the values that the profiles below
  // depend on. The id doubles as the name and the folder, and it is what servedModel must be given
  // to find the entry.
  auto add = [&](const std::string& id, std::uint64_t size, bool tools) {
    StorageKit::LocalModel m;
    m.id = id;
    m.displayName = id;
    m.rootPath = (f.folder.path() / id).string();
    m.sizeBytes = size;
    m.capabilities.chat = true;
    m.capabilities.toolCalling = tools;
    m.addedAt = std::chrono::system_clock::now();
    f.library->registerModel(m);
  };
  // The first two sizes lie one byte apart on either side of 3,000,000,000, the point where a
  // model stops being compact for its size.
  add("under", 2'999'999'999, true);
  add("at", 3'000'000'000, true);
  add("notools", 8'000'000'000, false);
  // Brings the registered models into the state before the first profile is asked for.
  f.run(s.flows().library.refreshLibrary());

  using Style = AgentKit::ToolCallStyle;
  struct Case {
    const char* name;
    EngineKit::LoadedModel model;
    Style style;
    bool compact;
    bool grammar;
  };
  auto apple = EngineKit::LoadedModel::appleFoundation(4096);
  // Three things make a profile compact here: a file under 3,000,000,000 bytes, a context of
  // 8,192, or text tool calls, as “notools” shows with 8 GB and a context of 32,768. A model that
  // the library does not know has no size to judge by and is not compact. A grammar goes with text
  // calls on llama.cpp, not on MLX.
  const std::vector<Case> cases{
      {"2,999,999,999 bytes", servedModel("under", 16'384), Style::native, true, false},
      {"3,000,000,000 bytes", servedModel("at", 16'384), Style::native, false, false},
      {"short context", servedModel("at", 8'192), Style::native, true, false},
      {"outside the library", servedModel("elsewhere", 16'384), Style::native, false, false},
      {"no tool calls: text, grammar with llama.cpp", servedModel("notools", 32'768), Style::text, true, true},
      {"no tool calls on MLX: no grammar", servedModel("notools", 32'768, false), Style::text, true, false},
      {"the on-device model", apple, Style::native, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto profile = s.flows().agent.agentModelProfile(c.model);
    EXPECT_EQ(profile.toolCallStyle, c.style);
    EXPECT_EQ(profile.compact, c.compact);
    EXPECT_EQ(profile.grammar, c.grammar);
  }
  // Forcing text calls in power mode changes every model but the on-device one.
  f.settings.mode.set(Orvane::AppMode::power);
  // “under” had native calls in the table, so the text style below comes from this choice. The
  // on-device model ignores it and keeps its fixed profile.
  f.settings.agentTextToolCalls.set(AgentKit::AgentModelProfile::Choice::on);
  EXPECT_EQ(s.flows().agent.agentModelProfile(servedModel("under", 16'384)).toolCallStyle, Style::text);
  const auto fixed = s.flows().agent.agentModelProfile(apple);
  EXPECT_EQ(fixed.toolCallStyle, Style::native);
  EXPECT_TRUE(fixed.compact);
  EXPECT_FALSE(fixed.grammar);
  EXPECT_TRUE(s.flows().agent.agentRunSettings(apple).appleFoundation);
}

TEST(AgentRunSettings, ModesShellModesAndTheSignature) {
  TurnFixture f;
  auto& s = *f.state;
  const auto model = servedModel("m", 8192);
  // These values are stored while no mode is set. Beginner mode must ignore them, and the same
  // values must take effect further down once power mode is on, with nothing stored again in
  // between.
  f.settings.temperature.set(0.2);
  f.settings.agentDelegation.set(true);
  f.settings.agentReadOtherSessions.set(true);
  AgentKit::AgentHook hook;
  hook.command = "true";
  hook.isEnabled = true;
  f.settings.agentHooks.set({hook});

  // Beginner mode (no mode set).
  auto beginner = s.flows().agent.agentRunSettings(model);
  EXPECT_TRUE(beginner.isBeginner);
  // The fixed beginner temperature, not the stored 0.2.
  EXPECT_DOUBLE_EQ(beginner.temperature, 0.7);
  EXPECT_FALSE(beginner.allowReadOtherSessions);
  EXPECT_FALSE(beginner.delegation);
  EXPECT_TRUE(beginner.hooks.empty());
  EXPECT_EQ(beginner.shellMode, ShellMode::ask);
  // Made from the port that servedModel sets.
  EXPECT_EQ(beginner.baseURL, "http://127.0.0.1:4321");
  EXPECT_EQ(beginner.toolRules.size(), 3u);
  // Two parts joined by a bar, first the web sources and then memory. Both are off here.
  EXPECT_EQ(beginner.externalToolsSignature, "web-off|no-memory");

  // Without a controller: a project default of allow_all gives the fallback,
  // auto_review stays for a power user; a project that does not allow coding
  // turns the shell off.
  f.settings.mode.set(Orvane::AppMode::power);
  ChatKit::StoredProject project(OrvaneCore::UUID::random(), "P", (f.folder.path() / "p").string(),
                                 std::chrono::system_clock::now());
  struct Case {
    const char* name;
    std::string projectDefault;
    Orvane::AgentPermissionMode permission;
    bool allowCoding;
    ShellMode expected;
  };
  // No controller is passed, so there is no session whose shell mode could apply, and the project
  // default decides. allow_all is never taken over as it is: it becomes ask or autoReview
  // according to the permission mode, and an unknown text becomes ask. auto_review holds even when
  // the permission is ask. A project without coding gives off, whatever the other two say.
  const std::vector<Case> cases{
      {"allow_all, ask", "allow_all", Orvane::AgentPermissionMode::ask, true, ShellMode::ask},
      {"allow_all, model decides", "allow_all", Orvane::AgentPermissionMode::modelDecides, true, ShellMode::autoReview},
      {"auto_review kept", "auto_review", Orvane::AgentPermissionMode::ask, true, ShellMode::autoReview},
      {"unknown default", "sometimes", Orvane::AgentPermissionMode::ask, true, ShellMode::ask},
      {"no coding", "allow_all", Orvane::AgentPermissionMode::modelDecides, false, ShellMode::off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh settings for each case, so that no default or rule carries over from the case before.
    ChatKit::ProjectSettings ps;
    ps.defaultShellMode = c.projectDefault;
    ps.safeRules = {"git status"};
    project.setProjectSettings(ps);
    project.allowCoding = c.allowCoding;
    f.settings.agentPermissionMode.set(c.permission);
    const auto r = s.flows().agent.agentRunSettings(model, nullptr, project);
    EXPECT_EQ(r.shellMode, c.expected);
    EXPECT_EQ(r.safeRules, std::vector<std::string>{"git status"});
  }
  // The loop left “git status” in the settings. Text that is not JSON must give the defaults, with
  // no safe rules, and must not throw.
  project.settings = "{not json";
  EXPECT_TRUE(s.flows().agent.agentRunSettings(model, nullptr, project).safeRules.empty())
      << "undecodable settings: defaults";

  // The stored 0.2, the hook, delegation and reading other sessions now count, since the mode is
  // power.
  auto power = s.flows().agent.agentRunSettings(model);
  EXPECT_FALSE(power.isBeginner);
  EXPECT_DOUBLE_EQ(power.temperature, 0.2);
  EXPECT_TRUE(power.delegation && power.allowReadOtherSessions);
  EXPECT_EQ(power.hooks.size(), 1u);

  // One usable DuckDuckGo source and memory on.
  f.settings.webSearchChain.set({searchSource(WebSearchProvider::duckDuckGo)});
  f.settings.memoryEnabled.set(true);
  f.settings.historyEnabled.set(true);
  // The helper makes a source with another id, but the signature carries the display name, so the
  // texts still match.
  EXPECT_EQ(s.flows().agent.externalToolsSignature(),
            searchSource(WebSearchProvider::duckDuckGo).displayName() + "|memory");

  // The same inputs give equal settings; one changed setting does not.
  const auto before = s.flows().agent.agentRunSettings(model);
  EXPECT_EQ(before, s.flows().agent.agentRunSettings(model));
  // The changes are not undone, so they add up. Each case therefore takes its own old settings
  // just before the change and compares one step at a time. The last one has an effect because the
  // DuckDuckGo source set above is still in the chain.
  const std::vector<std::pair<const char*, std::function<void()>>> changes{
      {"environment",
       [&] {
         f.settings.agentEnvironment.set({{"A", "1"}});
       }},
      {"sandbox", [&] { f.settings.agentSandbox.set(!f.settings.agentSandbox()); }},
      {"global rules",
       [&] {
         // No agent name means the rules that apply to all agents.
         s.flows().agent.setToolRules(ToolRules({{"read_file", ToolRule::deny}}), std::nullopt);
       }},
      {"delegation limits",
       [&] {
         auto limits = f.settings.agentDelegationLimits();
         limits.maxTurns += 1;
         f.settings.agentDelegationLimits.set(limits);
       }},
      {"web sources", [&] { f.settings.webSearchChain.set({}); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const auto old = s.flows().agent.agentRunSettings(model);
    change();
    EXPECT_NE(old, s.flows().agent.agentRunSettings(model));
  }
}

TEST(AgentRunSettings, TheUsersDenyWinsOverAnAgentFilesAllow) {
  TurnFixture f;
  auto& s = *f.state;
  ::setenv("XDG_DATA_HOME", (f.folder.path() / "data").c_str(), 1);
  // The file uses the short names bash and read, while the rules checked below are called
  // run_command and read_file, so the approvals must be matched across both spellings.
  writeText(AgentKit::CustomAgentLibrary::defaultUserURL() / "builder.md",
            "---\napprovals: bash=allow, read=allow\n---\nBuild things.");
  f.settings.skillSourcesEnabled.set({"Orvane"});
  // Stored under “Builder” although the file is builder.md, so the rules must be found whatever
  // the case of the name.
  s.flows().agent.setToolRules(ToolRules({{"run_command", ToolRule::deny}}), "Builder");

  auto controller = f.session();
  // This library is built directly over the folder and knows nothing of the state's rules. The
  // persona therefore still allows the command, and the deny seen below can only come from
  // agentRunSettings.
  const auto agent = AgentKit::CustomAgentLibrary{AgentKit::CustomAgentLibrary::defaultUserURL(),
                                                  std::nullopt,
                                                  f.folder.path(),
                                                  {AgentKit::CustomCommand::Source::user}}
                         .agent("builder");
  ASSERT_TRUE(agent);
  controller->persona.set(agent->persona());
  const auto r = s.flows().agent.agentRunSettings(servedModel("m", 8192), controller);
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(r.persona);
  EXPECT_EQ(r.persona->approvals.rule("run_command"), ToolRule::deny);
  // The user has no rule for reading, so the file's own allow stays. The two sets are merged rule
  // by rule and the user's set does not replace the file's.
  EXPECT_EQ(r.persona->approvals.rule("read_file"), ToolRule::allow);
  // The merged approvals of the persona are the first of the rule layers, so the layers and the
  // persona must agree.
  EXPECT_EQ(r.toolRules[0], r.persona->approvals);
  ASSERT_EQ(r.subAgents.size(), 1u);
  // The same agent is also offered as a sub-agent. The user's deny has to hold there too, or
  // handing the work to a sub-agent would get round it.
  EXPECT_EQ(r.subAgents[0].approvals.rule("run_command"), ToolRule::deny);
}

TEST(AgentToolRules, StoredPerAgentInAnyCaseAndUndoneWithTheSession) {
  TurnFixture f;
  auto& s = *f.state;
  s.flows().agent.setToolRules(ToolRules({{"write_file", ToolRule::allow}}), "Reviewer");
  EXPECT_EQ(s.flows().agent.toolRules("reviewer").rule("write_file"), ToolRule::allow);
  // Looks at the stored dictionary itself, because toolRules would find the entry under either
  // spelling. The key must be the lowercase name, or one agent could end up with several entries.
  auto stored = f.defaults.dictionary("orvane.agent.agentToolRules");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 1u);
  EXPECT_TRUE(stored->contains("reviewer"));
  s.flows().agent.setToolRules(ToolRules{}, "REVIEWER");
  stored = f.defaults.dictionary("orvane.agent.agentToolRules");
  // Both a missing dictionary and an empty one are accepted as the removed entry.
  EXPECT_TRUE(!stored || stored->empty()) << "empty rules remove the entry";

  // Unknown rule texts are dropped when read.
  f.settings.agentToolRules.set({{"read_file", "allow"}, {"bash", "sometimes"}});
  EXPECT_EQ(s.flows().agent.toolRules(std::nullopt).text(), "read_file=allow");

  // The undo of always-allow restores the stored rules; with no session it
  // changes nothing else, and it outlives the controller.
  auto controller = f.session();
  const ToolRules before({{"read_file", ToolRule::ask}});
  s.flows().agent.setToolRules(ToolRules({{"read_file", ToolRule::allow}}), std::nullopt);
  // The undo carries the earlier rules with it. It is made while the session is alive and is
  // called twice, once with the session and once after it has gone.
  auto undo = s.flows().agent.undoAlwaysAllow(before, std::nullopt, "read_file", controller);
  undo();
  EXPECT_EQ(s.flows().agent.toolRules(std::nullopt), before);
  s.flows().agent.setToolRules(ToolRules({{"read_file", ToolRule::allow}}), std::nullopt);
  // Shutting down, clearing the fixture's list and dropping the local pointer give up the
  // references held here. Running the main loop lets work that is still queued finish before the
  // undo is called again.
  controller->shutDown();
  f.controllers.clear();
  controller.reset();
  f.main.runUntilIdle();
  undo();
  // The undo may queue work for the session that has gone, so the loop runs once more before the
  // rules are checked.
  f.main.runUntilIdle();
  EXPECT_EQ(s.flows().agent.toolRules(std::nullopt), before);
}

TEST(AgentToolRules, ApprovedCommandsAreKeptOnceAndForgotten) {
  TurnFixture f;
  auto& s = *f.state;
  auto controller = f.session();
  // A copy from before the commands are remembered. The checks below fetch the project again
  // instead of reading this one.
  auto project = *s.flows().agent.project(*controller);
  f.run(s.flows().agent.rememberApprovedCommand("make test", project));
  f.run(s.flows().agent.rememberApprovedCommand("make test", project));
  f.run(s.flows().agent.rememberApprovedCommand("git diff", project));
  // The repeated “make test” is dropped, and the commands stand in the order in which they were
  // first approved.
  EXPECT_EQ(s.flows().agent.project(*controller)->projectSettings().approvedCommands,
            (std::vector<std::string>{"make test", "git diff"}));
  // The approved commands reach the run through the project that is passed in, so it has to be the
  // freshly fetched one.
  EXPECT_EQ(s.flows()
                .agent.agentRunSettings(servedModel("m", 8192), controller, s.flows().agent.project(*controller))
                .savedApprovals.size(),
            2u);
  f.run(s.flows().agent.forgetApprovedCommands(project));
  EXPECT_TRUE(s.flows().agent.project(*controller)->projectSettings().approvedCommands.empty());
  // The store is asked as well, so the commands are gone from what was saved and not just from the
  // state's own list.
  EXPECT_TRUE(f.store->project(project.id)->projectSettings().approvedCommands.empty());
}

TEST(WebSearchSources, UsableSourcesInOrderWithKeysAndDisabledOnesUnread) {
  std::map<std::string, std::string> stored;
  std::vector<std::string> reads;
  // Stands in for the secret store. It notes each account asked for, which lets the test show that
  // one was never read, and it reports an empty key the same way as a missing one.
  const Orvane::SecretReader reader = [&](const std::string& account) -> std::optional<std::string> {
    reads.push_back(account);
    const auto found = stored.find(account);
    if (found == stored.end() || found->second.empty()) return std::nullopt;
    return found->second;
  };
  auto duck = searchSource(WebSearchProvider::duckDuckGo);
  auto brave = searchSource(WebSearchProvider::brave);
  auto searx = searchSource(WebSearchProvider::searxng);
  searx.baseURL = "http://search.local:8080";
  auto tavily = searchSource(WebSearchProvider::tavily, false);
  // Keys are looked up by account, “web_search.” followed by the provider. The disabled Tavily
  // source has a key too, so it is left out for being disabled and not for lack of a key.
  stored["web_search.brave"] = "key-b";
  stored["web_search.tavily"] = "key-t";

  // DuckDuckGo goes in first and comes out last, while Brave and SearXNG keep their order. The
  // keys hold Brave alone, because the other two are usable without one.
  auto usable = Orvane::usableWebSearchSources({duck, brave, tavily, searx}, reader);
  ASSERT_TRUE(usable);
  ASSERT_EQ(usable->sources.size(), 3u);
  EXPECT_EQ(usable->sources[0].id, brave.id);
  EXPECT_EQ(usable->sources[1].id, searx.id);
  EXPECT_EQ(usable->sources[2].id, duck.id) << "DuckDuckGo moves behind the others";
  EXPECT_EQ(usable->keys, (std::map<OrvaneCore::UUID, std::string>{{brave.id, "key-b"}}));
  EXPECT_EQ(std::count(reads.begin(), reads.end(), "web_search.tavily"), 0) << "a disabled source is not read";

  struct Case {
    const char* name;
    WebSearchSource source;
    bool usable;
  };
  // The three copies differ from the working source in the address alone, so the address decides
  // each result: http and https are accepted, ftp and a bare host name are not.
  auto noScheme = searx, ftp = searx, https = searx;
  noScheme.baseURL = "search.local";
  ftp.baseURL = "ftp://search.local";
  https.baseURL = "https://search.local";
  auto custom = searchSource(WebSearchProvider::custom), emptyTemplate = custom;
  custom.custom = DocKit::CustomSearchSpec{};
  custom.custom->urlTemplate = "https://api.local/?q={query}";
  emptyTemplate.custom = DocKit::CustomSearchSpec{};
  auto emptyKey = searchSource(WebSearchProvider::serper);
  // The account exists but its key is empty. The reader gives nothing for it, so the source counts
  // as having no key.
  stored["web_search.serper"] = "";
  const std::vector<Case> cases{
      {"SearXNG without a scheme", noScheme, false},
      {"SearXNG over ftp", ftp, false},
      {"SearXNG over https", https, true},
      {"custom with a template", custom, true},
      {"custom without a template", emptyTemplate, false},
      {"a key that is empty", emptyKey, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<OrvaneCore::UUID, std::string> keys;
    EXPECT_EQ(Orvane::isUsable(c.source, keys, reader), c.usable);
    // A source that is refused must not leave a key behind, and the two usable ones here need
    // none.
    EXPECT_TRUE(keys.empty());
  }
  // One source fails for its empty key, one for being disabled and one for its address. The result
  // is then no value at all, so a caller does not have to test for an empty list as well.
  EXPECT_EQ(Orvane::usableWebSearchSources({emptyKey, tavily, noScheme}, reader), std::nullopt) << "none, not empty";
}

TEST(CodingModels, CapabilitiesReadinessAndTheLatestModel) {
  TurnFixture f;
  auto& s = *f.state;
  auto model = [](bool chat, bool coding, bool tools, bool embeddings) {
    StorageKit::LocalModel m;
    m.capabilities.chat = chat;
    m.capabilities.coding = coding;
    m.capabilities.toolCalling = tools;
    m.capabilities.embeddings = embeddings;
    return m;
  };
  struct Case {
    const char* name;
    StorageKit::LocalModel m;
    bool beginner;
    bool power;
  };
  // Beginner mode asks for chat together with coding or tools; power mode is content with plain
  // chat. An embeddings model is refused in both, even with all the other capabilities, and so is
  // a model without chat.
  const std::vector<Case> cases{
      {"tools", model(true, false, true, false), true, true},
      {"coding", model(true, true, false, false), true, true},
      {"plain chat", model(true, false, false, false), false, true},
      {"chat and embeddings", model(true, true, true, true), false, false},
      {"no chat", model(false, true, true, false), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unset mode behaves as beginner mode.
    f.settings.mode.set(std::nullopt);
    EXPECT_EQ(s.flows().agent.isCodingCapable(c.m), c.beginner);
    f.settings.mode.set(Orvane::AppMode::power);
    EXPECT_EQ(s.flows().agent.isCodingCapable(c.m), c.power);
  }
  f.settings.mode.set(std::nullopt);

  EXPECT_EQ(s.flows().agent.codingUnavailableReason(), "Load a coding model first.");
  s.models.loadedModels.set({EngineKit::LoadedModel::appleFoundation(4096)});
  s.models.chatModelID.set(OrvaneCore::OrvaneModelID(std::string(EngineKit::LoadedModel::appleFoundationModelID)));
  EXPECT_EQ(s.flows().agent.codingReadiness(), Orvane::CodingReadiness::needsDownloadedModel);
  EXPECT_EQ(
      s.flows().agent.codingUnavailableReason(),
      "Coding needs a downloaded model. The on-device model can chat and work with documents, but not run code in "
      "a project.");
  // This model is loaded and chosen but not in the library, so nothing marks it as able to code.
  // The reason changes from loading a model to picking another one.
  s.models.loadedModels.set({servedModel("elsewhere", 8192)});
  s.models.chatModelID.set(OrvaneCore::OrvaneModelID("elsewhere"));
  EXPECT_EQ(s.flows().agent.codingUnavailableReason(),
            "Pick a coding model to work in a project. Models marked \u201CTools\u201D can edit files and run "
            "commands.");

  // The latest coding model: the later time wins, the first of equal dates,
  // and a model whose file is gone is never offered.
  const auto now = std::chrono::system_clock::now();
  // The variable names do not follow the ids: b holds model “a”, middle holds “b” and last holds
  // “c”.
  const auto b = f.addModel("a", "A"), middle = f.addModel("b", "B"), last = f.addModel("c", "C");
  // “a” is the oldest, and the other two share one time, which sets up the tie.
  f.library->markUsed("a", now - 2h);
  f.library->markUsed("b", now - 1h);
  f.library->markUsed("c", now - 1h);
  f.run(s.flows().library.refreshLibrary());
  // The order of the library list is not assumed. The expected winner of the tie is whichever of
  // the two the list has first.
  std::string firstOfEqual;
  for (const auto& m : s.models.libraryModels())
    if (firstOfEqual.empty() && (m.id == "b" || m.id == "c")) firstOfEqual = m.id;
  EXPECT_EQ(s.flows().agent.latestCodingModel()->id, firstOfEqual);
  // The file is deleted without refreshing the library, so the list still has the model, and the
  // file must be looked for at the moment of asking.
  fs::remove(firstOfEqual == "b" ? middle.rootPath : last.rootPath);
  (void)b;
  (void)last;
  const std::string other = firstOfEqual == "b" ? "c" : "b";
  EXPECT_EQ(s.flows().agent.latestCodingModel()->id, other) << "a model whose file is gone is never offered";
  // The remaining model is in the library, can code and is now both loaded and chosen, so it is
  // ready and there is no reason to report.
  s.models.loadedModels.set({servedModel(other, 8192)});
  s.models.chatModelID.set(OrvaneCore::OrvaneModelID(other));
  EXPECT_EQ(s.flows().agent.codingReadiness(), Orvane::CodingReadiness::ready);
  EXPECT_EQ(s.flows().agent.codingUnavailableReason(), std::nullopt);
}

TEST(CodingModels, ParameterCountsNotesSubtitlesAndTheModelNotice) {
  TurnFixture f;
  auto& s = *f.state;
  auto named = [](std::optional<std::string> repo, std::uint64_t size, bool tools = true) {
    StorageKit::LocalModel m;
    m.hfRepo = std::move(repo);
    m.displayName = "Local model";
    m.rootPath = "/models/file.gguf";
    m.sizeBytes = size;
    m.capabilities.chat = true;
    m.capabilities.toolCalling = tools;
    return m;
  };
  struct Count {
    const char* repo;
    std::optional<double> billions;
  };
  // “8x7B” gives no count because it is not one plain number of parameters. In the last name 0.5B
  // comes first but 7.0 is expected, so the first match is not simply taken.
  for (const auto& c : std::vector<Count>{
           {"org/Coder-7B-Instruct", 7.0}, {"org/Mix-8x7B", std::nullopt}, {"org/Draft-0.5B-Main-7B-Instruct", 7.0}}) {
    SCOPED_TRACE(c.repo);
    EXPECT_EQ(s.flows().agent.parameterBillions(named(c.repo, 1)), c.billions);
  }

  // The 3B file is larger than the 8B one, 6 GB against 5 GB, and still it is the one called
  // small: a count in the name goes before the file size. The second model has no repository name,
  // so its 1.9 GB decides.
  const auto three = named("org/Coder-3B-Instruct", 6'000'000'000);
  const auto unknownSmall = named(std::nullopt, 1'900'000'000);
  const auto eight = named("org/Coder-8B-Instruct", 5'000'000'000);
  EXPECT_EQ(s.flows().agent.smallModelNote(three), "Small for coding");
  EXPECT_EQ(s.flows().agent.smallModelNote(unknownSmall), "Small for coding");
  EXPECT_EQ(s.flows().agent.smallModelNote(eight), std::nullopt);
  EXPECT_EQ(s.flows().agent.smallModelNote(named("org/Coder-3B-Instruct", 1, false)), std::nullopt)
      << "no tools: no note";

  // Formatted by the same function as the subtitle, so the test does not depend on how sizes are
  // written.
  const std::string size = OrvaneCore::ByteSize::format(three.sizeBytes);
  s.chats.workMode.set(Orvane::WorkMode::chat);
  EXPECT_EQ(s.flows().agent.modelSubtitle(three, std::nullopt), "GGUF \u00B7 " + size + " \u00B7 Tools");
  // The warning about size belongs to code mode. The same model had no such ending in chat mode
  // just above.
  s.chats.workMode.set(Orvane::WorkMode::code);
  EXPECT_EQ(s.flows().agent.modelSubtitle(three, "Q4"),
            "GGUF \u00B7 Q4 \u00B7 " + size + " \u00B7 Tools \u00B7 Too small for most coding");
  // Without tool calls the model cannot code in beginner mode, so that note stands in place of
  // “Tools”, and no size warning follows although the file is one byte long.
  EXPECT_EQ(s.flows().agent.modelSubtitle(named("x", 1, false), std::nullopt),
            "GGUF \u00B7 " + OrvaneCore::ByteSize::format(1) + " \u00B7 Not coding-capable");
  EXPECT_TRUE(s.flows().agent.modelSubtitle(eight, std::nullopt).ends_with(" \u00B7 Tools"));

  // A notice about the chat model goes with a change of chat model, but not
  // after another action replaced it.
  s.models.loadedModels.set({servedModel("a", 8192), servedModel("b", 8192)});
  s.models.chatModelID.set(OrvaneCore::OrvaneModelID("a"));
  // Set through showModelNotice, which ties the text to the chosen chat model. The change of model
  // on the next line must therefore clear it.
  s.showModelNotice("About A.");
  s.models.chatModelID.set(OrvaneCore::OrvaneModelID("b"));
  EXPECT_EQ(s.agents.agentNotice(), std::nullopt);
  s.showModelNotice("About B.");
  // Written to the notice directly, so the text no longer belongs to model “b”. Clearing it on the
  // next change of model would wipe out a message from another action.
  s.agents.agentNotice.set("Something else.");
  s.models.chatModelID.set(OrvaneCore::OrvaneModelID("a"));
  EXPECT_EQ(s.agents.agentNotice(), "Something else.");
}

}  // namespace agentturntest
