// Terminal tabs on a real pseudo-terminal with /bin/sh as the login shell.
#include "ViewsTestEnvironment.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <csignal>
#include <fstream>
#include <sstream>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/qt/QtMainExecutor.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/workspace/TerminalItem.hpp>
#include <Orvane/Views/workspace/TerminalProcess.hpp>
#include <Orvane/Views/workspace/WorkspaceViewModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>

namespace {

namespace fs = std::filesystem;

int termPidfd(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }

std::string termReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> termSplit(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::string piece;
  std::istringstream in(text);
  while (std::getline(in, piece, separator))
    if (!piece.empty()) out.push_back(piece);
  return out;
}

class TerminalSession : public ViewsTest::FreshHome {
 protected:
  OrvaneViews::QtMainExecutor main;
  // The user database's entry for the test user: /bin/sh as the login shell.
  Orvane::TerminalLaunchInputs inputs() const {
    Orvane::TerminalLaunchInputs in;
    in.account = {"/bin/sh", home().string(), "tester"};
    in.environment = [](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "USER") return std::string("tester");
      if (std::string_view(name) == "DISPLAY") return std::string(":7");
      if (std::string_view(name) == "HOME") return std::string("/home/tester");
      return std::nullopt;
    };
    in.path = "/usr/bin:/bin";
    return in;
  }
  OrvaneViews::WorkspaceViewModel workspace{{main, [this] { return inputs(); }, [this] { return home().string(); }}};

  std::string openTerminal(const std::string& cwd, const char* edge = "") {
    const auto before = workspace.model().layout().allTabs().size();
    if (cwd.empty())
      workspace.newTerminal(QString::fromLatin1(edge));
    else
      workspace.model().open(Orvane::WorkspaceTab::terminal(Orvane::UUID::random(), cwd),
                             *edge ? std::optional(Orvane::WorkspaceDropEdge::trailing) : std::nullopt);
    const auto tabs = workspace.model().layout().allTabs();
    EXPECT_EQ(tabs.size(), before + 1);
    for (const auto& tab : tabs)
      if (tab.asTerminal() && !workspace.model().terminals().contains(tab.id())) return tab.id();
    return {};
  }
  OrvaneViews::TerminalItem* show(const std::string& tabID) {
    const auto tabs = workspace.model().layout().allTabs();
    std::string cwd;
    for (const auto& tab : tabs)
      if (tab.id() == tabID) cwd = tab.asTerminal()->cwd;
    return static_cast<OrvaneViews::TerminalItem*>(
        workspace.terminal(QString::fromStdString(tabID), QString::fromStdString(cwd), false));
  }
  void type(OrvaneViews::TerminalItem* item, const std::string& line) { item->sendText(QString::fromStdString(line)); }
  bool waitForFile(const fs::path& path, const std::string& containing = {}) {
    return processEventsUntil(
        [&] { return fs::exists(path) && termReadFile(path).find(containing) != std::string::npos; });
  }
};

}  // namespace

TEST_F(TerminalSession, StartsTheLoginShellWithExactlyItsEnvironment) {
  const fs::path gone = home() / "gone";
  fs::create_directories(gone);
  const std::string tabID = openTerminal(gone.string());
  fs::remove(gone);
  auto* item = show(tabID);
  ASSERT_TRUE(item->processID());
  type(item,
       "tr '\\0' '\\n' < /proc/$$/environ > env.txt; tr '\\0' ' ' < /proc/$$/cmdline > argv.txt; pwd > "
       "pwd.txt\n");
  ASSERT_TRUE(waitForFile(home() / "pwd.txt", "\n"));
  EXPECT_EQ(termReadFile(home() / "argv.txt"), "-sh -l ");
  EXPECT_EQ(termSplit(termReadFile(home() / "env.txt"), '\n'),
            (std::vector<std::string>{"TERM=xterm-256color", "COLORTERM=truecolor", "LANG=C.UTF-8", "USER=tester",
                                      "DISPLAY=:7", "HOME=/home/tester", "PATH=/usr/bin:/bin", "SHELL=/bin/sh",
                                      "TERM_PROGRAM=ORVANE"}));
  // A deleted folder: the shell starts in home, the tab keeps its folder and title.
  EXPECT_EQ(termReadFile(home() / "pwd.txt"), home().string() + "\n");
  EXPECT_EQ(workspace.model().layout().allTabs().back().title(), "Terminal \u2014 gone");
}

