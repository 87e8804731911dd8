/*
 * Checks the permission values, the wording of their states, and the ensureGranted flow that
 * decides whether a feature may go ahead. The value tests compare fixed texts, links and lists
 * directly. The flow tests put a provider with scripted answers behind ensureGranted, run it to
 * its end on a main executor, and then read how often the provider was asked, which error came out
 * and on which thread the routine finished. The last test sends SystemPermissions through the same
 * helper.
 */
#include <OrvaneCore/desktop/PermissionProvider.hpp>
#include <OrvaneCore/UserFacingError.hpp>

#include <conc/MainExecutor.hpp>
#include <conc/TaskHandle.hpp>

#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>

namespace OrvaneCore {
namespace {

using PermissionKind = AppPermission::Kind;
using S = PermissionStatus;

TEST(AppPermission, PropertiesOfEachPermission) {
  // Prefix of the privacy panes; the name of a pane is appended to it. Notifications has an
  // address of its own instead.
  const std::string privacy = "x-apple.systempreferences:com.apple.preference.security?";
  AppPermission notifications = PermissionKind::notifications;
  EXPECT_EQ(notifications.title(), "Notifications");
  EXPECT_EQ(notifications.usageDescriptionKey(), std::nullopt);
  EXPECT_EQ(notifications.settingsURL(), "x-apple.systempreferences:com.apple.Notifications-Settings.extension");

  AppPermission microphone = PermissionKind::microphone;
  EXPECT_EQ(microphone.settingsURL(), privacy + "Privacy_Microphone");
  EXPECT_EQ(microphone.usageDescriptionKey(), "NSMicrophoneUsageDescription");
  EXPECT_EQ(microphone.symbolName(), "mic");

  AppPermission fullDisk = PermissionKind::fullDisk;
  EXPECT_EQ(fullDisk.title(), "Full Disk Access");
  EXPECT_EQ(fullDisk.settingsURL(), privacy + "Privacy_AllFiles");
  EXPECT_EQ(AppPermission(PermissionKind::screenRecording).settingsURL(), privacy + "Privacy_ScreenCapture");

  // A bool adds 1 when true, so the sum counts the requestable entries: 7 of the 10 that all()
  // holds. Accessibility is one of the three others.
  int requestable = 0;
  for (const auto& p : AppPermission::all()) requestable += p.isRequestable();
  EXPECT_EQ(requestable, 7);
  EXPECT_FALSE(AppPermission(PermissionKind::accessibility).isRequestable());
}

TEST(AppPermission, AutomationNamesItsTargetApplication) {
  // An empty identifier stands for automation in general. With an identifier, the app's name is
  // worked out from it and put into the title and the explanation.
  auto general = AppPermission::automation("");
  EXPECT_EQ(general.title(), "Automation");
  EXPECT_EQ(general.explanation(), "Lets the assistant work with other apps when you ask it to.");
  EXPECT_EQ(AppPermission::automation("com.apple.mail").title(), "Control Mail");
  EXPECT_EQ(AppPermission::automation("com.apple.mail").explanation(),
            "Lets the assistant work with Mail when you ask it to.");
  EXPECT_EQ(AppPermission::automation("com.apple.mail").usageDescriptionKey(), "NSAppleEventsUsageDescription");

  // The name is the last non-empty part between dots, with its case kept: "com.example.Tool."
  // skips the empty tail and gives "Tool", and "org.." gives "org". With no such part the
  // identifier comes back unchanged, as "..." does.
  const std::vector<std::pair<std::string, std::string>> names{
      {"com.apple.Notes", "Notes"},
      {"com.apple.Music", "Music"},
      {"com.apple.MAIL", "MAIL"},
      {"a.b.Safari", "Safari"},
      {"Finder", "Finder"},
      {"com.example.Tool.", "Tool"},
      {"org..", "org"},
      {"...", "..."},
      {"", ""},
  };
  for (const auto& [id, name] : names) EXPECT_EQ(appName(id), name) << id;
}

TEST(AppPermission, EqualityListsAndAskable) {
  EXPECT_NE(AppPermission::automation("a"), AppPermission::automation("b"));
  EXPECT_EQ(AppPermission::automation("a"), AppPermission::automation("a"));
  EXPECT_NE(AppPermission(PermissionKind::microphone), AppPermission(PermissionKind::speech));
  // Four entries leave three elements, because automation of "a" is given twice. This works only
  // while equal permissions also have equal hashes.
  std::unordered_set<AppPermission> set{AppPermission::automation("a"), AppPermission::automation("b"),
                                        AppPermission::automation("a"), PermissionKind::fullDisk};
  EXPECT_EQ(set.size(), 3u);

  const auto all = AppPermission::all();
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[6], AppPermission::automation(""));
  EXPECT_EQ(AppPermission::managed(),
            (std::vector<AppPermission>{PermissionKind::notifications, PermissionKind::fullDisk}));

