// The create-skill and install-skill sheets over a real root state in a fresh
// home: the template and the names skills are saved under, drafts from the
// conversation (the real draft's refusal, a stand-in model's replies), and
// skills downloaded from a local server on 127.0.0.1 through the installer's
// loopback rule, reviewed and only then written.
#include <Orvane/Views/agentsettings/CreateSkillSheetModel.hpp>
#include <Orvane/Views/agentsettings/InstallSkillSheetModel.hpp>
#include <Orvane/Views/agentsettings/SkillSheetRules.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <QSignalSpy>

#include <AgentKit/skills/SkillInstaller.hpp>
#include <ChatKit/records/StoredMessage.hpp>
#include <EngineKit/LoadedModel.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <conc/Sleep.hpp>
#include <http/Router.hpp>
#include <http/Server.hpp>
#include <support/PumpMain.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/chat/SkillConfiguration.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

namespace fs = std::filesystem;
using OrvaneViews::CreateSkillSheetModel;
using OrvaneViews::InstallSkillSheetModel;

// A file that is missing gives an empty text and no error, so a skill that was not written shows
// up as a failed comparison.
std::string sheetFileText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The folders are made first because an output stream does not create them. The stream is a
// temporary and closes at the end of its statement, so the text is in the file when this returns.
void writeSheetFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

class SkillSheetTest : public ViewsTest::FreshHome {
 protected:
  // The members have been initialised by the time this body runs, so the root state can be built
  // over them.
  SkillSheetTest() { state = makeRootState(defaults, settings, main, clock); }
  // Runs the work still queued while the state and the clock exist.
  ~SkillSheetTest() override { main.runUntilIdle(); }
  // Takes the folder from the application's own configuration, so the tests look where the sheets
  // write.
  fs::path ownSkills() const { return Orvane::skillConfiguration(*state).orvaneSkillsURL; }
  // Runs the main executor until the condition holds or 20 seconds have passed, and returns false
  // in the second case. Callers assert the result, since later checks would make no sense after a
  // timeout.
  bool pumpUntil(const std::function<bool()>& done) {
    return TestSupport::pumpUntil(main, done, std::chrono::seconds(20));
  }
  // A chat model and a conversation on screen, so that a sheet drafts.
  void showConversation(std::vector<EngineKit::ChatRole> roles) {
    // Drafting needs both a loaded model and messages on screen. The roles are the caller's choice
    // because the draft treats them differently.
    state->models.loadedModels.set({EngineKit::LoadedModel::appleFoundation(4096)});
    std::vector<ChatKit::StoredMessage> messages;
    const auto thread = OrvaneCore::UUID::random();
    for (const auto role : roles) messages.push_back(ViewsTest::storedMessage(thread, role, "text"));
    state->chats.messages.set(std::move(messages));
  }

  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
};

TEST_F(SkillSheetTest, WithoutAModelTheTemplateSavesAsMySkill) {
  CreateSkillSheetModel sheet(*state, state->flows().chat);
  QSignalSpy closed(&sheet, &CreateSkillSheetModel::closed);
  // Neither a model nor a conversation is set up, so the sheet opens with the template and starts
  // no draft.
  EXPECT_FALSE(sheet.canDraft());
  EXPECT_FALSE(sheet.drafting());
  EXPECT_EQ(sheet.content().toStdString(),
            "---\nname: my-skill\ndescription: Describe when the agent should use this skill\n---\n\n"
            "# Instructions\n\n1. Step one\n2. Step two");
  EXPECT_TRUE(sheet.canSave());
  const auto revision = state->agents.skillRevision();
  sheet.save();
  EXPECT_EQ(closed.count(), 1);
  // No name was typed, so the folder name comes from the name line in the template's front matter.
  EXPECT_EQ(sheetFileText(ownSkills() / "my-skill" / "SKILL.md"), sheet.content().toStdString());
  EXPECT_EQ(state->agents.agentNotice(), "Saved skill \u201Cmy-skill\u201D.");
  EXPECT_EQ(state->agents.skillRevision(), revision + 1);
}

