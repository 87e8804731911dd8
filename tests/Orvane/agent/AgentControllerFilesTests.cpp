// The controller's smaller duties: tool-call labels and symbols, the reader of
// other chat sessions over a real chat store, the shell mode stored with the
// session, the project's file list and the clean-up of given files.
#include <Orvane/agent/ToolCallLabels.hpp>

#include <AgentKit/tools/ToolInvocation.hpp>

#include "AgentControllerFixture.hpp"

namespace agentcontrollertest {

using TI = AgentKit::ToolInvocation;

TEST(AgentControllerLabels, EveryInvocationKindHasItsLabelAndSymbol) {
  // Three file sections make the label a plain count. A patch with one file is named after its
  // action, as in "Add new.txt", and a text that cannot be parsed is counted as one file.
  const std::string patchOfThree =
      "*** Begin Patch\n*** Update File: a.txt\n@@\n-a\n+A\n*** Add File: b.txt\n+b\n*** Delete File: c.txt\n*** End "
      "Patch\n";
  struct Case {
    TI invocation;
    std::string label;
    std::string_view symbol;
  };
  // An empty folder is shown as ".", and a filter that is present but empty still gets its
  // brackets, "List src ()". Commands keep their spaces as given, so a leading one shows up
  // doubled after "Run". A git log without a count shows 15. A long session id is cut to its first
  // eight characters. A commit is quoted by its first line with text, here the third.
  const std::vector<Case> cases{
      {TI::ListFiles{"", std::nullopt}, "List .", "folder"},
      {TI::ListFiles{"src", std::string("")}, "List src ()", "folder"},
      {TI::ListFiles{"src", std::string("*.cpp")}, "List src (*.cpp)", "folder"},
      {TI::ReadFile{"a.txt", 3, 4}, "Read a.txt", "doc.text"},
      {TI::Search{"needle", std::nullopt}, "Search \u201Cneedle\u201D", "magnifyingglass"},
      {TI::Search{"needle", std::string("*.md")}, "Search \u201Cneedle\u201D in *.md", "magnifyingglass"},
      {TI::WriteFile{"w.txt", "x"}, "Write w.txt", "pencil"},
      {TI::EditFile{"e.txt", "a", "b", false}, "Edit e.txt", "pencil"},
      {TI::DeleteFile{"d.txt"}, "Delete d.txt", "trash"},
      {TI::RunCommand{" make  -j2", std::nullopt, std::nullopt}, "Run  make  -j2", "terminal"},
      {TI::TodoWrite{{AgentKit::AgentTodoItem{}, AgentKit::AgentTodoItem{}}}, "Update tasks (2)", "checklist"},
      {TI::GitStatus{}, "Git status", "arrow.triangle.branch"},
      {TI::GitDiff{std::nullopt, false}, "Git diff", "arrow.triangle.branch"},
      {TI::GitDiff{std::string("src/a.cpp"), true}, "Git diff (staged) src/a.cpp", "arrow.triangle.branch"},
      {TI::GitLog{std::nullopt}, "Git log (15)", "arrow.triangle.branch"},
      {TI::GitLog{3}, "Git log (3)", "arrow.triangle.branch"},
      {TI::ListSkills{}, "List skills", "sparkles"},
      {TI::ReadSkill{"pdf"}, "Read skill pdf", "sparkles"},
      {TI::ReadSession{"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", std::nullopt, std::nullopt}, "Read session E621E1F8",
       "bubble.left.and.bubble.right"},
      {TI::ReadSession{"self!", std::nullopt, std::nullopt}, "Read session self!", "bubble.left.and.bubble.right"},
      {TI::Glob{"**/*.h"}, "Glob **/*.h", "doc.text.magnifyingglass"},
      {TI::Explore{{"a", "b", "c"}, std::nullopt}, "Explore (3 tasks)", "point.3.connected.trianglepath.dotted"},
      {TI::Explore{{"a"}, std::string("scout")}, "Ask agent scout (1 tasks)", "point.3.connected.trianglepath.dotted"},
      {TI::MultiEdit{"m.txt", {AgentKit::FileEdit{}, AgentKit::FileEdit{}}}, "Edit m.txt (2 changes)", "pencil"},
      {TI::GitCommit{"\n\nFix the build\nMore words", {}}, "Commit \u201CFix the build\u201D", "arrow.triangle.branch"},
      {TI::GitCommit{"", {}}, "Commit \u201C\u201D", "arrow.triangle.branch"},
      {TI::ApplyPatch{"*** Begin Patch\n*** Add File: new.txt\n+hello\n*** End Patch\n"}, "Add new.txt", "pencil"},
      {TI::ApplyPatch{"*** Begin Patch\n*** Update File: old.txt\n*** Move to: new.txt\n@@\n-a\n+b\n*** End Patch\n"},
       "Move old.txt \u2192 new.txt", "pencil"},
      {TI::ApplyPatch{patchOfThree}, "Apply patch (3 files)", "pencil"},
      {TI::ApplyPatch{"not a patch"}, "Apply patch (1 files)", "pencil"},
      {TI::Delegate{"tidy up", std::nullopt}, "Hand to a sub-agent: tidy up", "person.2.badge.gearshape"},
      {TI::Delegate{"tidy up", std::string("janitor")}, "Hand to agent janitor: tidy up", "person.2.badge.gearshape"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Orvane::toolCallLabel(c.invocation), c.label);
    // The symbol is looked up by tool name alone, so the arguments cannot change it: a patch that
    // only adds a file has the same pencil as one that changes three.
    EXPECT_EQ(Orvane::toolSymbolName(c.invocation.toolName()), c.symbol) << c.label;
  }
}

TEST(AgentControllerSessionReader, RulesSlicesAndHostileValues) {
  AgentHarness h;  // its thread has no project
  auto& store = *h.store;
  const auto projectA = store.projectForRoot((h.dir.path() / "a").string(), std::string("A"));
  const auto projectB = store.projectForRoot((h.dir.path() / "b").string(), std::string("B"));
  // The first two sessions share project A and the third belongs to B. Together with two threads
  // without a project they give the reader each relation it has to tell apart.
  const auto own = store.startSession(projectA, "ask", false, std::nullopt, "own").first.id;
  const auto sameProject = store.startSession(projectA, "ask", false, std::nullopt, "same").first.id;
  const auto otherProject = store.startSession(projectB, "ask", false, std::nullopt, "other").first.id;
  const auto noProject = h.threadID;
  const auto alsoNoProject = store.createThread(false, std::nullopt, std::nullopt, "loose too").id;
  // Even numbers are the user's and odd ones the assistant's, at positions 0 to 11. The long tool
  // message after them takes position 12, so 13 is the first offset past the end.
  for (int i = 0; i < 12; ++i) {
    store.appendMessage(i % 2 ? ChatRole::assistant : ChatRole::user, "m" + std::to_string(i), sameProject);
  }
  store.appendMessage(ChatRole::tool, std::string(1000, 'x'), sameProject);
  // System messages are numbered like the others, so the user's "mine" is at position 1 of this
  // session.
  store.appendMessage(ChatRole::system, "rules", own);
  store.appendMessage(ChatRole::user, "mine", own);
  store.appendMessage(ChatRole::user, "elsewhere", otherProject);
  store.appendMessage(ChatRole::user, "loose", noProject);

  const std::string otherProjects =
      "Reading sessions from other projects is disabled. Enable 'Allow agents to read other sessions' in Settings "
      "\u2192 Coding.";
  const std::string noMessages = "No messages found in that session.";
  const auto missing = UUID::random().uuidString();
  struct Case {
    std::string name;
    // The session that asks. Its own messages are open to it in beginner mode too, whereas another
    // session is refused there even with the setting on.
    UUID reader;
    bool beginner, allow;
    // The id as the model wrote it, which may be lower case or no UUID at all.
    std::string target;
    // Both values come from the model and can be anything. A negative offset counts as 0 and a
    // limit below 1 as 1, so -5 and -3 give just "[0] user: m0". The INT64_MAX pair would overflow
    // if the two were simply added, and has to end in an empty result instead.
    std::int64_t offset, limit;
    std::string expected;
  };
  // With the setting off, another session is readable only if both belong to the same project. Two
  // threads without a project do not count as sharing one. A missing thread then gets the same
  // refusal as a foreign one, and only with the setting on does the reader say that it found no
  // messages.
  const std::vector<Case> cases{
      {"own in beginner mode", own, true, false, own.uuidString(), 0, 20, "[0] system: rules\n[1] user: mine"},
      {"own, lower case", own, true, false, own.lowercaseString(), 1, 20, "[1] user: mine"},
      {"bad id", own, false, false, "self", 0, 20, "Invalid session UUID."},
      {"other in beginner mode", own, true, true, sameProject.uuidString(), 0, 1,
       "Reading other sessions is only available in Power mode."},
      {"same project", own, false, false, sameProject.uuidString(), 0, 2, "[0] user: m0\n[1] assistant: m1"},
      {"other project", own, false, false, otherProject.uuidString(), 0, 20, otherProjects},
      {"own thread without a project", noProject, false, false, noProject.uuidString(), 0, 20, "[0] user: loose"},
      {"own has none, other neither", noProject, false, false, alsoNoProject.uuidString(), 0, 20, otherProjects},
      {"own has none, other has one", noProject, false, false, otherProject.uuidString(), 0, 20, otherProjects},
      {"setting on: other project", own, false, true, otherProject.uuidString(), 0, 20, "[0] user: elsewhere"},
      {"setting on: no project", own, false, true, noProject.uuidString(), 0, 20, "[0] user: loose"},
      {"offset past the end", own, false, false, sameProject.uuidString(), 13, 20, noMessages},
      {"missing thread, setting off", own, false, false, missing, 0, 20, otherProjects},
      {"missing thread, setting on", own, false, true, missing, 0, 20, noMessages},
      {"numbered from the offset", own, false, false, sameProject.uuidString(), 10, 2,
       "[10] user: m10\n[11] assistant: m11"},
      {"800-character cut", own, false, false, sameProject.uuidString(), 12, 5, "[12] tool: " + std::string(800, 'x')},
      {"negative offset and limit", own, false, false, sameProject.uuidString(), -5, -3, "[0] user: m0"},
      {"huge offset", own, false, false, sameProject.uuidString(), INT64_MAX, INT64_MAX, noMessages},
      {"lowest offset, huge limit", own, false, false, own.uuidString(), INT64_MIN, 1'000'000,
       "[0] system: rules\n[1] user: mine"},
  };
  for (const auto& c : cases) {
    const auto reader = AgentController::sessionReader(c.reader, c.beginner, c.allow, h.store);
    EXPECT_EQ(h.run(reader(c.target, c.offset, c.limit)), c.expected) << c.name;
  }
  // At most 50 lines, whatever the limit asked for.
  for (int i = 0; i < 60; ++i) store.appendMessage(ChatRole::user, "more", own);
  const auto reader = AgentController::sessionReader(own, false, false, h.store);
  const auto text = h.run(reader(own.uuidString(), 0, 500));
  // The session holds 62 messages by now and 500 are asked for. Fifty lines joined without a final
  // line break contain 49 breaks.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 49);
  // A store that cannot read gives no messages, never an error.
  h.backend->failReads = true;
  EXPECT_EQ(h.run(reader(own.uuidString(), 0, 20)), noMessages);
}

TEST(AgentControllerSessionReader, EveryNewSessionGetsTheReaderOfItsRunSettings) {
  AgentHarness h;
  auto& server = standIn();
  // Neither this thread nor the harness's own belongs to a project, so the setting alone decides
  // whether it can be read.
  const auto other = h.store->createThread(false, std::nullopt, std::nullopt, "Other").id;
  h.store->appendMessage(ChatRole::user, "other words", other);
  const std::string call = R"({"session_id":")" + other.uuidString() + R"("})";
  auto settings = AgentHarness::settings(server.port());
  // Both turns run on one controller. A reader kept from the first turn would go on refusing in
  // the second, where the setting is on.
  for (const bool allow : {false, true}) {
    settings.allowReadOtherSessions = allow;
    // A turn takes two replies: the first calls the tool, and the second ends the turn once the
    // tool's result has been sent back.
    server.replies(
        {AgentKitTurnTests::scriptedCalls({{"read_session", call}}), AgentKitTurnTests::scriptedText("Read.")});
    h.turn(settings, AgentController::sending("Read the other chat"));
    const auto messages = h.messages();
    // In the second round the stored messages still include the first round's tool result, so the
    // search runs from the end to find the newest.
    const auto result =
        std::find_if(messages.rbegin(), messages.rend(), [](const auto& m) { return m.role == ChatRole::tool; });
    ASSERT_NE(result, messages.rend());
    EXPECT_NE(result->content.find(allow ? "[0] user: other words" : "Reading sessions from other projects"),
              std::string::npos)
        << result->content;
  }
}

TEST(AgentControllerShell, ShellModeTableIsStoredWithTheSession) {
  using AgentKit::ShellMode;
  AgentHarness h;
  struct Case {
    std::optional<ShellMode> mode;
    // When restricted, the modes that would run commands without asking fall back to ask, while
    // off stays off. No mode at all means ask, restricted or not.
    bool restricted;
    ShellMode shown;
    std::string stored;
  };
  const std::vector<Case> cases{
      {ShellMode::allowAll, true, ShellMode::ask, "ask"},
      {ShellMode::autoReview, true, ShellMode::ask, "ask"},
      {ShellMode::off, true, ShellMode::off, "off"},
      {std::nullopt, false, ShellMode::ask, "ask"},
      {ShellMode::autoReview, false, ShellMode::autoReview, "auto_review"},
      {ShellMode::allowAll, false, ShellMode::allowAll, "allow_all"},
      {std::nullopt, true, ShellMode::ask, "ask"},
  };
  // The rows run one after another on the same controller, so their order adds to the test: the
  // row without a mode comes right after off and must show ask, which proves that a missing mode
  // does not keep the previous one.
  for (const auto& c : cases) {
    h.controller->setShellMode(c.mode, c.restricted);
    EXPECT_EQ(h.controller->shellMode(), c.shown);
    EXPECT_EQ(h.controller->session().shellMode, c.stored);
  }
  // Quick changes are saved in order: the last one is what the store keeps.
  h.controller->setShellMode(ShellMode::off, false);
  h.controller->setShellMode(ShellMode::allowAll, false);
  // Saves finish in the order they were asked for, so once this one is done the two before it are
  // done as well.
  auto last = h.controller->saveSession();
  ASSERT_TRUE(h.pumpUntil([&] { return last.isDone(); }));
  EXPECT_EQ(h.store->sessions(h.threadID).back().shellMode, "allow_all");
}

TEST(AgentControllerShell, TheProjectFileListStopsAt500SortedPaths) {
  AgentHarness h;
  // An empty project folder gives an empty list and no error.
  h.run(h.controller->refreshProjectFiles());
  EXPECT_TRUE(h.controller->projectFiles().empty());
  // Four times as many files as the list takes, spread over seven folders by remainder: f8.txt,
  // for one, goes into d1. The order in which they are made is therefore not the sorted order of
  // their paths.
  for (int i = 0; i < 2000; ++i) {
    const auto folder = h.project / ("d" + std::to_string(i % 7));
    fs::create_directories(folder);
    std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << i;
  }
  h.run(h.controller->refreshProjectFiles());
  const auto paths = h.controller->projectFiles();
  // The number and the order are checked, but not which 500 paths were kept.
  EXPECT_EQ(paths.size(), 500u);
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
}

TEST(AgentControllerShell, GivenCopiesGoOnlyWhenUnreferencedAndADayOld) {
  AgentHarness h;
  const auto outside = h.dir.path() / "outside";
  fs::create_directories(outside);
  const auto day = std::chrono::hours(24);
  // The file system's own clock, because last_write_time() takes its time points and not those of
  // system_clock.
  const auto now = fs::file_time_type::clock::now();
  struct Copy {
    std::string name;
    fs::file_time_type modified;
  };
  // Each copy tests one rule. A queued message and a stored user message protect queued.txt and
  // asked.txt, whatever their age, and 23 hours is still too young for recent.txt to go. The other
  // two are old enough and have no valid reference.
  const std::vector<Copy> copies{{"queued.txt", now - 3 * day},
                                 {"bare.txt", now - 3 * day},
                                 {"recent.txt", now - std::chrono::hours(23)},
                                 {"old.txt", now - 2 * day},
                                 {"asked.txt", now - 5 * day}};
  for (const auto& c : copies) {
    std::ofstream(outside / c.name) << c.name;
    const auto added = h.controller->given.add(outside / c.name, false);
    // std::get throws if add() gave back something other than a name. The equality shows that each
    // copy keeps its file's name, which the references below depend on.
    ASSERT_EQ(std::get<std::string>(added), c.name);
  }
  // Sets the times on the copies, not on the files they were made from, as the clean-up judges the
  // copies. It therefore has to run after they have been added.
  auto age = [&] {
    for (const auto& c : copies) {
      if (auto copy = h.controller->given.url(c.name)) fs::last_write_time(*copy, c.modified);
    }
  };
  age();
  // Only the form with the at sign is a reference, so bare.txt is not protected by this message.
  // The next one does not protect old.txt either, because the assistant wrote it.
  h.store->appendMessage(ChatRole::user, "Look at @given:asked.txt and given:bare.txt", h.threadID);
  h.store->appendMessage(ChatRole::assistant, "@given:old.txt is not a user's message", h.threadID);
  // The comma after the name is not taken as part of it, so queued.txt is still recognised.
  h.controller->queuedMessages.set({"Then @given:queued.txt, please."});

  // A failed read must not pass for a chat without references, or copies still in use would be
  // deleted. The clean-up then removes nothing, not even those it would otherwise take.
  h.backend->failReads = true;
  EXPECT_TRUE(h.run(h.controller->cleanUpGivenFiles()).empty()) << "unreadable messages keep every copy";
  EXPECT_EQ(h.controller->given.files().size(), 5u);

  h.backend->failReads = false;
  auto removed = h.run(h.controller->cleanUpGivenFiles());
  // The order in which copies are removed is not part of the rule, so the names are sorted before
  // they are compared. The list from files() below is compared as it comes.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"bare.txt", "old.txt"}));
  EXPECT_EQ(h.controller->given.files(), (std::vector<std::string>{"asked.txt", "queued.txt", "recent.txt"}));
}

}  // namespace agentcontrollertest
