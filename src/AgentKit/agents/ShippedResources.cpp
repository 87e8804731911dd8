/*
 * Tests two places relative to an executable for a named resource; the one-argument form takes
 * that executable from /proc/self/exe, the Linux link to the running binary, and gives nothing if
 * it cannot be read.
 */
#include <AgentKit/agents/ShippedResources.hpp>

namespace AgentKit {

namespace fs = std::filesystem;

std::optional<fs::path> shippedResource(std::string_view name, const fs::path& executable) {
  const fs::path bin = executable.parent_path();
  for (const fs::path& candidate : {bin.parent_path() / "share" / "orvane" / name, bin / "share" / "orvane" / name}) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> shippedResource(std::string_view name) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return shippedResource(name, self);
}

}  // namespace AgentKit
