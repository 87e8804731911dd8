// Document search for a turn: the budget and size limit, the choice of the
// embedding model, the late progress rule, and with real components (a chat
// store on a SQLite file, the real engine manager starting the real helper
// on a tiny BERT embedding folder, the fit on a reference machine) the
// loading, reuse, indexing, refusals and the failure path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ChatKit/store/ChatStore.hpp>
#include <FitKit/FitEstimator.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>

#include <Orvane/state/ModelFileInfo.hpp>
#include <Orvane/chat/DocumentSearch.hpp>

#include "../EngineKit/PidNamespace.hpp"
#include "ChatFlowFixture.hpp"
#include "StorageKit/ModelFixtures.hpp"
#include "support/EmbeddingFolders.hpp"
#include "support/PictureFiles.hpp"

namespace documentsearchtest {
namespace {

using namespace chatflowtest;
using Orvane::DocumentIndexProgress;
using OrvaneCore::ModelFormat;
using testing::HasSubstr;
using testing::Not;

// Tail of the log line written when an embedding model is refused. The last test puts the model's
// display name in front of it, so the wording must match the log exactly.
constexpr std::string_view noFitLine = " can't be loaded next to the chat model; using keywords";

std::shared_ptr<const HardwareKit::HardwareSnapshot> referenceMachine() {
  // A fixed machine instead of the host's own, so that the fit decision comes out the same
  // wherever the tests run.
  return std::make_shared<HardwareKit::HardwareSnapshot>(HardwareKit::HardwareSnapshot::reference(16, std::nullopt, 8));
}

// Builds a library entry without touching the disk. The engine follows from the format, and chat
// is the opposite of embeddings, so passing false gives a plain chat model.
StorageKit::LocalModel libraryModel(const std::string& id, const std::string& name, ModelFormat format,
                                    const fs::path& root, bool embeddings = true) {
  StorageKit::LocalModel m;
  m.id = id;
  m.displayName = name;
  m.format = format;
  m.engine = format == ModelFormat::mlx ? OrvaneCore::EngineID::mlx : OrvaneCore::EngineID::llamaCpp;
  m.rootPath = root.string();
  m.capabilities.embeddings = embeddings;
  m.capabilities.chat = !embeddings;
  return m;
}

// A tiny BERT folder whose 1200 positions hold a whole passage of 1000
// characters (the byte-level tokenizer gives about a token a byte).
fs::path bertFolder(const fs::path& folder, nlohmann::json extra = nlohmann::json::object()) {
  TestSupport::TinyEmbeddingFolder options;
  options.maxPositions = 1200;
  // Extra keys go into the folder's config; the reranker test uses this to name another
  // architecture.
  options.extraConfig = std::move(extra);
  TestSupport::writeTinyEmbeddingFolder(folder, options);
  return folder;
}

// Text of exactly `count` characters, varied so that the passages differ.
std::string textOf(std::size_t count, int seed = 0) {
  // The loop overshoots by up to one sentence and resize cuts back to the exact length. Exactness
  // matters because tests sit one character on either side of the size limit, and the text is
  // plain ASCII, so bytes equal characters.
  std::string text;
  for (int i = 0; text.size() < count; ++i)
    text += "Paragraph " + std::to_string(seed) + "." + std::to_string(i) + " tells about harbours and ships. ";
  text.resize(count);
  return text;
}

// Chat fixture on the reference machine that also records the indexing progress. The observer
// filters by property name and stores the value current at that moment, so a cleared progress is
// recorded as nullopt too.
struct SearchFixture : ChatFlowFixture {
  explicit SearchFixture(bool withHelper) : ChatFlowFixture(withHelper, false, referenceMachine()) {
    progressToken = state->registrar().observe([this](std::string_view p) {
      if (p == "documentIndexProgress") shown.push_back(state->composer.documentIndexProgress());
    });
  }
  Orvane::ObservationRegistrar::Token progressToken;
  // Each announced value of the progress, read once the write is done.
  std::vector<std::optional<DocumentIndexProgress>> shown;

