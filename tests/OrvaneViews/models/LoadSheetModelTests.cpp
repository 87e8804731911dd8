// The load sheet's view model over a real root state and the real fit
// estimate on reference machines: the context searches, slider and markers,
// the memory figures, the option rows and what the footer does.
#include <Orvane/Views/models/LoadSheetModel.hpp>
#include <Orvane/Views/inspector/InspectorModel.hpp>
#include <Orvane/Views/models/LoadSheetPresenter.hpp>

#include <cmath>
#include <fstream>

#include <QCoreApplication>
#include <QLocale>
#include <QUrl>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest/QTest>

#include <EngineKit/EngineManager.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include "StorageKit/ModelFixtures.hpp"
#include "ViewsTestEnvironment.hpp"

namespace {

namespace fs = std::filesystem;
using FitKit::FitLabel;
using Orvane::LoadOptions;
using Orvane::ModelFileInfo;
using OrvaneViews::LoadSheetModel;

// A GGUF model of `weightsGB` (10^9 bytes) of weights with 32 layers of 8
// key/value heads of 128, trained for `context` tokens (none: not told);
// no profile at all when `profiled` is false.
ModelFileInfo gguf(double weightsGB, std::optional<std::int64_t> context, bool profiled = true) {
  ModelFileInfo info;
  info.url = "/models/sample-Q4_K_M.gguf";
  info.format = OrvaneCore::ModelFormat::gguf;
  info.displayName = "Sample";
  info.quantLabel = "Q4_K_M";
  // The decimal count of gigabytes is turned into a whole byte count, so 4.5 becomes
  // 4,500,000,000, which is more than 32 bits hold.
  info.weightsBytes = static_cast<std::uint64_t>(weightsGB * 1e9);
  info.contextLength = context;
  info.hasChatTemplate = true;
  // Without the profile the fit estimate has nothing to work from, which is how a test gets a
  // sheet with no fit label, no searches and no layer count.
  if (profiled) {
    FitKit::ModelMemoryProfile profile;
    profile.weightsBytes = info.weightsBytes;
    profile.layers = 32;
    profile.kvHeads = 8;
    profile.headDim = 128;
    profile.maxContext = context;
    info.memoryProfile = profile;
  }
  return info;
}

// Both helpers ask for a fresh view on each call, so they show the state after the latest edit. A
// key that is not in the map reads as an empty list or text, so a mistyped key would satisfy a
// check for emptiness.
QVariantList list(const LoadSheetModel& sheet, const char* key) { return sheet.view().value(key).toList(); }
QString text(const LoadSheetModel& sheet, const char* key) { return sheet.view().value(key).toString(); }
QStringList itemTexts(const QVariantList& items) {
  QStringList out;
  for (const auto& item : items) out << item.toMap().value("text").toString();
  return out;
}
QStringList markerTexts(const LoadSheetModel& sheet) { return itemTexts(list(sheet, "markers")); }

// Fixture for the whole suite. A test calls `open`, or `makeState` first when it needs an engine
// or stored options, then drives the sheet directly or draws it with `show`. The sheet works on
// the state and the window is bound to the sheet, so teardown runs window, sheet, state.
class LoadSheetTest : public ViewsTest::FreshHome {
 protected:
  // The expected texts hold grouped numbers such as "32,000", so the default locale is pinned to
  // US English. The destructor sets the C locale again, which also undoes the German locale one
  // test switches to.
  LoadSheetTest() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
  // The window goes first because its bindings read the sheet, then the sheet because it refers to
  // the state. A test may leave a load running, so the state is kept until that load's task has
  // gone.
  ~LoadSheetTest() override {
    if (window) closeWindow();
    sheet.reset();
    if (state) {
      // The load may need Qt events as well as work queued on the main executor, so both are
      // turned while waiting. The last `runUntilIdle` takes what was still queued when the task
      // ended.
      processEventsUntil([&] {
        main.runUntilIdle();
        return !state->tasks.loadTask();
      });
      main.runUntilIdle();
    }
    QLocale::setDefault(QLocale::c());
  }

  // A root state on a reference machine of `memoryGB` GiB, with the real
  // engine manager when `withEngine`, over a helpers folder holding a
  // shipped llama-server build when `withLlamaServer`, else empty.
  void makeState(std::int64_t memoryGB, bool withEngine = false, bool withLlamaServer = false) {
    state = makeRootState(defaults, settings, main, clock, [&](Orvane::AppStateServices& services) {
      // A reference machine fixes the memory the estimate works with, so the labels and searches
      // do not depend on the computer running the tests.
      services.hardware = std::make_shared<const HardwareKit::HardwareSnapshot>(
          HardwareKit::HardwareSnapshot::reference(memoryGB, std::nullopt, std::nullopt));
      // Leaving here keeps the services without an engine manager, the state in which the sheet
      // refuses to load.
      if (!withEngine) return;
      fs::create_directories(home() / "helpers");
      if (withLlamaServer) {
        const auto build = home() / "helpers" / "llama-cpp" / "b12451";
        fs::create_directories(build);
        std::ofstream(build / "llama-server") << "#!/bin/sh\nexit 1\n";
        fs::permissions(build / "llama-server", fs::perms::owner_all);
      }
      services.engine = EngineKit::EngineManager::make(
          EngineKit::EngineManager::Configuration{
              EngineKit::EngineRegistry(home() / "helpers", std::nullopt), std::nullopt, std::nullopt, {}, {}, 2},
          clock);
    });
  }

  // The sheet of the pending load the root state makes for the model.
  LoadSheetModel& open(const ModelFileInfo& info, std::int64_t memoryGB = 16) {
    // The memory size counts only when no state exists yet. A test that wants another machine
    // therefore resets `state` before calling `open` again, and one that calls `makeState` itself
    // keeps the state it made.
    if (!state) makeState(memoryGB);
    state->flows().loading.showLoadSheet(state->flows().loading.inspect(info), "Sample model", false);
    // The pending load must already be set by `showLoadSheet`, since it is dereferenced here.
    // Assigning the new sheet destroys the previous one, so a reference returned by an earlier
    // `open` must not be used afterwards.
    sheet = std::make_unique<LoadSheetModel>(*state, state->flows().loading, *state->models.pendingLoad());
    return *sheet;
  }

