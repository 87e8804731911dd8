// The Responses reply state (output items, numbered events, the response
// object and the stored assistant message) and the store of finished
// replies with its count and size bounds.
#include "ChatChunks.hpp"

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/relay/ChatRelay.hpp>
#include <APIServerKit/responses/ResponseStore.hpp>
#include <APIServerKit/responses/ResponsesStream.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <regex>

namespace ResponsesTests {
namespace {

using APIServerKit::ResponsesStream;
using APIServerKit::ResponseStore;
using EngineKit::JSONValue;
using nlohmann::json;

// Encodes a value with the project's encoder and parses the text again, so the tests compare what
// would be sent and not the in-memory form. Despite the name the result is parsed JSON, in which
// the order of object members makes no difference.
json toJSONText(const JSONValue& value) { return json::parse(OrvaneCore::JSONEncoder().encode(value)); }

using ChatChunks::finishChunk;
using ChatChunks::textChunk;
using ChatChunks::toolChunk;

// Gives each case a fresh state with a fixed ID, model name and creation time. The object holds
// request members that are to appear in the response unchanged, such as store.
ResponsesStream newStream() {
  return ResponsesStream("resp_1", "served", 1700000000,
                         JSONValue::Object{{"store", JSONValue(true)}, {"tools", JSONValue(JSONValue::Array{})}});
}

// Each event as (name, data), checking that the data carries its name and
// the next sequence number.
std::vector<std::pair<std::string, json>> run(ResponsesStream& state, const std::vector<EngineKit::ChatChunk>& chunks,
                                              bool started = true) {
  std::vector<std::pair<std::string, json>> out;
  // Every event passes through here, so all cases that use run also check that the type inside the
  // data equals the event's name.
  auto note = [&out](const std::vector<ResponsesStream::Event>& events) {
    for (const auto& e : events) {
      json data = toJSONText(e.data);
      EXPECT_EQ(data["type"], e.name);
      out.emplace_back(e.name, data);
    }
  };
  // Leaving out start() drops the created and in_progress events, and numbering then begins with
  // the first item. The state is finished in either case, so call run once for each state.
  if (started) note(state.start());
  for (const auto& c : chunks) note(state.consume(c));
  note(state.finish());
  return out;
}

std::vector<std::string> names(const std::vector<std::pair<std::string, json>>& events) {
  std::vector<std::string> out;
  for (const auto& [name, data] : events) out.push_back(name);
  return out;
}

TEST(ResponsesStreamEvents, TwoContentPiecesGiveTenNumberedEvents) {
  auto state = newStream();
  auto events = run(state, {textChunk("Hel"), textChunk("lo"), finishChunk("stop")});
  // The two opening events and the two that open the message come before any text. Closing runs
  // from the inside out: text, then part, then item, then the response.
  EXPECT_EQ(names(events),
            (std::vector<std::string>{
                "response.created", "response.in_progress", "response.output_item.added", "response.content_part.added",
                "response.output_text.delta", "response.output_text.delta", "response.output_text.done",
                "response.content_part.done", "response.output_item.done", "response.completed"}));
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].second["sequence_number"], i);

  // The opening snapshot already has every member a client may read, with an empty output and null
  // usage, as nothing has been produced yet.
  const auto& created = events[0].second["response"];
  EXPECT_EQ(created["status"], "in_progress");
  EXPECT_EQ(created["output"], json::array());
  EXPECT_EQ(created["usage"], nullptr);
  EXPECT_EQ(created["model"], "served");
  EXPECT_EQ(created["store"], true);
  // The done events repeat the full text, "Hel" + "lo", so a client that ignored the deltas still
  // gets it.
  EXPECT_EQ(events[6].second["text"], "Hello");
  EXPECT_EQ(events[7].second["part"],
            json::parse(R"({"type":"output_text","text":"Hello","annotations":[],"logprobs":[]})"));
  const std::string messageID = events[2].second["item"]["id"];
  EXPECT_TRUE(std::regex_match(messageID, std::regex("msg_[0-9a-f]{24}")));
  EXPECT_EQ(events[2].second["item"]["status"], "in_progress");
  // Deltas refer to their item by the ID given when it was added, so that ID must not change while
  // the item is open.
  EXPECT_EQ(events[4].second["item_id"], messageID);

