// The program's open panels through the desktop's file chooser portal: a
// stand-in portal on a bus of the test's own records what it was asked and
// answers as a portal does (a Response on the request's object); a portal
// that cannot show a dialog leaves it to the Qt Quick dialog.
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QUrl>

#include <conc/MainExecutor.hpp>

#include <Orvane/desktop/FilePanel.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/qt/QuickFilePanel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>

#include "PrivateSessionBus.hpp"
#include "ViewsTestEnvironment.hpp"

namespace {

namespace fs = std::filesystem;

// The FileChooser interface of the portal: OpenFile is recorded and, unless
// told to fail, answered at once with `choose` (or a cancel when empty).
class FakeFileChooserPortal final : public QDBusVirtualObject {
 public:
  // What the tests check of one OpenFile call; the parent window, argument 0, is left out.
  struct Call {
    QString title;
    QVariantMap options;
  };
  std::vector<Call> calls;
  // Read when a call arrives, so set it before opening the panel. Empty stands for a person who
  // cancels.
  std::vector<fs::path> choose;
  bool fails = false;

  QString introspect(const QString&) const override { return {}; }
  // Plays both halves of a portal request: the call is answered at once with the path of a request
  // object, and the result follows as a Response signal from that path. Failing calls are not
  // recorded in `calls`.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != QLatin1String("org.freedesktop.portal.FileChooser") ||
        message.member() != QLatin1String("OpenFile"))
      return false;
    if (fails) {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), "no"));
      return true;
    }
    const auto arguments = message.arguments();
    Call call{arguments.value(1).toString(), qdbus_cast<QVariantMap>(arguments.value(2))};
    calls.push_back(call);
    // The request path is built from the caller's unique bus name without its colon and with dots
    // turned into underscores: ":1.5" becomes "1_5". With the caller's own handle_token at the
    // end, the caller can work out the path and listen before the reply arrives.
    QString sender = message.service();
    sender.remove(0, 1).replace('.', '_');
    const QString handle =
        "/org/freedesktop/portal/desktop/request/" + sender + "/" + call.options.value("handle_token").toString();
    connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(handle))));
    QStringList uris;
    for (const auto& path : choose) uris << QUrl::fromLocalFile(QString::fromStdString(path.string())).toString();
    auto response = QDBusMessage::createSignal(handle, "org.freedesktop.portal.Request", "Response");
    // Code 0 means files were chosen and 1 means cancelled; the `uris` list is sent in both cases
    // and is empty for a cancel.
    response << static_cast<uint>(choose.empty() ? 1 : 0) << QVariantMap{{"uris", uris}};
    connection.send(response);
    return true;
  }
};

class FilePanelPortalTest : public ViewsTest::FreshHome {
 protected:
  FilePanelPortalTest() {
    OrvaneViews::registerViewTypes();
    engine.addImportPath(OrvaneViews::qmlImportPath);
    // A constructor cannot end the test with an ASSERT, so it stops here and each test checks the
    // address first.
    if (bus.address().isEmpty()) return;
    auto side = QDBusConnection::connectToBus(bus.address(), "file-portal-side");
    side.registerVirtualObject("/org/freedesktop/portal/desktop", &portal);
    side.registerService("org.freedesktop.portal.Desktop");
  }
  ~FilePanelPortalTest() override {
    // Deferred deletions are carried out now, while the engine that the QML objects depend on
    // still exists; members are destroyed only after this body. The named connections are dropped
    // so that the next test connects to its own bus.
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QDBusConnection::disconnectFromBus("file-portal-client");
    QDBusConnection::disconnectFromBus("file-portal-side");
  }
  QDBusConnection client() { return QDBusConnection::connectToBus(bus.address(), "file-portal-client"); }
  // The panel's answer, once it came.
  std::optional<std::vector<fs::path>> ask(OrvaneViews::QuickFilePanel& panel,
                                           const Orvane::OpenPanelRequest& request) {
    // Keeps two outcomes apart: no value means that no answer came in time, an empty list means
    // that the dialog was cancelled.
    std::optional<std::vector<fs::path>> answer;
    panel.open(request, [&](std::vector<fs::path> files) { answer = std::move(files); });
    processEventsUntil([&] {
      // The panel was given this executor, so it has to run along with the Qt loop for the answer
      // to arrive.
      main.runUntilIdle();
      return answer.has_value();
    });
    return answer;
  }

