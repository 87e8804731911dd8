// A fresh folder under the system's temporary folder, removed afterwards.
#pragma once

#include "support/TempDirectory.hpp"

namespace systest {

using TempFolder = TestSupport::TempDirectory;

}  // namespace systest
