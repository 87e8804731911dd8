// The backend on a real model family: a tiny random-weight Llama folder from
// the tiny-model maker, loaded through the factories the program installs.
#include <MLXHelperEngine/MLXBackend.hpp>
#include <MLXHelperEngine/ModelFamilies.hpp>

#include "EngineTestSupport.hpp"

#include <LMText/LLMModelFactory.hpp>

#include <tinymodel/TinyModel.hpp>

#include <arrays/Memory.hpp>

#include <gtest/gtest.h>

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
    std::vector<std::string> lines;
    auto backend = run(MLXBackend::load(request, ModelFamilies::installed(),
                                        [&](std::string_view line) { lines.emplace_back(line); }));
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(backend->contextLength(), 2048);
    EXPECT_FALSE(backend->supportsImages());

    const std::string text = "hello world, hello tiny model";
    const auto plain = backend->tokenize(text, false);
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(run(backend->container()->decode(plain)), text);
    const auto withSpecial = backend->tokenize(text, true);
    EXPECT_GE(withSpecial.size(), plain.size());

    // The figure is the array library's active memory; weights mapped from
    // the file are not part of it.
    const auto memory = backend->memoryBytes();
    ASSERT_TRUE(memory);
    EXPECT_EQ(*memory, static_cast<std::int64_t>(arrays::getActiveMemory()));
}
