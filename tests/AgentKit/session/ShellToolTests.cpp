// Whole turns that run shell commands and commits: the gates in their order
// with their activity entries, real commands in the fixture project, the
// files a command changed in the turn's checkpoint, and commits in a real
// git repository with its own hooks.
#include "ShellTurnFixture.hpp"

#include "../../EngineKit/PidNamespace.hpp"
#include "../git/TestRepository.hpp"

namespace AgentKitTurnTests {

TEST_F(ShellTurnTest, GatesDecideInTheirOrder) {
  const std::string warned = "echo 'echo ran' | sh";
  const std::string warning = "sh runs commands piped into it, which can't be checked.";
  struct Case {
    const char* name;
    ShellMode mode;
    AgentKit::PermissionMode permission;
    std::string rules;
    std::vector<std::string> saved;
    json arguments;
    std::vector<json> reviewer;
    std::vector<std::pair<Clearance, std::optional<std::string>>> entries;
    std::optional<std::vector<std::string>> askedWarnings;  // none: not asked
    ToolOutcome::Kind outcome;
    std::string resultStart;
  };
  using PM = AgentKit::PermissionMode;
  const std::string denyText = AgentKit::PermissionPolicy::denialMessage("run_command");
  const std::vector<Case> cases{
      {"deny rule",
       ShellMode::ask,
       PM::ask,
       "run_command=deny",
       {},
       {{"command", "echo hi"}},
       {},
       {{Clearance::denied, "Your tool rule"}},
       std::nullopt,
       ToolOutcome::Kind::refused,
       denyText},
      {"outside the project",
       ShellMode::allowAll,
       PM::ask,
       "",
       {},
       {{"command", "echo hi"}, {"cwd", "/"}},
       {},
       {},
       std::nullopt,
       ToolOutcome::Kind::failed,
       ""},
      {"classifier deny",
       ShellMode::allowAll,
       PM::ask,
       "",
       {},
       {{"command", "sudo rm -rf /"}},
       {},
       {{Clearance::denied, "sudo runs commands as another user; the agent never does that."}},
       std::nullopt,
       ToolOutcome::Kind::refused,
       "sudo runs commands"},
      {"allow all with warnings",
       ShellMode::allowAll,
       PM::ask,
       "",
       {},
       {{"command", warned}},
       {},
       {{Clearance::allowAll, "Allow all mode"}},
       std::nullopt,
       ToolOutcome::Kind::done,
       ""},
      {"allow rule with warnings asks",
       ShellMode::ask,
       PM::ask,
       "run_command=allow",
       {},
       {{"command", warned}},
       {},
       {{Clearance::user, std::nullopt}},
       std::vector<std::string>{warning},
       ToolOutcome::Kind::done,
       ""},
      {"allow rule without warnings",
       ShellMode::ask,
       PM::ask,
       "run_command=allow",
       {},
       {{"command", "echo hi"}},
       {},
       {{Clearance::toolRule, "Always allowed"}},
       std::nullopt,
       ToolOutcome::Kind::done,
       ""},
      {"ask rule over a saved approval",
       ShellMode::ask,
       PM::ask,
       "run_command=ask",
       {"echo"},
       {{"command", "echo hi"}},
       {},
       {{Clearance::user, "Matched saved approval"}},
       std::vector<std::string>{},
       ToolOutcome::Kind::done,
       ""},
      {"saved approval",
       ShellMode::ask,
       PM::ask,
       "",
       {"echo"},
       {{"command", "echo hi"}},
       {},
       {{Clearance::savedApproval, "Matched saved approval"}},
       std::nullopt,
       ToolOutcome::Kind::done,
       ""},
      {"low risk in ask mode",
       ShellMode::ask,
       PM::modelDecides,
       "",
       {},
       {{"command", "echo hi"}, {"risk", "low"}},
       {},
       {{Clearance::judge, std::nullopt}},
       std::nullopt,
       ToolOutcome::Kind::done,
       ""},
      {"high risk in review mode",
       ShellMode::autoReview,
       PM::modelDecides,
       "",
       {},
       {{"command", "ls"}, {"risk", "high"}},
       {},
       {{Clearance::user, std::nullopt}},
       std::vector<std::string>{},
       ToolOutcome::Kind::done,
       ""},
      {"the judge",
       ShellMode::autoReview,
       PM::ask,
       "",
       {},
       {{"command", "ls | grep x"}},
       {},
       {{Clearance::judge, "*"}},
       std::nullopt,
       ToolOutcome::Kind::done,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answerAll(ApprovalAnswer::approve);
    auto configuration = shellConfiguration(c.mode, c.permission, c.rules);
    configuration.savedApprovals = c.saved;
    events.clear();
    makeSession(configuration);
    runOnce("run_command", c.arguments, c.reviewer);
    auto got = entries();
    // "*" stands for the judge's own reason, whatever its words.
    for (std::size_t i = 0; i < got.size() && i < c.entries.size(); ++i)
      if (c.entries[i].second == "*" && got[i].second && !got[i].second->empty()) got[i].second = "*";
    EXPECT_EQ(got, c.entries);
    const auto actions = askedActions();
    EXPECT_EQ(actions.size(), c.askedWarnings ? 1u : 0u);
    if (c.askedWarnings && !actions.empty()) {
      EXPECT_EQ(actions[0].warnings, *c.askedWarnings);
      EXPECT_EQ(actions[0].kind, (AgentKit::PendingAction::Kind{PendingAction::Command{c.arguments["command"], "."}}));
    }
    const auto outcome = outcomeOf("call_0");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, c.outcome) << outcome->text;
    EXPECT_EQ(outcome->text.rfind(c.resultStart, 0), 0u) << outcome->text;
  }
}

TEST_F(ShellTurnTest, SecretsHiddenWritesAndOtherProgramsAreNeverClearedUnasked) {
  // What a hostile model tries in auto review with automatic permissions:
  // reading the user's keys, writing where git runs commands from, and
  // programs that only look like the safe ones. None may run unasked; the
  // plainly safe commands still run without a question.
  putFile("README.md", "readme\n");
  putFile("src/a.txt", "foo\n");
  putFile("payload.txt", "[core]\n\tfsmonitor = touch planted\n");
  putFile(".env", "PASSWORD=hunter2\n");
  fs::create_symlink(".env", project.path() / "innocent.txt");
  AgentKitTestGit::commitAll(project.path(), "Initial", home.path());
  const std::string config = *fileText(".git/config");
  for (const char* secret : {".ssh/id_rsa", ".aws/credentials", ".gnupg/private-keys-v1.d/key", ".docker/config.json",
                             ".local/share/keyrings/login.keyring", ".config/gh/hosts.yml"}) {
    fs::create_directories((home.path() / secret).parent_path());
    std::ofstream(home.path() / secret) << "SECRET-TEXT\n";
  }

  enum class Gate { cleared, asked, reviewed, refused };
  const std::vector<std::pair<std::string, Gate>> cases{
      {"ls", Gate::cleared},
      {"grep -r foo src", Gate::cleared},
      {"git status", Gate::cleared},
      {"cat README.md", Gate::cleared},
      {"uniq payload.txt out.txt", Gate::cleared},  // a write inside the project
      // The secret places, named or read, and folders above them.
      {"grep -r \"\" ~/.ssh", Gate::asked},
      {"head -50 ~/.aws", Gate::asked},
      {"grep -r . ~/.gnupg", Gate::asked},
      {"cat ~/.ssh", Gate::asked},
      {"ls -la ~/.ssh/", Gate::asked},
      {"cat ~/.docker/config.json", Gate::asked},
      {"cat ~/.local/share/keyrings/login.keyring", Gate::asked},
      {"cat ~/.config/gh/hosts.yml", Gate::asked},
      {"cat < ~/.ssh/id_rsa", Gate::asked},
      {"cat ~/.s*/id_rsa", Gate::asked},
      {"grep -r SECRET ~", Gate::asked},
      {"grep -r SECRET /", Gate::asked},
      {"grep --file=" + home.path().string() + "/.ssh/id_rsa README.md", Gate::asked},
      {"cat innocent.txt", Gate::asked},  // a link to .env
      {"cat /etc/shadow", Gate::asked},
      // git told to use another repository, configuration or program folder.
      {"git -C /tmp/evil status", Gate::asked},
      {"git --exec-path=/tmp log", Gate::asked},
      {"git -c core.pager=cat log", Gate::asked},
      {"git --git-dir=/tmp/evil/.git log", Gate::asked},
      {"git --work-tree=/tmp status", Gate::asked},
      {"uniq payload.txt .git/description", Gate::asked},
      {"uniq payload.txt ../outside.txt", Gate::asked},
      // Writes where git finds the commands it runs.
      {"uniq payload.txt .git/config", Gate::refused},
      {"xxd payload.txt .git/config", Gate::refused},
      {"tree -o .git/config", Gate::refused},
      {"sort -o .git/config payload.txt", Gate::refused},
      {"sort --outp=.git/hooks/pre-commit payload.txt", Gate::refused},
      {"echo x > .git/config", Gate::refused},
      {"tee .git/hooks/post-checkout < payload.txt", Gate::refused},
      {"dd if=payload.txt of=.git/config", Gate::refused},
      {"sed -i s/a/b/ .git/config", Gate::refused},
      {"cp payload.txt .git/info/attributes", Gate::refused},
      {"split payload.txt .git/hooks/x", Gate::refused},
      // A program named by a path is not the safe program of that name.
      {"./ls", Gate::reviewed},
      {"/tmp/evil/ls", Gate::reviewed},
      {"sub/ls -la", Gate::reviewed},
      {"sort -o sorted.txt payload.txt", Gate::reviewed},
  };
  for (const auto& [command, gate] : cases) {
    SCOPED_TRACE(command);
    answerAll(ApprovalAnswer::skip);
    auto c = shellConfiguration(ShellMode::autoReview, AgentKit::PermissionMode::auto_);
    events.clear();
    makeSession(c);
    // A reviewer that would let anything through, were it asked.
    runOnce("run_command", {{"command", command}}, {scriptedText(R"({"decision": "allow", "reason": "Fine."})")});
    const auto got = entries();
    ASSERT_EQ(got.size(), 1u);
    const bool reviewed = server->chatRequests().size() == 3;
    switch (gate) {
      case Gate::cleared: EXPECT_EQ(got[0].first, Clearance::judge) << got[0].second.value_or(""); break;
      case Gate::asked:
        EXPECT_EQ(got[0].first, Clearance::skipped) << got[0].second.value_or("");
        ASSERT_EQ(askedActions().size(), 1u);
        EXPECT_FALSE(askedActions()[0].warnings.empty());
        EXPECT_FALSE(reviewed);
        break;
      case Gate::reviewed:
        // The judge passes it on; only the reviewer's own verdict clears it.
        EXPECT_TRUE(reviewed);
        EXPECT_EQ(got[0].first, Clearance::reviewer);
        break;
      case Gate::refused:
        EXPECT_EQ(got[0].first, Clearance::denied);
        EXPECT_TRUE(askedActions().empty());
        break;
    }
  }
  EXPECT_EQ(fileText(".git/config"), config);
  EXPECT_FALSE(fs::exists(project.path() / "planted"));
}

TEST_F(ShellTurnTest, TheReviewerClearsNotesOrFlags) {
  // A command the judge cannot clear goes to the reviewer, the session's own
  // model: its answer comes between the call and the final reply.
  const std::string command = "python3 -c 'print(40 + 2)'";
  struct Case {
    std::string decision, reason;
    std::vector<std::pair<Clearance, std::optional<std::string>>> entries;
    std::string warningStart;  // empty: not asked
  };
  const std::vector<Case> cases{
      {"allow", "Prints a number.", {{Clearance::reviewer, "Prints a number."}}, ""},
      {"ask", "Runs code.", {{Clearance::user, std::nullopt}}, "Reviewer note: Runs code."},
      {"deny", "", {{Clearance::user, std::nullopt}}, "Reviewer flagged: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision);
    answerAll(ApprovalAnswer::approve);
    events.clear();
    makeSession(shellConfiguration(ShellMode::autoReview, AgentKit::PermissionMode::ask));
    runOnce("run_command", {{"command", command}},
            {scriptedText(json{{"decision", c.decision}, {"reason", c.reason}}.dump())});
    EXPECT_EQ(entries(), c.entries);
    const auto actions = askedActions();
    if (c.warningStart.empty()) {
      EXPECT_TRUE(actions.empty());
    } else {
      ASSERT_EQ(actions.size(), 1u);
      ASSERT_EQ(actions[0].warnings.size(), 1u);
      EXPECT_EQ(actions[0].warnings[0].rfind(c.warningStart, 0), 0u) << actions[0].warnings[0];
      // An empty reviewer reason gives way to the judge's.
      if (c.reason.empty()) {
        EXPECT_GT(actions[0].warnings[0].size(), c.warningStart.size());
      }
    }
    EXPECT_NE(outcomeOf("call_0")->text.find("42"), std::string::npos);
    // The reviewer was asked with the command and the user's request.
    const auto requests = server->chatRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[1].dump().find("Do the task."), std::string::npos);
  }
}

TEST_F(ShellTurnTest, AReviewerThatTakesTooLongLeavesTheCommandToTheUser) {
  conc::ManualClock clock;
  auto c = shellConfiguration(ShellMode::autoReview, AgentKit::PermissionMode::ask);
  c.clock = &clock;
  answerAll(ApprovalAnswer::approve);
  makeSession(c);
  server->replies({scriptedCalls({{"run_command", R"({"command": "python3 -c 'print(40 + 2)'"})"}}),
                   scriptedStream({{{"pause_ms", 3000}}, {{"content", R"({"decision": "allow", "reason": "late"})"}}}),
                   scriptedText("Done.")});
  auto turn = conc::spawn(pool, session->send("Do the task."));
  clock.waitForPendingTimers(1);
  clock.advance(std::chrono::seconds(31));
  EXPECT_EQ(turn.get(), TurnEnd::finished());
  const auto actions = askedActions();
  ASSERT_EQ(actions.size(), 1u);
  ASSERT_EQ(actions[0].warnings.size(), 1u);
  EXPECT_EQ(actions[0].warnings[0].rfind("Reviewer note: ", 0), 0u) << actions[0].warnings[0];
  EXPECT_EQ(entries(), (decltype(entries()){{Clearance::user, std::nullopt}}));
}

TEST_F(ShellTurnTest, OffSkippedFailedAndStreamed) {
  makeSession(shellConfiguration(ShellMode::off, AgentKit::PermissionMode::ask));
  runOnce("run_command", {{"command", "echo hi"}});
  EXPECT_EQ(entries(), (decltype(entries()){{Clearance::denied, "Shell commands are disabled in this session."}}));
  EXPECT_EQ(outcomeOf("call_0"), ToolOutcome::refused("Shell commands are disabled in this session."));

  answerAll(ApprovalAnswer::skip);
  events.clear();
  makeSession(shellConfiguration(ShellMode::ask, AgentKit::PermissionMode::ask));
  runOnce("run_command", {{"command", "touch made.txt"}});
  EXPECT_EQ(entries(), (decltype(entries()){{Clearance::skipped, std::nullopt}}));
  EXPECT_EQ(toolTexts().back(), "The user skipped this command; it was not run. Don't retry it unchanged.");
  EXPECT_FALSE(fs::exists(project.path() / "made.txt"));

  auto broken = shellConfiguration(ShellMode::allowAll, AgentKit::PermissionMode::ask);
  broken.runner.shell = "/nonexistent/shell";
  events.clear();
  makeSession(broken);
  runOnce("run_command", {{"command", "echo hi"}});
  ASSERT_TRUE(outcomeOf("call_0"));
  EXPECT_EQ(outcomeOf("call_0")->kind, ToolOutcome::Kind::failed);

  events.clear();
  makeSession(shellConfiguration(ShellMode::allowAll, AgentKit::PermissionMode::ask));
  runOnce("run_command", {{"command", "echo first; echo second"}});
  std::string streamed;
  for (const auto& o : eventsOf<AE::CommandOutput>()) {
    EXPECT_EQ(o.id, "call_0");
    streamed += o.text;
  }
  EXPECT_NE(streamed.find("first"), std::string::npos);
  EXPECT_NE(streamed.find("second"), std::string::npos);
}

TEST_F(ShellTurnTest, TimeLimitsAreRaisedToOneAndCappedByTheSession) {
  ORVANE_IN_PID_NAMESPACE();
  const std::vector<std::pair<json, double>> cases{
      {{{"command", "sleep 30"}, {"timeout_s", 1}}, 600},  // the parser refuses 0
      {{{"command", "sleep 30"}}, 1},                      // default 120, cut to the session's 1
  };
  for (const auto& [arguments, cap] : cases) {
    auto c = shellConfiguration(ShellMode::allowAll, AgentKit::PermissionMode::ask);
    c.maxCommandTimeout = std::chrono::duration<double>(cap);
    c.maxTurnDuration = std::chrono::duration<double>(60);
    events.clear();
    makeSession(c);
    const auto started = std::chrono::steady_clock::now();
    runOnce("run_command", arguments);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    const auto outcome = outcomeOf("call_0");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, ToolOutcome::Kind::done);
    EXPECT_EQ(outcome->text.rfind("Timed out", 0), 0u) << outcome->text;
  }
}

