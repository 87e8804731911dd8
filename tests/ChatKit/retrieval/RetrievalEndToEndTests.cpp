// Retrieval for a turn with real components: a long Word document attached
// to a chat on a real database file, its passages embedded by the helper
// program serving a tiny embedding model, and the engine message of the turn.
// Runs in a PID namespace of its own, since unloading signals the engine's
// process group.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <EngineKit/EngineManager.hpp>
#include <conc/ThreadPool.hpp>
#include <http/Client.hpp>
#include <tinymodel/TinyModel.hpp>

#include <ChatKit/retrieval/DocumentRetriever.hpp>
#include <ChatKit/retrieval/EngineEmbedder.hpp>
#include <ChatKit/retrieval/TextChunk.hpp>

#include "../../EngineKit/PidNamespace.hpp"
#include "../documents/ZipWriter.hpp"
#include "RetrievalFixtures.hpp"

namespace ChatKitTests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;

// A Word document of `count` paragraphs of about 600 characters; paragraph
// `special` is about lighthouses.
std::string longRetrievalDocx(int count, int special) {
  std::string body;
  for (int p = 0; p < count; ++p) {
    std::string text =
        p == special ? "The lighthouse keeper logged every storm." : "Section " + std::to_string(p) + ".";
    while (text.size() < 600) text += " ordinary filler sentence number " + std::to_string(p);
    body += "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
  }
  return package({{"word/document.xml",
                   "<?xml version=\"1.0\"?><w:document "
                   "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
                       body + "</w:body></w:document>"}});
}

class RetrievalWithEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { http::Client warmUp; }
};

TEST_F(RetrievalWithEngine, ALongWordDocumentIsIndexedAndRetrievedThroughTheHelper) {
  ORVANE_IN_PID_NAMESPACE();
  RetrievalStore s;
  const fs::path dir = s.h.dir.path;

  // The helper program on a tiny Qwen3 folder, loaded as an embedding model.
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::qwen3;
  tinymodel::writeFolder(dir / "tiny-embed", options);
  const fs::path program = dir / "helpers" / "mlx/1_0_0/orvane-mlx-helper";
  fs::create_directories(program.parent_path());
  fs::create_symlink(ORVANE_HELPER_PROGRAM, program);
  EngineKit::EngineProcess::Timeouts timeouts;
  timeouts.start = 30s;
  timeouts.load = 60s;
  timeouts.pollInterval = 20ms;
  timeouts.terminateGrace = 500ms;
  auto manager = EngineKit::EngineManager::make(EngineKit::EngineManager::Configuration{
      EngineKit::EngineRegistry(dir / "helpers", std::nullopt), dir / "logs", std::nullopt, {}, timeouts, 2});
  conc::ThreadPool pool(3);
  auto await = [&pool](auto task) { return conc::spawn(pool, std::move(task)).get(); };
  EngineKit::LoadRequest load;
  load.modelID = OrvaneCore::OrvaneModelID("tiny-embed");
  load.modelURL = dir / "tiny-embed";
  load.format = OrvaneCore::ModelFormat::mlx;
  load.contextLength = 2048;
  load.embeddingsOnly = true;
  await(manager->load(load));
  auto client = await(manager->client(load.modelID));
  ASSERT_TRUE(client);

  // Attached through the store: the text is read out of the Word file.
  std::ofstream(dir / "handbook.docx", std::ios::binary) << longRetrievalDocx(60, 41);
  auto attachment = s.h->importAttachment(dir / "handbook.docx", s.thread.id).attachment;
  const std::string text = s.h->files().extractedText(attachment, false);
  const std::size_t passages = ChatKit::TextChunker::chunks(text, 1000, 150).size();
  ASSERT_GT(passages, 32u);

  auto counted = std::make_shared<std::atomic<int>>(0);
  auto engine = ChatKit::engineEmbedder("tiny-embed", std::make_shared<EngineKit::EngineClient>(*client));
  auto embedder = std::make_shared<const ChatKit::DocumentEmbedder>(
      engine.modelID, engine.documentPrefix, engine.queryPrefix,
      [counted, inner = engine.embed](std::vector<std::string> inputs) {
        ++*counted;
        return inner(std::move(inputs));
      });
  std::vector<std::int64_t> progress;
  s.h->indexAttachment(attachment, *embedder, [&](std::int64_t done, std::int64_t) { progress.push_back(done); });
  EXPECT_EQ(progress.back(), static_cast<std::int64_t>(passages));
  EXPECT_TRUE(s.h->hasFreshVectors(attachment, "tiny-embed"));
  const int indexRequests = counted->load();

  // The turn: the question is embedded by the same helper; the best passages
  // come in document order with citations.
  auto message = s.h->appendMessage(EngineKit::ChatRole::user, "What did the lighthouse keeper log?", s.thread.id,
                                    std::nullopt, std::nullopt, {ChatKit::MessagePart(attachment)});
  const ChatKit::RetrievalContext retrieval{4000, embedder, std::nullopt};
  auto turn = s.h->engineMessage(message, retrieval);
  EXPECT_EQ(counted->load(), indexRequests + 1);
  const std::string sent = turn.message.content;
  EXPECT_TRUE(sent.starts_with(std::string(ChatKit::DocumentRetriever::preamble) +
                               "\n\n<document name=\"handbook.docx\" mode=\"excerpts\">\n<excerpt>\n"));
  EXPECT_TRUE(sent.ends_with("</document>\n\nWhat did the lighthouse keeper log?"));
  EXPECT_THAT(sent, HasSubstr("lighthouse"));
  ASSERT_GE(turn.citations.size(), 2u);
  std::size_t previous = 0;
  for (const auto& citation : turn.citations) {
    EXPECT_EQ(citation.document, "handbook.docx");
    EXPECT_LE(citation.text.size(), 404u);
    const auto at = sent.find(citation.text.substr(0, 60));
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, previous);  // document order
    previous = at;
  }
  await(manager->stopAll());

  // With the helper gone the question can't be embedded: the ranking is
  // lexical and the turn goes on.
  auto lexical = s.h->engineMessage(message, ChatKit::RetrievalContext{4000, nullptr, std::nullopt});
  auto degraded = s.h->engineMessage(message, retrieval);
  EXPECT_EQ(degraded.message.content, lexical.message.content);
  EXPECT_EQ(degraded.citations, lexical.citations);
  EXPECT_THAT(degraded.message.content, HasSubstr("lighthouse"));
}

}  // namespace
}  // namespace ChatKitTests
