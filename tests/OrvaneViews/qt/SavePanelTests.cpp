// The program's save dialog as a person meets it, through the program's own
// composition and its real file panel (the Qt Quick dialog, offscreen): it
// opens in the Documents folder with the proposed name, says "Save" and the
// request's message, and the file chosen is written, also when the person
// goes to another folder and types a name; the next save opens there.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>

#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/desktop/FolderRevealer.hpp>

#include "RunningProgram.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ViewsTest::RunningProgram;
using ViewsTest::runUntil;

using SavePanelTest = ViewsTest::ProgramHome;

// The file manager lies outside the program: what it was asked to show.
struct RecordedReveals final : Orvane::FolderRevealer {
  std::vector<fs::path> items;
  void reveal(const fs::path& item) override { items.push_back(item); }
};

// The file dialog drawn over the window once it is open.
QObject* openFileDialog(QQuickWindow* window) {
  QObject* shown = nullptr;
  runUntil(
      [&] {
        for (auto* object : window->findChildren<QObject*>()) {
          if (object->inherits("QQuickFileDialogImpl") && object->property("opened").toBool()) shown = object;
        }
        return shown != nullptr;
      },
      10s);
  return shown;
}

QQuickItem* shownButton(QObject* dialog, const QString& text) {
  for (auto* item : dialog->findChildren<QQuickItem*>()) {
    if (item->inherits("QQuickAbstractButton") && item->isVisible() && item->property("text").toString() == text)
      return item;
  }
  return nullptr;
}

fs::path shownFolder(QObject* dialog) { return dialog->property("currentFolder").toUrl().toLocalFile().toStdString(); }

bool isZip(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char magic[2] = {};
  in.read(magic, 2);
  return in && magic[0] == 'P' && magic[1] == 'K';
}

TEST_F(SavePanelTest, ASaveOpensInDocumentsWithItsNameAndMessageAndWritesTheChosenFile) {
  const fs::path documents = home() / "Documents";
  const fs::path exports = home() / "Exports";
  fs::create_directories(documents);
  fs::create_directories(exports);
  RunningProgram app(executable());
  app.skipSetup();
  auto& state = app.state();
  auto* window = app.delegate->openMainWindow();
  ASSERT_NE(window, nullptr);
  auto reveals = std::make_shared<RecordedReveals>();
  state.folderRevealer = reveals;

  state.flows().telemetry.exportDiagnostics();
  auto* dialog = openFileDialog(window);
  ASSERT_NE(dialog, nullptr) << "no save dialog shows";
  EXPECT_EQ(dialog->property("title").toString(), "Export Diagnostics");
  EXPECT_EQ(shownFolder(dialog), documents);
  auto* message = dialog->findChild<QQuickItem*>("filePanelMessage");
  ASSERT_TRUE(message && message->isVisible()) << "the request's message is not shown";
  EXPECT_EQ(message->property("text").toString(),
            "Logs, a hardware summary and settings, with paths and secrets removed. Nothing is uploaded.");
  EXPECT_EQ(shownButton(dialog, "Open"), nullptr);
  auto* save = shownButton(dialog, "Save");
  ASSERT_NE(save, nullptr) << "the confirming button does not say Save";
  auto* name = dialog->findChild<QQuickItem*>("fileNameTextField");
  ASSERT_TRUE(name && name->isVisible());
  const QString proposed = name->property("text").toString();
  EXPECT_TRUE(proposed.startsWith("Orvane") && proposed.endsWith(".zip")) << proposed.toStdString();

  // The person goes to another folder, types a name of their own and saves.
  dialog->setProperty("currentFolder", QUrl::fromLocalFile(QString::fromStdString(exports.string())));
  ViewsTest::click(window, name);
  ASSERT_TRUE(runUntil([&] { return name->hasActiveFocus(); }, 5s));
  QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
  for (const char key : std::string("mine.zip")) QTest::keyClick(window, key);
  ViewsTest::click(window, save);
  const fs::path typed = exports / "mine.zip";
  ASSERT_TRUE(runUntil([&] { return reveals->items.size() == 1; }, 60s)) << "nothing was saved";
  EXPECT_EQ(reveals->items.front(), typed);
  EXPECT_TRUE(isZip(typed));
  EXPECT_TRUE(fs::is_empty(documents));

  // The next save opens where the last one went and takes the proposed name
  // with Return.
  state.flows().telemetry.exportDiagnostics();
  ASSERT_TRUE(runUntil([&] { return (dialog = openFileDialog(window)) != nullptr; }, 10s));
  EXPECT_EQ(shownFolder(dialog), exports);
  name = dialog->findChild<QQuickItem*>("fileNameTextField");
  ASSERT_NE(name, nullptr);
  const fs::path second = exports / name->property("text").toString().toStdString();
  ViewsTest::click(window, name);
  QTest::keyClick(window, Qt::Key_Return);
  ASSERT_TRUE(runUntil([&] { return reveals->items.size() == 2; }, 60s)) << "Return saved nothing";
  EXPECT_EQ(reveals->items.back(), second);
  EXPECT_TRUE(isZip(second));
}

}  // namespace