  // The thread is created in the store but not selected; prepare gets its id directly.
  UUID newThread() { return store->createThread(false, std::nullopt, std::nullopt, "Docs").id; }
  // Writes a source file and imports it into the thread. The returned record is the one to pass to
  // fresh, since the index belongs to the stored attachment and not to the source file.
  ChatKit::StoredAttachment attach(const UUID& thread, const std::string& name, const std::string& text) {
    const fs::path file = folder.path() / "sources" / name;
    TestSupport::writeTextFile(file, text);
    return store->importAttachment(file, thread).attachment;
  }
  ChatKit::StoredAttachment attachPicture(const UUID& thread) {
    const fs::path file = folder.path() / "sources" / "photo.png";
    const auto png = TestSupport::pngFile(4, 4);
    // An ofstream does not create missing folders, and no text file may have been attached before.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
    return store->importAttachment(file, thread).attachment;
  }
  // MLX models count as candidates only once their engine reports embeddings, so tests with BERT
  // folders must call this before preparing a search.
  void allowMLXEmbeddings() {
    state->models.engineCapabilities.set(
        {{OrvaneCore::EngineID::mlx, EngineKit::EngineCapabilities{EngineKit::EngineCapabilities::embeddings}}});
  }
  Orvane::DocumentRetrieval prepare(const UUID& thread) {
    return value(state->flows().chat.prepareDocumentSearch(thread));
  }
  // Asks the engine itself, not the state's list, so a check on it shows what is really loaded. It
  // blocks until the engine has answered.
  std::vector<EngineKit::LoadedModel> engineModels() {
    return conc::spawn(conc::globalExecutor(), engine->loadedModels()).get();
  }
  // What the engine events would tell the state.
  void syncLoadedModels() { state->models.loadedModels.set(engineModels()); }
  // Freshness is kept per model: vectors made with one model do not make the document current for
  // another.
  bool fresh(const ChatKit::StoredAttachment& a, const std::string& model) { return store->hasFreshVectors(a, model); }
  std::string logText() const { return log.readBack(); }
};

// Only the suite set-up is shared. The SearchFixture is built inside the test bodies instead, so
// that it comes after ORVANE_IN_PID_NAMESPACE().
class DocumentSearchWithHelper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { http::Client warmUp; }
};

TEST(DocumentSearchRules, BudgetAndSizeLimitFollowTheContext) {
  struct Case {
    std::int64_t context;
    std::int64_t budget;
    std::int64_t limit;
  };
  // The expected budgets fit 2.1 characters a token, rounded down, with a minimum of 2000: 8192
  // tokens give 17203.2, so 17203, while 512 tokens give 1075 and are raised to 2000. The limit is
  // half the budget, again at least 2000: 17203 gives 8601, and 4002 gives 2001. The rows from
  // 1904 to 1906 sit where the limit leaves its minimum.
  for (const auto& c : std::vector<Case>{{8192, 17203, 8601},
                                         {512, 2000, 2000},
                                         {1000, 2100, 2000},
                                         {1904, 3998, 2000},
                                         {1905, 4000, 2000},
                                         {1906, 4002, 2001}}) {
    SCOPED_TRACE(c.context);
    const auto budget = ChatKit::RetrievalContext::forContextTokens(c.context).budgetCharacters;
    EXPECT_EQ(budget, c.budget);
    EXPECT_EQ(Orvane::DocumentSearch::sizeLimit(budget), c.limit);
  }

  // The context comes from the chat model, else the inspected model, else 8192.
  ChatFlowFixture f;
  EXPECT_EQ(f.state->flows().chat.baseRetrievalContext().budgetCharacters, 17203);
  EXPECT_FALSE(f.state->flows().chat.baseRetrievalContext().embedder);
  Orvane::InspectedModel inspected;
  inspected.contextTokens = 1000;
  f.state->models.inspected.set(inspected);
  EXPECT_EQ(f.state->flows().chat.baseRetrievalContext().budgetCharacters, 2100);
  EngineKit::LoadedModel chat;
  chat.request.modelID = OrvaneCore::OrvaneModelID("chat");
  chat.request.contextLength = 512;
  // Starts as a copy of the chat model and differs in id, context and the embeddingsOnly flag. If
  // its 4096 tokens were counted by mistake, the budget would be 8601.
  EngineKit::LoadedModel embedder = chat;
  embedder.request.modelID = OrvaneCore::OrvaneModelID("embedder");
  embedder.request.contextLength = 4096;
  embedder.request.embeddingsOnly = true;
  f.state->models.loadedModels.set({embedder});
  EXPECT_EQ(f.state->flows().chat.baseRetrievalContext().budgetCharacters, 2100);  // an embedder is no chat model
  f.state->models.loadedModels.set({chat, embedder});
  // The chat model's 512 tokens now win over the inspected 1000: the budget drops from 2100 to the
  // minimum of 2000.
  EXPECT_EQ(f.state->flows().chat.baseRetrievalContext().budgetCharacters, 2000);
}

TEST(DocumentSearchRules, CandidatesAndTheChosenModel) {
  ChatFlowFixture f;
  auto& s = *f.state;
  // Declares no embeddings capability and still has to qualify, unlike the equally undeclared chat
  // model below; the telling difference is its display name.
  const auto gguf = libraryModel("g-named", "Nomic Embed Text", ModelFormat::gguf, "/m/a.gguf", false);
  const auto ggufCapable = libraryModel("g-capable", "bge small", ModelFormat::gguf, "/m/b.gguf");
  const auto ggufChat = libraryModel("g-chat", "Qwen3 8B", ModelFormat::gguf, "/m/c.gguf", false);
  const auto mlx = libraryModel("m-capable", "MLX embedder", ModelFormat::mlx, "/m/d");
  // The order is mixed on purpose for the checks: candidates must come out in library order, so
  // the MLX model has to appear between the two GGUF ones and not at the end.
  s.models.libraryModels.set({ggufChat, gguf, mlx, ggufCapable});
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& m : s.flows().chat.embeddingModelCandidates()) out.push_back(m.id);
    return out;
  };
  auto chosen = [&]() -> std::string {
    const auto m = s.flows().chat.documentSearchEmbeddingModel();
    return m ? m->id : "(none)";
  };

  // Without an entry for the MLX engine no MLX model qualifies, nor with an
  // entry that lacks the embeddings option.
  EXPECT_EQ(ids(), (std::vector<std::string>{"g-named", "g-capable"}));
  s.models.engineCapabilities.set({{OrvaneCore::EngineID::mlx, EngineKit::EngineCapabilities::chat}});
  EXPECT_EQ(ids(), (std::vector<std::string>{"g-named", "g-capable"}));
  s.models.engineCapabilities.set(
      {{OrvaneCore::EngineID::mlx, EngineKit::EngineCapabilities{EngineKit::EngineCapabilities::chat,
                                                                 EngineKit::EngineCapabilities::embeddings}}});
  EXPECT_EQ(ids(), (std::vector<std::string>{"g-named", "m-capable", "g-capable"}));

  struct Case {
    std::string setting;
    std::string expected;
  };
  // A setting that names a candidate wins. One that names a chat model or a model no longer in the
  // library falls back to the first candidate, and "off" turns the choice off altogether.
  for (const auto& c : std::vector<Case>{{"", "g-named"},
                                         {"m-capable", "m-capable"},
                                         {"g-capable", "g-capable"},
                                         {"g-chat", "g-named"},  // no candidate: the first one
                                         {"vanished", "g-named"},
                                         {"off", "(none)"}}) {
    SCOPED_TRACE(c.setting);
    s.settings().documentSearchModel.set(c.setting);
    EXPECT_EQ(chosen(), c.expected);
  }
  s.settings().documentSearchModel.set("");
  s.models.libraryModels.set({ggufChat});
  // With a chat model alone in the library there is no candidate to fall back to, so the result is
  // none although the setting is not "off".
  EXPECT_EQ(chosen(), "(none)");
}

