// The project's instruction file and the test for files that hold secrets.
#include <AgentKit/project/ProjectInstructions.hpp>
#include <AgentKit/project/SecretFiles.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/stat.h>

#include "support/TempDirectory.hpp"

namespace fs = std::filesystem;
using AgentKit::ProjectInstructions;
using AgentKit::ProjectRoot;

namespace {

void writeProjectFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void setMtime(const fs::path& p, time_t seconds) {
  // Access and modification time are set to a whole second, so two calls with the same value give
  // identical dates.
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class ProjectInstructionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is made canonical so that a link in the way to the temporary folder cannot make
    // proj differ from the resolved root.
    proj = fs::canonical(temp.path()) / "proj";
    fs::create_directories(proj);
  }
  TestSupport::TempDirectory temp;
  fs::path proj;
};

}  // namespace

TEST_F(ProjectInstructionsTest, PrefersAgentsOverClaudeAndTrimsTheText) {
  ProjectInstructions instructions{ProjectRoot(proj)};
  // The object is built before any file exists, and a load that finds nothing must not stop a
  // later one from finding the file.
  EXPECT_EQ(instructions.load(), std::nullopt);

  writeProjectFile(proj / "CLAUDE.md", "\n\n  Use tabs.\n\n");
  auto loaded = instructions.load();
  ASSERT_TRUE(loaded);
  // The third value estimates tokens as a quarter of the characters, rounded up: "Use tabs." has
  // 9, so 3. "Run the tests." below has 14, so 4.
  EXPECT_EQ(*loaded, (ProjectInstructions::Loaded{"CLAUDE.md", "Use tabs.", 3, false}));

  // A folder named AGENTS.md is passed over; a file of that name wins.
  fs::create_directory(proj / "AGENTS.md");
  EXPECT_EQ(instructions.load()->filename, "CLAUDE.md");
  fs::remove(proj / "AGENTS.md");
  writeProjectFile(proj / "AGENTS.md", "Run the tests.");
  EXPECT_EQ(instructions.load(), (ProjectInstructions::Loaded{"AGENTS.md", "Run the tests.", 4, false}));

  // Blank files give nothing, on every call.
  writeProjectFile(proj / "AGENTS.md", " \n\t\n");
  // CLAUDE.md still holds text at this point. A blank AGENTS.md is still the chosen file, so load
  // does not fall back to the other one.
  EXPECT_EQ(instructions.load(), std::nullopt);
  EXPECT_EQ(instructions.load(), std::nullopt);
}

TEST_F(ProjectInstructionsTest, CutsAtSixteenThousandCharactersWithTheNote) {
  struct Case {
    std::string text;
    int estimate;
    bool truncated;
  };
  // "é" written decomposed is one character of three bytes.
  const std::string e = "e\u0301";
  std::string exact;
  for (int i = 0; i < 16000; ++i) exact += e;
  // exact has 16,000 characters in 48,000 bytes, so a limit counted in bytes would cut it too
  // early. With one more character the text is cut and the note added: 16,000 + 32 characters, a
  // quarter of which is 4008.
  const std::vector<Case> cases{
      {"a", 1, false}, {"abcd", 1, false}, {"abcde", 2, false}, {exact, 4000, false}, {exact + "x", 4008, true},
  };
  for (const auto& c : cases) {
    // A new object for each case starts with an empty cache, so the previous case's text cannot be
    // returned.
    ProjectInstructions instructions{ProjectRoot(proj)};
    // The added line breaks must be trimmed before counting; otherwise exact would go over the
    // limit.
    writeProjectFile(proj / "AGENTS.md", "\n" + c.text + "\n\n");
    auto loaded = instructions.load();
    ASSERT_TRUE(loaded) << c.text.size();
    EXPECT_EQ(loaded->estimatedTokens, c.estimate) << c.text.size();
    EXPECT_EQ(loaded->wasTruncated, c.truncated);
    EXPECT_EQ(loaded->content, c.truncated ? exact + "\n\n[Truncated at 4,000 token cap]" : c.text);
  }
}

TEST_F(ProjectInstructionsTest, AHugeFileIsReadOnlyInPartAndCutAtACharacter) {
  // Far beyond what is read: only a prefix is read, and a character cut in
  // half at the end of that prefix is not kept.
  std::string text(ProjectInstructions::maxReadBytes - 1, ' ');
  text += "\u00e9";
  text += std::string(2'000'000, 'b');
  writeProjectFile(proj / "AGENTS.md", text);
  ProjectInstructions instructions{ProjectRoot(proj)};
  auto loaded = instructions.load();
  EXPECT_EQ(loaded, std::nullopt);  // the prefix held only blanks and half a character

  writeProjectFile(proj / "AGENTS.md", std::string(3'000'000, 'z'));
  loaded = instructions.load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->wasTruncated);
  // The same estimate as for 16,001 characters: it is taken from the cut text with its note, not
  // from the size of the file.
  EXPECT_EQ(loaded->estimatedTokens, 4008);
}

