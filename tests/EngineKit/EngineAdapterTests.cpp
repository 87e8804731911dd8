/*
 * Checks how load requests become command lines for two engine programs, llama-server and the MLX
 * helper, and how an installed engine is matched to its adapter. Whole argument lists are compared
 * in order, so a new flag or a moved one has to be reflected here. The remaining tests cover edge
 * values, version parsing, capabilities and the launch record built from an install and a port. No
 * process is started, and the paths are just text.
 */
#include "EngineKit/EngineAdapter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

using namespace EngineKit;
using OrvaneCore::EngineID;
using OrvaneCore::EngineVersion;
using OrvaneCore::KVQuant;
using OrvaneCore::ModelFormat;
using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::Not;

namespace {

using Args = std::vector<std::string>;

// Context is the size for one slot, not the total. The other arguments are fixed: 99 becomes the
// -ngl value, flash attention is on, and the projector, draft model and remaining options are
// unset.
LoadRequest request(std::int64_t context = 4096, std::int64_t slots = 2, KVQuant kv = KVQuant::q8_0) {
  return LoadRequest("org/model", "/m/model.gguf", ModelFormat::gguf, std::nullopt, context, kv, 99, slots, true, false,
                     std::nullopt, false, std::nullopt, std::nullopt, std::nullopt);
}

// The value that follows `flag`, or "" when the flag is absent.
std::string valueOf(const Args& args, const std::string& flag) {
  // Finds the first occurrence and also gives "" when the flag comes last, so it never reads past
  // the end. The next argument is returned as it is, even if it is another flag.
  auto it = std::find(args.begin(), args.end(), flag);
  return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
}

// Dereferences the parse result at once, so the text must be a valid version.
EngineVersion semantic(const char* text) { return *EngineVersion::parse(text); }

}  // namespace

TEST(LlamaServerAdapter, CommandLineOfTheDocumentedExample) {
  LlamaServerAdapter adapter(12451);
  // The -c value is the context of one slot times the slots, 4096 x 2 = 8192. The one cache
  // quantisation setting fills both -ctk and -ctv.
  EXPECT_THAT(adapter.arguments(request(), 41000),
              ElementsAreArray(Args{"-m",      "/m/model.gguf", "-c",       "8192",       "-ngl",
                                    "99",      "-fa",           "on",       "-ctk",       "q8_0",
                                    "-ctv",    "q8_0",          "--fit",    "off",        "--ctx-checkpoints",
                                    "3",       "--cache-ram",   "0",        "--parallel", "2",
                                    "--host",  "127.0.0.1",     "--port",   "41000",      "--no-webui",
                                    "--alias", "org/model",     "--metrics"}));
}

TEST(LlamaServerAdapter, CommandLineWithEveryOptionalPart) {
  // With one slot the context stays 2048. The optional flags go in at fixed places among the
  // standard ones, and the log file comes last.
  LoadRequest r = request(2048, 1, KVQuant::q4_0);
  r.mmprojURL = "/m/mmproj.gguf";
  r.flashAttention = false;
  r.cacheReuse = 256;
  r.draftModelURL = "/m/draft.gguf";
  r.cpuMoELayers = 12;
  r.embeddingsOnly = true;
  r.pooling = "mean";
  // The 8 threads go to both --threads and --threads-batch. The batch of 2048 comes with a smaller
  // --ubatch-size of 512, and the third argument turns on mmap+mlock. The last one is false, so
  // -ngl keeps its 99.
  r.tuning = LlamaTuning(8, 2048, true, false);
  EXPECT_THAT(LlamaServerAdapter(12600).arguments(r, 5, std::filesystem::path("/logs/e.log")),
              ElementsAreArray(Args{"-m",
                                    "/m/model.gguf",
                                    "--mmproj",
                                    "/m/mmproj.gguf",
                                    "-c",
                                    "2048",
                                    "-ngl",
                                    "99",
                                    "--threads",
                                    "8",
                                    "--threads-batch",
                                    "8",
                                    "--batch-size",
                                    "2048",
                                    "--ubatch-size",
                                    "512",
                                    "--load-mode",
                                    "mmap+mlock",
                                    "-fa",
                                    "off",
                                    "-ctk",
                                    "q4_0",
                                    "-ctv",
                                    "q4_0",
                                    "--fit",
                                    "off",
                                    "--ctx-checkpoints",
                                    "3",
                                    "--cache-ram",
                                    "0",
                                    "--cache-reuse",
                                    "256",
                                    "--model-draft",
                                    "/m/draft.gguf",
                                    "--n-cpu-moe",
                                    "12",
                                    "--embeddings",
                                    "--pooling",
                                    "mean",
                                    "--parallel",
                                    "1",
                                    "--host",
                                    "127.0.0.1",
                                    "--port",
                                    "5",
                                    "--no-webui",
                                    "--alias",
                                    "org/model",
                                    "--metrics",
                                    "--log-file",
                                    "/logs/e.log"}));
}

