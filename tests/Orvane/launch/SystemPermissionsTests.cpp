// The permission table over a scripted system: what each check answers,
// which button a row offers, and what pressing it does.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <conc/MainExecutor.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/launch/SystemPermissions.hpp>

namespace {

using Orvane::NotificationAuthorisation;
using Orvane::SystemPermissions;
using OrvaneCore::AppPermission;
using OrvaneCore::PermissionStatus;
using PermissionKind = AppPermission::Kind;
using Button = SystemPermissions::Button;

// A free coroutine and not a coroutine lambda: its parameter is copied into the coroutine's own
// frame, while a lambda's captures stay in the closure. The pointer must outlive the task, and the
// answer is read when the body runs.
conc::Task<NotificationAuthorisation> scriptedAuthorisation(const NotificationAuthorisation* answer) {
  co_return *answer;
}

// The plain fields are the system's answers, which a test changes between calls, and `opened` and
// `automationAsks` record what the table asked of it. The checks capture `this`, so the object
// must stay where it was built.
struct ScriptedSystem {
  NotificationAuthorisation notifications = NotificationAuthorisation::notDetermined;
  bool trusted = false, fullDisk = false;
  int automation = 1;
  // Only the microphone has its usage text at the start, which is why pressing "Allow" for
  // contacts goes to the settings.
  std::vector<std::string> declared = {"NSMicrophoneUsageDescription"};
  std::vector<std::string> opened;
  std::vector<bool> automationAsks;
  SystemPermissions permissions;

