/*
 * Checks the runner that starts programs with a time limit, and the probe that asks an engine
 * helper what it supports. Small shell scripts stand in for programs, which lets each test choose
 * the output, exit status and duration. The probe takes a helper's version output, finds the last
 * JSON line and turns it into model types and capabilities; anything unusable gives no report
 * instead of an error. The last test takes the supported architectures from a manifest, without
 * starting a program.
 */
#include <UpdaterKit/EngineProbe.hpp>
#include <UpdaterKit/TimedProcess.hpp>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include <EngineKit/EngineAdapter.hpp>

#include "support/TempDirectory.hpp"

namespace UpdaterKit {
namespace {

using EngineKit::EngineCapabilities;
using EngineProbe::Report;
namespace fs = std::filesystem;

// A shell script standing in for a program.
fs::path probeScript(const fs::path& folder, const std::string& name, const std::string& body) {
  const fs::path file = folder / name;
  // The temporary stream closes at the end of the statement. This matters because Linux refuses to
  // run a file that is still open for writing.
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

// The version is fixed at 1.4.0, which the manifest test below relies on when it matches releases.
EngineKit::EngineInstall helperInstall(const fs::path& program, OrvaneCore::EngineID id = OrvaneCore::EngineID::mlx) {
  EngineKit::EngineInstall install;
  install.id = id;
  install.version = *OrvaneCore::EngineVersion::parse("1.4.0");
  install.executableURL = program;
  return install;
}

TEST(TimedProcessRunner, StatusOutputAndTheTimeLimit) {
  TestSupport::TempDirectory folder;
  const auto quiet = runTimedProcess(probeScript(folder.path(), "quiet", "exit 0"), {}, 10);
  EXPECT_EQ(quiet, (TimedProcessResult{0, "", false}));

  // The argument arrives as "$1", and what is written to standard error ends up in the same
  // output.
  const auto failing = runTimedProcess(probeScript(folder.path(), "err", "echo \"$1\" >&2; exit 3"), {"to stderr"}, 10);
  EXPECT_EQ(failing, (TimedProcessResult{3, "to stderr\n", false}));

  // Several megabytes never block the program on a full pipe.
  const auto big = runTimedProcess(probeScript(folder.path(), "big", "head -c 5000000 /dev/zero | tr '\\0' x"), {}, 30);
  EXPECT_EQ(big.status, 0);
  EXPECT_EQ(big.output.size(), 5'000'000u);

  // Only PATH reaches the program.
  ::setenv("ORVANE_PROBE_SECRET", "x", 1);
  const auto env = runTimedProcess("/usr/bin/env", {}, 10);
  // The whole output is compared, so the variable set above and the test's own PATH must both be
  // absent.
  EXPECT_EQ(env.output, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\n");

  // printf turns \377 into the byte 0xFF, which is not valid UTF-8. The runner replaces it with
  // U+FFFD, encoded as EF BF BD.
  const auto invalid = runTimedProcess("/usr/bin/printf", {"a\\377b"}, 10);
  // The literal is split because 'b' is a hex digit and would otherwise be read as part of the
  // \xBD escape.
  EXPECT_EQ(invalid.output, "a\xEF\xBF\xBD" "b");

  const auto slow = runTimedProcess(probeScript(folder.path(), "slow", "sleep 30"), {}, 0.3);
  EXPECT_TRUE(slow.timedOut);
  // 15 is the number of SIGTERM, the signal that ended the script.
  EXPECT_EQ(slow.status, 15);
  // A program that ignores the termination request is still ended.
  const auto stubborn = runTimedProcess(probeScript(folder.path(), "stubborn", "trap '' TERM; sleep 30"), {}, 0.3);
  EXPECT_TRUE(stubborn.timedOut);

  EXPECT_THROW(runTimedProcess(folder.path() / "missing", {}, 10), std::runtime_error);

  // A limit of 0 asks the program to end at once.
  EXPECT_TRUE(runTimedProcess(probeScript(folder.path(), "zero", "sleep 30"), {}, 0).timedOut);

  // 100 MiB of output: the last 16 MiB are kept.
  const auto flood = runTimedProcess(
      probeScript(folder.path(), "flood", "head -c 104857599 /dev/zero | tr '\\0' a; printf z"), {}, 120);
  EXPECT_EQ(flood.status, 0);
  // The script writes 104857599 times 'a' and one 'z', exactly 100 MiB; 16u << 20 is 16777216
  // bytes. The 'z' at the end shows that the tail was kept, not the beginning.
  ASSERT_EQ(flood.output.size(), 16u << 20);
  EXPECT_EQ(flood.output.back(), 'z');

  // A background process that keeps the output open does not hold the result
  // past the bound.
  const auto started = std::chrono::steady_clock::now();
  const auto lingering = runTimedProcess(probeScript(folder.path(), "linger", "sleep 60 & echo done"), {}, 30);
  EXPECT_EQ(lingering, (TimedProcessResult{0, "done\n", false}));
  // The background sleep holds the output open for 60 s and the limit is 30 s, so a result within
  // 10 s shows that the runner waited for neither.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(EngineProbeReport, ReadsTheLastJSONLineOfTheVersionOutput) {
  // What a helper can do without naming anything. Expected reports add to this set, so the table
  // stays right if the set changes.
  const auto base = EngineKit::MLXHelperAdapter::capabilities(std::nullopt);
  struct Case {
    std::string output;
    std::optional<Report> expected;
  };
  // The last line that starts with a brace in its first column decides; an indented one is
  // skipped, so the fourth case reports "a", not "b". Unknown capabilities such as "teleport" are
  // dropped, but a value of the wrong type rejects the whole report. An empty list of model types
  // counts as not given.
  const Case cases[] = {
      {"loading\n{\"model_types\":[\"llama\",\"qwen3\"],\"capabilities\":[\"tools\",\"vision\",\"teleport\"]}\n",
       Report{std::set<std::string>{"llama", "qwen3"}, base | EngineCapabilities::vision}},
      {"{\"model_types\":[\"a\"]}\n\n{\"model_types\":[\"b\"]}\n", Report{std::set<std::string>{"b"}, base}},
      {"  {\"model_types\":[\"a\"]}\n", std::nullopt},
      {"{\"model_types\":[\"a\"]}\n  {\"model_types\":[\"b\"]}", Report{std::set<std::string>{"a"}, base}},
      {"{\"model_types\":[],\"capabilities\":[\"completions\"]}", Report{std::nullopt, base | EngineCapabilities::completions}},
      {"{\"version\":\"1.4.0\",\"engine_api\":1}", Report{std::nullopt, base}},
      {"{\"modelTypes\":[\"a\"]}", Report{std::set<std::string>{"a"}, base}},
      {"{\"model_types\":\"llama\"}", std::nullopt},
      {"{\"capabilities\":[1]}", std::nullopt},
      {"{not json", std::nullopt},
      {"no line at all\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(EngineProbe::parse(c.output), c.expected) << c.output;
}

TEST(EngineProbeReport, RunsOnlyAHelperThatEndsWellInTime) {
  TestSupport::TempDirectory folder;
  const std::string line = R"({"model_types":["llama"],"capabilities":["completions"]})";
  // The line on standard error shows that log text before the JSON does no harm.
  const auto good = probeScript(folder.path(), "good", "echo starting >&2; echo '" + line + "'");
  const auto report = EngineProbe::report(helperInstall(good), 10);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->capabilities.contains(EngineCapabilities::completions));
  EXPECT_EQ(EngineProbe::modelTypes(helperInstall(good), 10), (std::set<std::string>{"llama"}));

  // A llama.cpp build is never started.
  const fs::path marker = folder.path() / "started";
  // The script leaves a file behind as soon as it runs, so the missing marker proves that it
  // wasn't started, not just that its output was ignored.
  const auto marking = probeScript(folder.path(), "marking", "touch '" + marker.string() + "'; echo '" + line + "'");
  EXPECT_EQ(EngineProbe::report(helperInstall(marking, OrvaneCore::EngineID::llamaCpp), 10), std::nullopt);
  EXPECT_FALSE(fs::exists(marker));

  // The line is valid, but exit status 1 makes the whole output unusable.
  EXPECT_EQ(EngineProbe::report(helperInstall(probeScript(folder.path(), "bad", "echo '" + line + "'; exit 1")), 10),
            std::nullopt);
  // The line is printed at once, yet the program outlives its 0.3 s, so the report is refused.
  EXPECT_EQ(EngineProbe::report(helperInstall(probeScript(folder.path(), "late", "echo '" + line + "'; sleep 30")), 0.3),
            std::nullopt);
  // runTimedProcess throws for a missing program; the probe gives an empty result instead.
  EXPECT_EQ(EngineProbe::report(helperInstall(folder.path() / "missing"), 10), std::nullopt);
  EXPECT_EQ(EngineProbe::modelTypes(helperInstall(probeScript(folder.path(), "none", "echo '{}'")), 10), std::nullopt);
}

TEST(EngineProbeReport, TheRealHelperNamesItsModelTypesAndCapabilities) {
  // ORVANE_HELPER_PROGRAM has to be defined by the build as the path of a helper that can run.
  const auto report = EngineProbe::report(helperInstall(ORVANE_HELPER_PROGRAM), 30);
  ASSERT_TRUE(report);
  // Checked separately because the list is optional within a report and is dereferenced below.
  ASSERT_TRUE(report->modelTypes);
  EXPECT_TRUE(report->modelTypes->contains("llama"));
  EXPECT_TRUE(report->modelTypes->contains("qwen3"));
  EXPECT_TRUE(report->capabilities.contains(EngineCapabilities::completions));
}

TEST(EngineProbeManifest, TheFirstReleaseOfTheInstalledVersionDecides) {
  // The path need not exist, since the lookup uses only the engine and its version.
  const auto install = helperInstall("/x");
  auto release = [](std::string version, std::optional<std::vector<std::string>> archs) {
    EngineManifest::Release r;
    r.version = *OrvaneCore::EngineVersion::parse(version);
    r.supportsArchitectures = std::move(archs);
    return r;
  };
  EngineManifest manifest;
  manifest.engines["mlx"].releases = {release("1.3.0", std::vector<std::string>{"old"}),
                                      release("1.4.0", std::vector<std::string>{"llama", "qwen3"}),
                                      release("1.4.0", std::vector<std::string>{"later"})};
  // Two releases carry 1.4.0. The first one wins and "later" is neither used nor merged in.
  EXPECT_EQ(EngineProbe::manifestArchitectures(install, manifest), (std::set<std::string>{"llama", "qwen3"}));
  // Index 1 is the first 1.4.0 release. Its empty list means unknown, and the search doesn't move
  // on to the second 1.4.0 entry.
  manifest.engines["mlx"].releases[1].supportsArchitectures = std::vector<std::string>{};
  EXPECT_EQ(EngineProbe::manifestArchitectures(install, manifest), std::nullopt);
  EXPECT_EQ(EngineProbe::manifestArchitectures(install, std::nullopt), std::nullopt);
  // The manifest has no entry for llama.cpp, so there is nothing to look up even though the
  // version matches.
  EXPECT_EQ(EngineProbe::manifestArchitectures(helperInstall("/x", OrvaneCore::EngineID::llamaCpp), manifest),
            std::nullopt);
}

}  // namespace
}  // namespace UpdaterKit