TEST_F(TerminalSession, ClosingTheTabHangsUpThenTerminates) {
  const std::string tabID = openTerminal(home().string());
  auto* item = show(tabID);
  // The shell becomes a program (same process) that records the signals it
  // gets until the terminate; detached from the terminal, the hang-up does not
  // end it first. It takes them blocked, through sigwaitinfo: a shell's traps
  // may run a later signal's handler inside an earlier one's, so the order
  // written would not be the order sent.
  type(item,
       "exec python3 -c \"import signal; s = {signal.SIGHUP, signal.SIGTERM}; "
       "signal.pthread_sigmask(signal.SIG_BLOCK, s); open('ready', 'w').close(); "
       "[open('sig.txt', 'a').write(signal.Signals(n).name[3:] + chr(10)) "
       "for n in iter(lambda: signal.sigwaitinfo(s).si_signo, signal.SIGTERM)]; "
       "open('sig.txt', 'a').write('TERM' + chr(10))\" </dev/null >/dev/null 2>&1\n");
  ASSERT_TRUE(waitForFile(home() / "ready"));
  const pid_t pid = *item->processID();
  const int watch = termPidfd(pid, 0);
  ASSERT_GE(watch, 0);
  workspace.closeTab(QString::fromStdString(tabID));
  EXPECT_TRUE(workspace.model().terminals().empty());
  EXPECT_TRUE(workspace.model().observers().empty());
  ASSERT_TRUE(waitForFile(home() / "sig.txt", "TERM")) << termReadFile(home() / "sig.txt");
  const auto lines = termSplit(termReadFile(home() / "sig.txt"), '\n');
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "HUP");
  EXPECT_EQ(lines.back(), "TERM");
  // The shell ends and is reaped for us.
  pollfd ended{watch, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 5000), 1);
  ::close(watch);
}

TEST_F(TerminalSession, AnExitedShellClosesItsTabAndItsPane) {
  const std::string tabID = openTerminal(home().string(), "trailing");
  ASSERT_EQ(workspace.paneCount(), 2);
  auto* item = show(tabID);
  const auto pid = item->processID();
  // Moving and splitting keep the same shell.
  workspace.model().move(tabID, workspace.model().layout().panes[0].id, Orvane::WorkspaceDropEdge::center);
  workspace.splitTab(QString::fromStdString(tabID), QStringLiteral("bottom"));
  ASSERT_EQ(workspace.paneCount(), 2);
  EXPECT_EQ(show(tabID), item);
  EXPECT_EQ(item->processID(), pid);

  type(item, "exit\n");
  ASSERT_TRUE(processEventsUntil([&] { return !workspace.model().layout().paneID(tabID); }));
  EXPECT_EQ(workspace.paneCount(), 1);
  EXPECT_TRUE(workspace.model().terminals().empty());
}

TEST_F(TerminalSession, ShutDownKeepsTheTabsAndALaterShowStartsANewShell) {
  const std::string tabID = openTerminal(home().string());
  const auto first = show(tabID)->processID();
  workspace.model().shutDownTerminals();
  EXPECT_TRUE(workspace.model().terminals().empty());
  EXPECT_TRUE(workspace.model().layout().paneID(tabID));
  const auto second = show(tabID)->processID();
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
}

// A program that prints far more than the terminal holds and ends at once:
// every byte arrives, in order, before its end is reported with its status,
// while the event loop is slower than the program (it takes each batch late).
TEST_F(TerminalSession, EverythingAProgramPrintsArrivesInOrderBeforeItsEnd) {
  std::string output;
  std::optional<int> status;
  std::size_t atEnd = 0;
  OrvaneViews::TerminalProcess process({[&](std::string_view bytes) {
                                          EXPECT_FALSE(status) << "output after the end";
                                          output.append(bytes);
                                          ::usleep(2000);
                                        },
                                        [&](int code) {
                                          status = code;
                                          atEnd = output.size();
                                        }});
  Orvane::TerminalLaunch printer{
      "/bin/sh", {"sh", "-c", "seq 1 200000; exit 3"}, {"PATH=/usr/bin:/bin"}, home().string()};
  ASSERT_TRUE(process.start(printer, 24, 80));
  ASSERT_TRUE(processEventsUntil([&] { return status.has_value(); }, 60000));
  EXPECT_EQ(*status, 3);
  EXPECT_EQ(atEnd, output.size());
  std::string expected;
  for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\r\n";
  EXPECT_EQ(output.size(), expected.size());
  EXPECT_TRUE(output == expected) << "the output was cut or reordered";
}

TEST_F(TerminalSession, NoSignalAfterTheShellWasReaped) {
  bool ended = false;
  OrvaneViews::TerminalProcess process({{}, [&](int) { ended = true; }});
  Orvane::TerminalLaunch quick{"/bin/sh", {"sh", "-c", "exit 3"}, {"PATH=/bin"}, home().string()};
  ASSERT_TRUE(process.start(quick, 24, 80));
  ASSERT_TRUE(processEventsUntil([&] { return ended; }));
  EXPECT_TRUE(process.hasEnded());

  // A process started afterwards (it may get the old id) must get nothing.
  OrvaneViews::TerminalProcess later({{}, {}});
  Orvane::TerminalLaunch sleeper{"/bin/sleep", {"sleep", "30"}, {}, home().string()};
  ASSERT_TRUE(later.start(sleeper, 24, 80));
  const int watch = termPidfd(*later.processID(), 0);
  ASSERT_GE(watch, 0);
  EXPECT_FALSE(process.signal(SIGKILL));
  process.terminate();
  pollfd stillRunning{watch, POLLIN, 0};
  EXPECT_EQ(::poll(&stillRunning, 1, 200), 0);
  ::close(watch);
  later.terminate();  // ends the sleeper through its own descriptor
}

