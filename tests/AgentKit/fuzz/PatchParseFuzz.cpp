// The apply_patch parser and the previews on arbitrary text: either files or
// a refusal, never a crash, and every parsed file keeps the parser's promises
// (a unified header may still give an empty path; resolving refuses it).
#include <AgentKit/patches/FilePatch.hpp>
#include <AgentKit/tools/ToolCallError.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto files = AgentKit::PatchParser::parse(text);
    if (files.empty() || files.size() > AgentKit::PatchParser::maxFiles) std::abort();
    for (const auto& file : files) {
      if (file.kind != AgentKit::FilePatch::Kind::update && !file.hunks.empty()) std::abort();
      for (const auto& hunk : file.hunks)
        if (hunk.lines.empty()) std::abort();
    }
  } catch (const AgentKit::ToolCallError&) {}
  AgentKit::PatchPreview::previews(text);
  return 0;
}
