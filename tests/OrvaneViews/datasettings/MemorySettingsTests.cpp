// The memory page's model over the real memory store on a SQLite file: the
// switch, the pickers, the list through the store's search (reloaded on
// every search change and every memory change), adding, the usage counts,
// deleting all and one, and the rows' texts, edits, kinds and pins.
#include <Orvane/Views/datasettings/MemorySettingsModel.hpp>

#include <chrono>
#include <QCoreApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ChatKit/memory/MemoryStore.hpp>
#include <OrvaneCore/text/ByteSize.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sql/Database.hpp>
#include <support/PumpMain.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppDatabase.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/window/SettingsWindowModel.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

using ChatKit::MemoryItem;
using ChatKit::MemoryKind;
using ChatKit::MemoryScope;
using OrvaneViews::MemorySettingsModel;
using namespace std::chrono_literals;

// Drives the memory settings model and compares what its view and rows report with what the store
// holds. open() builds a root state and a page over the fixture's store and waits for the first
// load; a test then calls the page's methods and waits with settle(). Changes finish
// asynchronously, and the state's memoryVersion counts them, so a test names the count it expects.
// Memories written by remember() go straight to the store without raising that count, which is why
// they are added before open(). One test feeds plain items to detailLine, and the last runs the
// whole settings window in QML with real keys.
class MemoryPageTest : public ViewsTest::FreshHome {
 protected:
  // `withStore`: the root state holds the memory store.
  void open(bool withStore = true) {
    // A second open() makes a new state whose memoryVersion starts at 0 again, while the store
    // keeps its contents. A test that opens twice resets the page first, since the old page refers
    // to the old state.
    state = makeRootState(defaults, settings, main, clock, [&](Orvane::AppStateServices& services) {
      if (withStore) services.memories = memories;
    });
    page = std::make_unique<MemorySettingsModel>(*state, state->flows().memory);
    settle();
  }
  ~MemoryPageTest() override {
    // A load still running is allowed to finish before the page it reports to is destroyed. The
    // page is null if open() was never called or a test has reset it.
    if (page) settle();
    page.reset();
    main.runUntilIdle();
  }
  // Until the page shows the store as it is after `version` memory changes.
  void settle(std::int64_t version = -1) {
    // A version of -1 accepts any count and waits only for loading to end. Otherwise the count
    // must match exactly, so settle(1) times out after 5 seconds if two changes were made.
    ASSERT_TRUE(TestSupport::pumpUntil(
        main, [&] { return (version < 0 || state->memory.memoryVersion() == version) && !page->loading(); }, 5s));
  }
  // Writes to the store directly and backdates the memory by `age`, so that tests can fix the
  // newest-first order without waiting.
  MemoryItem remember(const std::string& text, bool pinned = false, MemoryKind kind = MemoryKind::fact,
                      std::chrono::hours age = 1h) {
    return memories->add(MemoryItem(OrvaneCore::UUID::random(), MemoryScope::global(), kind, text, std::nullopt,
                                    std::chrono::system_clock::now() - age, std::nullopt, 0, pinned, std::nullopt,
                                    std::nullopt));
  }
  QVariant v(const char* key) const { return page->view()[key]; }
  // Keeps the order of the rows, so comparing the list checks the sorting as well as the texts.
  QStringList rowTexts() const {
    QStringList texts;
    for (const auto& row : page->rows()->rows()) texts.append(row["text"].toString());
    return texts;
  }
  // Gives an empty map when the item is not listed. Lookups in it read as false or as an empty
  // text, just as a row that is not being edited does.
  QVariantMap row(const MemoryItem& item) const {
    for (const auto& row : page->rows()->rows())
      if (row["id"].toString() == QString::fromStdString(item.id.uuidString())) return row;
    return {};
  }
  static QString idOf(const MemoryItem& item) { return QString::fromStdString(item.id.uuidString()); }
  // Gives nothing both when there is no status and when the status is not an error.
  std::optional<std::string> statusMessage() const {
    const auto& item = state->status.status();
    if (!item || !item->errorValue()) return std::nullopt;
    return item->errorValue()->message();
  }

