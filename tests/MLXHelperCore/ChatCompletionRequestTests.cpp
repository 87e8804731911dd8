// Designated initialisers name only the options each case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "MLXHelperCore/ChatCompletionRequest.hpp"
#include "MLXHelperCore/RequestError.hpp"
#include "DecodeExpectations.hpp"

using namespace MLXHelperCore;
using decodetest::dotted;
using Kind = DecodingError::Kind;

namespace {

// Decodes chat completion bodies written as JSON text and checks the fields, or the error, that
// come out. Most tests wrap a fragment with withMessages, pass it through decode and compare the
// result with a table row. Problems surface at two stages: decode throws for a wrong shape, while
// validationProblem reports values that have the right type but cannot be used, and so needs a
// decoded request. The message constant below serves tests where only the other options matter.
const std::string user = R"({"role":"user","content":"hi"})";

// Both arguments are JSON fragments: messages is the inside of the array without its brackets, and
// extra is a list of members without a leading comma. The comma is added only when extra has
// content, because a trailing comma is not valid JSON.
std::string withMessages(const std::string& messages, const std::string& extra = "") {
  return R"({"messages":[)" + messages + "]" + (extra.empty() ? "" : "," + extra) + "}";
}

ChatCompletionRequest decode(const std::string& body) { return ChatCompletionRequest::decode(body); }

// A base64 data URL of the 8-byte PNG signature.
const std::string pngURL = "data:image/png;base64,iVBORw0KGgo=";

}  // namespace

TEST(ChatCompletionRequestDecoding, FailsWithThePathAndKindOfTheFirstBadValue) {
  struct Case {
    std::string body;
    // An absent key gives keyNotFound, a null in a required place valueNotFound and a wrong JSON
    // type typeMismatch. Text that does not parse, or a value of the right type that is not
    // accepted, gives dataCorrupted.
    Kind kind;
    // Keys and array indexes joined by dots, counted from zero. It is empty when the body as a
    // whole is at fault.
    std::string path;
    std::string description;  // checked when not empty
  };
  // Names are matched with their case, so "Assistant" and "JSON_OBJECT" fail. Whole-number options
  // refuse 5.0 as well as 5.5. The seed 9223372036854775808 is 2^63, one more than a signed 64-bit
  // integer holds.
  const Case cases[] = {
      {"not json", Kind::dataCorrupted, "", ""},
      {"[]", Kind::typeMismatch, "", ""},
      {"{}", Kind::keyNotFound, "messages", ""},
      {R"({"messages":null})", Kind::valueNotFound, "messages", ""},
      {R"({"messages":{}})", Kind::typeMismatch, "messages", ""},
      {withMessages(R"({"content":"x"})"), Kind::keyNotFound, "messages.0.role", ""},
      {withMessages(user + R"(,{"role":"Assistant"})"), Kind::dataCorrupted, "messages.1.role", ""},
      {withMessages(R"({"role":"user","content":5})"), Kind::typeMismatch, "messages.0.content", ""},
      {withMessages(R"({"role":"user","content":[{"text":"a"}]})"), Kind::keyNotFound, "messages.0.content.0.type", ""},
      {withMessages(R"({"role":"user","content":[{"type":"image_url","image_url":{}}]})"), Kind::keyNotFound,
       "messages.0.content.0.image_url.url", ""},
      {withMessages(R"({"role":"assistant","tool_calls":[{"function":{"name":"f","arguments":5}}]})"),
       Kind::typeMismatch, "messages.0.tool_calls.0.function.arguments", ""},
      {withMessages(R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{}"}}]})"), Kind::keyNotFound,
       "messages.0.tool_calls.0.function.name", ""},
      {withMessages(user, R"("temperature":"hot")"), Kind::typeMismatch, "temperature", ""},
      {withMessages(user, R"("max_tokens":5.5)"), Kind::typeMismatch, "max_tokens", ""},
      {withMessages(user, R"("max_tokens":5.0)"), Kind::typeMismatch, "max_tokens", ""},
      {withMessages(user, R"("stop":5)"), Kind::typeMismatch, "stop", ""},
      {withMessages(user, R"("stop":["a",1])"), Kind::typeMismatch, "stop.1", ""},
      {withMessages(user, R"("tools":{})"), Kind::typeMismatch, "tools", ""},
      {withMessages(user, R"("return_progress":"yes")"), Kind::typeMismatch, "return_progress", ""},
      {withMessages(user, R"("response_format":{"type":"json_schema","json_schema":{"name":"n"}})"),
       Kind::dataCorrupted, "response_format.json_schema",
       "response_format json_schema needs a JSON schema in json_schema.schema"},
      {withMessages(user, R"("response_format":{"type":"json_schema"})"), Kind::dataCorrupted,
       "response_format.json_schema", "response_format json_schema needs a JSON schema in json_schema.schema"},
      {withMessages(user, R"("response_format":{"type":"JSON_OBJECT"})"), Kind::dataCorrupted, "response_format.type",
       "response_format type must be text, json_object or json_schema, not JSON_OBJECT"},
      {withMessages(user, R"("top_k":2.5)"), Kind::typeMismatch, "top_k", ""},
      {withMessages(user, R"("seed":9223372036854775808)"), Kind::typeMismatch, "seed", ""},
  };
  for (const auto& c : cases) {
    auto e = decodetest::decodingError([&] { decode(c.body); });
    // Stops the test here, since the checks below read through e.
    ASSERT_TRUE(e) << c.body;
    EXPECT_EQ(e->kind(), c.kind) << c.body;
    EXPECT_EQ(dotted(e->codingPath()), c.path) << c.body;
    // Only the response_format rows fix the wording; the others leave it open.
    if (!c.description.empty()) {
      EXPECT_EQ(e->description(), c.description) << c.body;
    }
  }
}

