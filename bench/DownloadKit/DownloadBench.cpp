// The two costs of a model download that are ours rather than the network's,
// measured in one run:
//  - hashing: sys::sha256FileHex of a 1 GiB file (read in chunks; the file is in the
//    page cache, as a just-downloaded file is) against one SHA-256 call over
//    the same bytes already in memory;
//  - the manager: a 1 GiB GGUF file downloaded over loopback through the
//    download manager (rows, progress, events, the move and registration;
//    no checksum, so the hash is not counted twice) against a bare
//    FileTransfer of the same file from the same local server.
// Each figure is the median of three runs; the ratios are speeds (≥ 1 means
// as fast as the bare form).
//   DownloadKit_bench [MiB]   (1024 by default)
#include <DownloadKit/DownloadManager.hpp>
#include <DownloadKit/DownloadMigrations.hpp>
#include <sys/Sha256.hpp>
#include <OrvaneCore/net/FileTransfer.hpp>
#include <StorageKit/LocalModel.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>
#include <http/Server.hpp>
#include <sql/Migrator.hpp>

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double medianSeconds(const std::function<void()>& run) {
  std::vector<double> seconds;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    run();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds[1];
}

// A GGUF header naming a llama model, then pseudo-random bytes up to `size`.
std::string ggufBytes(std::size_t size) {
  std::string out = "GGUF";
  auto put = [&](auto value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); };
  auto putString = [&](const std::string& s) {
    put(static_cast<std::uint64_t>(s.size()));
    out += s;
  };
  put(std::uint32_t{3});  // version
  put(std::uint64_t{0});  // tensors
  put(std::uint64_t{1});  // metadata entries
  putString("general.architecture");
  put(std::uint32_t{8});  // string
  putString("llama");
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  out.resize(size);
  for (std::size_t i = 64; i + 8 <= size; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

// Serves `bytes` at every path, in 1 MiB pieces.
std::unique_ptr<http::Server> fileServer(const std::string& bytes) {
  http::Router router;
  router.use([&bytes](http::RequestContext&, const http::Next&) {
    return http::Response::streamed(200, "application/octet-stream", [&bytes](http::BodyWriter& w) {
      const std::string_view all(bytes);
      for (std::size_t at = 0; at < all.size(); at += 1 << 20)
        if (!w.write(all.substr(at, 1 << 20))) return;
    });
  });
  http::ServerConfig config;
  config.host = "127.0.0.1";
  config.port = 0;
  auto server = std::make_unique<http::Server>(std::move(router), config);
  server->start();
  return server;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::size_t size = mib << 20;
  const fs::path dir = fs::temp_directory_path() / ("orvane-download-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string bytes = ggufBytes(size);
  const fs::path source = dir / "source.gguf";
  std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  // Hashing.
  std::string fromFile;
  const double fileSeconds = medianSeconds([&] { fromFile = sys::sha256FileHex(source); });
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const double memorySeconds =
      medianSeconds([&] { SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest); });
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  if (fromFile != hex) {
    std::fprintf(stderr, "digests differ\n");
    return 1;
  }
  fs::remove(source);

  // Downloads.
  const auto server = fileServer(bytes);
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  const double bareSeconds = medianSeconds([&] {
    const fs::path out = dir / "bare.gguf";
    fs::remove(out);
    const auto got = conc::spawn(conc::globalExecutor(),
                                 OrvaneCore::FileTransfer::run(base + "/owner/big/resolve/main/big.gguf", out, size))
                         .get();
    if (got != size) std::fprintf(stderr, "bare transfer got %llu bytes\n", static_cast<unsigned long long>(got));
    fs::remove(out);
  });

  int run = 0;
  const double managerSeconds = medianSeconds([&] {
    const fs::path runDir = dir / ("run" + std::to_string(run++));
    fs::create_directories(runDir);
    auto db = sql::Database::open(runDir / "orvane.sqlite");
    sql::Migrator migrator;
    StorageKit::LibraryMigrations::registerMigrations(migrator);
    DownloadKit::DownloadMigrations::registerMigrations(migrator);
    migrator.migrate(db);
    StorageKit::VolumeEnvironment volumes;
    volumes.volumeUUID = [](const fs::path&) -> std::optional<std::string> { return std::nullopt; };
    volumes.isMounted = [](const fs::path&) { return true; };
    StorageKit::ModelLibrary library(db, StorageKit::ModelLibrary::ChangeCallback{}, volumes);
    DownloadKit::DownloadManager manager(db, library, DownloadKit::DownloadManager::Configuration{});
    const auto events = manager.events();
    const auto file =
        DownloadKit::DownloadFile::huggingFace("owner/big", "big.gguf", size, std::nullopt, false, "main", base);
    const auto job =
        manager.enqueue(DownloadKit::DownloadRequest("big", "Big", "owner/big", {file}, runDir / "models" / "big", {}));
    manager.start();
    manager.waitUntilIdle();
    const auto row = manager.job(job.id);
    if (!row || row->state != DownloadKit::DownloadState::done)
      std::fprintf(stderr, "managed download ended %s: %s\n",
                   row ? std::string(DownloadKit::rawValue(row->state)).c_str() : "without a row",
                   row ? row->error.value_or("").c_str() : "");
    std::size_t progress = 0;
    for (const auto& e : events->drain())
      if (std::holds_alternative<DownloadKit::DownloadEvent::Progress>(e.value)) ++progress;
    std::printf("  managed run: %zu progress events kept\n", progress);
    fs::remove_all(runDir);
  });
  fs::remove_all(dir);

  const double gib = static_cast<double>(size) / (1 << 30);
  std::printf("file of %zu MiB (medians of 3)\n", mib);
  std::printf("sha256FileHex of the file %7.3f s  %6.2f GiB/s\n", fileSeconds, gib / fileSeconds);
  std::printf("SHA-256 over memory       %7.3f s  %6.2f GiB/s\n", memorySeconds, gib / memorySeconds);
  std::printf("  ratio (file / memory speed)        %.3f (aim >= 0.8)\n", memorySeconds / fileSeconds);
  std::printf("download through manager  %7.3f s  %6.2f GiB/s\n", managerSeconds, gib / managerSeconds);
  std::printf("bare FileTransfer         %7.3f s  %6.2f GiB/s\n", bareSeconds, gib / bareSeconds);
  std::printf("  ratio (manager / bare speed)       %.3f (aim >= 0.9)\n", bareSeconds / managerSeconds);
  return 0;
}