  // Of the two managed permissions only notifications is askable; full disk access drops out. With
  // false as the second argument nothing is left.
  EXPECT_EQ(AppPermission::askable(AppPermission::managed(), true),
            std::vector<AppPermission>{PermissionKind::notifications});
  EXPECT_TRUE(AppPermission::askable(AppPermission::managed(), false).empty());
  // Askable is not the same as requestable: accessibility is kept here although isRequestable() is
  // false for it, and the microphone is left out. The kept entries must also stay in this order.
  EXPECT_EQ(
      AppPermission::askable(all, true),
      (std::vector<AppPermission>{PermissionKind::notifications, PermissionKind::calendar, PermissionKind::reminders,
                                  PermissionKind::contacts, AppPermission::automation(""),
                                  PermissionKind::accessibility, PermissionKind::screenRecording}));
}

TEST(PermissionStatus, RawValuesAndTitles) {
  EXPECT_EQ(fromRawValue<S>("notDetermined"), S::notDetermined);
  // Raw values are matched with their case, so a capital letter is enough to give no status.
  EXPECT_EQ(fromRawValue<S>("Granted"), std::nullopt);
  EXPECT_EQ(title(S::notDetermined), "Not set");
  EXPECT_EQ(title(S::granted), "Allowed");
  EXPECT_EQ(title(S::denied), "Not allowed");
  EXPECT_EQ(title(S::restricted), "Blocked by your organisation");
}

// Answers from a script, on another thread, and notes what it was asked.
class ScriptedProvider final : public PermissionProvider {
 public:
  // status() keeps giving the first value even after a request, so the new state can reach
  // ensureGranted only through what request() returns.
  ScriptedProvider(S status, S afterRequest) : status_(status), afterRequest_(afterRequest) {}

  conc::Task<S> status(AppPermission) override {
    // Leaving the main thread before answering is what gives the endedOnMainThread check its
    // meaning: the routine has to be brought back.
    co_await conc::hopTo(conc::globalExecutor());
    co_return status_;
  }
  conc::Task<S> request(AppPermission) override {
    ++requests;
    co_await conc::hopTo(conc::globalExecutor());
    co_return afterRequest_;
  }
  void openSettings(const AppPermission&) override {}

  // A plain int is enough, since the test reads it only after runMain has returned.
  int requests = 0;

