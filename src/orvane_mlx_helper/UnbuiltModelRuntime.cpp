/*
 * Reports capabilities and applies the memory setting, but refuses to load: both load methods end
 * in refuse(), which throws.
 */
#include "orvane_mlx_helper/UnbuiltModelRuntime.hpp"

#include <stdexcept>

#include <arrays/Memory.hpp>

namespace orvane_mlx_helper {

namespace {

// A missing folder gets its own message, so a mistyped path is not mistaken for the lack of a
// model runtime. [[noreturn]] lets the load methods end here without returning a value.
[[noreturn]] void refuse(const std::filesystem::path& folder) {
    std::error_code ec;
    // With the error_code overload, a folder that cannot be examined counts as missing instead of
    // raising a filesystem_error.
    if (!std::filesystem::is_directory(folder, ec))
        throw std::runtime_error("no model folder at " + folder.string());
    throw std::runtime_error("cannot load " + folder.string() + ": this build of orvane-mlx-helper has no model runtime yet");
}

}  // namespace

std::vector<std::string> UnbuiltModelRuntime::capabilities() const {
    return {"tools",    "vision",   "json_schema", "completions", "tokenize", "prompt_cache_dir",
            "sampling", "embeddings", "draft_model", "prompt_progress"};
}

void UnbuiltModelRuntime::configureMemory(std::uint64_t physicalMemory) {
    arrays::setCacheLimit(static_cast<std::size_t>(MLXHelperCore::memoryCacheLimit(physicalMemory)));
}

std::shared_ptr<MLXHelperCore::GenerationBackend> UnbuiltModelRuntime::loadBackend(
    const MLXHelperCore::ModelLoadRequest& request, const conc::CancellationToken&) {
    refuse(request.modelDirectory);
}

MLXHelperCore::LoadedEmbedder UnbuiltModelRuntime::loadEmbedder(const std::filesystem::path& modelDirectory,
                                                                std::int64_t, const conc::CancellationToken&) {
    refuse(modelDirectory);
}

}  // namespace orvane_mlx_helper
