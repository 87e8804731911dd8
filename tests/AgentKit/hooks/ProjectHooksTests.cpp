// A project's hooks file: what is read and refused, the problems reported
// for the user, identities, fingerprints and the user's trust answers.
#include <AgentKit/hooks/ProjectHooks.hpp>

#include <AgentKit/checkpoints/CheckpointManifest.hpp>
#include <AgentKit/project/ProjectRoot.hpp>

#include <sys/Sha256.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include "support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
namespace PH = AgentKit::ProjectHooks;
using PHEvent = AgentKit::AgentHook::Event;

struct HooksFileProject {
  TestSupport::TempDirectory dir;
  fs::path file() const { return dir.path() / ".agents" / "hooks.json"; }
  // Replaces the whole file, in binary so that the byte counts of the size test are exact. An
  // existing link would be followed, so tests remove it before they write.
  void write(const std::string& text) const {
    fs::create_directories(dir.path() / ".agents");
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }
  std::optional<PH::Loaded> load() const { return PH::load(AgentKit::ProjectRoot(dir.path())); }
};

// The number makes each command different, so a test can tell which entries were kept.
std::string goodEntry(int i) { return R"({"event":"before_tool","command":"echo )" + std::to_string(i) + "\"}"; }

// Entries are joined as they are, unchecked, so callers can mix in broken ones.
std::string entryList(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]";
}