  // `body` in an offscreen window whose `sheet` property is the model.
  void show(const QByteArray& body, int width = 720, int height = 760) {
    // Types and import path have to be in place before the component text is compiled, or its
    // `import Orvane.Views.Models` line would not resolve.
    OrvaneViews::registerViewTypes();
    engine.addImportPath(OrvaneViews::qmlImportPath);
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Orvane.Views.Models\nWindow {\n  width: " + QByteArray::number(width) +
                          "; height: " + QByteArray::number(height) + "; visible: true\n  property var sheet: null\n" +
                          body + "\n}\n",
                      QUrl("qrc:/test/LoadSheetHost.qml"));
    // The sheet is handed over as an initial property, so bindings see it from their first
    // evaluation instead of starting on null. If creation fails the cast gives null, and the
    // assertion prints the component's own error text.
    window.reset(qobject_cast<QQuickWindow*>(
        component.createWithInitialProperties({{"sheet", QVariant::fromValue<QObject*>(sheet.get())}})));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    OrvaneViews::paintWindow(window.get());
    settle();
  }
  // Handling one event can post others, such as layout after a changed binding, so the queue is
  // worked through ten times. A round takes about 10 ms at most and returns sooner when nothing is
  // waiting.
  static void settle() {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  // Looks the item up by its `objectName` at any depth and gives null when there is none. A window
  // must be open.
  QQuickItem* item(const char* name) const { return window->findChild<QQuickItem*>(name); }
  // Objects handed to `deleteLater` are not removed by a plain `processEvents` outside an event
  // loop, so the deferred deletions are sent by hand. That way they happen while the sheet and the
  // state are still there.
  void closeWindow() {
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Declaration order matters from here on. The settings are built over the store, and the state
  // over the settings, executor and clock, so the state has to be declared after them to be
  // destroyed before them. The window comes after the QML engine that creates its contents, for
  // the same reason.
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<LoadSheetModel> sheet;
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
};

}  // namespace

TEST_F(LoadSheetTest, AModelOf32000TokensSlidesToItsLimitAndSnapsTypedAndSlidLengths) {
  auto& s = open(gguf(4.5, 32000));
  // The slider works on a scale of powers of two: position 13 is 8,192 tokens and position 17 is
  // 131,072. As 32,000 is not a power of two, the right end is about 14.97, which lets the thumb
  // reach the model's limit exactly.
  EXPECT_DOUBLE_EQ(s.view()["sliderTo"].toDouble(), std::log2(32000.0));
  EXPECT_TRUE(s.view()["showsSlider"].toBool());
  EXPECT_EQ(markerTexts(s).last(), QStringLiteral("Model's limit 32,000"));
  EXPECT_TRUE(s.view()["chips"].toStringList().contains(QStringLiteral("Up to 32,000 tokens")));
  EXPECT_EQ(list(s, "markers").last().toMap()["help"].toString(),
            QStringLiteral("Set the context length to 32,000 tokens"));

  // Slider values snap to a power of two within 6 per cent, else to 1024s.
  s.moveSlider(std::log2(8500.0));
  // 8,500 is 308 tokens, or about 3.8 per cent, above 8,192, so it is close enough to snap to that
  // power of two. The slider then shows the snapped position, exactly 13, not the one it was moved
  // to.
  EXPECT_EQ(s.options().contextTokens, 8192);
  EXPECT_EQ(text(s, "contextText"), QStringLiteral("8,192 tokens"));
  EXPECT_EQ(text(s, "fieldText"), QStringLiteral("8192"));
  EXPECT_DOUBLE_EQ(s.view()["sliderValue"].toDouble(), 13.0);
  s.moveSlider(std::log2(12000.0));
  // 12,000 is far more than 6 per cent from both 8,192 and 16,384, so the step of 1,024 applies:
  // 12,000 / 1,024 is about 11.7, which rounds to 12 steps, or 12,288.
  EXPECT_EQ(s.options().contextTokens, 12288);
  EXPECT_EQ(text(s, "sliderAccessibleValue"), QStringLiteral("12,288 tokens"));

  // Typed lengths are clamped to 1024 … the model's limit.
  s.typeTokens(100);
  EXPECT_EQ(s.options().contextTokens, 1024);
  s.typeTokens(1e9);
  // The model's limit is 31.25 steps of 1,024, yet it is kept as it stands. Rounding after the
  // clamp would give 31,744 and make the full context unreachable by typing.
  EXPECT_EQ(s.options().contextTokens, 32000);

  // A marker sets its number as it stands.
  s.setContextTokens(5000);
  // 5,000 is not a multiple of 1,024, so this shows that `setContextTokens` skips the snapping
  // that `moveSlider` and `typeTokens` do.
  EXPECT_EQ(s.options().contextTokens, 5000);
}

TEST_F(LoadSheetTest, AFailingSearchOfA32000TokenModelEndsOnAMultipleOf1024) {
  // The first weight size on 16 GiB whose full context is over the tight
  // limit while 1024 tokens are within it.
  LoadSheetModel* found = nullptr;
  // The size is searched for instead of written down, so the test survives small changes to the
  // estimate. The loop stops as soon as a candidate is found, which matters because another `open`
  // would destroy the sheet `found` points to.
  for (double weights = 6; weights < 12 && !found; weights += 0.25) {
    auto& candidate = open(gguf(weights, 32000));
    const auto limit = candidate.largestContext(FitLabel::tight);
    if (limit && *limit < 32000) found = &candidate;
  }
  ASSERT_TRUE(found);
  auto& s = *found;
  const auto limit = s.largestContext(FitLabel::tight);
  // 31,744 is 31 × 1,024, the largest multiple below 32,000. The model's own limit, not being a
  // multiple, can be the answer only when the full context fits, and the loop has ruled that out.
  EXPECT_LE(*limit, 31744);
  EXPECT_GE(*limit, 1024);
  EXPECT_EQ(*limit % 1024, 0);
  // The search agrees with the estimate at its edges.
  s.typeTokens(static_cast<double>(*limit));
  // The found length must fit and the next step must not, which pins the search to the exact edge.
  // If the limit were 31,744, the next step of 32,768 would be clamped to 32,000, which is still
  // too big because the full context was found not to fit.
  ASSERT_TRUE(s.plan().first.fit);
  EXPECT_LE(s.plan().first.fit->label, FitLabel::tight);
  s.typeTokens(static_cast<double>(*limit + 1024));
  EXPECT_EQ(s.plan().first.fit->label, FitLabel::tooBig);
  // A default-constructed `QLocale` takes the locale set by the fixture, so the expected number is
  // grouped in the same way as the sheet's.
  EXPECT_TRUE(markerTexts(s).contains(QStringLiteral("This computer's limit %1").arg(QLocale().toString(*limit))));
  EXPECT_EQ(text(s, "contextSentence"),
            QStringLiteral("The model was trained for 32,000 tokens; this computer has memory for about %1.")
                .arg(QLocale().toString(*limit)));
}

TEST_F(LoadSheetTest, ShortUnknownAndUnprofiledModels) {
  {
    // A trained length of 512 is below the smallest length offered, so the limit is raised to
    // 1,024. The range then has a single value, which leaves a slider nothing to do, and both
    // searches return that value.
    auto& s = open(gguf(0.3, 512));
    EXPECT_FALSE(s.view()["showsSlider"].toBool());
    EXPECT_EQ(markerTexts(s).last(), QStringLiteral("Model's limit 1,024"));
    EXPECT_EQ(s.largestContext(FitLabel::tight), 1024);
    EXPECT_EQ(s.largestContext(FitLabel::runsGreat), 1024);
  }
  {
    auto& s = open(gguf(0.3, std::nullopt));
    EXPECT_TRUE(s.view()["showsSlider"].toBool());
    // With no trained length known the range ends at 2^17, or 131,072 tokens. The marker calls
    // this the largest offered and the chips name no limit, since the sheet must not present it as
    // a property of the model.
    EXPECT_DOUBLE_EQ(s.view()["sliderTo"].toDouble(), 17.0);
    EXPECT_EQ(markerTexts(s).last(), QStringLiteral("Largest offered 131,072"));
    for (const auto& chip : s.view()["chips"].toStringList()) EXPECT_FALSE(chip.startsWith("Up to"));
    s.typeTokens(1e7);
    EXPECT_EQ(s.options().contextTokens, 131072);
  }
  {
    auto& s = open(gguf(4.5, 8192, false));
    // No profile means no fit, and what depends on the fit goes with it: the label is empty, the
    // colour is the one for no verdict, and the markers from the searches and the context sentence
    // are left out. The trained limit is still known, so its marker stays.
    EXPECT_FALSE(s.view()["hasFit"].toBool());
    EXPECT_EQ(text(s, "fitLabel"), QString());
    EXPECT_EQ(text(s, "fitColour"), QStringLiteral("#D5D0C8"));
    EXPECT_TRUE(text(s, "memoryNote").startsWith("Orvane could not work out this model's memory use"));
    EXPECT_EQ(markerTexts(s), QStringList{QStringLiteral("Model's limit 8,192")});
    EXPECT_EQ(text(s, "contextSentence"), QString());
    EXPECT_FALSE(s.view()["hasLayerSlider"].toBool());  // the CPU-only switch instead
    s.setCPUOnly(true);
    EXPECT_EQ(s.options().gpuLayers, 0);
    EXPECT_TRUE(s.view()["cpuOnly"].toBool());
    s.setCPUOnly(false);
    // No value stands for all layers on the GPU and 0 for none, so switching CPU-only off clears
    // the number instead of storing a layer count. The sheet could not know that count without a
    // profile.
    EXPECT_EQ(s.options().gpuLayers, std::nullopt);
    // No engine manager: loading is not offered, and the button does nothing.
    EXPECT_FALSE(s.view()["canLoad"].toBool());
    s.load();
    // The pending load is what keeps the sheet open, so its presence shows that `load` returned
    // without starting or closing anything.
    EXPECT_TRUE(state->models.pendingLoad());
  }
}

TEST_F(LoadSheetTest, MarkersAndTheSentenceFollowTheSearches) {
  {
    // Fits whole: the great length equals the limit, so one marker of the two.
    auto& s = open(gguf(1, 32000), 64);
    EXPECT_EQ(s.largestContext(FitLabel::runsGreat), 32000);
    // Although the full context is within this computer's memory, no separate marker for the
    // computer's limit appears. It would stand at 32,000 as well.
    EXPECT_EQ(markerTexts(s),
              (QStringList{QStringLiteral("Runs great up to 32,000"), QStringLiteral("Model's limit 32,000")}));
    EXPECT_EQ(text(s, "contextSentence"), QStringLiteral("This computer has memory for the model's full context."));
  }
  state.reset();
  {
    // Not even 1024 tokens within tight, and more than ten times the budget.
    auto& s = open(gguf(200, 32000));
    // The search answers with no value instead of 0 when even the shortest length fails. Elsewhere
    // 0 tokens means the automatic length, so the two must stay apart.
    EXPECT_EQ(s.largestContext(FitLabel::tight), std::nullopt);
    EXPECT_EQ(markerTexts(s), QStringList{QStringLiteral("Model's limit 32,000")});
    EXPECT_EQ(text(s, "contextSentence"),
              QStringLiteral("This model does not fit this computer at any context length."));
    // Too big: a full bar, the capped figure and the warning; loading stays possible.
    EXPECT_EQ(text(s, "fitLabel"), QStringLiteral("tooBig"));
    // 200 GB of weights against 16 GiB is a ratio above 11 before any context is counted. The bar
    // stops at 1.0 and the percentage at 999, so neither runs out of its range.
    EXPECT_DOUBLE_EQ(s.view()["barValue"].toDouble(), 1.0);
    EXPECT_EQ(text(s, "barAccessibleValue"), QStringLiteral("999 percent of what this computer can give"));
    EXPECT_TRUE(text(s, "fitWarning").startsWith("This is more than the computer can give."));
    EXPECT_EQ(text(s, "fitNote"), QString());
  }
}

TEST_F(LoadSheetTest, TheMemoryFigureIsTheCappedRatioCutNotRounded) {
  // Cutting keeps the figure from claiming a full budget too early: 0.999 gives 99, and 100 needs
  // a ratio of at least 1. Ratios above 9.99 give 999. Infinity and NaN give 999 too, and must be
  // caught before the conversion, because turning them into an integer is undefined in C++.
  const std::vector<std::pair<double, int>> cases{{12, 999}, {9.99, 999}, {0.456, 45},     {0.999, 99},
                                                  {1, 100},  {0, 0},      {INFINITY, 999}, {NAN, 999}};
  for (const auto& [ratio, percent] : cases) EXPECT_EQ(LoadSheetModel::percentOfBudget(ratio), percent) << ratio;
}

TEST_F(LoadSheetTest, MemoryRowsNameTheContextAndTheInstalledMemory) {
  auto& s = open(gguf(4.5, 32000));
  // A fixed length is typed first, so the context row's label does not depend on what the
  // automatic choice would pick. The q8_0 in that label is the automatic key/value type on 16 GiB.
  s.typeTokens(8192);
  const auto rows = list(s, "memoryRows");
  QStringList labels;
  for (const auto& row : rows) labels << row.toMap()["label"].toString();
  EXPECT_EQ(labels, (QStringList{"Model weights", "Context (8,192 tokens, q8_0)", "Engine and working memory",
                                 "Installed memory"}));
  EXPECT_EQ(rows.last().toMap()["value"].toString(), QStringLiteral("16 GB"));
  EXPECT_TRUE(text(s, "neededText").startsWith("Needs about "));
  EXPECT_TRUE(text(s, "budgetText").startsWith("This computer can give it "));
}

TEST_F(LoadSheetTest, AutomaticKeepsItsNumberWhenTurnedOff) {
  auto& s = open(gguf(4.5, 32000));
  ASSERT_TRUE(s.view()["automatic"].toBool());
  const std::int64_t chosen = s.plan().first.contextTokens;
  // Zero is how the options store "automatic", so the planned number has to be above it. Otherwise
  // the check after switching off could not tell a kept number from the automatic setting.
  ASSERT_GT(chosen, 0);
  s.setAutomatic(false);
  EXPECT_FALSE(s.view()["automatic"].toBool());
  // Switching off copies the length the plan had resolved into the options, so the figures on the
  // sheet do not jump. Switching on again puts back 0.
  EXPECT_EQ(s.options().contextTokens, chosen);
  s.setAutomatic(true);
  EXPECT_EQ(s.options().contextTokens, 0);
}

TEST_F(LoadSheetTest, TheLoadButtonSaysReloadForTheModelServingChat) {
  auto& s = open(gguf(4.5, 32000));
  EXPECT_EQ(text(s, "loadTitle"), QStringLiteral("Load Model"));
  // Builds a loaded model that carries nothing but its id, which is all the button's title is
  // compared on here.
  const auto request = [](std::string id) {
    EngineKit::LoadedModel loaded;
    loaded.request.modelID = OrvaneCore::OrvaneModelID(std::move(id));
    return loaded;
  };
  state->models.loadedModels.set({request("file:/models/other.gguf")});
  EXPECT_EQ(text(s, "loadTitle"), QStringLiteral("Load Model"));
  // The title changes only when the loaded id equals the key of the sheet's own plan. Another
  // model being loaded, as just before, leaves it at "Load Model".
  state->models.loadedModels.set({request(s.plan().first.modelKey())});
  EXPECT_EQ(text(s, "loadTitle"), QStringLiteral("Reload Model"));
}

TEST_F(LoadSheetTest, ProjectorChoicesNotesAndRejectedFiles) {
  auto info = gguf(4.5, 32000);
  {
    auto& s = open(info);
    EXPECT_EQ(itemTexts(list(s, "projectorItems")), (QStringList{"Automatic (none found)", "None"}));
    EXPECT_EQ(s.view()["projectorIndex"].toInt(), 0);
    EXPECT_TRUE(text(s, "projectorNote").startsWith("Without a projector this model reads text only."));
    EXPECT_TRUE(text(s, "projectorNote").contains(QStringLiteral("\u201Cmmproj\u201D")));
    EXPECT_EQ(text(s, "imagesText"), QStringLiteral("This model cannot read images"));
  }
  const fs::path folder = home() / "models";
  fs::create_directories(folder);
  const fs::path paired = folder / "mmproj-sample-f16.gguf";
  std::ofstream(paired) << "not read here";
  // The paired file is described by hand in both the file info and the memory profile, so its
  // placeholder contents do not matter.
  info.pairedProjectorURL = paired;
  info.mmprojURL = paired;
  info.pairedProjectorBytes = 600'000'000;
  info.memoryProfile->hasVisionProjector = true;
  info.memoryProfile->mmprojBytes = 600'000'000;
  auto& s = open(info);
  EXPECT_EQ(itemTexts(list(s, "projectorItems")).first(), QStringLiteral("Automatic (mmproj-sample-f16.gguf)"));
  EXPECT_EQ(text(s, "projectorNote"),
            QStringLiteral("Loads with mmproj-sample-f16.gguf, so this model can read images."));
  s.setProjector("off");
  // The picker lists Automatic, then None, then a chosen file. "off" is the stored form of None
  // and so selects index 1, even though a paired projector exists.
  EXPECT_EQ(s.view()["projectorIndex"].toInt(), 1);
  EXPECT_TRUE(text(s, "projectorNote").startsWith("Without a projector"));

  // A file that is not GGUF: the notice, and the choice stays.
  const fs::path junk = folder / "notes.gguf";
  std::ofstream(junk) << "plain text";
  // This call passes a plain path and the next one a file URL in text form. `chooseProjectorFile`
  // has to accept both.
  s.chooseProjectorFile(QString::fromStdString(junk.string()));
  EXPECT_EQ(text(s, "projectorNotice"), QStringLiteral("That file could not be read as a GGUF file."));
  EXPECT_EQ(s.options().projector, "off");
  // A model file: the other notice, the choice still kept.
  const fs::path model = folder / "llama-3b.gguf";
  // The file is valid GGUF, so it gets past the first check and is turned down for what its
  // metadata says it is.
  StorageKitTests::GGUFModel{}.str("general.architecture", "llama").str("general.type", "model").write(model);
  s.chooseProjectorFile(QUrl::fromLocalFile(QString::fromStdString(model.string())).toString());
  EXPECT_EQ(text(s, "projectorNotice"),
            QStringLiteral("That file is a model, not a vision projector. Projector files usually have "
                           "\u201Cmmproj\u201D in their name."));
  EXPECT_EQ(s.options().projector, "off");
  // A projector: taken, named in the picker and the note, the notice gone.
  const fs::path chosen = folder / "vision-encoder.gguf";
  // The name deliberately lacks "mmproj". The file is accepted by its "clip" architecture, so the
  // name is a hint for the user and not a condition.
  StorageKitTests::GGUFModel{}.str("general.architecture", "clip").write(chosen);
  s.chooseProjectorFile(QString::fromStdString(chosen.string()));
  EXPECT_EQ(text(s, "projectorNotice"), QString());
  EXPECT_EQ(s.options().projector, chosen.string());
  EXPECT_EQ(itemTexts(list(s, "projectorItems")).last(), QStringLiteral("vision-encoder.gguf"));
  EXPECT_EQ(s.view()["projectorIndex"].toInt(), 2);
  EXPECT_EQ(text(s, "projectorNote"), QStringLiteral("Loads with vision-encoder.gguf, so this model can read images."));
  EXPECT_EQ(text(s, "imagesText"), QStringLiteral("This model reads images itself"));

  // "Reset" clears a notice.
  s.chooseProjectorFile(QString::fromStdString(junk.string()));
  // The unreadable file was chosen again just before to raise the notice. Without that the notice
  // would already be empty, and the check below would prove nothing about `reset`.
  s.reset();
  EXPECT_EQ(text(s, "projectorNotice"), QString());
}

TEST_F(LoadSheetTest, ReplyRowsShowLocaleNumbersAndRememberedValues) {
  auto info = gguf(4.5, 32000);
  // The state is made ahead of `open` because a sheet reads the remembered options when it is
  // built. They have to be in the store by then.
  makeState(16);
  LoadOptions remembered = state->flows().loading.defaultLoadOptions(state->flows().loading.inspect(info));
  remembered.maxReplyTokens = 3000;
  remembered.cacheReuse = 128;
  remembered.topP = 1;
  remembered.temperature = 0;
  auto& store = state->flows().loading.loadOptionsStore();
  // Options are stored under the inspected model's key, so the sheet finds them when it is opened
  // for the same file. Starting from the defaults leaves just the four values set above different.
  store.options[state->flows().loading.inspect(info).modelKey()] = remembered;
  auto& s = open(info);
  EXPECT_TRUE(s.remember());  // opened from stored options
  const auto replies = itemTexts(list(s, "replyItems"));
  EXPECT_EQ(replies, (QStringList{"No limit", "256 tokens", "512 tokens", "1,024 tokens", "2,048 tokens",
                                  "4,096 tokens", "8,192 tokens", "3,000 tokens"}));
  // 3,000 is not one of the offered lengths, so it is added after them, at index 7, instead of
  // being rounded to a neighbour. The remembered cache value of 128 is added to its own list in
  // the same way.
  EXPECT_EQ(s.view()["replyIndex"].toInt(), 7);
  EXPECT_EQ(itemTexts(list(s, "cacheItems")).last(), QStringLiteral("128 tokens"));
  EXPECT_EQ(s.view()["cacheIndex"].toInt(), 4);
  // A top-p of 1 cuts nothing off and is shown as "Off". A temperature of 0 is a real setting and
  // keeps its number.
  EXPECT_EQ(text(s, "topPText"), QStringLiteral("Off"));
  EXPECT_EQ(text(s, "temperatureText"), QStringLiteral("0.00"));
  s.setTopP(0.95);
  EXPECT_EQ(text(s, "topPText"), QStringLiteral("0.95"));
  s.setTemperature(0.7);
  EXPECT_EQ(text(s, "temperatureText"), QStringLiteral("0.70"));
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  s.setTemperature(1.23);  // to the slider's step of 0.05
  // 1.23 is 24.6 steps of 0.05, which rounds to 25 steps, or 1.25. The comma shows that the text
  // follows the locale in force when the view is read, not the one the sheet was opened under.
  EXPECT_EQ(text(s, "temperatureText"), QStringLiteral("1,25"));
}

TEST_F(LoadSheetTest, GPULayersOnA32LayerModel) {
  auto& s = open(gguf(4.5, 32000));
  EXPECT_EQ(text(s, "gpuLabel"), QStringLiteral("All 32"));
  EXPECT_EQ(text(s, "gpuNote"), QString());
  s.moveGPULayers(20.4);
  // Slider positions are rounded to whole layers, so 20.4 gives 20, and the note counts the
  // remaining 32 − 20 = 12.
  EXPECT_EQ(s.options().gpuLayers, 20);
  EXPECT_EQ(text(s, "gpuLabel"), QStringLiteral("20/32"));
  EXPECT_EQ(text(s, "gpuNote"), QStringLiteral("The other 12 layers run on the CPU, which is slower."));
  s.moveGPULayers(0);
  EXPECT_EQ(s.options().gpuLayers, 0);
  EXPECT_EQ(text(s, "gpuLabel"), QStringLiteral("CPU"));
  EXPECT_EQ(text(s, "gpuNote"),
            QStringLiteral("CPU only is much slower; it is meant for checking a graphics problem."));
  s.moveGPULayers(32);
  // The right end is stored as no value, not as 32, so it keeps meaning "all layers".
  EXPECT_EQ(s.options().gpuLayers, std::nullopt);
  auto remembered = s.options();
  // A remembered count can be larger than the model's layer count. 40 on a 32-layer model has to
  // read as all layers, without a note about a negative rest.
  remembered.gpuLayers = 40;
  state->flows().loading.loadOptionsStore().options[s.plan().first.modelKey()] = remembered;
  auto& again = open(gguf(4.5, 32000));
  EXPECT_EQ(text(again, "gpuLabel"), QStringLiteral("All 32"));
  EXPECT_EQ(text(again, "gpuNote"), QString());
}

TEST_F(LoadSheetTest, TheAutomaticKVItemFollowsInstalledMemory) {
  const auto automaticItem = [](const LoadSheetModel& s) { return itemTexts(list(s, "kvItems")).first(); };
  {
    auto& s = open(gguf(4.5, 32000), 16);
    EXPECT_EQ(automaticItem(s), QStringLiteral("Automatic (q8_0)"));
    EXPECT_EQ(itemTexts(list(s, "kvItems")).mid(1), (QStringList{"f16", "q8_0", "q4_0"}));
    s.setKVQuant("q4_0");
    EXPECT_EQ(s.options().kvQuant, OrvaneCore::KVQuant::q4_0);
    // The automatic item takes index 0, so the fixed types start at 1 and q4_0, the third of them,
    // is index 3.
    EXPECT_EQ(s.view()["kvIndex"].toInt(), 3);
  }
  state.reset();
  auto& s = open(gguf(4.5, 32000), 20);
  EXPECT_EQ(automaticItem(s), QStringLiteral("Automatic (f16)"));
}

TEST_F(LoadSheetTest, AnMLXModelReadsImagesByItsLibraryEntryAndItsEngineSectionNeedsThePromptCache) {
  ModelFileInfo info;
  info.url = "/models/sample-mlx";
  info.format = OrvaneCore::ModelFormat::mlx;
  info.displayName = "Sample MLX";
  info.weightsBytes = 2'000'000'000;
  info.contextLength = 8192;
  {
    auto& s = open(info);
    EXPECT_TRUE(s.view()["isMLX"].toBool());
    EXPECT_EQ(text(s, "imagesText"), QStringLiteral("This model cannot read images"));
    EXPECT_FALSE(s.view()["showsEngine"].toBool());  // no capabilities known for MLX
  }
  StorageKit::LocalModel library;
  // The library entry must carry the same id as the model's key, since that is how the sheet finds
  // the vision flag. The file info itself says nothing about images.
  library.id = state->flows().loading.inspect(info).modelKey();
  library.capabilities.vision = true;
  state->models.libraryModels.set({library});
  // The engine section depends on what the engine is known to support. Listing the prompt cache
  // for MLX is enough to bring it up.
  state->models.engineCapabilities.set(
      {{OrvaneCore::EngineID::mlx, EngineKit::EngineCapabilities::promptCacheDirectory}});
  auto& s = open(info);
  EXPECT_EQ(text(s, "imagesText"), QStringLiteral("This model reads images itself"));
  EXPECT_TRUE(s.view()["showsEngine"].toBool());
  s.setPromptCacheOn(false);
  // The switch has no field of its own: off is stored as a cache reuse of 0 and on as 256, and the
  // switch's position is read back from that number.
  EXPECT_EQ(s.options().cacheReuse, 0);
  s.setPromptCacheOn(true);
  EXPECT_EQ(s.options().cacheReuse, 256);
  EXPECT_TRUE(s.view()["promptCacheOn"].toBool());
}

TEST_F(LoadSheetTest, CancelDropsTheEditsAndResetSavesNothing) {
  const auto info = gguf(4.5, 32000);
  auto& s = open(info);
  // This is a copy, which is needed because the sheet it comes from is destroyed by the next
  // `open`.
  const LoadOptions start = s.options();
  s.typeTokens(4096);
  s.setRemember(true);
  s.cancel();
  EXPECT_FALSE(state->models.pendingLoad());
  auto& next = open(info);
  EXPECT_EQ(next.options(), start);
  EXPECT_FALSE(next.remember());

  next.setRemember(true);
  next.typeTokens(4096);
  next.setFlashAttention(false);
  next.reset();
  // Reset brings back the default options but leaves the remember box as the user set it. The
  // options file must still be absent, because storing is part of loading, not of editing.
  EXPECT_EQ(next.options(), state->flows().loading.defaultLoadOptions(state->models.pendingLoad()->model));
  EXPECT_TRUE(next.remember());
  EXPECT_FALSE(fs::exists(state->loadOptionsURL()));
}

TEST_F(LoadSheetTest, TheSheetIsDrawnFromItsModelAndItsKeysReachTheState) {
  open(gguf(4.5, 32000));
  show("  LoadSheet { anchors.fill: parent; model: sheet }");
  ASSERT_TRUE(item("contextText"));
  sheet->typeTokens(8192);
  // The edit is made on the model from C++, so the bindings need their events handled before the
  // items show it.
  settle();
  EXPECT_EQ(item("contextText")->property("text").toString(), QStringLiteral("8,192 tokens"));
  EXPECT_DOUBLE_EQ(item("contextSlider")->property("value").toDouble(), 13.0);
  EXPECT_EQ(item("contextField")->property("text").toString(), QStringLiteral("8192"));
  EXPECT_FALSE(item("loadButton")->property("enabled").toBool());  // no engine manager
  // Greyed, Load says why, above the footer where the button stands.
  const auto* why = item("cannotLoadText");
  ASSERT_TRUE(why);
  EXPECT_TRUE(why->isVisible());
  EXPECT_TRUE(why->property("text").toString().startsWith("Orvane found no engine to run models"));
  // The two items have different parents, so both positions are mapped to the scene first. The
  // bottom edge of the text must lie above the top edge of the button.
  EXPECT_LT(why->mapToScene(QPointF(0, why->height())).y(), item("loadButton")->mapToScene(QPointF()).y());
  EXPECT_EQ(item("loadButton")->property("text").toString(), QStringLiteral("Load Model"));
  EXPECT_FALSE(item("memoryNote")->isVisible());
  EXPECT_TRUE(item("memoryBar")->isVisible());

  // Section titles are drawn in capitals under a heading.
  const auto* title = item("loadSectionTitle");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->property("text").toString(), QStringLiteral("Memory on this computer"));
  // The capitals come from the font alone. The text property keeps its normal spelling.
  EXPECT_EQ(title->property("font").value<QFont>().capitalization(), QFont::AllUppercase);

