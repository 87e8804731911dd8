/*
 * Decides which key/value caches a run starts from, and keeps them fit for the next run. A run
 * takes the entry out of the holder, chooseStartingCache extends or trims it, replaces it with a
 * stored prefix or makes fresh caches, and prepareDraftCache brings the draft caches to the same
 * position. Afterwards savePromptPrefix can store the shared beginning and rebaseEntry trims the
 * entry to its prompt before it is put back. Throughout, the caches' offsets must agree with the
 * tokens recorded beside them, so a trim that falls short makes a cache unusable.
 */
#include <MLXHelperEngine/PromptCacheEntry.hpp>

#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/cache/KVCacheRequest.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/PromptCacheFile.hpp>
#include <LMCommon/cache/PromptCacheTrim.hpp>

#include <arrays/Transforms.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <variant>

namespace MLXHelperEngine {

namespace fs = std::filesystem;
using MLXHelperCore::PromptCacheReuse;

std::shared_ptr<PromptCacheEntry> PromptCacheHolder::take() {
  std::lock_guard guard(lock_);
  // The holder is left empty, so two runs never change the same caches: a second run that comes
  // before put() gets null and starts from disk or from fresh caches.
  return std::exchange(entry_, nullptr);
}

void PromptCacheHolder::put(std::shared_ptr<PromptCacheEntry> entry) {
  std::lock_guard guard(lock_);
  entry_ = std::move(entry);
}

namespace {

MLXHelperCore::Clock::time_point now() { return MLXHelperCore::Clock::now(); }

void removeQuietly(const fs::path& file) {
  // The error_code overload keeps a failed removal from throwing; callers use this inside catch
  // blocks, where the first failure is the one to report.
  std::error_code ignored;
  fs::remove(file, ignored);
}

// The pointer must hold an exception, since rethrowing a null one is undefined.
std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

// The entry after the reuse decision, or nothing when it cannot serve this
// prompt.
std::shared_ptr<PromptCacheEntry> reuseTaken(std::shared_ptr<PromptCacheEntry> entry,
                                             const std::vector<std::int64_t>& prompt, std::int64_t& cached) {
  const auto reuse = PromptCacheReuse::plan(entry->tokens, prompt, LMCommon::canTrimPromptCache(entry->cache));
  switch (reuse.kind) {
    // The draft caches are left as they are here; prepareDraftCache later compares their offset
    // with the cached count and rebuilds them if they differ.
    case PromptCacheReuse::Kind::extend: cached = reuse.cached; return entry;
    case PromptCacheReuse::Kind::trim: {
      // A trim that removes another number of positions than asked leaves caches that no longer
      // stand for a known run of tokens, so the entry is given up. For the draft caches only the
      // draft is lost, since it can be rebuilt from the prompt.
      if (LMCommon::trimPromptCache(entry->cache, reuse.drop) != reuse.drop) return nullptr;
      if (entry->draft && LMCommon::trimPromptCache(*entry->draft, reuse.drop) != reuse.drop) entry->draft.reset();
      // Caches and tokens must shrink together: with 100 tokens and a drop of 30, both end at 70,
      // or the next plan would compare the prompt with tokens the caches no longer hold.
      entry->tokens.resize(static_cast<std::size_t>(reuse.keep));
      cached = reuse.keep;
      return entry;
    }
    case PromptCacheReuse::Kind::none: break;
  }
  return nullptr;
}

// Built in two steps: GCC 12 takes the moved empty mask of the one-step form
// for an uninitialised value.
LMCommon::LMInput leadingTokens(const std::vector<std::int64_t>& tokens, std::int64_t count) {
  // count must lie between 0 and the number of tokens, as the range is not checked here.
  const std::vector<std::int32_t> values(tokens.begin(), tokens.begin() + count);
  LMCommon::LMInput input(arrays::Array(std::vector<std::int32_t>{0}));
  input.text.tokens = arrays::Array(values);
  return input;
}

std::string shapeText(const arrays::Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "," : "") + std::to_string(shape[i]);
  return text + "]";
}

std::string arrayText(const arrays::Array& array) {
  return std::string(arrays::dtypeName(array.dtype())) + shapeText(array.shape());
}

// Whether a stored array fits where the model keeps `expected`: the same type
// and the same size on every axis but the positions axis (axis 2 of the
// [batch, heads, positions, dim] arrays), which grows with the prompt.
bool fitsLayout(const arrays::Array& stored, const arrays::Array& expected) {
  if (stored.dtype() != expected.dtype() || stored.ndim() != expected.ndim()) return false;
  // Only arrays with four axes have a positions axis to skip: a stored [1,8,300,64] fits an
  // expected [1,8,1,64], while [1,8,300,32] does not. Arrays of other ranks must agree on every
  // axis.
  for (int axis = 0; axis < stored.ndim(); ++axis)
    if (!(stored.ndim() == 4 && axis == 2) && stored.dim(axis) != expected.dim(axis)) return false;
  return true;
}

// The positions a layer's [batch, heads, positions, dim] arrays hold, when
// they all hold the same number; a layer's keys and values always do.
bool positionsAgree(const std::vector<arrays::Array>& state) {
  // Arrays without four axes are passed over, so a state that has none, or is empty, counts as
  // agreeing.
  std::optional<std::int64_t> positions;
  for (const auto& array : state) {
    if (array.ndim() != 4) continue;
    if (positions && *positions != array.dim(2)) return false;
    positions = array.dim(2);
  }
  return true;
}

std::optional<std::string> layerMismatch(const LMCommon::KVCache& stored, const LMCommon::KVCache& expected,
                                         const std::string& where, const std::optional<std::string>& convertedKind) {
  const auto* storedList = dynamic_cast<const LMCommon::CacheList*>(&stored);
  const auto* expectedList = dynamic_cast<const LMCommon::CacheList*>(&expected);
  // A list cache is compared child by child through recursion, and the path grows with it, so the
  // second cache of layer 3 is reported as "layer 3.1". If only one side is a list, the layouts
  // already differ.
  if (storedList || expectedList) {
    if (!storedList || !expectedList || storedList->size() != expectedList->size())
      return where + " is not the list of caches the model keeps";
    for (std::size_t i = 0; i < storedList->size(); ++i) {
      if (!(*storedList)[i] || !(*expectedList)[i]) return where + " is missing a cache";
      if (auto why =
              layerMismatch(*(*storedList)[i], *(*expectedList)[i], where + "." + std::to_string(i), convertedKind))
        return why;
    }
    return std::nullopt;
  }
  const auto storedState = stored.state();
  // This comes before the comparison of kinds so that a converted cache, whose arrays are not
  // compared with the model's, is still checked for arrays of differing lengths.
  if (!positionsAgree(storedState)) return where + " holds arrays of different lengths";
  if (typeid(stored) != typeid(expected)) {
    // Runs that compress their caches convert the model's simple caches to
    // the compressed kind; those arrays have a layout of their own.
    const std::string kind = LMCommon::cacheClassName(stored);
    // The exception covers only a model cache that is a simple one; a compressed cache in the
    // place of any other kind is still a mismatch.
    if (convertedKind && kind == *convertedKind && dynamic_cast<const LMCommon::KVCacheSimple*>(&expected))
      return std::nullopt;
    return where + " is a " + kind + ", the model keeps a " + LMCommon::cacheClassName(expected);
  }
  // Two caches of one class can differ in their maximum size alone, which the array shapes need
  // not show because the positions axis is not compared.
  if (stored.maxSize() != expected.maxSize()) return where + " has another window than the model's";
  const auto expectedState = expected.state();
  if (storedState.size() != expectedState.size())
    return where + " holds " + std::to_string(storedState.size()) + " arrays, the model's " +
           std::to_string(expectedState.size());
  for (std::size_t i = 0; i < storedState.size(); ++i)
    if (!fitsLayout(storedState[i], expectedState[i]))
      return where + " array " + std::to_string(i) + " is " + arrayText(storedState[i]) + ", the model's is " +
             arrayText(expectedState[i]);
  return std::nullopt;
}

// The kind the runs of these parameters convert the model's simple caches
// to, when they compress them.
std::optional<std::string> convertedCacheKind(const LMCommon::GenerateParameters& parameters) {
  std::optional<LMCommon::KVCacheConfiguration> configuration;
  try {
    configuration = LMCommon::resolvedKVCacheConfiguration(parameters);
  } catch (...) {
    // Parameters the runs refuse convert nothing.
  }
  if (!configuration) return std::nullopt;
  const auto& storage = configuration->strategy.storage;
  // layerMismatch compares these strings with cacheClassName of the stored cache, so they must
  // stay equal to the names it gives; otherwise converted prefixes would be rejected and their
  // files removed.
  if (std::holds_alternative<LMCommon::AffineKVCacheConfiguration>(storage)) return "QuantizedKVCache";
  if (std::holds_alternative<LMCommon::TurboQuantKVCacheConfiguration>(storage)) return "TurboQuantKVCache";
  if (std::holds_alternative<LMCommon::VarianceNormalizedKVCacheConfiguration>(storage))
    return "VarianceNormalizedKVCache";
  return std::nullopt;
}

// The caches the model makes for these parameters, after one token so that
// every array exists: the kinds, array types and shapes a stored prefix must
// have.
LMCommon::KVCacheList probedLayout(LMCommon::LanguageModel& model, const LMCommon::GenerateParameters& parameters) {
  auto caches = model.newCache(&parameters);
  // The probe is one batch of one token. It writes into caches made only for this comparison, so
  // the caches the run will use are not touched.
  const LMCommon::LMInput::Text probe(arrays::Array(std::vector<std::int32_t>{0}, arrays::Shape{1, 1}));
  (void)model.callAsFunction(probe, &caches, std::nullopt);
  return caches;
}

}  // namespace

