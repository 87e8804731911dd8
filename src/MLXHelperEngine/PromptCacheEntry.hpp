// The backend's prompt caches: the key/value caches of the last text run,
// kept in memory and rebased on that run's prompt so that the next run that
// begins with the same tokens evaluates only the new ones, and the caches of
// a long shared system prefix written to the disk prompt-cache folder so that
// new conversations (also after a restart) start from them.
#pragma once

#include <MLXHelperCore/PromptCacheStore.hpp>

#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/models/LMOutput.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace MLXHelperEngine {

using CacheLog = std::function<void(std::string_view line)>;

// The caches one run generates into and the tokens they stand for. Belongs to
// the holder or to the one run that took it.
struct PromptCacheEntry {
  LMCommon::KVCacheList cache;
  std::vector<std::int64_t> tokens;
  std::optional<LMCommon::LMOutput::State> state;
  std::optional<LMCommon::KVCacheList> draft;
};

// One per backend; the lock guards only reading and replacing the entry.
class PromptCacheHolder {
 public:
  std::shared_ptr<PromptCacheEntry> take();
  void put(std::shared_ptr<PromptCacheEntry> entry);

 private:
  std::mutex lock_;
  std::shared_ptr<PromptCacheEntry> entry_;
};

// Where a run may load and save its shared prefix.
struct DiskPrefix {
  MLXHelperCore::PromptCacheStore store;
  std::string modelKey;
};

struct StartingCache {
  std::shared_ptr<PromptCacheEntry> entry;
  std::int64_t cachedTokens = 0;
  // The disk prefix file the entry was read from.
  std::optional<std::filesystem::path> diskFile;
};

// Inside the container: the taken entry when its tokens begin the prompt
// (extended or trimmed back), else the disk prefix, else fresh caches.
// Throws what the model throws when it cannot make fresh caches.
StartingCache chooseStartingCache(std::shared_ptr<PromptCacheEntry> taken, const std::vector<std::int64_t>& prompt,
                                  const LMCommon::GenerateParameters& parameters, LMCommon::LanguageModel& model,
                                  const std::optional<DiskPrefix>& disk, std::optional<std::int64_t> sharedPrefixLength,
                                  const CacheLog& log);

// A prefix file for exactly these tokens and this many layers, or nothing;
// unreadable and mismatched files are logged and removed. With a layout (the
// caches the model makes, holding at least one position) every stored cache
// must match it as promptCacheLayoutMismatch says. Never throws.
std::shared_ptr<PromptCacheEntry> loadPromptPrefix(const std::vector<std::int64_t>& prefix, std::size_t layerCount,
                                                   const DiskPrefix& disk, const CacheLog& log,
                                                   const LMCommon::KVCacheList* layout = nullptr,
                                                   const std::optional<std::string>& convertedKind = std::nullopt);

// Why stored caches do not fit the model's layout, or nothing when they do:
// the same layers and kinds, arrays of the same types and shapes but for the
// positions axis, and one length for all the arrays of a layer. A cache of
// `convertedKind` (the kind the runs compress simple caches to, if they do)
// stands where the model keeps a simple one; its arrays are not compared.
std::optional<std::string> promptCacheLayoutMismatch(const LMCommon::KVCacheList& stored,
                                                     const LMCommon::KVCacheList& layout,
                                                     const std::optional<std::string>& convertedKind = std::nullopt);

// Removes a prefix file that a run started from and failed in, and logs why,
// so that no file fails two runs.
void dropPromptPrefix(const std::filesystem::path& file, const std::exception_ptr& failure, const CacheLog& log);

// Writes the entry's first `sharedPrefixLength` tokens to the disk cache when
// they are long enough and not there yet. The entry is never changed. Never
// throws; failures are logged.
void savePromptPrefix(const PromptCacheEntry& entry, std::optional<std::int64_t> sharedPrefixLength,
                      const DiskPrefix& disk, const CacheLog& log);

// Makes the entry's draft caches stand for exactly the first `cachedTokens`
// prompt tokens. Throws the draft model's errors.
void prepareDraftCache(PromptCacheEntry& entry, const std::vector<std::int64_t>& prompt, std::int64_t cachedTokens,
                       const LMCommon::GenerateParameters& parameters, LMCommon::LanguageModel& draftModel);

// Trims the entry back to exactly the prompt's tokens; false when it cannot
// be kept.
bool rebaseEntry(PromptCacheEntry& entry, const std::vector<std::int64_t>& prompt);

// A fingerprint of the model's weight files (names, sizes, modification
// times), so that weights replaced in the same folder never meet the caches
// of the old ones.
std::string weightsFingerprint(const std::filesystem::path& folder);

}  // namespace MLXHelperEngine