TEST(DocumentSearchRules, LateProgressReportsAreDropped) {
  using Orvane::DocumentSearch::reported;
  const DocumentIndexProgress a{"a.pdf", 0, 1};
  // A report for the file being shown replaces the counts: 0 of 1 becomes 32 of 40.
  EXPECT_EQ(reported(a, "a.pdf", 32, 40), (DocumentIndexProgress{"a.pdf", 32, 40}));
  // The progress moved on to another file, or was cleared.
  EXPECT_EQ(reported(DocumentIndexProgress{"b.pdf", 0, 1}, "a.pdf", 40, 40), (DocumentIndexProgress{"b.pdf", 0, 1}));
  // A report arriving after the end must not bring the progress back, or it would stay on screen
  // with nothing left to clear it.
  EXPECT_EQ(reported(std::nullopt, "a.pdf", 40, 40), std::nullopt);
}

TEST_F(DocumentSearchWithHelper, LargeDocumentsAreIndexedWithAModelLoadedOrReused) {
  ORVANE_IN_PID_NAMESPACE();
  SearchFixture f(true);
  f.allowMLXEmbeddings();
  // Here the folder name carries "e5-" while the display name does not; for the second model it is
  // the display name that carries "Nomic". The prefixes checked below thus come from the path once
  // and from the name once.
  const fs::path e5 = bertFolder(f.folder.path() / "models" / "multilingual-e5-tiny");
  const fs::path plain = bertFolder(f.folder.path() / "models" / "tiny-bert");
  f.state->models.libraryModels.set({libraryModel("lib-e5", "Tiny embedder", ModelFormat::mlx, e5),
                                     libraryModel("lib-nomic", "Nomic-Embed tiny", ModelFormat::mlx, plain)});
  const UUID thread = f.newThread();

  // Pictures and documents of at most 8601 characters (the limit at the
  // default 8192 tokens) are not searched: nothing is loaded.
  f.attachPicture(thread);
  // Half of 17203, rounded down, is 8601, so this document lies exactly on the limit and still
  // counts as small.
  const auto exact = f.attach(thread, "exact.txt", textOf(8601));
  auto result = f.prepare(thread);
  ASSERT_TRUE(result.context);
  EXPECT_EQ(result.context->budgetCharacters, 17203);
  EXPECT_FALSE(result.context->embedder);
  // The model is handed back only when it was loaded for this turn; the caller then has to unload
  // it.
  EXPECT_FALSE(result.model);
  EXPECT_TRUE(f.engineModels().empty());

  // One character more: the first candidate is loaded next to the chat
  // model with its own context of 1200 tokens, and the document indexed.
  const auto large = f.attach(thread, "large.txt", textOf(8602, 1));
  result = f.prepare(thread);
  ASSERT_TRUE(result.context && result.context->embedder);
  // Refers into result, so it must not be used after the next prepare assigns a new value there.
  const auto& embedder = *result.context->embedder;
  EXPECT_EQ(embedder.modelID, "lib-e5");
  EXPECT_EQ(embedder.documentPrefix, "passage: ");  // "e5-" in its path
  EXPECT_EQ(embedder.queryPrefix, "query: ");
  ASSERT_TRUE(result.model);
  EXPECT_EQ(result.model->request.modelID.rawValue(), "lib-e5");
  auto loaded = f.engineModels();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(loaded[0].request.embeddingsOnly);
  EXPECT_EQ(loaded[0].request.contextLength, 1200);
  EXPECT_EQ(loaded[0].request.parallelSlots, 1);
  EXPECT_TRUE(f.fresh(large, "lib-e5"));
  // The limit applies to single documents: a large neighbour in the same thread does not get the
  // small one indexed.
  EXPECT_FALSE(f.fresh(exact, "lib-e5"));
  ASSERT_FALSE(f.shown.empty());
  // The first value names the file with 0 of 1, before any passage is reported; the last one is
  // the clearing.
  EXPECT_EQ(f.shown.front(), (DocumentIndexProgress{"large.txt", 0, 1}));
  EXPECT_EQ(f.shown.back(), std::nullopt);
  EXPECT_FALSE(f.state->composer.documentIndexProgress());
  // Real vectors: the helper's 16 numbers per text.
  const auto vectors = conc::spawn(conc::globalExecutor(), embedder.embed({"query: harbours", "ships"})).get();
  ASSERT_EQ(vectors.size(), 2u);
  EXPECT_EQ(vectors[0].size(), 16u);
  EXPECT_NE(vectors[0], vectors[1]);

  // A model already loaded embeddings-only is used and never handed back;
  // its name gives the nomic prefixes. Its first turn indexes, the next one
  // finds the index current and shows no progress.
  EngineKit::LoadRequest nomic;
  nomic.modelID = OrvaneCore::OrvaneModelID("lib-nomic");
  nomic.modelURL = plain;
  nomic.format = ModelFormat::mlx;
  nomic.contextLength = 1200;
  nomic.embeddingsOnly = true;
  // Loaded through the engine directly and not by the search, which makes it a model that belongs
  // to someone else.
  conc::spawn(conc::globalExecutor(), f.engine->load(nomic)).get();
  // The state's list has to include the model before the search can recognise it as already
  // loaded.
  f.syncLoadedModels();
  f.settings.documentSearchModel.set("lib-nomic");
  f.shown.clear();
  result = f.prepare(thread);
  ASSERT_TRUE(result.context && result.context->embedder);
  EXPECT_EQ(result.context->embedder->modelID, "lib-nomic");
  EXPECT_EQ(result.context->embedder->documentPrefix, "search_document: ");
  EXPECT_EQ(result.context->embedder->queryPrefix, "search_query: ");
  // No model is handed back, so the end of this turn would not unload something the turn did not
  // load.
  EXPECT_FALSE(result.model);
  EXPECT_TRUE(f.fresh(large, "lib-nomic"));
  EXPECT_FALSE(f.shown.empty());
  // Cleared so that the check below covers the second turn alone. With a current index nothing is
  // announced, not even a clearing.
  f.shown.clear();
  result = f.prepare(thread);
  ASSERT_TRUE(result.context && result.context->embedder);
  EXPECT_FALSE(result.model);
  EXPECT_TRUE(f.shown.empty());
  // Both are still there: preparing never unloads the earlier lib-e5, and this test runs no turn
  // that would hand it back.
  EXPECT_EQ(f.engineModels().size(), 2u);

  // "off": keywords only, though models are there.
  f.settings.documentSearchModel.set("off");
  result = f.prepare(thread);
  EXPECT_FALSE(result.context->embedder);
  EXPECT_FALSE(result.model);
  EXPECT_THAT(f.logText(), Not(HasSubstr("document search:")));
}

