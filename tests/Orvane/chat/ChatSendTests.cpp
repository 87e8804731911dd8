// The send decisions of the composer, whether a turn may start or a message
// would wait, and when continuing a reply is offered.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ChatKit/records/MessagePart.hpp>

#include <Orvane/state/ModelNotices.hpp>

#include <Orvane/chat/ComposerSources.hpp>

#include "ChatFlowFixture.hpp"

namespace chatflowtest {
namespace {

using Orvane::WorkMode;

// Sets up composer states by hand, then asks the chat flow to send, or whether it could, and
// compares the answer, the notice, the queues and the attachments. The chat tests and the agent
// tests share one fixture: the same random id is the selected chat, the selected session and the
// agent's key, so switching the work mode is enough to move a message from one road to the other.
// Setup steps replace whole lists rather than add to them, so their order matters: a case calls
// the broad helper first and then overrides the detail it is about.
EngineKit::LoadedModel sendModel(const std::string& id, bool embeddings = false) {
  EngineKit::LoadedModel model;
  model.request.modelID = OrvaneCore::OrvaneModelID(id);
  model.request.modelURL = "/models/" + id + ".gguf";
  model.request.embeddingsOnly = embeddings;
  return model;
}

// Ends as soon as it is run. The tests need a task handle to put in `generationTask`, not any work
// behind it.
conc::Task<void> idleTask() { co_return; }

// A chat model, a selected chat or session, and an agent for the session.
struct SendFixture : ChatFlowFixture {
  // Has to stay declared above `agent`, which is built from it: members are initialised in the
  // order of their declaration.
  UUID active = UUID::random();
  std::shared_ptr<Orvane::AgentController> agent = makeAgent(active);
  ChatKit::StoredAttachment attachment;

