// Files handed to the coding agent with a message: named as @-references
// against a real project folder and given files, with the refusal and
// picture notices.
#include <fstream>

#include "CodingSessionsFixture.hpp"
#include "support/PictureFiles.hpp"

namespace {

using namespace codingsessionstest;

// Adds a folder beside the projects, so that tests can hand over files that the agent's session
// does not contain.
struct AgentFilesFixture : SessionsFixture {
  // Base classes are built first, so the inherited folder is ready when this initialiser uses it.
  fs::path outside = folder.path() / "outside";
  AgentFilesFixture() { fs::create_directories(outside); }
  fs::path write(const fs::path& file, const std::string& text = "text") {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    return file;
  }
  fs::path picture(const fs::path& file) {
    fs::create_directories(file.parent_path());
    const auto png = TestSupport::pngFile(8, 8);
    std::ofstream(file, std::ios::binary) << std::string(png.begin(), png.end());
    return file;
  }
  void chatModel(bool vision) {
    const auto model = useStandIn({});
    StorageKit::LocalModel entry;
    entry.id = model.request.modelID.rawValue();
    entry.capabilities.vision = vision;
    entry.capabilities.documents = true;
    state->models.libraryModels.set({entry});
  }
};

TEST(AgentMessageFiles, WithoutAnActiveAgentTheTextStaysAndNoPanelOpens) {
  AgentFilesFixture f;
  const auto file = f.write(f.outside / "notes.txt");
  // With no session to name files against, the message comes back unchanged and the file is passed
  // over without a notice.
  EXPECT_EQ(f.state->flows().chat.expandMessageReferences({file}, "look"), "look");
  EXPECT_FALSE(f.state->agents.agentNotice());
  bool called = false;
  f.state->flows().chat.chooseAgentFiles([&](std::vector<fs::path>) { called = true; });
  EXPECT_FALSE(called);
}

TEST(AgentMessageFiles, RefusalsAndPictureNotice) {
  AgentFilesFixture f;
  f.chatModel(false);
  const auto project = f.addProject("app");
  f.startSession(project);
  ASSERT_TRUE(f.state->activeAgent());
  const fs::path root = project.rootPath;
  const auto inside = f.write(root / "src" / "main.cpp");
  const auto folderOutside = f.outside / "folder";
  fs::create_directories(folderOutside);
  // Lies inside the project, yet is refused because of the blank in its name.
  const auto spaced = f.write(root / "with space.txt");
  const auto secret = f.write(f.outside / ".env", "KEY=1");

  // Three refused files: the first sentence, then how many more.
  auto text = f.state->flows().chat.expandMessageReferences({folderOutside, spaced, secret, inside}, "Look");
  // Only the accepted file is named, by its path relative to the project root and after the typed
  // text.
  EXPECT_EQ(text, "Look @src/main.cpp");
  const auto first = f.state->agents.agentNotice();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("\u201cfolder\u201d is a folder outside the project.")) << *first;
  // Of the three refusals the folder, first in the list, gets the full sentence; the spaced name
  // and the .env file make up the 2.
  EXPECT_TRUE(first->ends_with(" 2 more could not be named.")) << *first;

  // A picture for a model that cannot see: its notice first, then the refusal.
  const auto photo = f.picture(f.outside / "photo.png");
  // Cleared so that the notice checked next can only come from the following call.
  f.state->agents.agentNotice.set(std::nullopt);
  text = f.state->flows().chat.expandMessageReferences({folderOutside, photo}, "See");
  EXPECT_NE(text.find("@given:"), std::string::npos) << text;
  // The picture notice leads even though the folder comes first in the list.
  EXPECT_EQ(f.state->agents.agentNotice(),
            "This model can't see images, so the agent gets only the text found in \u201cphoto.png\u201d, not the "
            "picture itself. \u201cfolder\u201d is a folder outside the project. Single files from outside can be "
            "given; a folder cannot.");

  // A model that sees images gets no picture notice.
  f.chatModel(true);
  // The library flag alone is not the whole answer, so the engine is recorded as able to see
  // images too.
  f.state->models.engineCapabilities.set(
      {{OrvaneCore::EngineID::llamaCpp, EngineKit::EngineCapabilities{EngineKit::EngineCapabilities::vision}}});
  f.state->agents.agentNotice.set(std::nullopt);
  f.state->flows().chat.expandMessageReferences({f.picture(f.outside / "other.png")}, "See");
  EXPECT_FALSE(f.state->agents.agentNotice());
}

TEST(AgentMessageFiles, PastedPicturesLoseTheirTemporaryFile) {
  AgentFilesFixture f;
  f.chatModel(true);
  const auto project = f.addProject("app");
  f.startSession(project);
  // Written into the folder for pasted pictures, which is what marks the file as temporary;
  // photo.png above came from elsewhere.
  const auto pasted = f.picture(f.state->pastedPictures().folder / "paste.png");
  const auto text = f.state->flows().chat.expandMessageReferences({pasted}, "Here");
  EXPECT_NE(text.find("@given:"), std::string::npos) << text;
  // The reference is already made, so the pasted original is no longer needed.
  EXPECT_FALSE(fs::exists(pasted));
  // Refused as well: a pasted picture too large for the session.
  const auto again = f.picture(f.state->pastedPictures().folder / "paste2.png");
  // Stretches the PNG to 51 MiB, 53,477,376 bytes, without writing that much data. The start of
  // the file is still a valid picture, so its size is what gets it refused.
  fs::resize_file(again, 51ull << 20);
  f.state->flows().chat.expandMessageReferences({again}, "Here");
  EXPECT_FALSE(fs::exists(again));
  EXPECT_TRUE(f.state->agents.agentNotice());
}

}  // namespace