  // `settings` is built from this store and `memories` from `database`, so each must be declared
  // after the one it needs. Destruction runs in the reverse order.
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<sql::Database> database =
      std::make_shared<sql::Database>(Orvane::openAppDatabase(home() / "orvane.sqlite"));
  std::shared_ptr<ChatKit::MemoryStore> memories = std::make_shared<ChatKit::MemoryStore>(*database);
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<MemorySettingsModel> page;
};

// Compared word for word with the page's text, so new wording in the model has to be repeated
// here.
const QString memoryOnExplanation = QStringLiteral(
    "After a chat goes quiet, a model on this computer notes facts about you, such as the tools you use. New chats "
    "start with the ones that matter. Private chats never read or add memories.");
const QString memoryOffExplanation =
    QStringLiteral("Memory needs chat history. Turn on Save chat history in General first.");

}  // namespace

TEST_F(MemoryPageTest, TheSwitchFollowsHistoryTheChoiceAndTheMode) {
  open();
  struct Case {
    bool history;
    std::optional<bool> enabled;
    std::optional<Orvane::AppMode> mode;
    bool on;
  };
  // With history on, a stored choice decides; without one, only power mode turns memory on. So no
  // choice in beginner mode gives off, while a stored true in beginner mode gives on.
  const Case cases[] = {
      {true, std::nullopt, Orvane::AppMode::power, true},
      {true, std::nullopt, Orvane::AppMode::beginner, false},
      {true, std::nullopt, std::nullopt, false},
      {true, false, Orvane::AppMode::power, false},
      {true, true, Orvane::AppMode::beginner, true},
      // Without history the switch is off and disabled whatever was chosen.
      {false, true, Orvane::AppMode::power, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.history << " " << c.enabled.value_or(-1) << " " << c.mode.has_value());
    settings.historyEnabled.set(c.history);
    settings.memoryEnabled.set(c.enabled);
    settings.mode.set(c.mode);
    // No settle() is needed: the view follows the settings at once, without a load from the store.
    EXPECT_EQ(v("memoryOn").toBool(), c.on);
    EXPECT_EQ(v("toggleEnabled").toBool(), c.history);
    EXPECT_EQ(v("explanation").toString(), c.history ? memoryOnExplanation : memoryOffExplanation);
  }

  // A choice is stored as a plain Bool and no longer follows the mode.
  settings.historyEnabled.set(true);
  settings.memoryEnabled.set(std::nullopt);
  settings.mode.set(Orvane::AppMode::power);
  page->setMemoryEnabled(false);
  // A new AppSettings over the same store reads false, which shows that the choice was written and
  // not just held in `settings`.
  EXPECT_EQ(Orvane::AppSettings(defaults).memoryEnabled(), std::optional<bool>(false));
  EXPECT_FALSE(v("memoryOn").toBool());
  page->setMemoryEnabled(true);
  // Beginner mode would mean off if nothing were stored, so staying on shows that the choice wins.
  settings.mode.set(Orvane::AppMode::beginner);
  EXPECT_EQ(settings.memoryEnabled(), std::optional<bool>(true));
  EXPECT_TRUE(v("memoryOn").toBool());
}

TEST_F(MemoryPageTest, TheBudgetOnlyInPowerModeAndARetentionOfZeroReadsNever) {
  open();
  // A mode that was never chosen counts like beginner mode here: the budget stays hidden.
  settings.mode.set(std::nullopt);
  EXPECT_FALSE(v("showBudget").toBool());
  settings.mode.set(Orvane::AppMode::beginner);
  EXPECT_FALSE(v("showBudget").toBool());
  settings.mode.set(Orvane::AppMode::power);
  EXPECT_TRUE(v("showBudget").toBool());

  EXPECT_EQ(v("budgetChoices").toStringList(),
            (QStringList{"200 tokens", "400 tokens", "600 tokens", "1000 tokens", "1500 tokens", "2000 tokens"}));
  EXPECT_EQ(v("budgetIndex").toInt(), 2) << "600 tokens when nothing is stored";
  EXPECT_EQ(v("retentionChoices").toStringList(), (QStringList{"Never", "30 days", "90 days", "180 days", "365 days"}));
  EXPECT_EQ(v("retentionIndex").toInt(), 0);

  // The arguments are positions in the choice lists, counted from 0: budget 4 is 1500 tokens and
  // retention 2 is 90 days, after "Never" and "30 days". The settings store receives the numbers,
  // not the positions.
  page->chooseBudget(4);
  page->chooseRetention(2);
  EXPECT_EQ(defaults.integer("orvane.memory.budget"), 1500);
  EXPECT_EQ(defaults.integer("orvane.memory.retentionDays"), 90);
  EXPECT_EQ(v("budgetIndex").toInt(), 4);
  EXPECT_EQ(v("retentionIndex").toInt(), 2);
  // The list has five entries, 0 to 4, so 9 is ignored and the 90 chosen before remains.
  page->chooseRetention(9);
  EXPECT_EQ(settings.memoryRetentionDays(), 90) << "no choice beyond the list";
}