TEST(ChatCompletionRequestDecoding, ReadsLenientShapesAndIgnoresUnknownKeys) {
  auto q =
      decode(withMessages(user, R"("model":"m","stream":true,"temperature":0,"top_p":1,"unknown":{"x":[1]},)"
                                R"("max_tokens":5,"max_completion_tokens":"bad","stop":"END","return_progress":true)"));
  EXPECT_EQ(q.model, "m");
  EXPECT_EQ(q.stream, true);
  // The bad "max_completion_tokens" does no harm, because a usable "max_tokens" is already there.
  EXPECT_EQ(q.maxTokens, 5);
  // A single stop string becomes a list of one.
  EXPECT_EQ(q.stop, std::vector<std::string>{"END"});
  EXPECT_TRUE(q.returnProgress);
  // No key in this body concerns the disk cache, so this is the default.
  EXPECT_TRUE(q.usesDiskCache);

  struct MaxCase {
    std::string extra;
    std::optional<std::int64_t> expected;
  };
  // "max_tokens" wins when both are present, giving 5 and not 9. A null counts as absent and lets
  // the other key supply 9.
  for (const auto& c : std::vector<MaxCase>{{R"("max_tokens":5,"max_completion_tokens":9)", 5},
                                            {R"("max_completion_tokens":9)", 9},
                                            {R"("max_tokens":null,"max_completion_tokens":9)", 9},
                                            {R"("model":"x")", std::nullopt}})
    EXPECT_EQ(decode(withMessages(user, c.extra)).maxTokens, c.expected) << c.extra;

  EXPECT_EQ(decode(withMessages(user, R"("stop":["a","b"])")).stop, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(decode(withMessages(user, R"("stop":null)")).stop);
  EXPECT_FALSE(decode(withMessages(user)).returnProgress);

  // Template arguments: an object is kept, an empty one gives no context,
  // a wrong shape is dropped without error.
  auto kw = decode(withMessages(user, R"("chat_template_kwargs":{"enable_thinking":false,"n":null})"));
  ASSERT_TRUE(kw.templateContext());
  EXPECT_EQ(kw.templateContext()->at("enable_thinking"), false);
  // A null argument stays in the context as null instead of being dropped.
  EXPECT_TRUE(kw.templateContext()->at("n").is_null());
  EXPECT_FALSE(decode(withMessages(user, R"("chat_template_kwargs":{})")).templateContext());
  EXPECT_FALSE(decode(withMessages(user, R"("chat_template_kwargs":"x")")).chatTemplateKwargs);

  // The malformed "json_schema" is ignored, since the type json_object makes no use of it. The
  // same key is required when the type is json_schema.
  auto rf = decode(withMessages(user, R"("response_format":{"type":"json_object","json_schema":5})")).responseFormat;
  ASSERT_TRUE(rf);
  EXPECT_EQ(rf->kind, ResponseFormat::Kind::jsonObject);
  EXPECT_TRUE(rf->isJSON());
  auto schema =
      decode(
          withMessages(
              user,
              R"("response_format":{"type":"json_schema","json_schema":{"name":"n","schema":{"type":"object"},"strict":true}})"))
          .responseFormat;
  ASSERT_TRUE(schema);
  EXPECT_EQ(schema->kind, ResponseFormat::Kind::jsonSchema);
  EXPECT_EQ(schema->name, "n");
  EXPECT_EQ(schema->strict, true);
  // Compared as parsed JSON, so spacing and key order in the text do not matter.
  EXPECT_EQ(schema->schema, JSON::parse(R"({"type":"object"})"));
  // The text format is still recorded as a response format, but it does not ask for JSON.
  EXPECT_FALSE(decode(withMessages(user, R"("response_format":{"type":"text"})")).responseFormat->isJSON());
}

TEST(ChatCompletionRequestDecoding, CollectsContentPartsAndRecordsTheFirstProblem) {
  struct Case {
    std::string content;
    // Text parts are joined with a newline, so "a" and "b" give "a\nb". A text part without text
    // adds nothing.
    std::string text;
    std::size_t images;
    // The first problem is stored instead of thrown, and later ones do not replace it. Reading
    // goes on after a problem: an image part without a URL is noted, and the valid image behind it
    // is still collected.
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {R"("plain")", "plain", 0, std::nullopt},
      {"null", "", 0, std::nullopt},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", "a\nb", 0, std::nullopt},
      {R"([{"type":"text"}])", "", 0, std::nullopt},
      {R"([{"type":"input_text","text":"a"},{"type":"Text","text":"b"}])", "", 0,
       "Unsupported content part type: input_text"},
      {R"([{"type":"image_url","image_url":")" + pngURL + R"("},{"type":"text","text":"t"}])", "t", 1, std::nullopt},
      {R"([{"type":"image_url","image_url":{"url":")" + pngURL + R"(","detail":"high"}}])", "", 1, std::nullopt},
      {R"([{"type":"image_url"},{"type":"image_url","image_url":")" + pngURL + R"("}])", "", 1,
       "image_url part is missing image_url.url"},
      {R"([{"type":"image_url","image_url":"https://x/y.png"},{"type":"bad"}])", "", 0,
       "image_url must be a data: URL (base64-encoded image); http, https and file URLs are not supported"},
  };
  for (const auto& c : cases) {
    // The content is inserted as raw JSON, so a row can be a string, null or an array of parts.
    auto q = decode(withMessages(R"({"role":"user","content":)" + c.content + "}"));
    const auto& m = q.messages.at(0);
    EXPECT_EQ(m.content, c.text) << c.content;
    EXPECT_EQ(m.images.size(), c.images) << c.content;
    EXPECT_EQ(m.contentProblem, c.problem) << c.content;
    // The stored problem comes out unchanged through the check of the whole request.
    EXPECT_EQ(q.validationProblem(), c.problem) << c.content;
    EXPECT_EQ(q.hasImages(), c.images > 0) << c.content;
  }
}

TEST(ChatCompletionRequestDecoding, ReadsToolCallArgumentsInEveryShape) {
  struct Case {
    // Arguments may be a JSON object or a string that holds one. A string that does not parse, or
    // holds something other than an object, gives no arguments instead of an error. A bare number
    // is refused during decoding, as the first table shows.
    std::string arguments;
    JSON::Object expected;
  };
  const Case cases[] = {
      {R"("{\"a\":1}")", {{"a", JSON(1)}}},
      {R"("not json")", {}},
      {R"("[1,2]")", {}},
      {R"("")", {}},
      {"null", {}},
      {R"({"a":{"b":[1.5]}})", {{"a", JSON(JSON::Object{{"b", JSON(JSON::Array{JSON(1.5)})}})}}},
  };
  for (const auto& c : cases) {
    auto q = decode(withMessages(R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function",)"
                                 R"("function":{"name":"f","arguments":)" +
                                 c.arguments + "}}]}"));
    const auto& calls = q.messages.at(0).toolCalls;
    // The list is optional, so its presence is tested before its size, and both before the
    // elements are read.
    ASSERT_TRUE(calls && calls->size() == 1) << c.arguments;
    EXPECT_EQ(calls->at(0).id, "c1");
    EXPECT_EQ(calls->at(0).function.name, "f");
    EXPECT_EQ(calls->at(0).function.arguments, c.expected) << c.arguments;
  }
  // Both the arguments and the id may be left out. The arguments are then empty and the id has no
  // value.
  auto noArgs = decode(withMessages(R"({"role":"assistant","tool_calls":[{"function":{"name":"f"}}]})"));
  EXPECT_TRUE(noArgs.messages[0].toolCalls->at(0).function.arguments.empty());
  EXPECT_FALSE(noArgs.messages[0].toolCalls->at(0).id);
}

TEST(ChatCompletionRequestValidation, ReportsTheFirstProblemInOrder) {
  struct Case {
    std::string body;
    // When several values are bad, the order of the checks decides which is reported: an empty
    // message list and content problems come before temperature, and max_tokens before top_k. The
    // message names max_tokens even if the value came from "max_completion_tokens", because both
    // fill the same field.
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {R"({"messages":[],"temperature":-1})", "messages must not be empty"},
      {withMessages(user, R"("temperature":0)"), std::nullopt},
      {withMessages(user, R"("temperature":-0.5)"), "temperature must be 0 or greater"},
      {withMessages(user, R"("top_p":1)"), std::nullopt},
      {withMessages(user, R"("top_p":0)"), "top_p must be in (0, 1]"},
      {withMessages(user, R"("top_p":1.01)"), "top_p must be in (0, 1]"},
      {withMessages(user, R"("max_completion_tokens":0)"), "max_tokens must be at least 1"},
      {withMessages(user, R"("max_tokens":-3,"top_k":-1)"), "max_tokens must be at least 1"},
      {withMessages(user, R"("top_k":-1)"), "top_k must be 0 or greater"},
      {withMessages(user + R"(,{"role":"user","content":[{"type":"x"}]})", R"("temperature":-1)"),
       "Unsupported content part type: x"},
  };
  // Each body must decode without an exception first, so values out of range are left for this
  // step.
  for (const auto& c : cases) EXPECT_EQ(decode(c.body).validationProblem(), c.problem) << c.body;
}

TEST(RequestImageParsing, DecodesDataURLsAndNamesEachFailure) {
  struct Case {
    std::string url;
    std::optional<std::string> data;  // nothing when a failure is expected
    // Given in lower case and without surrounding spaces: "Image/PNG" becomes image/png. It has no
    // value when the URL names no type, as in "data:base64,aGk=", where the first item is the
    // encoding marker.
    std::optional<std::string> mediaType;
    std::string failure;
  };
  // Shared by an empty payload and one that cannot be decoded, such as "aGk" without its padding
  // or "bad%zz" with a broken percent escape. A URL without a comma is malformed instead.
  const std::string noData = "image_url data: URL has no image data";
  const Case cases[] = {
      {pngURL, std::string("\x89PNG\r\n\x1a\n"), "image/png", ""},
      {"DATA:Image/PNG;BASE64,iVBORw0KGgo=", std::string("\x89PNG\r\n\x1a\n"), "image/png", ""},
      {"data:,hello%20world", "hello world", std::nullopt, ""},
      {"data:text/plain;charset=utf-8;base64,aGk=", "hi", "text/plain", ""},
      {"data: image/gif ; ;base64,aG\r\nk=", "hi", "image/gif", ""},
      {"data:base64,aGk=", "hi", std::nullopt, ""},
      {"https://example.com/a.png", std::nullopt, std::nullopt,
       "image_url must be a data: URL (base64-encoded image); http, https and file URLs are not supported"},
      {"data:image/png;base64", std::nullopt, std::nullopt, "image_url data: URL is malformed"},
      {"data:image/png;base64,", std::nullopt, std::nullopt, noData},
      {"data:image/png;base64,aGk", std::nullopt, std::nullopt, noData},
      {"data:image/png;base64,a=Gk", std::nullopt, std::nullopt, noData},
      {"data:,bad%zz", std::nullopt, std::nullopt, noData},
      {"data:,%ff", std::nullopt, std::nullopt, noData},
      {"data:,", std::nullopt, std::nullopt, noData},
  };
  for (const auto& c : cases) {
    if (c.data) {
      RequestImage img = RequestImage::parse(c.url);
      // Compared as raw bytes. For example, aGk= carries 16 bits and one padding sign, which gives
      // the two bytes of "hi"; a line break inside the base64 text does not change that.
      EXPECT_EQ(std::string(img.data.begin(), img.data.end()), *c.data) << c.url;
      EXPECT_EQ(img.mediaType, c.mediaType) << c.url;
    } else {
      try {
        RequestImage::parse(c.url);
        // A call that returns normally would otherwise pass unnoticed, because the checks on the
        // failure sit in the handler.
        ADD_FAILURE() << "parsed " << c.url;
      } catch (const RequestError& e) {
        EXPECT_EQ(e.kind(), RequestError::Kind::invalid);
        EXPECT_EQ(e.message(), c.failure) << c.url;
      }
    }
  }
}

TEST(SamplingOptionsDecoding, ReadsAliasesAndReportsTheFirstRangeProblem) {
  struct Case {
    std::string extra;
    // Names only the options that should be set. The comparison covers the whole record, so an
    // option filled by mistake also fails the case.
    SamplingOptions expected;
    std::optional<std::string> problem;
  };
  // "repeat_penalty" wins over "repetition_penalty", whose bad value "x" is then not an error,
  // while a null lets the second name through. A seed of -1 means no seed, but 0 is a real one.
  // The limits differ at the edges: min_p may be exactly 1 and a penalty exactly -2, yet
  // repeat_penalty may not be 0.
  const Case cases[] = {
      {R"("model":"m")", {}, std::nullopt},
      {R"("repeat_penalty":1.1,"repetition_penalty":"x")", {.repeatPenalty = 1.1}, std::nullopt},
      {R"("repeat_penalty":null,"repetition_penalty":1.2)", {.repeatPenalty = 1.2}, std::nullopt},
      {R"("repetition_penalty":0)", {.repeatPenalty = 0.0}, "repeat_penalty must be greater than 0"},
      {R"("seed":-1)", {}, std::nullopt},
      {R"("seed":0)", {.seed = 0u}, std::nullopt},
      {R"("top_k":0,"repeat_last_n":0)", {.topK = 0, .repeatLastN = 0}, std::nullopt},
      {R"("repeat_last_n":-1)", {.repeatLastN = -1}, "repeat_last_n must be 0 or greater"},
      {R"("min_p":1)", {.minP = 1.0}, std::nullopt},
      {R"("min_p":1.0001)", {.minP = 1.0001}, "min_p must be in [0, 1]"},
      {R"("presence_penalty":-2)", {.presencePenalty = -2.0}, std::nullopt},
      {R"("presence_penalty":2.5)", {.presencePenalty = 2.5}, "presence_penalty must be in [-2, 2]"},
      {R"("frequency_penalty":-2.01)", {.frequencyPenalty = -2.01}, "frequency_penalty must be in [-2, 2]"},
      {R"("top_k":-1,"min_p":2)", {.topK = -1, .minP = 2.0}, "top_k must be 0 or greater"},
  };
  for (const auto& c : cases) {
    auto q = decode(withMessages(user, c.extra));
    // Values out of range are kept as sent, for example a top_k of -1, and are reported only when
    // the problem is asked for.
    EXPECT_EQ(q.sampling, c.expected) << c.extra;
    EXPECT_EQ(q.sampling.problem(), c.problem) << c.extra;
    // The request passes on the problem of its sampling options with the same words.
    EXPECT_EQ(q.validationProblem(), c.problem) << c.extra;
  }
}

TEST(ChatCompletionRequestTools, DerivesDeclarationsAndNames) {
  // A missing list and an empty one both give no declarations.
  EXPECT_FALSE(decode(withMessages(user)).toolDeclarations());
  EXPECT_FALSE(decode(withMessages(user, R"("tools":[])")).toolDeclarations());
  auto onlyString = decode(withMessages(user, R"("tools":["x"])")).toolDeclarations();
  ASSERT_TRUE(onlyString);
  // The list had an entry, so declarations exist, but the string is dropped and leaves them empty.
  EXPECT_TRUE(onlyString->empty());

  auto q = decode(withMessages(
      user, R"("tools":["s",3,{"type":"function","function":{"name":"get","parameters":{"a":[1,1.5,null]}}},)"
            R"({"function":{"name":"get"}},{"function":{}},{"function":{"name":4}},{"function":"f"}])"));
  auto declarations = q.toolDeclarations();
  ASSERT_TRUE(declarations);
  // The string and the number are dropped. The five objects stay, even those without a usable
  // function.
  ASSERT_EQ(declarations->size(), 5u);
  const auto& params = declarations->at(0).at("function").at("parameters").at("a");
  // Numbers keep their kind on the way through: 1 stays an integer and 1.5 a float.
  EXPECT_TRUE(params[0].is_number_integer());
  EXPECT_TRUE(params[1].is_number_float());
  EXPECT_TRUE(params[2].is_null());
  // Only names that are strings count, and the two "get" entries fall together in the set. An
  // empty function, a numeric name and a function that is itself a string add nothing.
  EXPECT_EQ(q.toolNames(), std::set<std::string>{"get"});
  EXPECT_TRUE(decode(withMessages(user)).toolNames().empty());
}

TEST(ChatCompletionRequestRecords, EqualMessagesHashAlike) {
  auto a = decode(withMessages(
      R"({"role":"assistant","content":"x","tool_calls":[{"function":{"name":"f","arguments":{"b":1,"a":[0.0]}}}]})"));
  // The same message with its keys in another order and its arguments sent as text. Its -0.0
  // equals the 0.0 above although the bits differ, so a hash over the raw bits would tell two
  // equal messages apart.
  auto b = decode(withMessages(
      R"({"tool_calls":[{"function":{"arguments":"{\"a\":[-0.0],\"b\":1}","name":"f"}}],"content":"x","role":"assistant"})"));
  EXPECT_EQ(a.messages, b.messages);
  // Equal values must have equal hashes, or a hashed container would fail to find a message it
  // holds.
  EXPECT_EQ(std::hash<RequestMessage>{}(a.messages[0]), std::hash<RequestMessage>{}(b.messages[0]));
  auto c = decode(withMessages(
      R"({"role":"assistant","content":"x","tool_calls":[{"function":{"name":"f","arguments":{"b":2}}}]})"));
  // Only inequality is checked here, since different messages are allowed to share a hash.
  EXPECT_NE(a.messages, c.messages);
}

TEST(ChatCompletionRequestDecoding, HostileNestingFailsCleanly) {
  // A 32 MiB body that is nothing but open brackets under "tools".
  std::string body = R"({"messages":[],"tools":)" + std::string(32 * 1024 * 1024, '[');
  // The brackets are never closed, and the failure has to come back as an ordinary decoding error
  // without exhausting the stack.
  auto e = decodetest::decodingError([&] { decode(body); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), Kind::dataCorrupted);
  // Reading stops before any member is decoded, so there is no path to name, just as with the body
  // "not json".
  EXPECT_TRUE(e->codingPath().empty());
  // Deep nesting inside a tool call's argument text just gives no arguments.
  std::string deep = std::string(600, '[') + std::string(600, ']');
  // For the outer body the 600 levels are only characters inside a string, so the request itself
  // decodes.
  auto q = decode(withMessages(R"({"role":"assistant","tool_calls":[{"function":{"name":"f","arguments":"{\"a\":)" +
                               deep + R"(}"}}]})"));
  // The brackets are balanced and the text is valid JSON, so it is the depth that leaves the
  // arguments empty.
  EXPECT_TRUE(q.messages.at(0).toolCalls->at(0).function.arguments.empty());
}
