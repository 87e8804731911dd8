// The web search a chat session may offer its model as a tool: the function
// that runs one search and how many search rounds one turn makes with the
// tool offered; the tool's definition and system-prompt paragraph; reading
// the query out of a call's arguments; assembling calls from streamed
// pieces; the framing in which hits reach the model; and the citations the
// hits add to the reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <conc/Task.hpp>
#include <EngineKit/ChatRequest.hpp>

#include <ChatKit/records/MessagePart.hpp>

namespace ChatKit {

// The tool calls of one streamed reply as their pieces arrive: by the call's
// index, and the indices in the order each first appeared.
struct PendingToolCalls {
  struct Call {
    std::optional<std::string> id;  // absent until a non-empty id arrives
    std::string name;
    std::string arguments;
    bool operator==(const Call&) const = default;
  };
  std::map<std::int64_t, Call> calls;
  std::vector<std::int64_t> order;

  bool empty() const { return order.empty(); }
  bool operator==(const PendingToolCalls&) const = default;
};

struct ChatWebSearch {
  struct Hit {
    std::string title;
    std::string url;
    std::string snippet;
    bool operator==(const Hit&) const = default;
  };
  struct Result {
    std::string text;  // what the model reads as the tool's answer
    std::vector<Hit> hits;
    bool operator==(const Result&) const = default;
  };
  // Runs one search. It does not fail: a failed or empty search is told to
  // the model in the result's text.
  using Search = std::function<conc::Task<Result>(std::string query)>;

  static constexpr std::string_view toolName = "web_search";

  // After this many search rounds a turn sends its request without the tool.
  std::int64_t maxRounds = 3;
  Search search;

  ChatWebSearch(std::int64_t maxRounds, Search search) : maxRounds(maxRounds), search(std::move(search)) {}

  // The request's tool list: the one web_search function, built once.
  static const std::vector<EngineKit::JSONValue>& tools();

  // The date as "Saturday, December 19, 2026": the full date style of the
  // "en_US_POSIX" locale, in the local time zone, without a time.
  static std::string dateText(std::chrono::system_clock::time_point date);
  // The paragraph added to the system prompt while the tool is offered.
  static std::string systemAddition(std::chrono::system_clock::time_point date);
  // The hits framed for the model: a line naming the query and the date,
  // then one numbered block per hit (title; URL and snippet indented by
  // three spaces), nothing escaped or shortened.
  static std::string frameResults(std::string_view query, const std::vector<Hit>& hits,
                                  std::chrono::system_clock::time_point date);
  // The query of one web_search call: the trimmed "query" string of a JSON
  // object, or the trimmed raw text when it is no JSON object and does not
  // begin with "{"; nothing when no query is named.
  static std::optional<std::string> query(std::string_view arguments);
  // The citations the hits add, in hit order: one per URL not cited yet
  // (among `existing` or earlier hits), its text the title and snippet.
  static std::vector<MessagePart::Citation> citations(const std::vector<Hit>& hits,
                                                      const std::vector<MessagePart::Citation>& existing);
  // Folds the tool-call pieces of one chunk into `pending`: names and
  // arguments are appended, a non-empty id replaces the one before.
  static void mergeToolCallDeltas(const std::vector<EngineKit::ChatToolCallDelta>& deltas, PendingToolCalls& pending);
  // The finished calls in first-seen order; a call without an id gets
  // "call_" and its index.
  static std::vector<EngineKit::ChatToolCall> assembleToolCalls(const PendingToolCalls& pending);
};

}  // namespace ChatKit

template <>
struct std::hash<ChatKit::ChatWebSearch::Hit> {
  std::size_t operator()(const ChatKit::ChatWebSearch::Hit& hit) const;
};
template <>
struct std::hash<ChatKit::ChatWebSearch::Result> {
  std::size_t operator()(const ChatKit::ChatWebSearch::Result& result) const;
};
