/*
 * Checks the plain records that describe loading a model: its tuning, the request, the engine's
 * capability bits, the loaded model and the loading phase. A loaded model takes its identifier
 * from its request and its address from its port, and EngineClient takes the address over from the
 * model. sampleRequest supplies the request that the request and model tests start from.
 */
#include "EngineKit/EngineClient.hpp"
#include "EngineKit/LoadedModel.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace EngineKit;
using OrvaneCore::KVQuant;
using OrvaneCore::ModelFormat;

namespace {

// The arguments go by position; the 2 is the parallelSlots value read back below. The prompt cache
// directory and the tuning are not passed, so they start absent and are set by assignment.
LoadRequest sampleRequest() {
  return LoadRequest("qwen", "/models/qwen.gguf", ModelFormat::gguf, std::nullopt, 4096, KVQuant::q8_0, 99, 2, true,
                     false, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace

// Thread counts are pulled into 1 to 64, so -5 becomes 1 and 100 becomes 64, while an absent count
// stays absent. Batch sizes are not pulled to a limit: 300 and 8192 are dropped to absent, 256 and
// 4096 are kept.
TEST(LlamaTuning, ClampsThreadsAndDropsBatchSizesThatAreNotAllowed) {
  struct Case {
    std::optional<std::int64_t> threads, expected;
  };
  for (auto c : {Case{0, 1}, Case{-5, 1}, Case{1, 1}, Case{64, 64}, Case{65, 64}, Case{100, 64},
                 Case{std::nullopt, std::nullopt}})
    EXPECT_EQ(LlamaTuning(c.threads, std::nullopt, false, false).threads, c.expected);
  EXPECT_EQ(LlamaTuning(std::nullopt, 300, false, false).batchSize, std::nullopt);
  EXPECT_EQ(LlamaTuning(std::nullopt, 8192, false, false).batchSize, std::nullopt);
  EXPECT_EQ(LlamaTuning(std::nullopt, 4096, false, false).batchSize, 4096);
  EXPECT_EQ(LlamaTuning(std::nullopt, 256, false, false).batchSize, 256);
}

// The constructor has already dropped the size 300, so that tuning equals the default one and
// nothing is returned. One field off its default is enough to get the whole tuning back, as the
// two cases at the end show.
TEST(LlamaTuning, NonDefaultIsAbsentOnlyWhenEveryFieldIsAtItsDefault) {
  EXPECT_EQ(LlamaTuning().nonDefault(), std::nullopt);
  EXPECT_EQ(LlamaTuning(std::nullopt, 300, false, false).nonDefault(), std::nullopt);  // dropped size
  LlamaTuning cpuOnly(std::nullopt, std::nullopt, false, true);
  EXPECT_EQ(cpuOnly.nonDefault(), cpuOnly);
  LlamaTuning threads(8, std::nullopt, false, false);
  EXPECT_EQ(threads.nonDefault(), threads);
}

TEST(LoadRequest, InitialiserLeavesTheLateFieldsAbsentAndEqualityCoversEveryField) {
  LoadRequest r = sampleRequest();
  EXPECT_EQ(r.promptCacheDirectory, std::nullopt);
  EXPECT_EQ(r.tuning, std::nullopt);
  EXPECT_EQ(r.parallelSlots, 2);
  EXPECT_FALSE(r.isEmbeddingOrRerank());

  LoadRequest tuned = r;
  tuned.tuning = LlamaTuning(4, std::nullopt, false, false);
  EXPECT_NE(tuned, r);

  // The same two fields are set in opposite orders, so equality may depend on their values but not
  // on the order of assignment.
  LoadRequest a = r, b = r;
  a.promptCacheDirectory = "/cache";
  a.cacheReuse = 256;
  b.cacheReuse = 256;
  b.promptCacheDirectory = "/cache";
  EXPECT_EQ(a, b);

  LoadRequest rerank = r;
  rerank.reranking = true;
  EXPECT_TRUE(rerank.isEmbeddingOrRerank());
}

TEST(EngineCapabilities, MembersAndSetOperations) {
  // 0xEF is 1110 1111 in binary: the low eight bits without 0x10. The two members refused below
  // therefore have bits outside this mask.
  EngineCapabilities llama(0xEF);
  EXPECT_TRUE(llama.contains(EngineCapabilities::vision));
  EXPECT_TRUE(llama.contains(EngineCapabilities::chat | EngineCapabilities::tokenize));
  EXPECT_FALSE(llama.contains(EngineCapabilities::promptCacheDirectory));
  EXPECT_FALSE(llama.contains(EngineCapabilities::draftModel));

  // No named member listed here uses bit 0x10, which is why 0xEF can leave it out without losing
  // any of them.
  EngineCapabilities unused(0x10);
  for (auto m :
       {EngineCapabilities::chat, EngineCapabilities::tools, EngineCapabilities::vision, EngineCapabilities::embeddings,
        EngineCapabilities::jsonSchema, EngineCapabilities::completions, EngineCapabilities::tokenize,
        EngineCapabilities::promptCacheDirectory, EngineCapabilities::draftModel})
    EXPECT_FALSE(unused.contains(m));

  // chat and tools together make 3. Inserting draftModel adds 0x200 and gives 0x203; removing chat
  // clears bit 0x1 and leaves 0x202, of which the mask 0x2 keeps only tools.
  EngineCapabilities set{EngineCapabilities::chat, EngineCapabilities::tools};
  EXPECT_EQ(set.rawValue, 3);
  set.insert(EngineCapabilities::draftModel);
  EXPECT_EQ(set.rawValue, 0x203);
  set.remove(EngineCapabilities::chat);
  EXPECT_EQ(set, EngineCapabilities(0x202));
  EXPECT_EQ((set & EngineCapabilities(0x2)).rawValue, 2);
}

TEST(LoadedModel, EngineModelHasItsRequestsIdentityAndLoopbackAddress) {
  EngineDescriptor engine{
      OrvaneCore::EngineID::llamaCpp, "llama.cpp", "b12451", {ModelFormat::gguf}, EngineCapabilities(0xEF),
      "/engines/llama-server"};
  // The port 8080 reappears in the base address. The model identifier is not passed on its own,
  // but comes from the request.
  LoadedModel model(sampleRequest(), engine, 8080, 4242, std::chrono::system_clock::now());
  EXPECT_FALSE(model.isAppleFoundation);
  EXPECT_TRUE(model.runsInEngineProcess());
  EXPECT_EQ(model.modelID(), OrvaneCore::OrvaneModelID("qwen"));
  EXPECT_EQ(model.id(), OrvaneCore::OrvaneModelID("qwen"));
  EXPECT_EQ(model.baseURL(), "http://127.0.0.1:8080");

  EngineClient client(model);
  EXPECT_EQ(client.baseURLText(), "http://127.0.0.1:8080");
}

// The on-device model has no engine process, so its port and pid are 0, yet baseURL() still forms
// an address from that port. The record fills the same engine and request fields as any other
// model, with fixed values; capabilities 3 are chat and tools.
TEST(LoadedModel, OnDeviceRecord) {
  LoadedModel m = LoadedModel::appleFoundation(8192);
  EXPECT_TRUE(m.isAppleFoundation);
  EXPECT_FALSE(m.runsInEngineProcess());
  EXPECT_EQ(m.modelID(), OrvaneCore::OrvaneModelID("apple-foundation"));
  EXPECT_EQ(m.id(), OrvaneCore::OrvaneModelID("apple-foundation"));
  EXPECT_EQ(m.baseURL(), "http://127.0.0.1:0");
  EXPECT_EQ(m.port, 0);
  EXPECT_EQ(m.pid, 0);
  EXPECT_EQ(m.engine.id, OrvaneCore::EngineID::mlx);
  EXPECT_EQ(m.engine.displayName, "Apple Intelligence (on device)");
  EXPECT_EQ(m.engine.version, "system");
  EXPECT_TRUE(m.engine.formats.empty());
  EXPECT_EQ(m.engine.capabilities.rawValue, 3);
  EXPECT_EQ(m.engine.executableURL, "apple-foundation://on-device");
  EXPECT_EQ(m.request.modelURL, "apple-foundation://on-device");
  EXPECT_EQ(m.request.contextLength, 8192);
  EXPECT_EQ(m.request.parallelSlots, 1);
  EXPECT_EQ(m.request.gpuLayers, 99);
  EXPECT_EQ(m.request.format, ModelFormat::gguf);
  EXPECT_TRUE(m.request.flashAttention);
  EXPECT_EQ(m.request.tuning, std::nullopt);

  // A record that only says it is on-device still answers under its request's identifier.
  LoadedModel engineOne = m;
  engineOne.isAppleFoundation = false;
  engineOne.request.modelID = OrvaneCore::OrvaneModelID("other");
  EXPECT_EQ(engineOne.modelID(), OrvaneCore::OrvaneModelID("other"));
}

// The phase carries its elapsed time, and equality includes it: two loading phases 1 ms apart
// count as different.
TEST(LoadPhase, LoadingComparesItsElapsedTime) {
  using std::chrono::milliseconds;
  EXPECT_EQ(LoadPhase::loading(milliseconds(5)), LoadPhase::loading(milliseconds(5)));
  EXPECT_NE(LoadPhase::loading(milliseconds(5)), LoadPhase::loading(milliseconds(6)));
  EXPECT_NE(LoadPhase::starting(), LoadPhase::ready());
}
