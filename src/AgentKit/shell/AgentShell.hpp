// The shell the agent's commands run in: zsh where it is installed, else
// bash. Tool descriptions and the prompt name it, since the model reads them.
#pragma once

#include <string>

namespace AgentKit::AgentShell {

// "/bin/zsh" when that is an executable file, else "/bin/bash".
std::string path();

}  // namespace AgentKit::AgentShell
