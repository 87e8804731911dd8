// The screens around the agent over a real agent controller (in a fixture
// home) whose project holds files, a hooks file and a real checkpoint, in the
// light and the dark palette.
#include "AgentAroundScreens.hpp"

#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>

#include <ChatKit/store/ChatMigrations.hpp>
#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/EphemeralChatStore.hpp>
#include <ChatKit/records/MessagePart.hpp>
#include <ChatKit/store/PersistentChatStore.hpp>
#include <EngineKit/LoadedModel.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/Views/qt/ErrorRecovery.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/Views/chat/TranscriptModel.hpp>
#include <Orvane/Views/agent/AgentViewsModel.hpp>
#include <Orvane/agent/AgentController.hpp>

namespace OrvaneScreens {

namespace {

namespace fs = std::filesystem;
using Controller = Orvane::AgentController;
using EngineKit::ChatRole;

// Takes a fresh random id and the current time and leaves the optional arguments empty, so a
// caller sets afterwards just the fields its screen needs, as storeToolCalls does with partsJSON
// and toolCallID.
ChatKit::StoredMessage screenMessage(const OrvaneCore::UUID& thread, ChatRole role, std::string text) {
  return ChatKit::StoredMessage(OrvaneCore::UUID::random(), thread, 0, role, std::move(text), std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::chrono::system_clock::now());
}

// A reply with five calls: a new file, a multi-edit, a failed command, a
// lent tool still running with its output, and a read refused by a result.
std::string storeToolCalls(Orvane::AppState& state, Controller& agent, const OrvaneCore::UUID& thread) {
  std::vector<ChatKit::MessagePart> parts;
  // The short ids are the join between three places: the parts of the reply, the map given to
  // agent.calls and the toolCallID of the tool message. An id changed here has to change there
  // too, or the call loses its outcome.
  for (
      const EngineKit::ChatToolCall& call :
      {EngineKit::ChatToolCall{
           "w", {"write_file", R"({"path":"src/timeout.hpp","content":"#pragma once\nint timeoutSeconds = 30;\n"})"}},
       EngineKit::ChatToolCall{
           "m",
           {"multi_edit",
            R"({"path":"src/config.cpp","edits":[{"old":"int retries = 3;","new":"int retries = 5;"},{"old":"bool verbose = false;","new":"bool verbose = true;"}]})"}},
       EngineKit::ChatToolCall{"r", {"run_command", R"({"command":"make test"})"}},
       EngineKit::ChatToolCall{"x", {"github__search_issues", R"({"query":"timeout"})"}},
       EngineKit::ChatToolCall{"d", {"read_file", R"({"path":"../secrets.txt"})"}}}) {
    parts.push_back(ChatKit::MessagePart::toolCall(call));
  }
  // The text stays empty because the reply consists of its calls, which travel encoded in
  // partsJSON.
  auto reply = screenMessage(thread, ChatRole::assistant, "");
  reply.partsJSON = ChatKit::StoredMessage::encodeParts(parts);
  // Call "d" gets no entry in agent.calls below. Its refusal is carried by this tool message
  // alone, tied to the call through toolCallID.
  auto refused = screenMessage(thread, ChatRole::tool, "Refused: the path leaves the project folder.");
  refused.toolCallID = "d";
  state.chats.messages.set({reply, refused});
  // The running state gets output but no outcome; that missing outcome is what sets it apart from
  // the done and failed ones.
  Orvane::AgentCallState done, failed, running;
  done.outcome = AgentKit::ToolOutcome::done("ok");
  failed.outcome = AgentKit::ToolOutcome::failed("exit 2");
  failed.output = "make: *** [test] Error 2";
  running.externalName = "github__search_issues";
  running.output = "Searching 3 repositories…";
  agent.calls.set({{"w", done}, {"m", done}, {"r", failed}, {"x", running}});
  // The caller writes this id into the QML text as the messageID of the ToolCallList, so the list
  // shows the calls of this reply.
  return reply.id.uuidString();
}

// One picture: the name is also the stem of the image file, and the body is QML placed inside a
// Window of the given size. The body is a std::string because two of the screens splice in values
// known only at run time, the reply id and the checkpoint number.
struct AroundScreen {
  const char* name;
  int width;
  int height;
  std::string body;
};

}  // namespace

// Builds one fixture and then renders five screens in two palettes, so up to ten images. A failed
// picture is counted and the loop goes on; the count is the result. The engine and state belong to
// the caller, so the context properties and the messages, loaded models and agents set here are
// emptied again before returning.
int renderAgentAroundScreens(QQmlEngine& engine, Orvane::AppState& state, conc::Executor& main, const fs::path& home,
                             const fs::path& output, const std::function<bool(QQuickWindow&, const fs::path&)>& grab) {
  const auto project = home / "timeout-project";
  // The folders come first because an ofstream does not create missing parent directories.
  fs::create_directories(project / "src");
  fs::create_directories(project / ".agents");
  // Each stream is a temporary that closes at the end of its statement, so the contents are on
  // disk before any later step reads them.
  std::ofstream(project / "src/config.cpp") << "int retries = 3;\n";
  std::ofstream(project / "src/main.cpp") << "int main() {}\n";
  // In the raw string the backslashes reach the file unchanged, where they are the JSON escapes
  // around "$ORVANE_FILE".
  std::ofstream(project / ".agents/hooks.json")
      << R"([{"event":"after_tool","tools":"edit_file, write_file","command":"clang-format -i \"$ORVANE_FILE\"","timeout":20},
             {"event":"turn_end","command":"make test","timeout":300},{"event":"later","command":"rm -rf build"}])";
  // The database and folder names differ from those of renderAgentScreens, so both can use the
  // same home without sharing a store.
  auto store = std::make_shared<ChatKit::ChatStore>(
      std::make_unique<ChatKit::PersistentChatStore>(
          ChatKit::ChatMigrations::openDatabase(home / "agent-around.sqlite")),
      std::make_unique<ChatKit::EphemeralChatStore>(), true,
      ChatKit::AttachmentStore(home / "around-attachments", home / "around-private-attachments"));
  // The thread has to exist first: its id goes into the session, and both go into the controller.
  const auto thread = store->createThread(false, std::nullopt, std::nullopt, "Add a timeout").id;
  const auto session = store->addSession(thread, project.string(), "ask");
  auto agent = Controller::make(thread, session, AgentKit::ProjectRoot(project), store, home / "around-session", main);
  // The key of this map and the active thread are the same id, which links the views to this
  // controller.
  state.agents.agents.set({{thread, agent}});
  state.setActiveThreadID(thread);
  state.settings().mode.set(Orvane::AppMode::power);
  auto model = EngineKit::LoadedModel();
  model.request.modelID = OrvaneCore::OrvaneModelID("tiny");
  model.request.contextLength = 8192;
  state.models.loadedModels.set({model});

