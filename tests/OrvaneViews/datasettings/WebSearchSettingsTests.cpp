// The web-search page's model over the real settings and the file secret
// store in the test's home, with its test search sent to a web server on
// 127.0.0.1: the chain's edits, the rows' keys and editors, the headers
// text both ways, and the test output as the agent's tool returns it.
#include <Orvane/Views/datasettings/WebSearchSettingsModel.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/Folders.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/datasettings/WebSearchChainEditing.hpp>

#include "../DocKit/LocalWeb.hpp"
#include "ViewsTestEnvironment.hpp"

namespace {

using DocKit::WebSearchProvider;
using DocKit::WebSearchSource;
using OrvaneViews::WebSearchSettingsModel;
namespace Editing = OrvaneViews::WebSearchChainEditing;

const OrvaneCore::Keychain webSearchTestKeychain{"com.brisvale.orvane.web-search-page-tests"};

// Runs the page over real settings and a secret store, with its searches answered by the local
// server. Edits go through the page, while chain() reads the settings back, so expectations
// compare what was stored with what the rows show. A test search finishes only once `main` is
// drained, which waitForOutput() does; until then the page keeps reporting that it is testing.
class WebSearchPageTest : public ViewsTest::FreshHome {
 protected:
  // The last argument of setenv replaces a value already present, so the file store is chosen
  // whatever the caller's environment says. It is set before the state and page are built, and it
  // stays set for the rest of the process.
  WebSearchPageTest() {
    ::setenv("ORVANE_SECRET_STORE", "file", 1);
    state = makeRootState(defaults, settings, main, clock);
    page = std::make_unique<WebSearchSettingsModel>(*state, webSearchTestKeychain, web.transport());
  }
  ~WebSearchPageTest() override {
    // The page goes before the drain, so queued work runs without it while the settings, state and
    // server still exist.
    page.reset();
    main.runUntilIdle();
  }
  QVariantMap v() const { return page->view(); }
  // Read from the settings on each call, so the result is a snapshot: a chain kept in a variable
  // does not follow later edits.
  std::vector<WebSearchSource> chain() const { return settings.webSearchChain(); }
  std::vector<WebSearchProvider> providers() const {
    std::vector<WebSearchProvider> out;
    for (const auto& s : chain()) out.push_back(s.provider);
    return out;
  }
  QVariantMap row(int i) const { return page->sources()->row(i); }
  // Rows are addressed by position here but by id in the page's calls. The position is looked up
  // in the current chain, so the same index names another source after a move or removal, and at()
  // throws when there is no such row.
  QString id(int i) const { return QString::fromStdString(chain().at(static_cast<std::size_t>(i)).id.uuidString()); }
  // False both for a disabled item and for a provider that the menu does not list.
  bool addable(WebSearchProvider provider) const {
    for (const auto& item : page->addItems()->rows())
      if (item["provider"].toString().toStdString() == OrvaneCore::rawValue(provider)) return item["enabled"].toBool();
    return false;
  }
  // Goes through the provider's raw string, the same form in which the menu's items carry it.
  void add(WebSearchProvider provider) {
    page->addSource(QString::fromStdString(std::string(OrvaneCore::rawValue(provider))));
  }
  // Runs the main executor until the test output arrives.
  bool waitForOutput() {
    // Drains before checking, so output that is ready is seen in the same round, and gives up
    // after about 10 seconds.
    for (int i = 0; i < 1000; ++i) {
      main.runUntilIdle();
      if (!v()["testing"].toBool()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // A custom source answering from the local server's /custom path.
  WebSearchSource customSource(const std::string& name) {
    // Built by hand for tests that set the chain directly, so it needs the id that the page would
    // otherwise supply. The address contains the server's origin, and the query takes the place of
    // {query}.
    WebSearchSource s;
    s.id = OrvaneCore::UUID::random();
    s.provider = WebSearchProvider::custom;
    auto search = Editing::newCustomSearch();
    search.name = name;
    search.urlTemplate = web.origin() + "/custom?q={query}";
    s.custom = search;
    return s;
  }

  // When valid, the answers wait for it.
  std::shared_future<void> gate;
  // Paths starting with /fail get a 500 at once, even while the gate is closed; the others wait
  // for the gate and get the same single result. `gate` is declared first because the handler
  // reads it, so the server is destroyed before it.
  LocalWeb web{[this](const RecordedRequest& r) {
    if (r.path.starts_with("/fail")) return http::Response::text(500, "down", "text/plain");
    if (gate.valid()) gate.wait();
    return jsonReply(R"({"results":[{"title":"Borrowing","url":"https://example.org/b","content":"About it"}]})");
  }};
  // The settings are built on `defaults`, and the state and page on the members above them, so
  // this order also gives the right order of destruction.
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<WebSearchSettingsModel> page;
};

}  // namespace

TEST(WebSearchHeadersText, ParsesPiecesAndPrintsSortedByName) {
  using Headers = std::map<std::string, std::string>;
  struct Case {
    const char* text;
    Headers headers;
  };
  // Pieces are split at semicolons, then at the first colon that follows some name, and both
  // halves are trimmed: "a:b:c" gives a with "b:c", and "::Name:\tv " gives Name with "v". A piece
  // with a blank name or nothing after its colon is dropped, so "Accept:" vanishes while "Accept:
  // " keeps an empty value. Of two equal names the later one wins.
  const Case cases[] = {
      {"X-B: 2; X-A: 1", {{"X-A", "1"}, {"X-B", "2"}}},
      {"a:b:c", {{"a", "b:c"}}},
      {"Accept:", {}},
      {"Accept: ", {{"Accept", ""}}},
      {"A: 1; A: 2", {{"A", "2"}}},
      {";; X: 1 ;  ; ", {{"X", "1"}}},
      {"::Name:\tv ", {{"Name", "v"}}},
      {" : v; novalue", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Editing::parseHeaders(c.text), c.headers);
  }
  // The map sorts by character code, so capitals come before small letters and "a" lands after
  // "X-B".
  EXPECT_EQ(Editing::headersText({{"X-B", "2"}, {"X-A", "1"}, {"a", "3"}}), "X-A: 1; X-B: 2; a: 3");
  // The trailing space matters: "Accept: " parses back to the same header, while "Accept:" would
  // lose it.
  EXPECT_EQ(Editing::headersText({{"Accept", ""}}), "Accept: ");
  EXPECT_EQ(Editing::headersText({}), "");
}

TEST_F(WebSearchPageTest, AnEmptyOrUnusableChainLeavesWebToolsOffAndSearchDisabled) {
  EXPECT_TRUE(v()["empty"].toBool());
  EXPECT_EQ(v()["status"].toString(), QStringLiteral("Web tools are off"));
  // With a query in place, the disabled search below can only be due to the chain.
  page->setTestQuery(QStringLiteral("rust borrowing"));
  EXPECT_FALSE(v()["searchEnabled"].toBool());
  EXPECT_EQ(v()["searchTitle"].toString(), QStringLiteral("Search"));

  // A key provider without its key, a server without an address, a
  // disabled last resort: rows, but still off.
  add(WebSearchProvider::brave);
  add(WebSearchProvider::searxng);
  add(WebSearchProvider::duckDuckGo);
  // DuckDuckGo was added last and stands at the end, so index 2 is its row.
  page->setEnabled(id(2), false);
  EXPECT_FALSE(v()["empty"].toBool());
  // All three sources are stored and shown; being listed does not by itself turn the web tools on.
  EXPECT_EQ(page->sources()->count(), 3);
  EXPECT_FALSE(v()["on"].toBool());
  EXPECT_FALSE(v()["searchEnabled"].toBool());
  page->runTest();  // Return in the field: nothing starts
  EXPECT_FALSE(v()["testing"].toBool());

  // One usable source is enough, although the two before it still lack a key and an address.
  page->setEnabled(id(2), true);
  EXPECT_EQ(v()["status"].toString(), QStringLiteral("On in Chat and Code"));
  EXPECT_TRUE(v()["searchEnabled"].toBool());
}

TEST_F(WebSearchPageTest, AddingGoesBeforeDuckDuckGoOpensTheNewRowAndDisablesItsItem) {
  add(WebSearchProvider::duckDuckGo);
  EXPECT_FALSE(addable(WebSearchProvider::duckDuckGo));
  EXPECT_FALSE(row(0)["expanded"].toBool());  // the last resort does not open
  add(WebSearchProvider::brave);
  // Brave was added second but stands first, since a new source is placed ahead of DuckDuckGo.
  EXPECT_EQ(providers(), (std::vector{WebSearchProvider::brave, WebSearchProvider::duckDuckGo}));
  EXPECT_TRUE(row(0)["expanded"].toBool());
  EXPECT_FALSE(addable(WebSearchProvider::brave));
  add(WebSearchProvider::brave);  // a second one is refused
  EXPECT_EQ(chain().size(), 2u);

  // Two custom sources, each with its own key account and starting search.
  add(WebSearchProvider::custom);
  add(WebSearchProvider::custom);
  EXPECT_TRUE(addable(WebSearchProvider::custom));
  // The chain is now Brave, the two custom sources in the order added, and DuckDuckGo.
  const auto c = chain();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[3].provider, WebSearchProvider::duckDuckGo);
  // With a shared account, saving one custom source's secret would overwrite the other's.
  EXPECT_NE(c[1].keyIdentifier(), c[2].keyIdentifier());
  EXPECT_EQ(c[1].custom, Editing::newCustomSearch());
  // The newer custom source is open and the older one has closed, so adding a source moves the
  // open editor to it.
  EXPECT_TRUE(row(2)["expanded"].toBool());
  EXPECT_FALSE(row(1)["expanded"].toBool());

  // DuckDuckGo appended to a chain without it keeps the open row.
  page->removeSource(id(3));
  // DuckDuckGo was just removed, so this adds it anew. It does not open its own row, and the
  // second custom source, still at index 2, must stay open.
  add(WebSearchProvider::duckDuckGo);
  EXPECT_EQ(chain().back().provider, WebSearchProvider::duckDuckGo);
  EXPECT_TRUE(row(2)["expanded"].toBool());
}

TEST_F(WebSearchPageTest, MovingPastTheEndsChangesNothingAndTheRowsDisableThoseButtons) {
  add(WebSearchProvider::brave);
  // A single row is first and last at once, so neither direction is offered.
  EXPECT_FALSE(row(0)["canMoveUp"].toBool());
  EXPECT_FALSE(row(0)["canMoveDown"].toBool());
  add(WebSearchProvider::kagi);
  add(WebSearchProvider::tavily);
  const auto before = chain();
  // These calls go past the disabled buttons straight to the model, which has to ignore a step
  // beyond either end by itself.
  page->moveSource(id(0), -1);
  page->moveSource(id(2), 1);
  EXPECT_EQ(chain(), before);
  EXPECT_TRUE(row(1)["canMoveUp"].toBool() && row(1)["canMoveDown"].toBool());
  EXPECT_FALSE(row(2)["canMoveDown"].toBool());
  page->moveSource(id(0), 1);
  EXPECT_EQ(providers(), (std::vector{WebSearchProvider::kagi, WebSearchProvider::brave, WebSearchProvider::tavily}));
  // The number in the title is the position plus one, so Brave, moved from index 0 to 1, now reads
  // 2.
  EXPECT_EQ(row(1)["title"].toString(), QStringLiteral("2. Brave Search"));
}

TEST_F(WebSearchPageTest, RemovingACustomSourceDeletesItsSecretWhileAProviderKeyStays) {
  add(WebSearchProvider::brave);
  add(WebSearchProvider::custom);
  webSearchTestKeychain.writeString("brave-key", "web_search.brave");
  // Taken before the removal, because afterwards the chain no longer holds the source that knows
  // its account.
  const std::string customAccount = chain()[1].keyIdentifier();
  webSearchTestKeychain.writeString("custom-secret", customAccount);

  // The later row goes first, so index 0 still means Brave in the next step.
  page->removeSource(id(1));
  EXPECT_EQ(webSearchTestKeychain.readString(customAccount), std::nullopt);
  page->removeSource(id(0));
  EXPECT_TRUE(chain().empty());
  // The account name comes from the provider and not from the single source, so the key outlasts
  // the row and serves the Brave source added next.
  EXPECT_EQ(webSearchTestKeychain.readString("web_search.brave"), "brave-key");
  add(WebSearchProvider::brave);
  // The key was written straight to the store and the source is new, so the row is made to appear
  // before its key state is checked.
  page->appearRow(id(0));
  EXPECT_TRUE(row(0)["hasKey"].toBool());
  EXPECT_EQ(row(0)["badge"].toString(), QString());
}

TEST_F(WebSearchPageTest, KeySectionsTrimSaveAndRemoveWithoutEverShowingTheKey) {
  add(WebSearchProvider::brave);
  const QString brave = id(0);
  page->appearRow(brave);
  EXPECT_EQ(row(0)["badge"].toString(), QStringLiteral("Needs a key"));
  EXPECT_EQ(row(0)["keyLabel"].toString(), QStringLiteral("API key"));
  // Spaces and tabs alone count as no key, so there is nothing to save.
  page->setKey(brave, QStringLiteral("  \t "));
  EXPECT_FALSE(row(0)["saveEnabled"].toBool());
  page->setKey(brave, QStringLiteral("  bsk-1 \n"));
  EXPECT_TRUE(row(0)["saveEnabled"].toBool());
  page->saveKey(brave);
  // The typed text was "  bsk-1 \n"; the blanks and the line break are cut off before it is
  // stored.
  EXPECT_EQ(webSearchTestKeychain.readString("web_search.brave"), "bsk-1");
  EXPECT_TRUE(row(0)["hasKey"].toBool());
  // A successful save empties the field, so the key no longer sits in the row's data.
  EXPECT_EQ(row(0)["key"].toString(), QString());
  EXPECT_EQ(row(0)["badge"].toString(), QString());
  // Looks at each value of the row and not just the field, so a key copied into a label or message
  // would be noticed too.
  for (const auto& value : row(0)) EXPECT_FALSE(value.toString().contains("bsk-1"));

  // The confirmed removal, then again with no item: both succeed.
  page->removeKey(brave);
  EXPECT_EQ(webSearchTestKeychain.readString("web_search.brave"), std::nullopt);
  EXPECT_FALSE(row(0)["hasKey"].toBool());
  // Removing a key that is already gone must not leave an error on the row.
  page->removeKey(brave);
  EXPECT_EQ(row(0)["error"].toString(), QString());
  // Return on a blank field removes the item too.
  webSearchTestKeychain.writeString("old", "web_search.brave");
  // A blank field turns saveKey() into a removal, so the item written just above has to disappear.
  page->setKey(brave, QStringLiteral("   "));
  page->saveKey(brave);
  EXPECT_EQ(webSearchTestKeychain.readString("web_search.brave"), std::nullopt);

  // A custom source's secret has its own labels and no badge.
  add(WebSearchProvider::custom);
  // The braces are literal text: {key} is shown to the user as the placeholder and is not filled
  // in.
  EXPECT_EQ(row(1)["keyEntryLabel"].toString(), QStringLiteral("Secret ({key}), optional"));
  EXPECT_EQ(row(1)["keyLabel"].toString(), QStringLiteral("Secret ({key})"));
  EXPECT_EQ(row(1)["badge"].toString(), QString());
}

TEST_F(WebSearchPageTest, KeyStoreFailuresShowTheirTextAndKeepTheTypedKey) {
  add(WebSearchProvider::brave);
  const QString brave = id(0);
  // A file where the secrets folder belongs: the store cannot write.
  const std::filesystem::path folder = sys::Folders::fromEnvironment().secretsFolder();
  // Whatever is there is cleared first and the parent is made if needed, so a plain file can then
  // take the folder's name.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder.parent_path());
  std::ofstream(folder) << "in the way";
  page->setKey(brave, QStringLiteral("bsk-2"));
  page->saveKey(brave);
  const QString error = row(0)["error"].toString();
  // Only the two ends are compared, because the reason between the brackets comes from the failure
  // itself.
  EXPECT_TRUE(error.startsWith(QStringLiteral("Couldn't update the secret store ("))) << error.toStdString();
  EXPECT_TRUE(error.endsWith(QStringLiteral(").")));
  // Unlike a successful save, a failed one keeps the typed text, so the user can try again without
  // entering it anew.
  EXPECT_EQ(row(0)["key"].toString(), QStringLiteral("bsk-2"));
  EXPECT_FALSE(row(0)["hasKey"].toBool());
}

TEST_F(WebSearchPageTest, RowsOfEachProviderShowTheirOwnBadgesSectionsAndTexts) {
  add(WebSearchProvider::duckDuckGo);
  add(WebSearchProvider::searxng);
  add(WebSearchProvider::custom);
  // Chain: searxng, custom, duckDuckGo.
  const auto ddg = row(2);
  EXPECT_EQ(ddg["badge"].toString(), QStringLiteral("Last resort"));
  EXPECT_FALSE(ddg["hasSettings"].toBool());
  EXPECT_FALSE(ddg["hasKeySection"].toBool());
  EXPECT_EQ(ddg["removeMessage"].toString(), QStringLiteral("Its settings are deleted."));
  EXPECT_EQ(ddg["removeTitle"].toString(), QStringLiteral("Remove DuckDuckGo (web page, last resort)?"));

  // This source works with an address and no key, so it has neither a key section nor the badge
  // that Brave shows without one.
  const auto searx = row(0);
  EXPECT_FALSE(searx["hasKeySection"].toBool());
  EXPECT_EQ(searx["badge"].toString(), QString());
  // An address that is set and then cleared is stored as an empty string and not as a missing
  // value, which the expectation below tells apart.
  page->setBaseURL(id(0), QStringLiteral("http://localhost:8888"));
  page->setBaseURL(id(0), QString());
  EXPECT_EQ(chain()[0].baseURL, std::optional<std::string>(""));

  EXPECT_EQ(row(1)["removeMessage"].toString(),
            QStringLiteral("Its settings and its secret in the secret store are deleted."));
  EXPECT_EQ(row(1)["removeKeyTitle"].toString(), QStringLiteral("Remove the Custom search key?"));
  // Brave goes in just ahead of DuckDuckGo, so it takes index 2, where DuckDuckGo stood before.
  add(WebSearchProvider::brave);
  EXPECT_EQ(row(2)["removeMessage"].toString(),
            QStringLiteral("Its settings are deleted. A saved API key stays in the secret store."));
}

TEST_F(WebSearchPageTest, TheCustomEditorStartsFromTheStartingSearchAndKeepsTheBody) {
  // A source stored without a description, as an older chain may hold.
  WebSearchSource bare;
  bare.id = OrvaneCore::UUID::random();
  bare.provider = WebSearchProvider::custom;
  settings.webSearchChain.set({bare});
  // The stored source has no search description, so the row shows the starting values in its
  // place.
  auto search = row(0)["customSearch"].toMap();
  EXPECT_EQ(row(0)["title"].toString(), QStringLiteral("1. Custom JSON API"));
  EXPECT_EQ(search["method"].toString(), QStringLiteral("GET"));
  EXPECT_EQ(search["resultsPath"].toString(), QStringLiteral("results"));
  EXPECT_FALSE(search["showsBody"].toBool());
  page->setCustomField(id(0), QStringLiteral("name"), QStringLiteral("My API"));
  // The first edit stores the whole starting search with the one field changed, not a description
  // holding only the name.
  auto expected = Editing::startingCustomSearch();
  expected.name = "My API";
  EXPECT_EQ(chain()[0].custom, expected);
  EXPECT_EQ(row(0)["title"].toString(), QStringLiteral("1. My API"));
  // A name of blanks counts as none, so the title falls back to the provider's.
  page->setCustomField(id(0), QStringLiteral("name"), QStringLiteral("  "));
  EXPECT_EQ(row(0)["title"].toString(), QStringLiteral("1. Custom JSON API"));

  // The body is written while the method is POST, then the method goes to GET and back. GET only
  // hides the body, and the text must still be there at the end.
  page->setCustomField(id(0), QStringLiteral("method"), QStringLiteral("POST"));
  page->setCustomField(id(0), QStringLiteral("bodyTemplate"), QStringLiteral("{\"q\": \"{query}\"}"));
  page->setCustomField(id(0), QStringLiteral("method"), QStringLiteral("GET"));
  EXPECT_FALSE(row(0)["customSearch"].toMap()["showsBody"].toBool());
  page->setCustomField(id(0), QStringLiteral("method"), QStringLiteral("DELETE"));  // only the two choices
  page->setCustomField(id(0), QStringLiteral("method"), QStringLiteral("POST"));
  search = row(0)["customSearch"].toMap();
  EXPECT_TRUE(search["showsBody"].toBool());
  EXPECT_EQ(search["bodyTemplate"].toString(), QStringLiteral("{\"q\": \"{query}\"}"));

  page->setCustomField(id(0), QStringLiteral("headers"), QStringLiteral("X-B: 2; X-A: 1"));
  EXPECT_EQ(chain()[0].custom->headers.size(), 2u);
  // The text is rebuilt from the stored headers, so the field shows them sorted by name and not in
  // the order typed.
  EXPECT_EQ(row(0)["customSearch"].toMap()["headers"].toString(), QStringLiteral("X-A: 1; X-B: 2"));
}

TEST_F(WebSearchPageTest, TheTestSearchShowsWhatTheToolReturnsHeadedByTheAnsweringSource) {
  // A Brave source without a key is left out before the search.
  add(WebSearchProvider::brave);
  // The Brave source made by the page is kept as the first entry, and it still has no key.
  settings.webSearchChain.set({chain()[0], customSource("Local")});
  // A query of blanks starts no search, even though the chain now has a usable source.
  page->setTestQuery(QStringLiteral("   "));
  page->runTest();
  EXPECT_FALSE(v()["testing"].toBool());
  page->setTestQuery(QStringLiteral("  rust borrowing\t"));
  page->runTest();
  ASSERT_TRUE(waitForOutput());
  const QString output = v()["testOutput"].toString();
  EXPECT_TRUE(output.startsWith(QStringLiteral("From Local\n\n"))) << output.toStdString();
  // Brave was left out for want of a key and not tried, so the heading must not list it as a
  // failure.
  EXPECT_FALSE(output.contains(QStringLiteral("(after")));
  EXPECT_TRUE(output.contains(QStringLiteral("Borrowing")));
  const auto requests = web.requests();
  // One request in all: the blank query sent nothing, and the only search went to the custom
  // source.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/custom");
  // The query was typed with blanks around it and reaches the server trimmed.
  EXPECT_EQ(requests[0].items(), (std::vector<std::pair<std::string, std::string>>{{"q", "rust borrowing"}}));

  // A failing server first: the header names it and its problem.
  WebSearchSource failing;
  failing.id = OrvaneCore::UUID::random();
  failing.provider = WebSearchProvider::searxng;
  // The handler answers paths starting with /fail with a 500, so this source fails and the search
  // goes on to the next one.
  failing.baseURL = web.origin() + "/fail";
  settings.webSearchChain.set({failing, customSource("Local")});
  // The query from the first run is still in the field, so it is not set again.
  page->runTest();
  ASSERT_TRUE(waitForOutput());
  const QString after = v()["testOutput"].toString();
  // The problem text is not spelled out here; only the failed source's name and the closing
  // bracket below are checked.
  EXPECT_TRUE(after.startsWith(QStringLiteral("From Local (after SearXNG (self-hosted): "))) << after.toStdString();
  EXPECT_TRUE(after.contains(QStringLiteral(")\n\n")));
}

TEST_F(WebSearchPageTest, WhileATestRunsTheButtonReadsSearchingAndTheFieldStaysEditable) {
  settings.webSearchChain.set({customSource("Local")});
  std::promise<void> open;
  // Set before the search starts, because the server's handler reads it when the request comes in.
  gate = open.get_future().share();
  page->setTestQuery(QStringLiteral("first query"));
  page->runTest();
  // The gate holds the answer back and the executor is not drained, so these checks see the page
  // in the middle of a search.
  EXPECT_TRUE(v()["testing"].toBool());
  EXPECT_EQ(v()["searchTitle"].toString(), QStringLiteral("Searching\u2026"));
  EXPECT_FALSE(v()["searchEnabled"].toBool());
  page->setTestQuery(QStringLiteral("second query"));
  EXPECT_EQ(v()["testQuery"].toString(), QStringLiteral("second query"));
  // Must come before the wait, which would otherwise run out while the server still holds its
  // answer.
  open.set_value();
  ASSERT_TRUE(waitForOutput());
  EXPECT_TRUE(v()["hasOutput"].toBool());
  EXPECT_EQ(v()["searchTitle"].toString(), QStringLiteral("Search"));
  EXPECT_TRUE(v()["searchEnabled"].toBool());
}

namespace {

// The page itself in a window, typed into with real key events.
class WebSearchPageViewTest : public WebSearchPageTest {
 protected:
  // Loads the page from inline QML, so the types and the import path have to be in place first.
  // The model is given as an initial property, which lets the page's bindings see it from the
  // start. If loading fails, the window stays null and the constructor returns, which is why each
  // test first asserts that there is a window.
  WebSearchPageViewTest() {
    OrvaneViews::registerViewTypes();
    engine.addImportPath(OrvaneViews::qmlImportPath);
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick\nimport Orvane.Views.DataSettings\nWindow { width: 760; height: 900; property var pageModel\n"
        "  WebSearchSettingsPage { anchors.fill: parent; model: pageModel } }",
        QUrl("qrc:/web-search-test/page.qml"));
    EXPECT_TRUE(component.isReady()) << component.errorString().toStdString();
    window.reset(qobject_cast<QQuickWindow*>(
        component.createWithInitialProperties({{"pageModel", QVariant::fromValue<QObject*>(page.get())}})));
    if (!window) return;
    window->show();
    // Key and mouse events are sent only once the window is exposed.
    processEventsUntil([&] { return window->isExposed(); });
  }
  ~WebSearchPageViewTest() override {
    // The window goes first because its items are bound to the page, which the base class destroys
    // later. Deletions that Qt put off are then carried out while the engine still exists.
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  QQuickItem* item(const QString& name) const { return ViewsTest::itemNamed(window->contentItem(), name); }
  // The shown item of that name (every row holds every editor, most hidden).
  static QQuickItem* shownItem(QQuickItem* parent, const QString& name) {
    // A hidden item ends the search in its whole subtree, so the copies of an editor inside closed
    // rows are passed over. Otherwise the first match, depth first, is returned.
    if (!parent->isVisible()) return nullptr;
    if (parent->objectName() == name) return parent;
    for (auto* child : parent->childItems())
      if (auto* found = shownItem(child, name)) return found;
    return nullptr;
  }
  static void settle() {
    // Several short passes, because handling one event can queue others that only a later pass
    // reaches.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  // Types `text` into the field one key at a time, as a person does.
  void type(QQuickItem* field, const QString& text) {
    field->forceActiveFocus();
    settle();
    // Settling after each key lets the model's answer to it reach the page before the next one, so
    // a field that is made again on an edit is caught in the middle of the text. Characters must
    // fit Latin-1, as toLatin1() turns others into zero.
    for (const QChar c : text) {
      QTest::keyClick(window.get(), c.toLatin1());
      settle();
    }
  }

  // Declared before the window, so the engine outlives the items it created.
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
};

}  // namespace

TEST_F(WebSearchPageViewTest, AWholeAddressAndCustomFieldsTypeIntoTheSameFieldsThatKeepTheirFocus) {
  ASSERT_TRUE(window);
  add(WebSearchProvider::searxng);
  add(WebSearchProvider::custom);
  // Adding the custom source opened that row, so the first row has to be opened again before its
  // address field is shown.
  page->setExpanded(id(0), true);
  settle();
  // A QPointer turns null when its item is deleted, which is how the test notices a field that was
  // replaced while typing.
  QPointer<QQuickItem> address = shownItem(window->contentItem(), QStringLiteral("serverAddressField"));
  ASSERT_TRUE(address);
  const QString typed = QStringLiteral("http://127.0.0.1:8888/search");
  type(address, typed);
  ASSERT_TRUE(address) << "the field was made again while typing";
  EXPECT_TRUE(address->hasActiveFocus());
  EXPECT_EQ(address->property("text").toString(), typed);
  // Writing the text back into the field on each edit could move the cursor, so its place at the
  // end is checked as well as the text.
  EXPECT_EQ(address->property("cursorPosition").toInt(), typed.size());
  EXPECT_EQ(chain().at(0).baseURL, std::optional<std::string>(typed.toStdString()));

  // A custom source's name, while its row moves up past the other one.
  page->setExpanded(id(1), true);
  settle();
  QPointer<QQuickItem> name = shownItem(window->contentItem(), QStringLiteral("customField_name"));
  ASSERT_TRUE(name);
  name->forceActiveFocus();
  // Selects the name the new source started with, so the typed text replaces it and is not added
  // to it.
  QTest::keyClick(window.get(), Qt::Key_A, Qt::ControlModifier);
  type(name, QStringLiteral("Intranet"));
  // The row moves from index 1 to 0 while its field has the focus. The item has to move along with
  // the row, since a new one would leave `name` null.
  page->moveSource(id(1), -1);
  settle();
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->hasActiveFocus());
  EXPECT_EQ(name->property("text").toString(), QStringLiteral("Intranet"));
  EXPECT_EQ(chain().at(0).custom->name, "Intranet");
}

TEST_F(WebSearchPageViewTest, APickFromAddSourceClosesTheMenuAndItStaysClosed) {
  ASSERT_TRUE(window);
  auto* button = item(QStringLiteral("addSourceButton"));
  ASSERT_TRUE(button);
  // The click needs window coordinates, so the button's centre is mapped from its own.
  const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
  QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  QObject* menu = nullptr;
  // Searches all objects below the window and not just the items, because a Qt Quick popup is not
  // itself an item.
  for (auto* object : window->findChildren<QObject*>())
    if (object->objectName() == QStringLiteral("addSourceMenu")) menu = object;
  ASSERT_TRUE(menu);
  ASSERT_TRUE(processEventsUntil([&] { return menu->property("opened").toBool(); }));
  QQuickItem* brave = item(QStringLiteral("addSource_brave"));
  ASSERT_TRUE(brave);
  // The menu being open does not mean that its entries are laid out; with no height yet, the
  // centre worked out below would be wrong.
  ASSERT_TRUE(processEventsUntil([&] { return brave->isVisible() && brave->height() > 0; }));
  const QPointF pick = brave->mapToScene(QPointF(brave->width() / 2, brave->height() / 2));
  QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, pick.toPoint());
  ASSERT_TRUE(processEventsUntil([&] { return chain().size() == 1; }));
  EXPECT_EQ(chain().at(0).provider, WebSearchProvider::brave);
  EXPECT_TRUE(processEventsUntil([&] { return !menu->property("visible").toBool(); }));
  // The condition is never true, so this just runs events for 300 ms, time enough for a second
  // opening to show itself.
  processEventsUntil([] { return false; }, 300);
  EXPECT_FALSE(menu->property("visible").toBool()) << "the menu opened again after the pick";
  // Brave is now in the chain, so its entry is disabled, just as when it is added through the
  // model.
  EXPECT_FALSE(brave->isEnabled());
}