TEST_F(MemoryPageTest, SearchingReloadsOnEveryChangeAndTheHeaderKeepsTheTotal) {
  open();
  EXPECT_EQ(v("emptyText").toString(), QStringLiteral("Nothing yet."));
  EXPECT_EQ(v("listHeader").toString(), QStringLiteral("What Orvane remembers (0)"));
  // The page is dropped before memories are added behind its back; the next open() loads them.
  page.reset();

  // The ages make the order unambiguous. The nuts memory is the oldest at 5 hours but pinned, so
  // it leads; then come tabs at 2 hours and Postgres at 3.
  remember("The user runs Postgres 16 at work.", false, MemoryKind::fact, 3h);
  remember("The user prefers tabs over spaces.", false, MemoryKind::fact, 2h);
  remember("The user is allergic to nuts.", true, MemoryKind::profile, 5h);
  open();
  // Pinned first, then newest first.
  EXPECT_EQ(rowTexts(), (QStringList{"The user is allergic to nuts.", "The user prefers tabs over spaces.",
                                     "The user runs Postgres 16 at work."}));
  EXPECT_EQ(v("emptyText").toString(), QString());

  // Word prefixes; the header keeps counting every memory.
  page->setQuery("post");
  // A search changes no memory, so there is no version to wait for, only the end of loading.
  settle();
  EXPECT_EQ(rowTexts(), QStringList{"The user runs Postgres 16 at work."});
  EXPECT_EQ(v("listHeader").toString(), QStringLiteral("What Orvane remembers (3)"));

  // Every word has to match. "postgres" alone would find one memory, but "zebra" finds none, so
  // the list is empty and its text differs from that of an empty store.
  page->setQuery("postgres zebra");
  settle();
  EXPECT_TRUE(rowTexts().isEmpty());
  EXPECT_EQ(v("emptyText").toString(), QStringLiteral("No memory matches."));

  // A query without a word lists everything, pinned first.
  page->setQuery("?!.");
  settle();
  EXPECT_EQ(rowTexts().size(), 3);
  EXPECT_EQ(rowTexts().front(), QStringLiteral("The user is allergic to nuts."));

  // Typed quickly: only the newest search is shown.
  page->setQuery("t");
  page->setQuery("ta");
  // Nothing is pumped between the three calls, so earlier searches may still be under way. "t"
  // matches all three memories, as each begins with "The"; if its result were shown last, the list
  // would have three rows instead of one.
  page->setQuery("tabs");
  settle();
  EXPECT_EQ(rowTexts(), QStringList{"The user prefers tabs over spaces."});
}