TEST_F(DocumentSearchWithHelper, AnIndexingFailureUnloadsTheModelAndKeepsEarlierIndexes) {
  ORVANE_IN_PID_NAMESPACE();
  SearchFixture f(true);
  f.allowMLXEmbeddings();
  const fs::path folder = bertFolder(f.folder.path() / "models" / "tiny-bert");
  f.state->models.libraryModels.set({libraryModel("lib-bert", "Tiny BERT", ModelFormat::mlx, folder)});
  const UUID thread = f.newThread();
  std::vector<ChatKit::StoredAttachment> documents;
  // At 9000 characters the three documents are all above the limit of 8601, and the seeds keep
  // their texts apart.
  for (int i = 0; i < 3; ++i)
    documents.push_back(f.attach(thread, "doc" + std::to_string(i) + ".txt", textOf(9000, i)));
  // The second document's index cannot be written: a folder stands where it goes.
  const auto blocked = f.store->vectorFileURL(documents[1], false);
  ASSERT_TRUE(blocked);
  // The inner folder makes the blocking one non-empty, so a file cannot simply be moved over it.
  fs::create_directories(*blocked / "in-the-way");

  const auto result = f.prepare(thread);
  ASSERT_TRUE(result.context);
  EXPECT_EQ(result.context->budgetCharacters, 17203);
  // The failure does not fail the turn: the context keeps its budget and only loses the embedder,
  // which leaves keyword search.
  EXPECT_FALSE(result.context->embedder);
  EXPECT_FALSE(result.model);
  EXPECT_TRUE(f.engineModels().empty());
  EXPECT_FALSE(f.state->composer.documentIndexProgress());
  // The first index was written before the failure and stays usable later; the third document was
  // never reached.
  EXPECT_TRUE(f.fresh(documents[0], "lib-bert"));
  EXPECT_FALSE(f.fresh(documents[2], "lib-bert"));
  // The file progressed from the first to the second document, never the third.
  std::vector<std::string> files;
  // Repeated reports for one file collapse into one name and clearings are skipped, which leaves
  // the order in which files were worked on.
  for (const auto& p : f.shown)
    if (p && (files.empty() || files.back() != p->filename)) files.push_back(p->filename);
  EXPECT_EQ(files, (std::vector<std::string>{"doc0.txt", "doc1.txt"}));
  EXPECT_THAT(f.logText(), HasSubstr("; using keywords"));
  EXPECT_THAT(f.logText(), HasSubstr("document search: "));
}

