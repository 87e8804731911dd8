// Load requests from the library and the inspector: what a model file gets on
// this machine under the settings, the options the settings imply and how
// options become a request, draft candidates, and the road through the load
// sheet and the remembered options to the real engine manager.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ModelLifecycleFixture.hpp"
#include "StorageKit/ModelFixtures.hpp"
#include <Orvane/launch/AppFlows.hpp>

using lifecycletest::LifecycleFixture;
using lifecycletest::lifecycleLocalModel;
using Orvane::LoadOptions;
using Orvane::ModelFileInfo;
using Orvane::StatusItem;
using OrvaneCore::OrvaneModelID;
using OrvaneCore::UserFacingError;
using namespace std::chrono_literals;

namespace {

ModelFileInfo requestsInfo(std::optional<std::int64_t> trained, std::optional<std::int64_t> profileMax = std::nullopt,
                           bool withProfile = false) {
  ModelFileInfo info;
  info.url = "/models/m.gguf";
  info.displayName = "M";
  info.contextLength = trained;
  info.weightsBytes = 4'000'000'000;
  if (withProfile) {
    FitKit::ModelMemoryProfile profile;
    profile.weightsBytes = info.weightsBytes;
    profile.layers = 32;
    profile.kvHeads = 8;
    profile.headDim = 128;
    profile.maxContext = profileMax;
    info.memoryProfile = profile;
  }
  return info;
}

// A GGUF file the library's inspector reads.
std::filesystem::path requestsGGUF(const std::filesystem::path& file) {
  StorageKitTests::GGUFModel m;
  m.str("general.architecture", "qwen3")
      .str("general.name", "Tiny")
      .u32("qwen3.block_count", 4)
      .u32("qwen3.attention.head_count", 8)
      .u32("qwen3.attention.head_count_kv", 2)
      .u32("qwen3.embedding_length", 512)
      .u32("qwen3.context_length", 2048)
      .str("tokenizer.chat_template", "{{ messages }}");
  m.write(file, 64);
  return file;
}

std::string requestsFileText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(ModelLoadRequests, WhatAFileGetsOnThisMachineAndHowOptionsApply) {
  LifecycleFixture f(false);
  auto& s = *f.state;
  // Beginner mode, no memory profile: the trained context up to 4095, else 4096.
  auto big = s.flows().loading.inspect(requestsInfo(32768));
  EXPECT_EQ(big.contextTokens, 4096);
  EXPECT_TRUE(big.isAutoContext);
  EXPECT_FALSE(big.fit);
  EXPECT_EQ(s.flows().loading.inspect(requestsInfo(2048)).contextTokens, 2048);

  f.settings.mode.set(Orvane::AppMode::power);
  f.settings.contextTokens.set(8192);
  const auto capped = s.flows().loading.inspect(requestsInfo(std::nullopt, 4096, true));
  EXPECT_EQ(capped.contextTokens, 4096) << "lowered to the profile's maximum";
  EXPECT_FALSE(capped.isAutoContext);
  EXPECT_TRUE(capped.fit);
  f.settings.contextTokens.set(0);
  f.settings.kvQuant.set(OrvaneCore::KVQuant::q4_0);
  const auto fixedKV = s.flows().loading.inspect(requestsInfo(std::nullopt, 2048, true));
  EXPECT_EQ(fixedKV.contextTokens, 2048);
  EXPECT_EQ(fixedKV.kvQuant, OrvaneCore::KVQuant::q4_0);
  EXPECT_TRUE(fixedKV.isAutoContext);

  // Options that name a draft, expert layers, threads or a batch size load
  // as if they did not.
  f.settings.contextTokens.set(4096);
  const auto model = s.flows().loading.inspect(requestsInfo(std::nullopt));
  LoadOptions plain = s.flows().loading.defaultLoadOptions(model);
  EXPECT_EQ(plain.contextTokens, 4096);
  EXPECT_EQ(plain.draft, "off");
  LoadOptions fancy = plain;
  fancy.draft = "other-model";
  fancy.cpuMoELayers = 4;
  fancy.threads = 6;
  fancy.batchSize = 1024;
  EXPECT_EQ(s.flows().loading.makeLoadRequest(model, fancy).second,
            s.flows().loading.makeLoadRequest(model, plain).second);

  // MLX: the prompt-cache folder only with reuse on and the capability.
  auto mlxInfo = requestsInfo(std::nullopt);
  mlxInfo.format = OrvaneCore::ModelFormat::mlx;
  const auto mlx = s.flows().loading.inspect(mlxInfo);
  LoadOptions reuse = s.flows().loading.defaultLoadOptions(mlx);
  reuse.cacheReuse = 256;
  EXPECT_EQ(s.flows().loading.makeLoadRequest(mlx, reuse).second.promptCacheDirectory, std::nullopt);
  s.models.engineCapabilities.set({{OrvaneCore::EngineID::mlx, EngineKit::EngineCapabilities::promptCacheDirectory}});
  EXPECT_EQ(s.flows().loading.makeLoadRequest(mlx, reuse).second.promptCacheDirectory, s.locations().promptCache());
  reuse.cacheReuse = 0;
  EXPECT_EQ(s.flows().loading.makeLoadRequest(mlx, reuse).second.promptCacheDirectory, std::nullopt);

  // Draft candidates: same format, not embedding or reranking, at most half
  // the size, files present; smallest first.
  const auto onDisk = [&](const std::string& id, std::uint64_t size, bool embeddings = false) {
    auto m = lifecycleLocalModel(id, id, true, embeddings);
    m.rootPath = (f.folder.path() / (id + ".gguf")).string();
    std::ofstream(m.rootPath) << "";
    m.sizeBytes = size;
    return m;
  };
  auto gone = onDisk("gone", 100);
  gone.rootPath = "/nowhere/gone.gguf";
  s.models.libraryModels.set({onDisk("mid", 1'500'000'000), onDisk("small", 500'000'000), onDisk("big", 2'500'000'000),
                              onDisk("embed", 100, true), gone});
  std::vector<std::string> ids;
  for (const auto& m : s.flows().loading.draftCandidates(model)) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"small", "mid"}));
  EXPECT_TRUE(s.flows().loading.draftCandidates(mlx).empty()) << "the MLX build takes no draft model";
}