TEST_F(TerminalSession, ShellChordsReachTheShellAndCopyCopies) {
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(R"(
    import QtQuick
    Window {
      width: 700; height: 460; visible: true
      property int regenerated: 0
      property int splits: 0
      property alias host: host
      Shortcut { sequence: "Ctrl+R"; context: Qt.ApplicationShortcut; onActivated: regenerated++ }
      Shortcut { sequence: "Ctrl+\\"; context: Qt.ApplicationShortcut; onActivated: splits++ }
      Item { id: host; anchors.fill: parent }
    })",
                    QUrl());
  std::unique_ptr<QObject> root(component.create());
  ASSERT_TRUE(root) << component.errorString().toStdString();
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  auto* host = root->property("host").value<QQuickItem*>();
  window->requestActivate();
  processEventsUntil([&] { return window->isActive(); });

  const std::string tabID = openTerminal(home().string());
  auto* item = show(tabID);
  item->setParentItem(host);
  item->forceActiveFocus();
  type(item, "stty raw -echo; touch ready; head -c 2 | od -An -tx1 > bytes.txt\n");
  ASSERT_TRUE(waitForFile(home() / "ready"));
  QTest::keyClick(window, Qt::Key_R, Qt::ControlModifier);
  QTest::keyClick(window, Qt::Key_Backslash, Qt::ControlModifier);
  ASSERT_TRUE(waitForFile(home() / "bytes.txt", "\n"));
  EXPECT_EQ(termReadFile(home() / "bytes.txt"), " 12 1c\n");
  EXPECT_EQ(root->property("regenerated").toInt(), 0);
  EXPECT_EQ(root->property("splits").toInt(), 0);

  // A Ctrl+Shift chord other than copy and paste stays with the application.
  type(item, "stty sane; printf '\\nhello-there\\n'\n");
  ASSERT_TRUE(processEventsUntil([&] { return item->screenText().contains(QStringLiteral("\nhello-there")); }));
  const QStringList rows = item->screenText().split(QLatin1Char('\n'));
  const int row = static_cast<int>(rows.indexOf(QStringLiteral("hello-there")));
  ASSERT_GE(row, 0);
  item->setSelection({0, row}, {4, row});
  QTest::keyClick(window, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("hello"));

  // Ctrl+Shift+V types the clipboard, its line ends as the Return key sends them.
  QGuiApplication::clipboard()->setText(QStringLiteral("echo pasted-text > pasted.txt\n"));
  QTest::keyClick(window, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(waitForFile(home() / "pasted.txt", "pasted-text"));
  // Once the program asked for bracketed pastes the text comes between the
  // marks, with control characters (an end mark of its own) taken out.
  type(item, "printf '\\033[?2004hREAD''Y2\\n'; stty raw -echo; touch ready2; head -c 20 | od -An -tx1 > pasted.hex\n");
  ASSERT_TRUE(waitForFile(home() / "ready2"));
  // The shell wrote the line before it made the file; under load the screen
  // may take a while longer to show it.
  ASSERT_TRUE(processEventsUntil([&] { return item->screenText().contains(QStringLiteral("\nREADY2")); }, 30000));
  QGuiApplication::clipboard()->setText(QStringLiteral("a\n\x1b[201~b"));
  QTest::keyClick(window, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(waitForFile(home() / "pasted.hex", "\n"));
  EXPECT_EQ(termReadFile(home() / "pasted.hex"), " 1b 5b 32 30 30 7e 61 0d 5b 32 30 31 7e 62 1b 5b\n 32 30 31 7e\n");
  item->setParentItem(nullptr);
}

namespace {

// The rows that show `marker`, each as its text and every cell's colours.
using RowLooks = std::vector<std::pair<QString, std::vector<std::pair<std::uint32_t, std::uint32_t>>>>;
RowLooks rowsShowing(const OrvaneViews::TerminalItem& item, const QString& marker) {
  RowLooks out;
  const QStringList lines = item.screenText().split(QLatin1Char('\n'));
  const auto& screen = item.screen();
  for (int r = 0; r < std::min<int>(static_cast<int>(lines.size()), screen.rows()); ++r) {
    if (!lines[r].contains(marker)) continue;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> colours;
    for (int c = 0; c < static_cast<int>(lines[r].size()) && c < screen.columns(); ++c)
      colours.emplace_back(screen.cell(r, c).foreground, screen.cell(r, c).background);
    out.emplace_back(lines[r], std::move(colours));
  }
  return out;
}

}  // namespace

// The workspace's own panes: a terminal moved into a new pane below, beside a
// new terminal to its right, and in a window narrowed and widened again.
TEST_F(TerminalSession, APaneKeepsItsTextAndColoursThroughSplitsAndAShrinkAndGrow) {
  OrvaneViews::registerViewTypes();
  QQmlEngine engine;
  OrvaneViews::registerMarkdownViews(engine);
  engine.addImportPath(OrvaneViews::qmlImportPath);
  engine.rootContext()->setContextProperty("workspaceModel", &workspace);
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport QtQuick.Controls\nimport Orvane.Views\nimport Orvane.Views.Workspace\n"
      "ApplicationWindow { width: 1000; height: 600; visible: true\n"
      "  WorkspaceView { anchors.fill: parent; workspace: workspaceModel\n"
      "    mainContent: Rectangle { color: 'white' } } }",
      QUrl("qrc:/test/TerminalPanes.qml"));
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
  ASSERT_TRUE(window) << component.errorString().toStdString();

  // The shown pane makes the tab's terminal at once.
  workspace.model().open(Orvane::WorkspaceTab::terminal(Orvane::UUID::random(), home().string()), std::nullopt);
  std::string tabID;
  for (const auto& tab : workspace.model().layout().allTabs())
    if (tab.asTerminal()) tabID = tab.id();
  OrvaneViews::TerminalItem* item = nullptr;
  ASSERT_TRUE(processEventsUntil([&] {
    item = show(tabID);
    return item->window() && item->processID() && item->columns() > 100;
  }));
  // Coloured lines longer than a half-width pane, at the top of the screen.
  type(item,
       "clear; printf '\\033[31mLINE-%s \\033[44mon blue\\033[0m and a plain tail that runs on well past the middle of "
       "a pane as wide as the whole window\\n' 1 2 3\n");
  ASSERT_TRUE(processEventsUntil([&] { return rowsShowing(*item, QStringLiteral("LINE-")).size() == 3; }));
  const RowLooks before = rowsShowing(*item, QStringLiteral("LINE-"));
  const int length = static_cast<int>(before[0].first.size());
  ASSERT_GT(length, 80);
  ASSERT_NE(before[0].second[0].first, OrvaneViews::TerminalCell::defaultColour);
  const int fullColumns = item->columns();
  ASSERT_GT(fullColumns, length);

  // "Split Down": the tab goes into a pane of its own below.
  workspace.newTerminal();  // a second tab, so the pane can be split
  workspace.activate(QString::fromStdString(tabID));
  const int fullRows = item->rows();
  workspace.splitTab(QString::fromStdString(tabID), QStringLiteral("bottom"));
  ASSERT_TRUE(processEventsUntil([&] { return item->isVisible() && item->rows() < fullRows; }));
  EXPECT_EQ(rowsShowing(*item, QStringLiteral("LINE-")), before);

  // "New Terminal to the Right" narrows it below the lines' length ...
  const auto panes = workspace.paneCount();
  workspace.focus(QString::fromStdString(workspace.model().layout().paneID(tabID)->uuidString()));
  workspace.newTerminal(QStringLiteral("trailing"));
  ASSERT_EQ(workspace.paneCount(), panes + 1);
  ASSERT_TRUE(processEventsUntil([&] { return item->columns() < length; }));
  // ... and closing that terminal gives the width and every line back.
  std::string rightTab;
  for (const auto& tab : workspace.model().layout().allTabs())
    if (tab.asTerminal() && tab.id() != tabID &&
        workspace.model().layout().paneID(tab.id()) != workspace.model().layout().paneID(tabID))
      rightTab = tab.id();
  const auto rightPane = workspace.model().layout().paneID(rightTab);
  for (const auto& tab : workspace.model().layout().allTabs())
    if (workspace.model().layout().paneID(tab.id()) == rightPane) workspace.closeTab(QString::fromStdString(tab.id()));
  ASSERT_TRUE(processEventsUntil([&] { return item->columns() == fullColumns; }));
  EXPECT_EQ(rowsShowing(*item, QStringLiteral("LINE-")), before);

  // A window narrowed to a few hundred points and widened again.
  window->setWidth(400);
  ASSERT_TRUE(processEventsUntil([&] { return item->columns() < length; }));
  window->setWidth(1000);
  ASSERT_TRUE(processEventsUntil([&] { return item->columns() == fullColumns; }));
  EXPECT_EQ(rowsShowing(*item, QStringLiteral("LINE-")), before);
  window.reset();
}
