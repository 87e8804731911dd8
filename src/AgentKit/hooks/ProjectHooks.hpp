// A project's own hooks file, ".agents/hooks.json": read as a plain regular
// file of at most 64 KB, checked entry by entry, fingerprinted, and trusted
// only when the user allowed exactly this set. The file may come from anyone,
// so nothing from it runs without that answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <AgentKit/agents/AgentHook.hpp>

namespace AgentKit {

class ProjectRoot;

namespace ProjectHooks {

inline constexpr std::string_view relativePath = ".agents/hooks.json";
inline constexpr std::uintmax_t maxFileBytes = 65'536;

struct Loaded {
  std::vector<AgentHook> hooks;  // in file order, at most 20
  std::string fingerprint;       // 64 hexadecimal digits; empty without hooks
  std::vector<std::string> problems;
  bool operator==(const Loaded&) const = default;
};

enum class Trust { none, pending, allowed, declined };
std::string_view rawValue(Trust trust);

// Nothing when the file's attributes cannot be read (there is no file).
std::optional<Loaded> load(const ProjectRoot& root);
Loaded parse(std::string_view bytes);
std::string fingerprint(const std::vector<AgentHook>& hooks);
// "allow:" or "deny:" and the fingerprint.
std::string answer(bool allow, std::string_view fingerprint);
Trust trust(const std::optional<Loaded>& loaded, const std::optional<std::string>& answer);
// The hooks when they are allowed, else none.
std::vector<AgentHook> hooksToRun(const std::optional<Loaded>& loaded, const std::optional<std::string>& answer);

}  // namespace ProjectHooks
}  // namespace AgentKit