TEST(LlamaServerAdapter, SlotsTuningAndSwitchesAtTheirEdges) {
  LlamaServerAdapter adapter(12451);
  // Zero slots count as one; multiplying by 0 would otherwise ask for an empty context.
  for (std::int64_t slots : {0, 1}) {
    Args a = adapter.arguments(request(4096, slots), 1);
    EXPECT_EQ(valueOf(a, "-c"), "4096");
    EXPECT_EQ(valueOf(a, "--parallel"), "1");
  }
  // Four slots of 8192 give 32768 in total.
  Args four = adapter.arguments(request(8192, 4), 1);
  EXPECT_EQ(valueOf(four, "-c"), "32768");
  EXPECT_EQ(valueOf(four, "--parallel"), "4");

  LoadRequest cpu = request();
  // The last argument asks for the CPU and overrides the request's 99 layers with -ngl 0. The
  // micro-batch is the smaller of 512 and the batch size, so a batch of 256 gives 256 for both.
  cpu.tuning = LlamaTuning(std::nullopt, 256, false, true);
  Args cpuArgs = adapter.arguments(cpu, 1);
  EXPECT_EQ(valueOf(cpuArgs, "-ngl"), "0");
  EXPECT_EQ(valueOf(cpuArgs, "--batch-size"), "256");
  EXPECT_EQ(valueOf(cpuArgs, "--ubatch-size"), "256");

  // With f16 the cache type flags are left out, and without tuning or a log path their flags are
  // missing too.
  Args plain = adapter.arguments(request(4096, 2, KVQuant::f16), 1);
  for (const char* absent : {"--threads", "--batch-size", "--load-mode", "-ctk", "-ctv", "--log-file"})
    EXPECT_THAT(plain, Not(Contains(absent))) << absent;

  // Zero means the same as unset for these two options, so no flag with a 0 is passed.
  LoadRequest zeros = request();
  zeros.cacheReuse = 0;
  zeros.cpuMoELayers = 0;
  Args zeroArgs = adapter.arguments(zeros, 1);
  EXPECT_THAT(zeroArgs, Not(Contains("--cache-reuse")));
  EXPECT_THAT(zeroArgs, Not(Contains("--n-cpu-moe")));

  // Reranking wins when both modes are set, and the pooling choice is then not passed on.
  LoadRequest both = request();
  both.reranking = true;
  both.embeddingsOnly = true;
  both.pooling = "cls";
  Args bothArgs = adapter.arguments(both, 1);
  EXPECT_THAT(bothArgs, Contains("--rerank"));
  EXPECT_THAT(bothArgs, Not(Contains("--embeddings")));
  EXPECT_THAT(bothArgs, Not(Contains("--pooling")));
}

