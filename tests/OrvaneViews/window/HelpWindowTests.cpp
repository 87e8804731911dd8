// The help window's view model over a real root state, the page's texts and
// the window drawn offscreen.
#include <Orvane/Views/window/HelpModel.hpp>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariantList>

#include <OrvaneCore/guide/HelpLibrary.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/Views/sidebar/SidebarModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

using OrvaneViews::HelpModel;

// Puts a help model over a real root state whose settings live in the test's own home. Tests
// change the settings, the chosen topic or the query and then read the model's view again.
class HelpWindowTest : public ViewsTest::FreshHome {
 protected:
  HelpWindowTest() {
    state = makeRootState(defaults, settings, main, clock);
    help = std::make_unique<HelpModel>(*state);
  }
  // The model was built on the root state, so it goes first; work still queued is then run while
  // the state and the settings are alive.
  ~HelpWindowTest() override {
    help.reset();
    main.runUntilIdle();
  }
  // A fresh snapshot on each call: a map held from before a change would show the old page.
  QVariantMap v() const { return help->view(); }
  QStringList topicIDs() const {
    QStringList ids;
    for (const auto& t : v()["topics"].toList()) ids << t.toMap()["id"].toString();
    return ids;
  }
  // The expected list comes from the library itself, so adding a help topic doesn't break the
  // comparisons made with it.
  static QStringList catalogueIDs(bool power) {
    QStringList ids;
    for (const auto& t : OrvaneCore::HelpLibrary::visibleTopics(power)) ids << QString::fromStdString(t.id);
    return ids;
  }
  QVariantMap page() const { return v()["page"].toMap(); }

  // Order matters: the settings refer to this store, so it must be built before them and destroyed
  // after them.
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<HelpModel> help;
};

}  // namespace

TEST_F(HelpWindowTest, TheListFollowsTheSearchAndTheMode) {
  EXPECT_EQ(topicIDs(), catalogueIDs(false));
  EXPECT_EQ(v()["selectedID"].toString(), "start");
  const QStringList power = catalogueIDs(true);
  // Without this difference the comparisons between the two modes would pass even if the mode were
  // ignored.
  ASSERT_GT(power.size(), catalogueIDs(false).size());  // some topics are for power users only
  // Punctuation alone leaves no search word, so the full list stays as for an empty query; the
  // same query is still set when the mode changes.
  help->setQuery("?!  ,");
  EXPECT_EQ(topicIDs(), catalogueIDs(false));
  settings.mode.set(Orvane::AppMode::power);
  EXPECT_EQ(topicIDs(), power);

  // Two words: only topics holding both.
  help->setQuery("private disk");
  for (const auto& topic : OrvaneCore::HelpLibrary::search("private disk", true))
    EXPECT_TRUE(topicIDs().contains(QString::fromStdString(topic.id)));
  // Together with the loop above, equal counts mean the model lists the library's results and
  // nothing else.
  EXPECT_EQ(topicIDs().size(), static_cast<int>(OrvaneCore::HelpLibrary::search("private disk", true).size()));
  EXPECT_TRUE(topicIDs().contains("private"));
  EXPECT_FALSE(topicIDs().contains("start"));
  // The chosen topic is hidden by the search: the first result stands in,
  // and the root state keeps its choice.
  EXPECT_EQ(v()["selectedID"].toString(), topicIDs().first());
  EXPECT_EQ(state->links.helpTopicID(), "start");

  help->setQuery("zzqx");
  EXPECT_TRUE(topicIDs().isEmpty());
  EXPECT_EQ(v()["noResults"].toString(), QString::fromUtf8("No help page mentions \u201czzqx\u201d."));
  EXPECT_EQ(v()["emptyDetail"].toString(), "Try another word.");
  EXPECT_TRUE(v()["selectedID"].toString().isEmpty());
  help->setQuery("");
  EXPECT_EQ(v()["noResults"].toString(), "");
  EXPECT_EQ(v()["selectedID"].toString(), "start");

  help->select("chat");
  EXPECT_EQ(state->links.helpTopicID(), "chat");
  help->select("");  // no row: ignored
  EXPECT_EQ(state->links.helpTopicID(), "chat");
  // A topic that the mode does not show: the first listed one instead.
  const auto& all = OrvaneCore::HelpLibrary::topics();
  const auto powerOnly = std::ranges::find_if(all, &OrvaneCore::HelpTopic::isPowerOnly);
  ASSERT_NE(powerOnly, all.end());
  // Still in power mode here, so the topic is a valid choice; the switch to beginner on the next
  // line is what hides it.
  state->links.helpTopicID.set(powerOnly->id);
  settings.mode.set(Orvane::AppMode::beginner);
  EXPECT_EQ(v()["selectedID"].toString(), "start");
}