  const auto& completed = events[9].second["response"];
  // The last event and the object read from the state after finishing must agree, since one is
  // sent and the other can be stored.
  EXPECT_EQ(completed, toJSONText(state.responseObject()));
  EXPECT_EQ(completed["status"], "completed");
  EXPECT_EQ(completed["incomplete_details"], nullptr);
  EXPECT_EQ(completed["created_at"], 1700000000);
  // The final output holds exactly the item that was reported as done, including its ID and its
  // status.
  EXPECT_EQ(completed["output"], json::array({events[8].second["item"]}));
  EXPECT_EQ(completed["output"][0]["status"], "completed");
  EXPECT_EQ(toJSONText(*state.assistantMessage()), json::parse(R"({"role":"assistant","content":"Hello"})"));
  EXPECT_TRUE(std::regex_match(ResponsesStream::newResponseID(), std::regex("resp_[0-9a-f]{24}")));
}

TEST(ResponsesStreamEvents, ItemsOpenAndCloseInOrder) {
  // Reasoning closes with its three done events before the message opens.
  auto reasoned = newStream();
  // The second argument of textChunk is reasoning, so the first chunk has reasoning and empty
  // text. The empty text must not open a message.
  auto events = run(reasoned, {textChunk("", "Hm."), textChunk("Yes")}, false);
  EXPECT_EQ(names(events), (std::vector<std::string>{
                               "response.output_item.added", "response.content_part.added",
                               "response.reasoning_text.delta", "response.reasoning_text.done",
                               "response.content_part.done", "response.output_item.done", "response.output_item.added",
                               "response.content_part.added", "response.output_text.delta", "response.output_text.done",
                               "response.content_part.done", "response.output_item.done", "response.completed"}));
  EXPECT_EQ(events[0].second["sequence_number"], 0);  // a whole reply numbers from 0 without start()
  EXPECT_EQ(events[0].second["output_index"], 0);
  // The index counts output items, so the message after the reasoning gets 1, while the sequence
  // numbers simply run on.
  EXPECT_EQ(events[6].second["output_index"], 1);
  EXPECT_TRUE(std::regex_match(events[0].second["item"]["id"].get<std::string>(), std::regex("rs_[0-9a-f]{24}")));
  EXPECT_EQ(events[5].second["item"]["content"], json::parse(R"([{"type":"reasoning_text","text":"Hm."}])"));
  EXPECT_EQ(events[5].second["item"]["summary"], json::array());
  // Reasoning is not part of the stored reply.
  EXPECT_EQ(toJSONText(*reasoned.assistantMessage()), json::parse(R"({"role":"assistant","content":"Yes"})"));
  auto thoughtOnly = newStream();
  run(thoughtOnly, {textChunk("", "only thinking")});
  // With neither text nor calls there is no assistant turn to keep, and the result is empty rather
  // than a message with null content.
  EXPECT_FALSE(thoughtOnly.assistantMessage());

  // Two calls stay open together and interleave; text closes both in opening order.
  auto calls = newStream();
  // Call 1 starts with empty arguments and so gives no delta at first. The piece without an index
  // then goes to call 1, the highest so far. Call 2 gets its name only in a later chunk, which
  // adds no event. Finally the text closes calls 0, 1 and 2 in that order.
  events =
      run(calls,
          {toolChunk(0, "call_a", "f", "{\"x\":"), toolChunk(1, std::nullopt, "g", ""),
           toolChunk(0, std::nullopt, std::nullopt, "1}"), toolChunk(std::nullopt, std::nullopt, std::nullopt, "{}"),
           toolChunk(2, "call_c", std::nullopt, std::nullopt), toolChunk(2, std::nullopt, "late", std::nullopt),
           textChunk("Done.")},
          false);
  EXPECT_EQ(names(events),
            (std::vector<std::string>{
                "response.output_item.added", "response.function_call_arguments.delta", "response.output_item.added",
                "response.function_call_arguments.delta", "response.function_call_arguments.delta",
                "response.output_item.added", "response.function_call_arguments.done", "response.output_item.done",
                "response.function_call_arguments.done", "response.output_item.done",
                "response.function_call_arguments.done", "response.output_item.done", "response.output_item.added",
                "response.content_part.added", "response.output_text.delta", "response.output_text.done",
                "response.content_part.done", "response.output_item.done", "response.completed"}));
  const auto& items = calls.items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].callID, "call_a");
  EXPECT_TRUE(std::regex_match(items[0].id, std::regex("fc_[0-9a-f]{24}")));
  // The engine gave this call no ID, so one is made up. A client needs it to send the tool's
  // output back.
  EXPECT_TRUE(std::regex_match(items[1].callID, std::regex("call_[0-9a-f]{24}")));
  EXPECT_EQ(items[0].arguments, "{\"x\":1}");
  EXPECT_EQ(items[1].arguments, "{}");  // the delta without an index continues the highest
  // The name came after the item was opened, and it is still filled in.
  EXPECT_EQ(items[2].name, "late");
  EXPECT_EQ(events[6].second["arguments"], "{\"x\":1}");
  EXPECT_EQ(events[10].second["arguments"], "{}");  // never got any
  EXPECT_EQ(events[11].second["item"]["arguments"], "{}");
  // The made-up ID of the second call differs on each run, so it is spliced into the expected
  // text. The stored turn must carry the same ID the client saw, or a later tool output would not
  // match its call.
  EXPECT_EQ(toJSONText(*calls.assistantMessage()), json::parse(R"({"role":"assistant","content":"Done.","tool_calls":[
      {"id":"call_a","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}},
      {"id":")" + items[1].callID + R"(","type":"function","function":{"name":"g","arguments":"{}"}},
      {"id":"call_c","type":"function","function":{"name":"late","arguments":"{}"}}]})"));
  EXPECT_FALSE(calls.argumentsOutOfOrder());

  // Tool calls alone give null content.
  auto toolOnly = newStream();
  run(toolOnly, {toolChunk(0, "c", "f", "{}")});
  EXPECT_EQ(toJSONText(*toolOnly.assistantMessage())["content"], nullptr);
}

