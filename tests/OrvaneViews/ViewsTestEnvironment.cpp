/*
 * Sets up the Qt application and the private home that views tests run in, and gives them tools to
 * look at what was drawn. The single application is made before the first test and destroyed after
 * the last. Each test's fixture points the home and XDG variables into its own temporary folder in
 * its constructor, so state or agents built later in that test find their folders there. The free
 * functions work on a live item tree or on plain values, while the event pump drives the loop
 * until a condition holds.
 */
#include "ViewsTestEnvironment.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickItem>

#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>

namespace ViewsTest {

namespace {

class QtApplicationEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // QGuiApplication keeps references to argc and argv for its whole life, so they are static;
    // locals would dangle once SetUp returns.
    static int argc = 1;
    static char name[] = "OrvaneViews_tests";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
    // The platform is chosen in this constructor, so both variables must be set before it. They
    // are set without overwriting, so a value from the caller's shell wins.
    application_ = std::make_unique<QGuiApplication>(argc, argv);
  }
  void TearDown() override { application_.reset(); }

 private:
  std::unique_ptr<QGuiApplication> application_;
};

// Registers during static initialisation, before the tests run; googletest then owns and deletes
// the environment.
[[maybe_unused]] auto* const viewsEnvironment = ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace

ChatKit::StoredMessage storedMessage(const OrvaneCore::UUID& thread, EngineKit::ChatRole role, std::string text) {
  return ChatKit::StoredMessage(OrvaneCore::UUID::random(), thread, 0, role, std::move(text), std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {});
}

// The variables are process-wide and stay set after the test, until the next fixture overwrites
// them.
FreshHome::FreshHome() {
  const auto set = [](const char* name, const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    ::setenv(name, path.c_str(), 1);
  };
  set("HOME", home());
  set("XDG_DATA_HOME", home() / ".local/share");
  set("XDG_CONFIG_HOME", home() / ".config");
  set("XDG_STATE_HOME", home() / ".local/state");
  set("XDG_CACHE_HOME", home() / ".cache");
  set("XDG_RUNTIME_DIR", home() / "run");
  // The XDG rules ask for a runtime folder that only its owner can enter (0700).
  std::filesystem::permissions(home() / "run", std::filesystem::perms::owner_all);
}

FreshHome::~FreshHome() = default;