TEST(ModelLoadRequests, TheSheetAndRememberedOptionsOnTheWayToTheEngine) {
  ORVANE_IN_PID_NAMESPACE();
  LifecycleFixture f;
  auto& s = *f.state;
  auto model = lifecycleLocalModel("lib-a", "Library A");
  model.rootPath = requestsGGUF(f.folder.path() / "a.gguf").string();

  // Missing files: refused with the reason.
  auto missing = model;
  missing.rootPath = "/nowhere/a.gguf";
  s.flows().loading.requestLoad(missing, false);
  EXPECT_EQ(s.status.status(),
            StatusItem::error(UserFacingError::modelMissing("The model file was moved or deleted.")));

  // Beginner mode: straight back to the chat and loaded, no sheet.
  s.chats.screen.set(Orvane::SidebarItem::models());
  s.flows().loading.requestLoad(model, true);
  EXPECT_EQ(s.chats.screen(), std::nullopt);
  ASSERT_TRUE(f.pumpUntil([&] { return f.isLoaded("lib-a") && !s.tasks.loadTask(); }));
  EXPECT_EQ(s.models.pendingLoad(), std::nullopt);
  ASSERT_TRUE(s.models.inspected());
  EXPECT_EQ(s.models.inspected()->libraryID, "lib-a");
  EXPECT_EQ(s.status.status(), std::nullopt) << "the error was cleared by the inspection";

  // Power mode: the sheet opens with the implied options.
  f.settings.mode.set(Orvane::AppMode::power);
  s.flows().loading.requestLoad(model, false);
  ASSERT_TRUE(f.pumpUntil([&] { return s.models.pendingLoad().has_value(); }));
  EXPECT_FALSE(s.models.pendingLoad()->isRemembered);
  EXPECT_EQ(s.models.pendingLoad()->name, "Library A");
  LoadOptions chosen = s.models.pendingLoad()->options;
  EXPECT_EQ(chosen, s.flows().loading.defaultLoadOptions(s.models.pendingLoad()->model));

  // Confirmed and remembered: the settings follow the options, the file keeps them.
  chosen.temperature = 0.3;
  chosen.topP = 0.9;
  chosen.maxReplyTokens = 100;
  chosen.contextTokens = 1024;
  s.flows().loading.confirmPendingLoad(chosen, true);
  EXPECT_EQ(s.models.pendingLoad(), std::nullopt);
  EXPECT_DOUBLE_EQ(f.settings.temperature(), 0.3);
  EXPECT_EQ(f.settings.maxReplyTokens(), 100);
  EXPECT_NE(requestsFileText(s.loadOptionsURL()).find("lib-a"), std::string::npos);
  ASSERT_TRUE(f.pumpUntil([&] { return !s.tasks.loadTask(); }));
  EXPECT_EQ(s.loadedChatModel()->request.contextLength, 1024);

  // Remembered options preselect the sheet and load without it.
  s.flows().loading.requestLoad(model, false);
  ASSERT_TRUE(f.pumpUntil([&] { return s.models.pendingLoad().has_value(); }));
  EXPECT_TRUE(s.models.pendingLoad()->isRemembered);
  EXPECT_EQ(s.models.pendingLoad()->options, chosen);
  s.models.pendingLoad.set(std::nullopt);
  f.settings.temperature.set(1.0);
  s.flows().loading.loadModel(model);
  ASSERT_TRUE(f.pumpUntil([&] { return f.settings.temperature() == 0.3; }));
  EXPECT_EQ(s.models.pendingLoad(), std::nullopt);
  ASSERT_TRUE(f.pumpUntil([&] { return !s.tasks.loadTask(); }));

  // Confirming without remembering forgets them and still saves the file;
  // options chosen in this run open the sheet next time, not remembered.
  s.flows().loading.requestLoad(model, false);
  ASSERT_TRUE(f.pumpUntil([&] { return s.models.pendingLoad().has_value(); }));
  LoadOptions once = chosen;
  once.contextTokens = 2048;
  s.flows().loading.confirmPendingLoad(once, false);
  EXPECT_EQ(requestsFileText(s.loadOptionsURL()).find("lib-a"), std::string::npos);
  ASSERT_TRUE(f.pumpUntil([&] { return !s.tasks.loadTask(); }));
  s.flows().loading.requestLoad(model, false);
  ASSERT_TRUE(f.pumpUntil([&] { return s.models.pendingLoad().has_value(); }));
  EXPECT_FALSE(s.models.pendingLoad()->isRemembered);
  EXPECT_EQ(s.models.pendingLoad()->options, once);

  // An embedding model loads at once in power mode.
  auto embedder = lifecycleLocalModel("lib-e", "Embedder", true, true);
  embedder.rootPath = requestsGGUF(f.folder.path() / "e.gguf").string();
  s.models.pendingLoad.set(std::nullopt);
  s.flows().loading.requestLoad(embedder, false);
  ASSERT_TRUE(f.pumpUntil([&] { return f.isLoaded("lib-e") && !s.tasks.loadTask(); }));
  EXPECT_EQ(s.models.pendingLoad(), std::nullopt);
}
