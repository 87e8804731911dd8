// The models page's model over a real root state and settings file: the
// first-run values, the sliders' grid, the lists of context lengths, KV
// types and reply limits, the job pickers with their candidates and
// "Not available", document search, and which changes touch the inspector.
#include <Orvane/Views/settings/ModelSettingsModel.hpp>

#include <QLocale>
#include <QVariantList>

#include <CatalogKit/CatalogueStore.hpp>
#include <StorageKit/LocalModel.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

using OrvaneCore::ModelChoice;
using OrvaneCore::ModelJob;

// The tests put models, a catalogue and settings into a real root state, choose rows through the
// page model's setters, and compare the lists and indexes in view() with what was stored. Rows are
// positions in a list whose fixed entries come first, so the same row can mean another model once
// the library changes. A library entry made here counts as a helper only if its catalogue id names
// a catalogue model with that role, which helperCatalogue() supplies. Its capabilities keep their
// defaults until a test changes them.
StorageKit::LocalModel jobTestModel(std::string id, std::uint64_t size, std::optional<std::string> catalogueID = {}) {
  StorageKit::LocalModel model;
  model.id = id;
  model.displayName = "Model " + id;
  model.sizeBytes = size;
  model.catalogueModelID = std::move(catalogueID);
  return model;
}

class ModelPageTest : public ViewsTest::FreshHome {
 protected:
  ModelPageTest() {
    // The context lengths are grouped by locale, "2,048" for example, so the default locale is
    // fixed here and put back in the destructor.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    state = makeRootState(defaults, settings, main, clock);
    settings.mode.set(Orvane::AppMode::power);
    // The last argument is the page's request to recompute the inspected model; here it only
    // counts.
    page = std::make_unique<OrvaneViews::ModelSettingsModel>(*state, state->flows().helperModels, state->flows().chat,
                                                             state->flows().loading, [this] { ++inspections; });
  }
  // The page holds a callback into this fixture and refers to the root state, so it goes before
  // both.
  ~ModelPageTest() override {
    page.reset();
    main.runUntilIdle();
    QLocale::setDefault(QLocale::c());
  }
  QVariantMap v() const { return page->view(); }
  QStringList texts(const char* key) const { return v()[key].toStringList(); }
  // Job 0 is titles and short tasks, job 1 is summaries when compacting.
  QVariantMap job(int index) const { return v()["jobs"].toList().at(index).toMap(); }
  QStringList jobItems(int index) const { return job(index)["items"].toStringList(); }

  // A catalogue whose model "helper-cat" has the helper role.
  void helperCatalogue() {
    CatalogKit::CatalogueModel helper;
    // Must equal the catalogue id that tests pass to jobTestModel, as that is the link between an
    // installed model and its role.
    helper.id = "helper-cat";
    helper.roles = std::vector<std::string>{"helper"};
    CatalogKit::CatalogueState catalogue;
    // The inner catalogue has to be filled before its models can be assigned through the arrow.
    catalogue.catalogue = CatalogKit::Catalogue{};
    catalogue.catalogue->models = {helper};
    state->downloads.catalogue.set(catalogue);
  }

  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<OrvaneViews::ModelSettingsModel> page;
  // Starts at zero and is never reset, so a test compares running totals.
  int inspections = 0;
};

}  // namespace

TEST_F(ModelPageTest, AFirstRunShowsTheAutomaticAndDefaultValuesAndEveryLengthAndType) {
  EXPECT_EQ(texts("contextItems"), (QStringList{"Automatic", "2,048 tokens", "4,096 tokens", "8,192 tokens",
                                                "16,384 tokens", "32,768 tokens", "65,536 tokens", "131,072 tokens"}));
  EXPECT_EQ(v()["contextIndex"].toInt(), 0);
  EXPECT_EQ(texts("kvItems"), (QStringList{"Automatic", "f16", "q8_0", "q4_0"}));
  EXPECT_EQ(v()["kvIndex"].toInt(), 0);
  // Unlike the context lengths, reply limits are shown without grouping: "1024 tokens".
  EXPECT_EQ(texts("replyItems"), (QStringList{"No limit", "256 tokens", "512 tokens", "1024 tokens", "2048 tokens",
                                              "4096 tokens", "8192 tokens"}));
  EXPECT_EQ(v()["replyIndex"].toInt(), 0);
  EXPECT_EQ(job(0)["label"].toString(), QStringLiteral("Titles and short tasks"));
  EXPECT_EQ(jobItems(0), QStringList{"Same as chat"});
  EXPECT_EQ(job(1)["label"].toString(), QStringLiteral("Summaries when compacting"));
  // This job has one more fixed row than job 0, so its first candidate is row 2 instead of row 1.
  EXPECT_EQ(jobItems(1), (QStringList{"Same as titles", "Same as chat"}));
  EXPECT_EQ(job(1)["index"].toInt(), 0);
  EXPECT_EQ(texts("documentItems"), (QStringList{"Automatic", "Keywords only"}));
  EXPECT_EQ(v()["documentIndex"].toInt(), 0);
  EXPECT_TRUE(v()["documentCaption"].toString().contains("Download Nomic Embed Text"));
  EXPECT_EQ(v()["temperatureText"].toString(), QStringLiteral("0.70"));
  EXPECT_EQ(v()["topPText"].toString(), QStringLiteral("Off"));
  EXPECT_EQ(v()["fallbackNote"].toString(), QString());
}

