// Resolves arbitrary path texts in a fixture project with links inside, out of
// it and dangling: a path is either refused with a PathError or lands inside
// the project; anything else aborts.
#include <AgentKit/project/ProjectRoot.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace fs = std::filesystem;

namespace {

// Built once and kept for the whole run, so inputs share one tree and the function must not change
// it.
const AgentKit::ProjectRoot& fixture() {
  static const AgentKit::ProjectRoot root = [] {
    std::string pattern = (fs::temp_directory_path() / "orvane-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    // The url check below compares plain strings, so links in the temporary path are resolved
    // first.
    fs::path top = fs::canonical(pattern);
    fs::path proj = top / "proj";
    fs::create_directories(proj / "src/deep");
    fs::create_directories(proj / ".git");
    fs::create_directories(top / "outside");
    std::ofstream(proj / "src/a.txt") << "a";
    fs::create_directory_symlink("src", proj / "in");
    fs::create_directory_symlink(top / "outside", proj / "out");
    fs::create_directory_symlink("out", proj / "chain");
    // A link's target counts from the folder that holds it: from src, ../.. is the folder above
    // the project.
    fs::create_directory_symlink("../..", proj / "src/up");
    fs::create_symlink("missing", proj / "dangling");
    fs::create_symlink("/nonexistent/x", proj / "danglingOut");
    fs::create_directory_symlink("loop2", proj / "loop1");
    fs::create_directory_symlink("loop1", proj / "loop2");
    return AgentKit::ProjectRoot(proj);
  }();
  return root;
}

}  // namespace

// The low bit of the first byte picks resolve's flag, and the remaining bytes are the path, so
// both settings are explored.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& root = fixture();
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    auto resolved = root.resolve(text, data[0] & 1);
    const std::string url = resolved.url.string();
    // An empty relative path stands for the root itself; otherwise url must be root, slash and
    // relative exactly.
    if (resolved.relative.empty() ? url != root.path() : url != root.path() + "/" + resolved.relative) std::abort();
    // The slashes added at both ends let a leading or trailing ".." be found as well, while a name
    // such as "a..b" doesn't match.
    for (std::string_view piece : {"/../", "/./"})
      if (("/" + resolved.relative + "/").find(piece) != std::string::npos) std::abort();
  } catch (const AgentKit::PathError& e) {
    (void)e.message();
  }
  return 0;
}
