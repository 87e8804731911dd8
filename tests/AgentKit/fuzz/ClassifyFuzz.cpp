// Classifies arbitrary command lines in a fixture project with links inside,
// out of it and to a system folder: never a crash, a hang or unbounded
// recursion; a verdict always comes back.
#include <AgentKit/shell/CommandClassifier.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace fs = std::filesystem;

namespace {

const AgentKit::CommandClassifier& fixture() {
  static const AgentKit::CommandClassifier classifier = [] {
    std::string pattern = (fs::temp_directory_path() / "orvane-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    fs::path top = fs::canonical(pattern);
    fs::create_directories(top / "proj/src");
    fs::create_directories(top / "home/.ssh");
    fs::create_directories(top / "outside");
    std::ofstream(top / "proj/a.txt") << "a";
    fs::create_directory_symlink(top / "outside", top / "proj/out");
    fs::create_directory_symlink("/etc", top / "proj/etc");
    fs::create_directory_symlink("src", top / "proj/in");
    return AgentKit::CommandClassifier(AgentKit::ProjectRoot(top / "proj"), (top / "home").string());
  }();
  return classifier;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto& c = fixture();
  auto verdict = c.classify(line, std::nullopt);
  if (verdict.kind != AgentKit::CommandVerdict::Kind::allow && verdict.reasons.empty()) std::abort();
  (void)c.isCovered(line, {"npm test", "git status"});
  return 0;
}
