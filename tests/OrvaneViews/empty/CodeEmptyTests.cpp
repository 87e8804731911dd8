// Code mode's empty state over a root state with a real app database and
// model library: the hero of no project and of the current project, and
// the notice of a model that cannot run the coding agent with its button,
// the on-device model scripted as loaded.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <StorageKit/ModelLibrary.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/Views/empty/CodeEmptyModel.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include "ModelsFixture.hpp"

namespace {

namespace fs = std::filesystem;
using OrvaneCore::UUID;
using OrvaneViews::CodeEmptyModel;

class CodeEmptyTest : public ModelsTest::Fixture {
 protected:
  CodeEmptyTest() {
    make(false);
    state->chats.workMode.set(Orvane::WorkMode::code);
  }

  // A library model whose file exists, read back into the root state.
  StorageKit::LocalModel addModel(const std::string& id, bool tools, std::chrono::hours age) {
    const auto file = home() / "models" / (id + ".gguf");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "GGUF";
    OrvaneCore::ModelCapabilities capabilities;
    capabilities.toolCalling = tools;
    auto model = localModel(id, capabilities);
    model.displayName = id == "qwen-coder" ? "Qwen2.5 Coder 7B" : "Gemma 3 4B";
    model.rootPath = file.string();
    model.addedAt = std::chrono::system_clock::now() - age;
    auto added = library->registerModel(model);
    auto refresh = conc::spawn(main, state->flows().library.refreshLibrary());
    EXPECT_TRUE(pump([&] { return refresh.isDone(); }));
    return added;
  }
  void loadLibraryModel(const std::string& id) {
    markLoaded(id);
    state->models.chatModelID.set(OrvaneCore::OrvaneModelID(id));
  }
  void loadOnDevice() {
    EngineKit::LoadedModel onDevice;
    onDevice.request.modelID = OrvaneCore::OrvaneModelID(std::string(EngineKit::LoadedModel::appleFoundationModelID));
    onDevice.isAppleFoundation = true;
    state->models.loadedModels.set({onDevice});
    state->models.chatModelID.set(onDevice.request.modelID);
  }
  ChatKit::StoredProject project(std::string name, bool allowCoding = true) {
    const auto folder = home() / name;
    fs::create_directories(folder);
    return ChatKit::StoredProject(UUID::random(), name, folder.string(), std::chrono::system_clock::now(), std::nullopt,
                                  std::nullopt, allowCoding);
  }
};

// No model and no project: the folder hero, its buttons' model and the
// note, then "Load a coding model first." with "Get a Coding Model".
TEST_F(CodeEmptyTest, NoModelAndNoProjectAskForAFolderAndACodingModel) {
  CodeEmptyModel empty(*state, state->flows().agent);
  EXPECT_FALSE(empty.hasProjects());
  EXPECT_EQ(empty.eyebrow(), "Code");
  EXPECT_EQ(empty.title(), "Add a project folder");
  EXPECT_EQ(
      empty.detail(),
      "The model reads and changes files in the folder you pick, and runs commands there after you approve them.");
  EXPECT_EQ(empty.note(),
            "No folder needed: the model writes PDFs, Word and Excel files into a folder Orvane manages.");
  EXPECT_EQ(empty.reason(), "Load a coding model first.");
  EXPECT_EQ(empty.reasonButton(), "Get a Coding Model");
  empty.pressReasonButton();
  EXPECT_EQ(state->chats.screen(), std::optional(Orvane::SidebarItem::models()));
}

// A downloaded model without tool use asks for a coding model; a suitable
// one leaves no notice. Several projects title the first.
TEST_F(CodeEmptyTest, TheNoticeFollowsTheLoadedLibraryModel) {
  addModel("gemma", false, std::chrono::hours(2));
  addModel("qwen-coder", true, std::chrono::hours(1));
  state->chats.projects.set({project("garden-planner"), project("recipes")});
  CodeEmptyModel empty(*state, state->flows().agent);
  EXPECT_TRUE(empty.hasProjects());
  EXPECT_EQ(empty.title(), "Work in garden-planner");
  EXPECT_EQ(empty.detail(), "Pick a session in the sidebar, or start a new one.");

  loadLibraryModel("gemma");
  EXPECT_EQ(empty.reason(),
            "Pick a coding model to work in a project. Models marked \u201CTools\u201D can edit files "
            "and run commands.");
  EXPECT_EQ(empty.reasonButton(), "Get a Coding Model");

  loadLibraryModel("qwen-coder");
  EXPECT_EQ(empty.reason(), "");
  EXPECT_EQ(empty.reasonButton(), "");
}

// The on-device model: the notice with "Download a Model" while the library
// has no coding model, "Use " and its name once it has one, and no notice
// when the project shown is a documents project.
TEST_F(CodeEmptyTest, TheOnDeviceModelPointsToADownloadedCodingModel) {
  CodeEmptyModel empty(*state, state->flows().agent);
  loadOnDevice();
  EXPECT_EQ(empty.reason(),
            "Coding needs a downloaded model. The on-device model can chat and work with documents, "
            "but not run code in a project.");
  EXPECT_EQ(empty.reasonButton(), "Download a Model");

  addModel("qwen-coder", true, std::chrono::hours(1));
  EXPECT_EQ(empty.reasonButton(), "Use Qwen2.5 Coder 7B");

  state->chats.projects.set({project("Documents", false), project("recipes")});
  EXPECT_EQ(empty.title(), "Work in Documents");
  EXPECT_EQ(empty.reason(), "") << "a documents project needs no coding model";
  state->chats.projects.set({project("recipes")});
  EXPECT_NE(empty.reason(), "");

  // Its button loads the newest coding model: the load starts (and fails
  // here, where no engine runs), and the models screen stays closed.
  empty.pressReasonButton();
  EXPECT_EQ(state->chats.screen(), std::nullopt);
  EXPECT_TRUE(pump([&] {
    const auto& status = state->status.status();
    return status && status->isError();
  }));
}

}  // namespace