TEST_F(MemoryPageTest, AddIsOffForBlanksAndStoresATrimmedGlobalFact) {
  open();
  for (const char* blank : {"", "   ", " \t "}) {
    page->setNewText(blank);
    EXPECT_FALSE(v("addEnabled").toBool()) << '"' << blank << '"';
  }
  // The loop left " \t " in the field, so this add() meets a blank draft. It must keep the text
  // and leave the version at 0.
  page->add();
  EXPECT_EQ(v("newText").toString(), QStringLiteral(" \t "));
  main.runUntilIdle();
  EXPECT_EQ(state->memory.memoryVersion(), 0);

  page->setNewText("  I use Postgres 16 \n");
  EXPECT_TRUE(v("addEnabled").toBool());
  page->add();
  EXPECT_EQ(v("newText").toString(), QString()) << "emptied without waiting for the store";
  // The first change of this state, so the version to wait for is 1. Only after that is it sound
  // to read the store.
  settle(1);
  const auto stored = memories->items();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, "I use Postgres 16");
  EXPECT_EQ(stored[0].scope, "global");
  EXPECT_EQ(stored[0].kind, MemoryKind::fact);
  EXPECT_FALSE(stored[0].pinned);
  // With no source session the memory did not come from a chat, which is what the row's "Added by
  // you" further down rests on.
  EXPECT_FALSE(stored[0].sourceSession);
  EXPECT_EQ(rowTexts(), QStringList{"I use Postgres 16"});
  EXPECT_EQ(v("listHeader").toString(), QStringLiteral("What Orvane remembers (1)"));
  EXPECT_EQ(row(stored[0])["detail"].toString(), QStringLiteral("Added by you"));
}

TEST_F(MemoryPageTest, UsageCountsAndTheirTexts) {
  remember("The user is allergic to nuts.", true, MemoryKind::profile);
  remember("The user lives in Oslo.", false, MemoryKind::profile);
  remember("The user likes tea.");
  // The counters are raised directly in the store, before the page loads them.
  memories->bump(ChatKit::MemoryStore::Counter::recalls, 1);
  memories->bump(ChatKit::MemoryStore::Counter::extractions, 12);
  open();
  EXPECT_EQ(v("pinnedCount").toString(), QStringLiteral("1"));
  // The profile count includes the pinned nuts memory and the one about Oslo; the tea memory is a
  // fact and is left out.
  EXPECT_EQ(v("profileCount").toString(), QStringLiteral("2"));
  EXPECT_EQ(v("recallsText").toString(), QStringLiteral("1 times"));
  EXPECT_EQ(v("chatsReadText").toString(), QStringLiteral("12"));
  // The size depends on the store's own figure, so the expected text is computed from stats()
  // instead of being written out.
  EXPECT_EQ(
      v("sizeText").toString(),
      QString::fromStdString(OrvaneCore::ByteSize::formatFile(static_cast<std::uint64_t>(memories->stats().bytes))));
  EXPECT_TRUE(v("deleteAllEnabled").toBool());
  page.reset();

  // The page is opened anew to read this counter. Failures appear in brackets only once there are
  // some: "12" becomes "12 (2 failed)".
  memories->bump(ChatKit::MemoryStore::Counter::extractionFailures, 2);
  open();
  EXPECT_EQ(v("chatsReadText").toString(), QStringLiteral("12 (2 failed)"));
}

TEST_F(MemoryPageTest, DeletingAllRemovesPinnedOnesAndZeroesTheCountsAndCancellingDeletesNothing) {
  open();
  EXPECT_FALSE(v("deleteAllEnabled").toBool()) << "nothing to delete";
  // With an empty store the question is not even asked, so the flag stays false.
  page->askDeleteAll();
  EXPECT_FALSE(v("confirmingDeleteAll").toBool());
  page.reset();

  remember("The user is allergic to nuts.", true);
  remember("The user likes tea.");
  memories->bump(ChatKit::MemoryStore::Counter::recalls, 4);
  memories->bump(ChatKit::MemoryStore::Counter::extractions, 3);
  memories->bump(ChatKit::MemoryStore::Counter::extractionFailures, 1);
  open();
  page->askDeleteAll();
  EXPECT_TRUE(v("confirmingDeleteAll").toBool());
  page->dismissDeleteAll();
  EXPECT_FALSE(v("confirmingDeleteAll").toBool());
  // Running the executor dry first gives a deletion queued by mistake the chance to show up in the
  // version and the item count.
  main.runUntilIdle();
  EXPECT_EQ(state->memory.memoryVersion(), 0);
  EXPECT_EQ(memories->items().size(), 2u);

  page->askDeleteAll();
  page->confirmDeleteAll();
  EXPECT_FALSE(v("confirmingDeleteAll").toBool());
  // The flag falls at once, but the deletion itself finishes later. Removing both memories counts
  // as a single change, so the version is 1 and not 2.
  settle(1);
  EXPECT_TRUE(memories->items().empty());
  // Equality with default stats covers the recall and extraction counters too, not only the
  // memories.
  EXPECT_EQ(memories->stats(), ChatKit::MemoryStats{});
  EXPECT_TRUE(rowTexts().isEmpty());
  EXPECT_EQ(v("listHeader").toString(), QStringLiteral("What Orvane remembers (0)"));
  EXPECT_EQ(v("pinnedCount").toString(), QStringLiteral("0"));
  EXPECT_EQ(v("recallsText").toString(), QStringLiteral("0 times"));
  EXPECT_EQ(v("chatsReadText").toString(), QStringLiteral("0"));
  EXPECT_FALSE(v("deleteAllEnabled").toBool());
}