std::optional<std::string> promptCacheLayoutMismatch(const LMCommon::KVCacheList& stored,
                                                     const LMCommon::KVCacheList& layout,
                                                     const std::optional<std::string>& convertedKind) {
  if (stored.size() != layout.size())
    return std::to_string(stored.size()) + " layers, the model has " + std::to_string(layout.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // A null layer on either side is reported here, before layerMismatch dereferences both.
    if (!stored[i] || !layout[i]) return "layer " + std::to_string(i) + " is missing";
    if (auto why = layerMismatch(*stored[i], *layout[i], "layer " + std::to_string(i), convertedKind)) return why;
  }
  return std::nullopt;
}

StartingCache chooseStartingCache(std::shared_ptr<PromptCacheEntry> taken, const std::vector<std::int64_t>& prompt,
                                  const LMCommon::GenerateParameters& parameters, LMCommon::LanguageModel& model,
                                  const std::optional<DiskPrefix>& disk, std::optional<std::int64_t> sharedPrefixLength,
                                  const CacheLog& log) {
  StartingCache start;
  if (taken) start.entry = reuseTaken(std::move(taken), prompt, start.cachedTokens);
  if (!start.entry) start.cachedTokens = 0;

  const auto promptLength = static_cast<std::int64_t>(prompt.size());
  if (disk && sharedPrefixLength) {
    const std::int64_t p = *sharedPrefixLength;
    // Memory wins when it reaches at least as far as the shared prefix. With a shared prefix of
    // 1200 tokens, an entry with 1500 cached is kept, while one with 300 leads to a disk lookup.
    const bool memoryCovers = start.entry && start.cachedTokens >= p;
    // p must stay below the prompt length so that at least one prompt token is left to evaluate
    // after the stored prefix.
    if (!memoryCovers && p >= 1 && p < promptLength) {
      std::optional<LMCommon::KVCacheList> layout;
      try {
        layout = probedLayout(model, parameters);
      } catch (...) {
        // Without the model's layout no stored prefix can be trusted: the prompt is computed.
        if (log) log("prompt cache: cannot check stored prefixes: " + describe(std::current_exception()));
      }
      const std::vector<std::int64_t> prefix(prompt.begin(), prompt.begin() + p);
      if (layout) {
        const auto converted = convertedCacheKind(parameters);
        // A successful load replaces an entry from memory that covered less; a null result leaves
        // that entry and its cachedTokens in place, so a disk miss costs no reuse.
        if (auto loaded = loadPromptPrefix(prefix, layout->size(), *disk, log, &*layout, converted)) {
          start.entry = std::move(loaded);
          start.cachedTokens = p;
          // The path is remembered so that a run failing from this entry can have the file removed
          // by dropPromptPrefix.
          start.diskFile = disk->store.fileURL(MLXHelperCore::PromptCacheKey::make(disk->modelKey, prefix));
        }
      }
    }
  }

  // Reached with nothing reusable in memory and nothing loaded. Unlike the disk lookup this is not
  // guarded, so an error from newCache goes to the caller.
  if (!start.entry) {
    start.entry = std::make_shared<PromptCacheEntry>();
    start.entry->cache = model.newCache(&parameters);
    start.cachedTokens = 0;
  }
  return start;
}

