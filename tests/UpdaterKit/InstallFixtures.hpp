// Engine builds for the installer tests: folders of shell scripts standing in
// for the engines, signed with a libsodium test key, packed with bsdtar and
// served by the local test hub; an installer on a temporary installs folder.
#pragma once

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <EngineKit/EngineRegistry.hpp>
#include <UpdaterKit/CodeSignature.hpp>
#include <UpdaterKit/EngineInstaller.hpp>
#include <UpdaterKit/FileHash.hpp>
#include <sys/Sha256.hpp>
#include <UpdaterKit/TimedProcess.hpp>
#include <conc/TaskHandle.hpp>
#include <sys/FileUtil.hpp>
#include <textcoding/Base64.hpp>

#include "ManifestFixtures.hpp"
#include "support/TempDirectory.hpp"
#include "support/TestHub.hpp"

namespace UpdaterKit::installfixtures {

namespace fs = std::filesystem;

// A llama.cpp stand-in that reports `build` for "--version".
inline std::string llamaScript(std::int64_t build) {
  return "#!/bin/sh\necho 'version: " + std::to_string(build) + " (test)'\necho 'built with cc: build " +
         std::to_string(build) + "'\n";
}
// An MLX helper stand-in that prints a log line, then its JSON line.
inline std::string helperScript(std::string_view version) {
  return "#!/bin/sh\necho 'starting'\necho '{\"version\": \"" + std::string(version) +
         "\", \"model_types\": [\"llama\"], \"capabilities\": []}'\n";
}
inline const fs::path helperPath = "orvane-mlx-helper";

inline void putFile(const fs::path& file, std::string_view bytes, bool executable = false) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
  fs::permissions(file, executable ? fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read
                                   : fs::perms::owner_read | fs::perms::owner_write);
}

// Writes "CodeSignature.json" and "CodeSignature.sig" for what `folder`
// holds now.
inline void signBuild(const fs::path& folder, const fixtures::SigningKey& key) {
  nlohmann::json files = nlohmann::json::object(), links = nlohmann::json::object();
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string relative = entry.path().lexically_relative(folder).generic_string();
    if (relative == CodeSignature::listFileName || relative == CodeSignature::signatureFileName) continue;
    if (entry.is_symlink())
      links[relative] = fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      files[relative] = sys::sha256FileHex(entry.path());
  }
  const std::string list = nlohmann::json{{"files", files}, {"links", links}}.dump();
  putFile(folder / CodeSignature::listFileName, list);
  const nlohmann::json sig{{"public_key", key.publicKeyText()}, {"signature", key.signature(list)}};
  putFile(folder / CodeSignature::signatureFileName, sig.dump());
}

inline std::string signerOf(const fixtures::SigningKey& key) { return CodeSignature::identifier(key.publicKey); }

inline std::string bytesOf(const fs::path& file) { return sys::readFileIfExists(file).value_or(""); }

struct InstallRig {
  TestSupport::TempDirectory temp;
  testsupport::TestHub hub;
  fixtures::SigningKey key;
  sys::Log log{[this] {
    sys::Log::Options o;
    o.folder = temp.path() / "logs";
    o.toStandardError = false;
    return o;
  }()};
  fs::path installs = temp.path() / "engines";
  std::shared_ptr<EngineInstaller> installer;
  int builds = 0;

  explicit InstallRig(std::optional<EngineInstaller::SignaturePolicy> policy = std::nullopt) {
    // On the test's own thread, as the application does at launch: started
    // first on a transfer's short-lived thread, OpenSSL leaves that thread's
    // error state behind.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    make(policy.value_or(EngineInstaller::SignaturePolicy::team(signerOf(key))));
  }
  void make(EngineInstaller::SignaturePolicy policy, std::uint64_t maxBytes = std::uint64_t{1} << 32,
            double selfTestTimeout = 10) {
    installer = std::make_shared<EngineInstaller>(
        EngineInstaller::Configuration{installs, {}, std::move(policy), selfTestTimeout, maxBytes},
        log.logger("engine-installer"));
  }

