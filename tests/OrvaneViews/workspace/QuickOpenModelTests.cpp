// Quick Open's view model over a real root state.
#include <Orvane/Views/workspace/QuickOpenModel.hpp>

#include <fstream>
#include <mutex>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <support/TempDirectory.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/QtMainExecutor.hpp>
#include <Orvane/Views/workspace/FilePreviewViewModel.hpp>
#include <Orvane/Views/workspace/WorkspaceViewModel.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

namespace fs = std::filesystem;
using OrvaneCore::UUID;

// The parent folders come first because an ofstream creates none and would fail without a word.
// The temporary stream closes at the end of its statement, so the file is complete on return.
void qoWrite(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Members are built in declaration order, so the settings store exists before the settings that
// take it, and the state is made last, in the constructor body. Destruction runs the other way, so
// this fixture's hold on the state goes before the clock and executor it was given.
class QuickOpenTest : public ViewsTest::FreshHome {
 protected:
  QuickOpenTest() {
    state = makeRootState(defaults, settings, main, clock);
    project = home() / "project";
    fs::create_directories(project);
  }
  // Work still queued on the executor runs here, while the members it may use are alive.
  ~QuickOpenTest() override { main.runUntilIdle(); }

  std::unique_ptr<OrvaneViews::QuickOpenModel> make(OrvaneViews::WorkspaceViewModel* workspace,
                                                    OrvaneViews::QuickOpenModel::Actions actions) {
    // The default reads the fixture's root at each call, so a test can switch roots after making
    // the model. It captures the fixture, which must outlive the model.
    if (!actions.activeRoot) actions.activeRoot = [this] { return root; };
    return std::make_unique<OrvaneViews::QuickOpenModel>(*state, workspace, std::move(actions));
  }

  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  fs::path project;
  // Empty stands for no active session.
  std::optional<std::string> root;
};

}  // namespace

TEST_F(QuickOpenTest, FilesOnlyWithAnActiveSessionAndFromTheFileIndexWithoutTheLister) {
  qoWrite(project / "docs/readme.md");
  qoWrite(project / "src/main.cpp");
  // Returning nullopt rather than an empty list means no listing at all, so the names expected
  // below must come from another source.
  auto noLister = [](const std::string&, std::size_t, const conc::CancellationToken&) {
    return std::optional<std::vector<std::string>>();
  };
  auto search = make(nullptr, {{}, noLister, {}});
  search->loadFiles();
  EXPECT_TRUE(search->files().isEmpty());  // no active session

  root = project.string();
  search->loadFiles();
  ASSERT_TRUE(processEventsUntil([&] { return search->pendingLoads() == 0 && !search->files().isEmpty(); }));
  EXPECT_EQ(search->files(), (QStringList{"docs/readme.md", "src/main.cpp"}));
  // The letters need only appear in order: r, d, m, d are all found in "readme.md", while
  // "src/main.cpp" has no d. The result is checked without pumping events, so filtering must
  // happen within the call.
  search->setQuery(QStringLiteral("rdmd"));
  EXPECT_EQ(search->files(), QStringList{"docs/readme.md"});

  // Without a workspace a chosen file is previewed and the sheet stays.
  EXPECT_FALSE(search->openFile(QStringLiteral("docs/readme.md")));
  EXPECT_EQ(search->previewPath().toStdString(), (project / "docs/readme.md").string());
  ASSERT_TRUE(search->preview());
  EXPECT_FALSE(search->preview()->property("embedded").toBool());  // a sheet, with "Done"
  EXPECT_EQ(search->preview()->property("content").toString(), QStringLiteral("markdown"));
  search->closePreview();
  EXPECT_EQ(search->preview(), nullptr);
}

TEST_F(QuickOpenTest, AFileOpensATabAndALateLoadForAnEarlierRootIsDropped) {
  OrvaneViews::QtMainExecutor qtMain;
  OrvaneViews::WorkspaceViewModel workspace({qtMain, {}, {}});
  std::mutex gate;
  // Locked before the first load starts, so that listing cannot finish early. The lister must run
  // on another thread, or it would block this one for good.
  gate.lock();
  auto lister = [&](const std::string& folder, std::size_t,
                    const conc::CancellationToken&) -> std::optional<std::vector<std::string>> {
    if (folder == project.string()) {
      std::lock_guard wait(gate);  // held until the root has changed
      return std::vector<std::string>{"old.txt"};
    }
    return std::vector<std::string>{"new.txt"};
  };
  auto search = make(&workspace, {{}, lister, {}});
  root = project.string();
  search->loadFiles();
  const fs::path other = home() / "other";
  fs::create_directories(other);
  root = other.string();
  search->loadFiles();
  // The first listing is still held, so a filled list can only come from the second root.
  ASSERT_TRUE(processEventsUntil([&] { return !search->files().isEmpty(); }));
  gate.unlock();
  // The old listing has to return before the next check, or that check would pass without testing
  // the late result.
  ASSERT_TRUE(processEventsUntil([&] { return search->pendingLoads() == 0; }));
  EXPECT_EQ(search->files(), QStringList{"new.txt"});

  // The path is normalised before it becomes the tab's identity, so "sub/../new.txt" gives the tab
  // for "new.txt". Neither "sub" nor the file exists on disk here.
  EXPECT_TRUE(search->openFile(QStringLiteral("sub/../new.txt")));
  EXPECT_TRUE(workspace.model().layout().paneID("file:" + (other / "new.txt").string()));
  EXPECT_TRUE(search->previewPath().isEmpty());
}

TEST_F(QuickOpenTest, ThreadsAndProjects) {
  const UUID chat = UUID::random(), session = UUID::random();
  const auto now = std::chrono::system_clock::now();
  state->chats.threads.set({ChatKit::ChatThread(chat, "Caf\u00e9 plans", now),
                            ChatKit::ChatThread(session, "Refactor", now, std::nullopt, std::nullopt, std::nullopt,
                                                false, false, UUID::random())});
  std::vector<std::string> started;
  auto search = make(nullptr, {[&](const ChatKit::StoredProject& p) { started.push_back(p.name); }, {}, {}});
  // Case is ignored beyond ASCII but accents count: "cafe" misses "Café", while "CAFÉ" finds it.
  search->setQuery(QStringLiteral("cafe"));
  EXPECT_TRUE(search->threads().isEmpty());
  search->setQuery(QStringLiteral("CAF\u00c9"));
  ASSERT_EQ(search->threads().size(), 1);
  EXPECT_EQ(search->threads()[0].toMap()["symbol"].toString(), QStringLiteral("bubble.left"));
  EXPECT_TRUE(search->openThread(search->threads()[0].toMap()["id"].toString()));
  EXPECT_EQ(state->chats.workMode(), Orvane::WorkMode::chat);
  EXPECT_EQ(state->chats.selectedChatID(), chat);

  // This thread differs from the chat in its extra trailing UUID, and its row carries the other
  // symbol.
  search->setQuery(QStringLiteral("refactor"));
  ASSERT_EQ(search->threads().size(), 1);
  EXPECT_EQ(search->threads()[0].toMap()["symbol"].toString(),
            QStringLiteral("chevron.left.forwardslash.chevron.right"));
}