std::shared_ptr<PromptCacheEntry> loadPromptPrefix(const std::vector<std::int64_t>& prefix, std::size_t layerCount,
                                                   const DiskPrefix& disk, const CacheLog& log,
                                                   const LMCommon::KVCacheList* layout,
                                                   const std::optional<std::string>& convertedKind) {
  try {
    const auto key = MLXHelperCore::PromptCacheKey::make(disk.modelKey, prefix);
    const auto file = disk.store.lookup(key, now());
    if (!file) return nullptr;
    const auto name = file->filename().string();

    LMCommon::PromptCacheSnapshot snapshot;
    try {
      snapshot = LMCommon::loadPromptCacheSnapshot(*file);
    } catch (...) {
      if (log) log("prompt cache: failed to load " + name + ": " + describe(std::current_exception()));
      // The file has to go, not just be skipped: savePromptPrefix returns early when the lookup
      // finds the key, so a bad file left behind would also keep a good one from being written.
      removeQuietly(*file);
      return nullptr;
    }

    const auto length = static_cast<std::int64_t>(prefix.size());
    const auto storedKey = snapshot.metadata.find("key");
    // The key written into the file must equal the one asked for, and every layer must stand at
    // exactly the prefix length. A layer at another offset would make the run continue from the
    // wrong position.
    const bool matches = storedKey != snapshot.metadata.end() && storedKey->second == key &&
                         snapshot.cache.size() == layerCount &&
                         std::all_of(snapshot.cache.begin(), snapshot.cache.end(),
                                     [&](const auto& layer) { return layer && layer->offset() == length; });
    if (!matches) {
      if (log) log("prompt cache: ignoring mismatched " + name);
      removeQuietly(*file);
      return nullptr;
    }
    // A file whose arrays hold the right number of bytes in another shape or
    // type would make every chat with this prefix fail.
    if (auto why = layout ? promptCacheLayoutMismatch(snapshot.cache, *layout, convertedKind) : std::nullopt) {
      if (log) log("prompt cache: ignoring mismatched " + name + ": " + *why);
      removeQuietly(*file);
      return nullptr;
    }
    if (log) log("prompt cache: loaded " + std::to_string(length) + " prefix tokens from disk");
    auto entry = std::make_shared<PromptCacheEntry>();
    entry->cache = std::move(snapshot.cache);
    entry->tokens = prefix;
    entry->state = std::move(snapshot.state);
    return entry;
  } catch (...) {
    // Looking a prefix up is advisory: any other failure means no prefix.
    return nullptr;
  }
}