  // A real checkpoint of two files the agent changed, both changed again by
  // the user since.
  const auto& checkpoints = *agent->checkpointStore;
  // The order makes the conflict. For config.cpp, capture sees retries = 3, the agent's write
  // makes it 5 and recordAfter notes that, then the last write leaves 7 on disk. Since 7 is not
  // the recorded 5, the file counts as changed after the agent. With recordAfter moved below the
  // last write, the two would agree and no conflict would show.
  const auto seq = agent->checkpointStore->begin("Before turn 2");
  for (const char* path : {"src/config.cpp", "src/main.cpp"}) agent->checkpointStore->capture(path, seq);
  std::ofstream(project / "src/config.cpp") << "int retries = 5;\n";
  std::ofstream(project / "src/main.cpp") << "int main() { return 0; }\n";
  for (const char* path : {"src/config.cpp", "src/main.cpp"}) agent->checkpointStore->recordAfter(path, seq);
  std::ofstream(project / "src/config.cpp") << "int retries = 7;\n";
  std::ofstream(project / "src/main.cpp") << "int main() { return 1; }\n";
  // The rows of the checkpoint list are filled in by hand, separately from the file contents held
  // by checkpointStore. Sharing seq is what ties this row to the real checkpoint.
  ChatKit::StoredCheckpoint stored;
  stored.id = OrvaneCore::UUID::random();
  stored.seq = seq;
  stored.label = "Before turn 2";
  stored.bytes = 2'048;
  stored.createdAt = std::chrono::system_clock::now();
  auto manual = stored;
  // The second row stands for a checkpoint without a label. No begin call was made for seq + 1, so
  // only the row for seq has captured files behind it.
  manual.seq = seq + 1;
  manual.label = std::nullopt;
  manual.bytes = 512;
  // The higher number goes first, so the list runs from newest to oldest.
  agent->checkpoints.set({manual, stored});
  // The manifest is optional; when there is none for seq, checkpointContents stays as it was
  // instead of being given an empty entry.
  if (const auto m = checkpoints.manifest(seq)) agent->checkpointContents.set({{seq, m->summary()}});

  const auto now = std::chrono::system_clock::now();
  // The two versions are chosen to differ in several ways: step 2 is reworded, a new step 3 is
  // inserted, and "Run the tests" moves from 3 to 4. Different authors let the history show both
  // kinds.
  agent->planHistory.record("1. Read src/config.cpp\n2. Add a timeout setting\n3. Run the tests",
                            AgentKit::PlanVersion::Author::agent, now);
  agent->planHistory.record(
      "1. Read src/config.cpp\n2. Add a timeout setting of 30 seconds\n3. Document it\n4. Run "
      "the tests",
      AgentKit::PlanVersion::Author::user, now);
  // Recording goes to planHistory, while planVersions is a separate value, so the versions are
  // loaded into it once both are recorded.
  agent->planVersions.set(agent->planHistory.load());
  agent->approveScope.set(Controller::ApproveScope::edits);
  agent->reloadProjectHooks();
  const auto replyID = storeToolCalls(state, *agent, thread);

