// One step of a chat turn's progress, as the turn hands it to whoever asked
// for the reply. `content` always carries the whole reply and reasoning texts
// so far, so a consumer that falls behind may act on the newest one alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include <EngineKit/ChatChunk.hpp>

#include <ChatKit/records/StoredMessage.hpp>
#include <ChatKit/records/TurnStats.hpp>
#include <ChatKit/turn/ChatOverflow.hpp>

namespace ChatKit {

struct TurnUpdate {
  // Both messages are in the store. First of every turn; again after a
  // compaction, with the reply's message as it then stands.
  struct Started {
    StoredMessage user;
    StoredMessage assistant;
    bool operator==(const Started&) const = default;
  };
  // The engine's progress in reading the prompt, as received.
  struct Progress {
    EngineKit::PromptProgress progress;
    bool operator==(const Progress&) const = default;
  };
  // The whole visible reply and the whole reasoning text so far.
  struct Content {
    std::string text;
    std::string reasoning;
    bool operator==(const Content&) const = default;
  };
  // A failed engine call is about to be retried; counted from 1.
  struct Retrying {
    std::int64_t attempt = 0;
    bool operator==(const Retrying&) const = default;
  };
  // A compaction of `count` earlier messages began, ahead of time or after
  // the engine refused the prompt as too long.
  struct Summarising {
    std::int64_t count = 0;
    bool ahead = false;
    bool operator==(const Summarising&) const = default;
  };
  struct Compacted {
    ChatOverflow::Outcome outcome;
    bool operator==(const Compacted&) const = default;
  };
  // The model asked the built-in web search for `query`.
  struct Searching {
    std::string query;
    bool operator==(const Searching&) const = default;
  };
  // The messages this turn supersedes were just deleted from the store.
  struct Replaced {
    bool operator==(const Replaced&) const = default;
  };
  // The final reply as stored, with its numbers; last of a turn that ends
  // normally, absent from one that fails.
  struct Finished {
    StoredMessage message;
    TurnStats stats;
    bool operator==(const Finished&) const = default;
  };

  // In declaration order; the index is the case's number.
  using Value =
      std::variant<Started, Progress, Content, Retrying, Summarising, Compacted, Searching, Replaced, Finished>;
  Value value;

  static TurnUpdate started(StoredMessage user, StoredMessage assistant) {
    return {Started{std::move(user), std::move(assistant)}};
  }
  static TurnUpdate progress(EngineKit::PromptProgress p) { return {Progress{p}}; }
  static TurnUpdate content(std::string text, std::string reasoning) {
    return {Content{std::move(text), std::move(reasoning)}};
  }
  static TurnUpdate retrying(std::int64_t attempt) { return {Retrying{attempt}}; }
  static TurnUpdate summarising(std::int64_t count, bool ahead) { return {Summarising{count, ahead}}; }
  static TurnUpdate compacted(ChatOverflow::Outcome outcome) { return {Compacted{outcome}}; }
  static TurnUpdate searching(std::string query) { return {Searching{std::move(query)}}; }
  static TurnUpdate replaced() { return {Replaced{}}; }
  static TurnUpdate finished(StoredMessage message, TurnStats stats) {
    return {Finished{std::move(message), std::move(stats)}};
  }

  template <class Case>
  bool is() const {
    return std::holds_alternative<Case>(value);
  }
  template <class Case>
  const Case* get() const {
    return std::get_if<Case>(&value);
  }

  bool operator==(const TurnUpdate&) const = default;
};

}  // namespace ChatKit

template <>
struct std::hash<ChatKit::TurnUpdate> {
  std::size_t operator()(const ChatKit::TurnUpdate& u) const;
};
