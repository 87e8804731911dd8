// An agent controller over a real chat store on a SQLite file in a temporary
// folder (behind a backend that can be told to start failing), a real project
// folder and the llama-server stand-in with scripted replies; the session's
// own tool dispatch runs the calls. The test thread
// drives the main executor; what the controller reports through its
// callbacks is recorded.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <AgentKit/session/AgentSession.hpp>
#include <AgentKit/tools/OptionalToolProvider.hpp>
#include <ChatKit/store/ChatMigrations.hpp>
#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/EphemeralChatStore.hpp>
#include <ChatKit/store/PersistentChatStore.hpp>
#include <EngineKit/EngineClient.hpp>
#include <EngineKit/LoadedModel.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <conc/TaskHandle.hpp>
#include <http/Client.hpp>

#include <Orvane/agent/AgentController.hpp>

#include "../AgentKit/session/ScriptedLlamaServer.hpp"
#include "support/TempDirectory.hpp"
#include "support/PumpMain.hpp"

namespace agentcontrollertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using AgentKit::AgentEvent;
using AgentKit::ApprovalAnswer;
using AgentKit::PendingAction;
using EngineKit::ChatRole;
using Orvane::AgentController;
using Orvane::AgentRunSettings;
using OrvaneCore::UUID;
namespace AE = AgentKit::AgentEvents;

// The database backend, with writes that start failing on request and a
// record of the messages it was asked to append.
class FailingBackend : public ChatKit::ChatStoreBackend {
 public:
  // Takes over the database and wraps the real backend around it, so whatever is not told to fail
  // really reaches SQLite.
  explicit FailingBackend(sql::Database db) : inner_(std::move(db)) {}
  int failAppendsFrom = -1;  // the first append that fails (0-based); -1: none
  bool failReads = false;    // listing messages fails
  // Holds the role of every append asked for, failed ones included. Its size also serves as the
  // counter that failAppendsFrom is compared with.
  std::vector<ChatRole> appendAttempts;