 private:
  S status_;
  S afterRequest_;
};

// Runs ensureGranted on a main executor; the error it failed with, if any,
// and whether it ended on the main thread.
struct EnsureOutcome {
  // Stays empty when ensureGranted returns normally, which the tests read as permission granted.
  std::optional<UserFacingError> error;
  bool endedOnMainThread = false;
};

EnsureOutcome runEnsureGranted(PermissionProvider& provider, AppPermission permission) {
  conc::MainExecutor main;
  EnsureOutcome outcome;
  // Taken before the run, because the thread that calls runMain is the one the routine must end
  // on.
  const auto mainThread = std::this_thread::get_id();
  // The lambda captures nothing and gets all it needs as parameters, because parameters live in
  // the coroutine frame while captures would live in the lambda object. The provider and the
  // outcome are passed by reference, so both must outlive the run.
  auto routine = [](PermissionProvider& p, AppPermission perm, EnsureOutcome& out,
                    std::thread::id mainId) -> conc::Task<void> {
    try {
      co_await ensureGranted(p, perm);
    } catch (const UserFacingError& e) {
      // Copied out so that the error outlives the handler. An exception of another type is not
      // caught here and leaves the routine before the thread is noted.
      out.error = e;
    }
    // Placed after the try block so that granted and refused runs are both checked for their
    // thread.
    out.endedOnMainThread = std::this_thread::get_id() == mainId;
  };
  conc::runMain(main, routine(provider, std::move(permission), outcome, mainThread));
  return outcome;
}

TEST(EnsureGranted, AsksOnlyForNotSetRequestablePermissions) {
  // The first three fields are the input, with afterRequest being the answer the provider would
  // give if asked. The last two are the expected number of requests and the expected result.
  struct Row {
    AppPermission permission;
    S status;
    S afterRequest;
    int requests;
    bool granted;
  };
  // Where no request is expected, afterRequest is the opposite of the expected result, so a
  // needless request would show in the result as well as in the count. Asking is no promise of
  // success either: notifications still undetermined after one request count as refused.
  const std::vector<Row> matrix{
      {PermissionKind::microphone, S::granted, S::denied, 0, true},
      {PermissionKind::fullDisk, S::granted, S::denied, 0, true},
      {PermissionKind::microphone, S::notDetermined, S::granted, 1, true},
      {PermissionKind::microphone, S::notDetermined, S::denied, 1, false},
      {PermissionKind::notifications, S::notDetermined, S::notDetermined, 1, false},
      {AppPermission::automation("com.apple.mail"), S::notDetermined, S::restricted, 1, false},
      {PermissionKind::microphone, S::denied, S::granted, 0, false},
      {PermissionKind::microphone, S::restricted, S::granted, 0, false},
      {PermissionKind::fullDisk, S::notDetermined, S::granted, 0, false},
      {PermissionKind::accessibility, S::notDetermined, S::granted, 0, false},
      {PermissionKind::screenRecording, S::notDetermined, S::granted, 0, false},
      {PermissionKind::screenRecording, S::denied, S::granted, 0, false},
  };
  for (const auto& row : matrix) {
    // A new provider for each row starts the request count at zero.
    ScriptedProvider provider(row.status, row.afterRequest);
    auto outcome = runEnsureGranted(provider, row.permission);
    const std::string where = row.permission.title() + " " + std::string(rawValue(row.status));
    EXPECT_EQ(provider.requests, row.requests) << where;
    EXPECT_TRUE(outcome.endedOnMainThread) << where;
    if (row.granted) {
      EXPECT_FALSE(outcome.error) << where;
    } else {
      // Stops the test before the next line reads an empty optional.
      ASSERT_TRUE(outcome.error) << where;
      EXPECT_EQ(*outcome.error, UserFacingError::permissionDenied(row.permission)) << where;
    }
  }
}

TEST(SystemPermissions, NoneOfThesePermissionsIsGatedHereSoEachIsGranted) {
  // This system has no privacy prompts for notifications, the microphone,
  // contacts, automation, screen recording or files: every feature that
  // asks for one of them must go ahead rather than fail.
  std::vector<std::string> opened;
  // The callback notes each address in place of opening it. It holds a reference to the vector,
  // which is therefore declared first and destroyed last.
  SystemPermissions provider([&opened](const std::string& url) { opened.push_back(url); });
  conc::MainExecutor main;
  auto all = AppPermission::all();
  // all() carries only the general automation entry, so one with a target application is added.
  all.push_back(AppPermission::automation("com.apple.mail"));
  for (const auto& p : all) {
    SCOPED_TRACE(p.title());
    EXPECT_EQ(conc::runMain(main, provider.status(p)), S::granted);
    EXPECT_EQ(conc::runMain(main, provider.request(p)), S::granted);
    // This call gives its answer at once, without a task to run, and comes after status and
    // request have finished.
    EXPECT_EQ(provider.lastKnownStatus(p), S::granted);
    EXPECT_FALSE(runEnsureGranted(provider, p).error);
  }
  EXPECT_TRUE(opened.empty());  // no settings pane is opened for what is granted
}

}  // namespace
}  // namespace OrvaneCore