  ScriptedSystem() {
    permissions.checks.notifications = [this] { return scriptedAuthorisation(&notifications); };
    permissions.checks.accessibilityTrusted = [this] { return trusted; };
    permissions.checks.fullDiskAccess = [this] { return fullDisk; };
    // Gives the same answer for every program and records only whether the user would be asked.
    permissions.checks.automation = [this](const std::string&, bool ask) {
      automationAsks.push_back(ask);
      return automation;
    };
    permissions.checks.declaresUsage = [this](std::string_view key) {
      return std::find(declared.begin(), declared.end(), key) != declared.end();
    };
    permissions.checks.openURL = [this](const std::string& url) { opened.push_back(url); };
  }
  conc::MainExecutor main;
  template <class T>
  T run(conc::Task<T> task) {
    auto handle = conc::spawn(main, std::move(task));
    main.runUntilIdle();
    return handle.get();
  }
  // Passes the status the table shows at that moment, as a row would, not one read afresh. A test
  // that wants another button must first change what is stored.
  void press(const AppPermission& p) {
    auto handle = conc::spawn(main, permissions.press(p, permissions.shown(p)));
    main.runUntilIdle();
  }
};

TEST(SystemPermissions, StatusesFromTheChecks) {
  ScriptedSystem s;
  EXPECT_TRUE(s.permissions.statuses().empty());
  for (const auto& p : AppPermission::all())
    EXPECT_EQ(s.permissions.shown(p), PermissionStatus::notDetermined) << p.title() << ": a fresh table is Not set";
  struct Case {
    NotificationAuthorisation answer;
    PermissionStatus status;
  };
  // Provisional counts as granted, and an answer of another kind reads as not yet determined, not
  // as denied.
  for (const auto& c : std::vector<Case>{{NotificationAuthorisation::notDetermined, PermissionStatus::notDetermined},
                                         {NotificationAuthorisation::denied, PermissionStatus::denied},
                                         {NotificationAuthorisation::authorised, PermissionStatus::granted},
                                         {NotificationAuthorisation::provisional, PermissionStatus::granted},
                                         {NotificationAuthorisation::other, PermissionStatus::notDetermined}}) {
    s.notifications = c.answer;
    EXPECT_EQ(s.run(s.permissions.status(PermissionKind::notifications)), c.status);
  }
  EXPECT_TRUE(s.permissions.statuses().empty()) << "reading stores nothing";
  // The scripted system sets no check for these kinds, and they read as not determined, the
  // microphone too although its usage text is declared.
  for (const auto kind : {PermissionKind::microphone, PermissionKind::speech, PermissionKind::calendar,
                          PermissionKind::reminders, PermissionKind::contacts})
    EXPECT_EQ(s.run(s.permissions.status(kind)), PermissionStatus::notDetermined);
  s.fullDisk = true;
  EXPECT_EQ(s.run(s.permissions.status(PermissionKind::fullDisk)), PermissionStatus::granted);
  EXPECT_EQ(s.run(s.permissions.status(AppPermission::automation(""))), PermissionStatus::notDetermined);
  EXPECT_TRUE(s.automationAsks.empty()) << "an empty identifier is never checked";
  s.automation = SystemPermissions::automationRefused;
  EXPECT_EQ(s.run(s.permissions.status(AppPermission::automation("com.example.mail"))), PermissionStatus::denied);
  s.automation = 0;
  EXPECT_EQ(s.run(s.permissions.status(AppPermission::automation("com.example.mail"))), PermissionStatus::granted);
  // Both reads passed false, so reading a status never puts a question to the user.
  EXPECT_EQ(s.automationAsks, (std::vector<bool>{false, false}));

  // Refreshing stores each answer; statuses are replaced, never removed.
  s.notifications = NotificationAuthorisation::authorised;
  s.run(s.permissions.refresh({PermissionKind::notifications, PermissionKind::fullDisk}));
  EXPECT_TRUE(s.permissions.allGranted({PermissionKind::notifications, PermissionKind::fullDisk}));
  // The microphone was not refreshed and so shows as not determined, which is enough to make the
  // whole answer false.
  EXPECT_FALSE(s.permissions.allGranted({PermissionKind::notifications, PermissionKind::microphone}));
  // With nothing to grant, nothing is missing, so the empty list counts as granted.
  EXPECT_TRUE(s.permissions.allGranted({}));
  s.notifications = NotificationAuthorisation::denied;
  s.run(s.permissions.refresh({PermissionKind::notifications}));
  EXPECT_EQ(s.permissions.shown(PermissionKind::notifications), PermissionStatus::denied);
  // Notifications were refreshed twice and full disk once: the second answer replaced the first,
  // which leaves two entries.
  EXPECT_EQ(s.permissions.statuses().size(), 2u);
}

TEST(SystemPermissions, RowButtonsAndWhatPressingDoes) {
  struct Case {
    AppPermission permission;
    PermissionStatus status;
    Button button;
  };
  // The same undetermined status gives "Allow" for notifications but the settings for
  // accessibility, screen recording and full disk. A restricted permission gets no button.
  const std::vector<Case> cases = {
      {PermissionKind::notifications, PermissionStatus::notDetermined, Button::allow},
      {PermissionKind::notifications, PermissionStatus::denied, Button::openSettings},
      {PermissionKind::notifications, PermissionStatus::granted, Button::none},
      {PermissionKind::microphone, PermissionStatus::restricted, Button::none},
      {PermissionKind::accessibility, PermissionStatus::notDetermined, Button::openSettings},
      {PermissionKind::screenRecording, PermissionStatus::notDetermined, Button::openSettings},
      {PermissionKind::fullDisk, PermissionStatus::notDetermined, Button::openSettings},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SystemPermissions::button(c.permission, c.status), c.button) << c.permission.title();

  ScriptedSystem s;
  // "Allow" on a permission whose usage text is declared changes nothing;
  // without the text it opens the settings instead.
  s.press(PermissionKind::microphone);
  EXPECT_TRUE(s.opened.empty());
  EXPECT_EQ(s.permissions.shown(PermissionKind::microphone), PermissionStatus::notDetermined);
  s.press(PermissionKind::contacts);
  ASSERT_EQ(s.opened.size(), 1u);
  EXPECT_EQ(s.opened[0], AppPermission(PermissionKind::contacts).settingsURL());
  // Accessibility is only changed in the settings, and read again after.
  s.trusted = true;
  // The table still shows not determined here, so the press opens the settings; the new answer
  // shows only because the status is read again afterwards.
  s.press(PermissionKind::accessibility);
  EXPECT_EQ(s.opened.back(), AppPermission(PermissionKind::accessibility).settingsURL());
  EXPECT_EQ(s.permissions.shown(PermissionKind::accessibility), PermissionStatus::granted);
  // Automation refused: the check asks once, then "Open Settings".
  s.automation = SystemPermissions::automationRefused;
  // With this text declared, "Allow" asks the system, where without it the press would open the
  // settings as for contacts.
  s.declared.push_back("NSAppleEventsUsageDescription");
  const auto mail = AppPermission::automation("com.example.mail");
  s.press(mail);
  EXPECT_EQ(s.automationAsks, (std::vector<bool>{true, false, false})) << "asked, then read, then refreshed";
  EXPECT_EQ(s.permissions.shown(mail), PermissionStatus::denied);
  const auto opened = s.opened.size();
  // The first press stored the refusal, so this one has "Open Settings" behind it and opens one
  // more address.
  s.press(mail);
  EXPECT_EQ(s.opened.size(), opened + 1);
  // Notifications: asking, then the answer is stored.
  s.notifications = NotificationAuthorisation::provisional;
  // The table has no answer for notifications yet, so this press is "Allow", and the provisional
  // answer is stored as granted.
  s.press(PermissionKind::notifications);
  EXPECT_EQ(s.permissions.shown(PermissionKind::notifications), PermissionStatus::granted);
}

}  // namespace