TEST_F(MemoryPageTest, CountsThatFailToLoadReadZeroAndTurnDeleteAllOff) {
  remember("The user likes tea.", true);
  remember("The user lives in Oslo.");
  // Without this table the counts cannot be read, while the memories themselves still can.
  database->writeWithoutTransaction([](sql::Connection& c) { c.executeScript("DROP TABLE memory_stat"); });
  open();
  EXPECT_EQ(rowTexts().size(), 2) << "the list still loads";
  // The header takes its number from the counts and not from the rows, so it says 0 above a list
  // of two.
  EXPECT_EQ(v("listHeader").toString(), QStringLiteral("What Orvane remembers (0)"));
  EXPECT_EQ(v("pinnedCount").toString(), QStringLiteral("0"));
  EXPECT_FALSE(v("deleteAllEnabled").toBool());
}

TEST_F(MemoryPageTest, WithoutAStoreThePageIsInert) {
  // The fixture's store exists all the same but is not given to the state, so the last check can
  // show that nothing reached it.
  open(false);
  EXPECT_EQ(v("emptyText").toString(), QStringLiteral("Nothing yet."));
  EXPECT_FALSE(v("deleteAllEnabled").toBool());
  page->setNewText("The user likes tea.");
  page->add();
  // The field is emptied even though there is no store to take the text.
  EXPECT_EQ(v("newText").toString(), QString());
  page->confirmDeleteAll();
  main.runUntilIdle();
  EXPECT_EQ(state->memory.memoryVersion(), 0);
  EXPECT_TRUE(memories->items().empty());
}

