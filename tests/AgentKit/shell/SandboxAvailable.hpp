// Skips a test that needs the real bubblewrap sandbox, with the reason, where
// it cannot make its namespaces.
#pragma once

#include <AgentKit/shell/CommandSandbox.hpp>

#include <gtest/gtest.h>

#define SKIP_WITHOUT_BWRAP()                                              \
  do {                                                                    \
    if (!AgentKit::CommandSandbox::isAvailable())                         \
      GTEST_SKIP() << "bubblewrap cannot run here: "                      \
                   << AgentKit::CommandSandbox::probeFailure().value_or(  \
                          "/usr/bin/bwrap is missing or not executable"); \
  } while (0)