  using B = ChatKit::ChatStoreBackend;
  // Most members hand the call straight to the real backend. Only messages, appendMessage and
  // setRunSummary can be made to throw, and they do so before they reach it, so a failed call
  // leaves the database as it was.
  void insertThread(const ChatKit::ChatThread& t) override { inner_.insertThread(t); }
  void updateThread(const ChatKit::ChatThread& t) override { inner_.updateThread(t); }
  std::optional<ChatKit::ChatThread> thread(const ChatKit::UUID& id) override { return inner_.thread(id); }
  std::vector<ChatKit::ChatThread> allThreads() override { return inner_.allThreads(); }
  void deleteThread(const ChatKit::UUID& id) override { inner_.deleteThread(id); }
  std::vector<ChatKit::StoredMessage> messages(const ChatKit::UUID& id) override {
    if (failReads) throw std::runtime_error("database disk image is malformed");
    return inner_.messages(id);
  }
  ChatKit::StoredMessage appendMessage(const ChatKit::StoredMessage& m) override {
    // The attempt is recorded before the check, so a test can see what the controller tried to
    // store even when the write fails.
    appendAttempts.push_back(m.role);
    // The size already includes this attempt. With failAppendsFrom at 1, the first append gives 1
    // > 1 and passes, the second gives 2 > 1 and throws, and so does each one after it.
    if (failAppendsFrom >= 0 && static_cast<int>(appendAttempts.size()) > failAppendsFrom) {
      throw std::runtime_error("disk I/O error");
    }
    return inner_.appendMessage(m);
  }
  void finishMessage(const ChatKit::UUID& id, const std::string& c,
                     const std::optional<ChatKit::TurnStats>& s) override {
    inner_.finishMessage(id, c, s);
  }
  void setParts(const std::optional<std::string>& p, const ChatKit::UUID& id) override { inner_.setParts(p, id); }
  void setRunSummary(const std::optional<ChatKit::RunSummary>& s, const ChatKit::UUID& id) override {
    // No attempt is added here, hence >= where appendMessage has >. With failAppendsFrom at 1, the
    // summary can be written before the first append (0 >= 1 is false) and fails after it (1 >=
    // 1): it fails as soon as the next append would.
    if (failAppendsFrom >= 0 && static_cast<int>(appendAttempts.size()) >= failAppendsFrom) {
      throw std::runtime_error("disk I/O error");
    }
    inner_.setRunSummary(s, id);
  }
  void updateMessage(const ChatKit::StoredMessage& m) override { inner_.updateMessage(m); }
  void deleteMessages(const ChatKit::UUID& t, std::int64_t from) override { inner_.deleteMessages(t, from); }
  void deleteMessages(const std::vector<ChatKit::UUID>& ids, const ChatKit::UUID& t) override {
    inner_.deleteMessages(ids, t);
  }
  std::int64_t moveMessageToEnd(const ChatKit::UUID& m, const ChatKit::UUID& t) override {
    return inner_.moveMessageToEnd(m, t);
  }
  std::vector<ChatKit::SearchHit> search(std::string_view q, const ChatKit::ThreadScope& s, std::int64_t l) override {
    return inner_.search(q, s, l);
  }
  void deleteAll() override { inner_.deleteAll(); }
  void startSession(const ChatKit::ChatThread& t, const ChatKit::StoredAgentSession& s) override {
    inner_.startSession(t, s);
  }
  void insertProject(const ChatKit::StoredProject& p) override { inner_.insertProject(p); }
  void updateProject(const ChatKit::StoredProject& p) override { inner_.updateProject(p); }
  std::optional<ChatKit::StoredProject> project(const ChatKit::UUID& id) override { return inner_.project(id); }
  std::optional<ChatKit::StoredProject> project(const std::string& root) override { return inner_.project(root); }
  std::vector<ChatKit::StoredProject> allProjects() override { return inner_.allProjects(); }
  void deleteProject(const ChatKit::UUID& id) override { inner_.deleteProject(id); }
  void addAttachment(const ChatKit::StoredAttachment& a) override { inner_.addAttachment(a); }
  std::vector<ChatKit::StoredAttachment> attachments(const ChatKit::UUID& t) override { return inner_.attachments(t); }
  void deleteAttachments(const std::vector<ChatKit::UUID>& ids) override { inner_.deleteAttachments(ids); }
  void archiveMessages(const ChatKit::UUID& t, std::int64_t from, ChatKit::Date d) override {
    inner_.archiveMessages(t, from, d);
  }
  void markCompacted(const std::vector<ChatKit::UUID>& ids, const ChatKit::UUID& s, const ChatKit::UUID& t) override {
    inner_.markCompacted(ids, s, t);
  }
  void clearCompacted(const std::vector<ChatKit::UUID>& ids, const ChatKit::UUID& t) override {
    inner_.clearCompacted(ids, t);
  }
  std::int64_t nextSeq(const ChatKit::UUID& t) override { return inner_.nextSeq(t); }
  ChatKit::CompactionResult compact(const ChatKit::CompactionWrite& w) override { return inner_.compact(w); }
  void addSession(const ChatKit::StoredAgentSession& s) override { inner_.addSession(s); }
  void updateSession(const ChatKit::StoredAgentSession& s) override { inner_.updateSession(s); }
  std::vector<ChatKit::StoredAgentSession> sessions(const ChatKit::UUID& t) override { return inner_.sessions(t); }
  void addCheckpoint(const ChatKit::StoredCheckpoint& c) override { inner_.addCheckpoint(c); }
  std::vector<ChatKit::StoredCheckpoint> checkpoints(const ChatKit::UUID& s) override { return inner_.checkpoints(s); }
  void deleteCheckpoints(const ChatKit::UUID& s, const std::vector<std::int64_t>& seqs) override {
    inner_.deleteCheckpoints(s, seqs);
  }

 private:
  ChatKit::PersistentChatStore inner_;
};

// The stand-in shared by every test of the process.
inline AgentKitTurnTests::ScriptedLlamaServer& standIn() {
  // Created on first use and kept until the process exits, so tests share one server, and what one
  // test leaves in it is still there for the next.
  static AgentKitTurnTests::ScriptedLlamaServer server;
  return server;
}

