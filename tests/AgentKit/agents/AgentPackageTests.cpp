// Agent packages, the shipped templates and the starter agents: a package
// survives encoding and decoding, its size limits hold to the byte, a
// draft brings no allow rule, no working folder and only its own picture, and
// the starters show what each agent may touch.
#include <AgentKit/agents/AgentPackage.hpp>
#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/agents/StarterAgents.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using AgentKit::AgentAbility;
using AgentKit::AgentDraft;
using AgentKit::AgentFile;
using AgentKit::AgentMemoryMode;
using AgentKit::AgentOptions;
using AgentKit::AgentPackage;
using AgentKit::AgentTemplate;
using PackageKind = AgentPackage::PackageError::Kind;
namespace Starters = AgentKit::StarterAgents;

// Each header key feeds a check in the round-trip test: the allow rule and the folder must vanish
// from the draft, the ask rule and the read-only flag must survive, and the upper-case extension
// must come out in lower case. The web address is there to show how slashes are encoded.
const std::string packageMarkdown =
    "---\ndescription: Plans trips\navatar: icon.PNG\napprovals: run_command=allow, web_fetch=ask\n"
    "folder: ~/Trips\nfolder_read_only: yes\n---\nYou plan trips. See https://example.com/a/b.\n";

// The parent folder has to be made first, since an output stream does not create folders. Binary
// mode keeps the byte count exact for the limit tests, and the temporary stream closes at the end
// of the statement, so the file is complete on return. An existing file is replaced.
void writePackageFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The same text goes to disk and through the draft parser, so the agent and its file agree. The
// path matters because the tests put the picture in the agent file's folder and expect the export
// to find it there.
AgentKit::CustomAgent packageAgent(const fs::path& file, const std::string& text) {
  writePackageFile(file, text);
  AgentDraft d("trip-planner", AgentFile(text));
  return AgentKit::CustomAgent(d.name, d.description, d.instructions, d.tools, d.model,
                               AgentKit::ToolRules::fromText(d.approvals), d.knowledge, d.autoSpeak, d.options,
                               AgentKit::CustomAgent::Source::user, file);
}

// These bytes form no real picture, so tests that use them depend on the size and the file name
// alone.
std::vector<std::uint8_t> packagePicture(std::size_t size) { return std::vector<std::uint8_t>(size, 0x89); }

// Returns the kind of error that decoding raises. If decoding succeeds, the failure is recorded
// with the first 80 bytes, and the returned noInstructions is a kind no caller expects, so the
// caller's comparison fails too.
PackageKind packageErrorOf(const std::string& bytes) {
  try {
    AgentPackage::decode(bytes);
  } catch (const AgentPackage::PackageError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "decoded: " << bytes.substr(0, 80);
  return PackageKind::noInstructions;
}

TEST(AgentPackageTest, ExportedAgentRoundTripsIntoACleanDraft) {
  TestSupport::TempDirectory dir;
  const auto agent = packageAgent(dir.path() / "agents" / "trip-planner.md", packageMarkdown);
  writePackageFile(dir.path() / "agents" / "icon.PNG", "picture bytes");

  const AgentPackage package(agent);
  // Fatal, because the next line dereferences the optional picture.
  ASSERT_TRUE(package.avatarImage);
  EXPECT_EQ(package.avatarImage->name, "icon.PNG");
  const auto bytes = package.encoded();
  // Keys sorted, the picture first, slashes unescaped.
  EXPECT_LT(bytes.find("\"avatarImage\""), bytes.find("\"format\""));
  // The key "name" occurs both in the picture object and at the top level, so these searches
  // include the value to tell the two apart.
  EXPECT_LT(bytes.find("\"data\""), bytes.find("\"name\": \"icon.PNG\""));
  EXPECT_LT(bytes.find("\"name\": \"trip-planner\""), bytes.find("\"version\": 1"));
  EXPECT_NE(bytes.find("https://example.com/a/b"), std::string::npos);
  // The line break and two spaces pin the indented layout as well as the format marker.
  EXPECT_NE(bytes.find("\n  \"format\": \"orvane-agent\""), std::string::npos);

  const auto decoded = AgentPackage::decode(bytes);
  EXPECT_EQ(decoded, package);
  const auto draft = decoded.draft("trip-planner");
  EXPECT_EQ(draft.instructions, "You plan trips. See https://example.com/a/b.");
  // From "run_command=allow, web_fetch=ask" only the ask rule is left, so an imported agent can't
  // bring its own permission to run commands.
  EXPECT_EQ(draft.approvals, "web_fetch=ask");
  // The folder is dropped while the read-only flag stays, as the flag only narrows what the agent
  // may do.
  EXPECT_FALSE(draft.options.folder);
  EXPECT_TRUE(draft.options.folderReadOnly);
  // The name is rebuilt from the draft's name and the lower-cased extension: icon.PNG becomes
  // trip-planner-avatar.png.
  EXPECT_EQ(draft.options.avatar, "trip-planner-avatar.png");
  EXPECT_EQ(decoded.draft().name, "trip-planner");

  // The picture goes only under the draft's own avatar name.
  const auto folder = dir.path() / "imported";
  // The names cover a path out of the folder, a hidden file, a colon, an empty agent name and a
  // well-formed name that belongs to another agent. None equals trip-planner-avatar.png, so each
  // must be refused.
  for (const std::string avatar :
       {"../x-avatar.png", ".x-avatar.png", "a:b-avatar.png", "-avatar.png", "other-avatar.png"}) {
    auto other = draft;
    other.options.avatar = avatar;
    EXPECT_FALSE(decoded.writeAvatar(other, folder)) << avatar;
  }
  // A refused write must not even create the folder. This has to be checked before the successful
  // write below, which does create it.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(decoded.writeAvatar(draft, folder));
  std::ifstream written(folder / "trip-planner-avatar.png", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(written)), {}), "picture bytes");
}