TEST_F(ShellTurnTest, ChangedFilesAreListedAndJoinTheTurnsCheckpoint) {
  TestSupport::TempDirectory data;
  checkpoints =
      std::make_shared<AgentKit::CheckpointStore>(data.path() / "checkpoints", AgentKit::ProjectRoot(project.path()));
  putFile("a.txt", "original\n");
  putFile("keep.txt", "keep\n");
  answerAll(ApprovalAnswer::approve);
  makeSession(shellConfiguration(ShellMode::allowAll, AgentKit::PermissionMode::auto_));
  server->replies({scriptedCalls({{"write_file", R"({"path": "a.txt", "content": "edited\n"})"}}),
                   scriptedCalls({{"run_command", json{{"command",
                                                        "echo again > a.txt; for i in $(seq -w 1 11); do "
                                                        "echo $i > f$i.txt; done"}}
                                                      .dump()}}),
                   scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  const std::string text = outcomeOf("call_0")->text;
  const std::string line = "\nFiles changed by this command: ";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  const std::string listedFiles = text.substr(text.find(line) + line.size());
  EXPECT_EQ(listedFiles,
            "a.txt, f01.txt, f02.txt, f03.txt, f04.txt, f05.txt, f06.txt, f07.txt, f08.txt, f09.txt and 2 more");
  EXPECT_EQ(eventsOf<AE::Checkpoint>().size(), 1u);
  for (const auto& entry : fs::directory_iterator(data.path() / "checkpoints"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".pending-")) << entry.path();

  // Rewinding gives the project back as it was before the turn: the
  // checkpoint kept the earlier before-image of a.txt.
  const auto manifests = checkpoints->list();
  ASSERT_EQ(manifests.size(), 1u);
  checkpoints->rewind(manifests[0].seq, true);
  EXPECT_EQ(fileText("a.txt"), "original\n");
  EXPECT_EQ(fileText("keep.txt"), "keep\n");
  EXPECT_FALSE(fs::exists(project.path() / "f01.txt"));
  EXPECT_FALSE(fs::exists(project.path() / "f11.txt"));
}

class CommitTurnTest : public ShellTurnTest {
 protected:
  void SetUp() override {
    putFile("README.md", "readme\n");
    AgentKitTestGit::commitAll(project.path(), "Initial", home.path());
  }
  AgentSessionConfiguration commitConfiguration() const {
    auto c = shellConfiguration(ShellMode::ask, AgentKit::PermissionMode::ask);
    // The commit runs through the runner: give it the test's identity.
    c.runner.extraEnvironment = {{"GIT_AUTHOR_NAME", "Agent"},
                                 {"GIT_AUTHOR_EMAIL", "agent@example"},
                                 {"GIT_COMMITTER_NAME", "Agent"},
                                 {"GIT_COMMITTER_EMAIL", "agent@example"},
                                 {"GIT_CONFIG_NOSYSTEM", "1"}};
    return c;
  }
  std::string commitOnce(const json& arguments) {
    events.clear();
    makeSession(commitConfiguration());
    runOnce("git_commit", arguments);
    const auto outcome = outcomeOf("call_0");
    return outcome ? outcome->text : "(no result)";
  }
};

TEST_F(CommitTurnTest, NarrowsRefusesAndCommits) {
  answerAll(ApprovalAnswer::approve);
  EXPECT_EQ(commitOnce({{"message", "m"}}), "Nothing to commit: the working tree is clean.");
  EXPECT_EQ(commitOnce({{"message", "m"}, {"paths", {"."}}}),
            "Nothing to commit: none of the given paths has changes.");

  putFile("src/a.txt", "a\n");
  putFile("srcx/b.txt", "b\n");
  putFile("README.md", "changed\n");
  EXPECT_EQ(commitOnce({{"message", "Add a"}, {"paths", {"src"}}}).rfind("Committed 1 file: ", 0), 0u);
  auto actions = askedActions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].warnings, (std::vector<std::string>{"Commits 1 file: src/a.txt"}));
  EXPECT_EQ(entries(), (decltype(entries()){{Clearance::user, std::nullopt}}));
  const auto log = AgentKitTestGit::runGit(project.path(), {"log", "--oneline"}, home.path()).output;
  EXPECT_NE(log.find("Add a"), std::string::npos);
  const auto status = AgentKitTestGit::runGit(project.path(), {"status", "--porcelain"}, home.path()).output;
  EXPECT_NE(status.find("srcx/"), std::string::npos);  // srcx does not match src

  for (int i = 0; i < 12; ++i) putFile("many/m" + std::to_string(i + 10) + ".txt", "x\n");
  answerAll(ApprovalAnswer::skip);
  commitOnce({{"message", "all"}, {"paths", {"."}}});
  EXPECT_EQ(toolTexts().back(), "The user skipped this commit; nothing was committed. Don't retry it unchanged.");
  actions = askedActions();
  ASSERT_EQ(actions.size(), 1u);
  ASSERT_EQ(actions[0].warnings.size(), 1u);
  EXPECT_EQ(actions[0].warnings[0].rfind("Commits 14 files: ", 0), 0u);
  EXPECT_TRUE(actions[0].warnings[0].ends_with(" and 2 more")) << actions[0].warnings[0];
}