  // Both models live on this stack frame and the engine gets plain pointers to them, so they must
  // outlive every window made below.
  OrvaneViews::AgentViewsModel views(state, state.flows().agent);
  OrvaneViews::TranscriptModel transcript(state, state.flows().agent, OrvaneViews::recoveryFlows(state.flows()),
                                          [] { return true; });
  engine.rootContext()->setContextProperty("aroundViews", &views);
  engine.rootContext()->setContextProperty("aroundTranscript", &transcript);
  const std::string bar = "AgentFolderBar { x: 24; y: 24; width: 852; views: aroundViews }\n";
  // Component.onCompleted runs during component.create(), so a sheet it opens is already requested
  // when the window reaches grab. Each body closes its own braces; the brace of the surrounding
  // Window is added by the host text in the loop.
  const std::vector<AroundScreen> screens{
      {"agent-tool-calls", 760, 900,
       "Flickable { anchors.fill: parent; contentHeight: list.height + 48\n"
       "  ToolCallList { id: list; x: 24; y: 24; width: 712; startsOpen: true; messageID: \"" +
           replyID + "\"; toolCalls: aroundTranscript.toolCalls; live: aroundTranscript.agentLive } }\n"},
      {"agent-folder-bar", 900, 120,
       "Column { x: 24; y: 24; width: 852; spacing: 8\n"
       "  AgentFolderBar { width: 852; views: aroundViews }\n"
       "  ProjectHooksNotice { width: 852; views: aroundViews } }\n"},
      {"agent-checkpoints", 900, 640,
       bar +
           "Component.onCompleted: { aroundViews.folderBar.setShowCheckpoints(true); "
           "aroundViews.checkpoints.beginRewind(" +
           std::to_string(seq) + ") }\n"},
      {"agent-plan-history", 900, 720,
       bar + "Component.onCompleted: { aroundViews.folderBar.setShowPlanHistory(true); "
             "aroundViews.planHistory.setShowsChanges(true) }\n"},
      {"agent-hooks-sheet", 900, 640,
       "ProjectHooksNotice { x: 24; y: 24; width: 852; views: aroundViews }\n"
       "Component.onCompleted: aroundViews.projectHooks.review()\n"},
  };

  int failures = 0;
  for (const auto& screen : screens) {
    for (const bool dark : {false, true}) {
      // The palette is applied before the component is created, so the window is built with the
      // right colours from the start.
      Orvane::AppearanceModel::shared().setChoice(dark ? OrvaneCore::AppearanceChoice::dark
                                                       : OrvaneCore::AppearanceChoice::light);
      Orvane::AppearanceModel::shared().applyToApp();
      QQmlComponent component(&engine);
      // QByteArray copies the characters from c_str(), so the temporary string may end with this
      // statement. The URL only names the source and serves as its base; no file is read from it.
      component.setData(
          ("import QtQuick\nimport Orvane.Design\nimport Orvane.Views\nimport Orvane.Views.Agent\nWindow { width: " +
           std::to_string(screen.width) + "; height: " + std::to_string(screen.height) +
           "; color: BrutalPalette.background\n" + screen.body + "}")
              .c_str(),
          QUrl("qrc:/screens/AgentAround.qml"));
      // The cast gives null both when creation fails and when the root is not a window, so one
      // check covers the two cases. The pointer destroys the window at the end of each pass.
      std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
      const auto file = output / (std::string(screen.name) + (dark ? "-dark.png" : "-light.png"));
      if (!window) {
        std::cerr << screen.name << ": " << component.errorString().toStdString() << "\n";
        ++failures;
      } else if (!grab(*window, file)) {
        ++failures;
      }
      // The sheet flags and the pending rewind live outside the window and would survive it.
      // Clearing them here keeps one screen's sheet out of the next picture.
      state.agents.showCheckpointsSheet.set(false);
      state.agents.showPlanHistorySheet.set(false);
      state.agents.showProjectHooksSheet.set(false);
      views.checkpoints()->cancelRewind();
    }
  }
  // The properties are cleared while both models still exist, so the engine is not left with
  // pointers to destroyed objects.
  engine.rootContext()->setContextProperty("aroundViews", nullptr);
  engine.rootContext()->setContextProperty("aroundTranscript", nullptr);
  state.chats.messages.set({});
  state.models.loadedModels.set({});
  state.agents.agents.set({});
  // The local shared pointer keeps the controller alive after its removal from the state, so it is
  // shut down when the state no longer offers it.
  agent->shutDown();
  return failures;
}

}  // namespace OrvaneScreens
