// Shared set-up of the chat turn tests: a chat store over a real database in a
// temporary folder, a loaded-model record, a session over a scripted engine on
// a manual clock, and ways to run a turn and read what it reported.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <conc/Clock.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <ChatKit/turn/ChatSession.hpp>

#include "../ChatStoreHarness.hpp"
#include "ScriptedEngine.hpp"

namespace ChatKitTests {

// What a consumer read from a turn: every update, then its end or its error.
struct TurnOutcome {
  std::vector<ChatKit::TurnUpdate> updates;
  std::exception_ptr error;

  template <class Case>
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& u : updates) n += u.is<Case>() ? 1 : 0;
    return n;
  }
  template <class Case>
  const Case* last() const {
    for (auto it = updates.rbegin(); it != updates.rend(); ++it)
      if (auto c = it->get<Case>()) return c;
    return nullptr;
  }
  // The case numbers in order (0 started ... 8 finished).
  std::vector<std::size_t> kinds() const {
    std::vector<std::size_t> out;
    for (const auto& u : updates) out.push_back(u.value.index());
    return out;
  }
  template <class E>
  bool failedWith() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const E&) {
      return true;
    } catch (...) {}
    return false;
  }
  std::string errorText() const {
    if (!error) return {};
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {}
    return "?";
  }
};

enum Kind : std::size_t { started, progress, content, retrying, summarising, compacted, searching, replaced, finished };

// Reads a turn to its end; `onUpdate` sees each update as it arrives.
inline conc::Task<TurnOutcome> consume(ChatKit::TurnStream turn,
                                       std::function<void(const ChatKit::TurnUpdate&)> onUpdate = {}) {
  TurnOutcome out;
  try {
    while (auto u = co_await turn.next()) {
      if (onUpdate) onUpdate(*u);
      out.updates.push_back(std::move(*u));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

class TurnTest : public ::testing::Test {
 protected:
  TurnTest() : thread(harness->createThread(false, std::nullopt, std::nullopt, "New chat")) {
    model.request.modelID = OrvaneCore::OrvaneModelID("tiny-model");
    model.request.contextLength = 4096;
    model.engine.id = OrvaneCore::EngineID::mlx;
    model.engine.version = "1.2.0";
  }

  ChatKit::ChatSession session(std::shared_ptr<ScriptedEngine> engine, ChatKit::ChatSession::Options options = {}) {
    options.clock = &clock;
    if (!options.executor) options.executor = &pool;
    return ChatKit::ChatSession(thread.id, model, *harness, std::move(engine), std::move(options));
  }
  static ChatKit::ChatSession::Options flushEvery(conc::Duration interval) {
    ChatKit::ChatSession::Options o;
    o.flushInterval = interval;
    return o;
  }

  TurnOutcome run(ChatKit::TurnStream turn, std::function<void(const ChatKit::TurnUpdate&)> onUpdate = {}) {
    return conc::spawn(pool, consume(std::move(turn), std::move(onUpdate))).get();
  }
  // A turn of an already stored user message, as regenerating and continuing run it.
  ChatKit::TurnStream runTurn(const ChatKit::ChatSession& s, const ChatKit::StoredMessage& user,
                              std::optional<ChatKit::StoredMessage> continuing = std::nullopt,
                              std::vector<ChatKit::StoredMessage> replaced = {},
                              ChatKit::GenerationSettings settings = ChatKit::GenerationSettings(0.7)) {
    return ChatKit::TurnStream::start(
        [s, user, continuing, replaced, settings,
         thread = harness->thread(this->thread.id).value()](ChatKit::TurnStream::Continuation c) {
          return s.runTurn(user, thread, settings, c, {}, continuing, replaced);
        },
        pool);
  }

  std::vector<ChatKit::StoredMessage> messages() { return harness->messages(thread.id); }
  ChatKit::StoredMessage add(EngineKit::ChatRole role, std::string content) {
    return harness->appendMessage(role, std::move(content), thread.id);
  }
  void sql(const std::string& script) {
    harness.db->writeWithoutTransaction([&](sql::Connection& c) { c.executeScript(script); });
  }

  conc::ThreadPool pool{3};
  conc::ManualClock clock;
  StoreHarness harness;
  ChatKit::ChatThread thread;
  EngineKit::LoadedModel model;
};

}  // namespace ChatKitTests
