/*
 * Asks the system on each call whether zsh can be executed; bash is returned without a check.
 */
#include <AgentKit/shell/AgentShell.hpp>

#include <unistd.h>

namespace AgentKit::AgentShell {

std::string path() { return ::access("/bin/zsh", X_OK) == 0 ? "/bin/zsh" : "/bin/bash"; }

}  // namespace AgentKit::AgentShell
