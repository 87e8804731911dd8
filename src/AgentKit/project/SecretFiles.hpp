// Whether a path names a file of a kind that holds credentials (keys,
// passwords, tokens), so that the agent never reads it or hands it on. Used by
// the file tools, the command classifier, the copier of given files and the
// commit tool.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace AgentKit::SecretFiles {

// A project-relative path, a full path or a bare file name.
bool isSecret(std::string_view path);

// The refusal the model gets for a read of such a file.
std::string refusalMessage(std::string_view path);

// The places below the home folder that hold the user's keys, passwords and
// tokens (folders and single files), as paths relative to the home folder:
// commands that name them ask first, and the command sandbox hides them.
std::span<const std::string_view> homePlaces();

}  // namespace AgentKit::SecretFiles