void dropPromptPrefix(const fs::path& file, const std::exception_ptr& failure, const CacheLog& log) {
  removeQuietly(file);
  if (log)
    log("prompt cache: removed " + file.filename().string() + " after a run from it failed: " + describe(failure));
}

void savePromptPrefix(const PromptCacheEntry& entry, std::optional<std::int64_t> sharedPrefixLength,
                      const DiskPrefix& disk, const CacheLog& log) {
  if (!sharedPrefixLength) return;
  const std::int64_t n = *sharedPrefixLength;
  const auto tokenCount = static_cast<std::int64_t>(entry.tokens.size());
  // The entry must reach beyond the prefix, and its caches must be trimmable, because the stored
  // caches are made by cutting the entry back to n. Prefixes under 256 tokens are not stored.
  if (n < 256 || n >= tokenCount || !LMCommon::canTrimPromptCache(entry.cache)) return;

  std::optional<fs::path> temporary;
  try {
    const std::vector<std::int64_t> prefix(entry.tokens.begin(), entry.tokens.begin() + n);
    const auto key = MLXHelperCore::PromptCacheKey::make(disk.modelKey, prefix);
    if (disk.store.lookup(key, now())) return;

    LMCommon::KVCacheList copies;
    copies.reserve(entry.cache.size());
    // Trimming works on copies because the entry is still to be rebased and reused; cutting its
    // own layers back would lose the positions after the prefix.
    for (const auto& layer : entry.cache) copies.push_back(layer->copy());
    // For an entry of 1010 tokens and a shared prefix of 1000, each copy must lose exactly 10
    // positions. Otherwise nothing is written, as loading would reject the offsets.
    if (LMCommon::trimPromptCache(copies, tokenCount - n) != tokenCount - n) return;

    // Writing goes to a temporary name that includes the process id, so processes sharing the
    // folder do not write over each other. The final name is used only after the save has
    // returned, which keeps a partly written file from being looked up.
    temporary = disk.store.temporaryURL(key, static_cast<std::int32_t>(::getpid()));
    const std::map<std::string, std::string> metadata{{"key", key}, {"tokens", std::to_string(n)}};
    LMCommon::savePromptCache(*temporary, copies, metadata, entry.state);
    MLXHelperCore::PromptCacheStore::moveIntoPlace(*temporary, disk.store.fileURL(key));
  } catch (...) {
    if (temporary) removeQuietly(*temporary);
    if (log) log("prompt cache: failed to save: " + describe(std::current_exception()));
    return;
  }
  if (log) log("prompt cache: saved " + std::to_string(n) + " prefix tokens");
  // The sweep has its own try block because the prefix is already stored; a failure here must not
  // be reported as a failed save.
  try {
    disk.store.prune(now());
  } catch (...) {
    // A sweep that fails leaves the folder as it was; the next save sweeps again.
  }
}