TEST_F(DocumentSearchWithHelper, AStoppedTurnStopsIndexingAndUnloadsTheModel) {
  ORVANE_IN_PID_NAMESPACE();
  SearchFixture f(true);
  f.allowMLXEmbeddings();
  const fs::path folder = bertFolder(f.folder.path() / "models" / "tiny-bert");
  f.state->models.libraryModels.set({libraryModel("lib-bert", "Tiny BERT", ModelFormat::mlx, folder)});
  const UUID thread = f.newThread();
  // More than one batch of 32 passages: the stop is seen between batches.
  const auto document = f.attach(thread, "long.txt", textOf(60000));

  // Spawned on the main executor instead of going through prepare, which would return only at the
  // end and leave no moment to cancel.
  auto running = conc::spawn(f.main, f.state->flows().chat.prepareDocumentSearch(thread));
  // Waits until indexing is visible, so that the cancel hits the indexing and not the steps before
  // it.
  ASSERT_TRUE(f.pumpUntil([&] { return f.state->composer.documentIndexProgress().has_value(); }));
  running.cancel();
  ASSERT_TRUE(f.pumpUntil([&] { return running.isDone(); }));
  EXPECT_FALSE(f.state->composer.documentIndexProgress());
  EXPECT_FALSE(f.fresh(document, "lib-bert"));
  // The unloading may finish after the cancelled task is done, hence a wait of its own.
  ASSERT_TRUE(f.pumpUntil([&] { return f.engineModels().empty(); }, 20s));
  // A stop by the user is not reported as a failed search.
  EXPECT_THAT(f.logText(), Not(HasSubstr("document search:")));
}