// Undoes the sRGB curve per channel, then weights the channels. White on black gives (1 + 0.05) /
// (0 + 0.05) = 21, equal colours give 1. The argument order does not matter, and alpha is ignored.
double contrastRatio(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& c) {
    const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Depth first: a match deep inside an earlier child wins over a later sibling. The parent itself
// is not tested.
QQuickItem* itemNamed(QQuickItem* parent, const QString& name) {
  for (auto* child : parent->childItems()) {
    if (child->objectName() == name) return child;
    if (auto* found = itemNamed(child, name)) return found;
  }
  return nullptr;
}

namespace {

bool shown(const QQuickItem* item) { return item->isVisible() && item->width() > 0; }

// The right edge of the last thing drawn on the text's line among the
// children of `level`: plain items (spacers) hold no room.
double lineEnd(QQuickItem* level, const QRectF& text) {
  double end = 0;
  for (auto* child : level->childItems()) {
    // The class name must match exactly, so only bare items are passed over, not types derived
    // from them.
    if (!shown(child) || std::string_view(child->metaObject()->className()) == "QQuickItem") continue;
    const QRectF at = child->mapRectToItem(level, child->boundingRect());
    if (at.top() < text.bottom() && at.bottom() > text.top()) end = std::max(end, at.right());
  }
  return end;
}

}  // namespace

std::vector<std::string> crowding(QQuickItem* row) {
  std::vector<std::string> faults;
  for (auto* child : row->childItems()) {
    if (!shown(child)) continue;
    const QRectF at = child->mapRectToItem(row, child->boundingRect());
    // Half a pixel of tolerance absorbs rounding in the layout.
    if (at.left() < -0.5 || at.right() > row->width() + 0.5)
      faults.push_back(child->objectName().toStdString() + " reaches outside the row (" + std::to_string(at.left()) +
                       " to " + std::to_string(at.right()) + " of " + std::to_string(row->width()) + ")");
  }
  std::function<void(QQuickItem*)> texts = [&](QQuickItem* item) {
    if (!item->isVisible()) return;
    const QVariant elide = item->property("elide");
    if (elide.isValid() && elide.toInt() != 0 && item->property("truncated").toBool()) {
      // The implicit width is what the uncut text needs: 120 wanted and 80 given leaves 40
      // missing. An ancestor 300 wide whose line ends at 250 has 50 free, so the cut is reported.
      const double missing = item->implicitWidth() - item->width();
      for (auto* level = item->parentItem(); level; level = level->parentItem()) {
        const QRectF at = item->mapRectToItem(level, item->boundingRect());
        const double free = level->width() - lineEnd(level, at);
        if (free >= missing) {
          faults.push_back("\"" + item->property("text").toString().toStdString() + "\" is cut with " +
                           std::to_string(free) + " free beside it");
          // One report per text, from the nearest ancestor with enough room.
          break;
        }
        // Tested after measuring, so the row's own free space counts too.
        if (level == row) break;
      }
    }
    for (auto* child : item->childItems()) texts(child);
  };
  texts(row);
  return faults;
}

// The condition is checked before the time, so one met during the last round still counts as
// success.
bool FreshHome::processEventsUntil(const std::function<bool()>& done, int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > milliseconds) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Objects deleted later (a Loader's old item) go here too.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

std::shared_ptr<Orvane::AppState> FreshHome::makeRootState(sys::SettingsStore& defaults, Orvane::AppSettings& settings,
                                                           conc::Executor& main, conc::Clock& clock) const {
  return makeRootState(defaults, settings, main, clock, [](Orvane::AppStateServices&) {});
}

std::shared_ptr<Orvane::AppState> FreshHome::makeRootState(sys::SettingsStore& defaults, Orvane::AppSettings& settings,
                                                           conc::Executor& main, conc::Clock& clock,
                                                           std::shared_ptr<Orvane::APIServerController> server,
                                                           std::shared_ptr<ChatKit::ChatStore> store) const {
  return makeRootState(defaults, settings, main, clock, [&](Orvane::AppStateServices& services) {
    // Moving out of the captured parameters works because the adjustment runs just once, before
    // this call returns.
    services.server = std::move(server);
    services.store = std::move(store);
  });
}

std::shared_ptr<Orvane::AppState> FreshHome::makeRootState(
    sys::SettingsStore& defaults, Orvane::AppSettings& settings, conc::Executor& main, conc::Clock& clock,
    const std::function<void(Orvane::AppStateServices&)>& adjust) const {
  const auto locations = Orvane::AppLocations::from(sys::Folders::under(home() / "orvane"));
  Orvane::AppStateServices services{
      .defaults = defaults,
      .settings = settings,
      .mainExecutor = main,
      .clock = clock,
      .locations = locations,
      .modelsRoot = StorageKit::ModelsRoot(home() / "models"),
      .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
  };
  // Runs after the defaults are filled in and before the services are moved away, so it can
  // replace them.
  adjust(services);
  return Orvane::makeAppState(std::move(services));
}

std::shared_ptr<Orvane::AgentController> FreshHome::makeAgent(conc::Executor& main, const std::string& name) const {
  const auto project = home() / name;
  std::filesystem::create_directories(project);
  // One random id names both the stored session and its folder, so agents sharing a project folder
  // keep separate sessions.
  const auto thread = OrvaneCore::UUID::random();
  ChatKit::StoredAgentSession stored;
  stored.threadID = thread;
  stored.permissionMode = "ask";
  return Orvane::AgentController::make(thread, stored, AgentKit::ProjectRoot(project), nullptr,
                                       home() / "sessions" / thread.uuidString(), main);
}

}  // namespace ViewsTest
