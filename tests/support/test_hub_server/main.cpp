// The model hub stand-in as a program of its own, for tests that drive the
// installed application from outside (its HF_ENDPOINT pointed here).
//   orvane-test-hub --repo OWNER/NAME=FOLDER [--repo ...]
// Each repository serves the files of its folder under "resolve/main" and
// lists them, with their sizes and SHA-256 digests, as the hub's repository
// detail does. The program prints its address on the first line of standard
// output, then serves on 127.0.0.1 until its standard input ends; it then
// prints each request it saw ("GET /path?query") on a line of its own.
#include "../TestHub.hpp"

#include <sys/Sha256.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The listing as the hub gives it with "blobs=true": weights as large files
// (with their digest), the small files by size alone.
nlohmann::json repoDetail(const std::string& repo, const std::vector<std::pair<std::string, std::string>>& files) {
  nlohmann::json siblings = nlohmann::json::array();
  for (const auto& [path, bytes] : files) {
    nlohmann::json sibling{{"rfilename", path}, {"size", bytes.size()}};
    if (path.ends_with(".safetensors"))
      sibling["lfs"] = {{"sha256", sys::Sha256::of(bytes)}, {"size", bytes.size()}, {"pointerSize", 134}};
    siblings.push_back(std::move(sibling));
  }
  return {{"_id", "road"},         {"id", repo},
          {"modelId", repo},       {"sha", "0123456789abcdef0123456789abcdef01234567"},
          {"private", false},      {"gated", false},
          {"downloads", 10},       {"tags", {"mlx", "safetensors", "text-generation"}},
          {"library_name", "mlx"}, {"pipeline_tag", "text-generation"},
          {"siblings", siblings}};
}

void serve(testsupport::TestHub& hub, const std::string& repo, const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) files.emplace_back(entry.path().filename().string(), fileBytes(entry.path()));
  std::ranges::sort(files);
  if (files.empty()) throw std::runtime_error(folder.string() + " holds no files");
  for (const auto& [path, bytes] : files) hub.setFile(repo, "main", path, bytes);
  hub.setRepoDetail(repo, repoDetail(repo, files).dump());
}

}  // namespace

int main(int argc, char** argv) {
  try {
    testsupport::TestHub hub;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const auto equals = i + 1 < argc ? std::string(argv[i + 1]).find('=') : std::string::npos;
      if (arg != "--repo" || equals == std::string::npos)
        throw std::invalid_argument("usage: orvane-test-hub --repo OWNER/NAME=FOLDER [--repo ...]");
      const std::string value = argv[++i];
      serve(hub, value.substr(0, equals), value.substr(equals + 1));
    }
    std::cout << hub.baseURL() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {}
    for (const auto& seen : hub.requests()) {
      std::string query;
      for (const auto& [name, value] : seen.query) query += (query.empty() ? "?" : "&") + name + "=" + value;
      std::cout << seen.method << " " << seen.path << query << "\n";
    }
    std::cout.flush();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvane-test-hub: %s\n", e.what());
    return 1;
  }
  return 0;
}