TEST_F(SkillSheetTest, TheNameFolderAndRefusalsOfSaving) {
  {
    CreateSkillSheetModel sheet(*state, state->flows().chat);
    // The typed name wins over "other" in the front matter. For the folder it is trimmed, put in
    // small letters and joined with a hyphen, giving code-review, while the notice below keeps its
    // capitals. The text itself is saved unchanged.
    sheet.setName("  Code Review \n");
    sheet.setContent("---\nname: other\n---\nReview.");
    sheet.save();
    EXPECT_EQ(sheetFileText(ownSkills() / "code-review" / "SKILL.md"), "---\nname: other\n---\nReview.");
    EXPECT_EQ(state->agents.agentNotice(), "Saved skill \u201CCode Review\u201D.");
  }
  {
    CreateSkillSheetModel sheet(*state, state->flows().chat);
    QSignalSpy closed(&sheet, &CreateSkillSheetModel::closed);
    // canSave only asks whether there is a name at all, so "!!!" passes. save() then refuses it,
    // and the sheet stays open with the name still in its field.
    sheet.setName("!!!");
    EXPECT_TRUE(sheet.canSave());
    sheet.save();
    EXPECT_EQ(sheet.errorMessage(), "Invalid skill name.");
    EXPECT_EQ(closed.count(), 0);
    EXPECT_EQ(sheet.name(), "!!!");
    sheet.setName("tidy");
    sheet.setContent(" \n\t\n ");
    EXPECT_FALSE(sheet.canSave());
    sheet.setContent("no front matter");
    sheet.setName("  ");
    EXPECT_FALSE(sheet.canSave()) << "neither a typed name nor one in the front matter";
  }
  // An existing folder: its SKILL.md replaced, its other files kept.
  writeSheetFile(ownSkills() / "tidy" / "SKILL.md", "old");
  writeSheetFile(ownSkills() / "tidy" / "notes.txt", "kept");
  // Saving into a folder that exists replaces one file and must not clear the folder, where a
  // skill may keep files of its own.
  CreateSkillSheetModel sheet(*state, state->flows().chat);
  sheet.setName("tidy");
  sheet.setContent("new");
  sheet.save();
  EXPECT_EQ(sheetFileText(ownSkills() / "tidy" / "SKILL.md"), "new");
  EXPECT_EQ(sheetFileText(ownSkills() / "tidy" / "notes.txt"), "kept");
}

TEST_F(SkillSheetTest, AConversationOfOnlySystemAndToolMessagesEndsTheAutomaticDraftWithItsMessage) {
  showConversation({EngineKit::ChatRole::system, EngineKit::ChatRole::tool});
  CreateSkillSheetModel sheet(*state, state->flows().chat);  // the application's own draft
  // A model and some messages are enough to offer a draft. That none of the messages is from the
  // user or the assistant comes out only when the draft runs.
  EXPECT_TRUE(sheet.canDraft());
  ASSERT_TRUE(pumpUntil([&] { return !sheet.drafting(); }));
  EXPECT_EQ(sheet.errorMessage(), "Open a conversation with messages to draft a skill from it.");
  EXPECT_EQ(sheet.content().toStdString(), OrvaneViews::SkillSheetRules::skillTemplate());
  EXPECT_EQ(sheet.name(), "");
}

TEST_F(SkillSheetTest, ADraftReplacesWhatWasTypedMeanwhileWithoutItsFence) {
  showConversation({EngineKit::ChatRole::user, EngineKit::ChatRole::assistant});
  // The three replies cover a fenced skill with front matter, plain text without any, and a fence
  // with nothing in it.
  std::vector<std::string> replies = {"```markdown\n---\nname: release-steps\n---\nTag first.\n```", "Just steps.",
                                      "```\n```"};
  int drafts = 0;
  // A stand-in model that answers one second later on the manual clock; the
  // reply is cleaned as the application's draft cleans it.
  auto draft = [&]() -> conc::Task<std::string> {
    // Picks the reply and counts the draft before the first wait, so drafts tells how many were
    // started. A fourth one would make at() throw.
    const auto reply = replies.at(static_cast<std::size_t>(drafts++));
    co_await conc::sleepFor(std::chrono::seconds(1), clock);
    co_return AgentKit::SkillInstaller::cleanDraft(reply);
  };
  // The stand-in's second passes once its sleep is on the clock.
  const auto answerDraft = [&](CreateSkillSheetModel& sheet) {
    main.runUntilIdle();
    // Time may move only after the executor has brought the draft to its sleep. Advanced earlier,
    // the sleep would start its second from the new time, and nothing would ever end it.
    clock.advance(std::chrono::seconds(1));
    return pumpUntil([&] { return !sheet.drafting(); });
  };
  CreateSkillSheetModel sheet(*state, state->flows().chat, draft);
  ASSERT_TRUE(sheet.drafting()) << "opened from a conversation, the sheet drafts at once";
  EXPECT_FALSE(sheet.canSave());
  sheet.startDraft();  // no second draft while one runs
  sheet.setName("typed");
  sheet.setContent("typed while drafting");
  ASSERT_TRUE(answerDraft(sheet));
  // The second startDraft() came while the first was waiting, and the count shows that it asked no
  // model.
  EXPECT_EQ(drafts, 1);
  EXPECT_EQ(sheet.content(), "---\nname: release-steps\n---\nTag first.");
  EXPECT_EQ(sheet.name(), "release-steps");

  sheet.startDraft();
  ASSERT_TRUE(answerDraft(sheet));
  EXPECT_EQ(sheet.content(), "Just steps.");
  // Without front matter the reply has no name to offer, so a fixed one is used, and
  // "release-steps" from the draft before does not linger.
  EXPECT_EQ(sheet.name(), "session-skill");

  // An empty reply: the message, and the text stays.
  sheet.startDraft();
  ASSERT_TRUE(answerDraft(sheet));
  EXPECT_EQ(sheet.errorMessage(), "The model wrote no skill. Try again, or edit the template below.");
  EXPECT_EQ(sheet.content(), "Just steps.");
}