TEST(AgentPackageTest, AvatarsAndApprovalsOnTheWayIn) {
  // The keys passed in must end with a line break, because the closing fence follows them
  // directly.
  auto markdown = [&](const std::string& keys) { return "---\n" + keys + "---\nYou help.\n"; };
  // A picture named in another format still becomes a png avatar of the new name.
  AgentPackage bmp("x", markdown("avatar: old.png\n"), AgentPackage::Image{"photo.bmp", packagePicture(3)});
  EXPECT_EQ(bmp.draft("trip-planner").options.avatar, "trip-planner-avatar.png");
  AgentPackage jpg("x", markdown(""), AgentPackage::Image{"photo.JPG", packagePicture(3)});
  // The picture alone decides the avatar here, since the header has no avatar key. JPG is kept as
  // a format but lower-cased.
  EXPECT_EQ(jpg.draft("trip-planner").options.avatar, "trip-planner-avatar.jpg");
  // No picture: a picture avatar is dropped, an emoji stays.
  EXPECT_FALSE(AgentPackage("x", markdown("avatar: old-avatar.png\n")).draft("t").options.avatar);
  EXPECT_EQ(AgentPackage("x", markdown("avatar: \U0001F9ED\n")).draft("t").options.avatar, "\U0001F9ED");
  // When every rule is an allow rule, the approvals end up as an empty string.
  EXPECT_EQ(AgentPackage("x", markdown("approvals: read=allow, run_command=allow\n")).draft("t").approvals, "");
  try {
    // The body holds only blanks, which counts as no instructions even though the header is well
    // formed.
    AgentPackage("x", "---\ndescription: nothing\n---\n  \n").draft("t");
    FAIL();
  } catch (const AgentPackage::PackageError& e) {
    EXPECT_EQ(e.kind(), PackageKind::noInstructions);
    EXPECT_STREQ(e.what(), "The agent file has no instructions.");
  }
  // The extension is matched without regard to case, but a path separator or a missing stem
  // disqualifies the name.
  EXPECT_TRUE(AgentPackage::isImageFileName("a.WEBP"));
  EXPECT_FALSE(AgentPackage::isImageFileName("dir/a.png"));
  EXPECT_FALSE(AgentPackage::isImageFileName(".png"));
}