// Puts a controller on top of real storage and lets the test thread play the main thread: nothing
// queued on `main` moves unless pumpUntil, run or turn drives it. `main` is declared before the
// controller, so it is destroyed after it, and the temporary folder goes last of all.
struct AgentHarness {
  TestSupport::TempDirectory dir;
  fs::path project = dir.path() / "project";
  FailingBackend* backend = nullptr;  // owned by the store
  std::shared_ptr<ChatKit::ChatStore> store;
  UUID threadID;
  ChatKit::StoredAgentSession stored;
  conc::MainExecutor main;
  std::shared_ptr<AgentController> controller;

  // Recorded callbacks.
  int storedCalls = 0;
  int closedTurns = 0;  // turns whose end steps all ran (onStored after onTurnFinished)
  // Set when a turn reports its counts and cleared by the next onStored, which is how that call is
  // recognised as the one closing the turn.
  bool finishedSinceStored = false;
  std::vector<AgentController::TurnCounts> finished;
  std::vector<PendingAction> approvalsNeeded;
  std::vector<Orvane::AgentQuestion> questions;
  std::vector<std::pair<EngineKit::EngineTimings, OrvaneCore::OrvaneModelID>> timings;

  explicit AgentHarness(std::string permissionMode = "ask", conc::Clock& clock = conc::systemClock()) {
    // The HTTP library's one-time set-up keeps state per thread: made here,
    // it is released at exit instead of staying with a pool thread.
    http::Client warmUp;
    fs::create_directories(project);
    auto persistent =
        std::make_unique<FailingBackend>(ChatKit::ChatMigrations::openDatabase(dir.path() / "orvane.sqlite"));
    // The plain pointer is taken before ownership moves into the store. It stays valid for as long
    // as the store lives and is how tests switch failures on.
    backend = persistent.get();
    store = std::make_shared<ChatKit::ChatStore>(
        std::move(persistent), std::make_unique<ChatKit::EphemeralChatStore>(), true,
        ChatKit::AttachmentStore(dir.path() / "attachments", dir.path() / "private-attachments"));
    // The thread has to exist before a session can be added to it, and build needs both the
    // thread's id and the stored session.
    threadID = store->createThread(false, std::nullopt, std::nullopt, "New chat").id;
    stored = store->addSession(threadID, project.string(), permissionMode);
    build(clock);
  }

  // Shutting down only asks the work to end, so the main executor is driven until the running
  // turn, if there is one, and the consumer are done. Only then is the controller released, while
  // `main` and the store still exist.
  ~AgentHarness() {
    if (controller) {
      controller->shutDown();
      pumpUntil(
          [&] {
            // turnTask is null when no turn was ever started, which counts as finished.
            return (!controller->turnTask() || controller->turnTask()->isDone()) && controller->consumer()->isDone();
          },
          10s);
    }
    controller.reset();
    // A store call still on the shared pool comes back to `main`: wait for it
    // before `main` goes.
    TestSupport::settle(main);
  }

  // Makes a controller over the thread and session already stored and attaches the recorders to
  // it. A second call replaces the controller and keeps the stored data, while the counters and
  // lists carry on from their old values. Tools lent by lendQuestions belong to the old controller
  // and have to be lent again.
  void build(conc::Clock& clock = conc::systemClock()) {
    controller = AgentController::make(threadID, stored, AgentKit::ProjectRoot(project), store, dir.path() / "session",
                                       main, clock);
    controller->onStored = [this](UUID) -> conc::Task<void> {
      ++storedCalls;
      // onStored also comes while a turn is still running. In the sequence stored, stored,
      // finished, stored, storedCalls reaches 3 but closedTurns only 1. Clearing the flag keeps a
      // later store from closing the same turn twice.
      if (finishedSinceStored) {
        finishedSinceStored = false;
        ++closedTurns;
      }
      co_return;
    };
    controller->onTurnFinished = [this](const AgentController::TurnCounts& counts) {
      finished.push_back(counts);
      finishedSinceStored = true;
    };
    controller->onApprovalNeeded = [this](const PendingAction& a) { approvalsNeeded.push_back(a); };
    controller->onQuestionAsked = [this](const Orvane::AgentQuestion& q) { questions.push_back(q); };
    controller->onTimings = [this](EngineKit::EngineTimings t, OrvaneCore::OrvaneModelID m) -> conc::Task<void> {
      timings.emplace_back(t, m);
      co_return;
    };
  }

