/*
 * Exercises the model picker's view model against a real root state in a fresh home folder, with
 * no window or QML. Each test writes state such as the library, the loaded models, the status or
 * the mode, then reads the picker's title, rows and symbols back directly, without running the
 * executor in between. Availability and fit come from two maps in the fixture, which the picker
 * consults by model id through its read functions. Choices go through choose() with a row's key,
 * and their effect is checked in the root state or in the counting chooser.
 */
#include <Orvane/Views/window/ModelPickerModel.hpp>

#include <map>
#include <memory>
#include <string>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/desktop/ModelFileChooser.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

using OrvaneViews::ModelPickerModel;
using StorageKit::LocalModel;

// Counts the chooser's openings and never answers.
struct CountingChooser final : Orvane::ModelFileChooser {
  int shown = 0;
  // The completion is dropped, so nothing after the opening takes place and the count is the whole
  // result.
  void choose(const Orvane::ModelFileChooserRequest&, Completion) override { ++shown; }
};

// Tool calling is switched on here so that the model can also run the agent; a test that wants a
// chat-only model turns it off.
LocalModel libraryModel(std::string id, std::string name) {
  LocalModel model;
  model.id = std::move(id);
  model.displayName = std::move(name);
  // Built from model.id because the parameter id has been moved from by now; the id "great" gives
  // /models/great.gguf.
  model.rootPath = "/models/" + model.id + ".gguf";
  model.sizeBytes = 4'000'000'000;
  model.capabilities.toolCalling = true;
  return model;
}

EngineKit::LoadedModel loaded(const LocalModel& model) {
  EngineKit::LoadedModel m;
  m.request.modelID = OrvaneCore::OrvaneModelID(model.id);
  m.request.modelURL = model.rootPath;
  return m;
}

// A picker whose models' availability and fit the test sets by id.
class ModelPickerTest : public ViewsTest::FreshHome {
 protected:
  // The two lambdas capture this and search the maps on each call, so a test may fill missing and
  // fits after the picker has been built.
  ModelPickerTest() {
    state = makeRootState(defaults, settings, main, clock);
    state->modelFileChooser = chooser;
    picker = std::make_unique<ModelPickerModel>(
        *state, state->flows().library, state->flows().loading, state->flows().agent,
        ModelPickerModel::Reads{
            .availability =
                [this](const LocalModel& m) {
                  const auto found = missing.find(m.id);
                  // An id without an entry counts as available, so a test names only the models
                  // that are missing.
                  return found == missing.end() ? StorageKit::ModelAvailability::available()
                                                : StorageKit::ModelAvailability::missingBecause(found->second);
                },
            .fit =
                [this](const LocalModel& m) {
                  const auto found = fits.find(m.id);
                  // No entry gives no label at all, which is a different answer from a label such
                  // as tooBig.
                  return found == fits.end() ? std::nullopt : std::optional(found->second);
                },
        });
  }
  // The picker goes first, while the state it was built over is still alive; the executor then
  // works off its queue before the members are destroyed.
  ~ModelPickerTest() override {
    picker.reset();
    main.runUntilIdle();
  }

  // The row of a key, or an empty map.
  QVariantMap row(const QString& key) const {
    for (const auto& r : picker->rows())
      if (r.toMap()["key"] == key) return r.toMap();
    // Tests call isEmpty() on this result to assert that an entry is not offered.
    return {};
  }
  QStringList titles() const {
    QStringList out;
    for (const auto& r : picker->rows()) out << r.toMap()["title"].toString();
    return out;
  }

  // The order matters: settings is built on defaults, and destruction in reverse order releases
  // the picker and the state before the clock, executor and settings they were given.
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  std::shared_ptr<CountingChooser> chooser = std::make_shared<CountingChooser>();
  std::map<std::string, StorageKit::MissingReason> missing;
  std::map<std::string, FitKit::FitLabel> fits;
  std::unique_ptr<ModelPickerModel> picker;
};

