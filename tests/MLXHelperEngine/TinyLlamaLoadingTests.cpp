// The backend on a real model family: a tiny random-weight Llama folder from
// the tiny-model maker, loaded through the factories the program installs.
#include <MLXHelperEngine/MLXBackend.hpp>
#include <MLXHelperEngine/ModelFamilies.hpp>

#include "EngineTestSupport.hpp"

#include <LMText/registry/LLMModelFactory.hpp>

#include <tinymodel/TinyModel.hpp>

#include <arrays/Memory.hpp>

#include <gtest/gtest.h>

#include <filesystem>

using namespace EngineTesting;
using namespace MLXHelperEngine;
using TestSupport::TempDirectory;

TEST(TinyLlamaBackend, LoadsThroughTheInstalledFamiliesTokenizesAndReportsItsMemory) {
  LMText::registerTrampolineModelFactory();
  TempDirectory dir;
  const auto folder = dir.path() / "tiny-llama";
  tinymodel::TinyModelOptions options;
  options.seed = 7;
  options.format = tinymodel::WeightFormat::affine4;
  options.tieWordEmbeddings = false;
  tinymodel::writeFolder(folder, options);

  MLXHelperCore::ModelLoadRequest request;
  request.modelDirectory = folder;
  request.contextLength = 2048;
  request.modelID = "tiny-llama";
  // Declared before the backend, so the log callback's reference stays valid for as long as the
  // backend lives.
  std::vector<std::string> lines;
  auto backend = run(
      MLXBackend::load(request, ModelFamilies::installed(), [&](std::string_view line) { lines.emplace_back(line); }));
  // Loading a sound folder must not log anything.
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(backend->contextLength(), 2048);
  EXPECT_FALSE(backend->supportsImages());

  const std::string text = "hello world, hello tiny model";
  const auto plain = backend->tokenize(text, false);
  ASSERT_FALSE(plain.empty());
  // Decoding gives back exactly the input only because the tokens were made without the special
  // ones.
  EXPECT_EQ(run(backend->container()->decode(plain)), text);
  const auto withSpecial = backend->tokenize(text, true);
  // Not strictly greater: the check also accepts a tokenizer that adds no special tokens.
  EXPECT_GE(withSpecial.size(), plain.size());

  // The figure counts the weights, whether mapped from the files (just
  // written, so in memory) or copied: at least the folder's weight files.
  std::int64_t weightBytes = 0;
  // Only the weight files are summed; the folder's other files are not part of the bound.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") weightBytes += static_cast<std::int64_t>(entry.file_size());
  // Guards the lower bound below, which would hold for nearly any figure if no weight file had
  // been found.
  ASSERT_GT(weightBytes, 0);
  const auto memory = backend->memoryBytes();
  ASSERT_TRUE(memory);
  EXPECT_GE(*memory, weightBytes);
  // The upper bound allows for arrays held besides the file bytes, plus a little slack. With
  // 100000 bytes of files and 30000 active, figures from 100000 to 134096 pass.
  EXPECT_LE(*memory, weightBytes + static_cast<std::int64_t>(arrays::getActiveMemory()) + 4096);
}

TEST(TinyLlamaBackend, PreparesAConversationThroughTheRealChatTemplate) {
  LMText::registerTrampolineModelFactory();
  TempDirectory dir;
  const auto folder = dir.path() / "tiny-llama";
  tinymodel::writeFolder(folder, tinymodel::TinyModelOptions{});

  MLXHelperCore::ModelLoadRequest request;
  request.modelDirectory = folder;
  request.contextLength = 2048;
  request.modelID = "tiny-llama";
  request.promptCacheStore = MLXHelperCore::PromptCacheStore(dir.path() / "cache", 1 << 20);
  auto backend = run(MLXBackend::load(request, ModelFamilies::installed(), [](std::string_view) {}));

  using Role = MLXHelperCore::RequestMessage::Role;
  // Sets only the role and the content; the tool fields are added afterwards to the messages that
  // need them.
  auto message = [](Role role, std::string content) {
    MLXHelperCore::RequestMessage m;
    m.role = role;
    m.content = std::move(content);
    return m;
  };
  MLXHelperCore::ChatCompletionRequest chat;
  // The developer message is expected under the "system" header in the rendered prompt.
  chat.messages = {message(Role::developer, "be brief"), message(Role::user, "hello"),
                   message(Role::assistant, "the answer"), message(Role::tool, "tiny")};
  // The call and the tool's answer share the id "c1". The expected prompt shows neither the id nor
  // the call, only the contents of both messages.
  chat.messages[2].toolCalls = std::vector<MLXHelperCore::RequestToolCall>{{"c1", {"lookup", {}}}};
  chat.messages[3].toolCallID = "c1";

  const MLXPrepared prepared = run(backend->prepareChat(chat));
  const std::string header = "<|start_header_id|>";
  const std::string end = "<|end_header_id|>\n\n";
  // Decoding the prompt tokens shows the template's output whole, including the empty assistant
  // header at the end, where the reply begins.
  EXPECT_EQ(run(backend->container()->decode({prepared.promptTokens.begin(), prepared.promptTokens.end()})),
            "<|begin_of_text|>" + header + "system" + end + "be brief<|eot_id|>" + header + "user" + end +
                "hello<|eot_id|>" + header + "assistant" + end + "the answer<|eot_id|>" + header + "tool" + end +
                "tiny<|eot_id|>" + header + "assistant" + end);
  // The request sets no limit, so the reply may fill what the prompt leaves of the context: a
  // prompt of 48 tokens would leave 2000.
  EXPECT_EQ(prepared.maxTokens, 2048 - static_cast<std::int64_t>(prepared.promptTokens.size()));

  // The system part alone ends with the reply's header where the whole
  // conversation goes on with the user's: the cacheable share stops at the
  // role's name.
  const auto systemPart =
      backend->tokenize("<|begin_of_text|>" + header + "system" + end + "be brief<|eot_id|>" + header, false);
  // Checked before the value is read below. The expected length comes from tokenizing the shared
  // text without added special tokens, since that text already spells out its begin marker.
  ASSERT_TRUE(prepared.sharedPrefixLength);
  EXPECT_EQ(*prepared.sharedPrefixLength, static_cast<std::int64_t>(systemPart.size()));
}
