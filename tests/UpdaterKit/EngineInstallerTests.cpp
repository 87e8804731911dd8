/*
 * Runs whole installs against a local test server and checks each stage that can refuse a build:
 * download, digest, listing, unpacking, signature and self-test. A rig serves an archive as a
 * release, rig.install returns either the installed engine or an error, and rig.leftovers shows
 * what remains on disk. What happens to the archive depends on the stage: a wrong digest or an
 * unusable archive removes it, while a failed signature check or self-test keeps it for another
 * try. Because the archive's name comes from the version, releases sharing a version also share
 * that file, and the order of cases matters. rig.make swaps in an installer with other policies or
 * limits.
 */
#include <UpdaterKit/EngineInstaller.hpp>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "InstallFixtures.hpp"

namespace UpdaterKit {
namespace {

namespace fs = std::filesystem;
using installfixtures::installError;
using installfixtures::InstallRig;
using OrvaneCore::EngineID;
using OrvaneCore::EngineVersion;
using Files = std::set<std::string>;

// Left after a failure that discards the archive: just the empty work folder, and no
// "current.json", as nothing was ever recorded.
const Files justWorkFolder{"llama.cpp", "llama.cpp/.tmp"};
// Left after a failure of the signature check or self-test: the staging folder is gone, but the
// downloaded archive remains.
const Files archiveKept{"llama.cpp", "llama.cpp/.tmp", "llama.cpp/.tmp/b12451.tar.gz"};

TEST(EngineInstaller, InstallsACheckedBuild) {
  InstallRig rig;
  auto release = rig.serve("b12451", rig.llamaBuild(12451));
  // The digest is compared without regard to case.
  for (auto& c : release.archive.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Atomic because the callback may run on another thread than the test.
  std::atomic<std::uint64_t> lastProgress{0};
  const auto result = rig.install(release, EngineID::llamaCpp, [&](std::uint64_t bytes) { lastProgress = bytes; });
  // The streamed message is evaluated only when the assertion fails, so installError is not called
  // on a successful result.
  ASSERT_TRUE(std::holds_alternative<EngineKit::EngineInstall>(result)) << installError(result).message();
  const auto& installed = std::get<EngineKit::EngineInstall>(result);
  EXPECT_EQ(installed.version, EngineVersion::build(12451));
  EXPECT_EQ(installed.source, EngineKit::EngineInstall::Source::installed);
  EXPECT_EQ(installed.executableURL, rig.installs / "llama.cpp" / "b12451" / "llama-server");
  EXPECT_EQ(lastProgress.load(), release.archive.sizeBytes);
  // ".tmp" is listed without entries: a successful install removes both the archive and the
  // staging folder.
  EXPECT_EQ(rig.leftovers(), (Files{"current.json", "llama.cpp", "llama.cpp/.tmp", "llama.cpp/b12451"}));
  EXPECT_EQ(nlohmann::json::parse(rig.current()), nlohmann::json({{"llama.cpp", "b12451"}}));
  // Links in the archive must be unpacked as links, not as copies of their targets.
  EXPECT_TRUE(fs::is_symlink(rig.installs / "llama.cpp" / "b12451" / "lib" / "libggml.so.1"));
  EXPECT_TRUE(rig.logged("installed llama.cpp b12451"));

  // The registry then runs the build that "current.json" names.
  const EngineKit::EngineRegistry registry(rig.temp.path() / "no-helpers", rig.installs);
  // "no-helpers" is not created in this test, so the registry's answer has to come from the
  // installs folder.
  EXPECT_EQ(registry.install(EngineID::llamaCpp), installed);

  // Size 0 is not compared; a complete archive already in place is reused
  // without a request and checked again.
  const auto again = rig.serve("b12452", rig.llamaBuild(12452));
  auto unsized = again;
  unsized.archive.sizeBytes = 0;
  ASSERT_TRUE(std::holds_alternative<EngineKit::EngineInstall>(rig.install(unsized)));
  const fs::path archive = rig.installs / "llama.cpp" / ".tmp" / "b12452.tar.gz";
  // "build2.tar.gz" is the second build packed in this test; packing another one before it would
  // change which file this name means.
  fs::copy_file(rig.temp.path() / "build2.tar.gz", archive);
  // The requests of the install above are cleared, so that the count below covers the next install
  // alone.
  rig.hub.reset();
  rig.hub.clearRequests();
  ASSERT_TRUE(std::holds_alternative<EngineKit::EngineInstall>(rig.install(again)));
  // No request at all, so the file put in place by hand was used; it is removed afterwards like a
  // downloaded one.
  EXPECT_EQ(rig.hub.requestCount(), 0u);
  EXPECT_FALSE(fs::exists(archive));
}

TEST(EngineInstaller, DownloadFailures) {
  InstallRig rig;
  const auto good = rig.serve("b12451", rig.llamaBuild(12451));
  const fs::path archive = rig.installs / "llama.cpp" / ".tmp" / "b12451.tar.gz";

  auto missing = good;
  missing.archive.url = rig.urlOf("nothing.tar.gz");
  EXPECT_EQ(installError(rig.install(missing)).message(), "the download failed (HTTP 404)");

  // Only the expected digest changes. The server still sends the good archive in full, so the
  // refusal comes from the comparison.
  auto damaged = good;
  damaged.archive.sha256 = std::string(64, '0');
  EXPECT_EQ(installError(rig.install(damaged)), EngineInstallError::checksumMismatch());
  // A damaged archive must not stay: the next install would take it as complete and fail the same
  // way again.
  EXPECT_EQ(rig.leftovers(), justWorkFolder);

  auto oversized = good;
  // With the size set 10 bytes too low, the transfer passes the expected end. What was received is
  // discarded.
  oversized.archive.sizeBytes -= 10;
  EXPECT_EQ(installError(rig.install(oversized)),
            EngineInstallError::download("the server sent more data than expected"));
  EXPECT_EQ(rig.leftovers(), justWorkFolder);

  auto longer = good;
  // With the size set 10 bytes too high, the server finishes early and the download counts as
  // incomplete.
  longer.archive.sizeBytes += 10;
  EXPECT_EQ(installError(rig.install(longer)).kind(), EngineInstallError::Case::download);
  std::error_code ec;
  // A short download may leave its partial file, which the next case would resume. It is removed
  // here so that the case below starts from nothing; the error_code form doesn't throw.
  fs::remove(archive, ec);

  // A transfer cut short keeps its partial file; the next install resumes it.
  rig.hub.setCutAfter(100);
  EXPECT_EQ(installError(rig.install(good)).kind(), EngineInstallError::Case::download);
  // The partial file holds exactly the bytes that arrived, and its length decides where the next
  // request starts.
  EXPECT_EQ(fs::file_size(archive), 100u);
  rig.hub.setCutAfter(std::nullopt);
  rig.hub.clearRequests();
  ASSERT_TRUE(std::holds_alternative<EngineKit::EngineInstall>(rig.install(good)));
  ASSERT_EQ(rig.hub.requestCount(), 1u);
  // Bytes 0 to 99 are on disk, so the request asks for everything from offset 100. Exactly one
  // request means there was no fresh start after it.
  EXPECT_EQ(rig.hub.requests()[0].headers.get("Range"), "bytes=100-");

  // Cancelled while it waits for the server.
  const auto later = rig.serve("b12452", rig.llamaBuild(12452));
  // The server waits 3 s and the cancel comes after 0.3 s, so the install is cancelled before any
  // reply arrives.
  rig.hub.setDelay(std::chrono::milliseconds(3000));
  auto handle = conc::spawn(conc::globalExecutor(), rig.installer->install(later, EngineID::llamaCpp));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  handle.cancel();
  try {
    handle.get();
    ADD_FAILURE() << "installed";
  } catch (const EngineInstallError& e) {
    // Cancelling shows up as an ordinary download error, so callers need no separate handling for
    // it.
    EXPECT_EQ(e.message(), "the download failed (cancelled)");
  }
  rig.hub.setDelay(std::chrono::milliseconds(0));
}

TEST(EngineInstaller, ListingAndUnpackingFailures) {
  InstallRig rig;
  const auto fails = [&](const EngineManifest::Release& release) { return installError(rig.install(release)); };

  const auto notAnArchive = rig.serveBytes("b12451", "junk.tar.gz", "this is not gzip data");
  const auto junk = fails(notAnArchive);
  EXPECT_EQ(junk.kind(), EngineInstallError::Case::extraction);
  // Only the presence of a reason is checked, not its wording.
  EXPECT_FALSE(junk.detail().empty());
  EXPECT_EQ(rig.leftovers(), justWorkFolder);

  const auto escaping = rig.llamaBuild(12451);
  // The link is added after signing, so the signature would fail as well. The expected error shows
  // that links are checked before that.
  fs::create_symlink("/etc", escaping / "etc");
  EXPECT_EQ(fails(rig.serve("b12451", escaping)), EngineInstallError::extraction("etc links outside the archive"));
  EXPECT_EQ(rig.leftovers(), justWorkFolder);

  // The limit on the unpacked size holds with equality.
  const auto sized = rig.serve("b12451", rig.llamaBuild(12451));
  // Lists the archive to learn its true unpacked size, so that the limits below need no fixed
  // number. "build2.tar.gz" is the archive of the release just served.
  const auto listing =
      runTimedProcess("/usr/bin/bsdtar", {"--numeric-owner", "-tvzf", rig.temp.path() / "build2.tar.gz"}, 30);
  const auto total = EngineInstaller::checkListing(listing.output).totalBytes;
  // One byte under the total must fail and the exact total must pass, which pins the comparison to
  // "more than".
  rig.make(EngineInstaller::SignaturePolicy::team(installfixtures::signerOf(rig.key)), total - 1);
  EXPECT_EQ(fails(sized).message(),
            "the archive couldn't be unpacked (it unpacks to more than " + std::to_string(total - 1) + " bytes)");
  EXPECT_EQ(rig.leftovers(), justWorkFolder);
  rig.make(EngineInstaller::SignaturePolicy::team(installfixtures::signerOf(rig.key)), total);
  EXPECT_TRUE(std::holds_alternative<EngineKit::EngineInstall>(rig.install(sized)));

  // Without the signature check, the unsigned folders below get as far as the search for the
  // program.
  rig.make(EngineInstaller::SignaturePolicy::skip());
  const auto noProgram = rig.serve("b12452", rig.buildFolder({{"README", "x"}}));
  EXPECT_EQ(fails(noProgram).message(), "the archive doesn't contain llama-server");
  // A file with the right name but no execute permission counts as missing.
  const auto notExecutable = rig.serve("b12452", rig.buildFolder({{"llama-server", "#!/bin/sh\n", false}}));
  EXPECT_EQ(fails(notExecutable), EngineInstallError::missingExecutable("llama-server"));
  // For mlx the program is expected at the helper's bundle path, so a llama-server at the top
  // doesn't count.
  const auto helperMissing = rig.serve("1.4.0", rig.buildFolder({{"llama-server", "#!/bin/sh\n", true}}));
  EXPECT_EQ(installError(rig.install(helperMissing, EngineID::mlx)),
            EngineInstallError::missingExecutable(installfixtures::helperPath.string()));
  // b12451 and "current.json" come from the install that succeeded. The three failures add only
  // the mlx work folder and, unlike signature failures, leave no archive.
  EXPECT_EQ(rig.leftovers(),
            (Files{"current.json", "llama.cpp", "llama.cpp/.tmp", "llama.cpp/b12451", "mlx", "mlx/.tmp"}));
}

TEST(EngineInstaller, SignatureChecks) {
  InstallRig rig;
  const std::string signer = installfixtures::signerOf(rig.key);
  EXPECT_EQ(signer.size(), 10u);
  EXPECT_TRUE(CodeSignature::isWellFormed(signer));
  // Each build is another archive of the same version: the kept archive of
  // the one before would be resumed and fail its digest.
  const auto fails = [&](const EngineManifest::Release& release) {
    // On the first call there is nothing to remove; fs::remove then returns false without
    // throwing.
    fs::remove(rig.installs / "llama.cpp" / ".tmp" / "b12451.tar.gz");
    return installError(rig.install(release));
  };

  // Kept in a variable because the same release is installed again under the pinned and skip
  // policies below.
  const auto unsignedBuild = rig.serve("b12451", rig.llamaBuild(12451, false));
  EXPECT_EQ(fails(unsignedBuild).message(), "its code signature is invalid (llama-server is not signed)");
  EXPECT_EQ(rig.leftovers(), archiveKept);

  fixtures::SigningKey other;
  const auto foreign = rig.llamaBuild(12451, false);
  // The signature itself is valid but made with another key, so the error is a mismatch of
  // signers, not an invalid signature.
  installfixtures::signBuild(foreign, other);
  const auto foreignError = fails(rig.serve("b12451", foreign));
  EXPECT_EQ(foreignError, EngineInstallError::teamIDMismatch(signer, installfixtures::signerOf(other)));
  EXPECT_EQ(foreignError.message(), "it is signed by " + installfixtures::signerOf(other) + " instead of " + signer);

  const auto tampered = rig.llamaBuild(12451);
  // Changed after signing, so the content no longer matches what was signed.
  installfixtures::putFile(tampered / "lib" / "libggml.so", "patched");
  EXPECT_EQ(fails(rig.serve("b12451", tampered)),
            EngineInstallError::signature("lib/libggml.so was modified after signing"));

  const auto extra = rig.llamaBuild(12451);
  // A file added later has to be refused too: it matches no signed entry, although every signed
  // file is intact.
  installfixtures::putFile(extra / "lib" / "extra.so", "more");
  EXPECT_EQ(fails(rig.serve("b12451", extra)),
            EngineInstallError::signature("lib/extra.so is not covered by the signature"));

  const auto relinked = rig.llamaBuild(12451);
  fs::remove(relinked / "lib" / "libggml.so.1");
  // The new target stays inside the build, so the check for escaping links lets it pass. The
  // signature has to notice that it differs from the signed one.
  fs::create_symlink("llama-server", relinked / "lib" / "libggml.so.1");
  EXPECT_EQ(fails(rig.serve("b12451", relinked)),
            EngineInstallError::signature("lib/libggml.so.1 links elsewhere than signed"));

  const auto lost = rig.llamaBuild(12451);
  fs::remove(lost / "lib" / "libggml.so");
  EXPECT_EQ(fails(rig.serve("b12451", lost)), EngineInstallError::signature("lib/libggml.so is missing"));

  const auto forged = rig.llamaBuild(12451);
  // The list's own signature is checked before its entries are used. Otherwise this empty list
  // would give an error about a file not covered.
  installfixtures::putFile(forged / CodeSignature::listFileName, R"({"files": {}})");
  EXPECT_EQ(fails(rig.serve("b12451", forged)),
            EngineInstallError::signature("the signature of CodeSignature.json does not verify"));

  // The build is properly signed; the install fails because the required ID itself is malformed,
  // unlike the ten characters of a real signer.
  rig.make(EngineInstaller::SignaturePolicy::team("abc"));
  EXPECT_EQ(fails(rig.serve("b12451", rig.llamaBuild(12451))), EngineInstallError::signature("bad Team ID abc"));

  // Without a pinned signer in the build settings, pinned refuses every build.
  rig.make(EngineInstaller::SignaturePolicy::pinned());
  EXPECT_EQ(fails(unsignedBuild).kind(), EngineInstallError::Case::signature);

  rig.make(EngineInstaller::SignaturePolicy::skip());
  // Calls rig.install directly: an archive kept from the try above belongs to this same release,
  // so it can be reused.
  EXPECT_TRUE(std::holds_alternative<EngineKit::EngineInstall>(rig.install(unsignedBuild)));
  EXPECT_EQ(CodeSignature::runningTeamIdentifier(), std::nullopt);
}

TEST(EngineInstaller, SelfTest) {
  InstallRig rig;
  // The last argument is the self-test's time limit in seconds. Half a second keeps the "sleep 30"
  // case short.
  rig.make(EngineInstaller::SignaturePolicy::skip(), std::uint64_t{1} << 32, 0.5);
  // Turns the outcome into text, "ok" or the error's message, so that one table can hold successes
  // and failures.
  const auto check = [&](EngineID engine, const std::string& script, const char* expected) -> std::string {
    const auto folder = rig.buildFolder({{"program", "#!/bin/sh\n" + script + "\n", true}});
    try {
      rig.await(rig.installer->selfTest(folder / "program", engine, *EngineVersion::parse(expected)));
      return "ok";
    } catch (const EngineInstallError& e) {
      return e.message();
    }
  };
  // For llama.cpp the version comes from "build 5130", not from a "version:" line: the first case
  // passes despite "version: 1", and "version: 5130" alone counts as no version. A non-zero exit
  // status is reported even if the expected build was printed.
  const struct {
    EngineID engine;
    std::string script;
    const char* expected;
    // For mlx the last line starting with a brace decides. With 1.3.0 and then 1.4.0 the result is
    // 1.4.0; a broken last line is an error instead of a reason to go back to the earlier one, and
    // an indented line is not considered.
    std::string verdict;
  } cases[] = {
      {EngineID::llamaCpp, "echo 'version: 1 (x)'; echo 'build 5130 (abc)'", "b5130", "ok"},
      {EngineID::llamaCpp, "echo 'build 5131 (abc)'", "b5130",
       "it didn't start (it reports version b5131, expected b5130)"},
      {EngineID::llamaCpp, "echo 'version: 5130'", "b5130", "it didn't start (--version printed no version)"},
      {EngineID::llamaCpp, "echo 'build 99999999999999999999'", "b5130",
       "it didn't start (--version printed no version)"},
      {EngineID::llamaCpp, "echo 'build 5130' >&2; exit 2", "b5130",
       "it didn't start (--version exited with status 2)"},
      {EngineID::llamaCpp, "sleep 30", "b5130", "it didn't start (--version timed out)"},
      {EngineID::mlx, "echo '{\"version\": \"1.3.0\"}'; echo log; echo '{\"version\": \"1.4.0\"}'", "1.4.0", "ok"},
      {EngineID::mlx, "echo '{\"version\": \"1.4.0\"}'; echo '{broken'", "1.4.0",
       "it didn't start (--version printed no version)"},
      {EngineID::mlx, "echo ' {\"version\": \"1.4.0\"}'", "1.4.0", "it didn't start (--version printed no version)"},
  };
  // The twenty-digit build number doesn't fit in 64 bits. It must come out as "printed no
  // version", not wrap round to some other build.
  for (const auto& c : cases) EXPECT_EQ(check(c.engine, c.script, c.expected), c.verdict) << c.script;
  try {
    // A program that can't be started is reported as a failed self-test, so callers handle one
    // type of error.
    rig.await(rig.installer->selfTest(rig.temp.path() / "absent", EngineID::llamaCpp, EngineVersion::build(1)));
    ADD_FAILURE();
  } catch (const EngineInstallError& e) {
    EXPECT_EQ(e.kind(), EngineInstallError::Case::selfTest);
  }

  // A build that fails its self-test keeps its archive for the next try.
  const auto wrong = rig.serve("b12451", rig.llamaBuild(12452));
  // The release claims b12451 while its program reports b12452. The digest is right, so only
  // running the program reveals the mix-up.
  EXPECT_EQ(installError(rig.install(wrong)).detail(), "it reports version b12452, expected b12451");
  EXPECT_EQ(rig.leftovers(), archiveKept);

  // The MLX helper's build is found at its bundle path.
  const auto helper = rig.serve("1.4.0", rig.helperBuild("1.4.0"));
  const auto installed = rig.install(helper, EngineID::mlx);
  ASSERT_TRUE(std::holds_alternative<EngineKit::EngineInstall>(installed)) << installError(installed).message();
  // The path of the result leads to the program inside the bundle, not to the version folder.
  EXPECT_EQ(std::get<EngineKit::EngineInstall>(installed).executableURL,
            rig.installs / "mlx" / "1.4.0" / installfixtures::helperPath);
}

// Fixes the wording that users see. A missing signer reads as "nobody", and an io error shows its
// detail with nothing added.
TEST(EngineInstaller, ErrorTexts) {
  const struct {
    EngineInstallError error;
    const char* text;
  } cases[] = {
      {EngineInstallError::download("HTTP 500"), "the download failed (HTTP 500)"},
      {EngineInstallError::extraction("x"), "the archive couldn't be unpacked (x)"},
      {EngineInstallError::missingExecutable("llama-server"), "the archive doesn't contain llama-server"},
      {EngineInstallError::signature("y"), "its code signature is invalid (y)"},
      {EngineInstallError::teamIDMismatch("AAAAAAAAAA", std::nullopt), "it is signed by nobody instead of AAAAAAAAAA"},
      {EngineInstallError::selfTest("z"), "it didn't start (z)"},
      {EngineInstallError::io("disk full"), "disk full"},
      {EngineInstallError::checksumMismatch(), "the download was damaged (checksum mismatch)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
  // The user-facing form carries the engine's name and the same text that message() gives.
  EXPECT_EQ(EngineInstallError::io("disk full").userFacing(EngineID::mlx),
            OrvaneCore::UserFacingError::engineUpdateFailed("mlx", "disk full"));
}

}  // namespace
}  // namespace UpdaterKit