TEST(LlamaServerAdapter, BuildsBelowTheOldestDialectAreRefused) {
  // 12450 is one below the lowest build accepted, so the constructor throws, while 12451 on the
  // next line is taken.
  EXPECT_THROW(LlamaServerAdapter(12450), EngineMissingError);
  LlamaServerAdapter adapter(12451);
  // The first dialect in the list is the one used for the lowest accepted build.
  EXPECT_EQ(adapter.flags(), LlamaServerAdapter::dialects().front());
  EngineDescriptor d = adapter.descriptor("/e/llama-server");
  EXPECT_EQ(d.version, "b12451");
  EXPECT_EQ(d.displayName, "llama.cpp");
  EXPECT_EQ(d.id, EngineID::llamaCpp);
  // 0xEF is 1110 1111 in binary, so the bit worth 0x10 stays clear.
  EXPECT_EQ(d.capabilities.rawValue, 0xEF);
  EXPECT_THAT(d.formats, ElementsAre(ModelFormat::gguf));
  EXPECT_EQ(d.executableURL, "/e/llama-server");
  // The answer is false even though the command line includes --metrics, so the flag and this
  // method do not mean the same thing.
  EXPECT_FALSE(adapter.servesMetrics());
  EXPECT_EQ(adapter.expectedEngineAPI(), std::nullopt);
  EXPECT_FALSE(adapter.isHelperProgram());
}

TEST(LlamaServerAdapter, ParsesBuildNumbersFromVersionTexts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> build;
  };
  // Accepted forms are a plain signed number with spaces around it, a "b" followed by digits, and
  // a number after the lower-case word "build". A form that fails leaves the later ones to be
  // tried: "b1x" is no build number, so "b1x build 7" gives 7. A number too large for 64 bits
  // gives no result instead of a wrapped one.
  for (const auto& c : {Case{" 12451\n", 12451}, Case{"+12451", 12451}, Case{"-3", -3}, Case{"b12451", 12451},
                        Case{"llama.cpp build 12451 (abc)", 12451}, Case{"Build 12451", std::nullopt},
                        Case{"b", std::nullopt}, Case{"b1x build 7", 7}, Case{"", std::nullopt},
                        Case{"build x", std::nullopt}, Case{"99999999999999999999", std::nullopt}})
    EXPECT_EQ(LlamaServerAdapter::parseBuild(c.text), c.build) << c.text;
}

TEST(MLXHelperAdapter, CommandLines) {
  MLXHelperAdapter adapter(semantic("0.4.1"));
  // The request sets far more than the helper is given. The context stays 4096 despite the 4
  // slots, and the projector, tuning, cache reuse, pooling and layer settings leave no trace in
  // the arguments.
  LoadRequest r("org/mlx", "/m/folder", ModelFormat::mlx, std::filesystem::path("/m/proj"), 4096, KVQuant::q8_0, 99, 4,
                true, false, std::string("mean"), false, 64, std::filesystem::path("/m/draft"), 3);
  r.promptCacheDirectory = "/cache/p";
  r.tuning = LlamaTuning(8, 512, true, true);
  EXPECT_THAT(adapter.arguments(r, 9000, std::filesystem::path("/l/h.log")),
              ElementsAreArray(Args{"--model", "/m/folder", "--context", "4096", "--host", "127.0.0.1", "--port",
                                    "9000", "--alias", "org/mlx", "--log-file", "/l/h.log", "--prompt-cache-dir",
                                    "/cache/p", "--draft-model", "/m/draft"}));

  // Embeddings mode drops the draft model and the prompt cache directory, although both are still
  // set on the request. The log flag is gone because no path is passed this time.
  r.embeddingsOnly = true;
  EXPECT_THAT(adapter.arguments(r, 9000),
              ElementsAreArray(Args{"--model", "/m/folder", "--context", "4096", "--host", "127.0.0.1", "--port",
                                    "9000", "--alias", "org/mlx", "--embeddings"}));
}

