// The start of an agent turn: the model a command or a locked agent asks for,
// loading a library model for it, the notices, the text of a turn that could
// not start, and the reload with more context before agent work.
#include <gtest/gtest.h>

#include <FitKit/FitEstimator.hpp>
#include <tinymodel/TinyModel.hpp>

#include <Orvane/agent/AgentTurnTypes.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include "AgentTurnFixture.hpp"

namespace agentturntest {

using Orvane::ModelBeforeCommand;

// The empty tool rules and default options leave the locked model as the only thing that sets this
// persona apart, so a changed model or notice can come only from the lock.
AgentKit::AgentPersona lockedPersona(const std::string& model) {
  AgentKit::AgentOptions options;
  options.lockModel = true;
  return AgentKit::AgentPersona("Locked", "Work.", std::nullopt, "", model, AgentKit::ToolRules{}, std::nullopt, false,
                                options);
}

// The two optionals carry different meanings when absent and when empty. No tool list means the
// command sets no limit, while an empty list is a limit that allows no tools at all.
AgentKit::CustomCommand commandNaming(std::optional<std::string> model,
                                      std::optional<std::vector<std::string>> tools = std::nullopt) {
  AgentKit::CustomCommand c;
  c.name = "review";
  c.body = "Review.";
  c.model = std::move(model);
  c.tools = std::move(tools);
  return c;
}

// Runs a turn start and waits until the turn it started (if any) has ended.
void startTurn(TurnFixture& f, const std::shared_ptr<Orvane::AgentController>& controller,
               std::optional<AgentKit::CustomCommand> command, const std::string& text = "Hello") {
  f.run(f.state->flows().agent.runAgentTurn(text, controller, std::move(command)));
  // When no turn starts, both conditions already hold and the wait ends at once, so the helper
  // also serves starts that end in a notice. A failed ASSERT here leaves only this helper, and the
  // calling test goes on with the failure recorded.
  ASSERT_TRUE(f.pumpUntil([&] { return !controller->isRunning() && !f.state->tasks.loadTask(); }));
}

// The steps share one fixture and build on each other: the model left loaded by one step is the
// starting point of the next, so moving a step changes the notices expected after it.
TEST(AgentTurnStart, ACommandsModelRunsForItsTurnAndTheEarlierModelIsRemembered) {
  ORVANE_IN_PID_NAMESPACE();
  TurnFixture f(true);
  auto& s = *f.state;
  const auto alpha = f.addModel("alpha", "Alpha");
  // The ids differ from the display names so that both ways of naming a model are tested: the full
  // name finds q7, the id finds q14, and "qwen2.5-coder" fits all four names without being equal
  // to one.
  f.addModel("q7", "Qwen 2.5 Coder 7B");
  f.addModel("q14", "Qwen 2.5 Coder 14B");
  f.addModel("q3", "Qwen 2.5 Coder 3B");
  f.addModel("q32", "Qwen 2.5 Coder 32B");
  f.addModel("chatty", "Chatty", false);
  ASSERT_TRUE(f.loadNow(alpha));
  ASSERT_EQ(f.chatID(), "alpha");
  auto controller = f.session();

  // The empty list is passed on purpose: it must end up as "no tools" in the notice and as a limit
  // with an empty list in the controller, not as a missing limit.
  startTurn(f, controller, commandNaming("Qwen 2.5 Coder 7B", std::vector<std::string>{}));
  EXPECT_EQ(f.chatID(), "q7");
  EXPECT_EQ(s.agents.agentNotice(), "It runs with Qwen 2.5 Coder 7B for this turn. /review may use only: no tools.");
  EXPECT_EQ(s.models.modelBeforeCommand(), (ModelBeforeCommand{"alpha", controller->threadID}));
  EXPECT_EQ(controller->commandTools(), (AgentKit::CommandToolLimit{"review", {}}));

  // A second command turn keeps the model from before the first.
  startTurn(f, controller, commandNaming("q14"));
  EXPECT_EQ(f.chatID(), "q14");
  EXPECT_EQ(s.agents.agentNotice(), "It runs with Qwen 2.5 Coder 14B for this turn.");
  // The loaded model was q7 when this turn began, yet alpha stays remembered. Storing whichever
  // model is loaded at each command would lose the one to go back to.
  EXPECT_EQ(s.models.modelBeforeCommand(), (ModelBeforeCommand{"alpha", controller->threadID}));
  // This command has no tool list, so the limit of the turn before must be gone and not carried
  // over.
  EXPECT_EQ(controller->commandTools(), std::nullopt);

  // Several matches: the earlier model comes back and the turn runs with it.
  startTurn(f, controller, commandNaming("qwen2.5-coder"));
  // No match is picked by guesswork. The q14 model was loaded only for the last command's turn, so
  // alpha is loaded again and the remembered entry is cleared with it.
  EXPECT_EQ(f.chatID(), "alpha");
  EXPECT_EQ(s.models.modelBeforeCommand(), std::nullopt);
  // The order is read from the state and not assumed to be the order of the addModel calls. Four
  // models match, but the notice lists three.
  std::vector<std::string> inLibraryOrder;  // the first three, in library order
  for (const auto& m : s.models.libraryModels())
    if (m.id.starts_with("q")) inLibraryOrder.push_back(m.displayName);
  ASSERT_EQ(inLibraryOrder.size(), 4u);
  EXPECT_EQ(s.agents.agentNotice(), "Its model \u201Cqwen2.5-coder\u201D matches several of yours (" +
                                        inLibraryOrder[0] + ", " + inLibraryOrder[1] + ", " + inLibraryOrder[2] +
                                        "), so it runs with the model you have loaded.");

  struct Case {
    const char* name;
    std::string model;
    std::string notice;
  };
  // A name made only of separators must count as no match, not as a match for every model, and the
  // notice quotes it with its spaces. Chatty is in the library but still reported as not
  // installed, because its lack of tools rules it out here.
  const std::vector<Case> cases{
      {"the loaded model", "Alpha", "It runs with Alpha."},
      {"an empty normalised name", " -._ ",
       "Its model \u201C -._ \u201D is not installed, so it runs with the model you have loaded."},
      {"a chat model without tools in beginner mode", "Chatty",
       "Its model \u201CChatty\u201D is not installed, so it runs with the model you have loaded."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startTurn(f, controller, commandNaming(c.model, std::vector<std::string>{"read_file", "grep"}));
    // The tool limit is a sentence of its own after the model's notice, so it appears whether or
    // not the named model was found.
    EXPECT_EQ(s.agents.agentNotice(), c.notice + " /review may use only: read_file, grep.");
    EXPECT_EQ(f.chatID(), "alpha");
    // No case switched models, so there must be nothing to go back to. An entry left here would
    // make a later turn end reload a model for no reason.
    EXPECT_EQ(s.models.modelBeforeCommand(), std::nullopt);
  }

  // A persona locked to one model switches to it and keeps it; one locked to
  // an ambiguous name says so and loads nothing.
  // (In power mode, whose sessions keep tools allowed for the session.)
  f.settings.mode.set(Orvane::AppMode::power);
  controller->persona.set(lockedPersona("Qwen 2.5 Coder 7B"));
  // Without a command, the persona alone decides the model.
  startTurn(f, controller, std::nullopt);
  EXPECT_EQ(f.chatID(), "q7");
  EXPECT_EQ(s.agents.agentNotice(), "\u201CLocked\u201D always runs with Qwen 2.5 Coder 7B.");
  controller->persona.set(lockedPersona("qwen2.5-coder"));
  startTurn(f, controller, std::nullopt);
  // The switch to q7 belonged to the persona and not to one command's turn, so q7 stays loaded,
  // unlike the ambiguous command above, which brought alpha back.
  EXPECT_EQ(f.chatID(), "q7");
  EXPECT_EQ(
      s.agents.agentNotice(),
      "\u201CLocked\u201D is locked to \u201Cqwen2.5-coder\u201D, which isn\u2019t installed, so it runs with the "
      "model you have loaded.");

  // The undo of always-allow takes the tool off the running session too.
  const auto session = controller->agent();
  ASSERT_TRUE(session);
  // The permission is given to the running session itself. The check after it proves that "allow"
  // was really in force, otherwise the final check could pass without the undo doing anything.
  f.run(session->allowTool("git_push"));
  ASSERT_EQ(f.run(session->effectivePolicy()).rule("git_push"), AgentKit::ToolRule::allow);
  // The call returns the undo action, and the last pair of parentheses runs it. Its effect on the
  // session arrives later, which is why the rule is polled.
  s.flows().agent.undoAlwaysAllow(AgentKit::ToolRules{}, std::nullopt, "git_push", controller)();
  EXPECT_TRUE(
      f.pumpUntil([&] { return f.run(session->effectivePolicy()).rule("git_push") != AgentKit::ToolRule::allow; }, 5s));
}

TEST(AgentTurnStart, TheTextOfATurnThatCannotStartIsNeverLost) {
  TurnFixture f;
  auto& s = *f.state;
  auto controller = f.session();

  // No model loaded: the notice says what to do.
  startTurn(f, controller, std::nullopt);
  EXPECT_EQ(s.agents.agentNotice(), "Load a coding model first.");

  // A turn started meanwhile: the text waits for it; a full queue says so.
  s.models.loadedModels.set({EngineKit::LoadedModel::appleFoundation(4096)});
  // The on-device model is entered in the state by hand, so no load runs and the "load a model"
  // notice can no longer be what stops the turn.
  s.models.chatModelID.set(OrvaneCore::OrvaneModelID(std::string(EngineKit::LoadedModel::appleFoundationModelID)));
  // Setting the flag by hand imitates a turn that began in the meantime.
  controller->isRunning.set(true);
  // This calls the flow directly because startTurn would wait for isRunning to become false, which
  // does not happen while the flag is held. The text is queued without its outer spaces.
  f.run(s.flows().agent.runAgentTurn("  Also check the tests.  ", controller, std::nullopt));
  EXPECT_EQ(controller->queuedMessages(), std::vector<std::string>{"Also check the tests."});
  // Ten waiting texts are the limit: the eleventh is not added, the size stays at 10, and the
  // notice has to tell the user.
  controller->queuedMessages.set(std::vector<std::string>(10, "waiting"));
  f.run(s.flows().agent.runAgentTurn("One more.", controller, std::nullopt));
  EXPECT_EQ(controller->queuedMessages().size(), 10u);
  EXPECT_TRUE(s.agents.agentNotice()->find("waiting") != std::string::npos);
  controller->queuedMessages.set({});
  controller->isRunning.set(false);
}

TEST(UseLibraryModel, SwitchesToALoadedModelAndReportsAMissingFolder) {
  TurnFixture f;
  auto& s = *f.state;
  const auto a = f.addModel("a", "Alpha");
  const auto b = f.addModel("b", "Beta");
  EngineKit::LoadedModel loaded;
  loaded.request.modelID = OrvaneCore::OrvaneModelID("a");
  // Both records are made by hand with no engine behind them, which is enough because a switch
  // between loaded models changes only the chosen chat model.
  loaded.port = 1;
  EngineKit::LoadedModel other = loaded;
  other.request.modelID = OrvaneCore::OrvaneModelID("other");
  s.models.loadedModels.set({loaded, other});
  s.models.chatModelID.set(OrvaneCore::OrvaneModelID("other"));

  f.run(s.flows().agent.useLibraryModel(a));
  EXPECT_EQ(f.chatID(), "a");
  EXPECT_FALSE(s.tasks.loadTask());
  EXPECT_EQ(s.models.inspected(), std::nullopt) << "nothing inspected for a loaded model";

  // Only the files go; the library entry copied into b is still there, so the flow meets a model
  // it knows but cannot find on disk.
  fs::remove_all(fs::path(b.rootPath).parent_path());
  f.run(s.flows().agent.useLibraryModel(b));
  ASSERT_TRUE(s.status.status() && s.status.status()->isError());
  EXPECT_FALSE(s.tasks.loadTask());
  // The failed load must leave the earlier chat model in use.
  EXPECT_EQ(f.chatID(), "a");
}

TEST(UseLibraryModel, ANewLoadClearsAnEarlierError) {
  ORVANE_IN_PID_NAMESPACE();
  TurnFixture f(true);
  auto& s = *f.state;
  const auto a = f.addModel("a", "Alpha");
  // The old error is put in place before the load, so an empty status afterwards shows that it was
  // cleared and not merely that no new error appeared.
  s.status.status.set(Orvane::StatusItem::error(OrvaneCore::UserFacingError::modelMissing("gone")));
  ASSERT_TRUE(f.loadNow(a));
  EXPECT_EQ(f.chatID(), "a");
  EXPECT_EQ(s.status.status(), std::nullopt);
  EXPECT_EQ(s.models.inspected()->libraryID, "a");
}

TEST(UseLibraryModel, AnMLXLibraryModelLoadsThroughTheHelper) {
  ORVANE_IN_PID_NAMESPACE();
  TurnFixture f(true, 64ull << 30, true);
  auto& s = *f.state;
  const auto folder = f.folder.path() / "models" / "Tiny-MLX";
  tinymodel::writeFolder(folder, tinymodel::TinyModelOptions{});
  StorageKit::RegistrationContext context;
  context.id = "tiny-mlx";
  f.library->registerMLX(folder, StorageKit::LibrarySource::download, context);
  // Registering changes the library only; the refresh brings the entry into the state, where
  // libraryModel looks it up by the id fixed above.
  f.run(s.flows().library.refreshLibrary());
  const auto model = s.libraryModel("tiny-mlx");
  ASSERT_TRUE(model);
  ASSERT_TRUE(f.loadNow(*model));
  EXPECT_EQ(s.status.status(), std::nullopt);
  EXPECT_EQ(f.chatID(), "tiny-mlx");
  EXPECT_EQ(s.loadedChatModel()->engine.id, OrvaneCore::EngineID::mlx);
  EXPECT_EQ(s.flows().agent.loadedChatLibraryModel()->id, "tiny-mlx");
}

// These sizes make the context matter: keys and values take 2 x 32 x 8 x 128 = 65,536 numbers per
// token, so doubling the context doubles a cache that is large beside 2 GB of weights. An empty
// maxContext means that the model sets no cap.
FitKit::ModelMemoryProfile reloadProfile(std::optional<std::int64_t> maxContext) {
  FitKit::ModelMemoryProfile p;
  p.weightsBytes = 2'000'000'000;
  p.layers = 32;
  p.kvHeads = 8;
  p.headDim = 128;
  p.totalParamsB = 4;
  p.maxContext = maxContext;
  return p;
}

// Asks the real estimator, so the memory sizes used below follow its rules and need no fixed table
// that could go stale.
FitKit::FitLabel labelAt(std::uint64_t memory, std::int64_t context) {
  FitKit::FitRequest r;
  r.profile = reloadProfile(std::nullopt);
  r.hardware = turnHardware(memory);
  r.contextTokens = context;
  r.kvCacheQuant = FitKit::FitEstimator::defaultKVQuant(r.hardware, OrvaneCore::EngineID::llamaCpp);
  return FitKit::FitEstimator::estimate(r).label;
}

TEST(ContextReload, AnAutomaticShortContextGrowsWhenThatRunsGreat) {
  ORVANE_IN_PID_NAMESPACE();
  // A machine on which 32,768 tokens do not run great but 16,384 do.
  std::uint64_t middle = 0;
  // Tries memory sizes from 3 GiB up to 64 GiB in steps of 128 MiB and stops at the first that
  // fits. Zero means none was found, and the assertion below then ends the test.
  for (std::uint64_t m = 3ull << 30; m < 64ull << 30 && !middle; m += 128ull << 20) {
    if (labelAt(m, 32'768) != FitKit::FitLabel::runsGreat && labelAt(m, 16'384) == FitKit::FitLabel::runsGreat)
      middle = m;
  }
  ASSERT_NE(middle, 0u);
  ASSERT_EQ(labelAt(256ull << 30, 32'768), FitKit::FitLabel::runsGreat);

  struct Case {
    const char* name;
    std::uint64_t memory;
    std::optional<std::int64_t> maxContext;
    bool profile;
    bool automatic;
    bool fixedInSettings;
    std::int64_t expected;
    std::optional<std::string> notice;
  };
  const std::uint64_t big = 256ull << 30;
  const std::string tail = "k of context so the agent has room to work.";
  // A cap between the two steps is used as it is: 20,000 is loaded, not 16,384. A cap of 8,192
  // equals the context already loaded, so there is nothing to gain. An empty notice stands for no
  // reload.
  const std::vector<Case> cases{
      {"32k runs great", big, std::nullopt, true, true, false, 32'768, "Reloaded Alpha with 32" + tail},
      {"only 16k runs great", middle, std::nullopt, true, true, false, 16'384, "Reloaded Alpha with 16" + tail},
      {"a cap of 20,000", big, 20'000, true, true, false, 20'000, "Reloaded Alpha with 20" + tail},
      {"a cap of 8,192", big, 8'192, true, true, false, 8'192, std::nullopt},
      {"a context the user chose", big, std::nullopt, true, false, false, 8'192, std::nullopt},
      {"a context fixed in the settings", big, std::nullopt, true, true, true, 8'192, std::nullopt},
      {"no memory profile", big, std::nullopt, false, true, false, 8'192, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own fixture, because the memory is given at construction and a reload
    // would carry over into the next case.
    TurnFixture f(true, c.memory);
    auto& s = *f.state;
    const auto alpha = f.addModel("alpha", "Alpha");
    EngineKit::LoadRequest request;
    request.modelID = OrvaneCore::OrvaneModelID("alpha");
    request.modelURL = alpha.rootPath;
    request.format = OrvaneCore::ModelFormat::gguf;
    request.contextLength = 8'192;
    s.flows().loading.load(request, "Alpha", false);
    ASSERT_TRUE(f.pumpUntil([&] { return !s.tasks.loadTask(); }));
    ASSERT_EQ(f.chatID(), "alpha");
    Orvane::InspectedModel inspected;
    inspected.info.url = alpha.rootPath;
    inspected.info.displayName = "alpha-file";
    if (c.profile) inspected.info.memoryProfile = reloadProfile(c.maxContext);
    inspected.contextTokens = 8'192;
    inspected.isAutoContext = c.automatic;
    inspected.libraryID = "alpha";
    // Replaces whatever the load recorded, so the case alone decides the profile and whether the
    // context was automatic. The file's name differs from the library's, and the notice must use
    // "Alpha".
    s.models.inspected.set(inspected);
    // The inspected context is still marked automatic in this case, so only the setting can hold
    // the reload back.
    if (c.fixedInSettings) {
      f.settings.mode.set(Orvane::AppMode::power);
      f.settings.contextTokens.set(8'192);
    }

    f.run(s.flows().agent.ensureAgentContext());
    ASSERT_TRUE(f.pumpUntil([&] { return !s.tasks.loadTask(); }));
    ASSERT_TRUE(s.loadedChatModel());
    // Reads the context from the loaded model's own request, so a notice without a real reload
    // would not pass.
    EXPECT_EQ(s.loadedChatModel()->request.contextLength, c.expected);
    EXPECT_EQ(s.agents.agentNotice(), c.notice);
  }

  // The on-device model is never reloaded.
  TurnFixture f;
  f.state->models.loadedModels.set({EngineKit::LoadedModel::appleFoundation(4096)});
  f.state->models.chatModelID.set(
      OrvaneCore::OrvaneModelID(std::string(EngineKit::LoadedModel::appleFoundationModelID)));
  // Its 4,096 tokens are fewer than the 8,192 that grew above, so a small context alone must not
  // lead to a reload.
  f.run(f.state->flows().agent.reloadContextForAgentIfNeeded());
  EXPECT_FALSE(f.state->tasks.loadTask());
  EXPECT_EQ(f.state->agents.agentNotice(), std::nullopt);
}

TEST(ContextReload, TheNoticeNamesTheContextReallyLoaded) {
  // The number is the context divided by 1,000 and rounded down: 20,000 gives 20, where dividing
  // by 1,024 would give 19, and 32,768 gives 32.
  EXPECT_EQ(Orvane::contextReloadNotice("M", 20'000), "Reloaded M with 20k of context so the agent has room to work.");
  EXPECT_EQ(Orvane::contextReloadNotice("M", 32'768), "Reloaded M with 32k of context so the agent has room to work.");
}

}  // namespace agentturntest
