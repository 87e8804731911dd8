/*
 * Installs, activates and rolls back engine builds. install joins calls for the same build and
 * runs performInstall, which downloads the archive and then unpacks, checks and tries it in a
 * staging folder; activate puts it in place only after that. Operations start by hopping to
 * executor_, where the helpers ending in Now run without suspending, while tar, hashing, signature
 * checks and the self-test run on the shared pool. The current versions and the blocked list live
 * in files that are read afresh by each operation needing them, so no copy in memory has to be
 * kept in step.
 */
#include "UpdaterKit/EngineInstaller.hpp"

#include <jsontext/Parse.hpp>
#include <textcoding/AsciiText.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <charconv>

#include <nlohmann/json.hpp>

#include <EngineKit/EngineRegistry.hpp>
#include <sys/FileUtil.hpp>

#include "UpdaterKit/CodeSignature.hpp"
#include "UpdaterKit/FileHash.hpp"
#include "sys/Sha256.hpp"
#include "UpdaterKit/TimedProcess.hpp"

#ifndef ORVANE_ENGINE_BUILD_SIGNER
#define ORVANE_ENGINE_BUILD_SIGNER ""
#endif

namespace UpdaterKit {

namespace fs = std::filesystem;
using EngineKit::EngineInstall;
using EngineKit::EngineRegistry;
using OrvaneCore::EngineID;
using OrvaneCore::EngineVersion;

namespace {

std::string rawName(EngineID engine) { return std::string(OrvaneCore::rawValue(engine)); }

void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The file type is tested as well because access with X_OK also succeeds on a folder that may be
// entered.
bool isExecutableFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::string transferText(const OrvaneCore::TransferError& error) {
  switch (error.kind()) {
    case OrvaneCore::TransferError::Case::http: return "HTTP " + std::to_string(error.status());
    case OrvaneCore::TransferError::Case::oversized: return "the server sent more data than expected";
    default: return error.description();
  }
}

// There is no download quarantine on Linux: nothing marks downloaded files.
void stripQuarantine(const fs::path&) {}

// Puts the staging folder at `destination`. An existing build is exchanged
// with it in one rename, so the staging path then holds the old build; where
// the file system cannot exchange, the old build goes to `backup` for the
// move and comes back should the move fail. Throws fs::filesystem_error.
void swapIntoPlace(const fs::path& staging, const fs::path& destination, const fs::path& backup) {
  std::error_code ec;
  // A backup without a destination means that an earlier fallback move stopped between its two
  // renames. The old build is put back first, so that it is again the one being replaced.
  if (!fs::exists(destination, ec) && fs::exists(backup, ec)) fs::rename(backup, destination, ec);
  fs::remove_all(backup, ec);
  if (fs::exists(destination, ec)) {
    // Tested before the old build is moved, so a lost staging folder leaves the installed build
    // where it is.
    if (!fs::exists(staging, ec))
      throw fs::filesystem_error("staging folder missing", staging,
                                 std::make_error_code(std::errc::no_such_file_or_directory));
    // The exchange is a single step: at each moment the destination holds either the old build or
    // the new one. The caller removes the old one, now at the staging path.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0) return;
    // The fallback needs two renames, and between them the destination does not exist; the
    // recovery at the top of this function covers a stop at that point.
    fs::rename(destination, backup);
    try {
      fs::rename(staging, destination);
    } catch (const fs::filesystem_error&) {
      // Restoring reports into ec instead of throwing, so that the rethrow passes on the reason
      // the new build could not be moved.
      fs::rename(backup, destination, ec);
      throw;
    }
    fs::remove_all(backup, ec);
    return;
  }
  fs::create_directories(destination.parent_path());
  fs::rename(staging, destination);
}

// When startFailure is set, result holds only its defaults, so callers test startFailure before
// looking at the status or the output.
struct Ran {
  TimedProcessResult result;
  std::optional<std::string> startFailure;
};

// Turns an exception from the runner into a value. Callers run this on the shared pool and can
// then hop back to executor_ before they throw. The default cap is 1 << 20 = 1048576 bytes of
// output.
Ran runQuietly(const fs::path& program, const std::vector<std::string>& arguments, double timeout,
               std::int64_t cap = 1 << 20) {
  Ran ran;
  try {
    ran.result = runTimedProcess(program, arguments, timeout, cap);
  } catch (const std::exception& e) {
    ran.startFailure = e.what();
  }
  return ran;
}

}  // namespace

// The static is initialised once, even with concurrent callers, and the returned reference stays
// valid for the rest of the program.
const std::string& EngineInstaller::pinnedSigner() {
  static const std::string signer = ORVANE_ENGINE_BUILD_SIGNER;
  return signer;
}

EngineInstaller::Configuration EngineInstaller::Configuration::forApplication(const sys::Folders& folders) {
  Configuration configuration;
  configuration.installsDirectory =
      EngineRegistry::forApplication(folders).installsDirectory.value_or(folders.data / "engines");
  return configuration;
}

EngineInstaller::EngineInstaller(Configuration configuration, sys::Logger log, conc::Executor& target)
    : configuration_(std::move(configuration)), log_(std::move(log)), executor_(target) {}

fs::path EngineInstaller::temporaryDirectory(EngineID engine) const {
  return configuration_.installsDirectory / rawName(engine) / ".tmp";
}

// Here nullopt means that no check takes place: verifySignature returns before it calls
// CodeSignature::verify, which would take nullopt as leave to accept any signer.
std::optional<std::string> EngineInstaller::expectedSigner() const {
  switch (configuration_.signaturePolicy.kind) {
    case SignaturePolicy::Kind::teamID: return configuration_.signaturePolicy.teamID;
    case SignaturePolicy::Kind::pinned: return pinnedSigner();
    case SignaturePolicy::Kind::skip: return std::nullopt;
  }
  return std::nullopt;
}

// Extracts the version from what a program printed for --version. For mlx it is the "version" text
// of a JSON line, for other engines the number after "build ". nullopt means that none was found,
// which selfTest treats as a failure.
std::optional<EngineVersion> EngineInstaller::reportedVersion(std::string_view output, EngineID engine) {
  if (engine == EngineID::mlx) {
    std::optional<std::string_view> last;
    std::size_t start = 0;
    // The bound includes output.size() so that a last line without a newline is still looked at;
    // start then becomes size + 1 and ends the loop. Of several lines starting with '{' the last
    // one wins, and if it does not parse, no earlier one is tried.
    while (start <= output.size()) {
      auto end = output.find('\n', start);
      if (end == std::string_view::npos) end = output.size();
      const auto line = output.substr(start, end - start);
      if (line.starts_with('{')) last = line;
      start = end + 1;
    }
    if (!last) return std::nullopt;
    const auto info = jsontext::parseOrDiscarded(*last);
    if (!info.is_object() || !info.contains("version") || !info.at("version").is_string()) return std::nullopt;
    return EngineVersion::parse(info.at("version").get<std::string>());
  }
  // The first "build " followed by at least one digit, with all its digits.
  constexpr std::string_view word = "build ";
  // An occurrence without a digit behind it is passed over: "build info, build 42" fails at "info"
  // and gives 42 from the second one.
  for (auto at = output.find(word); at != std::string_view::npos; at = output.find(word, at + 1)) {
    const std::size_t first = at + word.size();
    std::size_t last = first;
    while (last < output.size() && output[last] >= '0' && output[last] <= '9') ++last;
    if (last == first) continue;
    std::int64_t number = 0;
    const auto [ptr, ec] = std::from_chars(output.data() + first, output.data() + last, number);
    // Digits beyond the range of a 64-bit integer end the search without a version; a later "build
    // " is not tried.
    if (ec != std::errc() || ptr != output.data() + last) return std::nullopt;
    return EngineVersion::build(number);
  }
  return std::nullopt;
}

// Calls for the same engine and version share one installation. A caller that finds one in flight
// awaits its result, success or failure alike, and its own release and progress callback go
// unused.
conc::Task<EngineInstall> EngineInstaller::install(EngineManifest::Release release, EngineID engine,
                                                   OrvaneCore::FileTransfer::Progress progress) {
  co_await conc::hopTo(executor_);
  const std::string key = rawName(engine) + "/" + release.version.versionText();
  if (const auto running = inFlight_.find(key); running != inFlight_.end()) {
    const auto shared = running->second;
    co_return co_await shared;
  }
  const auto running =
      co_await conc::spawnChild(executor_, performInstall(std::move(release), engine, std::move(progress)));
  inFlight_.emplace(key, running);
  // The outcome is stored because co_await is not allowed inside a catch handler, and the hop back
  // to executor_ must come before inFlight_ is touched.
  std::exception_ptr failure;
  std::optional<EngineInstall> installed;
  try {
    installed = co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  co_await conc::hopTo(executor_);
  // Erases the entry only while it still belongs to this run, so that a newer installation under
  // the same key stays registered. It is gone before the failure is rethrown, so a retry starts
  // afresh instead of joining the failed run.
  if (const auto entry = inFlight_.find(key); entry != inFlight_.end() && entry->second == running)
    inFlight_.erase(entry);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*installed);
}

conc::Task<EngineInstall> EngineInstaller::performInstall(EngineManifest::Release release, EngineID engine,
                                                          OrvaneCore::FileTransfer::Progress progress) {
  co_await conc::hopTo(executor_);
  const fs::path work = temporaryDirectory(engine);
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) throw EngineInstallError::io(ec.message());
  // The archive name is built here and again in unpackAndActivate; both must agree, as the path is
  // not passed on.
  co_await download(release.archive, work / (release.version.versionText() + ".tar.gz"), std::move(progress));
  co_return co_await unpackAndActivate(release, engine);
}