TEST(ResponsesStreamEvents, FinishReasonsCountsAndErrors) {
  struct Case {
    std::optional<std::string> reason;
    std::string last;
    std::string status;
  };
  // Only "length" makes a reply incomplete. A finish chunk without a reason counts as completed,
  // like "stop" and "tool_calls".
  for (const auto& c :
       {Case{"length", "response.incomplete", "incomplete"}, Case{"stop", "response.completed", "completed"},
        Case{"tool_calls", "response.completed", "completed"}, Case{std::nullopt, "response.completed", "completed"}}) {
    auto state = newStream();
    auto events = run(state, {textChunk("a"), finishChunk(c.reason)});
    EXPECT_EQ(events.back().first, c.last);
    EXPECT_EQ(events.back().second["response"]["status"], c.status);
    EXPECT_EQ(events.back().second["response"]["incomplete_details"],
              c.status == "incomplete" ? json::parse(R"({"reason":"max_output_tokens"})") : json(nullptr));
  }

  // Usage, then a chunk with timings only: the timings count.
  auto counted = newStream();
  EngineKit::ChatChunk usage;
  usage.usage = EngineKit::ChatUsage{12, 30, 42};
  EngineKit::ChatChunk timed;
  timed.timings = EngineKit::EngineTimings{};
  timed.timings->promptN = 12;
  // The usage chunk said 30 output tokens and the timings say 31. The later numbers win, and the
  // total is worked out again as 12 + 31 = 43 instead of keeping 42.
  timed.timings->predictedN = 31;
  run(counted, {usage, timed});
  EXPECT_EQ(toJSONText(counted.responseObject())["usage"],
            json::parse(R"({"input_tokens":12,"input_tokens_details":{"cached_tokens":0},"output_tokens":31,
                "output_tokens_details":{"reasoning_tokens":0},"total_tokens":43})"));

  auto failing = newStream();
  // Starting uses up the numbers 0 and 1, which is why the error below must carry 2.
  failing.start();
  auto error = toJSONText(failing.errorEvent(APIServerKit::APIError::modelUnavailable("gone", 5)).data);
  EXPECT_EQ(error, json::parse(R"({"type":"error","sequence_number":2,"code":"model_unavailable","message":"gone",
      "param":null})"));
}

TEST(ResponsesStreamEvents, ArgumentsForAClosedCallAreKeptNotLost) {
  auto state = newStream();
  state.consume(toolChunk(0, "c0", "f", "{\"city\":"));
  state.consume(textChunk("Checking."));
  // The call was closed when the text arrived, so the late piece gives no event that a stream
  // could send. It only raises the flag, and the caller has to look at that flag.
  EXPECT_TRUE(state.consume(toolChunk(0, std::nullopt, std::nullopt, "\"Oslo\"}")).empty());
  EXPECT_TRUE(state.argumentsOutOfOrder());
  state.finish();
  const auto response = toJSONText(state.responseObject());
  // The piece was still added to the item, so the response object and the stored turn both have
  // the full arguments. That is what lets a whole reply succeed where a stream can't.
  EXPECT_EQ(response["output"][0]["arguments"], "{\"city\":\"Oslo\"}");
  EXPECT_EQ(toJSONText(*state.assistantMessage())["tool_calls"][0]["function"]["arguments"], "{\"city\":\"Oslo\"}");
  EXPECT_EQ(APIServerKit::argumentsOutOfOrderError().status, 500u);
}