TEST_F(DocumentSearchWithHelper, TheTurnUnloadsTheModelLoadedForItOnceTheReplyHasEnded) {
  ORVANE_IN_PID_NAMESPACE();
  SearchFixture f(true);
  auto& s = *f.state;
  // Must come before send, since this test drives a whole turn instead of calling the preparation
  // alone.
  s.flows().chat.installChatTurnCalls();
  f.allowMLXEmbeddings();
  const fs::path folder = bertFolder(f.folder.path() / "models" / "tiny-bert");
  s.models.libraryModels.set({libraryModel("lib-bert", "Tiny BERT", ModelFormat::mlx, folder)});
  // A chat model of 4096 tokens: budget 8601, documents above 4300 are searched.
  f.useStandIn({streamedReply({{{"content", "Noted."}}})});
  const auto thread = f.selectNewChat();
  // 4096 tokens give a budget of 8601 and a limit of 4300, so 4301 characters are just enough to
  // be searched.
  const auto document = f.attach(thread.id, "notes.txt", textOf(4301));

  EXPECT_TRUE(s.flows().chat.send("What do the notes say?"));
  ASSERT_TRUE(f.waitForTurn());
  EXPECT_EQ(f.statusText(), std::nullopt);
  // The index outlives the model: it stays current for later turns although the model itself is
  // unloaded next.
  EXPECT_TRUE(f.fresh(document, "lib-bert"));
  ASSERT_TRUE(f.pumpUntil([&] { return f.engineModels().empty(); }, 20s));
}

