// A fresh folder under the system's temporary directory for one test,
// removed with everything in it when the value goes away.
#pragma once

#include "support/TempDirectory.hpp"

using ScratchFolder = TestSupport::TempDirectory;
