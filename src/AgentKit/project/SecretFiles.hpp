// Whether a path names a file of a kind that holds credentials (keys,
// passwords, tokens), so that the agent never reads it or hands it on. Used by
// the file tools, the command classifier, the copier of given files and the
// commit tool.
#pragma once

#include <string>
#include <string_view>

namespace AgentKit::SecretFiles {

// A project-relative path, a full path or a bare file name.
bool isSecret(std::string_view path);

// The refusal the model gets for a read of such a file.
std::string refusalMessage(std::string_view path);

}  // namespace AgentKit::SecretFiles