// Fetches the archive to `destination` and returns only if its length and SHA-256 match the
// manifest. Failures of the transfer come out as EngineInstallError. The file is removed when it
// is oversized or its digest does not match; after the other failures this method leaves it alone.
conc::Task<void> EngineInstaller::download(EngineManifest::Archive archive, fs::path destination,
                                           OrvaneCore::FileTransfer::Progress progress) {
  co_await conc::hopTo(executor_);
  std::optional<EngineInstallError> failure;
  std::uint64_t received = 0;
  try {
    received = co_await OrvaneCore::FileTransfer::run(archive.url, destination, archive.sizeBytes, {},
                                                      configuration_.session, std::move(progress));
  } catch (const OrvaneCore::TransferError& e) {
    if (e.kind() == OrvaneCore::TransferError::Case::oversized) removeQuietly(destination);
    failure = EngineInstallError::download(transferText(e));
  } catch (const conc::CancellationError&) {
    failure = EngineInstallError::download("cancelled");
  } catch (const std::exception& e) {
    failure = EngineInstallError::download(e.what());
  }
  co_await conc::hopTo(executor_);
  if (failure) throw *failure;
  // A size of 0 in the manifest switches the length check off; the digest below still decides.
  if (archive.sizeBytes != 0 && received != archive.sizeBytes)
    throw EngineInstallError::download("ended early (" + std::to_string(received) + " of " +
                                       std::to_string(archive.sizeBytes) + " bytes)");

  // Hashing a large archive takes a while: on the shared pool.
  co_await conc::hopTo(conc::globalExecutor());
  std::optional<std::string> digest;
  try {
    digest = sys::sha256FileHex(destination);
  } catch (const std::exception&) {}
  co_await conc::hopTo(executor_);
  std::string expected = archive.sha256;
  std::transform(expected.begin(), expected.end(), expected.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A file that could not be hashed has no digest and is treated like one with the wrong digest.
  if (!digest || *digest != expected) {
    removeQuietly(destination);
    throw EngineInstallError::checksumMismatch();
  }
}

// Takes the release by reference: performInstall keeps it in its own frame and awaits this task,
// so it outlives every suspension here. Nothing outside the work folder changes until activate is
// called at the end.
conc::Task<EngineInstall> EngineInstaller::unpackAndActivate(const EngineManifest::Release& release, EngineID engine) {
  const fs::path work = temporaryDirectory(engine);
  const std::string name = release.version.versionText();
  const fs::path archive = work / (name + ".tar.gz");
  const fs::path staging = work / (name + ".staging");
  // Removes the staging folder and hands the error back for the caller to throw. dropArchive is
  // true where the archive is judged unusable: a failed or refused listing, a failed unpacking or
  // no executable. It is false when tar did not start or the staging folder could not be made, and
  // for the signature, self-test and activation steps.
  const auto failed = [&](EngineInstallError error, bool dropArchive) {
    removeQuietly(staging);
    if (dropArchive) removeQuietly(archive);
    return error;
  };
  // Leftovers of an interrupted attempt would mix with the new files, and the signature check
  // would refuse them as unlisted.
  removeQuietly(staging);

  co_await conc::hopTo(conc::globalExecutor());
  // The contents are listed and checked before anything is unpacked, so a refused archive writes
  // no files.
  const Ran listing = runQuietly(fs::path(tarPath), {"--numeric-owner", "-tvzf", archive.string()}, tarTimeoutSeconds,
                                 listingOutputCap);
  co_await conc::hopTo(executor_);
  if (listing.startFailure) throw failed(EngineInstallError::extraction(*listing.startFailure), false);
  if (listing.result.status != 0 || listing.result.timedOut)
    throw failed(EngineInstallError::extraction(std::string(textcoding::trimmedASCIIWhitespace(listing.result.output))),
                 true);
  // The runner keeps only the listing's end: a listing that reached the cap
  // may have lost entries, so it is not checked at all.
  if (listing.result.output.size() >= static_cast<std::size_t>(listingOutputCap))
    throw failed(
        EngineInstallError::extraction("its listing is longer than " + std::to_string(listingOutputCap) + " bytes"),
        true);
  const auto check = checkListing(listing.result.output);
  if (check.failure) throw failed(EngineInstallError::extraction(*check.failure), true);
  // An overflowed total is refused by its flag, since the sum itself then proves nothing. A total
  // equal to the limit still passes.
  if (check.overflowed || check.totalBytes > configuration_.maxUnpackedBytes)
    throw failed(EngineInstallError::extraction("it unpacks to more than " +
                                                std::to_string(configuration_.maxUnpackedBytes) + " bytes"),
                 true);

  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) throw failed(EngineInstallError::extraction(ec.message()), false);
  co_await conc::hopTo(conc::globalExecutor());
  const Ran unpacking =
      runQuietly(fs::path(tarPath), {"-xzf", archive.string(), "-C", staging.string()}, tarTimeoutSeconds);
  co_await conc::hopTo(executor_);
  if (unpacking.startFailure) throw failed(EngineInstallError::extraction(*unpacking.startFailure), false);
  if (unpacking.result.status != 0)
    throw failed(
        EngineInstallError::extraction(std::string(textcoding::trimmedASCIIWhitespace(unpacking.result.output))), true);

  // The same relative path applies in the staging folder and after the move, so the program tested
  // here is the one that activate returns.
  const fs::path relative = EngineRegistry::executableRelativePath(engine);
  const fs::path executable = staging / relative;
  if (!isExecutableFile(executable))
    throw failed(EngineInstallError::missingExecutable(relative.generic_string()), true);
  stripQuarantine(staging);

  // The signature covers every file of the build: checked on the pool.
  std::optional<EngineInstallError> failure;
  // Only the error is carried out of the handler: the hop back to executor_ cannot stand inside
  // it, and the cleanup is to run after that hop.
  co_await conc::hopTo(conc::globalExecutor());
  try {
    verifySignature(staging, engine);
  } catch (const EngineInstallError& e) {
    failure = e;
  }
  co_await conc::hopTo(executor_);
  if (failure) throw failed(*failure, false);
  try {
    // The program runs only after its signature check, because running it first would execute code
    // that had not been checked yet.
    co_await selfTest(executable, engine, release.version);
  } catch (const EngineInstallError& e) {
    failure = e;
  }
  if (failure) throw failed(*failure, false);

  try {
    co_return activate(release, engine, staging);
  } catch (const EngineInstallError& e) {
    failure = e;
  }
  throw failed(*failure, false);
}

