// Helpers shared by the tokenizer tests: where the real tokenizer files are,
// and tiny tokenizer.json documents built in code.
#pragma once

#include <tokenizers/Tokenizer.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "support/TempDirectory.hpp"

namespace tokenizers::testing {

// The folder with tokenizer.json of an npm fixture package ("llama3", ...), or
// nullopt when scripts/install-deps has not fetched it.
std::optional<std::filesystem::path> realTokenizerFolder(const std::string& name);

// Loaded once per test program; real files take a while to parse.
const Tokenizer& realTokenizer(const std::string& name);

std::filesystem::path sourceDir();

// Fails under CI (fixtures must be there), skips with a message otherwise.
#define REQUIRE_REAL_TOKENIZER(name)                                                                      \
  do {                                                                                                    \
    if (!::tokenizers::testing::realTokenizerFolder(name)) {                                              \
      const char* ci = std::getenv("CI");                                                                 \
      if (ci && std::string(ci) == "true")                                                                \
        FAIL() << "tokenizer fixture '" << name << "' missing; run scripts/install-deps";                 \
      GTEST_SKIP() << "tokenizer fixture '" << name << "' missing; run scripts/install-deps to fetch it"; \
    }                                                                                                     \
  } while (0)

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  const std::filesystem::path& path() const { return folder_.path(); }
  void write(const std::string& name, const std::string& content) const;

 private:
  TestSupport::TempDirectory folder_;
};

}  // namespace tokenizers::testing