  // A fresh build folder holding `files` (path, bytes, executable).
  struct File {
    fs::path path;
    std::string bytes;
    bool executable = false;
  };
  fs::path buildFolder(const std::vector<File>& files) {
    const fs::path folder = temp.path() / ("build" + std::to_string(++builds));
    fs::create_directories(folder);
    for (const auto& f : files) putFile(folder / f.path, f.bytes, f.executable);
    return folder;
  }
  // A signed llama.cpp build reporting `build`, with a library beside it.
  fs::path llamaBuild(std::int64_t build, bool sign = true) {
    auto folder = buildFolder({{"llama-server", llamaScript(build), true}, {"lib/libggml.so", "library", false}});
    fs::create_symlink("libggml.so", folder / "lib" / "libggml.so.1");
    if (sign) signBuild(folder, key);
    return folder;
  }
  fs::path helperBuild(std::string_view version) {
    auto folder = buildFolder({{helperPath, helperScript(version), true}});
    signBuild(folder, key);
    return folder;
  }

  std::string pack(const fs::path& folder) {
    const fs::path archive = folder.string() + ".tar.gz";
    const auto packed = runTimedProcess("/usr/bin/bsdtar", {"-czf", archive.string(), "-C", folder.string(), "."}, 30);
    EXPECT_EQ(packed.status, 0) << packed.output;
    return bytesOf(archive);
  }
  // Serves `bytes` under `name` and gives the release that points at it.
  EngineManifest::Release serveBytes(const std::string& version, const std::string& name, const std::string& bytes) {
    hub.setFile("engines", "main", name, bytes);
    EngineManifest::Release release;
    release.version = *OrvaneCore::EngineVersion::parse(version);
    release.channel = EngineManifest::Channel::stable();
    release.archive = {urlOf(name), bytes.size(), hexText(sha256(bytes))};
    return release;
  }
  EngineManifest::Release serve(const std::string& version, const fs::path& folder) {
    return serveBytes(version, folder.filename().string() + ".tar.gz", pack(folder));
  }
  std::string urlOf(const std::string& name) const { return hub.baseURL() + "/engines/resolve/main/" + name; }

  using Result = std::variant<EngineKit::EngineInstall, EngineInstallError>;
  Result install(const EngineManifest::Release& release, OrvaneCore::EngineID engine = OrvaneCore::EngineID::llamaCpp,
                 OrvaneCore::FileTransfer::Progress progress = {}) {
    try {
      return conc::spawn(conc::globalExecutor(), installer->install(release, engine, std::move(progress))).get();
    } catch (const EngineInstallError& e) {
      return e;
    }
  }
  template <class T>
  T await(conc::Task<T> task) {
    return conc::spawn(conc::globalExecutor(), std::move(task)).get();
  }

  // What lies in the installs folder: its files, each engine's entries and
  // the entries of each engine's working folder.
  std::set<std::string> leftovers() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& top : fs::directory_iterator(installs, ec)) {
      const std::string name = top.path().filename().string();
      out.insert(name);
      if (!top.is_directory()) continue;
      for (const auto& inner : fs::directory_iterator(top.path())) {
        out.insert(name + "/" + inner.path().filename().string());
        if (inner.path().filename() == ".tmp")
          for (const auto& work : fs::directory_iterator(inner.path()))
            out.insert(name + "/.tmp/" + work.path().filename().string());
      }
    }
    return out;
  }
  std::string current() const { return bytesOf(installs / "current.json"); }
  std::string blocked() const { return bytesOf(installs / "blocked.json"); }
  bool logged(const std::string& text) { return log.readBack().find(text) != std::string::npos; }
};

inline EngineInstallError installError(const InstallRig::Result& result) {
  if (const auto* e = std::get_if<EngineInstallError>(&result)) return *e;
  ADD_FAILURE() << "installed";
  return EngineInstallError::io("installed");
}

}  // namespace UpdaterKit::installfixtures