TEST_F(ModelPickerTest, TitleDotAndAccessibilityFollowTheState) {
  EXPECT_EQ(picker->title(), "Get a model");
  EXPECT_FALSE(picker->hasChatModel());
  EXPECT_FALSE(picker->isLoading());
  EXPECT_EQ(picker->accessibilityText(), "Model: Get a model, not loaded");
  EXPECT_EQ(titles(), (QStringList{"", "Get More Models\u2026"})) << "only the commands in beginner mode";

  // Only embedding models: an empty "Your Models" section.
  auto embedder = libraryModel("embed", "Nomic Embed");
  // The flag keeps the model out of the rows, yet the library is no longer empty, so the title
  // changes from getting a model to choosing one.
  embedder.capabilities.embeddings = true;
  state->models.libraryModels.set({embedder});
  EXPECT_EQ(picker->title(), "Choose a model");
  EXPECT_EQ(titles(), (QStringList{"Your Models", "", "Get More Models\u2026"}));

  state->status.status.set(Orvane::StatusItem::loading("Qwen3 8B", EngineKit::LoadPhase::starting()));
  EXPECT_EQ(picker->title(), "Qwen3 8B");
  EXPECT_TRUE(picker->isLoading());
  EXPECT_TRUE(picker->accessibilityText().endsWith(", loading"));

  // The on-device model (scripted: this platform has none) serving chat.
  state->status.status.set(std::nullopt);
  // The result holds an engine pointer instead of a reason for being unavailable; a null pointer
  // is enough because no chat is run.
  state->appleModel = [] { return Orvane::AppState::AppleModelResult(std::shared_ptr<EngineKit::ChatEngine>()); };
  state->models.loadedModels.set({EngineKit::LoadedModel::appleFoundation(4096)});
  state->models.chatModelID.set(OrvaneCore::OrvaneModelID(std::string(EngineKit::LoadedModel::appleFoundationModelID)));
  // Built anew without the fixture's two lookups. The old picker is released only after the new
  // one exists, so for a moment both stand over the same state.
  picker =
      std::make_unique<ModelPickerModel>(*state, state->flows().library, state->flows().loading, state->flows().agent);
  EXPECT_TRUE(picker->hasChatModel());
  EXPECT_EQ(row("apple")["symbol"], "checkmark");
  EXPECT_EQ(row("apple")["subtitle"], "No download \u00b7 Web search only in chat \u00b7 Small context");
  EXPECT_FALSE(row("unload").isEmpty());
}

TEST_F(ModelPickerTest, EntriesTheirSymbolsAndWhenTheyAreDisabled) {
  auto great = libraryModel("great", "Qwen3 8B");
  auto big = libraryModel("big", "Llama 70B");
  auto away = libraryModel("away", "On the backup drive");
  auto plain = libraryModel("plain", "Chat only");
  plain.capabilities.toolCalling = false;
  // The entry "away" has no label and "plain" is in neither map, so the fallbacks of both lookups
  // are covered too.
  fits = {{"great", FitKit::FitLabel::runsGreat}, {"big", FitKit::FitLabel::tooBig}};
  missing = {{"away", StorageKit::MissingReason::volumeUnavailable("Backup")}};
  state->models.libraryModels.set({great, big, away, plain});

  EXPECT_EQ(row("model:great")["symbol"], "checkmark.circle");
  EXPECT_TRUE(row("model:great")["subtitle"].toString().contains("Runs great"));
  EXPECT_TRUE(row("model:great")["enabled"].toBool());
  EXPECT_EQ(row("model:big")["symbol"], "xmark.circle");
  EXPECT_FALSE(row("model:big")["enabled"].toBool());
  EXPECT_EQ(row("model:away")["symbol"], "exclamationmark.triangle");
  EXPECT_FALSE(row("model:away")["enabled"].toBool());
  EXPECT_EQ(row("model:away")["subtitle"].toString().toStdString(),
            StorageKit::MissingReason::volumeUnavailable("Backup").message());
  EXPECT_EQ(row("model:plain")["symbol"], "circle");
  EXPECT_TRUE(row("model:plain")["enabled"].toBool());
  // The key is passed straight to the picker, so the refusal has to come from choose() itself and
  // not from a greyed-out control.
  picker->choose("model:big");
  EXPECT_FALSE(state->models.pendingLoad().has_value()) << "a disabled entry does nothing";

  // Code mode: a model that cannot run the agent is disabled.
  state->chats.workMode.set(Orvane::WorkMode::code);
  EXPECT_FALSE(row("model:plain")["enabled"].toBool());
  EXPECT_TRUE(row("model:great")["enabled"].toBool());
}

TEST_F(ModelPickerTest, ChoosingSwitchesLoadedModelsAndRunsTheCommands) {
  auto first = libraryModel("first", "First");
  auto second = libraryModel("second", "Second");
  state->models.libraryModels.set({first, second});
  // Both are in memory, so the symbols tell the chat model (checkmark) from one that is merely
  // loaded (memorychip).
  state->models.loadedModels.set({loaded(first), loaded(second)});
  state->models.chatModelID.set(OrvaneCore::OrvaneModelID("first"));
  EXPECT_EQ(picker->title(), "First");
  EXPECT_EQ(row("model:first")["symbol"], "checkmark");
  EXPECT_EQ(row("model:second")["symbol"], "memorychip");

  picker->choose("model:second");
  EXPECT_EQ(state->models.chatModelID(), OrvaneCore::OrvaneModelID("second")) << "switched without a load";
  EXPECT_FALSE(state->tasks.loadTask().has_value());

  picker->choose("getMore");
  // An ASSERT, since the next line dereferences the optional screen.
  ASSERT_TRUE(state->chats.screen().has_value());
  EXPECT_EQ(state->chats.screen()->kind, Orvane::SidebarItem::Kind::models);

  EXPECT_TRUE(row("openModel").isEmpty());
  // The same picker offers the new entry on the next read of its rows; it is not rebuilt for the
  // mode change.
  settings.mode.set(Orvane::AppMode::power);
  ASSERT_FALSE(row("openModel").isEmpty()) << "power mode offers Open Model…";
  picker->choose("openModel");
  EXPECT_EQ(chooser->shown, 1);
}

}  // namespace
