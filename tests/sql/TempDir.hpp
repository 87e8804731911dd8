// A fresh folder under the system's temporary directory, removed with its contents.
#pragma once

#include <filesystem>
#include <string>

#include "support/TempDirectory.hpp"

struct TempDir {
  TestSupport::TempDirectory folder;
  std::filesystem::path path = folder.path();
  std::filesystem::path file(const std::string& name) const { return path / name; }
};