// Needs no fixture, because detailLine is static and works from the item and the time passed to
// it.
TEST(MemoryDetailLine, ProvenanceScopeUsesAndLastUse) {
  const auto now = std::chrono::system_clock::now();
  const auto chat = OrvaneCore::UUID::random();
  const auto project = OrvaneCore::UUID::random();
  struct Case {
    std::string scope;
    std::optional<OrvaneCore::UUID> source;
    std::int64_t uses;
    std::optional<std::chrono::system_clock::time_point> lastUsed;
    const char* line;
  };
  // The line starts with the source, and each further part appears only when it applies: a global
  // scope, zero uses and a missing last use add nothing. The second case has all four parts, while
  // the first is just "Added by you".
  const Case cases[] = {
      {"global", std::nullopt, 0, std::nullopt, "Added by you"},
      {"project:" + project.uuidString(), chat, 2, now - 25h,
       "From a chat \u00B7 This project only \u00B7 used 2\u00D7 \u00B7 last yesterday"},
      {"agent:Reviewer", std::nullopt, 1, std::nullopt, "Added by you \u00B7 Agent Reviewer \u00B7 used 1\u00D7"},
      // Scope texts that do not parse count as global.
      {"agent:", std::nullopt, 0, std::nullopt, "Added by you"},
      {"project:not-a-uuid", chat, 0, std::nullopt, "From a chat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    MemoryItem item;
    item.scope = c.scope;
    item.sourceSession = c.source;
    item.useCount = c.uses;
    item.lastUsedAt = c.lastUsed;
    EXPECT_EQ(MemorySettingsModel::detailLine(item, now), QString::fromUtf8(c.line));
  }
}

TEST_F(MemoryPageTest, BlankUnchangedAndSecondEditsStoreNothing) {
  const auto tea = remember("The user likes tea.");
  const auto nuts = remember("The user is allergic to nuts.", true);
  open();
  page->edit(idOf(tea));
  EXPECT_TRUE(row(tea)["editing"].toBool());
  EXPECT_EQ(v("editText").toString(), QStringLiteral("The user likes tea."));

  // The first text is blank and the second equals the stored one once trimmed. Saving either
  // closes the editor without a store change, so the version is still 0 after the loop.
  for (const char* text : {"  \n\t ", "  The user likes tea.  \n"}) {
    page->edit(idOf(tea));
    page->setEditText(text);
    page->save(idOf(tea));
    EXPECT_FALSE(row(tea)["editing"].toBool());
  }
  main.runUntilIdle();
  EXPECT_EQ(state->memory.memoryVersion(), 0);

  // A second Edit closes the first without saving it.
  page->edit(idOf(tea));
  page->setEditText("The user likes coffee.");
  // Opening the second editor replaces the one shared draft, so the coffee text is lost and
  // `editText` holds the nuts memory.
  page->edit(idOf(nuts));
  EXPECT_FALSE(row(tea)["editing"].toBool());
  EXPECT_TRUE(row(nuts)["editing"].toBool());
  EXPECT_EQ(v("editText").toString(), QStringLiteral("The user is allergic to nuts."));
  page->cancelEdit();
  EXPECT_FALSE(row(nuts)["editing"].toBool());
  main.runUntilIdle();
  EXPECT_EQ(state->memory.memoryVersion(), 0);
  EXPECT_EQ(memories->item(tea.id)->text, "The user likes tea.");

  // A real change is stored trimmed, and the editor stays closed after the reload.
  page->edit(idOf(tea));
  page->setEditText("  The user likes green tea. ");
  page->save(idOf(tea));
  // The version is 1 here because none of the earlier saves and cancels counted as a change.
  settle(1);
  EXPECT_EQ(memories->item(tea.id)->text, "The user likes green tea.");
  EXPECT_EQ(row(tea)["text"].toString(), QStringLiteral("The user likes green tea."));
  EXPECT_FALSE(row(tea)["editing"].toBool());
}

TEST_F(MemoryPageTest, QuoteOnlyTextIsRefusedByTheStoreAndTheTextKept) {
  const auto tea = remember("The user likes tea.");
  open();
  page->edit(idOf(tea));
  // Three quote characters are not blank, so the page passes them on and it is the store that
  // refuses them.
  page->setEditText("\"\"\"");
  page->save(idOf(tea));
  // A refused edit raises the version as well, so the wait is for 1 although the stored text stays
  // as it was.
  settle(1);
  EXPECT_EQ(statusMessage(), "Something went wrong: A memory needs some text.");
  EXPECT_EQ(memories->item(tea.id)->text, "The user likes tea.");
  EXPECT_EQ(row(tea)["text"].toString(), QStringLiteral("The user likes tea."));
}

TEST_F(MemoryPageTest, KindsPinsAndDeletingOne) {
  const auto tea = remember("The user likes tea.");
  open();
  EXPECT_EQ(v("kindChoices").toStringList(), (QStringList{"About you", "Fact", "Event"}));
  // Positions follow the choices above: 0 is "About you", 1 is "Fact" and 2 is "Event", stored as
  // `episode`.
  EXPECT_EQ(row(tea)["kindIndex"].toInt(), 1);
  page->chooseKind(idOf(tea), 2);
  settle(1);
  EXPECT_EQ(memories->item(tea.id)->kind, MemoryKind::episode);
  EXPECT_EQ(row(tea)["kindIndex"].toInt(), 2);

  EXPECT_EQ(row(tea)["pinSymbol"].toString(), QStringLiteral("pin"));
  EXPECT_EQ(row(tea)["pinHelp"].toString(), QStringLiteral("Pin: always add this to chats"));
  page->togglePin(idOf(tea));
  // Versions add up over the test: 1 for the kind, 2 for the pin, 3 for the unpin and 4 for the
  // deletion. An extra change in between shifts all later numbers.
  settle(2);
  EXPECT_TRUE(memories->item(tea.id)->pinned);
  EXPECT_EQ(row(tea)["pinSymbol"].toString(), QStringLiteral("pin.fill"));
  EXPECT_EQ(row(tea)["pinLabel"].toString(), QStringLiteral("Unpin"));
  EXPECT_EQ(row(tea)["pinHelp"].toString(), QStringLiteral("Unpin"));
  page->togglePin(idOf(tea));
  settle(3);
  EXPECT_FALSE(memories->item(tea.id)->pinned);
  EXPECT_EQ(row(tea)["pinLabel"].toString(), QStringLiteral("Pin"));

  EXPECT_EQ(row(tea)["deleteLabel"].toString(), QStringLiteral("Delete The user likes tea."));
  page->askDelete(idOf(tea));
  EXPECT_TRUE(v("pendingDelete").toBool());
  EXPECT_EQ(v("pendingDeleteMessage").toString(),
            QStringLiteral("\u201CThe user likes tea.\u201D won't be added to chats again. Your chats are kept."));
  // Asking only marks the memory as pending. Dismissing clears the mark, and the version stays at
  // 3.
  page->dismissDelete();
  EXPECT_FALSE(v("pendingDelete").toBool());
  main.runUntilIdle();
  EXPECT_EQ(state->memory.memoryVersion(), 3);
  EXPECT_TRUE(memories->item(tea.id));

  page->askDelete(idOf(tea));
  page->confirmDelete();
  EXPECT_FALSE(v("pendingDelete").toBool());
  settle(4);
  EXPECT_FALSE(memories->item(tea.id));
  EXPECT_EQ(v("emptyText").toString(), QStringLiteral("Nothing yet."));
}

TEST_F(MemoryPageTest, TheSettingsWindowShowsThePageItsRowsTheEditorAndTheConfirmations) {
  const auto tea = remember("The user likes tea.");
  const auto nuts = remember("The user is allergic to nuts.", true);
  // The budget row is shown only in power mode, and the test expects to see it.
  settings.mode.set(Orvane::AppMode::power);
  open();
  state->links.settingsTab.set(OrvaneCore::SettingsSection::memory);
  OrvaneViews::SettingsWindowModel window(*state, OrvaneViews::SettingsWindowModel::Pages{});
  // The fixture's own page is not handed to the window, so the page on show is taken from the
  // window's data. settle() watches the other one, hence the separate waits for `shownPage`.
  auto* shownPage = qobject_cast<MemorySettingsModel*>(window.data()->property("memory").value<QObject*>());
  ASSERT_NE(shownPage, nullptr);
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return !shownPage->loading(); }, 5s));

  OrvaneViews::registerViewTypes();
  // Declared after `window`, so the engine is destroyed before the model that its QML refers to.
  QQmlEngine engine;
  engine.addImportPath(OrvaneViews::qmlImportPath);
  OrvaneViews::registerMarkdownViews(engine);
  QStringList warnings;
  // Collects QML warnings during the whole test; the list must still be empty at the end.
  QObject::connect(&engine, &QQmlEngine::warnings, [&](const QList<QQmlError>& errors) {
    for (const auto& error : errors) warnings.append(error.toString());
  });
  QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Orvane/Views/SettingsWindow.qml"));
  // Initial properties are set before the bindings first run, so the QML never sees `settings`
  // unset.
  std::unique_ptr<QQuickWindow> shown(qobject_cast<QQuickWindow*>(
      component.createWithInitialProperties({{"settings", QVariant::fromValue<QObject*>(&window)}})));
  ASSERT_TRUE(shown) << component.errorString().toStdString();
  shown->show();
  // Handles Qt events only and does not run `main`, so steps that wait for the store use pumpUntil
  // instead.
  const auto settleWindow = [] {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  };
  settleWindow();
  const auto find = [&](const QString& name) { return ViewsTest::itemNamed(shown->contentItem(), name); };
  ASSERT_TRUE(find("memorySettingsPage"));
  EXPECT_TRUE(find("memoryBudgetRow")->isVisible());
  auto* teaRow = find("memoryRow_" + idOf(tea));
  ASSERT_TRUE(teaRow);
  ASSERT_TRUE(find("memoryRow_" + idOf(nuts)));
  EXPECT_EQ(ViewsTest::itemNamed(teaRow, "memoryDetail")->property("text").toString(), QStringLiteral("Added by you"));
  EXPECT_FALSE(ViewsTest::itemNamed(teaRow, "memoryEditField")->isVisible());

  shownPage->edit(idOf(tea));
  settleWindow();
  // The row is looked up again in case entering edit mode made it anew.
  teaRow = find("memoryRow_" + idOf(tea));
  EXPECT_TRUE(ViewsTest::itemNamed(teaRow, "memoryEditField")->isVisible());
  // A QPointer turns null when its item is deleted, so a replaced editor is noticed instead of
  // leaving a dangling pointer.
  const QPointer<QQuickItem> editor = ViewsTest::itemNamed(teaRow, "memoryEditField");
  EXPECT_EQ(editor->property("text").toString(), QStringLiteral("The user likes tea."));
  // Typing in the editor or the add field keeps the open editor.
  shownPage->setEditText("The user likes green tea.");
  shownPage->setNewText("The user");
  settleWindow();
  ASSERT_FALSE(editor.isNull());
  EXPECT_EQ(ViewsTest::itemNamed(find("memoryRow_" + idOf(tea)), "memoryEditField"), editor.data());
  EXPECT_FALSE(ViewsTest::itemNamed(teaRow, "memoryEdit")->isVisible());
  // A memory a chat notes meanwhile joins the list around the open editor,
  // which keeps its focus and what is typed into it; Return stores it all.
  editor->forceActiveFocus();
  // End puts the caret behind the draft, so the keys append: "The user likes green tea." gains "
  // every" and later " day".
  QTest::keyClick(shown.get(), Qt::Key_End);
  const auto type = [&](const std::string& text) {
    for (const char c : text) {
      // Events run after every key, so bindings update between letters as they do when a person
      // types.
      QTest::keyClick(shown.get(), c);
      settleWindow();
    }
  };
  type(" every");
  // Goes through the flow and not through remember(), so the page is told of the change and
  // reloads to three rows while the editor is open.
  state->flows().memory.addMemory("The user writes Rust.", ChatKit::MemoryKind::fact);
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return !shownPage->loading() && shownPage->rows()->count() == 3; }, 5s));
  settleWindow();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // rows made again go now
  type(" day");
  ASSERT_FALSE(editor.isNull()) << "the editor was made again when the list changed";
  EXPECT_TRUE(editor->hasActiveFocus());
  EXPECT_EQ(editor->property("text").toString(), QStringLiteral("The user likes green tea. every day"));
  QTest::keyClick(shown.get(), Qt::Key_Return);
  // Waits for any text other than the original, so a wrongly saved text fails in the comparison
  // below rather than by a timeout.
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return !shownPage->loading() && memories->item(tea.id)->text != "The user likes tea."; }, 5s));
  EXPECT_EQ(memories->item(tea.id)->text, "The user likes green tea. every day");
  shownPage->cancelEdit();

  // The confirmations open with the page's state; closing one dismisses it.
  auto* deleteOne = shown->findChild<QObject*>("deleteOneConfirmation");
  ASSERT_TRUE(deleteOne);
  shownPage->askDelete(idOf(tea));
  settleWindow();
  // `opened` becomes true only when an opening transition has ended, so `visible` is accepted too.
  EXPECT_TRUE(deleteOne->property("opened").toBool() || deleteOne->property("visible").toBool());
  // The dialog is closed from its own side, not through the page, to check that this clears the
  // pending deletion and keeps the memory.
  QMetaObject::invokeMethod(deleteOne, "close");
  settleWindow();
  EXPECT_FALSE(shownPage->view()["pendingDelete"].toBool());
  EXPECT_TRUE(memories->item(tea.id));

  // Typing in the search field reloads the list.
  shownPage->setQuery("nuts");
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return !shownPage->loading(); }, 5s));
  settleWindow();
  EXPECT_FALSE(find("memoryRow_" + idOf(tea)));
  EXPECT_TRUE(find("memoryRow_" + idOf(nuts)));
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
  // The window goes while the engine and the models still exist, and the deletions it posts are
  // carried out before they are destroyed.
  shown.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