  ViewsTest::PrivateSessionBus bus;
  FakeFileChooserPortal portal;
  conc::MainExecutor main;
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(FilePanelPortalTest, TheDesktopsDialogStartsAtHomeThenWhereTheLastChoiceLay) {
  ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
  fs::create_directories(home() / "papers");
  std::ofstream(home() / "papers" / "a.md") << "a\n";
  OrvaneViews::QuickFilePanel panel(engine, main, nullptr, client());
  Orvane::OpenPanelRequest request;
  request.title = "Attach Files or Folders";
  request.canChooseFiles = true;
  request.allowsMultipleSelection = true;
  request.allowedTypes = {{"text/markdown", {"md"}}};

  portal.choose = {home() / "papers" / "a.md"};
  auto answer = ask(panel, request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::vector<fs::path>{home() / "papers" / "a.md"});
  ASSERT_EQ(portal.calls.size(), 1u);
  const auto& first = portal.calls[0];
  EXPECT_EQ(first.title, "Attach Files or Folders");
  EXPECT_TRUE(first.options.value("multiple").toBool());
  EXPECT_FALSE(first.options.value("directory").toBool());
  EXPECT_TRUE(first.options.contains("filters"));
  // The portal takes the folder as raw bytes ending in a zero byte, not as a string. That byte has
  // to go, or the path would not compare equal to the expected one.
  const auto folderOf = [](const QVariantMap& options) {
    QByteArray bytes = options.value("current_folder").toByteArray();
    if (bytes.endsWith('\0')) bytes.chop(1);
    return fs::path(bytes.toStdString());
  };
  // No choice has been made yet in this fresh home, so this is the panel's default start.
  EXPECT_EQ(folderOf(first.options), home()) << "the home folder, not the working folder";

  // A folder for a project, after a cancel: it starts where the file lay.
  portal.choose = {};
  request.canChooseFiles = false;
  request.canChooseFolders = true;
  answer = ask(panel, request);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->empty()) << "a cancel is no files";
  ASSERT_EQ(portal.calls.size(), 2u);
  EXPECT_TRUE(portal.calls[1].options.value("directory").toBool());
  // The starting folder went out with this call, before its cancel came back, so it comes from the
  // first choice: papers/a.md lay in papers.
  EXPECT_EQ(folderOf(portal.calls[1].options), home() / "papers");
}

// A portal that answers the call with an error shows nothing: the program's
// own dialog opens instead, over the window.
TEST_F(FilePanelPortalTest, APortalWithoutTheFileChooserLeavesItToTheProgramsDialog) {
  ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
  // Set before the panel opens, since the portal decides on failure when the call arrives.
  portal.fails = true;
  QQmlComponent host(&engine);
  // The fallback dialog is drawn inside a Qt Quick window, so this test needs a visible one; the
  // portal's dialog in the other test needs none.
  host.setData("import QtQuick\nWindow { width: 900; height: 600; visible: true }", QUrl("qrc:/test/PortalHost.qml"));
  window.reset(qobject_cast<QQuickWindow*>(host.create()));
  ASSERT_TRUE(window);
  OrvaneViews::QuickFilePanel panel(engine, main, nullptr, client());
  Orvane::OpenPanelRequest request;
  request.title = "Attach Files or Folders";
  request.canChooseFiles = true;
  bool answered = false;
  panel.open(request, [&](std::vector<fs::path>) { answered = true; });
  EXPECT_TRUE(processEventsUntil([&] {
    // The dialog is found by the class name of Qt Quick's own file dialog, and `opened` tells one
    // that is showing from one merely created.
    for (auto* object : window->findChildren<QObject*>())
      if (object->inherits("QQuickFileDialogImpl") && object->property("opened").toBool()) return true;
    return false;
  }));
  // The portal's error must not be passed on as a cancel: the request stays open until the person
  // answers the second dialog.
  EXPECT_FALSE(answered);
}

}  // namespace