  SendFixture() {
    // A model that can chat, since `embeddings` defaults to false. Cases that need none, or an
    // embedding model, replace this list.
    state->models.loadedModels.set({sendModel("chat")});
    state->chats.selectedChatID.set(active);
    attachment.id = UUID::random();
    attachment.filename = "notes.txt";
  }
  // A running reply is two facts: a task is set, and a thread id says whose reply it is. The id is
  // read at the moment of the call, so a chat must already be selected, and a case that wants
  // another chat's reply overwrites the id afterwards.
  void replyRuns() {
    state->tasks.generationTask.set(conc::spawn(main, idleTask()));
    state->turn.generatingThreadID.set(state->activeThreadID());
  }
  // The loaded model listed in the library, able to code unless `coding` is false.
  void listLoadedModel(bool coding) {
    StorageKit::LocalModel listed;
    // The id is copied from the loaded model so that the library entry and the loaded model match.
    // `front()` needs at least one loaded model.
    listed.id = state->models.loadedModels().front().request.modelID.rawValue();
    listed.displayName = listed.id;
    listed.capabilities.chat = true;
    listed.capabilities.toolCalling = coding;
    // Replaces the list, so a second call with `coding` false takes the ability away again after
    // `codeMode` has granted it.
    state->models.libraryModels.set({listed});
  }
  // Without `withAgent` the map of agents stays as it was, empty in a new fixture, so the session
  // has no controller although `agent` itself exists. `agentRuns` sets the flag alone and no agent
  // turn is behind it, so queued messages stay queued for the checks.
  void codeMode(bool withAgent, bool agentRuns) {
    listLoadedModel(true);
    state->chats.workMode.set(WorkMode::code);
    state->chats.selectedSessionID.set(active);
    if (withAgent) state->agents.agents.set({{active, agent}});
    agent->isRunning.set(agentRuns);
  }
  // No value for `tools` means a command without a tool limit, while a list is the limit. The
  // words after the command name take the place of $ARGUMENTS, so "/review the diff" becomes
  // "Review the diff".
  static AgentKit::CustomCommand review(std::optional<std::vector<std::string>> tools) {
    AgentKit::CustomCommand command;
    command.name = "review";
    command.body = "Review $ARGUMENTS";
    command.tools = std::move(tools);
    return command;
  }
  // The command as the person's own command file, in the fixture's data folder.
  void writeCommandFile(const AgentKit::CustomCommand& command) {
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    // Asked for after XDG_DATA_HOME is set. The other way round, the path could lie in the real
    // data folder of the person running the tests.
    const auto commands = Orvane::composerCommandLibrary(*state).userURL;
    fs::create_directories(commands);
    // The command's name is not written inside the file; it is the file name, review.md for
    // /review. The stream closes at the end of the method, so the text is on disk before a send
    // looks for it.
    std::ofstream file(commands / (command.name + ".md"));
    file << "---\ndescription: Reviews\n";
    // Without a list the line is left out altogether, which differs from an empty list, written as
    // "tools: []". One tool gives "tools: [read_file]".
    if (command.tools) {
      file << "tools: [";
      for (std::size_t i = 0; i < command.tools->size(); ++i) file << (i ? ", " : "") << (*command.tools)[i];
      file << "]\n";
    }
    file << "---\n" << command.body << "\n";
  }
  // The environment belongs to the whole process, so the variable is removed with the fixture and
  // does not reach the next case.
  ~SendFixture() { ::unsetenv("XDG_DATA_HOME"); }
};

// In each case the text is refused, handled as a slash command or put in the agent's queue. None
// starts a turn or fills the chat queue, which is why the loop checks both for the whole table.
TEST(ChatSend, TheSendDecisions) {
  const std::string agentFull = "10 messages are already waiting. Wait for the agent to pick them up, or stop it.";
  const std::string notConnected = "This session isn't connected to its project folder yet.";
  struct Case {
    const char* name;
    std::function<void(SendFixture&)> setup;
    std::string text;
    bool withAttachment;
    // What `send` returns. True means the text was dealt with, not that a turn started: "/skill"
    // is taken while a reply runs.
    bool taken;
    std::optional<std::string> notice;
    std::vector<std::string> agentQueue;  // after the send
    bool attachmentKept;
  };
  // The summary of the tools comes from the command itself, so the case checks the sentence around
  // it and not how a tool is described. It is dereferenced unchecked, which needs a command with a
  // tool list.
  const auto reviewNotice = "/review joined the turn that is running, so its own limits (" +
                            *SendFixture::review(std::vector<std::string>{"read_file"}).toolSummary() +
                            ") do not apply this time.";
  const std::vector<Case> cases{
      {"blank", [](SendFixture&) {}, " \n\t ", false, false, std::nullopt, {}, true},
      {"blank while a reply runs", [](SendFixture& f) { f.replyRuns(); }, "   ", false, false, std::nullopt, {}, true},
      {"handled slash command while a reply runs",
       [](SendFixture& f) { f.replyRuns(); },
       " /skill ",
       true,
       true,
       std::nullopt,
       {},
       true},
      {"custom command joins the agent's turn",
       [](SendFixture& f) {
         f.codeMode(true, true);
         f.writeCommandFile(SendFixture::review(std::vector<std::string>{"read_file"}));
       },
       "/review the diff",
       true,
       true,
       reviewNotice,
       {"Review the diff"},
       true},
      {"custom command without a tool limit",
       [](SendFixture& f) {
         // The same command with no tools line. It has no limits that joining a running turn could
         // set aside, so no notice is expected.
         f.codeMode(true, true);
         f.writeCommandFile(SendFixture::review(std::nullopt));
       },
       "/review the diff",
       true,
       true,
       std::nullopt,
       {"Review the diff"},
       true},
      {"the agent's tenth waiting message",
       [](SendFixture& f) {
         f.codeMode(true, true);
         // Put straight into the agent's queue, so the limit is met by the one send under test: 9
         // waiting plus this one makes 10, which is still accepted.
         for (int i = 0; i < 9; ++i) f.agent->enqueue("earlier");
       },
       "tenth", true, true, std::nullopt,
       [] {
         std::vector<std::string> q(9, "earlier");
         q.push_back("tenth");
         return q;
       }(),
       true},
      {"the agent's eleventh waiting message",
       [](SendFixture& f) {
         f.codeMode(true, true);
         // With 10 waiting the next is refused, and the queue must still hold just these ten.
         for (int i = 0; i < 10; ++i) f.agent->enqueue("earlier");
       },
       "eleventh", true, false, agentFull, std::vector<std::string>(10, "earlier"), true},
      {"chat mode with the queue off while a reply runs",
       [](SendFixture& f) { f.replyRuns(); },
       "more",
       true,
       false,
       std::nullopt,
       {},
       true},
      {"only an embedding model",
       [](SendFixture& f) { f.state->models.loadedModels.set({sendModel("emb", true)}); },
       "hello",
       true,
       false,
       Orvane::nonChatModelNoticeText("emb", false),
       {},
       true},
      {"code mode without a controller",
       [](SendFixture& f) { f.codeMode(false, false); },
       "hello",
       true,
       false,
       notConnected,
       {},
       true},
      {"code mode without a controller keeps the notice shown",
       [](SendFixture& f) {
         f.codeMode(false, false);
         // The setup of the case before, plus a notice. There the refusal writes its own notice;
         // here it must not replace the one already shown.
         f.state->agents.agentNotice.set("Earlier notice");
       },
       "hello",
       true,
       false,
       "Earlier notice",
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendFixture f;
    c.setup(f);
    if (c.withAttachment) f.state->composer.composerAttachments.set({f.attachment});
    // Read after the setup, since `replyRuns` may have put a task there. The later comparison then
    // covers both situations: still no task, or still the same one.
    const auto runningBefore = f.state->tasks.generationTask();
    EXPECT_EQ(f.state->flows().chat.send(c.text), c.taken);
    EXPECT_EQ(f.state->agents.agentNotice(), c.notice);
    EXPECT_EQ(f.agent->queuedMessages(), c.agentQueue);
    // The composer must be empty when no attachment was given, and must still hold it when one was
    // given and is to be kept. Text that joins the agent's queue leaves the attachment behind as
    // well.
    EXPECT_EQ(f.state->composer.composerAttachments().empty(), !(c.withAttachment && c.attachmentKept));
    EXPECT_EQ(f.state->tasks.generationTask(), runningBefore) << "no turn starts";
    EXPECT_TRUE(f.state->queues.chatQueue().threads().empty());
    // Lets tasks spawned by the setup or the send finish while the fixture they use is still
    // alive.
    f.main.runUntilIdle();
  }
}

TEST(ChatSend, ChatAndAgentSendsGoWhereTheyBelong) {
  {
    // With the chat queue switched on, a message for the chat whose reply runs waits.
    SendFixture f;
    f.replyRuns();
    f.state->queues.chatQueueOn = true;
    f.state->composer.composerAttachments.set({f.attachment});
    EXPECT_TRUE(f.state->flows().chat.send("later"));
    EXPECT_EQ(f.state->queues.chatQueue().items(f.active).size(), 1u);
    // Here the attachment leaves the composer with the message. With the queue off, the same send
    // is refused and the attachment stays.
    EXPECT_TRUE(f.state->composer.composerAttachments().empty());
    f.main.runUntilIdle();
  }
  {
    // In code mode the text goes to the session's agent, whose turn reaches the engine.
    SendFixture f;
    f.useStandIn({streamedReply({{{"content", "Fixed."}}})});
    f.codeMode(true, false);
    EXPECT_TRUE(f.state->flows().chat.send("  fix the test "));
    // This task belongs to chat replies. The agent's turn runs without it.
    EXPECT_EQ(f.state->tasks.generationTask(), std::nullopt);
    // Both halves are needed: an agent that is not running may not have begun yet, and a request
    // that has arrived may belong to a turn still under way.
    ASSERT_TRUE(f.pumpUntil([&] { return !f.standIn->requestBodies().empty() && !f.agent->isRunning(); }));
    const auto messages = f.standIn->requestBodies().front()["messages"];
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back()["content"], "fix the test");
  }
}

// The two answers are never both true in this table. Where both are false, the message can neither
// start a turn nor wait for one.
TEST(ChatSend, CanStartTurnAndSendWillWait) {
  TestSupport::TempDirectory elsewhere;
  struct Case {
    const char* name;
    std::function<void(SendFixture&)> setup;
    bool canStart;
    bool willWait;
  };
  const std::vector<Case> cases{
      {"idle chat", [](SendFixture&) {}, true, false},
      {"no chat model", [](SendFixture& f) { f.state->models.loadedModels.set({}); }, false, false},
      {"a reply runs in this chat", [](SendFixture& f) { f.replyRuns(); }, false, false},
      {"a reply runs here with the chat queue on",
       [](SendFixture& f) {
         f.replyRuns();
         f.state->queues.chatQueueOn = true;
       },
       false, true},
      {"a reply runs in another chat with the chat queue on",
       [](SendFixture& f) {
         f.replyRuns();
         f.state->queues.chatQueueOn = true;
         // Overrides the id set by `replyRuns`. The running reply still blocks a new turn, but the
         // queue takes messages just for the chat whose reply runs, so this one would not wait.
         f.state->turn.generatingThreadID.set(UUID::random());
       },
       false, false},
      {"a model loading while another serves chat",
       [](SendFixture& f) {
         // The loaded chat model is still there, yet a load in progress blocks the turn. An error
         // in the same status, as in the next case, does not.
         f.state->status.status.set(Orvane::StatusItem::loading("Next", EngineKit::LoadPhase::starting()));
       },
       false, false},
      {"an error shown",
       [](SendFixture& f) {
         f.state->status.status.set(Orvane::StatusItem::error(OrvaneCore::UserFacingError::unknown("x")));
       },
       true, false},
      {"code mode with an idle agent", [](SendFixture& f) { f.codeMode(true, false); }, true, false},
      {"code mode with a running agent", [](SendFixture& f) { f.codeMode(true, true); }, false, true},
      {"code mode without a controller", [](SendFixture& f) { f.codeMode(false, false); }, false, false},
      {"code mode with a model that cannot code",
       [](SendFixture& f) {
         f.codeMode(true, false);
         // Has to follow `codeMode`, which lists the model as able to code.
         f.listLoadedModel(false);
       },
       false, false},
      {"code mode with the project folder moved away",
       [](SendFixture& f) {
         f.codeMode(true, false);
         const UUID project = UUID::random();
         // The path is never created, so the project's folder does not exist.
         f.state->chats.projects.set({ChatKit::StoredProject(project, "p", (f.folder.path() / "gone").string(), {})});
         // Ties the selected session to that project. Without this link the missing folder would
         // have nothing to do with the session.
         f.state->chats.threads.set(
             {ChatKit::ChatThread(f.active, "s", {}, std::nullopt, std::nullopt, std::nullopt, false, false, project)});
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendFixture f;
    c.setup(f);
    EXPECT_EQ(f.state->flows().chat.canStartTurn(), c.canStart);
    EXPECT_EQ(f.state->flows().chat.sendWillWait(), c.willWait);
    f.main.runUntilIdle();
  }
}

TEST(ChatSend, ContinuingIsOfferedAfterAReplyWithTextAndNoToolCalls) {
  const auto message = [](EngineKit::ChatRole role, std::string content, bool toolCall) {
    std::optional<std::string> parts;
    // Without a tool call the parts stay unset rather than becoming an encoded empty list.
    if (toolCall) {
      parts = ChatKit::MessagePart::encodeList(
          {ChatKit::MessagePart::toolCall(EngineKit::ChatToolCall("c1", {"read_file", "{}"}))});
    }
    return shownMessage(role, std::move(content), 0, std::move(parts));
  };
  using R = EngineKit::ChatRole;
  struct Case {
    const char* name;
    std::vector<ChatKit::StoredMessage> messages;
    bool offered;
  };
  // The last message decides. White space counts as text, so " " is offered and "" is not, and a
  // tool call rules the offer out even when text stands beside it.
  const std::vector<Case> cases{
      {"no messages", {}, false},
      {"a reply with text", {message(R::user, "q", false), message(R::assistant, "a", false)}, true},
      {"a reply of white space", {message(R::assistant, " ", false)}, true},
      {"a reply with tool calls", {message(R::assistant, "let me look", true)}, false},
      {"a reply without text", {message(R::assistant, "", false)}, false},
      {"a user message last", {message(R::assistant, "a", false), message(R::user, "q", false)}, false},
  };
  // One fixture serves the whole table because each case replaces the complete message list and
  // asking changes nothing the next case relies on.
  SendFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.state->chats.messages.set(c.messages);
    EXPECT_EQ(f.state->flows().chat.canContinueLastReply(), c.offered);
  }
}

}  // namespace
}  // namespace chatflowtest
