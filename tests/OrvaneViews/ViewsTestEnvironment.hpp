// What every views test runs in: one QGuiApplication for the whole program
// (offscreen) and, per test, a fresh home that the XDG variables point into.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/TempDirectory.hpp>

#include <ChatKit/records/StoredMessage.hpp>

namespace conc {
class Clock;
class Executor;
}  // namespace conc
namespace sys {
class SettingsStore;
}
namespace ChatKit {
class ChatStore;
}
namespace Orvane {
class AppState;
class AppSettings;
class APIServerController;
class AgentController;
struct AppStateServices;
}  // namespace Orvane

class QColor;
class QQuickItem;
class QString;

namespace ViewsTest {

// The first item of that object name below `parent` in the visual tree.
QQuickItem* itemNamed(QQuickItem* parent, const QString& name);

// The contrast ratio of two colours (1 to 21), as the accessibility
// guidelines define it over relative luminance.
double contrastRatio(const QColor& a, const QColor& b);

// Where a row lays out badly: a visible child reaching outside the row, or
// a text cut with an ellipsis while its line has room for the rest of it
// (in its own row or in any item between it and `row`). Empty when none.
std::vector<std::string> crowding(QQuickItem* row);

// A stored message of the thread with only its role and text.
ChatKit::StoredMessage storedMessage(const OrvaneCore::UUID& thread, EngineKit::ChatRole role, std::string text);

class FreshHome : public ::testing::Test {
 public:
  // Runs the Qt event loop until `done` holds or `milliseconds` passed.
  static bool processEventsUntil(const std::function<bool()>& done, int milliseconds = 5000);

 protected:
  FreshHome();
  ~FreshHome() override;
  const std::filesystem::path& home() const { return home_.path(); }
  // A root state in this home without a database or engines; with a chat
  // store when one is given.
  std::shared_ptr<Orvane::AppState> makeRootState(sys::SettingsStore& defaults, Orvane::AppSettings& settings,
                                                  conc::Executor& main, conc::Clock& clock) const;
  // The same with the local server's controller and a chat store.
  std::shared_ptr<Orvane::AppState> makeRootState(sys::SettingsStore& defaults, Orvane::AppSettings& settings,
                                                  conc::Executor& main, conc::Clock& clock,
                                                  std::shared_ptr<Orvane::APIServerController> server,
                                                  std::shared_ptr<ChatKit::ChatStore> store = nullptr) const;

  // An idle agent controller of a new session working in the folder `name`
  // of this home, without a chat store; the test shuts it down.
  std::shared_ptr<Orvane::AgentController> makeAgent(conc::Executor& main, const std::string& name) const;
  // The same with services of the test's own (hardware, an engine manager)
  // set by `adjust` before the root state is made.
  std::shared_ptr<Orvane::AppState> makeRootState(sys::SettingsStore& defaults, Orvane::AppSettings& settings,
                                                  conc::Executor& main, conc::Clock& clock,
                                                  const std::function<void(Orvane::AppStateServices&)>& adjust) const;

 private:
  TestSupport::TempDirectory home_;
};

}  // namespace ViewsTest
