/*
 * Creates the folder with mkdtemp, which fills in the X characters of the pattern in place.
 */
#include "support/TempDirectory.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace TestSupport {

TempDirectory::TempDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
  path_ = pattern;
}

TempDirectory::~TempDirectory() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace TestSupport