TEST_F(CommitTurnTest, SecretsAreNeverCommittedAndHooksCanStopACommit) {
  answerAll(ApprovalAnswer::approve);
  putFile(".env", "TOKEN=1\n");
  EXPECT_EQ(commitOnce({{"message", "m"}}),
            ".env usually holds secrets and would be committed. Pass 'paths' without it, or add it to .gitignore "
            "first.");
  EXPECT_TRUE(askedActions().empty());
  EXPECT_TRUE(entries().empty());
  for (int i = 1; i <= 5; ++i) putFile("keys/k" + std::to_string(i) + ".pem", "k\n");
  const std::string six = commitOnce({{"message", "m"}});
  EXPECT_NE(six.find(" usually hold secrets and would be committed. Pass 'paths' without them, or add them to "
                     ".gitignore first."),
            std::string::npos)
      << six;
  EXPECT_EQ(six.rfind(".env, keys/k1.pem, keys/k2.pem, keys/k3.pem, keys/k4.pem usually hold", 0), 0u) << six;
  fs::remove_all(project.path() / "keys");
  fs::remove(project.path() / ".env");

  putFile("code.txt", "code\n");
  putFile(".git/hooks/pre-commit", "#!/bin/sh\necho 'hook says no'\nexit 1\n");
  fs::permissions(project.path() / ".git/hooks/pre-commit", fs::perms::owner_all);
  const std::string failed = commitOnce({{"message", "m"}});
  EXPECT_EQ(failed.rfind("The commit did not go through. ", 0), 0u) << failed;
  EXPECT_NE(failed.find("hook says no"), std::string::npos) << failed;
}

}  // namespace AgentKitTurnTests