TEST(AgentPackageTest, ExactLimitsAndRefusedFiles) {
  TestSupport::TempDirectory dir;
  // On export a picture one byte over the limit is left out.
  auto agent = packageAgent(dir.path() / "a" / "trip-planner.md", "---\navatar: big.png\n---\nYou help.\n");
  writePackageFile(dir.path() / "a" / "big.png", std::string(AgentPackage::maxImageBytes + 1, 'p'));
  EXPECT_FALSE(AgentPackage(agent).avatarImage);
  // The agent object is reused while the file shrinks by one byte, so each export has to read the
  // picture from disk again.
  writePackageFile(dir.path() / "a" / "big.png", std::string(AgentPackage::maxImageBytes, 'p'));
  EXPECT_EQ(AgentPackage(agent).avatarImage->data.size(), AgentPackage::maxImageBytes);

  // The two fences take 8 bytes and the last line break 1, so size - 9 letters give exactly the
  // wanted size: 65536 needs 65527 letters. The size must be at least 9.
  auto withMarkdownBytes = [](std::size_t size) {
    return AgentPackage("x", "---\n---\n" + std::string(size - 9, 'a') + "\n").encoded();
  };
  EXPECT_NO_THROW(AgentPackage::decode(withMarkdownBytes(65536)));
  // Encoding sets no limit of its own here; the extra byte is refused when the package is decoded.
  EXPECT_EQ(packageErrorOf(withMarkdownBytes(65537)), PackageKind::tooLarge);
  auto withPicture = [](std::size_t size) {
    return AgentPackage("x", "You help.", AgentPackage::Image{"p.png", packagePicture(size)}).encoded();
  };
  // The limit counts the picture's raw bytes, not its longer base64 text: 524288 bytes take 699052
  // characters and still pass.
  EXPECT_NO_THROW(AgentPackage::decode(withPicture(524288)));
  EXPECT_EQ(packageErrorOf(withPicture(524289)), PackageKind::tooLarge);

  // Editing the parsed JSON reaches versions and shapes that the encoder does not write itself.
  auto document = nlohmann::json::parse(AgentPackage("x", "You help.").encoded());
  document["version"] = 0;
  EXPECT_EQ(AgentPackage::decode(document.dump()).version, 0);
  document["version"] = -3;
  EXPECT_NO_THROW(AgentPackage::decode(document.dump()));
  // An explicit null means the same as a package without a picture.
  document["avatarImage"] = nullptr;
  EXPECT_FALSE(AgentPackage::decode(document.dump()).avatarImage);
  document["version"] = 2;
  try {
    AgentPackage::decode(document.dump());
    FAIL();
  } catch (const AgentPackage::PackageError& e) {
    EXPECT_STREQ(e.what(), "This agent file was made by a newer Orvane (format 2). Update Orvane to open it.");
  }
  // Back to a supported version, so that each copy below is refused for its one broken part and
  // not for being too new.
  document["version"] = 1;
  auto capitals = document;
  capitals["format"] = "Orvane-Agent";
  auto noMarkdown = document;
  noMarkdown.erase("markdown");
  auto badPicture = document;
  badPicture["avatarImage"] = {{"name", "p.png"}, {"data", "not base64!"}};
  // The format marker is case-sensitive, the version must be a number and the picture must be
  // valid base64. The 100000 nested brackets must end in an ordinary error instead of exhausting
  // the stack.
  for (const auto& bytes : {capitals.dump(), noMarkdown.dump(), std::string("[]"), std::string(),
                            std::string(100000, '[') + std::string(100000, ']'), badPicture.dump(),
                            std::string("{\"format\": \"orvane-agent\", \"version\": \"1\", \"name\": \"x\", "
                                        "\"markdown\": \"y\"}")})
    EXPECT_EQ(packageErrorOf(bytes), PackageKind::notAnAgent) << bytes;
  EXPECT_STREQ(AgentPackage::PackageError(PackageKind::notAnAgent).what(), "This isn't an Orvane agent file.");
  EXPECT_STREQ(AgentPackage::PackageError(PackageKind::tooLarge).what(), "The agent is longer than 64 KB.");

  // The file holds only spaces, so this check looks at the size alone and says nothing about
  // whether the content decodes.
  writePackageFile(dir.path() / "p.orvaneagent", std::string(AgentPackage::maxFileBytes, ' '));
  EXPECT_NO_THROW(AgentPackage::checkFileSize(dir.path() / "p.orvaneagent"));
  writePackageFile(dir.path() / "p.orvaneagent", std::string(AgentPackage::maxFileBytes + 1, ' '));
  EXPECT_THROW(AgentPackage::checkFileSize(dir.path() / "p.orvaneagent"), AgentPackage::PackageError);
}

std::string agentResourcesFolder() { return ORVANE_AGENT_RESOURCES; }

