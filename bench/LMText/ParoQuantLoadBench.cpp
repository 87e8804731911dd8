// Load time of a rotation-quantised Qwen3.5 folder with experts (AutoAWQ
// packing) through the rotation-quantised loader: the first load converts
// the source tensors and leaves a prepared checkpoint, the second reads that
// checkpoint and skips the conversion. Prints both loads' phase lines and
// wall times.
// Usage: LMText_paroquant_load_bench [--layers N]
// The folder is made under $XDG_CACHE_HOME/orvane-bench (or
// /tmp/orvane-bench) and its prepared checkpoint removed before the run.
#include <LMText/registry/LLMTypeRegistry.hpp>

#include <LMCommon/loading/Tokenizer.hpp>
#include <LMCommon/paroquant/ParoQuantLoader.hpp>
#include <LMCommon/runtime/RuntimeLog.hpp>

#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>
#include <tinymodel/TinyModel.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace fs = std::filesystem;

namespace {

// The bench needs no tokens: a tokenizer that is never asked for any.
class SilentTokenizer : public LMCommon::Tokenizer {
 public:
  using LMCommon::Tokenizer::applyChatTemplate;
  using LMCommon::Tokenizer::decode;
  using LMCommon::Tokenizer::encode;
  std::vector<LMCommon::TokenID> encode(const std::string&, bool) const override { return {}; }
  std::string decode(const std::vector<LMCommon::TokenID>&, bool) const override { return {}; }
  std::optional<LMCommon::TokenID> convertTokenToId(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(LMCommon::TokenID) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<LMCommon::TokenID> applyChatTemplate(const LMCommon::PlainValue&,
                                                   const std::optional<LMCommon::PlainValue>&,
                                                   const std::optional<LMCommon::PlainValue>&) const override {
    return {};
  }
};

// Ignores the folder it is given and hands out a fresh stub, so no tokenizer file is read and none
// of that work enters the measured load times.
class SilentTokenizerLoader : public LMCommon::TokenizerLoader {
 public:
  conc::Task<std::shared_ptr<LMCommon::Tokenizer>> load(fs::path) const override {
    co_return std::make_shared<SilentTokenizer>();
  }
};

// An empty XDG_CACHE_HOME counts as unset, so both cases fall back to /tmp.
fs::path benchFolder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  return fs::path(cache && *cache ? cache : "/tmp") / "orvane-bench" / "paroquant-moe";
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t layers = 8;
  // Stopping at i + 1 < argc keeps argv[i + 1] a real argument, so a trailing --layers with no
  // number leaves the default of 8.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--layers") == 0) layers = std::atoll(argv[i + 1]);

  tinymodel::TinyModelOptions o = tinymodel::paroQuantModelOptions(tinymodel::Family::qwen35Moe);
  // The head sizes multiply out to the hidden width: 8 * 128 = 1024 for the attention queries and
  // for the linear values, while the linear keys take 4 * 64 = 256.
  o.hiddenSize = 1024;
  o.layers = layers;
  o.attentionHeads = 8;
  o.kvHeads = 2;
  o.headDimensions = 128;
  o.linearKeyHeads = 4;
  o.linearKeyHeadDim = 64;
  o.linearValueHeads = 8;
  o.linearValueHeadDim = 128;
  o.intermediateSize = 1024;
  o.experts = 8;
  const fs::path folder = benchFolder();
  if (!fs::exists(folder / "config.json")) {
    std::printf("making %s\n", folder.c_str());
    tinymodel::writeParoQuantFolder(folder, o);
  }
  // A prepared checkpoint left by an earlier run would let the first load skip the conversion it
  // is meant to time. Removing a file that does not exist is not an error, so a new folder passes
  // here too.
  fs::remove(folder / LMCommon::ParoQuantPreparedCheckpoint::fileName);
  std::printf("source weights: %.1f MB\n", static_cast<double>(fs::file_size(folder / "model.safetensors")) / 1e6);

  std::mutex mutex;
  std::condition_variable written;
  bool done = false;
  // The sink captures main's locals by reference, so it has to be cleared before they go out of
  // scope. Each rfind(text, 0) == 0 is a prefix test.
  LMCommon::setRuntimeLogSink([&](const LMCommon::LogRecord& record) {
    if (record.category != "paroquant") return;
    if (record.message.rfind("ParoQuant load phases", 0) == 0 || record.message.rfind("Prepared Checkpoint", 0) == 0)
      std::printf("  %s\n", record.message.c_str());
    if (record.message.rfind("Prepared Checkpoint written", 0) == 0) {
      // Setting the flag under the mutex keeps the notification from falling between the waiter's
      // check of done and its going to sleep.
      std::lock_guard lock(mutex);
      done = true;
      written.notify_all();
    }
  });
  auto loader = std::make_shared<SilentTokenizerLoader>();
  for (const char* which : {"first (converts)", "second (prepared checkpoint)"}) {
    const auto start = std::chrono::steady_clock::now();
    auto container = conc::spawn(conc::globalExecutor(),
                                 LMCommon::loadParoQuantModel(folder, LMText::LLMTypeRegistry::shared(), loader))
                         .get();
    // The clock is read before the wait below, so time spent waiting for the checkpoint to be
    // written is not counted as load time.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s load: %.2f s\n", which, seconds);
    std::unique_lock lock(mutex);
    // The second load needs the finished checkpoint, so the first pass holds here until the sink
    // has seen the "written" message. If it came during the load, done is already true and the
    // wait returns at once. The second pass never blocks, since its label starts with "second".
    written.wait(lock, [&] { return done || std::string(which).rfind("second", 0) == 0; });
  }
  LMCommon::setRuntimeLogSink({});
  return 0;
}
