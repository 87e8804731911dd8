// Resources installed beside the program (the agent templates, the built-in
// skills): share/orvane under the executable's prefix, or under its own folder
// for an unpacked archive.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace AgentKit {

// The first of <bin>/../share/orvane/<name> and <bin>/share/orvane/<name>
// that exists; nothing when neither does.
std::optional<std::filesystem::path> shippedResource(std::string_view name, const std::filesystem::path& executable);
// The same for the running program.
std::optional<std::filesystem::path> shippedResource(std::string_view name);

}  // namespace AgentKit