TEST_F(ModelPageTest, TheSlidersKeepTheirGridAndRange) {
  // 1.049 moves to the grid at 1.05, 2.4 is held at the upper end 2, and -1 at the lower end 0.
  // The text keeps two decimals even for whole numbers.
  const struct {
    double set;
    double stored;
    const char* text;
  } temperatures[] = {{1.049, 1.05, "1.05"}, {0, 0, "0.00"}, {2.4, 2, "2.00"}, {-1, 0, "0.00"}};
  for (const auto& t : temperatures) {
    page->setTemperature(t.set);
    EXPECT_DOUBLE_EQ(settings.temperature(), t.stored) << t.set;
    EXPECT_EQ(v()["temperatureText"].toString(), QString::fromLatin1(t.text)) << t.set;
  }
  page->setTopP(0.95);
  EXPECT_EQ(v()["topPText"].toString(), QStringLiteral("0.95"));
  // The top of the range reads as "Off" rather than "1.00".
  page->setTopP(1);
  EXPECT_EQ(v()["topPText"].toString(), QStringLiteral("Off"));
  // Top P can't reach zero as temperature can: 0 is raised to 0.05.
  page->setTopP(0);
  EXPECT_DOUBLE_EQ(settings.topP(), 0.05);
}

TEST_F(ModelPageTest, JobCandidatesPutHelperModelsFirstThenBySizeAndLeaveOutRetrievalAndNonChatModels) {
  helperCatalogue();
  auto embedder = jobTestModel("embedder", 10);
  embedder.capabilities.embeddings = true;
  auto reranker = jobTestModel("reranker", 20);
  reranker.capabilities.rerank = true;
  auto vision = jobTestModel("no-chat", 30);
  vision.capabilities.chat = false;
  // The library is deliberately in neither of the expected orders. The helper, at 7000 bytes,
  // still comes before "small" at 500, because the role counts before the size; "big" at 9000 is
  // last.
  state->models.libraryModels.set({jobTestModel("big", 9000), jobTestModel("small", 500), embedder, reranker, vision,
                                   jobTestModel("helper", 7000, "helper-cat")});
  EXPECT_EQ(jobItems(0), (QStringList{"Same as chat", "Model helper", "Model small", "Model big"}));
  EXPECT_EQ(jobItems(1), (QStringList{"Same as titles", "Same as chat", "Model helper", "Model small", "Model big"}));

  // Row 2 is "Model small", after "Same as chat" and "Model helper". What is stored is the model's
  // id, so a later change in order doesn't change the choice.
  page->setJobChoice(QStringLiteral("helper"), 2);
  EXPECT_EQ(settings.modelDefaults().choice(ModelJob::helper), std::optional(ModelChoice::library("small")));
  EXPECT_EQ(job(0)["index"].toInt(), 2);
  EXPECT_EQ(inspections, 0);  // a job is not a load setting
}

TEST_F(ModelPageTest, AStoredChoiceThatCannotBeUsedShowsNotAvailableUntilReplacedOrRemoved) {
  auto embedder = jobTestModel("embedder", 10);
  embedder.capabilities.embeddings = true;
  state->models.libraryModels.set({jobTestModel("small", 500), embedder});
  // Three ways to be unusable: the model is not in the library, it is there but is an embedding
  // model, or it is the on-device model where there is none.
  for (const auto& stored :
       {ModelChoice::library("removed"), ModelChoice::library("embedder"), ModelChoice::appleFoundation()}) {
    // This local copy hides the fixture's store of the same name. The defaults are changed as a
    // copy and set back whole.
    auto defaults = settings.modelDefaults();
    defaults.setChoice(ModelJob::compaction, stored);
    settings.modelDefaults.set(defaults);
    // The extra row is added at the end and selected, so the rows before it keep their numbers.
    EXPECT_EQ(jobItems(1).last(), QStringLiteral("Not available"));
    EXPECT_EQ(job(1)["index"].toInt(), jobItems(1).size() - 1);
  }
  page->setJobChoice(QStringLiteral("compaction"), 2);  // "Model small"
  EXPECT_EQ(settings.modelDefaults().choice(ModelJob::compaction), std::optional(ModelChoice::library("small")));
  EXPECT_FALSE(jobItems(1).contains("Not available"));
  // Row 0 is "Same as titles". Choosing it clears the stored entry, so the job follows the default
  // again.
  page->setJobChoice(QStringLiteral("compaction"), 0);  // the default removes the entry
  EXPECT_EQ(settings.modelDefaults().choice(ModelJob::compaction), std::nullopt);
}