TEST_F(SkillSheetTest, ADraftThatEndsAfterItsSheetClosedIsDropped) {
  showConversation({EngineKit::ChatRole::user});
  bool answered = false;
  auto draft = [&]() -> conc::Task<std::string> {
    co_await conc::sleepFor(std::chrono::seconds(1), clock);
    answered = true;
    co_return "---\nname: late\n---\nToo late.";
  };
  {
    CreateSkillSheetModel sheet(*state, state->flows().chat, draft);
    ASSERT_TRUE(sheet.drafting());
    // Brings the draft to its sleep before the sheet is destroyed, so that it really is under way
    // when the sheet goes.
    main.runUntilIdle();
  }
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(pumpUntil([&] { return answered; }));
  // The draft has answered, but the work that would hand its text to the sheet may still be
  // queued. Running it here shows that it does not touch the destroyed sheet.
  main.runUntilIdle();
  // Without messages the next sheet does not draft by itself, so what it shows can only be the
  // template.
  state->chats.messages.set({});
  CreateSkillSheetModel next(*state, state->flows().chat, draft);  // a new sheet starts from the template again
  EXPECT_EQ(next.content().toStdString(), OrvaneViews::SkillSheetRules::skillTemplate());
}

// A local server that answers each path from a table, else 404.
class SheetSkillServer {
 public:
  SheetSkillServer() {
    http::Router router;
    router.use([this](http::RequestContext& c, const http::Next&) {
      // Requests may be handled on the server's own threads while the test calls serve(), so both
      // take the lock around the table.
      std::lock_guard lock(mutex_);
      const auto found = bodies_.find(c.path);
      if (found == bodies_.end()) return http::Response::text(404, "missing");
      return http::Response::text(200, found->second);
    });
    http::ServerConfig config;
    config.host = "127.0.0.1";
    // Port 0 lets the system choose a free port. base() asks the running server for the real one,
    // so it is of use only after start().
    config.port = 0;
    server_ = std::make_unique<http::Server>(std::move(router), config);
    server_->start();
  }
  // Stops the server while the table and the mutex that its handler uses still exist.
  ~SheetSkillServer() { server_->stop(std::chrono::milliseconds(200)); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  void serve(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_[path] = std::move(body);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::unique_ptr<http::Server> server_;
};

class InstallSheetTest : public SkillSheetTest {
 protected:
  // The second host replaces the one that files of GitHub repositories are fetched from, so a
  // github.com address ends up at the local server.
  InstallSheetTest() : sheet(*state, AgentKit::SkillInstaller::Hosts{"github.com", server.base()}) {}
  // Fetches the address and waits for the answer.
  void fetch(const std::string& address) {
    sheet.setURLText(QString::fromStdString(address));
    sheet.fetch();
    // Even an address that is refused goes through the fetching state first, so its message has to
    // be waited for like a download.
    EXPECT_TRUE(sheet.fetching());
    ASSERT_TRUE(pumpUntil([&] { return !sheet.fetching(); }));
  }
  // Declared before the sheet, because the sheet's construction already needs the server's
  // address.
  SheetSkillServer server;
  InstallSkillSheetModel sheet;
};

TEST_F(InstallSheetTest, AddressesThatAreRefused) {
  EXPECT_FALSE(sheet.canFetch());
  fetch("  ");  // Return in a blank field
  EXPECT_EQ(sheet.errorMessage(), "Enter a valid https:// URL to a GitHub skill repository or SKILL.md file.");
  // The address stays in its field after the refusal, so it can be corrected and fetched again.
  fetch("http://example.org/skills/SKILL.md");
  EXPECT_EQ(sheet.errorMessage(), "Only https:// URLs are supported (got http).");
  EXPECT_EQ(sheet.urlText(), "http://example.org/skills/SKILL.md");
  EXPECT_TRUE(sheet.canFetch());
  EXPECT_FALSE(sheet.hasStaged());
}

TEST_F(InstallSheetTest, ARepositoryFallsBackToMasterAndTheLast404IsReported) {
  // Only the file on master is served, so the fetch has to go on after an earlier 404. The file
  // has no front matter, and the name comes from the repository.
  server.serve("/acme/tidy/master/SKILL.md", "Tidy the code.\n");
  fetch("https://github.com/acme/tidy");
  ASSERT_TRUE(sheet.hasStaged()) << sheet.errorMessage().toStdString();
  EXPECT_EQ(sheet.stagedName(), "tidy");
  EXPECT_EQ(sheet.stagedAddress().toStdString(), server.base() + "/acme/tidy/master/SKILL.md");
  EXPECT_EQ(sheet.stagedContent(), "Tidy the code.\n");
  EXPECT_FALSE(fs::exists(ownSkills())) << "nothing is written before Install Skill";

  fetch("https://github.com/acme/none");
  EXPECT_FALSE(sheet.hasStaged()) << "a new fetch clears the preview";
  EXPECT_EQ(sheet.errorMessage().toStdString(),
            "Could not fetch SKILL.md: HTTP 404 at " + server.base() + "/acme/none/master/SKILL.md");
}

TEST_F(InstallSheetTest, TheSizeLimitAndTheNamesFromTheAddress) {
  // The limit is 256 * 1024 = 262144 bytes. Exactly that many are accepted, and one more is
  // refused.
  server.serve("/exact/SKILL.md", std::string(262144, 'a'));
  server.serve("/over/SKILL.md", std::string(262145, 'a'));
  fetch(server.base() + "/exact");
  ASSERT_TRUE(sheet.hasStaged());
  EXPECT_EQ(sheet.stagedContent().size(), 262144);
  fetch(server.base() + "/over");
  EXPECT_EQ(sheet.errorMessage(), "Skill file is too large (262145 bytes; max 256 KB).");

  server.serve("/kit/my-tool/SKILL.md", "Use the tool.\n");
  server.serve("/kit/notes.md", "Some notes.\n");
  server.serve("/kit/named/SKILL.md", "---\nname: from-front-matter\n---\nBody\n");
  // An address without a file gets SKILL.md added. The name is the folder's for a SKILL.md and the
  // file's without its ending for another file, but a name in the front matter goes before both:
  // /kit/named gives from-front-matter.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"/kit/my-tool", "my-tool"},
      {"/kit/my-tool/SKILL.md", "my-tool"},
      {"/kit/notes.md", "notes"},
      {"/kit/named", "from-front-matter"},
  };
  for (const auto& [path, name] : names) {
    SCOPED_TRACE(path);
    fetch(server.base() + path);
    EXPECT_EQ(sheet.stagedName().toStdString(), name) << sheet.errorMessage().toStdString();
  }
}

TEST_F(InstallSheetTest, InstallWritesTheSkillShownAndKeepsTheFolder) {
  QSignalSpy closed(&sheet, &InstallSkillSheetModel::closed);
  sheet.install();  // nothing staged: nothing happens
  EXPECT_EQ(closed.count(), 0);

  server.serve("/kit/tidy/SKILL.md", "---\nname: tidy\n---\nNew steps.\n");
  server.serve("/kit/other/SKILL.md", "Other.\n");
  writeSheetFile(ownSkills() / "tidy" / "SKILL.md", "old");
  writeSheetFile(ownSkills() / "tidy" / "helper.sh", "kept");
  fetch(server.base() + "/kit/tidy");
  // install() must write the skill that was fetched and shown, not the one the field names now. If
  // it followed the field, the user would get a skill never seen in the preview.
  sheet.setURLText(QString::fromStdString(server.base() + "/kit/other"));  // changed, not fetched
  const auto revision = state->agents.skillRevision();
  sheet.install();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(sheetFileText(ownSkills() / "tidy" / "SKILL.md"), "---\nname: tidy\n---\nNew steps.\n");
  EXPECT_EQ(sheetFileText(ownSkills() / "tidy" / "helper.sh"), "kept");
  // The folder for the address typed last must not appear, which confirms that install() did not
  // fetch again.
  EXPECT_FALSE(fs::exists(ownSkills() / "other"));
  EXPECT_EQ(state->agents.agentNotice(), "Installed skill \u201Ctidy\u201D.");
  EXPECT_EQ(state->agents.skillRevision(), revision + 1);
}

}  // namespace