TEST_F(HelpWindowTest, ParagraphsShortcutsAndSpokenKeys) {
  // The leading dash sets the bullet flag, the double asterisks become a bold tag, and the key
  // symbol is put in its Ctrl form.
  const auto search = OrvaneViews::helpParagraph("- **Search** every saved chat with \u2318F.");
  EXPECT_TRUE(search.bullet);
  EXPECT_NE(search.html.find("<b>Search</b>"), std::string::npos) << search.html;
  EXPECT_NE(search.html.find("every saved chat with Ctrl+F."), std::string::npos);
  // Angle brackets in the text are escaped, so they are read as characters and not as tags of the
  // generated HTML.
  const auto plain = OrvaneViews::helpParagraph("Press Return to send and \u21e7Return for a new line. <b>x</b>");
  EXPECT_FALSE(plain.bullet);
  EXPECT_NE(plain.html.find("Shift+Return for a new line. &lt;b&gt;x&lt;/b&gt;"), std::string::npos) << plain.html;
  // Text that is not one paragraph is shown plain, escaped.
  EXPECT_EQ(OrvaneViews::helpParagraph("# Not a heading").html, "# Not a heading");
  // Bare symbols are replaced as well as those in parentheses. The modifiers are reordered,
  // Option-Command giving Ctrl+Alt, and the typographic minus stays as it is.
  EXPECT_EQ(OrvaneViews::withInlineShortcutTexts("Stop with \u2318. or Esc; Apply (\u2318Return), \u2325\u2318\u2212."),
            "Stop with Ctrl+. or Esc; Apply (Ctrl+Return), Ctrl+Alt+\u2212.");

  // In "Ctrl++" the plus is both separator and key, so plain splitting at each plus would lose the
  // word "plus". Named keys such as Return and Esc pass through, while symbols get a word that can
  // be spoken.
  const std::pair<const char*, const char*> spoken[] = {{"Ctrl+,", "Control comma"},
                                                        {"Ctrl+Shift+N", "Control Shift N"},
                                                        {"Ctrl+Alt+\u2212", "Control Alt minus"},
                                                        {"Ctrl+`", "Control backtick"},
                                                        {"Ctrl++", "Control plus"},
                                                        {"Ctrl+\\", "Control backslash"},
                                                        {"Ctrl+.", "Control full stop"},
                                                        {"Ctrl+?", "Control question mark"},
                                                        {"/", "slash"},
                                                        {"Return", "Return"},
                                                        {"Esc", "Esc"},
                                                        {"Shift+Return", "Shift Return"}};
  for (const auto& [keys, words] : spoken) EXPECT_EQ(OrvaneViews::spokenKeys(keys), words) << keys;

  // The shortcuts page: its grid, power-only rows in power mode only.
  state->links.helpTopicID.set(std::string(OrvaneCore::HelpLibrary::shortcutsTopicID));
  auto sections = page()["sections"].toList();
  ASSERT_EQ(sections.size(), 4);
  EXPECT_EQ(sections[2].toMap()["title"].toString(), "Code and approvals");
  auto general = sections[0].toMap()["rows"].toList();
  EXPECT_EQ(general[6].toMap(), (QVariantMap{{"keys", "Ctrl+,"}, {"spoken", "Control comma"}, {"action", "Settings"}}));
  // Reads the page afresh at each call, which lets the same lambda serve before and after the mode
  // changes.
  auto hasAction = [&](const QString& action) {
    for (const auto& section : page()["sections"].toList())
      for (const auto& row : section.toMap()["rows"].toList())
        if (row.toMap()["action"] == action) return true;
    return false;
  };
  EXPECT_FALSE(hasAction("Open a model file"));
  EXPECT_FALSE(hasAction("New terminal"));
  settings.mode.set(Orvane::AppMode::power);
  EXPECT_TRUE(hasAction("Open a model file"));
  EXPECT_TRUE(hasAction("New terminal"));
  // An area with no shortcut shows no heading.
  using A = OrvaneCore::HelpShortcut::Area;
  // Two areas have a shortcut here, so Workspace lands at index 1 with no empty groups in between.
  const auto only = OrvaneViews::helpShortcutSections(
      {{"\u2318N", "New chat", A::general, false}, {"\u2318P", "Quick Open", A::workspace, false}});
  ASSERT_EQ(only.size(), 2u);
  EXPECT_EQ(only[1], (OrvaneViews::HelpShortcutSection{"Workspace", {{"Ctrl+P", "Control P", "Quick Open"}}}));
  // Other pages have no grid.
  state->links.helpTopicID.set("chat");
  EXPECT_TRUE(page()["sections"].toList().isEmpty());
  EXPECT_EQ(page()["title"].toString(), "Chatting");
}