  template <class Pred>
  bool pumpUntil(Pred done, std::chrono::milliseconds limit = 20s) {
    return TestSupport::pumpUntil(main, done, limit);
  }
  // Runs a task on the main executor to its end.
  template <class T>
  T run(conc::Task<T> task) {
    // The task cannot advance by itself, since `main` is driven by this thread; spawning it first
    // and then pumping is what makes it run.
    auto handle = conc::spawn(main, std::move(task));
    // EXPECT_TRUE is needed because ASSERT_TRUE only works in functions that return void. The test
    // therefore goes on to get() even after a timeout.
    EXPECT_TRUE(pumpUntil([&] { return handle.isDone(); }));
    return handle.get();
  }

  // The model id and context length match those in settings(), so that a turn is given one
  // consistent model.
  static EngineKit::LoadedModel model() {
    EngineKit::LoadedModel m;
    m.request.modelID = OrvaneCore::OrvaneModelID("tiny");
    m.request.contextLength = 8192;
    m.engine.id = OrvaneCore::EngineID::llamaCpp;
    m.engine.version = "b12451";
    return m;
  }
  // The port is that of the server the turn should talk to. With the shell mode off, turns run
  // without shell access unless a test changes the returned settings.
  static AgentRunSettings settings(int port) {
    AgentRunSettings s;
    s.modelID = OrvaneCore::OrvaneModelID("tiny");
    s.baseURL = EngineKit::EngineClient::baseURL(port);
    s.contextLength = 8192;
    s.temperature = 0.2;
    s.shellMode = AgentKit::ShellMode::off;
    return s;
  }

  // Starts a turn and drives the main executor until its end steps all ran.
  void turn(const AgentRunSettings& s, AgentController::Work work) {
    // The count is read before the turn starts, so that turns closed earlier in the test do not
    // end the wait below.
    const int before = closedTurns;
    controller->runTurn(model(), s, std::move(work));
    // Waits for closedTurns and not for `finished`, because onTurnFinished comes before the last
    // store; a test that went on at that point could read messages too early.
    ASSERT_TRUE(pumpUntil([&] { return closedTurns > before; })) << "the turn did not close";
  }

  // Lends the session the application's question tool, whose ask_user
  // reaches the controller's ask on the main executor.
  void lendQuestions() {
    // The function is stored in the controller itself, so a shared pointer in it would form a
    // cycle and the controller would never be destroyed. The executor is held as a plain pointer
    // into the harness.
    controller->externalTools = [weak = std::weak_ptr<AgentController>(controller),
                                 executor = &main](const AgentKit::ProjectRoot&) {
      // The provider offers the ask ability alone, and its last callback answers false whatever it
      // is given.
      return std::make_shared<AgentKit::OptionalToolProvider>(
          []() -> conc::Task<std::set<AgentKit::AgentAbility>> { co_return std::set{AgentKit::AgentAbility::ask}; },
          [weak, executor](std::string question, std::vector<std::string> choices, bool other) {
            // This lambda passes its captures on as arguments instead of being a coroutine itself.
            // A coroutine keeps copies of its value parameters, but not of the captures of the
            // lambda it belongs to, which may be gone when it resumes.
            return askOnMain(weak, executor, std::move(question), std::move(choices), other);
          },
          [](std::string) -> conc::Task<bool> { co_return false; });
    };
  }
  static conc::Task<std::optional<std::string>> askOnMain(std::weak_ptr<AgentController> weak, conc::Executor* executor,
                                                          std::string question, std::vector<std::string> choices,
                                                          bool other) {
    // The hop comes before the lock, so the controller is touched only on the main executor,
    // whichever thread the tool call came from.
    co_await conc::hopTo(*executor);
    auto self = weak.lock();
    // If the controller went away in the meantime, the question simply has no answer. Otherwise
    // `self` keeps the controller alive until the answer has arrived.
    if (!self) co_return std::nullopt;
    auto asking = self->ask(std::move(question), std::move(choices), other);
    co_return co_await asking;
  }

  // Reads through the store rather than from the controller, so tests see what was really saved.
  // It throws while failReads is set on the backend.
  std::vector<ChatKit::StoredMessage> messages() { return store->messages(threadID); }
};

}  // namespace agentcontrollertest
