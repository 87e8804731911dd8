// Feeds arbitrary ignore-file text to the line parser and matches the rules it
// makes against a few paths: it must neither crash nor hang.
#include <AgentKit/project/IgnoreRules.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  AgentKit::IgnoreRules rules;
  rules.add(text, size % 2 ? "" : "sub/dir");
  for (auto path : {"a", "sub/dir/x.log", "sub/dir/a/b/c/d/e/f/g/h", "node_modules/x", "caf\u00e9/[x]/*"}) {
    (void)rules.matches(path, true);
    (void)rules.isIgnored(path, false);
  }
  return 0;
}