TEST_F(HelpWindowTest, SizesGrowWithTheScaleAndTheFeedbackAddress) {
  // The appearance model is shared by the whole process; a scale left at 1.35 would leak into
  // later tests.
  auto& look = Orvane::AppearanceModel::shared();
  look.setInterfaceScale(OrvaneCore::InterfaceScale{1.35});
  // Copied while the scale is 1.35, then compared after the standard scale is back. The ideal
  // sidebar width shows the factor: 210 * 1.35 = 283.5.
  const QVariantMap sizes = v()["sizes"].toMap();
  look.setInterfaceScale(OrvaneCore::InterfaceScale::standard());
  EXPECT_EQ(sizes, (QVariantMap{{"body", 17.5},
                                {"callout", 16.0},
                                {"headline", 17.5},
                                {"title", 32.5},
                                {"sidebarMin", 243.0},
                                {"sidebarIdeal", 283.5},
                                {"sidebarMax", 378.0}}));
  EXPECT_EQ(v()["sizes"].toMap()["sidebarIdeal"].toDouble(), 210.0);

  using K = OrvaneViews::SidebarModel::FeedbackKind;
  const QUrl problem = OrvaneViews::SidebarModel::feedbackURL(K::problem);
  EXPECT_EQ(problem.scheme(), "https");
  EXPECT_EQ(problem.path(), "/orvane/feedback");
  EXPECT_EQ(problem.query(), "type=problem");
  // With no kind there is neither a query nor a dangling question mark.
  const QUrl none = OrvaneViews::SidebarModel::feedbackURL(std::nullopt);
  EXPECT_FALSE(none.hasQuery());
  EXPECT_EQ(none.toString().indexOf('?'), -1);
  // A test's own page; an address that is not http or https is ignored.
  ::setenv("ORVANE_FEEDBACK_URL", "http://127.0.0.1:9/orvane/feedback", 1);
  // The variable takes effect in the middle of the process, so the address must be worked out on
  // each call, and the kind's query is still added to it.
  EXPECT_EQ(OrvaneViews::SidebarModel::feedbackURL(K::other).toString(),
            "http://127.0.0.1:9/orvane/feedback?type=other");
  ::setenv("ORVANE_FEEDBACK_URL", "file:///etc/passwd", 1);
  // A file address falls back to the same built-in page as with no variable set.
  EXPECT_EQ(OrvaneViews::SidebarModel::feedbackURL(std::nullopt), none);
  ::unsetenv("ORVANE_FEEDBACK_URL");
}

TEST_F(HelpWindowTest, TheWindowDrawsThePageAndTheEmptySearch) {
  QQmlEngine engine;
  OrvaneViews::registerViewTypes();
  engine.addImportPath(OrvaneViews::qmlImportPath);
  QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Orvane/Views/HelpWindow.qml"));
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
  ASSERT_TRUE(window) << component.errorString().toStdString();
  // Set after creation, so the window has to stand without a model first; the page title is then
  // waited for because it may not exist yet.
  window->setProperty("help", QVariant::fromValue<QObject*>(help.get()));
  window->show();
  ASSERT_TRUE(processEventsUntil([&] { return window->findChild<QQuickItem*>("helpPageTitle") != nullptr; }));
  auto* title = window->findChild<QQuickItem*>("helpPageTitle");
  EXPECT_EQ(title->property("text").toString(), page()["title"].toString());
  EXPECT_EQ(window->minimumWidth(), 640);
  EXPECT_EQ(window->minimumHeight(), 440);
  help->setQuery("zzqx");
  auto* none = window->findChild<QQuickItem*>("helpNoResults");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->isVisible());
  EXPECT_TRUE(window->findChild<QQuickItem*>("helpEmptyDetail")->isVisible());
  EXPECT_FALSE(window->findChild<QQuickItem*>("helpPage")->isVisible());
  // Ends the window while the model it points to and the engine are still alive.
  window.reset();
}