TEST(DocumentSearch, ModelsThatCannotBeLoadedNextToTheChatModelAreNotLoaded) {
  // Runs without the helper, since both models have to be refused before anything is started.
  SearchFixture f(false);
  f.allowMLXEmbeddings();
  const UUID thread = f.newThread();
  f.attach(thread, "large.txt", textOf(9000));

  // A reranker: a BERT folder classifying sequences is no embedder.
  const fs::path reranker =
      bertFolder(f.folder.path() / "models" / "tiny-reranker", {{"architectures", {"BertForSequenceClassification"}}});
  // An embedder whose weights fill most of a 16 GB machine: a sparse GGUF.
  const fs::path huge = f.folder.path() / "models" / "huge-embed.gguf";
  StorageKitTests::GGUFModel{}
      .str("general.architecture", "bert")
      .str("general.name", "Huge Embed")
      .u32("bert.block_count", 24)
      .u32("bert.context_length", 8192)
      .u32("bert.embedding_length", 1024)
      .u32("bert.attention.head_count", 16)
      .write(huge);
  // Enlarging the file leaves a hole, so it reports 10.5 GB while taking up hardly any disk space.
  fs::resize_file(huge, 10'500'000'000);
  const auto info = Orvane::ModelFileInfo::read(huge, ModelFormat::gguf);
  ASSERT_TRUE(info.isEmbedder && info.memoryProfile);
  FitKit::FitRequest fit;
  fit.profile = *info.memoryProfile;
  fit.contextTokens = 2048;
  fit.hardware = *referenceMachine();
  fit.kvCacheQuant = FitKit::FitEstimator::defaultKVQuant(fit.hardware, OrvaneCore::EngineID::llamaCpp);
  const auto r = FitKit::FitEstimator::estimate(fit);
  // Checks the premise first: the model is read as an embedder and the estimate is already tight,
  // so the refusal below comes from the fit and not from an unreadable file.
  ASSERT_EQ(r.label, FitKit::FitLabel::tight) << r.ratio;

  for (const auto& model : {libraryModel("lib-rerank", "Tiny Reranker", ModelFormat::mlx, reranker),
                            libraryModel("lib-huge", "Huge Embed", ModelFormat::gguf, huge)}) {
    SCOPED_TRACE(model.id);
    // The model is alone in the library, so no other candidate can step in for it.
    f.state->models.libraryModels.set({model});
    const auto result = f.prepare(thread);
    ASSERT_TRUE(result.context);
    EXPECT_FALSE(result.context->embedder);
    EXPECT_FALSE(result.model);
    // The log keeps growing over both rounds, but the display name in the line keeps the second
    // round from passing on the first one's entry.
    EXPECT_THAT(f.logText(), HasSubstr("document search: " + model.displayName + std::string(noFitLine)));
  }
  EXPECT_TRUE(f.engineModels().empty());
  // Progress starts only after a model is available, so a refusal shows none.
  EXPECT_TRUE(f.shown.empty());
}

}  // namespace
}  // namespace documentsearchtest