// Applies the signature policy to the staged build and translates CodeSignature failures into
// installation errors: invalid and unsigned builds become signature errors, a different signer
// becomes teamIDMismatch with both identifiers.
void EngineInstaller::verifySignature(const fs::path& staging, EngineID engine) const {
  const auto expected = expectedSigner();
  if (!expected) return;
  // The signature covers the whole build, so that the libraries beside the
  // program are covered too; messages name the program.
  const fs::path checked = EngineRegistry::executableRelativePath(engine);
  try {
    const auto found = CodeSignature::verify(staging, expected);
    if (found != expected) throw EngineInstallError::teamIDMismatch(*expected, found);
  } catch (const CodeSignature::Failure& failure) {
    switch (failure.kind) {
      case CodeSignature::Failure::Case::invalid: throw EngineInstallError::signature(failure.message);
      case CodeSignature::Failure::Case::requirementFailed:
        throw EngineInstallError::teamIDMismatch(*expected, failure.found);
      case CodeSignature::Failure::Case::unsigned_:
        throw EngineInstallError::signature(checked.filename().string() + " is not signed");
    }
  }
}

// Starts the staged program with --version and requires it to finish in time, exit with status 0
// and report the release's own version. This catches a build that cannot run on this machine and
// one packed under the wrong version.
conc::Task<void> EngineInstaller::selfTest(fs::path executable, EngineID engine, EngineVersion expected) {
  co_await conc::hopTo(executor_);
  // The configuration is read on executor_, before the hop to the pool.
  const double timeout = configuration_.selfTestTimeout;
  co_await conc::hopTo(conc::globalExecutor());
  const Ran ran = runQuietly(executable, {"--version"}, timeout);
  co_await conc::hopTo(executor_);
  if (ran.startFailure) throw EngineInstallError::selfTest(*ran.startFailure);
  // Tested before the status, so that a program stopped for taking too long is reported as a
  // timeout and not by its exit status.
  if (ran.result.timedOut) throw EngineInstallError::selfTest("--version timed out");
  if (ran.result.status != 0)
    throw EngineInstallError::selfTest("--version exited with status " + std::to_string(ran.result.status));
  const auto reported = reportedVersion(ran.result.output, engine);
  if (!reported) throw EngineInstallError::selfTest("--version printed no version");
  if (!(*reported == expected))
    throw EngineInstallError::selfTest("it reports version " + reported->description() + ", expected " +
                                       expected.description());
}