  // Return does nothing without an engine; Escape cancels the pending load.
  QTest::keyClick(window.get(), Qt::Key_Return);
  settle();
  EXPECT_TRUE(state->models.pendingLoad());
  QTest::keyClick(window.get(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(state->models.pendingLoad());
}

TEST_F(LoadSheetTest, AnMLXSheetShowsOnlyTheImagesRowAndLeavesTheEngineSectionOut) {
  ModelFileInfo info;
  info.url = "/models/sample-mlx";
  info.format = OrvaneCore::ModelFormat::mlx;
  info.displayName = "Sample MLX";
  info.weightsBytes = 2'000'000'000;
  open(info);
  show("  LoadSheet { anchors.fill: parent; model: sheet }");
  EXPECT_FALSE(item("projectorRow")->isVisible());
  // No engine capabilities have been set in this state, so the MLX sheet has nothing to show in
  // that section.
  EXPECT_FALSE(item("engineSection")->isVisible());
  EXPECT_TRUE(item("imagesRow")->isVisible());
  EXPECT_EQ(item("imagesRow")->property("value").toString(), QStringLiteral("This model cannot read images"));
}

TEST_F(LoadSheetTest, OptionRowsLeaveNoGapWithoutANoteAndWrapALongOneBesideTheControl) {
  open(gguf(4.5, 32000));
  show(R"(  Column { width: 400
    LoadOptionRow { objectName: "bare"; width: 400; title: "Longest reply"; Rectangle { width: 80; height: 10 } }
    LoadOptionRow { objectName: "noted"; width: 400; title: "Prompt cache reuse"
      note: "Skips re-reading the shared start of long prompts, which makes later replies in a long chat start sooner on this computer."
      Rectangle { objectName: "notedControl"; width: 120; height: 10 } }
    LoadInfoRow { objectName: "info"; width: 200; label: "Engine and working memory of a long label"; value: "1.2 GB" } })",
       500, 400);
  const auto* bare = item("bare");
  const auto* bareTitle = bare->findChild<QQuickItem*>("optionTitle");
  EXPECT_FALSE(bare->findChild<QQuickItem*>("optionNote")->isVisible());
  // Equal heights prove that a hidden note takes its spacing with it. A gap left behind would make
  // the row taller than its title.
  EXPECT_DOUBLE_EQ(bare->height(), bareTitle->height());

