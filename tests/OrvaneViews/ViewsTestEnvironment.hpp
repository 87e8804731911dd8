// What every views test runs in: one QGuiApplication for the whole program
// (offscreen) and, per test, a fresh home that the XDG variables point into.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <support/TempDirectory.hpp>

namespace conc {
class Clock;
class Executor;
}  // namespace conc
namespace sys {
class SettingsStore;
}
namespace Orvane {
class AppState;
class AppSettings;
struct AppStateHooks;
struct AppStateServices;
}  // namespace Orvane

namespace ViewsTest {

class FreshHome : public ::testing::Test {
 protected:
  FreshHome();
  ~FreshHome() override;
  const std::filesystem::path& home() const { return home_.path(); }
  // Runs the Qt event loop until `done` holds or `milliseconds` passed.
  static bool processEventsUntil(const std::function<bool()>& done, int milliseconds = 5000);
  // A root state in this home without a database or engines. (Two
  // overloads: a defaulted hooks argument would need the hooks' full type
  // wherever this header is included.)
  std::shared_ptr<Orvane::AppState> makeRootState(sys::SettingsStore& defaults, Orvane::AppSettings& settings,
                                                  conc::Executor& main, conc::Clock& clock) const;
  std::shared_ptr<Orvane::AppState> makeRootState(sys::SettingsStore& defaults, Orvane::AppSettings& settings,
                                                  conc::Executor& main, conc::Clock& clock,
                                                  Orvane::AppStateHooks hooks) const;
  // The same with services of the test's own (hardware, an engine manager)
  // set by `adjust` before the root state is made.
  std::shared_ptr<Orvane::AppState> makeRootState(sys::SettingsStore& defaults, Orvane::AppSettings& settings,
                                                  conc::Executor& main, conc::Clock& clock,
                                                  const std::function<void(Orvane::AppStateServices&)>& adjust) const;

 private:
  TestSupport::TempDirectory home_;
};

}  // namespace ViewsTest