// Puts the tested build in place and makes it current. The order matters: the folder is swapped in
// first, so that the current file does not name a build that is not there yet. Pruning, unblocking
// and removing the archive follow once that file is written, so a failure to write it deletes no
// other version.
EngineInstall EngineInstaller::activate(const EngineManifest::Release& release, EngineID engine,
                                        const fs::path& staging) {
  const fs::path& installs = configuration_.installsDirectory;
  const std::string name = release.version.versionText();
  const fs::path destination = EngineRegistry::installDirectory(engine, release.version, installs);
  try {
    swapIntoPlace(staging, destination, temporaryDirectory(engine) / (name + ".old"));
  } catch (const std::exception& e) {
    throw EngineInstallError::io(e.what());
  }
  auto current = EngineRegistry::readCurrent(installs);
  // Has to be taken before the entry is overwritten: it names the build that pruning spares as a
  // way back.
  std::optional<EngineVersion> previous;
  if (const auto entry = current.find(rawName(engine)); entry != current.end())
    previous = EngineVersion::parse(entry->second);
  current[rawName(engine)] = name;
  try {
    EngineRegistry::writeCurrent(current, installs);
  } catch (const std::exception& e) {
    throw EngineInstallError::io(e.what());
  }
  removeQuietly(temporaryDirectory(engine) / (name + ".tar.gz"));
  std::vector<EngineVersion> keeping{release.version};
  if (previous) keeping.push_back(*previous);
  // Keeps the new build and the one current until now. With 100, 110 and 120 installed and 110
  // current, installing 130 leaves 110 and 130. Reinstalling the current version leaves just that
  // one.
  pruneNow(engine, keeping);
  // Installing a build lifts an earlier block on it.
  unblockNow(release.version, engine);
  log_.info("installed " + rawName(engine) + " " + name);
  // After an exchange the staging path holds the replaced build of the same version; after a plain
  // rename there is nothing left to remove.
  removeQuietly(staging);
  return EngineInstall{engine, release.version.unmarked(), destination / EngineRegistry::executableRelativePath(engine),
                       EngineInstall::Source::installed};
}

