/*
 * Brings up the private X server and session bus before the first test, creates the application on
 * them, then exports the watcher from a thread of its own. The order matters: the environment
 * variables must be in place before the QApplication exists, because Qt picks its platform plugin
 * and display while constructing it. Each step that fails leaves its reason in one shared string,
 * which is cleared only once the watcher is registered. Tests read that string and an atomic count
 * of registrations.
 */
#include "TrayTestEnvironment.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

#include "support/PrivateXServer.hpp"
#include "support/TempDirectory.hpp"

namespace TrayTest {

namespace {

// Starts non-empty, so asking before set-up has run also yields a reason.
std::string unavailable = "the tray environment was not set up";
// Atomic because the watcher's thread increments it while the tests' thread reads it.
std::atomic<int> registeredItems{0};

}  // namespace

// The desktop's tray service as far as Qt asks for it: a host is registered,
// and items register themselves.
class StandInWatcher final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
 public:
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const { return items_; }
 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service) {
    items_.append(service);
    // Counts calls, not distinct services: the same name registered twice adds two.
    ++registeredItems;
  }
  void RegisterStatusNotifierHost(const QString&) {}

 private:
  QStringList items_;
};

namespace {

class TrayEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) {
      unavailable = "Xvfb is not installed: no X server for a tray";
    } else if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
      unavailable = "dbus-daemon is not installed: no session bus for a tray";
    } else {
      startServers();
    }
    // A running X server is enough for xcb, even when the bus failed. Without one the application
    // still starts, on the offscreen plugin.
    if (!display_.empty()) {
      ::setenv("DISPLAY", display_.c_str(), 1);
      ::setenv("QT_QPA_PLATFORM", "xcb", 1);
      // A tray needs no OpenGL; the GL libraries' probe leaves leaks behind.
      ::setenv("QT_XCB_GL_INTEGRATION", "none", 1);
    } else {
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    ::unsetenv("WAYLAND_DISPLAY");
    // QApplication keeps references to argc and argv, so both must outlive it; hence static
    // storage.
    static int argc = 1;
    static char name[] = "OrvaneTray_tests";
    static char* argv[] = {name, nullptr};
    application_ = std::make_unique<QApplication>(argc, argv);
    if (!display_.empty() && !bus_.empty()) startWatcher();
  }

  void TearDown() override {
    // Waiting here lets the deletions tied to the thread's finish run first. The application goes
    // next, while the X server it is connected to still runs.
    if (watcherThread_) {
      watcherThread_->quit();
      watcherThread_->wait();
    }
    application_.reset();
    TestSupport::endChild(dbusPid_);
    xServer_.reset();
  }

 private:
  void startServers() {
    xServer_ = std::make_unique<TestSupport::PrivateXServer>();
    if (!xServer_->running()) {
      unavailable = "Xvfb did not start: no X server for a tray";
      return;
    }
    display_ = xServer_->display();
    const auto socket = folder_.path() / "bus";
    dbusPid_ = TestSupport::spawnQuietly(
        {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string()});
    if (dbusPid_ <= 0 || !TestSupport::waitForChildPath(socket, dbusPid_)) {
      TestSupport::endChild(dbusPid_);
      unavailable = "dbus-daemon did not start: no session bus for a tray";
      return;
    }
    // Set only after the socket has appeared, so a failed bus leaves this empty and SetUp skips
    // the watcher.
    bus_ = "unix:path=" + socket.string();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
  }

  // On a connection and a thread of its own, so that the program's blocking
  // calls to it go through the bus and are answered meanwhile.
  void startWatcher() {
    watcherThread_ = std::make_unique<QThread>();
    watcherThread_->start();
    std::atomic<int> outcome{0};
    auto* helper = new QObject;
    // Moving the helper makes invokeMethod queue the lambda on the new thread. The watcher created
    // inside it then belongs to that thread and gets its D-Bus calls there.
    helper->moveToThread(watcherThread_.get());
    QMetaObject::invokeMethod(helper, [helper, &outcome] {
      auto connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "orvane-tray-test-watcher");
      auto* watcher = new StandInWatcher;
      // The name is claimed last, so whoever sees it on the bus finds the object already exported.
      const bool ok =
          connection.isConnected() &&
          connection.registerObject("/StatusNotifierWatcher", watcher,
                                    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) &&
          connection.registerService("org.kde.StatusNotifierWatcher");
      // Emitted on the ending thread itself, so both objects are deleted on the thread they belong
      // to.
      QObject::connect(QThread::currentThread(), &QThread::finished, watcher, [watcher, helper] {
        delete watcher;
        delete helper;
      });
      outcome = ok ? 1 : -1;
    });
    // Up to 500 looks 10 ms apart, about 5 seconds; 0 means no answer yet.
    for (int i = 0; i < 500 && outcome == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (outcome == 1) {
      unavailable.clear();
    } else {
      unavailable = "the stand-in StatusNotifierWatcher could not be registered on the private bus";
    }
  }

  TestSupport::TempDirectory folder_;
  std::unique_ptr<TestSupport::PrivateXServer> xServer_;
  pid_t dbusPid_ = -1;
  std::string display_;
  std::string bus_;
  std::unique_ptr<QApplication> application_;
  std::unique_ptr<QThread> watcherThread_;
};

// GoogleTest takes ownership of the environment. The variable exists only to make the call during
// static initialisation, before the tests run.
[[maybe_unused]] auto* const trayEnvironment = ::testing::AddGlobalTestEnvironment(new TrayEnvironment);

}  // namespace

const std::string& trayUnavailableReason() { return unavailable; }
int registeredTrayItems() { return registeredItems; }

}  // namespace TrayTest

#include "TrayTestEnvironment.moc"
