// The Hugging Face search and repository views: their rows and notes as
// data, and the browser's searches and repository loads against the local
// test hub (debounced on the manual clock).
#include <ranges>

#include <gtest/gtest.h>

#include <CatalogKit/HFClient.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>

#include <Orvane/Views/models/HFFaces.hpp>
#include <Orvane/Views/models/ModelsScreenModels.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include <support/LoopbackPort.hpp>

#include "ModelsFixture.hpp"
#include "support/TestHub.hpp"

namespace {

using CatalogKit::HFModelSummary;
using CatalogKit::HFRepoDetail;
using CatalogKit::HFSibling;
using std::chrono::hours;

// A missing key gives an empty string, so a comparison with "" holds for an absent entry as well
// as for an empty one.
std::string s(const QVariantMap& map, const char* key) { return map.value(key).toString().toStdString(); }

// Dates, counts and gating keep their defaults; tests that need them set them on the returned
// value.
HFModelSummary summary(std::string id, std::vector<std::string> tags = {}) {
  HFModelSummary repo;
  repo.id = std::move(id);
  repo.tags = std::move(tags);
  return repo;
}

// Each file is a path, a size that may be unknown (std::nullopt) and a third field left empty
// here.
HFRepoDetail detail(std::string id, std::vector<HFSibling> files) {
  HFRepoDetail d;
  d.id = std::move(id);
  d.siblings = std::move(files);
  return d;
}

// The facts of a group row as one line.
std::string facts(const QVariantMap& row) {
  // The facts keep their order, so tests can compare the start of the line as well as search in
  // it.
  std::string line;
  for (const auto& fact : row.value("facts").toList()) {
    if (!line.empty()) line += " | ";
    line += s(fact.toMap(), "text");
  }
  return line;
}

class HFFaces : public ModelsTest::Fixture {
 protected:
  HFFaces() { make(false); }
  // Builds the whole repository face but returns only its group rows; tests of the header notes
  // call hfRepoFace themselves.
  QVariantList groups(const HFRepoDetail& d, bool mlx = false) {
    return OrvaneViews::hfRepoFace(*state, state->flows().downloads, d.id, mlx, d, std::nullopt)
        .value("groups")
        .toList();
  }
};

TEST(HFSearchRow, DatesCountsChipAndTooltip) {
  // The same instant is passed to each call, so the relative texts do not shift while the test
  // runs.
  const auto now = std::chrono::system_clock::now();
  auto repo = summary("owner/Chat-1.5B-GGUF");
  EXPECT_EQ(OrvaneViews::hfDatesText(repo, now), std::nullopt);
  repo.createdAt = now - hours(24 * 3);
  EXPECT_EQ(OrvaneViews::hfDatesText(repo, now), "Released 3 days ago");
  repo.lastModified = *repo.createdAt + std::chrono::seconds(86'400);  // exactly a day: left out
  EXPECT_EQ(OrvaneViews::hfDatesText(repo, now), "Released 3 days ago");
  // Created 72 hours ago and changed 30 hours ago: the gap is 42 hours, more than a day, so the
  // update is now mentioned.
  repo.lastModified = now - hours(30);
  EXPECT_EQ(OrvaneViews::hfDatesText(repo, now), "Released 3 days ago \u00B7 updated yesterday");
  // Without a release date the update stands alone and takes the capital letter.
  repo.createdAt.reset();
  repo.lastModified = now + hours(2);  // the future reads as now
  EXPECT_EQ(OrvaneViews::hfDatesText(repo, now), "Updated now");

  repo.downloads = 1;
  repo.likes = 1;
  const auto hardware = HardwareKit::HardwareSnapshot::reference(16, std::nullopt, 8);
  auto row = OrvaneViews::hfSearchRowFace(repo, false, &hardware, now);
  EXPECT_EQ(s(row, "counts"), "1 downloads \u00B7 1 likes");
  // The size comes from the "1.5B" in the repository name, as no other size is given here.
  EXPECT_EQ(s(row, "smallNote"), "Small for coding");
  EXPECT_FALSE(row.value("gated").toBool());
  EXPECT_EQ(s(row, "fitTooltip"),
            "Rough estimate for the Q4_K_M file on this computer. Open the repo for an exact fit per file.");
  // The second argument switches to MLX, where the estimate rests on the repository's weights
  // instead of one Q4_K_M file.
  EXPECT_NE(s(OrvaneViews::hfSearchRowFace(repo, true, &hardware, now), "fitTooltip").find("repo's weights"),
            std::string::npos);
  // No count in the name and no weight sizes: no badge.
  EXPECT_EQ(s(OrvaneViews::hfSearchRowFace(summary("owner/chat"), true, &hardware, now), "fit"), "");

  // 3.5B is already too large for the note that 1.5B gets.
  EXPECT_EQ(s(OrvaneViews::hfSearchRowFace(summary("owner/Chat-3.5B"), false, &hardware, now), "smallNote"), "");
  // All of these carry 1.5B and would count as small by size. A tag, or a word in the name such as
  // "bge", "whisper" or "rerank", marks them as not for chat and suppresses the note.
  for (const auto& nonChat : {summary("owner/small-1.5B", {"sentence-similarity"}), summary("owner/bge-1.5B"),
                              summary("owner/whisper-1.5B"), summary("owner/pic-1.5B", {"text-to-image"}),
                              summary("owner/tr-1.5B", {"translation"}), summary("owner/rerank-1.5B")})
    EXPECT_EQ(s(OrvaneViews::hfSearchRowFace(nonChat, false, &hardware, now), "smallNote"), "") << nonChat.id;
  // Both kinds of gate show the same flag; the ungated row above has it false.
  for (const auto gate : {CatalogKit::HFGated::automatic, CatalogKit::HFGated::manual}) {
    auto gated = summary("owner/g");
    gated.gated = gate;
    EXPECT_TRUE(OrvaneViews::hfSearchRowFace(gated, false, &hardware, now).value("gated").toBool());
  }
  // Only a truly empty query gets the general title. Spaces are quoted as typed, not trimmed.
  EXPECT_EQ(OrvaneViews::hfEmptyTitle(""), "No models found");
  EXPECT_EQ(OrvaneViews::hfEmptyTitle("  "), "No results for \u201C  \u201D");
}

TEST_F(HFFaces, GGUFGroupsWithTheirProjector) {
  // The larger model is listed first, so the row order below shows sorting by size and not the
  // order of the repository. The projector and the README form no rows of their own, which leaves
  // two.
  const auto d = detail("owner/m-GGUF", {{"m-Q8_0.gguf", 7'700'000'000, {}},
                                         {"m-Q4_K_M.gguf", 4'100'000'000, {}},
                                         {"mmproj-m-F16.gguf", 600'000'000, {}},
                                         {"README.md", 10, {}}});
  const auto face = OrvaneViews::hfRepoFace(*state, state->flows().downloads, d.id, false, d, std::nullopt);
  const auto rows = face.value("groups").toList();
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(s(rows[0].toMap(), "name"), "m-Q4_K_M.gguf");
  EXPECT_EQ(s(face, "projectorNote"), "Vision projector mmproj-m-F16.gguf (600 MB) is downloaded with the model.");
  // The projector goes with each choice, whichever quantisation is picked, and the variant's id is
  // built from the repository id and the group id.
  for (const auto& choice : OrvaneViews::hfGroupChoices(*state, d.id, false, d, std::nullopt)) {
    ASSERT_TRUE(choice.variant.mmproj);
    EXPECT_EQ(choice.variant.mmproj->path, "mmproj-m-F16.gguf");
    EXPECT_EQ(choice.variant.id, "hf:owner/m-GGUF/" + choice.group.id);
  }
  EXPECT_NE(facts(rows[0].toMap()).find("rough estimate"), std::string::npos);  // no config.json
  EXPECT_TRUE(rows[0].toMap().contains("action"));

  // BF16 is preferred over Q8_0; untagged ones go by the smallest known size.
  auto tagged = detail("o/t", {{"a.gguf", 1, {}}, {"mmproj-Q8_0.gguf", 5, {}}, {"mmproj-BF16.gguf", 9, {}}});
  // The BF16 file is listed last and is the larger one, 9 against 5, so the tag decides before
  // size or position.
  EXPECT_NE(
      s(OrvaneViews::hfRepoFace(*state, state->flows().downloads, "o/t", false, tagged, std::nullopt), "projectorNote")
          .find("BF16"),
      std::string::npos);
  auto untagged = detail("o/u", {{"a.gguf", 1, {}},
                                 {"mmproj-x.gguf", std::nullopt, {}},
                                 {"mmproj-big.gguf", 9, {}},
                                 {"mmproj-small.gguf", 3, {}}});
  // The file of unknown size comes first in the list but is passed over; of the known sizes, 3
  // wins over 9.
  EXPECT_NE(s(OrvaneViews::hfRepoFace(*state, state->flows().downloads, "o/u", false, untagged, std::nullopt),
              "projectorNote")
                .find("mmproj-small.gguf"),
            std::string::npos);

  // Projectors alone: no groups, the note stays.
  const auto only = detail("o/p", {{"mmproj-F16.gguf", 1, {}}});
  const auto onlyFace = OrvaneViews::hfRepoFace(*state, state->flows().downloads, "o/p", false, only, std::nullopt);
  EXPECT_EQ(s(onlyFace, "emptyText"), "No GGUF model files in this repository.");
  EXPECT_NE(s(onlyFace, "projectorNote"), "");
}

TEST_F(HFFaces, SplitsSnapshotsSizesAndOrder) {
  auto rows =
      groups(detail("o/s", {{"x-00001-of-00003.gguf", 100'000'000, {}}, {"x-00003-of-00003.gguf", 100'000'000, {}}}));
  // Parts with the same stem and total fold into one group named by the stem. With part 2 of 3
  // absent the group is still listed, but it offers no action.
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(s(rows[0].toMap(), "name"), "x");
  EXPECT_NE(facts(rows[0].toMap()).find("2 parts | incomplete split"), std::string::npos);
  EXPECT_FALSE(rows[0].toMap().contains("action"));

  rows = groups(detail("o/s", {{"x-00001-of-00003.gguf", 450'000'000, {}},
                               {"x-00002-of-00003.gguf", 450'000'000, {}},
                               {"x-00003-of-00003.gguf", 50'000'000, {}}}));
  // The parts are summed: 450 + 450 + 50 = 950 MB. The prefix of 14 characters ends inside the
  // word "parts".
  EXPECT_EQ(facts(rows[0].toMap()).substr(0, 14), "950 MB | 3 par");
  EXPECT_TRUE(rows[0].toMap().contains("action"));

  // Equal sizes by id; the size texts.
  rows = groups(detail(
      "o/e", {{"b.gguf", 4'370'000'000, {}}, {"a.gguf", 4'370'000'000, {}}, {"c-Q2_K.gguf", 123'400'000'000, {}}}));
  // b.gguf is listed before a.gguf at the same size, so a.gguf coming first shows the tie broken
  // by id. Sizes below 100 GB here keep one decimal (4.37 becomes 4.4), while 123.4 is shown as
  // 123.
  ASSERT_EQ(rows.size(), 3);
  EXPECT_EQ(s(rows[0].toMap(), "name"), "a.gguf");
  EXPECT_EQ(facts(rows[0].toMap()).substr(0, 6), "4.4 GB");
  // A quantisation tag found in the name leads the line; a.gguf has none, so its line begins with
  // the size.
  EXPECT_EQ(facts(rows[2].toMap()).substr(0, 16), "Q2_K | 123 GB | ");

  // MLX: one snapshot without .gitattributes and README.md.
  auto mlx = detail("owner/Tiny-MLX", {{"config.json", 1000, {}},
                                       {"model.safetensors", 1'000'000, {}},
                                       {".gitattributes", 5, {}},
                                       {"README.md", 5, {}}});
  // The 4 here gives the "4bit" fact, since neither the repository name nor the file names mention
  // bits.
  mlx.config = HFRepoDetail::ConfigSummary{"llama", 4};
  rows = groups(mlx, true);
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(s(rows[0].toMap(), "name"), "Tiny-MLX");
  // The prefix is counted in UTF-8 bytes: 27 characters, of which the middle dot takes two bytes,
  // make 28. The size is 1,001,000 bytes, shown as 1 MB, and two of the four files are counted.
  EXPECT_EQ(facts(rows[0].toMap()).substr(0, 28), "4bit | 1 MB | MLX \u00B7 2 files");
  EXPECT_TRUE(rows[0].toMap().contains("action"));
  rows = groups(detail("owner/Cfg", {{"config.json", 1000, {}}}), true);
  // A config.json without weights still makes a row, but one that cannot be acted on. With neither
  // file, as in the next check, there is no row and the empty text explains why.
  EXPECT_NE(facts(rows[0].toMap()).find("incomplete snapshot"), std::string::npos);
  EXPECT_FALSE(rows[0].toMap().contains("action"));
  EXPECT_EQ(s(OrvaneViews::hfRepoFace(*state, state->flows().downloads, "o/n", true, detail("o/n", {{"a.txt", 1, {}}}),
                                      std::nullopt),
              "emptyText"),
            "No MLX weights (config.json and .safetensors) in this repository.");
}

TEST_F(HFFaces, HeaderNotesAndTheSmallChip) {
  // The name says 1B while the GGUF facts set below say 7 billion, so the two sources disagree on
  // purpose: the facts must win and the small note must stay away.
  auto d = detail("owner/Chat-1B-GGUF", {{"a.gguf", 900'000'000, {}}});
  d.licence = "mit";
  d.licenceLink = "example.org/licence";  // no scheme: plain text
  d.gguf = HFRepoDetail::GGUFSummary{7'000'000'000, "newarch", 131072};
  auto face = OrvaneViews::hfRepoFace(*state, state->flows().downloads, d.id, false, d, std::nullopt);
  EXPECT_EQ(s(face, "licenceLink"), "");
  EXPECT_EQ(s(face, "maxContext"), "131,072 max context");
  EXPECT_EQ(s(face, "gatedNote"), "");
  EXPECT_EQ(s(face, "engineNote"), "");                                     // nothing known of the engine
  EXPECT_EQ(s(face.value("groups").toList()[0].toMap(), "smallNote"), "");  // 7B by the GGUF facts
  EXPECT_NE(facts(face.value("groups").toList()[0].toMap()).find(" ctx"), std::string::npos);

  // With the total gone, the count in the name is used again, and 1.5B brings the small note back.
  d.gguf->total.reset();
  d.id = "owner/Chat-1.5B-GGUF";
  d.gated = CatalogKit::HFGated::manual;
  d.licenceLink = "https://example.org/licence";
  // Engine support is now known and lists only "llama" for llama.cpp, so "newarch" counts as
  // unsupported. This yields the engine note and turns the row's action into an engine update;
  // while support was unknown, neither claim was made.
  state->models.engineSupport.set(CatalogKit::EngineSupport{{{OrvaneCore::EngineID::llamaCpp, {"llama"}}}});
  face = OrvaneViews::hfRepoFace(*state, state->flows().downloads, d.id, false, d, std::nullopt);
  EXPECT_EQ(s(face, "licenceLink"), "https://example.org/licence");
  EXPECT_EQ(s(face, "gatedNote"),
            "Gated model: accept its licence on Hugging Face and add a token in Settings \u2192 Hugging Face.");
  EXPECT_EQ(s(face, "engineNote"), "This model's architecture (newarch) needs a newer llama.cpp engine.");
  const auto row = face.value("groups").toList()[0].toMap();
  EXPECT_EQ(s(row, "smallNote"), "Small for coding");
  EXPECT_EQ(s(row.value("action").toMap(), "kind"), "engineUpdate");
  // The tag rule of the search rows holds on the repository page too: the size is unchanged, only
  // the tag removes the note.
  d.tags = {"sentence-similarity"};
  face = OrvaneViews::hfRepoFace(*state, state->flows().downloads, d.id, false, d, std::nullopt);
  EXPECT_EQ(s(face.value("groups").toList()[0].toMap(), "smallNote"), "");
}

// ---- The browser against the hub.

std::string searchJSON(const std::vector<std::string>& ids) {
  // A length above 1 means something already follows the opening bracket, so a comma is due. No
  // ids give "[]". The ids are inserted unescaped and must not contain quotes or backslashes.
  std::string json = "[";
  for (const auto& id : ids)
    json += (json.size() > 1 ? "," : "") + std::string(R"({"id": ")") + id + R"(", "downloads": 10, "likes": 2})";
  return json + "]";
}

// Sets up a browser on fresh state against the test hub. Tests script the hub's replies, act on
// the browser, then pump the event loop until the outcome shows. Two times are in play: the
// debounce follows the manual clock and moves only through clock.advance, while network replies
// need real time in pump.
class HFBrowse : public ModelsTest::Fixture {
 protected:
  HFBrowse() {
    // The hub is shared between tests, so scripted replies and recorded requests are both cleared;
    // searches() counts from the start of the record.
    ModelsTest::hub().reset();
    ModelsTest::hub().clearRequests();
    make(false);
    browser = std::make_unique<OrvaneViews::HFBrowseModel>(*state, state->flows().network, state->flows().catalogue,
                                                           state->flows().loading, state->flows().engines,
                                                           state->flows().downloads);
  }
  // In-flight requests hold the root state until they end.
  ~HFBrowse() override {
    // The order matters. A second on the clock takes a pending debounced search past its 400 ms,
    // so that it starts now and idle() can wait for it. Only then is the browser released, and a
    // last short run of the event loop lets remaining callbacks finish while the state still
    // exists.
    ModelsTest::hub().reset();
    clock.advance(std::chrono::seconds(1));
    pump([&] { return idle(); });
    browser.reset();
    pump([] { return false; }, 50);
  }
  // The path must match in full, so loads of a single repository under /api/models/ are not
  // counted.
  std::size_t searches() const {
    std::size_t n = 0;
    for (const auto& seen : ModelsTest::hub().requests()) n += seen.path == "/api/models";
    return n;
  }
  // Reads the newest search first and tells three cases apart: the term, std::nullopt when that
  // search carried no term, and "none" when no search was recorded.
  std::optional<std::string> lastSearchTerm() const {
    for (const auto& seen : std::views::reverse(ModelsTest::hub().requests()))
      if (seen.path == "/api/models") {
        for (const auto& [name, value] : seen.query)
          if (name == "search") return value;
        return std::nullopt;
      }
    return "none";
  }
  // Tests pair this with a hub count or a result, because the hub records a request before the
  // browser has handled the answer.
  bool idle() { return state->downloads.networkActivity().empty(); }
  std::unique_ptr<OrvaneViews::HFBrowseModel> browser;
};

TEST_F(HFBrowse, FirstAppearanceSearchesOnceAndTypingIsDebounced) {
  ModelsTest::hub().setSearchReply(searchJSON({"owner/A-GGUF", "owner/B-GGUF"}));
  browser->appear();
  ASSERT_TRUE(pump([&] { return browser->results().size() == 2; }));
  const auto first = ModelsTest::hub().requests().back();
  // The order of the query parameters is part of the check: the filter comes first, then the sort.
  // The MLX check in a later test relies on the same positions.
  EXPECT_EQ(first.query.at(0), (std::pair<std::string, std::string>{"filter", "gguf"}));
  EXPECT_EQ(first.query.at(1), (std::pair<std::string, std::string>{"sort", "downloads"}));
  browser->appear();  // results there already: no search
  // A condition that never holds makes pump run its full time, giving an unwanted second search
  // the chance to appear.
  pump([] { return false; }, 100);
  EXPECT_EQ(searches(), 1u);

  // Five quick keystrokes: one call, 400 ms after the last.
  for (const char* typed : {"q", "qw", "qwe", "qwen", "qwen3"}) {
    // Each keystroke is followed by 100 ms on the manual clock, less than the delay, so each
    // restarts the wait. The 500 ms in total would be enough for a search if the wait ran from the
    // first key.
    browser->setQuery(typed);
    pump([] { return false; }, 20);
    clock.advance(std::chrono::milliseconds(100));
  }
  pump([] { return false; }, 100);
  EXPECT_EQ(searches(), 1u);
  // The last key is already 100 ms old, so 300 more complete the 400.
  clock.advance(std::chrono::milliseconds(300));
  ASSERT_TRUE(pump([&] { return searches() == 2u && idle(); }));
  EXPECT_EQ(lastSearchTerm(), "qwen3");
  // The browser's own count agrees with the hub: one search from the first appearance, one from
  // typing.
  EXPECT_EQ(browser->searchesSent(), 2);

  // Return right after typing searches at once and cancels the pending one.
  browser->setQuery("llama");
  browser->submit();
  ASSERT_TRUE(pump([&] { return searches() == 3u && idle(); }));
  // Longer than the 400 ms delay, so a typed search that was still pending would fire here and
  // raise the count to 4.
  clock.advance(std::chrono::milliseconds(500));
  pump([] { return false; }, 100);
  EXPECT_EQ(searches(), 3u);
}

TEST_F(HFBrowse, EmptyStatesSpacesFormatAndSort) {
  ModelsTest::hub().setSearchReply("[]");
  // The spaces are treated differently in two places: the request leaves the term out, while the
  // empty title quotes them unchanged.
  browser->setQuery("   ");
  browser->submit();
  ASSERT_TRUE(pump([&] { return searches() == 1u && idle(); }));
  EXPECT_EQ(lastSearchTerm(), std::nullopt);  // no search term for spaces
  ASSERT_TRUE(pump([&] { return !browser->emptyTitle().isEmpty(); }));
  EXPECT_EQ(browser->emptyTitle().toStdString(), "No results for \u201C   \u201D");
  // Hidden while any Hugging Face request runs.
  state->flows().network.beginNetworkActivity(Orvane::NetworkActivity::huggingFace);
  EXPECT_TRUE(browser->emptyTitle().isEmpty());
  state->flows().network.endNetworkActivity(Orvane::NetworkActivity::huggingFace);

  // Without the MLX engine no format picker and GGUF in the placeholder.
  EXPECT_FALSE(browser->showsFormatPicker());
  EXPECT_EQ(browser->placeholder().toStdString(), "Search GGUF models on Hugging Face");

  ModelsTest::hub().setSearchReply(searchJSON({"owner/A"}));
  browser->submit();
  ASSERT_TRUE(pump([&] { return browser->results().size() == 1; }));
  browser->select("owner/A");
  // Another sort keeps the list and the selection until the answer.
  ModelsTest::hub().setDelay(std::chrono::milliseconds(300));
  // The hub's delay keeps the answer away while the next two checks look at the old list and
  // selection. Sort 2 is sent as "lastModified", as the request check at the end shows.
  browser->setSort(2);
  EXPECT_EQ(browser->results().size(), 1);
  EXPECT_EQ(browser->selection().toStdString(), "owner/A");
  // MLX empties list and selection at once, then searches.
  browser->setFormat("mlx");
  EXPECT_TRUE(browser->results().isEmpty());
  EXPECT_TRUE(browser->selection().isEmpty());
  // The list was just emptied, so one result can only come from a new answer.
  ASSERT_TRUE(pump([&] { return browser->results().size() == 1 && idle(); }));
  // Requests arrive in any order over their connections: look for it.
  bool sawMLX = false;
  // Filter and sort must match within the same request, which shows that the change of format kept
  // the chosen sort. The size check guards the two index accesses.
  for (const auto& seen : ModelsTest::hub().requests())
    sawMLX = sawMLX || (seen.path == "/api/models" && seen.query.size() > 1 &&
                        seen.query[0] == std::pair<std::string, std::string>{"filter", "mlx"} &&
                        seen.query[1] == std::pair<std::string, std::string>{"sort", "lastModified"});
  EXPECT_TRUE(sawMLX);
}

TEST_F(HFBrowse, FailuresAreReplacedBySuccessAndNeverShownForACancelledSearch) {
  // The "error" field of the JSON body becomes the message, behind a fixed prefix.
  ModelsTest::hub().setFault("/api/models", {500, R"({"error": "busy"})", "application/json"});
  browser->submit();
  ASSERT_TRUE(pump([&] { return !browser->error().isEmpty(); }));
  EXPECT_EQ(browser->error().toStdString(), "Hugging Face said: busy");

  // A slow failing search superseded by a good one never shows its error.
  ModelsTest::hub().reset();
  ModelsTest::hub().setSearchReply(searchJSON({"owner/A"}));
  browser->submit();
  // Waiting for idle as well as for the result ends this search completely, so the slow one below
  // starts with no error and no request open.
  ASSERT_TRUE(pump([&] { return browser->error().isEmpty() && browser->results().size() == 1 && idle(); }));
  ModelsTest::hub().setDelay(std::chrono::milliseconds(400));
  ModelsTest::hub().setFault("/api/models", {500, R"({"error": "late"})", "application/json"});
  browser->submit();
  // Lets the slow search leave before the hub is set up anew for the good one.
  pump([] { return false; }, 50);
  ModelsTest::hub().reset();
  ModelsTest::hub().setSearchReply(searchJSON({"owner/B"}));
  browser->submit();
  ASSERT_TRUE(pump([&] {
    // The id is checked because the earlier list with owner/A also had one entry.
    return idle() && browser->results().size() == 1 &&
           browser->results()[0].toMap().value("id").toString() == "owner/B";
  }));
  // Outlasts the 400 ms delay of the failing answer, so a late error would have time to show.
  pump([] { return false; }, 500);
  EXPECT_TRUE(browser->error().isEmpty());
}

// A search the computer cannot send (no route, nobody listening: what an
// offline computer meets) says so, on the first appearance too.
TEST_F(HFBrowse, AnOfflineSearchSaysTheComputerIsOfflineNotThatNothingMatched) {
  // The browser was built on references into the state, so it must go before make() sets up
  // another one. The new address uses a free loopback port, where connections are refused, and the
  // browser is then built again on the new flows.
  browser.reset();
  make(false, "http://127.0.0.1:" + std::to_string(TestSupport::freeLoopbackPort()));
  browser = std::make_unique<OrvaneViews::HFBrowseModel>(*state, state->flows().network, state->flows().catalogue,
                                                         state->flows().loading, state->flows().engines,
                                                         state->flows().downloads);
  browser->appear();
  ASSERT_TRUE(pump([&] { return !browser->error().isEmpty() && idle(); }));
  EXPECT_EQ(browser->error().toStdString(),
            "The search failed because this computer is offline. Connect to the internet and try again.");
  // The list is empty here as well, but the error takes precedence over the empty title.
  EXPECT_EQ(browser->emptyTitle().toStdString(), "") << "not \"No models found\"";
}

TEST_F(HFBrowse, RepositoryLinkLoadsFailsAndTriesAgain) {
  // The search finds nothing on purpose: the linked repository must load from its id alone,
  // without appearing in the results.
  ModelsTest::hub().setSearchReply("[]");
  ModelsTest::hub().setRepoDetail("owner/known", testsupport::HubFixtures::repoDetailReply("owner/known"));
  state->links.deepLinkTarget.set(OrvaneCore::DeepLinkTarget(OrvaneCore::DeepLinkTarget::HuggingFace{"owner/known"}));
  // Applying the link fills the query and the selection, clears the target so that it is not used
  // twice, and starts the load at once; "loading" is visible before the event loop runs.
  ASSERT_TRUE(browser->applyDeepLink());
  EXPECT_EQ(browser->query().toStdString(), "owner/known");
  EXPECT_EQ(browser->selection().toStdString(), "owner/known");
  EXPECT_FALSE(state->links.deepLinkTarget());
  EXPECT_EQ(browser->repoState().toStdString(), "loading");
  ASSERT_TRUE(pump([&] { return browser->repoState() == "shown" && idle(); }));
  EXPECT_EQ(browser->repo().value("groups").toList().size(), 2);
  EXPECT_EQ(lastSearchTerm().value_or(""), "owner/known");

  struct Case {
    int status;
    const char* text;
  };
  for (const auto& [status, text] :
       {Case{401,
             "owner/gated needs you to accept its licence on Hugging Face and add a Hugging Face token in "
             "Settings."},
        Case{404, "Hugging Face said: owner/gated was not found on Hugging Face."}}) {
    ModelsTest::hub().reset();
    ModelsTest::hub().setFault("/api/models/owner/gated", {status, "{}", "application/json"});
    // In the second round owner/gated is still selected from the first. Going by way of another
    // repository makes its selection a real change, so it is loaded again under the new status.
    browser->select("owner/other");
    browser->select("owner/gated");
    ASSERT_TRUE(pump([&] { return browser->repoState() == "failed" && idle(); }));
    EXPECT_EQ(browser->repoError().toStdString(), text);
  }
  ModelsTest::hub().setDelay(std::chrono::milliseconds(200));
  // The 404 of the last case is still set, so the retry fails as well. Seeing "loading" first
  // shows that the later "failed" belongs to the new attempt and is not left over.
  browser->retryRepository();
  EXPECT_EQ(browser->repoState().toStdString(), "loading");  // "Try Again" shows progress
  ASSERT_TRUE(pump([&] { return browser->repoState() == "failed" && idle(); }));
}

}  // namespace