TEST(ProjectHooksTest, FilesThatAreReadAndRefused) {
  HooksFileProject project;
  // A missing file gives no value, while the empty list below gives an empty result. In both cases
  // there is nothing to ask the user about.
  EXPECT_EQ(project.load(), std::nullopt);
  EXPECT_EQ(PH::trust(project.load(), std::nullopt), PH::Trust::none);

  project.write("[]");
  EXPECT_EQ(project.load(), (PH::Loaded{}));
  EXPECT_EQ(PH::trust(project.load(), std::nullopt), PH::Trust::none);

  // A link to a proper file is refused, as is a folder.
  TestSupport::TempDirectory elsewhere;
  std::ofstream(elsewhere.path() / "real.json") << entryList({goodEntry(1)});
  // The path must be free first, as creating a link fails where a file already exists.
  fs::remove(project.file());
  fs::create_symlink(elsewhere.path() / "real.json", project.file());
  // A refused file still gives a result, so the user gets to see the problem; only a missing file
  // gives none.
  const PH::Loaded notPlain{{}, {}, {".agents/hooks.json is not a plain file, so it was not read."}};
  EXPECT_EQ(project.load(), notPlain);
  fs::remove(project.file());
  fs::create_directory(project.file());
  EXPECT_EQ(project.load(), notPlain);
  fs::remove(project.file());

  // 65,536 bytes are read; one more is refused.
  std::string body = entryList({goodEntry(1)});
  // Spaces after the list keep the JSON valid, so only the size can decide. The list is 44 bytes
  // long, so 65,492 spaces reach the limit.
  project.write(body + std::string(65'536 - body.size(), ' '));
  EXPECT_EQ(project.load()->hooks.size(), 1u);
  project.write(body + std::string(65'537 - body.size(), ' '));
  EXPECT_EQ(project.load(), (PH::Loaded{{}, {}, {".agents/hooks.json is larger than 64 KB, so it was not read."}}));
}

TEST(ProjectHooksTest, TopLevelShapesAndEntryProblems) {
  const std::string notJSON = ".agents/hooks.json is not valid JSON.";
  const std::string notList = ".agents/hooks.json must hold a list of hooks, or an object with a \"hooks\" list.";
  // A bare value such as `42` or `null` gets the same message as broken or empty text.
  for (const char* text : {"42", "\"hooks\"", "null", "[", ""})
    EXPECT_EQ(PH::parse(text).problems, std::vector{notJSON});
  for (const char* text : {"{}", R"({"hooks": {}})", R"({"hooks": "x"})"})
    EXPECT_EQ(PH::parse(text), (PH::Loaded{{}, {}, {notList}}));

  // Event names must match in case, and a command of only white space counts as missing. The
  // numbers in the messages are positions in the file, counted from 1 and including refused
  // entries, so the last good entry is the sixth.
  auto mixed = PH::parse(entryList({goodEntry(1), R"({"event":"Before_Tool","command":"x"})", R"("just text")",
                                    R"({"event":"turn_end","command":" \n "})", R"({"command":"x"})", goodEntry(6)}));
  EXPECT_EQ(mixed.hooks.size(), 2u);
  EXPECT_EQ(mixed.problems, (std::vector<std::string>{
                                "Hook 2 needs an \"event\": before_tool, after_tool, turn_end.",
                                "Hook 3 is not an object.",
                                "Hook 4 needs a \"command\".",
                                "Hook 5 needs an \"event\": before_tool, after_tool, turn_end.",
                            }));

  std::vector<std::string> twentyFive;
  for (int i = 0; i < 25; ++i) twentyFive.push_back(goodEntry(i));
  auto many = PH::parse(entryList(twentyFive));
  EXPECT_EQ(many.hooks.size(), 20u);
  EXPECT_EQ(many.hooks.back().command, "echo 19");
  EXPECT_EQ(many.problems, std::vector<std::string>{"Only the first 20 hooks are used."});

  // Refused entries do not count towards the 20.
  std::vector<std::string> withBad;
  // The entries at 2, 9 and 15 are bare numbers. That leaves exactly 20 good ones out of 23, so no
  // message about the limit may appear, and the problems name hooks 3, 10 and 16.
  for (int i = 0; i < 23; ++i) withBad.push_back(i == 2 || i == 9 || i == 15 ? "1" : goodEntry(i));
  auto counted = PH::parse(entryList(withBad));
  EXPECT_EQ(counted.hooks.size(), 20u);
  EXPECT_EQ(counted.problems, (std::vector<std::string>{"Hook 3 is not an object.", "Hook 10 is not an object.",
                                                        "Hook 16 is not an object."}));
}

TEST(ProjectHooksTest, FieldsOfAcceptedHooks) {
  struct Case {
    const char* timeout;  // the member's JSON, or empty for none
    std::int64_t seconds;
  };
  // Fractions are cut off and numbers are held between 1 and 300, even `1e300`, which no 64-bit
  // integer can hold. A value that is not a number, such as `"5"` in quotes or `true`, falls back
  // to the default of 30.
  for (const auto& c : std::vector<Case>{
           {"", 30}, {"0", 1}, {"-4", 1}, {"1000", 300}, {"2.9", 2}, {"\"5\"", 30}, {"1e300", 300}, {"true", 30}}) {
    std::string entry = R"({"event":"after_tool","command":"  fmt  ")";
    // The empty text leaves the member out altogether, which tests the default for a missing
    // limit.
    if (*c.timeout) entry += std::string(",\"timeout\":") + c.timeout;
    auto loaded = PH::parse("[" + entry + "}]");
    ASSERT_EQ(loaded.hooks.size(), 1u) << c.timeout;
    EXPECT_EQ(loaded.hooks[0].timeoutSeconds, c.seconds) << c.timeout;
    EXPECT_EQ(loaded.hooks[0].command, "fmt");
    EXPECT_TRUE(loaded.hooks[0].isEnabled);
  }
  // A list is joined with commas and a string is taken as it stands. A value of another type
  // becomes the empty list, and so does the one on a turn-end hook, which has no tool to match.
  auto tools = PH::parse(R"([{"event":"before_tool","command":"a","tools":["edit_file","write_*"]},
                             {"event":"before_tool","command":"a","tools":"read|glob"},
                             {"event":"before_tool","command":"a","tools":7},
                             {"event":"turn_end","command":"a","tools":"read_file"}])");
  ASSERT_EQ(tools.hooks.size(), 4u);
  EXPECT_EQ(tools.hooks[0].tools, "edit_file, write_*");
  EXPECT_EQ(tools.hooks[1].tools, "read|glob");
  EXPECT_EQ(tools.hooks[2].tools, "");
  EXPECT_EQ(tools.hooks[3].tools, "");
  EXPECT_EQ(tools.hooks[3].event, PHEvent::turnEnd);

  // Identities: stable on reload, different at another position, all 16
  // digest bytes kept (no version bits set).
  const std::string one = R"({"event":"turn_end","command":"make"})";
  auto first = PH::parse("[" + one + "]");
  EXPECT_EQ(PH::parse("[" + one + "]").hooks[0].id, first.hooks[0].id);
  // The refused `1` moves the hook from position 0 to 1, and the position is part of the identity.
  EXPECT_NE(PH::parse("[1," + one + "]").hooks[0].id, first.hooks[0].id);
  // The first 16 bytes of SHA-256 over position, event, tools, command and
  // limit, unchanged: here the version nibble is not 4.
  const std::string hex =
      sys::Sha256::of(std::string("0\x01turn_end\x01\x01make\x01"
                                       "30"));
  // The literal above is split before `30` because a hex escape takes in the hex digits that
  // follow it, so `\x0130` would be read as one character. The two separators in a row enclose the
  // empty tools field.
  OrvaneCore::UUID::Bytes expected{};
  // Two hex digits make one byte, so the 16 bytes use the first 32 of the 64 digits.
  for (std::size_t i = 0; i < expected.size(); ++i)
    expected[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  EXPECT_EQ(first.hooks[0].id.bytes(), expected);
  // The text form must be read back although the version digit is not 4.
  EXPECT_EQ(OrvaneCore::UUID::parse(first.hooks[0].id.uuidString()), first.hooks[0].id);
}

TEST(ProjectHooksTest, FingerprintsAndTrust) {
  const std::string a = R"({"event":"before_tool","command":"lint","tools":"edit_file","timeout":10})";
  const std::string b = R"({"event":"turn_end","command":"make test"})";
  const auto base = PH::parse("[" + a + "," + b + "]");
  ASSERT_EQ(base.fingerprint.size(), 64u);
  EXPECT_EQ(base.fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The fingerprint covers the accepted hooks and not the file's text, so the wrapping object and
  // its extra member do not count.
  EXPECT_EQ(PH::parse(R"({"other":1,"hooks":[)" + a + "," + b + "]}").fingerprint, base.fingerprint);
  // The bad entry, the spaces around the command and the tools of a turn-end hook are gone before
  // the fingerprint is taken. The second hook also sits at another position here, so unlike the
  // identity, the fingerprint does not depend on positions in the file.
  EXPECT_EQ(PH::parse("[ " + a + ",\"bad\", " + R"({"event":"turn_end","command":"  make test ","tools":"x"})" + "]")
                .fingerprint,
            base.fingerprint);
  // The order of the hooks counts, and so does each limit: below, 11 seconds instead of 10 is
  // enough for a new fingerprint.
  EXPECT_NE(PH::parse("[" + b + "," + a + "]").fingerprint, base.fingerprint);
  EXPECT_NE(
      PH::parse(R"([{"event":"before_tool","command":"lint","tools":"edit_file","timeout":11},)" + b + "]").fingerprint,
      base.fingerprint);
  EXPECT_EQ(PH::fingerprint({}), "");

  const std::optional<PH::Loaded> loaded = base;
  const auto older = PH::parse("[" + a + "]").fingerprint;
  struct Case {
    std::optional<std::string> answer;
    PH::Trust trust;
  };
  // An answer counts only for the fingerprint it was given for. Consent to the older one-hook list
  // leaves the two-hook list pending, and so does an answer without a fingerprint.
  for (const auto& c : std::vector<Case>{{std::nullopt, PH::Trust::pending},
                                         {PH::answer(true, base.fingerprint), PH::Trust::allowed},
                                         {PH::answer(false, base.fingerprint), PH::Trust::declined},
                                         {PH::answer(true, older), PH::Trust::pending},
                                         {"allow:", PH::Trust::pending}}) {
    EXPECT_EQ(PH::trust(loaded, c.answer), c.trust) << c.answer.value_or("none");
    // Both hooks run once allowed; a pending or declined list runs none.
    EXPECT_EQ(PH::hooksToRun(loaded, c.answer).size(), c.trust == PH::Trust::allowed ? 2u : 0u);
  }
  EXPECT_EQ(PH::answer(true, "ab"), "allow:ab");
  EXPECT_EQ(PH::answer(false, "ab"), "deny:ab");
  // With no hooks there is nothing to trust, even though this answer carries the same empty
  // fingerprint.
  EXPECT_EQ(PH::trust(PH::Loaded{}, PH::answer(true, "")), PH::Trust::none);
}

}  // namespace