// Installed builds, rollback and the blocked list.

std::vector<EngineVersion> EngineInstaller::installedNow(EngineID engine) const {
  std::vector<EngineVersion> versions;
  std::error_code ec;
  for (fs::directory_iterator it(configuration_.installsDirectory / rawName(engine), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Passes over the ".tmp" work folder, which lies beside the builds; pruneNow relies on this to
    // leave it alone.
    if (name.starts_with('.')) continue;
    const auto version = EngineVersion::parse(name);
    if (version && !version->isBundled) versions.push_back(*version);
  }
  // Highest version first. rollbackTargetNow depends on this order, as it takes the first build
  // that fits.
  std::stable_sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) { return b < a; });
  return versions;
}

// Deletes each listed build that is not in `keeping`; an empty `keeping` therefore deletes them
// all.
void EngineInstaller::pruneNow(EngineID engine, const std::vector<EngineVersion>& keeping) const {
  for (const auto& version : installedNow(engine))
    if (std::find(keeping.begin(), keeping.end(), version) == keeping.end())
      removeQuietly(EngineRegistry::installDirectory(engine, version, configuration_.installsDirectory));
}

std::optional<EngineVersion> EngineInstaller::currentVersion(EngineID engine) const {
  const auto current = EngineRegistry::readCurrent(configuration_.installsDirectory);
  const auto entry = current.find(rawName(engine));
  if (entry == current.end()) return std::nullopt;
  return EngineVersion::parse(entry->second);
}