TEST(MLXHelperAdapter, DescriptorAndCapabilityWords) {
  MLXHelperAdapter adapter(semantic("0.4.1"));
  EngineDescriptor d = adapter.descriptor("/h/orvane-mlx-helper");
  EXPECT_EQ(d.id, EngineID::mlx);
  EXPECT_EQ(d.displayName, "MLX");
  EXPECT_EQ(d.version, "0.4.1");
  EXPECT_THAT(d.formats, ElementsAre(ModelFormat::mlx));
  // The adapter was built without a list of capability words, so it reports the base value 3, the
  // same as for an absent or empty list below.
  EXPECT_EQ(d.capabilities.rawValue, 3);
  EXPECT_TRUE(adapter.servesMetrics());
  EXPECT_EQ(adapter.expectedEngineAPI(), 1);
  EXPECT_TRUE(adapter.isHelperProgram());

  using Words = std::vector<std::string>;
  EXPECT_EQ(MLXHelperAdapter::capabilities(std::nullopt).rawValue, 3);
  EXPECT_EQ(MLXHelperAdapter::capabilities(Words{}).rawValue, 3);
  // These words add 4 to the base value, 3 + 4 = 7. The longer list below reaches 0x3EF, which
  // leaves the bit worth 0x10 clear.
  EXPECT_EQ(MLXHelperAdapter::capabilities(Words{"vision", "VISION", "tools"}).rawValue, 7);
  EXPECT_EQ(MLXHelperAdapter::capabilities(Words{"tools", "vision", "embeddings", "json_schema", "completions",
                                                 "tokenize", "prompt_cache_dir", "draft_model", " tokenize"})
                .rawValue,
            0x3EF);
}

TEST(EngineAdapters, ChoosesByEngineKindAndVersionForm) {
  EngineInstall helper{EngineID::mlx, semantic("0.4.1"), "/h/orvane-mlx-helper", EngineInstall::Source::bundled};
  auto a = EngineAdapters::adapter(helper);
  // ASSERT is needed here because the static_cast below is valid only once the adapter's real type
  // is known.
  ASSERT_NE(dynamic_cast<MLXHelperAdapter*>(a.get()), nullptr);
  EXPECT_EQ(static_cast<MLXHelperAdapter&>(*a).version(), semantic("0.4.1"));

  EngineInstall llama{EngineID::llamaCpp, EngineVersion::build(12500), "/e/llama-server",
                      EngineInstall::Source::installed};
  auto b = EngineAdapters::adapter(llama);
  ASSERT_NE(dynamic_cast<LlamaServerAdapter*>(b.get()), nullptr);
  EXPECT_EQ(static_cast<LlamaServerAdapter&>(*b).build(), 12500);

  // Three installs that must be refused with the same error: a llama build that is too old, an MLX
  // install with a build number, and a llama install with a dotted version. The engine kind and
  // the form of its version have to agree.
  EngineInstall oldLlama = llama;
  oldLlama.version = EngineVersion::build(100);
  EngineInstall mlxWithBuild = helper;
  mlxWithBuild.version = EngineVersion::build(12500);
  EngineInstall llamaWithSemantic = llama;
  llamaWithSemantic.version = semantic("1.0.0");
  for (const auto& install : {oldLlama, mlxWithBuild, llamaWithSemantic})
    EXPECT_THROW(EngineAdapters::adapter(install), EngineMissingError);
}

TEST(EngineAdapter, LaunchUsesTheInstallsProgramAndNoLogFile) {
  EngineInstall llama{EngineID::llamaCpp, EngineVersion::build(12451), "/e/llama-server",
                      EngineInstall::Source::bundled};
  LlamaServerAdapter adapter(12451);
  EngineLaunch launch = adapter.launch(request(), llama, 777);
  EXPECT_EQ(launch.executableURL, "/e/llama-server");
  // Equal to the arguments made without a log path, so launch adds no --log-file.
  EXPECT_EQ(launch.arguments, adapter.arguments(request(), 777));
  EXPECT_EQ(launch.currentDirectoryURL, std::nullopt);
  EXPECT_EQ(launch.environment, std::nullopt);
  EXPECT_EQ(launch.startTimeout, std::nullopt);

  // An empty environment map is not the same as an unset one, so the two launches must compare
  // unequal.
  EngineLaunch withEmptyEnvironment = launch;
  withEmptyEnvironment.environment = std::map<std::string, std::string>{};
  EXPECT_NE(withEmptyEnvironment, launch);
}