// The on-device model is scripted: this platform has none.
TEST_F(ModelPageTest, AnAvailableOnDeviceModelIsTheHelpersDefaultUntilAHelperModelIsInTheLibrary) {
  // The result holds an empty engine pointer. That is enough to list the model as available, and
  // this test never runs a job with it.
  state->appleModel = [] { return Orvane::AppState::AppleModelResult(std::shared_ptr<EngineKit::ChatEngine>()); };
  state->models.libraryModels.set({jobTestModel("small", 500)});
  EXPECT_EQ(jobItems(0), (QStringList{"Automatic (Apple Intelligence (on device))", "Same as chat",
                                      "Apple Intelligence (on device)", "Model small"}));
  helperCatalogue();
  // Both steps are needed: the catalogue gives the role, the library shows that the model is
  // installed. The automatic row then goes, and "Same as chat" moves from row 1 to row 0.
  state->models.libraryModels.set({jobTestModel("small", 500), jobTestModel("helper", 7000, "helper-cat")});
  EXPECT_EQ(jobItems(0),
            (QStringList{"Same as chat", "Apple Intelligence (on device)", "Model helper", "Model small"}));
}

TEST_F(ModelPageTest, DocumentSearchListsTheEmbeddingModelsAndAStaleIdMatchesNothing) {
  auto embedder = jobTestModel("nomic", 10);
  embedder.displayName = "Nomic Embed Text";
  embedder.capabilities.embeddings = true;
  state->models.libraryModels.set({embedder, jobTestModel("chat", 500)});
  // The chat model is left out, since only models with the embeddings capability are offered.
  EXPECT_EQ(texts("documentItems"), (QStringList{"Automatic", "Keywords only", "Nomic Embed Text"}));
  EXPECT_TRUE(v()["documentCaption"].toString().contains("only the matching passages are sent"));
  page->setDocumentSearch(2);
  EXPECT_EQ(settings.documentSearchModel(), "nomic");
  // "Keywords only" is stored as the word "off" in the setting that otherwise holds a model's id.
  page->setDocumentSearch(1);
  EXPECT_EQ(settings.documentSearchModel(), "off");
  // A missing model gets no "Not available" row here, unlike in the job pickers; nothing is
  // selected.
  settings.documentSearchModel.set("gone");
  EXPECT_EQ(v()["documentIndex"].toInt(), -1);
}

TEST_F(ModelPageTest, OnlyContextAndKVChangesRecomputeTheInspectedModel) {
  // Row 0 is "Automatic", then come 2,048, 4,096 and 8,192, so row 3 stores 8192.
  page->setContext(3);
  EXPECT_EQ(settings.contextTokens(), 8192);
  EXPECT_EQ(inspections, 1);
  page->setContext(3);  // no change
  EXPECT_EQ(inspections, 1);
  page->setKVCache(2);
  EXPECT_EQ(settings.kvQuant(), std::optional(OrvaneCore::KVQuant::q8_0));
  EXPECT_EQ(inspections, 2);
  // "Automatic" is stored as no value, and going back to it still counts as a change to inspect.
  page->setKVCache(0);
  EXPECT_EQ(settings.kvQuant(), std::nullopt);
  EXPECT_EQ(inspections, 3);
  page->setTemperature(1.2);
  page->setTopP(0.5);
  // Row 3 follows "No limit", 256 and 512, which gives 1024.
  page->setReplyLimit(3);
  EXPECT_EQ(settings.maxReplyTokens(), 1024);
  page->setDocumentSearch(1);
  // Still three: temperature, top P, the reply limit and document search left the count alone.
  EXPECT_EQ(inspections, 3);
}

TEST_F(ModelPageTest, TheFallbackNoteShowsOnlyWhileSet) {
  // Set on the root state, not through the page; the next view() shows it without a refresh.
  state->helpers.helperFallbackNote.set("The helper model could not be loaded, so the chat's model did the job.");
  EXPECT_EQ(v()["fallbackNote"].toString(),
            QStringLiteral("The helper model could not be loaded, so the chat's model did the job."));
  state->helpers.helperFallbackNote.set(std::nullopt);
  EXPECT_EQ(v()["fallbackNote"].toString(), QString());
}