// Picks the highest installed version that is not current and whose program is present and
// executable, so a half-deleted folder is passed over. nullopt means that no installed build
// qualifies, which rollBack logs as "bundled".
std::optional<EngineVersion> EngineInstaller::rollbackTargetNow(EngineID engine) const {
  const auto current = currentVersion(engine);
  for (const auto& version : installedNow(engine)) {
    if (current && version == *current) continue;
    if (isExecutableFile(EngineRegistry::installDirectory(engine, version, configuration_.installsDirectory) /
                         EngineRegistry::executableRelativePath(engine)))
      return version;
  }
  return std::nullopt;
}

// Reads the blocked versions by engine name. No file means none are blocked, and one malformed
// entry makes the whole result empty instead of a partial list.
EngineInstaller::BlockedMap EngineInstaller::readBlocked() const {
  BlockedMap blocked;
  const auto text = sys::readFileIfExists(configuration_.installsDirectory / blockedFileName);
  if (!text) return blocked;
  const auto document = jsontext::parseOrDiscarded(*text);
  if (!document.is_object()) return {};
  for (const auto& [engine, list] : document.items()) {
    if (!list.is_array()) return {};
    auto& versions = blocked[engine];
    for (const auto& version : list) {
      if (!version.is_string()) return {};
      versions.push_back(version.get<std::string>());
    }
  }
  return blocked;
}

void EngineInstaller::writeBlocked(const BlockedMap& blocked) const {
  std::error_code ec;
  fs::create_directories(configuration_.installsDirectory, ec);
  try {
    nlohmann::json document = nlohmann::json::object();  // keys stay sorted
    for (const auto& [engine, versions] : blocked) document[engine] = versions;
    sys::writeFileAtomically(configuration_.installsDirectory / blockedFileName, document.dump(2));
  } catch (const std::exception&) {
    // The blocked list only keeps updates from offering a build again.
  }
}

