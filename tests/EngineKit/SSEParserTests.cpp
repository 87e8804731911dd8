/*
 * Checks a parser that turns server-sent event text, arriving in chunks of any size, into events
 * with an optional name and a data text. feed returns the events completed by that chunk, and
 * finish delivers what is still pending at the end. parseAll joins both steps, so a whole stream
 * can be compared with its expected events.
 */
#include <EngineKit/SSEParser.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace EngineKit {
namespace {

using Event = SSEParser::Event;

// chunk must be above zero, or the loop would not advance. The last piece may be shorter, as
// substr stops at the end of the text.
std::vector<Event> parseAll(const std::string& stream, std::size_t chunk) {
  SSEParser p;
  std::vector<Event> out;
  for (std::size_t i = 0; i < stream.size(); i += chunk)
    for (auto& e : p.feed(std::string_view(stream).substr(i, chunk))) out.push_back(e);
  for (auto& e : p.finish()) out.push_back(e);
  return out;
}

TEST(SSEParser, StreamsGiveTheirEventsWhateverTheChunkSize) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<Event> events;
  };
  // One space after the colon is dropped, so two leave " x". A field without a colon has an empty
  // value, and an empty event name differs from none. The literals after \xff and \xBD are split
  // because a following b would be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"one event", "data: hello\n\n", {{std::nullopt, "hello"}}},
      {"crlf line ends", "data: hello\r\n\r\ndata: b\r\n\r\n", {{std::nullopt, "hello"}, {std::nullopt, "b"}}},
      {"two data lines joined", "data: a\ndata: b\n\n", {{std::nullopt, "a\nb"}}},
      {"no space, one space, two spaces",
       "data:x\n\ndata: x\n\ndata:  x\n\n",
       {{std::nullopt, "x"}, {std::nullopt, "x"}, {std::nullopt, " x"}}},
      {"event name then none", "event: delta\ndata: 1\n\ndata: 2\n\n", {{"delta", "1"}, {std::nullopt, "2"}}},
      {"comments, id and retry ignored", ": hi\nid: 7\nretry: 10\ndata: a\n\n: bye\n", {{std::nullopt, "a"}}},
      {"blank line clears a pending name", "event: x\n\ndata: a\n\n", {{std::nullopt, "a"}}},
      {"empty data value adds an empty line", "data\ndata: b\n\n", {{std::nullopt, "\nb"}}},
      {"empty event name is kept", "event:\ndata: a\n\n", {{"", "a"}}},
      {"field names are case sensitive", "Data: a\ndata: b\n\n", {{std::nullopt, "b"}}},
      {"lone carriage return does not end a line", "data: a\rb\n\n", {{std::nullopt, "a\rb"}}},
      {"last event without blank line", "data: last\n", {{std::nullopt, "last"}}},
      {"last line without line feed", "data: a\n\ndata: last", {{std::nullopt, "a"}, {std::nullopt, "last"}}},
      {"invalid utf-8 replaced",
       "data: a\xff"
       "b\n\n",
       {{std::nullopt,
         "a\xEF\xBF\xBD"
         "b"}}},
      {"multibyte character split", "data: \xC3\xA9\n\n", {{std::nullopt, "\xC3\xA9"}}},
  };
  // Size 1 cuts through CRLF pairs and two-byte characters, so neither may depend on arriving
  // whole.
  for (const auto& c : cases)
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, c.stream.size()})
      EXPECT_EQ(parseAll(c.stream, chunk), c.events) << c.name << ", chunk " << chunk;
}

TEST(SSEParser, EventArrivesWithTheChunkHoldingItsLastLineFeed) {
  SSEParser p;
  std::string stream = "data: hello\n\n";
  // Stops before the last byte. The first line feed ends only the data line; the second, a blank
  // line, completes the event.
  for (std::size_t i = 0; i + 1 < stream.size(); ++i) EXPECT_TRUE(p.feed(stream.substr(i, 1)).empty()) << i;
  EXPECT_EQ(p.feed("\n"), (std::vector<Event>{{std::nullopt, "hello"}}));
  EXPECT_TRUE(p.finish().empty());
}

TEST(SSEParser, FinishDeliversPendingTextAndLeavesTheParserEmpty) {
  SSEParser p;
  EXPECT_TRUE(p.feed("event: e\ndata: last").empty());
  // The unfinished line counts as a full one here. The name "e" is cleared as well, so the event
  // fed next has none.
  EXPECT_EQ(p.finish(), (std::vector<Event>{{"e", "last"}}));
  EXPECT_TRUE(p.finish().empty());
  EXPECT_EQ(p.feed("data: next\n\n"), (std::vector<Event>{{std::nullopt, "next"}}));
}

}  // namespace
}  // namespace EngineKit
