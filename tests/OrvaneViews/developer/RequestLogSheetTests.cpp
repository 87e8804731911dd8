// The request log sheet over a real server owner (its usage file in a
// temporary folder, the secret store in a file): the table newest first, the
// usage lines and today's model rows, the clear buttons, the move of a
// request out of "Today" at midnight, and the sheet opened from the developer
// page with a real server on 127.0.0.1 answering a real request.
#include <Orvane/Views/developer/RequestLogSheetModel.hpp>

#include <QCoreApplication>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QVariantList>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <StorageKit/LocalModel.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <http/Client.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/developer/DeveloperSettingsModel.hpp>
#include <Orvane/Views/window/SettingsWindowModel.hpp>

#include "ServingController.hpp"
#include "ViewsTestEnvironment.hpp"

using namespace std::chrono_literals;

namespace {

using SheetDate = std::chrono::system_clock::time_point;

// That local wall-clock time (the user's calendar counts days in it).
SheetDate localSheetDate(int year, int month, int day, int hour, int minute, int second) {
  // std::tm counts years from 1900 and months from 0, so December 2026 is stored as year 126 and
  // month 11.
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // A negative value makes mktime work out for itself whether daylight saving time applies on that
  // date.
  parts.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

// The defaults describe a plain success: status 200, 20 ms and no token count. Tests pass only the
// values they are about.
APIServerKit::RequestLogEntry sheetEntry(SheetDate date, std::string path, std::optional<std::string> model,
                                         int status = 200, std::chrono::nanoseconds latency = 20ms,
                                         std::optional<std::int64_t> tokens = std::nullopt) {
  // The counter lives as long as the process, so ids stay distinct across tests too: "req-1",
  // "req-2" and so on.
  static int serial = 0;
  APIServerKit::RequestLogEntry e;
  e.id = "req-" + std::to_string(++serial);
  e.date = date;
  e.client = "local";
  e.method = "POST";
  e.path = std::move(path);
  e.status = status;
  e.latency = latency;
  e.modelID = std::move(model);
  e.tokens = tokens;
  return e;
}

// Only the id and the display name are filled in, which is what the sheet needs to turn a
// request's model id into a readable name.
StorageKit::LocalModel sheetLibraryModel(std::string id, std::string name) {
  StorageKit::LocalModel model;
  model.id = std::move(id);
  model.displayName = std::move(name);
  return model;
}

// The server and the sheet both read the time through lambdas that return the member now, so a
// test moves both at once by changing that one field. Entries go in through server->record() and
// come out as texts through sheet->view().
class RequestLogSheetTest : public ViewsTest::FreshHome {
 protected:
  RequestLogSheetTest() {
    // The expected texts depend on the locale, such as "2:29:57" with "PM", so it is fixed here
    // and not taken from the machine.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    ::setenv("ORVANE_SECRET_STORE", "file", 1);
    server = std::make_shared<Orvane::APIServerController>(
        Orvane::APIServerController::Inputs{.hardware = HardwareKit::HardwareSnapshot::reference(16, std::nullopt, 8),
                                            .usageURL = usageFile(),
                                            .keychain = OrvaneCore::Keychain{"com.brisvale.orvane.request-log"},
                                            .now = [this] { return now; }},
        settings, main);
    // The state shares the fixture's server, so what a test records there is what the sheet shows.
    state = makeRootState(defaults, settings, main, clock, server);
    // One known model lets the tests tell a named model from one that can only be shown by its id.
    state->models.libraryModels.set({sheetLibraryModel("qwen3-4b", "Qwen3 4B Instruct")});
    sheet = std::make_unique<OrvaneViews::RequestLogSheetModel>(
        *state, OrvaneViews::RequestLogSheetModel::Seams{.now = [this] { return now; }});
  }
  ~RequestLogSheetTest() override {
    // The sheet goes first, while the state and server it was built on still exist. Work it left
    // in the executor's queue is then run with those objects alive.
    sheet.reset();
    main.runUntilIdle();
    // The default locale belongs to the whole process, so it must not stay on US English for the
    // tests that follow.
    QLocale::setDefault(QLocale::c());
  }
  std::filesystem::path usageFile() const { return home() / "data" / "api-usage.json"; }
  QVariantMap v() const { return sheet->view(); }
  QVariantList rows() const { return v()["rows"].toList(); }
  // The texts come in the order today, last 7 days, last 30 days, so index 0 is today's line.
  QStringList periodValues() const {
    QStringList values;
    for (const auto& p : v()["periods"].toList()) values << p.toMap()["value"].toString();
    return values;
  }
  QStringList modelLabels() const {
    QStringList labels;
    for (const auto& m : v()["modelRows"].toList()) labels << m.toMap()["label"].toString();
    return labels;
  }

  // The afternoon hour makes the 12-hour format visible, and it is far enough from midnight that
  // entries a few seconds older still count as today's. It comes before the server and the sheet,
  // whose lambdas read it.
  SheetDate now = localSheetDate(2026, 12, 19, 14, 30, 0);
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::APIServerController> server;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<OrvaneViews::RequestLogSheetModel> sheet;
};

}  // namespace

TEST_F(RequestLogSheetTest, AnEmptyLogAndHistoryShowNoRowsAndNoRequests) {
  EXPECT_FALSE(sheet->shown());
  // Until open() is called the view is an empty map, without even the period lines.
  EXPECT_TRUE(v().isEmpty());
  sheet->open();
  EXPECT_TRUE(sheet->shown());
  EXPECT_TRUE(rows().isEmpty());
  // With no history the three periods are still listed, each with its own "no requests" text.
  EXPECT_EQ(periodValues(), (QStringList{"no requests", "no requests", "no requests"}));
  QStringList labels;
  for (const auto& p : v()["periods"].toList()) labels << p.toMap()["label"].toString();
  EXPECT_EQ(labels, (QStringList{"Today", "Last 7 days", "Last 30 days"}));
  EXPECT_TRUE(modelLabels().isEmpty());
  EXPECT_FALSE(v()["canClearUsage"].toBool());
  EXPECT_FALSE(v()["canClearLog"].toBool());
  sheet->done();
  EXPECT_FALSE(sheet->shown());
}

// Requests are recorded while the sheet is open and no refresh() is called, so the table and the
// totals must follow the server by themselves.
TEST_F(RequestLogSheetTest, RowsNewestFirstAndTheUsageLinesFollowTheLog) {
  sheet->open();
  // A request without a model that takes less than a millisecond: it counts in the totals, and its
  // 900 µs are shown as "0 ms". The word "tokens" stays plural even for 1.
  server->record(sheetEntry(now - 3s, "/v1/models", std::nullopt, 200, 900us, 1));
  ASSERT_EQ(rows().size(), 1);
  EXPECT_EQ(periodValues()[0], QStringLiteral("1 request, 1 tokens"));
  EXPECT_TRUE(modelLabels().isEmpty());  // counted, but no model row
  EXPECT_TRUE(v()["canClearLog"].toBool());
  EXPECT_TRUE(v()["canClearUsage"].toBool());

  // Status 399 is the last one that does not count as failed. The latency of 1500.7 ms is cut to
  // 1500 ms, not rounded to 1501.
  server->record(sheetEntry(now - 2s, "/v1/chat/completions", "qwen3-4b", 399, 1500700us));
  EXPECT_EQ(periodValues()[0], QStringLiteral("2 requests, 1 tokens"));  // no failure part
  // Status 400 is the first that counts as failed. The entry has no token count, so the total
  // stays at 1 token.
  server->record(sheetEntry(now - 1s, "/v1/messages", "file:/models/other.gguf", 400, 0ns));
  // All three entries are from today, and today is part of the longer periods, so the three lines
  // are equal.
  EXPECT_EQ(periodValues(), (QStringList{"3 requests, 1 tokens, 1 failed", "3 requests, 1 tokens, 1 failed",
                                         "3 requests, 1 tokens, 1 failed"}));

  const auto r = rows();
  ASSERT_EQ(r.size(), 3);
  const auto newest = r[0].toMap();
  EXPECT_EQ(newest["request"].toString(), QStringLiteral("POST /v1/messages"));
  EXPECT_EQ(newest["model"].toString(), QStringLiteral("file:/models/other.gguf"));  // no name: the id
  EXPECT_EQ(newest["status"].toString(), QStringLiteral("400"));
  EXPECT_TRUE(newest["failed"].toBool());
  EXPECT_EQ(newest["timeTaken"].toString(), QStringLiteral("0 ms"));
  const auto middle = r[1].toMap();
  EXPECT_EQ(middle["model"].toString(), QStringLiteral("Qwen3 4B Instruct"));
  EXPECT_FALSE(middle["failed"].toBool());
  EXPECT_EQ(middle["timeTaken"].toString(), QStringLiteral("1500 ms"));
  const auto oldest = r[2].toMap();
  EXPECT_EQ(oldest["model"].toString(), QString());
  EXPECT_EQ(oldest["client"].toString(), QStringLiteral("local"));
  EXPECT_EQ(oldest["timeTaken"].toString(), QStringLiteral("0 ms"));
  // 14:30:00 less three seconds is 2:29:57 PM. Start and end are checked apart, which leaves open
  // what the locale puts between the seconds and "PM".
  EXPECT_TRUE(oldest["time"].toString().startsWith(QStringLiteral("2:29:57")))
      << oldest["time"].toString().toStdString();
  EXPECT_TRUE(oldest["time"].toString().endsWith(QStringLiteral("PM")));
  auto labels = modelLabels();  // one request each: in no set order
  labels.sort();
  EXPECT_EQ(labels, (QStringList{"\u00B7 Qwen3 4B Instruct", "\u00B7 file:/models/other.gguf"}));
}

// Model m1 gets one request, m2 two, up to m7 with seven. Only the five busiest are listed, so m2
// and m1 drop out and m7 leads with "7 requests".
TEST_F(RequestLogSheetTest, TodaysFiveBusiestModelsAndTheOthers) {
  for (int m = 1; m <= 7; ++m) {
    for (int i = 0; i < m; ++i) server->record(sheetEntry(now, "/v1/chat/completions", "m" + std::to_string(m)));
  }
  sheet->open();
  EXPECT_EQ(modelLabels(), (QStringList{"\u00B7 m7", "\u00B7 m6", "\u00B7 m5", "\u00B7 m4", "\u00B7 m3"}));
  EXPECT_EQ(v()["modelRows"].toList()[0].toMap()["value"].toString(), QStringLiteral("7 requests"));

  APIServerKit::UsageHistory overflow;
  // The day key is built from the same now and the current calendar, so the sheet finds this day
  // as today. The three numbers are requests, failures and tokens.
  overflow.days.push_back({APIServerKit::UsageHistory::dayKey(now, APIServerKit::UsageCalendar::current()),
                           {{APIServerKit::UsageHistory::otherModelsKey, {4, 0, 0}}, {"qwen3-4b", {2, 0, 0}}}});
  // Setting the usage replaces the whole history, so m1 to m7 vanish from the model rows although
  // their requests were logged.
  server->usage.set(overflow);
  // The overflow key is shown as "Other models" and takes its place by count like a real model: 4
  // requests come before 2.
  EXPECT_EQ(modelLabels(), (QStringList{"\u00B7 Other models", "\u00B7 Qwen3 4B Instruct"}));
}

TEST_F(RequestLogSheetTest, MidnightMovesARequestOutOfToday) {
  now = localSheetDate(2026, 12, 19, 23, 59, 59);
  server->record(sheetEntry(now, "/v1/chat/completions", "qwen3-4b"));
  sheet->open();
  EXPECT_EQ(periodValues(), (QStringList{"1 request", "1 request", "1 request"}));
  EXPECT_EQ(modelLabels().size(), 1);
  // Two seconds after 23:59:59 it is 00:00:01 on 20 December, so the request now belongs to
  // yesterday.
  now += 2s;
  // Changing now notifies nobody, and no new request arrives, so the sheet has to be told to read
  // the time again.
  sheet->refresh();
  EXPECT_EQ(periodValues(), (QStringList{"no requests", "1 request", "1 request"}));
  EXPECT_TRUE(modelLabels().isEmpty());
  // The table lists the log whatever the day, so the row stays while today's total drops to
  // nothing.
  EXPECT_EQ(rows().size(), 1);
}

TEST_F(RequestLogSheetTest, EachClearEmptiesOnlyItsPart) {
  server->record(sheetEntry(now, "/v1/chat/completions", "qwen3-4b"));
  server->record(sheetEntry(now, "/v1/embeddings", "qwen3-4b"));
  sheet->open();
  // Clearing the usage empties the totals and model rows, but both logged requests stay in the
  // table.
  sheet->clearUsage();
  EXPECT_EQ(periodValues(), (QStringList{"no requests", "no requests", "no requests"}));
  EXPECT_TRUE(modelLabels().isEmpty());
  EXPECT_FALSE(v()["canClearUsage"].toBool());
  EXPECT_EQ(rows().size(), 2);
  EXPECT_TRUE(v()["canClearLog"].toBool());
  // The raw text is checked as well as the loaded value: the file must still be there with its
  // "days" field, so clearing writes an empty history and does not just remove the file.
  std::ifstream file(usageFile());
  std::stringstream written;
  written << file.rdbuf();
  EXPECT_NE(written.str().find("\"days\""), std::string::npos);
  EXPECT_EQ(APIServerKit::UsageHistory::load(usageFile()), APIServerKit::UsageHistory{});

  // After the clear, counting starts again at one while the log grows to three entries. Clearing
  // the log then has to leave that single counted request alone.
  server->record(sheetEntry(now, "/v1/chat/completions", "qwen3-4b"));
  sheet->clearLog();
  EXPECT_TRUE(rows().isEmpty());
  EXPECT_FALSE(v()["canClearLog"].toBool());
  EXPECT_EQ(periodValues()[0], QStringLiteral("1 request"));
  EXPECT_TRUE(v()["canClearUsage"].toBool());
}

namespace {

// A real server on 127.0.0.1 at a port the kernel chose (port 0), serving an
// empty library.
class RequestLogWindowTest : public ViewsTest::FreshHome {
 protected:
  RequestLogWindowTest() {
    ::setenv("ORVANE_SECRET_STORE", "file", 1);
    // The port must be in the settings before the server is started. The real one is known only
    // from the Running state, which is why the test reads it there.
    settings.apiServerPort.set(0);
    settings.mode.set(Orvane::AppMode::power);
    serving = std::make_unique<ViewsTest::ServingController>(
        home(), settings, main, OrvaneCore::Keychain{"com.brisvale.orvane.request-log-window"},
        HardwareKit::HardwareSnapshot::reference(8, std::nullopt, 8));
    server = serving->server;
    state = makeRootState(defaults, settings, main, clock, server);
  }
  ~RequestLogWindowTest() override {
    // Stopping needs both the executor and Qt's events to keep moving, so the fixture lends its
    // own pump to stop(). What is still queued afterwards runs while the state and server exist.
    serving->stop(main, [this](const std::function<bool()>& done) { return pumpUntil(done); });
    main.runUntilIdle();
  }
  // Two queues must advance together: processEventsUntil handles Qt's events, and the executor is
  // emptied before each check of the condition. Waiting on one alone could leave work in the other
  // undone. The result is false when the condition was not met.
  bool pumpUntil(const std::function<bool()>& done) {
    return processEventsUntil([&] {
      main.runUntilIdle();
      return done();
    });
  }

  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::unique_ptr<ViewsTest::ServingController> serving;
  std::shared_ptr<Orvane::APIServerController> server;
  std::shared_ptr<Orvane::AppState> state;
};

}  // namespace

// The test goes through the real window: it starts the server, opens the sheet with the page's
// button, sends one request over HTTP, then closes, reopens and clears.
TEST_F(RequestLogWindowTest, TheDeveloperPageOpensTheSheetThatShowsARealRequest) {
  http::Client client;
  // Starting is asynchronous work on the main executor, so the server counts as running only after
  // pumpUntil has driven it there.
  conc::spawn(main, state->flows().server.start());
  ASSERT_TRUE(pumpUntil([&] { return server->isRunning(); }));
  // std::get throws unless the state is Running, which the assertion above has made sure of.
  const auto port = std::get<APIServerKit::APIServer::Running>(server->state()).port;
  ASSERT_GT(port, 0);

  OrvaneViews::registerViewTypes();
  QQmlEngine qml;
  qml.addImportPath(OrvaneViews::qmlImportPath);
  OrvaneViews::registerMarkdownViews(qml);
  QQmlComponent component(&qml, QUrl("qrc:/qt/qml/Orvane/Views/SettingsWindow.qml"));
  ASSERT_EQ(component.status(), QQmlComponent::Ready) << component.errorString().toStdString();
  OrvaneViews::SettingsWindowModel windowModel(*state, {});
  state->links.settingsTab.set(OrvaneCore::SettingsSection::developer);
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
      component.createWithInitialProperties({{"settings", QVariant::fromValue<QObject*>(&windowModel)}})));
  ASSERT_TRUE(window) << component.errorString().toStdString();
  OrvaneViews::paintWindow(window.get());
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  const auto find = [&](const char* name) {
    return ViewsTest::itemNamed(window->contentItem(), QString::fromLatin1(name));
  };
  // The sheet's model is reached through the developer model's property, the same object the
  // window uses, so "shown" can be checked without looking at items.
  auto* sheetModel = windowModel.developer()->property("requestLog").value<QObject*>();
  ASSERT_TRUE(sheetModel);
  QQuickItem* button = nullptr;
  // The page's items may appear only after some events have run, so the button is looked up again
  // on each round until it is found.
  ASSERT_TRUE(pumpUntil([&] { return (button = find("requestLogButton")) != nullptr; }));
  EXPECT_EQ(button->property("text").toString(), QStringLiteral("Request Log\u2026"));
  // The button's signal is raised directly, so the test does not depend on where the button lies
  // in the window.
  QMetaObject::invokeMethod(button, "clicked");
  ASSERT_TRUE(pumpUntil([&] { return find("requestLogTitle") != nullptr; }));
  EXPECT_TRUE(sheetModel->property("shown").toBool());
  // Nothing has been logged or counted yet, so both clear buttons are disabled and the table has
  // no row.
  EXPECT_FALSE(find("clearLogButton")->isEnabled());
  EXPECT_FALSE(find("clearUsageButton")->isEnabled());
  EXPECT_FALSE(find("requestLogRow"));

  // A real request from outside the application reaches the open table.
  http::ClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models";
  request.timeout = 10s;
  // The reply alone does not prove that the table has changed; the row is waited for afterwards,
  // while the pump runs.
  EXPECT_EQ(client.send(request).status, 200);
  ASSERT_TRUE(pumpUntil([&] { return find("requestLogRow") != nullptr; }));
  EXPECT_TRUE(find("clearLogButton")->isEnabled());
  EXPECT_TRUE(find("clearUsageButton")->isEnabled());
  const auto* status = find("requestLogStatus");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->property("text").toString(), QStringLiteral("200"));

  // Return closes the sheet like "Done"; nothing in the server changes.
  QTest::keyClick(window.get(), Qt::Key_Return);
  ASSERT_TRUE(pumpUntil([&] { return !sheetModel->property("shown").toBool(); }));
  // Closing the sheet leaves the log in the server, and that is why the same row is there when the
  // sheet is opened again.
  EXPECT_EQ(server->requestLog().size(), 1u);

  // Opened again, its Clear Log empties the table only; Escape closes it.
  QMetaObject::invokeMethod(button, "clicked");
  ASSERT_TRUE(pumpUntil([&] { return find("requestLogRow") != nullptr; }));
  QMetaObject::invokeMethod(find("clearLogButton"), "clicked");
  ASSERT_TRUE(pumpUntil([&] { return find("requestLogRow") == nullptr; }));
  EXPECT_FALSE(find("clearLogButton")->isEnabled());
  EXPECT_TRUE(find("clearUsageButton")->isEnabled());
  // This fixture puts no time of its own into the server, so today's total is asked for with the
  // system clock. One request must still be counted after the log is cleared.
  EXPECT_EQ(
      server->usage().totals(1, std::chrono::system_clock::now(), APIServerKit::UsageCalendar::current()).requests, 1);
  QTest::keyClick(window.get(), Qt::Key_Escape);
  ASSERT_TRUE(pumpUntil([&] { return !sheetModel->property("shown").toBool(); }));
  // The window goes before the models and the engine it uses, and its deferred deletions are run
  // here instead of being left for a later test.
  window.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