void EngineInstaller::blockNow(const EngineVersion& version, EngineID engine) const {
  auto blocked = readBlocked();
  auto& list = blocked[rawName(engine)];
  list.push_back(version.versionText());
  // unique only drops equal neighbours, so the sort must come first. The order is that of text,
  // not of versions, which is enough because the list only answers whether a version is in it.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  writeBlocked(blocked);
}

void EngineInstaller::unblockNow(const EngineVersion& version, EngineID engine) const {
  auto blocked = readBlocked();
  const auto entry = blocked.find(rawName(engine));
  // Leaves without writing when the engine has no list, and likewise below when the version was
  // not in it, so the usual installation does not touch the file.
  if (entry == blocked.end()) return;
  auto& list = entry->second;
  const auto before = list.size();
  std::erase(list, version.versionText());
  if (list.size() == before) return;
  // An engine whose last version is unblocked loses its entry, so that the file does not collect
  // empty lists.
  if (list.empty()) blocked.erase(entry);
  writeBlocked(blocked);
}

conc::Task<std::vector<EngineVersion>> EngineInstaller::installedVersions(EngineID engine) {
  co_await conc::hopTo(executor_);
  co_return installedNow(engine);
}

conc::Task<void> EngineInstaller::prune(EngineID engine, std::vector<EngineVersion> keeping) {
  co_await conc::hopTo(executor_);
  pruneNow(engine, keeping);
}

conc::Task<std::optional<EngineVersion>> EngineInstaller::rollbackTarget(EngineID engine) {
  co_await conc::hopTo(executor_);
  co_return rollbackTargetNow(engine);
}

// Makes another build current, or none, then blocks and deletes the one that was. Returns the new
// current version, or nullopt if no installed build could take over.
conc::Task<std::optional<EngineVersion>> EngineInstaller::rollBack(EngineID engine) {
  co_await conc::hopTo(executor_);
  const fs::path& installs = configuration_.installsDirectory;
  auto current = EngineRegistry::readCurrent(installs);
  std::optional<EngineVersion> active;
  if (const auto entry = current.find(rawName(engine)); entry != current.end())
    active = EngineVersion::parse(entry->second);
  // Must run before writeCurrent: it reads the current file itself to know which build to pass
  // over, and afterwards would pass over the chosen target.
  const auto target = rollbackTargetNow(engine);
  if (target)
    current[rawName(engine)] = target->versionText();
  else
    current.erase(rawName(engine));
  try {
    EngineRegistry::writeCurrent(current, installs);
  } catch (const std::exception& e) {
    throw EngineInstallError::io(e.what());
  }
  // Comes after the successful write: if that throws, the active build is still on disk and not
  // blocked. Without a readable current version there is nothing to block or delete.
  if (active) {
    // Blocking keeps updates from offering the same failing build again; installing it anew lifts
    // the block.
    blockNow(*active, engine);
    removeQuietly(EngineRegistry::installDirectory(engine, *active, installs));
  }
  log_.error("rolled back " + rawName(engine) + " from " + (active ? active->versionText() : "none") + " to " +
             (target ? target->versionText() : "bundled"));
  co_return target;
}

// Converts the stored texts to versions. Texts that do not parse are left out of the result but
// stay in the file.
conc::Task<std::unordered_set<EngineVersion>> EngineInstaller::blockedVersions(EngineID engine) {
  co_await conc::hopTo(executor_);
  std::unordered_set<EngineVersion> versions;
  const auto blocked = readBlocked();
  if (const auto entry = blocked.find(rawName(engine)); entry != blocked.end())
    for (const auto& text : entry->second)
      if (auto version = EngineVersion::parse(text)) versions.insert(*version);
  co_return versions;
}

// Takes the version by value, since the coroutine may suspend at the hop and a reference could by
// then refer to a destroyed object.
conc::Task<void> EngineInstaller::block(EngineVersion version, EngineID engine) {
  co_await conc::hopTo(executor_);
  blockNow(version, engine);
}

conc::Task<void> EngineInstaller::unblock(EngineVersion version, EngineID engine) {
  co_await conc::hopTo(executor_);
  unblockNow(version, engine);
}

}  // namespace UpdaterKit
