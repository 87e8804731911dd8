// The Models and Downloads screens' faces as data, over a real root state:
// the download status and chips, the variant action button, the downloads
// list rows, the catalogue list, the model detail and the fit breakdown.
#include <gtest/gtest.h>

#include <DownloadKit/DownloadManager.hpp>
#include <StorageKit/ModelLibrary.hpp>

#include <Orvane/Views/models/CatalogueFaces.hpp>
#include <Orvane/Views/models/DownloadFaces.hpp>
#include <Orvane/Views/models/ModelsScreenModels.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/Views/models/ShownNumbers.hpp>
#include <Orvane/Views/models/VariantAction.hpp>

#include "ModelsFixture.hpp"

namespace {

using DownloadKit::DownloadProgress;
using DownloadKit::DownloadState;
using FitKit::FitLabel;
using OrvaneViews::VariantActionInput;

// A missing key gives an empty string, just like a key that holds one. Checks that expect ""
// therefore pass in both cases, and the tests use contains() where absence itself matters.
std::string str(const QVariantMap& map, const char* key) { return map.value(key).toString().toStdString(); }

// Sets only the two flags that the small-model note depends on; the other capabilities keep their
// defaults.
OrvaneCore::ModelCapabilities capabilities(bool coding, bool tools = false) {
  OrvaneCore::ModelCapabilities c;
  c.coding = coding;
  c.toolCalling = tools;
  return c;
}

// Each test starts from make(false), a state without a download manager. Tests that need downloads
// to be possible call make(true) first and read their faces again afterwards.
class ModelFaces : public ModelsTest::Fixture {
 protected:
  ModelFaces() { make(false); }
  // Replaces the whole job list, so a test that adds one job has to pass the earlier ones along
  // with it.
  void setJobs(std::vector<DownloadKit::DownloadJob> jobs) { state->downloads.downloadJobs.set(std::move(jobs)); }
  void setLibrary(std::vector<StorageKit::LocalModel> models) { state->models.libraryModels.set(std::move(models)); }
  // The load in progress carries the name "Other", not that of the model under test. A Load button
  // that goes disabled after this shows that a load of some other model is enough to block it.
  void setLoading() { state->status.status.set(Orvane::StatusItem::loading("Other", EngineKit::LoadPhase{})); }
};

// Seconds are shown only below one hour: 3599 is 59 * 60 + 59, while 3900 is one hour and 300
// seconds and reads "1h 5m". A zero part is dropped, so 3600 is "1h" and not "1h 0m".
TEST(ShownNumbers, TimeLeftPercentGroupingAndRelativeDates) {
  EXPECT_EQ(OrvaneViews::timeLeftText(3599), "59m 59s");
  EXPECT_EQ(OrvaneViews::timeLeftText(3600), "1h");
  EXPECT_EQ(OrvaneViews::timeLeftText(3900), "1h 5m");
  EXPECT_EQ(OrvaneViews::timeLeftText(250), "4m 10s");
  EXPECT_EQ(OrvaneViews::percentText(0.372), "37%");
  EXPECT_EQ(OrvaneViews::groupedInteger(1234567), "1,234,567");
  // The same instant is passed to each call, so the results don't depend on how long the test
  // takes.
  const auto now = std::chrono::system_clock::now();
  // A date in the future, as after a clock change, reads "now" and not a negative age.
  EXPECT_EQ(OrvaneViews::relativeDateText(now + std::chrono::hours(5), now), "now");
  // 30 hours is one full day of 24 and a remainder of 6. The test has to hold at whatever time of
  // day it runs, so the age must count elapsed days and not calendar dates.
  EXPECT_EQ(OrvaneViews::relativeDateText(now - std::chrono::hours(30), now), "yesterday");
  EXPECT_EQ(OrvaneViews::relativeDateText(now - std::chrono::hours(24 * 3), now), "3 days ago");
}

TEST(DownloadStatusFace, EveryStateInBothForms) {
  using ModelsTest::Fixture;
  // One row per state and form. An empty text or button means that the face shows none, and an
  // empty error means that the job gave no reason.
  struct Case {
    DownloadState state;
    bool compact;
    std::optional<std::string> error;
    const char* kind;
    const char* text;
    const char* button;
  };
  // The compact form drops the text only where a button tells the state, for paused and failed.
  // Queued and verifying have no button, so they keep their words in both forms.
  const Case cases[] = {
      {DownloadState::queued, true, {}, "waiting", "Waiting\u2026", ""},
      {DownloadState::queued, false, {}, "waiting", "Waiting\u2026", ""},
      {DownloadState::verifying, true, {}, "checking", "Checking\u2026", ""},
      {DownloadState::verifying, false, {}, "checking", "Checking\u2026", ""},
      {DownloadState::paused, true, {}, "paused", "", "Resume"},
      {DownloadState::paused, false, {}, "paused", "Paused", "Resume"},
      {DownloadState::failed, true, "disk full", "failed", "", "Retry"},
      {DownloadState::failed, false, "disk full", "failed", "Failed: disk full", "Retry"},
      {DownloadState::failed, false, {}, "failed", "Failed", "Retry"},
  };
  for (const auto& c : cases) {
    auto job = ModelsTest::Fixture::job("m", c.state);
    job.error = c.error;
    // No live progress is passed: all the states in the table are drawn from the job alone.
    const auto face = OrvaneViews::downloadStatusFace(job, nullptr, c.compact);
    SCOPED_TRACE(std::string(c.kind) + (c.compact ? " compact" : " full"));
    EXPECT_EQ(str(face, "kind"), c.kind);
    EXPECT_EQ(str(face, "text"), c.text);
    EXPECT_EQ(str(face, "buttonTitle"), c.button);
    EXPECT_EQ(face.value("barWidth").toInt(), c.compact ? 60 : 100);
    EXPECT_EQ(str(face, "buttonSize"), c.compact ? "small" : "regular");
    if (c.state == DownloadState::failed) {
      // The reason goes into the help in both forms, which matters most in the compact one, where
      // the text is empty. A job without an error gets a fixed sentence, so the help of a failed
      // download is never blank.
      EXPECT_EQ(str(face, "help"), c.error ? *c.error : "The download failed.");
    }
  }
}

TEST(DownloadStatusFace, FractionFromLiveProgressElseTheJobCappedAndZeroWithoutSize) {
  auto job = ModelsTest::Fixture::job("m", DownloadState::running);
  job.expectedBytes = 6'000'000;
  // With 0 bytes here the job alone would give 0%, so the 25% below can only come from the live
  // numbers: 1,500,000 of 6,000,000.
  job.receivedBytes = 0;
  DownloadProgress live{job.id, 1'500'000, 6'000'000, 1000.0, std::nullopt};
  auto face = OrvaneViews::downloadStatusFace(job, &live, true);
  EXPECT_DOUBLE_EQ(face.value("fraction").toDouble(), 0.25);
  EXPECT_EQ(str(face, "percent"), "25%");
  EXPECT_EQ(str(face, "button"), "pause");

  // Both counts have to come from the same source. The job gives 3,000,000 of 6,000,000, or 50%;
  // the live received bytes over the job's size would give 25%.
  live.expectedBytes.reset();  // the job's own counts then
  job.receivedBytes = 3'000'000;
  EXPECT_EQ(str(OrvaneViews::downloadStatusFace(job, &live, true), "percent"), "50%");

  // With no size to divide by, the fraction is 0 even though 3,000,000 bytes have arrived.
  job.expectedBytes.reset();  // unknown size
  EXPECT_EQ(str(OrvaneViews::downloadStatusFace(job, nullptr, true), "percent"), "0%");
  // 5000 of 1000 would be 500%. The cap applies to the fraction, so the bar and the percentage
  // both stop at full.
  job.expectedBytes = 1000;  // more arrived than expected
  job.receivedBytes = 5000;
  EXPECT_DOUBLE_EQ(OrvaneViews::downloadStatusFace(job, nullptr, true).value("fraction").toDouble(), 1.0);
  EXPECT_EQ(str(OrvaneViews::downloadStatusFace(job, nullptr, true), "percent"), "100%");

  // A paused job shows its own fraction, not the live one.
  job.state = DownloadState::paused;
  // The two sources differ on purpose: the job is at 1 of 4, or 0.25, and the live progress at 3
  // of 4, or 0.75.
  job.expectedBytes = 4;
  job.receivedBytes = 1;
  live.expectedBytes = 4;
  live.receivedBytes = 3;
  EXPECT_DOUBLE_EQ(OrvaneViews::downloadStatusFace(job, &live, false).value("fraction").toDouble(), 0.25);
  EXPECT_EQ(str(OrvaneViews::downloadStatusFace(job, &live, false), "barFill"), "yellow");
}

TEST(CapabilityChips, TableOrderNoChatChipAndTheSmallNote) {
  EXPECT_TRUE(OrvaneViews::capabilityChips(OrvaneCore::ModelCapabilities{}).isEmpty());
  // Eight flags are set but seven titles come back, because being able to chat gets no chip. The
  // flags are filled by position, so a new field in the struct changes what this line means.
  const OrvaneCore::ModelCapabilities all{true, true, true, true, true, true, true, true};
  QStringList titles;
  for (const auto& chip : OrvaneViews::capabilityChips(all)) titles << chip.toMap().value("title").toString();
  EXPECT_EQ(titles,
            (QStringList{"Coding", "Tools", "Sees images", "Documents", "Reasoning", "Embeddings", "Reranking"}));

  // The expected value says only whether there is a note, not how it is worded.
  struct Case {
    OrvaneCore::ModelCapabilities caps;
    std::optional<std::uint64_t> bytes;
    std::optional<double> params;
    bool small;
  };
  // The note needs coding or tools, and then a small model. A known parameter count wins over the
  // size: 3.0 gives the note in spite of 5 GB, and 4.0 doesn't. The size is used only when the
  // count is absent or 0, and with neither known there is no note.
  const Case cases[] = {
      {capabilities(true), 5'000'000'000, 3.0, true},  // the count decides
      {capabilities(true), 5'000'000'000, 4.0, false},
      {capabilities(true), 1'900'000'000, {}, true},   // the size decides
      {capabilities(true), {}, {}, false},             // neither known
      {capabilities(true), 1'900'000'000, 0.0, true},  // 0 counts as unknown
      {capabilities(false, true), {}, 1.0, true},      // tools alone
      {capabilities(false), 1'000'000, 1.0, false},    // neither coding nor tools
  };
  // In the failure message -1 stands for an unknown parameter count and 0 for an unknown size.
  for (const auto& c : cases)
    EXPECT_EQ(OrvaneViews::chipsSmallNote(c.caps, c.bytes, c.params).has_value(), c.small)
        << (c.params ? *c.params : -1) << " " << (c.bytes ? *c.bytes : 0);
}

// The steps pile up on one state: each adds a condition that must win over those already there,
// and nothing is taken back. Their order is therefore part of the test.
TEST_F(ModelFaces, VariantButtonChoosesLoadedThenLoadThenStatusThenEngineUpdateThenDownload) {
  const auto v = variant("m-q4", "llama.cpp", 4'700'000'000);
  auto m = model("m", {v});
  m.architecture = CatalogKit::Architecture{};
  // The engine support set below lists only "llama" for llama.cpp, so this architecture counts as
  // one that the installed engine can't run.
  m.architecture->ggufArch = "newarch";
  state->models.engineSupport.set(CatalogKit::EngineSupport{{{OrvaneCore::EngineID::llamaCpp, {"llama"}}}});
  // No verdict on the engine support is passed, so it has to be worked out from the model's
  // architecture and the support held in the state.
  const VariantActionInput input{v, m, std::nullopt, true, std::nullopt};

  EXPECT_EQ(str(OrvaneViews::variantActionFace(*state, state->flows().downloads, input), "kind"), "engineUpdate");
  EXPECT_EQ(str(OrvaneViews::variantActionFace(*state, state->flows().downloads, input), "help"),
            "This model's architecture needs a newer llama.cpp engine. Check for an engine update.");
  // A failed job hides the engine button and offers Retry; a done job is ignored.
  auto failed = job("m-q4", DownloadState::failed);
  // The job has the variant's id, which is how the button finds it. A finished download says
  // nothing about whether the engine can run the model, so the notice stays.
  setJobs({job("m-q4", DownloadState::done)});
  EXPECT_EQ(str(OrvaneViews::variantActionFace(*state, state->flows().downloads, input), "kind"), "engineUpdate");
  setJobs({failed});
  auto face = OrvaneViews::variantActionFace(*state, state->flows().downloads, input);
  EXPECT_EQ(str(face, "kind"), "status");
  EXPECT_EQ(str(face.value("status").toMap(), "buttonTitle"), "Retry");
  // In the library: Load, then Loaded, whatever the support or the job say.
  setLibrary({localModel("m-q4")});
  // The failed job is still in the list and the verdict now asks for an update outright, yet being
  // in the library beats both.
  face = OrvaneViews::variantActionFace(*state, state->flows().downloads,
                                        {v, m, std::nullopt, true, CatalogKit::EngineSupportStatus::needsEngineUpdate});
  EXPECT_EQ(str(face, "kind"), "load");
  EXPECT_EQ(str(face, "help"), "Load this model and start chatting");
  EXPECT_TRUE(face.value("enabled").toBool());
  setLoading();
  // The kind stays the same during another load; only the button is disabled.
  EXPECT_FALSE(OrvaneViews::variantActionFace(*state, state->flows().downloads, input).value("enabled").toBool());
  // The loaded state is checked before the library, which still holds the model at this point.
  markLoaded("m-q4");
  EXPECT_EQ(str(OrvaneViews::variantActionFace(*state, state->flows().downloads, input), "kind"), "loaded");
  EXPECT_EQ(str(OrvaneViews::variantActionFace(*state, state->flows().downloads, input), "title"), "Loaded");
}

// A verdict passed with the input is final; without one the answer comes from the model's
// architecture and the engine support in the state.
TEST_F(ModelFaces, VariantButtonEngineUpdateRules) {
  const auto v = variant("m-q4", "llama.cpp", 1);
  auto m = model("m", {v});
  m.architecture = CatalogKit::Architecture{};
  m.architecture->ggufArch = "newarch";
  state->models.engineSupport.set(CatalogKit::EngineSupport{{{OrvaneCore::EngineID::llamaCpp, {"llama"}}}});
  auto noArch = m;
  noArch.architecture.reset();
  // The engine support in the state has no entry for this engine, so there is nothing to compare
  // the architecture with.
  auto other = v;
  other.engine = "vllm";
  using S = CatalogKit::EngineSupportStatus;
  struct Case {
    VariantActionInput input;
    bool update;
  };
  // The last three rows show the precedence. The verdict alone is enough without a model, and
  // "unknown" gives no update although the same model without a verdict, in the last row, does.
  // Missing information never asks for an update.
  const Case cases[] = {
      {{v, std::nullopt, std::nullopt, true, std::nullopt}, false},  // no model, no verdict
      {{other, m, std::nullopt, true, std::nullopt}, false},         // another engine
      {{v, noArch, std::nullopt, true, std::nullopt}, false},        // no architecture
      {{v, std::nullopt, std::nullopt, true, S::needsEngineUpdate}, true},
      {{v, m, std::nullopt, true, S::unknown}, false},
      {{v, m, std::nullopt, true, std::nullopt}, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(OrvaneViews::variantNeedsEngineUpdate(*state, cases[i].input), cases[i].update) << "case " << i;
}

TEST_F(ModelFaces, ChatAndEmbeddingsModelLoadsForDocumentSearch) {
  const auto v = variant("e", "llama.cpp", 1);
  OrvaneCore::ModelCapabilities both;
  // This one flag is enough to make the model one that is loaded for document search, and canChat
  // false tells the caller not to open a chat after the load.
  both.embeddings = true;
  setLibrary({localModel("e", both)});
  const auto face = OrvaneViews::variantActionFace(*state, state->flows().downloads,
                                                   {v, std::nullopt, std::nullopt, false, std::nullopt});
  EXPECT_EQ(str(face, "help"), "Load this model for document search and the API server (it can't chat)");
  EXPECT_FALSE(face.value("canChat").toBool());
  // The fourth input value picks the size: false gives the regular button here, and true gives the
  // small one in the test below.
  EXPECT_EQ(str(face, "controlSize"), "regular");
}

TEST_F(ModelFaces, DownloadButtonSizesAndDisabling) {
  // Without a download manager the button is disabled.
  auto face = OrvaneViews::variantActionFace(
      *state, state->flows().downloads,
      {variant("a", "llama.cpp", 4'700'000'000), std::nullopt, FitLabel::tight, true, std::nullopt});
  EXPECT_EQ(str(face, "title"), "Download about 4.7 GB");  // a catalogue size is an estimate
  EXPECT_FALSE(face.value("enabled").toBool());
  EXPECT_EQ(str(face, "controlSize"), "small");

  make(true);
  face = OrvaneViews::variantActionFace(
      *state, state->flows().downloads,
      {variant("a", "llama.cpp", 150'000'000'000), std::nullopt, FitLabel::tight, true, std::nullopt});
  EXPECT_EQ(str(face, "title"), "Download about 150 GB");
  EXPECT_TRUE(face.value("enabled").toBool());  // tight does not disable
  EXPECT_EQ(str(face, "help"), "Download this model to this computer");
  // The label decides, not the byte count: 800 MB is refused as too big while the 150 GB above is
  // offered as tight. The help then gives the reason in place of the usual text.
  face = OrvaneViews::variantActionFace(
      *state, state->flows().downloads,
      {variant("a", "llama.cpp", 800'000'000), std::nullopt, FitLabel::tooBig, false, std::nullopt});
  EXPECT_EQ(str(face, "title"), "Download about 800 MB");
  EXPECT_FALSE(face.value("enabled").toBool());
  EXPECT_EQ(str(face, "help"), "This model needs more memory than this computer has.");
}

TEST_F(ModelFaces, DownloadsListContentAndClearFinished) {
  // There are no jobs here either, so the missing manager has to be checked before the empty list.
  EXPECT_EQ(str(OrvaneViews::downloadsListFace(*state, state->flows().library), "content"),
            "unavailable");  // wins over empty
  make(true);
  EXPECT_EQ(str(OrvaneViews::downloadsListFace(*state, state->flows().library), "content"), "empty");
  // An engine install alone is listed; llama.cpp before MLX.
  auto installs = state->models.engineInstallProgress();
  // MLX is put in first and still has to come second in the list. The versions are dereferenced
  // straight from parse, so both strings must be valid for their engine's numbering.
  installs[OrvaneCore::EngineID::mlx] = {OrvaneCore::EngineID::mlx, *OrvaneCore::EngineVersion::parse("0.3.1"), 5, 10};
  // Nothing received of an unknown total, 0 of 0, must give the fraction 0.0 and not the result of
  // a division by zero.
  installs[OrvaneCore::EngineID::llamaCpp] = {OrvaneCore::EngineID::llamaCpp,
                                              *OrvaneCore::EngineVersion::parse("b12500"), 0, 0};
  state->models.engineInstallProgress.set(installs);
  auto face = OrvaneViews::downloadsListFace(*state, state->flows().library);
  EXPECT_EQ(str(face, "content"), "list");
  const auto engines = face.value("engines").toList();
  // Stops the test here if the count is wrong, since the lines below index into the list.
  ASSERT_EQ(engines.size(), 2);
  EXPECT_EQ(str(engines[0].toMap(), "title"), "llama.cpp engine b12500");
  EXPECT_EQ(str(engines[0].toMap(), "detail"), "0 MB of 0 MB \u00B7 used from the next model load");
  EXPECT_DOUBLE_EQ(engines[0].toMap().value("fraction").toDouble(), 0.0);
  EXPECT_EQ(str(engines[1].toMap(), "title"), "MLX engine 0.3.1");

  // These are the states in which a download can still go on, and none of them may make the clear
  // button available.
  setJobs({job("a", DownloadState::queued), job("b", DownloadState::running), job("c", DownloadState::paused),
           job("d", DownloadState::verifying)});
  EXPECT_FALSE(OrvaneViews::downloadsListFace(*state, state->flows().library).value("canClearFinished").toBool());
  // Adds one finished job at a time to the four open ones and takes it off again, so that done and
  // failed are each proved to be enough alone.
  for (const auto finished : {DownloadState::done, DownloadState::failed}) {
    auto jobs = state->downloads.downloadJobs();
    jobs.push_back(job("e", finished));
    setJobs(jobs);
    EXPECT_TRUE(OrvaneViews::downloadsListFace(*state, state->flows().library).value("canClearFinished").toBool());
    jobs.pop_back();
    setJobs(jobs);
  }
}

TEST_F(ModelFaces, DownloadStatusLines) {
  using OrvaneViews::downloadStatusLine;
  // The list in the braces holds the sizes of the job's files. The total in the line is their sum,
  // here 1.0 GB.
  auto running = job("a", DownloadState::running, {1'000'000'000});
  running.receivedBytes = 250'000'000;
  running.expectedBytes = 4;  // never the job's own expected size
  // A running job can carry an error, as between two attempts; it goes at the end of the line and
  // doesn't turn the job into a failed one.
  running.error = "retrying";
  EXPECT_EQ(downloadStatusLine(running, nullptr), "250 MB of 1.0 GB \u00B7 retrying");
  running.error.reset();

  // 600,000,000 bytes are left at 1,000,000 a second, which makes 600 seconds, shown as "10m".
  DownloadProgress live{running.id, 400'000'000, 1'000'000'000, 1'000'000.0, std::nullopt};
  EXPECT_EQ(downloadStatusLine(running, &live), "400 MB of 1.0 GB \u00B7 1 MB/s \u00B7 10m left");
  // 1000 bytes a second rounds to "0 MB/s" but still gives a time left, because the time is worked
  // out from the exact speed. 3,599,000 bytes then take 3599 seconds, the last value shown with
  // seconds.
  live.bytesPerSecond = 1000.0;
  live.expectedBytes = 1'000'000'000;
  live.receivedBytes = 1'000'000'000 - 3'599'000;
  EXPECT_EQ(downloadStatusLine(running, &live), "996 MB of 1.0 GB \u00B7 0 MB/s \u00B7 59m 59s left");
  // One second more, 3600, moves the text over to hours, while the received size still rounds to
  // 996 MB.
  live.receivedBytes = 1'000'000'000 - 3'600'000;
  EXPECT_EQ(downloadStatusLine(running, &live), "996 MB of 1.0 GB \u00B7 0 MB/s \u00B7 1h left");
  live.receivedBytes = 2'000'000'000;  // more than expected: no time left
  EXPECT_EQ(downloadStatusLine(running, &live), "2.0 GB of 1.0 GB \u00B7 0 MB/s");
  live.bytesPerSecond = std::numeric_limits<double>::infinity();  // neither speed nor time left
  EXPECT_EQ(downloadStatusLine(running, &live), "2.0 GB of 1.0 GB");

  // The file count appears only for a job with more than one file, and it starts at 1 even when
  // nothing has arrived.
  auto three = job("b", DownloadState::running, {1, 1, 1});
  EXPECT_EQ(downloadStatusLine(three, nullptr), "0 MB of 0 MB \u00B7 file 1 of 3");

  struct Size {
    std::uint64_t bytes;
    const char* text;
  };
  // The unit and the decimals are chosen from the exact bytes, before rounding. One byte below 1
  // GB therefore reads "1000 MB", and 99.96 GB keeps its decimal and reads "100.0 GB", while a
  // full 100 GB drops it.
  for (const auto& [bytes, shown] :
       {Size{999'999'999, "1000 MB"}, Size{1'000'000'000, "1.0 GB"}, Size{99'960'000'000, "100.0 GB"},
        Size{100'000'000'000, "100 GB"}, Size{0, "0 MB"}})
    EXPECT_EQ(downloadStatusLine(job("c", DownloadState::queued, {bytes}), nullptr),
              std::string("Waiting \u00B7 ") + shown);
  auto paused = job("d", DownloadState::paused, {2'000'000'000});
  paused.receivedBytes = 500'000'000;
  EXPECT_EQ(downloadStatusLine(paused, nullptr), "Paused \u00B7 500 MB of 2.0 GB");
  // Checking shows no sizes, as all the bytes are there by then.
  EXPECT_EQ(downloadStatusLine(job("e", DownloadState::verifying), nullptr), "Checking the download\u2026");
  // A finished job shows the total alone, without the "of" form.
  EXPECT_EQ(downloadStatusLine(job("f", DownloadState::done, {2'000'000'000}), nullptr), "Done \u00B7 2.0 GB");
  // With no error on the job the line falls back to the same sentence as the help of the status
  // face.
  EXPECT_EQ(downloadStatusLine(job("g", DownloadState::failed), nullptr), "The download failed.");
}

// The same finished job is used throughout; only the library and the engine's status change, and
// they alone decide what the row offers.
TEST_F(ModelFaces, DoneRowOffersLoadLoadedOrNothing) {
  const auto done = job("m", DownloadState::done);
  setJobs({done});
  auto row = OrvaneViews::downloadsListFace(*state, state->flows().library).value("jobs").toList().value(0).toMap();
  EXPECT_TRUE(row.value("buttons").toList().isEmpty());  // not in the library
  EXPECT_FALSE(row.value("showsBar").toBool());

  OrvaneCore::ModelCapabilities reranker;
  // Reranking has the same effect as embeddings: the model loads for document search and the API
  // server, not for a chat.
  reranker.rerank = true;
  setLibrary({localModel("m", reranker)});
  row = OrvaneViews::downloadRowFace(*state, state->flows().library, done);
  // value(0) on an empty list gives an empty value, so a missing button shows up as a wrong title
  // and not as a crash.
  auto load = row.value("buttons").toList().value(0).toMap();
  EXPECT_EQ(str(load, "title"), "Load");
  EXPECT_EQ(str(load, "help"), "Load this model for document search and the API server (it can't chat)");
  EXPECT_TRUE(load.value("enabled").toBool());
  setLoading();
  EXPECT_FALSE(OrvaneViews::downloadRowFace(*state, state->flows().library, done)
                   .value("buttons")
                   .toList()
                   .value(0)
                   .toMap()
                   .value("enabled")
                   .toBool());
  markLoaded("m");
  row = OrvaneViews::downloadRowFace(*state, state->flows().library, done);
  // A model that isn't in the library and one that is already loaded both have no buttons; this
  // flag tells the two rows apart.
  EXPECT_TRUE(row.value("loaded").toBool());
  EXPECT_TRUE(row.value("buttons").toList().isEmpty());

  // The row is built from the job passed in, which needn't be in the state's list. The question
  // follows the state: a failed download is removed, while one still being checked is cancelled.
  const auto failed = OrvaneViews::downloadRowFace(*state, state->flows().library, job("x", DownloadState::failed));
  EXPECT_EQ(str(failed, "confirmTitle"), "Remove the download of Model x?");
  EXPECT_EQ(str(failed.value("buttons").toList().value(0).toMap(), "title"), "Retry");
  EXPECT_EQ(str(failed.value("buttons").toList().value(1).toMap(), "title"), "Remove\u2026");
  const auto verifying =
      OrvaneViews::downloadRowFace(*state, state->flows().library, job("y", DownloadState::verifying));
  // While the files are being checked the first button stays in its place but can't be pressed.
  EXPECT_FALSE(verifying.value("buttons").toList().value(0).toMap().value("enabled").toBool());
  EXPECT_EQ(str(verifying, "confirmTitle"), "Cancel downloading Model y?");
}

TEST_F(ModelFaces, CatalogueListInBeginnerAndPowerMode) {
  const auto tight = entry(model("tight", {variant("t", "llama.cpp", 1'000'000'000)}), FitLabel::tight);
  auto noFit = entry(model("nofit", {variant("n", "mlx", 2'000'000'000, "4bit")}), std::nullopt);
  auto notRecommended = entry(model("plain", {variant("p", "llama.cpp", 3'000'000'000)}), FitLabel::runsGreat);
  notRecommended.model.recommended = false;
  notRecommended.model.capabilities.coding = true;
  notRecommended.model.capabilities.reasoning = true;
  auto noVariant = entry(model("novariant", {}), std::nullopt);
  // Each entry fails the beginner filter for a reason of its own: a tight fit, no fit, not
  // recommended, and no variant. Together they leave the list empty.
  setCatalogue({tight, noFit, notRecommended, noVariant});

  // Beginner mode: both toggles on whatever the filter says, tight hidden.
  setPower(false);
  const CatalogKit::CatalogueFilter off{false, false, {}, std::nullopt, ""};
  auto face = OrvaneViews::catalogueListFace(*state, state->flows().downloads, off);
  EXPECT_FALSE(face.value("power").toBool());
  EXPECT_EQ(str(face, "body"), "noMatch");
  EXPECT_EQ(str(face, "noMatchDetail"), "Try a different search or capability.");
  // What clearing gives depends on the mode: beginners go back to the standard filter, and power
  // users, checked below, to one with both toggles off.
  EXPECT_EQ(OrvaneViews::clearedFilter(false), CatalogKit::CatalogueFilter::standard());

  // Power mode with both toggles off: every entry with a variant.
  setPower(true);
  face = OrvaneViews::catalogueListFace(*state, state->flows().downloads, off);
  // The entry without a variant is left out even with no filter on, since it has nothing to
  // download.
  EXPECT_EQ(face.value("rows").toList().size(), 3);
  EXPECT_EQ(OrvaneViews::clearedFilter(true), off);
  // "Fits my computer" on leaves out the entry without a fit.
  auto fits = off;
  fits.fitsMyMac = true;
  QStringList ids;
  for (const auto& row : OrvaneViews::catalogueListFace(*state, state->flows().downloads, fits).value("rows").toList())
    ids << row.toMap().value("id").toString();
  EXPECT_FALSE(ids.contains("nofit"));
  EXPECT_TRUE(ids.contains("tight"));
  // Spaces search like an empty one.
  auto spaces = off;
  // Without trimming, the three spaces would be looked for as text and match nothing.
  spaces.search = "   ";
  EXPECT_EQ(OrvaneViews::catalogueListFace(*state, state->flows().downloads, spaces).value("rows").toList().size(), 3);
  auto none = off;
  none.search = "zzz";
  // The advice differs by mode: turning off a filter is suggested only in power mode, as beginner
  // mode applies both toggles regardless.
  EXPECT_EQ(str(OrvaneViews::catalogueListFace(*state, state->flows().downloads, none), "noMatchDetail"),
            "Try turning off a filter.");

  // The row: tight shown as too big and no quantisation in beginner mode.
  auto row = OrvaneViews::catalogueRowFace(*state, state->flows().downloads, tight);
  EXPECT_EQ(str(row, "fit"), "tight");
  EXPECT_EQ(str(row, "quant"), "Q4_K_M");
  EXPECT_EQ(str(row, "format"), "GGUF");
  EXPECT_EQ(str(row, "size"), "about 1.0 GB");
  EXPECT_EQ(str(row, "speed"), "about 20 tok/s");
  setPower(false);
  // The entry is unchanged and only the mode differs, so the row can't be kept across a mode
  // change and has to be built again.
  row = OrvaneViews::catalogueRowFace(*state, state->flows().downloads, tight);
  EXPECT_EQ(str(row, "fit"), "tooBig");
  EXPECT_EQ(str(row, "quant"), "");
  EXPECT_EQ(str(row.value("action").toMap(), "kind"), "download");
  EXPECT_EQ(str(OrvaneViews::catalogueRowFace(*state, state->flows().downloads, noFit), "fit"), "");  // no badge
  // The format follows the variant's engine: "mlx" gives MLX, and "llama.cpp" gave GGUF above.
  EXPECT_EQ(str(OrvaneViews::catalogueRowFace(*state, state->flows().downloads, noFit), "format"), "MLX");
  // The key itself must be absent, so that the view can tell that there is no button to draw.
  EXPECT_FALSE(OrvaneViews::catalogueRowFace(*state, state->flows().downloads, noVariant).contains("action"));
}

TEST_F(ModelFaces, CatalogueSummaryFooterAndOfflineBody) {
  using Kind = OrvaneCore::ModelCapabilities::Kind;
  EXPECT_EQ(OrvaneViews::capabilitySummary({}), "Any capability");
  // These three come out in alphabetical order, whatever order they are given in, unlike the
  // chips, which put Tools before Reasoning.
  EXPECT_EQ(OrvaneViews::capabilitySummary({Kind::coding, Kind::toolCalling, Kind::reasoning}),
            "Coding, Reasoning, Tools");

  // No catalogue: the offline state even with entries, and no footer.
  setCatalogue({entry(model("a", {variant("a", "llama.cpp", 1)}), FitLabel::runsGreat)}, false);
  // This is a copy. The error reaches the state through the set below, while the later edits stay
  // in the copy and are passed straight to catalogueFooter.
  auto catalogue = state->downloads.catalogue();
  catalogue.lastError = CatalogKit::CatalogueError::http(503);
  state->downloads.catalogue.set(catalogue);
  auto face = OrvaneViews::catalogueListFace(*state, state->flows().downloads, CatalogKit::CatalogueFilter::standard());
  EXPECT_EQ(str(face, "body"), "offline");
  EXPECT_EQ(str(face, "footer"), "");

  // A footer needs a catalogue to stand under: with one present, the same HTTP 503 that gave no
  // footer above now gives the full message.
  catalogue.catalogue = CatalogKit::Catalogue{};
  EXPECT_EQ(OrvaneViews::catalogueFooter(catalogue),
            "Couldn't check for new models: Something went wrong: The model catalogue couldn't be updated (HTTP 503).");
  // Being offline is no failure worth a message while there is a catalogue to show.
  catalogue.lastError = CatalogKit::CatalogueError::offline();
  EXPECT_EQ(OrvaneViews::catalogueFooter(catalogue), std::nullopt);

  // The refresh is disabled while a catalogue refresh runs anywhere.
  EXPECT_TRUE(face.value("refreshEnabled").toBool());
  // Begin and end come in pairs; the activity is ended below so that none is left running when the
  // state goes away.
  state->flows().network.beginNetworkActivity(Orvane::NetworkActivity::catalogue);
  EXPECT_FALSE(OrvaneViews::catalogueListFace(*state, state->flows().downloads, {}).value("refreshEnabled").toBool());
  state->flows().network.endNetworkActivity(Orvane::NetworkActivity::catalogue);
}

TEST_F(ModelFaces, SortPersistsAcrossARestart) {
  settings.catalogueSort.set(CatalogKit::CatalogueSort::largest);
  // A second store on the same file stands in for the restart while the first still exists, so the
  // sort must be on disk by the time set returns and not only when the app closes.
  sys::SettingsStore again(home() / "settings.json");
  Orvane::AppSettings restarted(again);
  EXPECT_EQ(restarted.catalogueSort(), CatalogKit::CatalogueSort::largest);
}

TEST_F(ModelFaces, ModelDetailVariantsAndSelection) {
  const auto pick = variant("q4", "llama.cpp", 4'000'000'000);
  const auto q8 = variant("q8", "llama.cpp", 8'000'000'000, "Q8_0");
  // This engine isn't one that the app runs, so the variant must be missing from the picker
  // although the model lists it.
  const auto other = variant("odd", "vllm", 1);
  auto m = model("m", {pick, q8, other});
  m.paramsB = 7.0;
  m.publisher = "Makers";
  m.licence = CatalogKit::Licence{"Apache-2.0", std::nullopt};
  // Empty but present, which must count as absent: the face falls back to the short description
  // and reports it as plain text.
  m.longDescription = "";
  const auto e = entry(m, FitLabel::runsGreat);

  setPower(true);
  // The last argument is the variant the user picked. It is kept by the caller, so the face can
  // ignore it in one mode and honour it in another.
  auto face = OrvaneViews::modelDetailFace(*state, state->flows().downloads, e, std::string("q8"));
  const auto picker = face.value("picker").toList();
  ASSERT_EQ(picker.size(), 2);  // never other engines
  EXPECT_EQ(str(picker[0].toMap(), "title"), "Q4_K_M \u00B7 llama.cpp \u00B7 about 4.0 GB");
  EXPECT_EQ(str(face, "selectedID"), "q8");
  EXPECT_EQ(str(face, "description"), "A model for tests.");  // empty long description
  EXPECT_FALSE(face.value("descriptionIsMarkdown").toBool());
  const auto facts = face.value("facts").toList();
  // The publisher, parameter count and licence set above lead to three facts; the lines below
  // depend on the order.
  ASSERT_EQ(facts.size(), 3);
  EXPECT_EQ(str(facts[1].toMap(), "text"), "7B parameters");
  EXPECT_EQ(str(facts[2].toMap(), "link"), "");  // a licence without an address is plain text
  EXPECT_TRUE(face.contains("breakdown"));
  EXPECT_FALSE(face.contains("removal"));  // not in the library

  // The choice is hidden in beginner mode and comes back in power mode.
  setPower(false);
  face = OrvaneViews::modelDetailFace(*state, state->flows().downloads, e, std::string("q8"));
  // With the choice hidden the face falls back to q4, the model's first variant, and drops the
  // breakdown with the picker.
  EXPECT_EQ(str(face, "selectedID"), "q4");
  EXPECT_TRUE(face.value("picker").toList().isEmpty());
  EXPECT_FALSE(face.contains("breakdown"));
  setPower(true);
  EXPECT_EQ(str(OrvaneViews::modelDetailFace(*state, state->flows().downloads, e, std::string("q8")), "selectedID"),
            "q8");

  // One supported variant: no picker.
  EXPECT_TRUE(OrvaneViews::modelDetailFace(*state, state->flows().downloads,
                                           entry(model("one", {pick}), FitLabel::runsGreat), std::nullopt)
                  .value("picker")
                  .toList()
                  .isEmpty());
  // Without a variant in beginner mode: header and description only.
  setPower(false);
  face = OrvaneViews::modelDetailFace(*state, state->flows().downloads, entry(model("none", {}), std::nullopt),
                                      std::nullopt);
  EXPECT_FALSE(face.value("hasVariant").toBool());
  EXPECT_EQ(str(face, "repoURL"), "");

  EXPECT_EQ(OrvaneViews::parametersText(0.6), "0.6B parameters");
  // 1.25 lies exactly between two shown values and must round up to 1.3; formatting that rounds
  // halves to the even digit would give 1.2.
  EXPECT_EQ(OrvaneViews::parametersText(1.25), "1.3B parameters");
}

// A link picks a variant only if it names this model and a variant that the app can run. Anything
// else gives no choice, so the detail keeps its own selection.
TEST_F(ModelFaces, LinkedVariantsOnlyForThisModelAndItsSupportedVariants) {
  const auto e = entry(model("m", {variant("q4", "llama.cpp", 1), variant("odd", "vllm", 1)}), std::nullopt);
  using Link = OrvaneCore::DeepLinkTarget;
  EXPECT_EQ(OrvaneViews::linkedVariant(Link(Link::Model{"m", "q4"}), e), "q4");
  EXPECT_EQ(OrvaneViews::linkedVariant(Link(Link::Model{"m", "odd"}), e), std::nullopt);
  EXPECT_EQ(OrvaneViews::linkedVariant(Link(Link::Model{"other", "q4"}), e), std::nullopt);
  EXPECT_EQ(OrvaneViews::linkedVariant(Link(Link::Model{"m", std::nullopt}), e), std::nullopt);
  EXPECT_EQ(OrvaneViews::linkedVariant(Link(Link::HuggingFace{"a/b"}), e), std::nullopt);
}

TEST_F(ModelFaces, DetailFitAtTheSettingsContextLimitedToTheModel) {
  auto m = model("m", {variant("q4", "llama.cpp", 4'000'000'000)});
  m.maxContext = 32768;
  setPower(true);
  // Twice what the model allows, so the fit has to be worked out with the smaller of the two,
  // 32768. Memory for a longer context would be counted but could never be used.
  settings.contextTokens.set(65536);
  const auto fit = OrvaneViews::selectedFit(*state, m, m.variants.front());
  // The fit is optional and is dereferenced on the next line, so the test has to stop here without
  // one.
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->contextTokens, 32768);
}

TEST_F(ModelFaces, DetailTightBadgeOnlyInPowerModeAndRemovalButtons) {
  // A size that only just fits this 16 GB machine.
  setPower(true);
  CatalogKit::CatalogueModel m;
  // Looks for the tight size in steps of 100 MB and doesn't fix it, so a change in the memory
  // estimate moves the size and leaves the test valid. If no step is tight, the last model is kept
  // and the ASSERT below ends the test.
  for (std::uint64_t bytes = 6'000'000'000; bytes < 14'000'000'000; bytes += 100'000'000) {
    m = model("m", {variant("q4", "llama.cpp", bytes)});
    const auto fit = OrvaneViews::selectedFit(*state, m, m.variants.front());
    if (fit && fit->result.label == FitLabel::tight) break;
  }
  auto face = OrvaneViews::modelDetailFace(*state, state->flows().downloads, entry(m, std::nullopt), std::nullopt);
  ASSERT_EQ(str(face, "fit"), "tight");
  // A missing download manager disables the button as well, so a tight fit is held to leave it
  // enabled only when there is a manager.
  EXPECT_TRUE(face.value("action").toMap().value("enabled").toBool() || !manager);
  setPower(false);
  face = OrvaneViews::modelDetailFace(*state, state->flows().downloads, entry(m, std::nullopt), std::nullopt);
  EXPECT_EQ(str(face, "fit"), "tooBig");
  // In beginner mode the button follows the badge: the tight fit is treated as too big there too,
  // with the matching reason.
  EXPECT_EQ(str(face.value("action").toMap(), "help"), "This model needs more memory than this computer has.");

  // An MLX variant of a model without an MLX model type: no engine notice.
  auto mlx = model("x", {variant("x-mlx", "mlx", 1'000'000)});
  mlx.architecture = CatalogKit::Architecture{};
  // A GGUF architecture that neither engine lists. It must not count for an MLX variant, which is
  // judged by its MLX model type alone.
  mlx.architecture->ggufArch = "newarch";
  state->models.engineSupport.set(
      CatalogKit::EngineSupport{{{OrvaneCore::EngineID::llamaCpp, {"llama"}}, {OrvaneCore::EngineID::mlx, {"llama"}}}});
  EXPECT_EQ(str(OrvaneViews::modelDetailFace(*state, state->flows().downloads, entry(mlx, std::nullopt), std::nullopt),
                "engineNotice"),
            "");
  // Now the type that MLX goes by is known and isn't in its list, so the notice appears.
  mlx.architecture->mlxModelType = "newtype";
  EXPECT_EQ(str(OrvaneViews::modelDetailFace(*state, state->flows().downloads, entry(mlx, std::nullopt), std::nullopt),
                "engineNotice"),
            "This model needs a newer MLX engine than the one on this computer. Orvane checks for engine updates "
            "daily; you can also check now.");

  // A download inside the models folder is deleted; one elsewhere is removed.
  auto inside = localModel("q4");
  std::filesystem::create_directories(home() / "models" / "m");
  inside.rootPath = (home() / "models" / "m").string();
  inside.source = StorageKit::LibrarySource::download;
  setLibrary({inside});
  face = OrvaneViews::modelDetailFace(*state, state->flows().downloads, entry(m, std::nullopt), std::nullopt);
  EXPECT_EQ(str(face.value("removal").toMap(), "title"), "Delete\u2026");
  // The path and the source change together: a download in the models folder against an imported
  // folder elsewhere. Files that the user keeps somewhere else must only be taken off the list, so
  // the wording differs.
  auto outside = inside;
  outside.rootPath = (home() / "elsewhere").string();
  outside.source = StorageKit::LibrarySource::importFolder;
  setLibrary({outside});
  face = OrvaneViews::modelDetailFace(*state, state->flows().downloads, entry(m, std::nullopt), std::nullopt);
  EXPECT_EQ(str(face.value("removal").toMap(), "title"), "Remove\u2026");
}

TEST(ModelLinks, OnlyWebAddressesAreOpened) {
  EXPECT_TRUE(OrvaneViews::isWebLink("https://huggingface.co/owner/repo"));
  EXPECT_TRUE(OrvaneViews::isWebLink("http://example.org/licence"));
  for (const char* other :
       {"example.org/licence", "file:///etc/passwd", "javascript:alert(1)", "ssh://host/x", "https://", ""})
    EXPECT_FALSE(OrvaneViews::isWebLink(other)) << other;
}

TEST(FitBreakdownFace, RowsSizesAndTheRoughNote) {
  CatalogKit::PreDownloadFit fit;
  fit.contextTokens = 8192;
  fit.kvQuant = OrvaneCore::KVQuant::q8_0;
  // Memory counts in units of 1024, unlike the download sizes: this is 2 * 1024^3 and reads "2.0
  // GB", where units of 1000 would give 2.1.
  fit.result.breakdown.weightsBytes = 2'147'483'648;
  fit.result.breakdown.kvBytes = 536'870'912;
  // Compute and engine memory share one row: 100 MB and 28 MB are shown as 128 MB.
  fit.result.breakdown.computeBytes = 100 << 20;
  fit.result.breakdown.engineBytes = 28 << 20;
  // 150 * 1024^3 bytes. As with downloads, a value from 100 GB on has no decimal.
  fit.result.breakdown.gpuBudgetBytes = 161'061'273'600;
  fit.result.totalBytes = 3'000'000'000;
  auto face = OrvaneViews::fitBreakdownFace(fit);
  const auto rows = face.value("rows").toList();
  ASSERT_EQ(rows.size(), 6);
  EXPECT_EQ(str(rows[0].toMap(), "value"), "2.0 GB");
  EXPECT_EQ(str(rows[1].toMap(), "label"), "Context (8,192 tokens, KV q8_0)");
  EXPECT_EQ(str(rows[1].toMap(), "value"), "512 MB");
  EXPECT_EQ(str(rows[2].toMap(), "value"), "128 MB");
  EXPECT_EQ(str(rows[5].toMap(), "value"), "150 GB");
  EXPECT_EQ(str(face, "roughNote"), "");
  // Only the note depends on this flag; an empty note means that the architecture was known and
  // the numbers stand as they are.
  fit.isRoughEstimate = true;
  EXPECT_EQ(str(OrvaneViews::fitBreakdownFace(fit), "roughNote"),
            "Rough estimate: this model's architecture isn't known yet.");
}

}  // namespace