TEST(AgentTemplateTest, ShippedTemplatesAreTheStarters) {
  std::ifstream in(fs::path(agentResourcesFolder()) / "agent-templates.json", std::ios::binary);
  ASSERT_TRUE(in) << "ORVANE_AGENT_RESOURCES: " << agentResourcesFolder();
  const auto templates = AgentTemplate::list(std::string((std::istreambuf_iterator<char>(in)), {}));
  const auto starters = Starters::offered(templates);
  // Fatal, because the loop uses the same index for the ids and the lines after it read fixed
  // positions.
  ASSERT_EQ(starters.size(), 4u);
  for (std::size_t i = 0; i < starters.size(); ++i) {
    SCOPED_TRACE(starters[i].name);
    EXPECT_EQ(starters[i].name, Starters::ids[i]);
    const auto draft = starters[i].draft();
    EXPECT_EQ(draft.name, starters[i].name);
    EXPECT_FALSE(draft.description.empty());
    EXPECT_TRUE(Starters::notFor(draft.instructions)) << "each starter says what it is not for";
    EXPECT_GE(draft.options.starters.size(), 3u);
    EXPECT_TRUE(draft.options.abilities);
  }
  // The researcher reads but does not change its folder; the coder runs commands.
  EXPECT_EQ(Starters::access(starters[1].draft().options).front().title, "Reads a folder you pick");
  const auto coder = Starters::access(starters[2].draft().options);
  EXPECT_TRUE(std::any_of(coder.begin(), coder.end(), [](const auto& a) { return a.title == "Run commands"; }));

  // A document that is not an array, or an entry with only a name, yields an empty list and no
  // exception.
  EXPECT_TRUE(AgentTemplate::list("{\"name\": \"x\"}").empty());
  EXPECT_TRUE(AgentTemplate::list("[{\"name\": \"x\"}]").empty());
  auto withoutCoder = templates;
  std::erase_if(withoutCoder, [](const AgentTemplate& t) { return t.name == "coder"; });
  std::vector<std::string> offeredNames;
  // A missing template is skipped and the others keep their order.
  for (const auto& t : Starters::offered(withoutCoder)) offeredNames.push_back(t.name);
  EXPECT_EQ(offeredNames, (std::vector<std::string>{"notes", "researcher", "planner"}));
}

TEST(StarterAgentsTest, AccessRowsFollowFolderAndAbilities) {
  // Flattens each row to its title, with "!" for a strong one, so that a whole list can be
  // compared at once.
  auto titles = [](const AgentOptions& options) {
    std::vector<std::string> out;
    for (const auto& row : Starters::access(options)) out.push_back(row.title + (row.isStrong ? "!" : ""));
    return out;
  };
  // Abilities left unset stand for a broad default set, though Speak and Calculator are not in it.
  // An empty set, tested last, means no abilities at all.
  AgentOptions all;
  EXPECT_EQ(titles(all), (std::vector<std::string>{"Reads and changes its folder!", "Web search!", "Memory",
                                                   "Knowledge", "Documents (PDF, Word, Excel)", "Run commands!",
                                                   "Task list", "Sub-agents", "Connected apps (MCP)!"}));
  AgentOptions readOnly;
  // Read-only also removes the rows for documents and commands, and the folder row is no longer
  // strong.
  readOnly.folderReadOnly = true;
  EXPECT_EQ(titles(readOnly), (std::vector<std::string>{"Reads a folder you pick", "Web search!", "Memory", "Knowledge",
                                                        "Task list", "Sub-agents", "Connected apps (MCP)!"}));
  AgentOptions speakOnly;
  speakOnly.abilities = std::set<AgentAbility>{AgentAbility::speak};
  EXPECT_EQ(titles(speakOnly), (std::vector<std::string>{"Reads and changes its folder!", "Speak"}));
  EXPECT_EQ(Starters::access(speakOnly).back(), (Starters::Access{"Speak", "speaker.wave.2", false}));
  AgentOptions memoryOff;
  memoryOff.abilities = std::set<AgentAbility>{AgentAbility::memory, AgentAbility::calculator};
  // The ability alone is not enough: with the memory mode off, its row disappears.
  memoryOff.memory = AgentMemoryMode::off;
  EXPECT_EQ(titles(memoryOff), (std::vector<std::string>{"Reads and changes its folder!", "Calculator"}));
  AgentOptions none;
  none.abilities = std::set<AgentAbility>{};
  EXPECT_EQ(titles(none), (std::vector<std::string>{"Reads and changes its folder!"}));
}

TEST(StarterAgentsTest, NotForNote) {
  // The last matching line decides, so a blank last note hides an earlier one. The marker needs
  // its colon and ignores case; the text is trimmed and its first letter capitalised, accented
  // letters included. In the second case "first" is passed over and "second one " becomes "Second
  // one".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Plans trips.\nnot for: booking flights", "Booking flights"},
      {"A\nNOT FOR: first\n  Not for:\tsecond one ", "Second one"},
      {"A\nNot for: first\nnot for:   ", std::nullopt},
      {"Not for booking", std::nullopt},
      {"", std::nullopt},
      {"x\nnot for: \u00e9t\u00e9 plans", "\u00c9t\u00e9 plans"},
  };
  for (const auto& [description, expected] : cases) EXPECT_EQ(Starters::notFor(description), expected) << description;
}

}  // namespace