void prepareDraftCache(PromptCacheEntry& entry, const std::vector<std::int64_t>& prompt, std::int64_t cachedTokens,
                       const LMCommon::GenerateParameters& parameters, LMCommon::LanguageModel& draftModel) {
  // Draft caches are kept only when they stand at exactly cachedTokens. Caches that are behind or
  // ahead, or missing as after a load from disk, are rebuilt from the prompt.
  if (entry.draft && !entry.draft->empty() && entry.draft->front()->offset() == cachedTokens &&
      LMCommon::canTrimPromptCache(*entry.draft))
    return;

  auto fresh = draftModel.newCache(&parameters);
  if (cachedTokens > 0) {
    const auto input = leadingTokens(prompt, cachedTokens);
    auto prepared = draftModel.prepare(input, fresh, std::nullopt, std::optional<std::int64_t>{});
    std::vector<arrays::Array> pending;
    // prepare can hand back tokens it has not run yet, or a finished output. The remaining tokens
    // must go through the model too, or the draft caches would end short of cachedTokens.
    if (auto* rest = std::get_if<LMCommon::LMInput::Text>(&prepared.value)) {
      auto output = draftModel.callAsFunction(*rest, &fresh, std::nullopt);
      pending.push_back(output.logits);
    } else {
      pending.push_back(std::get<LMCommon::LMOutput>(prepared.value).logits);
    }
    for (const auto& layer : fresh)
      for (auto& array : layer->innerState()) pending.push_back(std::move(array));
    // The logits and cache arrays are evaluated before the caches are attached, so an error raised
    // here leaves entry.draft as it was.
    arrays::eval(pending);
  }
  entry.draft = std::move(fresh);
}

bool rebaseEntry(PromptCacheEntry& entry, const std::vector<std::int64_t>& prompt) {
  if (entry.cache.empty()) return false;
  const auto t = static_cast<std::int64_t>(prompt.size());
  const std::int64_t n = entry.cache.front()->offset();
  // After a run the caches hold the prompt and what was generated. With a prompt of 100 tokens and
  // an offset of 140, 40 positions are trimmed; an offset below 100 means that the prompt is not
  // fully covered.
  if (n < t || !LMCommon::canTrimPromptCache(entry.cache)) return false;
  // On a short trim the caches may already have changed while tokens has not, so after a false
  // result the entry must not be put back.
  if (n != t && LMCommon::trimPromptCache(entry.cache, n - t) != n - t) return false;

  if (entry.draft) {
    // The -1 for an empty list is below any prompt length, so it takes the reset branch. Draft
    // caches standing exactly at the prompt's length are kept untouched.
    const std::int64_t c = entry.draft->empty() ? -1 : entry.draft->front()->offset();
    if (c < t || !LMCommon::canTrimPromptCache(*entry.draft))
      entry.draft.reset();
    else if (c > t && LMCommon::trimPromptCache(*entry.draft, c - t) != c - t)
      entry.draft.reset();
  }
  entry.tokens = prompt;
  return true;
}

std::string weightsFingerprint(const fs::path& folder) {
  // The map sorts by file name, so the order in which the folder is listed does not change the
  // fingerprint. Each file adds a piece such as "a.safetensors=10:5;", and a folder that cannot be
  // opened gives an empty string.
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (path.extension() != ".safetensors" || !it->is_regular_file(ec)) continue;
    const auto size = fs::file_size(path, ec);
    const auto written = fs::last_write_time(path, ec);
    files[path.filename().string()] = std::to_string(size) + ":" + std::to_string(written.time_since_epoch().count());
  }
  std::string fingerprint;
  for (const auto& [name, facts] : files) fingerprint += name + "=" + facts + ";";
  return fingerprint;
}

}  // namespace MLXHelperEngine