TEST_F(ProjectInstructionsTest, UsesTheCacheUntilTheFileChanges) {
  writeProjectFile(proj / "AGENTS.md", "first");
  // A fixed date makes the cache checks independent of the clock and of how fast the test runs.
  setMtime(proj / "AGENTS.md", 1'000'000);
  ProjectInstructions instructions{ProjectRoot(proj)};
  EXPECT_EQ(instructions.load()->content, "first");
  EXPECT_EQ(instructions.load()->content, "first");
  // readCount counts actual reads of the file, so two loads with one read show that the second
  // came from the cache.
  EXPECT_EQ(instructions.readCount(), 1u);

  // Same date: the cache answers without reading the new text.
  writeProjectFile(proj / "AGENTS.md", "second");
  setMtime(proj / "AGENTS.md", 1'000'000);
  EXPECT_EQ(instructions.load()->content, "first");
  EXPECT_EQ(instructions.readCount(), 1u);

  // The text on disk is already "second"; moving the date by one second is what makes load read
  // it.
  setMtime(proj / "AGENTS.md", 1'000'001);
  EXPECT_EQ(instructions.load()->content, "second");
  EXPECT_EQ(instructions.readCount(), 2u);

  // Invalid UTF-8 gives nothing and keeps the earlier cached result.
  writeProjectFile(proj / "AGENTS.md", "bad \xFF\xFE");
  setMtime(proj / "AGENTS.md", 1'000'002);
  EXPECT_EQ(instructions.load(), std::nullopt);
  setMtime(proj / "AGENTS.md", 1'000'001);
  // The file on disk still holds the bad bytes. Its date equals the cached one again, so load
  // answers from the cache, which shows that the failed read did not replace it.
  EXPECT_EQ(instructions.load()->content, "second");

  // No file any more: nothing, and the cache is emptied.
  fs::remove(proj / "AGENTS.md");
  EXPECT_EQ(instructions.load(), std::nullopt);
}

TEST_F(ProjectInstructionsTest, FifosLinksOutAndFoldersGiveNothingAndNeverBlock) {
  // Lies beside proj, so a link to it leaves the project.
  const fs::path outside = proj.parent_path() / "credentials";
  writeProjectFile(outside, "aws_secret_access_key = abc");
  ProjectRoot root(proj);
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases{
      {"fifo", [&] { ASSERT_EQ(::mkfifo((proj / "AGENTS.md").c_str(), 0600), 0); }},
      {"link out", [&] { fs::create_symlink(outside, proj / "AGENTS.md"); }},
      {"link to a secret",
       [&] {
         // This target is inside the project, so the link is turned down for what it points to,
         // not for leaving the root.
         writeProjectFile(proj / ".env", "PASSWORD=hunter2");
         fs::create_symlink(".env", proj / "AGENTS.md");
       }},
      {"folder", [&] { fs::create_directory(proj / "AGENTS.md"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself and not its target, and does nothing when the path is absent, as in
    // the first round.
    fs::remove_all(proj / "AGENTS.md");
    c.make();
    ProjectInstructions instructions{root};
    // load runs on another thread so that wait_for can put a limit of ten seconds on waiting for
    // its result.
    auto result = std::async(std::launch::async, [&] { return instructions.load(); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), std::nullopt);
  }
  // A link to a file inside the project is followed.
  fs::remove_all(proj / "AGENTS.md");
  writeProjectFile(proj / "docs/agents.md", "inside");
  // A relative target is resolved from the folder that holds the link, here proj.
  fs::create_symlink("docs/agents.md", proj / "AGENTS.md");
  ProjectInstructions instructions{root};
  EXPECT_EQ(instructions.load()->content, "inside");
}

TEST(SecretFiles, RecognisesFilesThatHoldCredentials) {
  // Letter case is ignored. Folders such as .ssh count only as parents, so home/.ssh itself is not
  // a secret. Files named .env.<something> count unless the ending marks a template like example
  // or sample, yet .env.example.local counts again. Key endings must come last, and "pub" before
  // them marks a public key.
  const std::vector<std::pair<std::string, bool>> cases{
      {"", false},
      {"///", false},
      {"config/.ssh/known_hosts", true},
      {"a//b/.AWS/config", true},
      {".gnupg/pubring.kbx", true},
      {"home/.ssh", false},
      {"ID_RSA", true},
      {"deploy/Id_Ed25519", true},
      {"Secrets.YAML", true},
      {"id_rsa.pub", false},
      {".env", true},
      {".envrc", true},
      {"prod.env", true},
      {".env.production", true},
      {".env.local", true},
      {".env.example.local", true},
      {".env.", true},
      {".env.example", false},
      {".env.Sample", false},
      {".env.defaults", false},
      {"env", false},
      {"environment.txt", false},
      {"server.pem", true},
      {"cert.KEY", true},
      {"app.p12", true},
      {"dev.mobileprovision", true},
      {"terraform.tfstate", true},
      {".pem", true},
      {"server.pub.pem", false},
      {"server.pub.key", false},
      {"terraform.tfstate.backup", false},
      {"secrets.json.bak", false},
      {"any/folder/credentials", true},
      {"credentials.yaml", false},
      {"Makefile", false},
      {"/home/me/.git-credentials", true},
  };
  for (const auto& [path, secret] : cases) EXPECT_EQ(AgentKit::SecretFiles::isSecret(path), secret) << path;
  // The message quotes the path as it was passed, folder included.
  EXPECT_EQ(AgentKit::SecretFiles::refusalMessage("config/.env"),
            "'config/.env' looks like it holds secrets (passwords, tokens or keys), so the agent doesn't read it. "
            "Ask the user for the specific value or setting name you need.");
}
