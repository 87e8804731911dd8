// The agent builder: recorded model replies read into drafts (reasoning
// stripped, objects cut out and repaired, schema problems reported), names
// cleaned, the chat request as sent, and one round through the llama-server
// stand-in.
#include <AgentKit/agents/AgentBuilder.hpp>

#include <EngineKit/ChatRequest.hpp>
#include <EngineKit/EngineClient.hpp>
#include <EngineKit/JSONSchemaValidator.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "../session/ScriptedLlamaServer.hpp"

namespace {

namespace AB = AgentKit::AgentBuilder;
using AgentKit::AgentAbility;
using AgentKit::AgentMemoryMode;
using BuilderKind = AB::BuildError::Kind;

// Pasted unescaped into JSON literals, so it must hold no quotes or backslashes. It also has to be
// long enough for the parser, which refuses "short" as instructions.
const std::string builderInstructions = "You are a helper that plans trips step by step.";

struct BuilderDraftExpectation {
  std::string name;
  std::set<AgentAbility> abilities;
  std::optional<std::string> avatar;
  std::string description;
  std::vector<std::string> starters;
};

// The type held in expected picks the check: an error kind means parse() must throw it, a draft
// expectation means parse() must succeed with those values.
struct BuilderParseCase {
  std::string label;
  std::string reply;
  std::variant<BuilderKind, BuilderDraftExpectation> expected;
  std::size_t problemCount = 0;  // for invalid
};

// The members follow the instructions directly, so a non-empty argument has to begin with a comma.
std::string builderReply(const std::string& members) {
  return "{\"name\": \"trip-planner\", \"instructions\": \"" + builderInstructions + "\"" + members + "}";
}

TEST(AgentBuilderTest, ParsesRecordedRepliesIntoDraftsOrTheirErrors) {
  // Builds a blank starter followed by s1 to s10. The case expects s1 to s8, so blanks must be
  // dropped before the list is cut to eight; cutting first would lose s8.
  const std::string tenStarters = [] {
    std::string list;
    for (int i = 1; i <= 10; ++i) list += std::string(list.empty() ? "" : ", ") + "\"s" + std::to_string(i) + "\"";
    return ", \"starters\": [\"  \", " + list + "]";
  }();
  const std::string longDescription(300, 'd');
  // Reasoning has to go first, since braces inside it, as in "plan {x}", would otherwise be taken
  // for the object. Text after the last closing brace is dropped: "odd}name and more" ends up as
  // "odd", because the cut falls after the brace and name cleaning removes the brace itself. A
  // bare planner-bot gets quoted, but a bare value starting with t is left as it is, so
  // travel-buddy stays unreadable. Unknown abilities such as "juggle" are skipped without an
  // error, and an avatar that isn't a single emoji is left out.
  const std::vector<BuilderParseCase> cases = {
      {"only reasoning", "<think>Let me think.</think>  \n", BuilderKind::empty},
      {"unclosed reasoning", "<think>I will answer {\"name\": \"x\"}", BuilderKind::empty},
      {"blank", " \n\t", BuilderKind::empty},
      {"no braces", "I cannot do that.", BuilderKind::noJSON},
      {"closing before opening", "} and then {", BuilderKind::noJSON},
      {"deep nesting", "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}", BuilderKind::noJSON},
      {"reasoning and text around the object",
       "<think>plan {x}</think>Here it is: " + builderReply("") + " Enjoy! </think>",
       BuilderDraftExpectation{"trip-planner", {}, std::nullopt, "", {}}},
      {"bare name quoted", "{\"name\": planner-bot, \"instructions\": \"" + builderInstructions + "\"}",
       BuilderDraftExpectation{"planner-bot", {}, std::nullopt, "", {}}},
      {"bare value starting with t left alone",
       "{\"name\": travel-buddy, \"instructions\": \"" + builderInstructions + "\"}", BuilderKind::noJSON},
      {"missing comma between strings", "{\"name\": \"pal\" \"instructions\": \"" + builderInstructions + "\"}",
       BuilderDraftExpectation{"pal", {}, std::nullopt, "", {}}},
      {"open array closed before the brace",
       "{\"name\": \"pal\", \"instructions\": \"" + builderInstructions + "\", \"abilities\": [\"web\", \"memory\"}",
       BuilderDraftExpectation{"pal", {AgentAbility::web, AgentAbility::memory}, std::nullopt, "", {}}},
      {"last brace inside a string",
       "{\"instructions\": \"" + builderInstructions + "\", \"name\": \"odd}name and more",
       BuilderDraftExpectation{"odd", {}, std::nullopt, "", {}}},
      {"short instructions", "{\"name\": \"pal\", \"instructions\": \"short\"}", BuilderKind::invalid, 1},
      {"five problems", "{\"name\": 1, \"instructions\": 2, \"description\": 3, \"avatar\": 4, \"starters\": 5}",
       BuilderKind::invalid, 5},
      {"abilities as one string", builderReply(", \"abilities\": \"web, Memory, juggling\""),
       BuilderDraftExpectation{"trip-planner", {AgentAbility::web, AgentAbility::memory}, std::nullopt, "", {}}},
      {"abilities by alias", builderReply(", \"abilities\": [\"browse\", \"shell\", \"juggle\"]"),
       BuilderDraftExpectation{"trip-planner", {AgentAbility::web, AgentAbility::code}, std::nullopt, "", {}}},
      {"one emoji avatar", builderReply(", \"avatar\": \" \U0001F9ED \""),
       BuilderDraftExpectation{"trip-planner", {}, "\U0001F9ED", "", {}}},
      {"letter avatar", builderReply(", \"avatar\": \"a\""),
       BuilderDraftExpectation{"trip-planner", {}, std::nullopt, "", {}}},
      {"digit avatar", builderReply(", \"avatar\": \"7\""),
       BuilderDraftExpectation{"trip-planner", {}, std::nullopt, "", {}}},
      {"two emoji avatar", builderReply(", \"avatar\": \"\U0001F9ED\U0001F9ED\""),
       BuilderDraftExpectation{"trip-planner", {}, std::nullopt, "", {}}},
      {"starters cut to eight, blanks dropped", builderReply(tenStarters),
       BuilderDraftExpectation{"trip-planner", {}, std::nullopt, "", {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"}}},
      {"description keeps its first line", builderReply(", \"description\": \"Plans trips.\\nSecond line\""),
       BuilderDraftExpectation{"trip-planner", {}, std::nullopt, "Plans trips.", {}}},
      {"description cut to 160", builderReply(", \"description\": \"" + longDescription + "\""),
       BuilderDraftExpectation{"trip-planner", {}, std::nullopt, std::string(160, 'd'), {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (const auto* kind = std::get_if<BuilderKind>(&c.expected)) {
      try {
        AB::parse(c.reply);
        // A non-fatal failure, so the remaining cases still run; FAIL() would leave the whole
        // test.
        ADD_FAILURE() << "parsed";
      } catch (const AB::BuildError& error) {
        EXPECT_EQ(error.kind(), *kind);
        if (*kind == BuilderKind::invalid) {
          // Stops before problems()[0] is read from an empty list.
          ASSERT_EQ(error.problems().size(), c.problemCount);
          // Rebuilds the list shown to the user, which names at most three problems joined by ";
          // ". With five problems the message has the first three, while problems() still returns
          // all five.
          std::string shown = error.problems()[0];
          for (std::size_t i = 1; i < std::min<std::size_t>(3, c.problemCount); ++i)
            shown += "; " + error.problems()[i];
          EXPECT_EQ(std::string(error.what()), "The model's agent wasn't usable (" + shown + "). Try again.");
        }
      }
      continue;
    }
    const auto& want = std::get<BuilderDraftExpectation>(c.expected);
    const auto draft = AB::parse(c.reply);
    EXPECT_EQ(draft.name, want.name);
    ASSERT_TRUE(draft.options.abilities);
    EXPECT_EQ(*draft.options.abilities, want.abilities);
    // The memory mode is derived from the abilities: it is on when memory is among them and
    // explicitly off otherwise.
    EXPECT_EQ(draft.options.memory,
              want.abilities.contains(AgentAbility::memory) ? AgentMemoryMode::on : AgentMemoryMode::off);
    EXPECT_EQ(draft.options.avatar, want.avatar);
    EXPECT_EQ(draft.description, want.description);
    EXPECT_EQ(draft.options.starters, want.starters);
    // None of these replies may give the draft a folder or approvals.
    EXPECT_FALSE(draft.options.folder);
    EXPECT_TRUE(draft.approvals.empty());
  }
}

TEST(AgentBuilderTest, ShortInstructionsAreReportedAtTheirPath) {
  try {
    AB::parse("{\"name\": \"pal\", \"instructions\": \"short\"}");
    FAIL();
  } catch (const AB::BuildError& error) {
    // Each problem begins with the path of the member it concerns, which tells the reader what to
    // change.
    EXPECT_TRUE(error.problems().at(0).starts_with("/instructions: ")) << error.problems()[0];
  }
  EXPECT_EQ(std::string(AB::BuildError::empty().what()),
            "The model wrote nothing. Try again, or start from a blank agent.");
  EXPECT_EQ(std::string(AB::BuildError::noJSON().what()),
            "The model didn't answer with an agent. Try again, or describe it differently.");
}

// A string followed directly by another string gets a comma just before the second one's quote. An
// open array is closed before the brace that would end the object around it, and an unfinished
// string is closed before the missing brace is added. An escaped quote doesn't end a string, so
// the brace in "esc\"}" is plain text. A number followed by a key is left alone, and a bare word
// is quoted while true is not.
TEST(AgentBuilderTest, RepairBalancesStringsAndBrackets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a": "x" "b": 1})", R"({"a": "x" ,"b": 1})"},
      {R"({"a": [1, {"b": 2}})", R"({"a": [1, {"b": 2}]})"},
      {R"({"a": "open)", R"({"a": "open"})"},
      {R"({"a": "esc\"}", "b": 1})", R"({"a": "esc\"}", "b": 1})"},
      {R"({"a": "ends\)", R"({"a": "ends\"})"},
      {R"({"a": 12 "b": 3})", R"({"a": 12 "b": 3})"},
      {"{\"a\": word,\n\"b\": true}", "{\"a\": \"word\",\n\"b\": true}"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(AB::repair(input), expected) << input;
}

// Names are lowercased, and accents are dropped whether the letter is one code point, as in
// "Café", or a base letter with a combining mark, as in "Naïve". Runs of other characters become
// one dash, so "a. .b" gives "a-b". Leading underscores go but trailing ones stay, and a trailing
// dash is removed. The result is cut to 40 characters. "my-agent" stands in when nothing is left,
// and also for "OFF".
TEST(AgentBuilderTest, CleansNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Trip Planner!", "trip-planner"},
      {"Caf\u00e9 Planner", "cafe-planner"},
      {"__x__", "x__"},
      {"a. .b", "a-b"},
      {"!!!", "my-agent"},
      {"OFF", "my-agent"},
      {std::string(50, 'q'), std::string(40, 'q')},
      {"Na\u0308ive path/to", "naive-path-to"},
      {"ends with dash -", "ends-with-dash"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(AB::cleanName(input), expected) << input;
}

// Yields parsed JSON rather than text, so the comparisons below don't depend on the order of
// members.
nlohmann::json builderRequestJSON(const EngineKit::ChatRequest& request) {
  return OrvaneCore::JSON(EngineKit::toJSON(request, OrvaneCore::makeSnakeCaseJSONEncoder()));
}

TEST(AgentBuilderTest, RequestIsTheGoldenJSON) {
  // The spaces in front and the newline at the end must be gone between the dashed lines, as the
  // checks on the prompt's end show.
  const auto prompt = AB::prompt("  A helper that plans trips.\n");
  EXPECT_TRUE(
      prompt.starts_with("Design an agent from the description between the lines below. Reply with ONLY "
                         "one JSON object, no code fences, with these keys:\n- \"name\": "));
  EXPECT_NE(prompt.find("(\"You are\u2026\")"), std::string::npos);
  EXPECT_NE(prompt.find("from: web (search the web and read pages), memory (remember facts about the user across "
                        "chats), knowledge"),
            std::string::npos);
  EXPECT_NE(prompt.find("speak (read replies aloud)\n- \"starters\": 4 short first messages a user might send it\n\n"
                        "---\nA helper that plans trips.\n---"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with("\n---\nA helper that plans trips.\n---"));
  // The trimmed description has 26 characters, so subtracting them leaves the fixed text around
  // it. A description of 2100 characters then adds just 2000, the length it is cut to.
  EXPECT_EQ(AB::prompt(std::string(2100, 'x')).size(), prompt.size() - 26 + 2000);

  const auto schema = R"({"type": "object", "additionalProperties": false,
    "required": ["name", "description", "avatar", "instructions", "abilities", "starters"],
    "properties": {"name": {"type": "string"}, "description": {"type": "string"}, "avatar": {"type": "string"},
      "instructions": {"type": "string"},
      "abilities": {"type": "array", "items": {"type": "string", "enum": ["web", "memory", "knowledge", "documents",
        "code", "tasks", "subagents", "mcp", "calculator", "ask", "chart", "checklist", "speak"]}},
      "starters": {"type": "array", "items": {"type": "string"}}}})";
  auto expected = nlohmann::json::parse(R"({"model": "tiny", "stream": true, "stream_options": {"include_usage": true},
    "temperature": 0.3, "max_tokens": 1500, "chat_template_kwargs": {"enable_thinking": false},
    "messages": [{"role": "system", "content": "You design helper agents for a private, local AI app. You answer with one JSON object and nothing else."},
                 {"role": "user", "content": ""}]})");
  // The prompt's wording is checked above, so it is filled in here instead of being repeated in
  // the expected request.
  expected["messages"][1]["content"] = prompt;
  EXPECT_EQ(builderRequestJSON(AB::request("tiny", "  A helper that plans trips.\n", false)), expected);
  // This member is the sole difference between the two requests: it appears when the last argument
  // is true, and everything else has to stay the same.
  expected["response_format"] = {
      {"type", "json_schema"},
      {"json_schema", {{"name", "agent"}, {"strict", true}, {"schema", nlohmann::json::parse(schema)}}}};
  EXPECT_EQ(builderRequestJSON(AB::request("tiny", "  A helper that plans trips.\n", true)), expected);
}

// Takes the stream by value so that the coroutine owns it while suspended. The text is complete
// once next() yields nothing.
conc::Task<std::string> builderReplyText(conc::AsyncStream<EngineKit::ChatChunk> stream) {
  std::string text;
  while (auto chunk = co_await stream.next()) text += chunk->content;
  co_return text;
}

TEST(AgentBuilderTest, OneRoundThroughTheEngineGivesADraft) {
  AgentKitTurnTests::ScriptedLlamaServer server;
  ASSERT_NE(server.port(), 0);
  const std::string answer =
      "{\"name\": \"Trip Planner\", \"description\": \"Plans trips.\", \"avatar\": \"\U0001F9ED\", "
      "\"instructions\": \"" +
      builderInstructions + "\", \"abilities\": [\"web\"], \"starters\": [\"Plan Rome\"]}";
  // The first 30 bytes end inside the key "description", right after "desc", so neither chunk can
  // be parsed alone and the pieces must be joined in order. The cut also comes before the emoji,
  // whose bytes stay together.
  server.replies(
      {AgentKitTurnTests::scriptedStream({{{"content", answer.substr(0, 30)}}, {{"content", answer.substr(30)}}})});
  // Declared before the client, which is given a pointer to it, so that the pool is destroyed
  // after the client.
  conc::ThreadPool pool(2);
  EngineKit::EngineClient client(EngineKit::EngineClient::baseURL(server.port()), true, {}, &pool);
  // get() blocks until the whole reply has been read, so the recorded requests can be inspected
  // below without waiting.
  auto text = conc::spawn(pool, builderReplyText(client.streamChat(AB::request("tiny", "plans trips", true)))).get();
  const auto draft = AB::parse(text);
  // The model wrote "Trip Planner"; parse() passes names through the same cleaning as cleanName().
  EXPECT_EQ(draft.name, "trip-planner");
  EXPECT_EQ(draft.options.abilities, std::set<AgentAbility>{AgentAbility::web});
  EXPECT_EQ(draft.options.starters, std::vector<std::string>{"Plan Rome"});
  const auto requests = server.chatRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["chat_template_kwargs"]["enable_thinking"], false);
  EXPECT_EQ(requests[0]["response_format"]["json_schema"]["name"], "agent");
  EXPECT_EQ(requests[0]["response_format"]["json_schema"]["schema"]["required"].size(), 6u);
}

}  // namespace