  const auto* noted = item("noted");
  const auto* note = noted->findChild<QQuickItem*>("optionNote");
  EXPECT_GT(note->property("lineCount").toInt(), 1);
  // A title and at least two note lines make the row more than twice the title's height, so the
  // wrapped lines really count towards the layout.
  EXPECT_GT(noted->height(), 2 * noted->findChild<QQuickItem*>("optionTitle")->height());
  const auto* control = item("notedControl");
  EXPECT_DOUBLE_EQ(control->width(), 120);
  EXPECT_NEAR(control->mapToItem(noted, QPointF()).y(), 0, 1);  // beside the title's first line

  const auto* info = item("info");
  const auto* label = info->findChild<QQuickItem*>("infoLabel");
  const auto* value = info->findChild<QQuickItem*>("infoValue");
  // The label is too long for a row of 200, so it has to give way. At least 8 units must remain
  // between it and the value.
  EXPECT_GE(value->x() - (label->x() + label->width()), 8);
  // Read as one element.
  EXPECT_EQ(info->property("accessibleText").toString(),
            QStringLiteral("Engine and working memory of a long label, 1.2 GB"));
}

TEST_F(LoadSheetTest, LoadingStoresOrForgetsTheOptionsCopiesTheSamplingAndStartsTheLoad) {
  makeState(16, true, true);
  const auto info = gguf(4.5, 32000);
  auto& s = open(info);
  EXPECT_TRUE(s.view()["canLoad"].toBool());
  EXPECT_EQ(text(s, "cannotLoadText"), QString()) << "nothing to explain";
  EXPECT_FALSE(s.remember());
  s.typeTokens(8192);
  s.setTemperature(0.3);
  s.setTopP(0.9);
  s.setMaxReplyTokens(2048);
  s.setRemember(true);
  s.load();
  EXPECT_FALSE(state->models.pendingLoad());
  const auto key = s.plan().first.modelKey();
  // The options are read back from disk instead of from the store in memory, which proves that
  // `load` wrote the file and did not merely change the map.
  auto stored = Orvane::LoadOptionsStore::read(state->loadOptionsURL());
  ASSERT_TRUE(stored.options.contains(key));
  EXPECT_EQ(stored.options[key].contextTokens, 8192);
  // The sampling values also go into the app's settings, not just into the options remembered for
  // this model.
  EXPECT_DOUBLE_EQ(settings.temperature(), 0.3);
  EXPECT_DOUBLE_EQ(settings.topP(), 0.9);
  EXPECT_EQ(settings.maxReplyTokens(), 2048);
  ASSERT_TRUE(state->models.inspected());
  EXPECT_EQ(state->models.inspected()->contextTokens, 8192);
  EXPECT_TRUE(state->tasks.loadTask() || state->status.status());  // the load has begun

  // The next sheet opens from the stored options with the box checked; loading
  // with it cleared forgets them and writes the file again.
  auto& again = open(info);
  EXPECT_TRUE(again.remember());
  EXPECT_EQ(again.options().contextTokens, 8192);
  again.setRemember(false);
  again.load();
  // Clearing the box removes this model's entry while the file itself stays, so forgetting means
  // writing the file again without the key.
  EXPECT_FALSE(Orvane::LoadOptionsStore::read(state->loadOptionsURL()).options.contains(key));
  EXPECT_TRUE(fs::exists(state->loadOptionsURL()));
}

// Load is offered only when the load could find its engine: with no engine at
// all, and for a GGUF model with no llama-server, the drawn sheet greys Load
// and says why before it is pressed, and pressing it starts nothing.
TEST_F(LoadSheetTest, LoadIsGreyedWithItsReasonWhenTheModelsEngineWasNotFound) {
  struct Case {
    const char* name;
    bool engine;
    bool llamaServer;
    const char* reason;  // the start of the text under Load, empty when Load is offered
  };
  const Case cases[] = {
      {"no engine", false, false, "Orvane found no engine to run models"},
      {"no llama-server for a GGUF model", true, false, "Orvane found no llama.cpp engine (llama-server) for GGUF"},
      {"a llama-server", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeState(16, c.engine, c.llamaServer);
    open(gguf(4.5, 32000));
    show("  LoadSheet { anchors.fill: parent; model: sheet }");
    auto* button = item("loadButton");
    auto* why = item("cannotLoadText");
    ASSERT_TRUE(button && why);
    // An empty expected reason marks the case in which Load is offered. The checks below turn on
    // this one flag, so the button, the text and the outcome of the click cannot disagree
    // unnoticed.
    const bool offered = std::string(c.reason).empty();
    EXPECT_EQ(button->property("enabled").toBool(), offered);
    EXPECT_EQ(why->isVisible(), !offered);
    const QString reason = why->property("text").toString();
    EXPECT_TRUE(offered ? reason.isEmpty() : reason.startsWith(QString::fromUtf8(c.reason))) << reason.toStdString();
    {
      // The inspector's Model card (shown in power mode) offers Load, or says
      // why not, alike.
      const auto mode = settings.mode();
      // The mode is switched just for the inspector's card and put back afterwards. The inner
      // scope also ends the inspector before the click and before the state is reset.
      settings.mode.set(Orvane::AppMode::power);
      Orvane::InspectedModel inspected;
      inspected.info = gguf(4.5, 32000);
      state->models.inspected.set(inspected);
      OrvaneViews::InspectorModel inspector(*state, state->flows().chat, state->flows().agent, state->flows().loading,
                                            state->flows().library, {});
      const QVariantMap card = inspector.face()["model"].toMap();
      EXPECT_EQ(card["canLoad"].toBool(), offered);
      const QString said = card["cannotLoadText"].toString();
      EXPECT_TRUE(offered ? said.isEmpty() : said.startsWith(QString::fromUtf8(c.reason))) << said.toStdString();
      settings.mode.set(mode);
    }
    // The click needs window coordinates, so the button's centre is mapped to the scene. A real
    // mouse click also covers the greyed case, where calling `load` directly would go round the
    // disabled button.
    const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
    QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
    main.runUntilIdle();
    EXPECT_EQ(state->models.pendingLoad().has_value(), !offered) << "the sheet closes only on a load";
    if (!offered) {
      EXPECT_FALSE(state->status.status()) << "no failed load to report";
    }
    // The same order as in the fixture's destructor, repeated here because the next case builds a
    // new state. In the last case a load may really have started, so its task is waited for before
    // the state goes.
    closeWindow();
    sheet.reset();
    processEventsUntil([&] {
      main.runUntilIdle();
      return !state->tasks.loadTask();
    });
    main.runUntilIdle();
    state.reset();
  }
}

TEST_F(LoadSheetTest, ThePresenterMakesAFreshSheetForEachPendingLoad) {
  makeState(16);
  OrvaneViews::LoadSheetPresenter presenter(*state, state->flows().loading);
  // The presenter is made before any pending load exists and has to notice the later ones by
  // itself. The test therefore calls `showLoadSheet` directly and leaves out `open`, which would
  // build its own sheet.
  EXPECT_EQ(presenter.sheet(), nullptr);
  const auto info = gguf(4.5, 32000);
  state->flows().loading.showLoadSheet(state->flows().loading.inspect(info), "Sample", false);
  auto* first = qobject_cast<LoadSheetModel*>(presenter.sheet());
  ASSERT_TRUE(first);
  // Taken by value, because the first sheet must not be read once it has been cancelled.
  const LoadOptions start = first->options();
  first->typeTokens(4096);
  first->cancel();
  EXPECT_EQ(presenter.sheet(), nullptr);
  state->flows().loading.showLoadSheet(state->flows().loading.inspect(info), "Sample", false);
  auto* second = qobject_cast<LoadSheetModel*>(presenter.sheet());
  ASSERT_TRUE(second);
  // Equal options show that the edit to 4,096 tokens did not carry over. Comparing the two
  // pointers would be weaker evidence, since a new sheet may be placed at a freed address.
  EXPECT_EQ(second->options(), start);
  // Carries out deletions left to `deleteLater` now, while the presenter and the state still
  // exist.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