// Makes a store entry with a fixed response and a conversation of one user message, so the content
// alone decides its size. Without an owner the entry stands for a reply made without a key.
ResponseStore::Entry entry(const std::string& content, std::optional<std::string> owner = std::nullopt) {
  return {JSONValue::object({{"object", "response"}}),
          JSONValue::Array{JSONValue::object({{"role", "user"}, {"content", content}})}, std::move(owner)};
}

TEST(ResponseStoreRules, CountAndSizeBoundsEvictTheOldestFirst) {
  ResponseStore store(200);
  // The loop runs from 0 to 200 and puts 201 entries into a store for 200, so exactly one, the
  // oldest, has to go.
  for (int i = 0; i <= 200; ++i) store.put("resp_" + std::to_string(i), entry(std::to_string(i)));
  EXPECT_FALSE(store.entry("resp_0"));
  EXPECT_TRUE(store.entry("resp_1"));
  EXPECT_TRUE(store.entry("resp_200"));

  // A replaced entry keeps its place: resp_1 is still evicted next.
  store.put("resp_1", entry("again"));
  EXPECT_EQ(store.entry("resp_1")->conversation[0], JSONValue::object({{"role", "user"}, {"content", "again"}}));
  // This is the 201st entry again. Had the replacement moved resp_1 to the end, resp_2 would be
  // evicted here instead.
  store.put("resp_201", entry("201"));
  EXPECT_FALSE(store.entry("resp_1"));
  EXPECT_TRUE(store.entry("resp_2"));

  // Limits below 1 are raised to 1, so the store can hold the newest reply whatever number it is
  // given.
  for (std::int64_t limit : {0, -4}) {
    ResponseStore one(limit);
    EXPECT_EQ(one.limit(), 1);
    one.put("a", entry("a"));
    one.put("b", entry("b"));
    EXPECT_FALSE(one.entry("a"));
    EXPECT_TRUE(one.entry("b"));
  }

  // Removing gives true once; the order forgets the ID.
  EXPECT_TRUE(store.remove("resp_2"));
  // The second call finds nothing and says so, which lets a caller tell a real deletion from a
  // repeated one.
  EXPECT_FALSE(store.remove("resp_2"));
  EXPECT_FALSE(store.entry("resp_2"));

  // Very large conversations: the total size bound evicts the oldest, and
  // the newest is kept even when it alone is over the bound.
  const std::string picture(400'000, 'A');  // a data URL's worth of text
  // The count limit of 200 is far from reached here, so the evictions below come from the bound of
  // 1,000,000 bytes alone.
  ResponseStore sized(200, 1'000'000);
  sized.put("small", entry("s"));
  sized.put("big1", entry(picture));
  sized.put("big2", entry(picture));
  EXPECT_TRUE(sized.entry("small"));
  // Two pictures make about 800,000 bytes and fit beside the small entry. The third brings the
  // total to about 1,200,000. Removing "small" frees too little, so "big1" goes too and about
  // 800,000 remain.
  sized.put("big3", entry(picture));
  EXPECT_FALSE(sized.entry("small"));
  EXPECT_FALSE(sized.entry("big1"));
  EXPECT_TRUE(sized.entry("big2"));
  EXPECT_TRUE(sized.entry("big3"));
  EXPECT_LE(sized.storedBytes(), 1'000'000u);
  // At 2,000,000 bytes this entry is over the bound by itself. Eviction removes all the others and
  // stops at the newest, so the total may exceed the bound in this one case.
  sized.put("huge", entry(std::string(2'000'000, 'B')));
  EXPECT_TRUE(sized.entry("huge"));
  EXPECT_FALSE(sized.entry("big3"));
  EXPECT_FALSE(sized.entry("big2"));
  // Replacing the big entry by a small one gives the room back.
  sized.put("huge", entry("small now"));
  // Replacing must subtract the old entry's size before adding the new one. If it only added, the
  // total would stay above 2,000,000 and later entries would be evicted without need.
  EXPECT_LT(sized.storedBytes(), 1000u);
}

}  // namespace
}  // namespace ResponsesTests
